#!/usr/bin/env bash
# CTest entry: the real Claude Code and Codex CLIs (pinned in package-lock.json)
# against murvel, offline. Exit 77 (skipped) when Node.js/npm is not installed
# or the packages cannot be installed (no registry).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
murvel="${1:?usage: run.sh /path/to/murvel}"
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "Node.js/npm not installed: agents conformance skipped"
  exit 77
fi
if [ ! -f "$here/node_modules/.package-lock.json" ] ||
   [ "$here/package-lock.json" -nt "$here/node_modules/.package-lock.json" ]; then
  if ! (cd "$here" && npm ci --prefer-offline --no-audit --no-fund --loglevel=error); then
    echo "the agent packages could not be installed (npm registry unreachable?): agents conformance skipped"
    exit 77
  fi
fi
exec node "$here/conformance.mjs" "$murvel"
