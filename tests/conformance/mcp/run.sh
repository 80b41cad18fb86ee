#!/usr/bin/env bash
# CTest entry: the MCP conformance checks with the SDK pinned in
# package-lock.json. Exit 77 (skipped) when Node.js is not installed.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
murvel="${1:?usage: run.sh /path/to/murvel}"
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "Node.js/npm not installed: MCP conformance skipped"
  exit 77
fi
if [ ! -f "$here/node_modules/.package-lock.json" ] ||
   [ "$here/package-lock.json" -nt "$here/node_modules/.package-lock.json" ]; then
  (cd "$here" && npm ci --prefer-offline --no-audit --no-fund --loglevel=error)
fi
exec node "$here/conformance.mjs" "$murvel"
