#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) in the sanitizer
# tree, <repo>/build-sanitize (the one the sanitized test suite runs in, see
# scripts/build.sh --sanitize), and runs every target for a bounded time.
# Usage: scripts/fuzz.sh [seconds per target] [target...]   (default 30, all)
# MURVEL_FUZZ_PARALLEL targets run at once (default 2); MURVEL_JOBS limits the
# parallel build jobs.
# A crash, a sanitizer report, an input slower than 10 s or a process above
# 2 GB fails the run; the reproducer is left in build-sanitize/artifacts/.
# The committed seeds (fuzz/corpus/<target>) are read, never written: each
# run grows a working corpus in build-sanitize/corpus/<target>.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${MURVEL_SANITIZE_BUILD_DIR:-$ROOT/build-sanitize}"
SECONDS_PER_TARGET="${1:-30}"
PARALLEL="${MURVEL_FUZZ_PARALLEL:-2}"
shift || true

# clang and its fuzzing runtime come with the other build dependencies.
"$ROOT/scripts/install-deps.sh"
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  for f in "$ROOT"/fuzz/*_fuzz.cpp; do
    targets+=("$(basename "$f" .cpp)")
  done
fi
MURVEL_SANITIZE_BUILD_DIR="$BUILD" "$ROOT/scripts/build.sh" --sanitize "${targets[@]}"

mkdir -p "$BUILD/artifacts" "$BUILD/logs"
run_target() {
  local name="${1%_fuzz}"
  mkdir -p "$BUILD/corpus/$name"
  local rc=0
  "$BUILD/$1" -max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -print_final_stats=1 -artifact_prefix="$BUILD/artifacts/$name-" \
    "$BUILD/corpus/$name" "$ROOT/fuzz/corpus/$name" >"$BUILD/logs/$name.log" 2>&1 || rc=$?
  echo "$rc" >"$BUILD/logs/$name.rc"
}
running=0
for t in "${targets[@]}"; do
  rm -f "$BUILD/logs/${t%_fuzz}.rc"
  if [ "$running" -ge "$PARALLEL" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$t" &
  running=$((running + 1))
done
wait || true

status=0
for t in "${targets[@]}"; do
  name="${t%_fuzz}"
  log="$BUILD/logs/$name.log"
  if [ "$(cat "$BUILD/logs/$name.rc" 2>/dev/null)" = "0" ]; then
    runs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)"
    rate="$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)"
    rss="$(grep -o 'stat::peak_rss_mb: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)"
    cov="$(grep -o 'cov: [0-9]*' "$log" | tail -1 || true)"
    echo "$name: ok, ${runs:-?} executions (${rate:-?}/s), $cov, peak ${rss:-?} MB, no crash"
  else
    echo "$name: FAILED (log: $log)"
    tail -n 30 "$log"
    status=1
  fi
done
exit "$status"
