#!/usr/bin/env bash
# CTest entry: the real Claude Code and Codex CLIs (pinned in package-lock.json)
# against murvel, offline. Exit 77 (skipped) without Node.js or the registry.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../lib.sh"
run_conformance "$here" "agents conformance" "${1:?usage: run.sh /path/to/murvel}"
