#!/usr/bin/env bash
# Runs clang-tidy 14 (Debian 12's, installed by scripts/install-deps.sh) with
# the committed .clang-tidy over the product's sources (every tracked .cpp
# under src/, or the files given) and the project's headers they include
# (HeaderFilterRegex), through the compile database of the
# Release tree (build/compile_commands.json, written when scripts/build.sh
# configures it). Each finding is an error: the script exits 1 if there is one.
# The root's .clang-tidy holds for every file: one further down would
# otherwise take its place for its folder.
# Usage: scripts/tidy.sh [files...]
# MURVEL_TIDY_JOBS sets how many files are checked at once (default: one per core).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${MURVEL_BUILD_DIR:-$ROOT/build}"
cd "$ROOT"
TIDY="${MURVEL_CLANG_TIDY:-clang-tidy-14}"
if ! command -v "$TIDY" >/dev/null; then
  echo "$TIDY not found (Debian package clang-tidy-14: scripts/install-deps.sh)" >&2
  exit 1
fi
if [ ! -f "$BUILD/compile_commands.json" ]; then
  echo "$BUILD/compile_commands.json not found: configure the tree first (scripts/build.sh)" >&2
  exit 1
fi

if [ "$#" -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files -- 'src/*.cpp')
fi
if [ "${#files[@]}" -eq 0 ]; then
  exit 0
fi
# One file per clang-tidy process; xargs exits non-zero if any of them did.
# The compile database is the g++ tree's: options only g++ knows are left
# to g++ (clang would call them unknown, and warnings are errors here).
# The count of warnings each process suppressed (outside the checks or in
# headers) is left out of the report.
if ! printf '%s\0' "${files[@]}" |
     xargs -0 -n1 -P"${MURVEL_TIDY_JOBS:-$(nproc)}" "$TIDY" -p "$BUILD" --quiet --config-file="$ROOT/.clang-tidy" \
       --extra-arg=-Wno-unknown-warning-option 2>&1 |
     { grep -v '^[0-9]* warnings\? generated\.$' || true; }; then
  echo "clang-tidy found faults (above); .clang-tidy says how to mark a deliberate exception" >&2
  exit 1
fi
