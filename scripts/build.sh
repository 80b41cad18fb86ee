#!/usr/bin/env bash
# Configures (Release, Ninja) and builds murvel in <repo>/build.
# Usage: scripts/build.sh [--sanitize] [ninja targets...]   (default: everything)
# --sanitize builds instead the clang tree in <repo>/build-sanitize: every
# layer, the tests and the fuzz targets with AddressSanitizer (and its leak
# checker) and UndefinedBehaviorSanitizer, stopping at the first report.
# MURVEL_JOBS limits the parallel jobs (default: ninja's choice).
# MURVEL_WERROR=ON makes every compiler warning an error (scripts/test.sh,
# and so CI, sets it); OFF turns that off again; unset keeps the tree's setting.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
werror=()
if [ -n "${MURVEL_WERROR:-}" ]; then
  werror=(-DMURVEL_WERROR="$MURVEL_WERROR")
fi
if [ "${1:-}" = "--sanitize" ]; then
  shift
  BUILD="${MURVEL_SANITIZE_BUILD_DIR:-$ROOT/build-sanitize}"
  if [ ! -f "$BUILD/build.ninja" ]; then
    # -O1: the usual level for sanitizers and fuzzing, and much quicker to
    # build; line tables are enough for the reports.
    CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 \
      -DMURVEL_SANITIZE=ON -DMURVEL_FUZZ=ON -DMURVEL_BENCH=OFF "${werror[@]}"
  fi
else
  BUILD="${MURVEL_BUILD_DIR:-$ROOT/build}"
  if [ ! -f "$BUILD/build.ninja" ]; then
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release "${werror[@]}"
  fi
fi
# A tree configured before keeps its setting unless MURVEL_WERROR names another.
if [ -n "${MURVEL_WERROR:-}" ] && ! grep -qx "MURVEL_WERROR:BOOL=$MURVEL_WERROR" "$BUILD/CMakeCache.txt"; then
  cmake -S "$ROOT" -B "$BUILD" "${werror[@]}"
fi
jobs=()
if [ -n "${MURVEL_JOBS:-}" ]; then
  jobs=(-j "$MURVEL_JOBS")
fi
cmake --build "$BUILD" "${jobs[@]}" -- "$@"
