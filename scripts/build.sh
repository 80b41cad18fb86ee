#!/usr/bin/env bash
# Configures (Release, Ninja) and builds murvel in <repo>/build.
# Usage: scripts/build.sh [--sanitize] [ninja targets...]   (default: everything)
# --sanitize builds instead the clang tree in <repo>/build-sanitize: every
# layer, the tests and the fuzz targets with AddressSanitizer (and its leak
# checker) and UndefinedBehaviorSanitizer, stopping at the first report.
# MURVEL_JOBS limits the parallel jobs (default: ninja's choice).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ "${1:-}" = "--sanitize" ]; then
  shift
  BUILD="${MURVEL_SANITIZE_BUILD_DIR:-$ROOT/build-sanitize}"
  if [ ! -f "$BUILD/build.ninja" ]; then
    # -O1: the usual level for sanitizers and fuzzing, and much quicker to
    # build; line tables are enough for the reports.
    CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 \
      -DMURVEL_SANITIZE=ON -DMURVEL_FUZZ=ON -DMURVEL_BENCH=OFF
  fi
else
  BUILD="${MURVEL_BUILD_DIR:-$ROOT/build}"
  if [ ! -f "$BUILD/build.ninja" ]; then
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release
  fi
fi
jobs=()
if [ -n "${MURVEL_JOBS:-}" ]; then
  jobs=(-j "$MURVEL_JOBS")
fi
cmake --build "$BUILD" "${jobs[@]}" -- "$@"
