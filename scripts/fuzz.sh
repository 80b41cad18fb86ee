#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) in
# <repo>/build-fuzz and runs every target for a bounded time, in parallel.
# Usage: scripts/fuzz.sh [seconds per target] [target...]   (default 30, all)
# A crash, a sanitizer report, an input slower than 10 s or a process above
# 2 GB fails the run; the reproducer is left in build-fuzz/artifacts/.
# The committed seeds (fuzz/corpus/<target>) are read, never written: each
# run grows a working corpus in build-fuzz/corpus/<target>.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${MURVEL_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
SECONDS_PER_TARGET="${1:-30}"
shift || true

if [ ! -f "$BUILD/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMURVEL_FUZZ=ON -DMURVEL_TESTS=OFF -DMURVEL_BENCH=OFF >/dev/null
fi
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  for f in "$ROOT"/fuzz/*_fuzz.cpp; do
    targets+=("$(basename "$f" .cpp)")
  done
fi
jobs=()
if [ -n "${MURVEL_JOBS:-}" ]; then
  jobs=(-j "$MURVEL_JOBS")
fi
cmake --build "$BUILD" "${jobs[@]}" -- "${targets[@]}"

mkdir -p "$BUILD/artifacts" "$BUILD/logs"
pids=()
for t in "${targets[@]}"; do
  name="${t%_fuzz}"
  corpus="$BUILD/corpus/$name"
  mkdir -p "$corpus"
  "$BUILD/$t" -max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -print_final_stats=1 -artifact_prefix="$BUILD/artifacts/$name-" \
    "$corpus" "$ROOT/fuzz/corpus/$name" >"$BUILD/logs/$name.log" 2>&1 &
  pids+=("$!")
done

status=0
for i in "${!targets[@]}"; do
  name="${targets[$i]%_fuzz}"
  if wait "${pids[$i]}"; then
    runs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$BUILD/logs/$name.log" | grep -o '[0-9]*$' || true)"
    cov="$(grep -o 'cov: [0-9]*' "$BUILD/logs/$name.log" | tail -1 || true)"
    echo "$name: ok, ${runs:-?} executions, $cov, no crash"
  else
    echo "$name: FAILED (log: $BUILD/logs/$name.log)"
    tail -n 30 "$BUILD/logs/$name.log"
    status=1
  fi
done
exit "$status"
