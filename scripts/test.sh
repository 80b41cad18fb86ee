#!/usr/bin/env bash
# Installs the system packages, builds what the test suite runs (murvel, its
# crash-point build and the test programs: target murvel_suite; the
# benchmarks are left to scripts/build.sh) and runs the whole suite. Extra
# arguments go to ctest (e.g. -R core_). MURVEL_JOBS limits the parallel
# build and test jobs.
# --sanitize (first argument) runs the suite on the sanitizer build instead
# (scripts/build.sh --sanitize): the first memory error, leak or undefined
# behaviour fails the test that met it.
# Compiler warnings fail the build (MURVEL_WERROR=OFF builds without that).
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
export MURVEL_WERROR="${MURVEL_WERROR:-ON}"
"$ROOT/scripts/build.sh" "${build[@]}" murvel_suite
# The conformance tests' npm packages (versions pinned in their lockfiles),
# installed once before the suite, not by whichever test needs them first;
# the installer writes to standard error. The MCP SDK client must install;
# without the registry the agents test (Claude Code and Codex CLIs) and the
# lefthook test skip themselves.
if command -v npm >/dev/null; then
  source "$ROOT/tests/conformance/lib.sh"
  install_pinned_packages "$ROOT/tests/conformance/mcp"
  install_pinned_packages "$ROOT/tests/conformance/agents" || true
  install_pinned_packages "$ROOT/tests/conformance/lefthook" || true
fi
ctest --test-dir "$BUILD" --output-on-failure -j"${MURVEL_JOBS:-$(nproc)}" "$@"
