#!/usr/bin/env bash
# `murvel loop gate` as the agents' Stop hook runs it at the end of every turn:
# a Stop payload for a session bound to a change with a 1,000-entry ledger,
# side by side with the smallest C program. Goal: within 2x of hello.
# Cases: the commit stage with every required milestone credited (the
# verdict reads the whole ledger, then allows), and the same change blocked
# by the cap (fired at the cap: the gate yields without writing a block).
# Usage: bench/loop_gate_bench.sh [extra hyperfine options]
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_init hello stdin_exec
git init -q "$WORK/repo"
cd "$WORK/repo"

export MURVEL_AGENT=claude-code MURVEL_SESSION_ID=bench-session
"$MURVEL" loop start done-change >/dev/null
"$MURVEL" loop start open-change >/dev/null
"$MURVEL" loop advance --slug done-change --to commit >/dev/null
"$MURVEL" loop advance --slug open-change --to commit >/dev/null
unset MURVEL_AGENT MURVEL_SESSION_ID

# 1,000 ledger records per change (see bench_ledger).
bench_ledger done-change 1000 1
bench_ledger open-change 1000 0
printf 'ledger: %s records, %s bytes\n' "$(wc -l < .murvel/.platform/ledgers/done-change.jsonl)" \
  "$(wc -c < .murvel/.platform/ledgers/done-change.jsonl)"

printf '%s' '{"session_id": "bench-session", "hook_event_name": "Stop", "stop_hook_active": false}' > stop.json

gate() { "$BUILD/stdin_exec" stop.json "$MURVEL" loop gate --agent claude-code --slug "$1"; }
[ -z "$(gate done-change)" ] || { echo "FAIL: the finished change was blocked" >&2; exit 1; }
for i in 1 2 3; do gate open-change | grep -q '"block"' || { echo "FAIL: block $i missing" >&2; exit 1; }; done
[ -z "$(gate open-change)" ] || { echo "FAIL: the capped change was blocked again" >&2; exit 1; }

X="$BUILD/stdin_exec"
hyperfine -N --warmup 20 --min-runs 200 "$@" \
  -n "hello" "$BUILD/hello" \
  -n "stdin_exec hello" "$X stop.json $BUILD/hello" \
  -n "loop gate (criteria met)" "$X stop.json $MURVEL loop gate --agent claude-code --slug done-change" \
  -n "loop gate (capped, yields)" "$X stop.json $MURVEL loop gate --agent claude-code --slug open-change"
