#!/usr/bin/env bash
# Configures (Release, Ninja) and builds murvel in <repo>/build.
# Usage: scripts/build.sh [ninja targets...]   (default: everything)
# MURVEL_JOBS limits the parallel jobs (default: ninja's choice).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${MURVEL_BUILD_DIR:-$ROOT/build}"

if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
jobs=()
if [ -n "${MURVEL_JOBS:-}" ]; then
  jobs=(-j "$MURVEL_JOBS")
fi
cmake --build "$BUILD" "${jobs[@]}" -- "$@"
