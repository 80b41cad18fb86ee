#!/usr/bin/env bash
# The transcript walk on the generated ~100 MB realistic transcript against
# `wc -l` on the same file, process for process in one hyperfine run (the
# walk in a fresh process pays for its cold heap and buffers, as `murvel`
# does). Goal: within 5x of `wc -l`.
# Usage: bench/transcript_walk.sh [extra hyperfine options]
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${MURVEL_BUILD_DIR:-$ROOT/build}"
"$ROOT/scripts/build.sh" transcript_walk_bench >/dev/null

FILE="$("$BUILD/transcript_walk_bench" --keep | sed -n 's/^transcript: \([^,]*\),.*/\1/p')"
trap 'rm -f "$FILE"' EXIT
hyperfine -N --warmup 3 --runs 20 "$@" \
  "wc -l $FILE" \
  "$BUILD/transcript_walk_bench --once $FILE"
