#!/usr/bin/env bash
# `murvel ledger mark`, the shipped binary, under contention and at size:
#   1. W processes x N marks on one slug (default 16 x 1000), R runs: every
#      mark lands or fails with exit 1 (never silently unlocked), and after
#      each run `ledger show --verify` must say the chain verifies, with one
#      record per seq;
#   2. the contention case: a 4,000-record ledger with its summary built,
#      then 16 processes x 30 marks, R runs: median and slowest call, calls
#      over 5 s, refused calls, and the chain after each run;
#   3. one mark at 10, 1,000 and 100,000 records (summary built first):
#      median wall time of 15 calls and the largest max RSS, which must be flat.
# Usage: bench/ledger_mark.sh [-w writers] [-n marks each] [-r runs]
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
WRITERS=16 EACH=1000 RUNS=3
while getopts "w:n:r:" opt; do
  case "$opt" in
    w) WRITERS="$OPTARG" ;;
    n) EACH="$OPTARG" ;;
    r) RUNS="$OPTARG" ;;
    *) exit 2 ;;
  esac
done
bench_init
TIME=/usr/bin/time
bench_repo
LEDGER_DIR=.murvel/.platform/ledgers

# verify SLUG EXPECTED: the chain verifies, holds EXPECTED records, one per seq.
verify() {
  local out records seqs
  out="$("$MURVEL" ledger show --slug "$1" --verify --limit 1 2>&1 | grep chain || true)"
  records="$(grep -c . "$LEDGER_DIR/$1.jsonl")"
  seqs="$(grep -o '"seq":[0-9]*' "$LEDGER_DIR/$1.jsonl" | sort -u | wc -l)"
  printf '  %s; %s records, %s distinct seq (expected %s)\n' "$(printf '%s' "$out" | tr -d '\n')" "$records" "$seqs" "$2"
  case "$out" in *"chain verified ($2 records)"*) ;; *) echo "FAIL: chain of $1" >&2; FAILED=1 ;; esac
  [ "$records" = "$2" ] && [ "$seqs" = "$2" ] || { echo "FAIL: records of $1" >&2; FAILED=1; }
}

# marker SLUG COUNT OUT: COUNT marks, each call's microseconds and exit status to OUT.
marker() {
  local i a b s
  for ((i = 0; i < $2; i++)); do
    a=${EPOCHREALTIME/./}
    if "$MURVEL" ledger mark tests-run --slug "$1" --evidence exit=0 >/dev/null 2>>"$3.err"; then s=0; else s=1; fi
    b=${EPOCHREALTIME/./}
    echo "$((b - a)) $s" >>"$3"
  done
}

# contend SLUG WRITERS EACH: runs the writers at once; prints the call figures.
contend() {
  local w t0 t1
  rm -f "$WORK"/calls.*
  t0=${EPOCHREALTIME/./}
  for ((w = 0; w < $2; w++)); do marker "$1" "$3" "$WORK/calls.$w" & done
  wait
  t1=${EPOCHREALTIME/./}
  cat "$WORK"/calls.* 2>/dev/null | sort -n | awk -v wall="$(((t1 - t0) / 1000))" '
    { t[NR] = $1 / 1e6; if ($2 != 0) refused++; if ($1 > 5e6) slow++ }
    END { n = NR; printf "  %d calls in %.1f s: median %.3f s, slowest %.3f s, %d over 5 s, %d refused (exit 1)\n",
          n, wall / 1000, t[int((n + 1) / 2)], t[n], slow, refused }'
  if [ -s "$WORK/calls.0.err" ]; then printf '  first refusal: %s\n' "$(head -1 "$WORK/calls.0.err")"; fi
}

FAILED=0
echo "== $WRITERS x $EACH marks on one slug, $RUNS runs"
for ((r = 1; r <= RUNS; r++)); do
  slug="shared-$r"
  contend "$slug" "$WRITERS" "$EACH"
  refused="$(cat "$WORK"/calls.* 2>/dev/null | grep -vc '^[0-9]* 0$' || true)"
  verify "$slug" "$((WRITERS * EACH - refused))"
done

echo "== 4,000-record ledger, summary built, 16 x 30 marks, $RUNS runs"
for ((r = 1; r <= RUNS; r++)); do
  slug="big-$r"
  bench_ledger "$slug" 4000 1
  "$MURVEL" loop status --slug "$slug" >/dev/null 2>&1 || true  # builds the summary
  contend "$slug" 16 30
  refused="$(cat "$WORK"/calls.* 2>/dev/null | grep -vc '^[0-9]* 0$' || true)"
  verify "$slug" "$((4000 + 16 * 30 - refused))"
done

echo "== one mark at size (median of 15 calls, largest max RSS)"
for n in 10 1000 100000; do
  slug="size-$n"
  bench_ledger "$slug" "$n" 1
  "$MURVEL" loop status --slug "$slug" >/dev/null 2>&1 || true
  : >"$WORK/size"
  for ((i = 0; i < 15; i++)); do
    a=${EPOCHREALTIME/./}
    $TIME -f '%M' -o "$WORK/size.t" "$MURVEL" ledger mark tests-run --slug "$slug" --evidence exit=0 >/dev/null
    b=${EPOCHREALTIME/./}
    echo "$(awk -v us="$((b - a))" 'BEGIN { printf "%.4f", us / 1e6 }') $(cat "$WORK/size.t")" >>"$WORK/size"
  done
  sort -n "$WORK/size" | awk -v n="$n" -v bytes="$(wc -c <"$LEDGER_DIR/$slug.jsonl")" '
    { t[NR] = $1; if ($2 > rss) rss = $2 }
    END { printf "  %6d records (%d bytes): median %.4f s, max RSS %d KB\n", n, bytes, t[int((NR + 1) / 2)], rss }'
  verify "$slug" "$((n + 15))"
done
exit "$FAILED"
