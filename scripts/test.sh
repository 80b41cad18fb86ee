#!/usr/bin/env bash
# Installs the system packages, builds everything and runs the whole test
# suite. Extra arguments go to ctest (e.g. -R core_). MURVEL_JOBS limits the
# parallel build and test jobs.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${MURVEL_BUILD_DIR:-$ROOT/build}"

"$ROOT/scripts/install-deps.sh"
"$ROOT/scripts/build.sh"
# The MCP conformance test's client (versions pinned in its lockfile).
if command -v npm >/dev/null; then
  (cd "$ROOT/tests/conformance/mcp" && npm ci --no-audit --no-fund --loglevel=error)
  # The agents conformance test's Claude Code and Codex CLIs; without the
  # registry the test skips itself.
  (cd "$ROOT/tests/conformance/agents" && npm ci --prefer-offline --no-audit --no-fund --loglevel=error) || true
fi
ctest --test-dir "$BUILD" --output-on-failure -j"${MURVEL_JOBS:-$(nproc)}" "$@"
