#!/usr/bin/env bash
# Configures (Release, Ninja) and builds murvel in <repo>/build.
# Usage: scripts/build.sh [ninja targets...]   (default: everything)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${MURVEL_BUILD_DIR:-$ROOT/build}"

if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$BUILD" -- "$@"
