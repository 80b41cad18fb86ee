#!/usr/bin/env bash
# CTest entry: the MCP conformance checks with the SDK pinned in
# package-lock.json. Exit 77 (skipped) without Node.js or the registry.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../lib.sh"
run_conformance "$here" "MCP conformance" "${1:?usage: run.sh /path/to/murvel [script.mjs args...]}" "${@:2}"
