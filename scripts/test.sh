#!/usr/bin/env bash
# Installs the system packages, builds everything and runs the whole test
# suite. Extra arguments go to ctest (e.g. -R core_). MURVEL_JOBS limits the
# parallel build and test jobs.
# --sanitize (first argument) runs the suite on the sanitizer build instead
# (scripts/build.sh --sanitize): the first memory error, leak or undefined
# behaviour fails the test that met it.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${MURVEL_BUILD_DIR:-$ROOT/build}"
build=()
if [ "${1:-}" = "--sanitize" ]; then
  shift
  build=(--sanitize)
  BUILD="${MURVEL_SANITIZE_BUILD_DIR:-$ROOT/build-sanitize}"
  # intercept_tls_get_addr=0: the leak checker of Debian 12's clang 14 reads
  # the dynamic TLS blocks of dlopen'ed libraries (libcurl and what it loads)
  # through a layout glibc 2.36 no longer has, and crashes on the garbage
  # range at exit; heap blocks are still found from threads, stacks, globals
  # and static TLS.
  export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:intercept_tls_get_addr=0"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
  # Leaks inside the system libraries murvel loads, never our own.
  export LSAN_OPTIONS="suppressions=$ROOT/scripts/lsan.supp:print_suppressions=0"
fi

"$ROOT/scripts/install-deps.sh"
"$ROOT/scripts/build.sh" "${build[@]}"
# The MCP conformance test's client (versions pinned in its lockfile).
if command -v npm >/dev/null; then
  (cd "$ROOT/tests/conformance/mcp" && npm ci --no-audit --no-fund --loglevel=error)
  # The agents conformance test's Claude Code and Codex CLIs; without the
  # registry the test skips itself.
  (cd "$ROOT/tests/conformance/agents" && npm ci --prefer-offline --no-audit --no-fund --loglevel=error) || true
fi
ctest --test-dir "$BUILD" --output-on-failure -j"${MURVEL_JOBS:-$(nproc)}" "$@"
