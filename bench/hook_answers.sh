#!/usr/bin/env bash
# What an agent waits for on murvel, side by side in one interleaved run, each
# row as a ratio against the smallest C program fed the same way:
#   - `murvel --version` against hello (goal: within 1.3x);
#   - `rules context`, the enforcement row of every shell command, with a
#     20-, 200- and 500-rule cache;
#   - `loop gate` (the Stop hook) and `loop status --brief --from-hook` (the
#     SessionStart hook) for a change at its commit stage whose ledger holds
#     10, 1,000 and 100,000 records, the last three its credited milestones;
#   - `loop gate` blocking a change at its commit stage whose 1,000-record
#     ledger lacks the milestones (each run starts from the same loop state,
#     so each writes its block counter);
#   - the gate and the brief on a ledger of about 200 MB, the gate on the same
#     ledger torn (a line cut short before its credited milestones), and the session
#     start (`sync --session-start`) with a 200 MB attestation log; for these
#     the time and max RSS of a first (cold summary) and a later call are
#     printed too, and those of the post-commit step (`sync
#     --hook-post-commit`) of two commits on the 200 MB log.
# Hook rows run under stdin_exec with their payload and are compared with
# "stdin_exec hello"; the goal for them is 1.5x, the same at every size.
# The runs are interleaved (bench/interleave.c: each round runs every row once,
# in a random order), so a drift of the machine's speed weighs on all rows
# alike; each ratio is given on the fastest and on the median run.
#
# MURVEL_COMPARE_BUILD=<build dir of another murvel> adds that murvel's rows
# to the same run (for before/after figures).
# Usage: bench/hook_answers.sh [-r rounds] [-w warmup rounds]   (default 50 and 3)
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_init hello stdin_exec interleave
COMPARE="${MURVEL_COMPARE_BUILD:-}"
X="$BUILD/stdin_exec"
for v in $(env | sed -n 's/^\(MURVEL_[A-Z_]*\|CLAUDE[A-Z_]*\|CODEX_[A-Z_]*\|CURSOR_[A-Z_]*\|GEMINI_[A-Z_]*\)=.*/\1/p'); do
  [ "$v" = MURVEL_COMPARE_BUILD ] || [ "$v" = MURVEL_BUILD_DIR ] || unset "$v"
done

printf '%s' '{"session_id": "s", "hook_event_name": "PreToolUse", "tool_name": "Bash", "tool_input": {"command": "npm run build && npm test -- --watch=false"}}' >"$WORK/plain.json"
printf '%s' '{"session_id": "bench-session", "hook_event_name": "Stop", "stop_hook_active": false}' >"$WORK/stop.json"
printf '%s' '{"session_id": "bench-session", "hook_event_name": "SessionStart", "source": "startup"}' >"$WORK/start.json"

# rules_repos <folder prefix> <murvel>: the 20-, 200- and 500-rule caches,
# each with the prepared form that murvel's sync (session start included)
# leaves beside it. Each murvel compared gets its own: the prepared form's
# format may differ between them.
rules_repos() {
  local n
  for n in 20 200 500; do
    mkdir -p "$1$n/.git"
    (cd "$1$n" && bench_rules_cache "$n")
    (cd "$1$n" && "$2" sync >/dev/null 2>&1 || true)
    [ -f "$1$n/.murvel/.platform/murvelrules.prepared" ] || { echo "FAIL: $2: no prepared rules after sync" >&2; exit 1; }
  done
}
rules_repos "$WORK/rules-" "$MURVEL"
[ -z "$COMPARE" ] || rules_repos "$WORK/compared-rules-" "$COMPARE/murvel"
git init -q "$WORK/repo"
cd "$WORK/repo"
for n in 10 1000 100000; do
  MURVEL_AGENT=claude-code MURVEL_SESSION_ID=bench-session "$MURVEL" loop start "change-$n" >/dev/null
  "$MURVEL" loop advance --slug "change-$n" --to commit >/dev/null
  bench_ledger "change-$n" "$n" 1
done
for n in 20 200 500; do
  printf 'rules cache: %s rules, %s bytes\n' "$n" "$(wc -c <"$WORK/rules-$n/.murvel/.platform/murvelrules.yaml")"
done
MURVEL_AGENT=claude-code MURVEL_SESSION_ID=bench-session "$MURVEL" loop start change-block >/dev/null
"$MURVEL" loop advance --slug change-block --to commit >/dev/null
bench_ledger change-block 1000 0
cp .murvel/.platform/loop/change-block.yaml "$WORK/block-state.yaml"
MURVEL_AGENT=claude-code MURVEL_SESSION_ID=bench-session "$MURVEL" loop start change-huge >/dev/null
"$MURVEL" loop advance --slug change-huge --to commit >/dev/null
bench_ledger change-huge "${HUGE_RECORDS:-600000}" 1
# The same records with a torn line before the last three (the milestones).
MURVEL_AGENT=claude-code MURVEL_SESSION_ID=bench-session "$MURVEL" loop start change-torn >/dev/null
"$MURVEL" loop advance --slug change-torn --to commit >/dev/null
_huge=.murvel/.platform/ledgers/change-huge.jsonl
_lines="$(wc -l <"$_huge")"
{ head -n "$((_lines - 3))" "$_huge"; printf '{"seq":%s,"ts":"2026-01-01T0\n' "$((_lines - 2))"; tail -n 3 "$_huge"; } \
  >.murvel/.platform/ledgers/change-torn.jsonl
for n in 10 1000 100000 block huge torn; do
  printf 'ledger: %s, %s bytes\n' "change-$n" "$(wc -c <".murvel/.platform/ledgers/change-$n.jsonl")"
done
# The 200 MB log, in its own repository: lines as the commit road writes
# them, all sent but the last ten.
git init -q "$WORK/logrepo"
mkdir -p "$WORK/logrepo/.murvel/.platform"
printf 'project_name: bench\n' >"$WORK/logrepo/.murvel/.platform/config.yaml"
python3 - "$WORK/logrepo/.murvel/.platform/log.jsonl" "${LOG_BYTES:-200000000}" <<'PY'
import json, sys
path, limit = sys.argv[1], int(sys.argv[2])
with open(path, "w") as out:
    n = 0
    while out.tell() < limit:
        n += 1
        out.write(json.dumps({"ts": "2026-01-01T00:00:00Z", "commit": "%040x" % n, "branch": "main",
                              "agent": "claude-code", "summary": "Benchmark change number %d." % n,
                              "files": ["src/a%d.py" % n], "synced": True}) + "\n")
    for k in range(10):
        out.write(json.dumps({"ts": "2026-01-01T00:00:00Z", "commit": "%040x" % (n + k + 1), "synced": False}) + "\n")
PY
printf 'log: %s bytes\n' "$(wc -c <"$WORK/logrepo/.murvel/.platform/log.jsonl")"

# cold_and_warm <label> <command...>: time and max RSS of a first and a later run.
cold_and_warm() {
  local label="$1" i a b
  shift
  for i in first later; do
    a=${EPOCHREALTIME/./}
    /usr/bin/time -f '%M' -o "$WORK/rss" "$@" >/dev/null 2>&1 || true
    b=${EPOCHREALTIME/./}
    printf '%s, %s call: %s ms, max RSS %s KB\n' "$label" "$i" "$(((b - a) / 1000))" "$(cat "$WORK/rss")"
  done
}
cold_and_warm "loop gate, 200 MB ledger" "$X" "$WORK/stop.json" "$MURVEL" loop gate --agent claude-code --slug change-huge
cold_and_warm "loop status --brief --from-hook, 200 MB ledger" "$X" "$WORK/start.json" "$MURVEL" loop status --brief \
  --from-hook --agent claude-code --slug change-huge
cold_and_warm "loop gate, 200 MB torn ledger" "$X" "$WORK/stop.json" "$MURVEL" loop gate --agent claude-code --slug change-torn
cold_and_warm "loop gate, blocking, 1000 records" "$X" -c "$WORK/block-state.yaml" \
  "$WORK/repo/.murvel/.platform/loop/change-block.yaml" "$WORK/stop.json" "$MURVEL" loop gate --agent claude-code \
  --slug change-block
cold_and_warm "sync --session-start, 200 MB log" "$X" -C "$WORK/logrepo" "$WORK/start.json" "$MURVEL" sync \
  --session-start

# post_commit <label> <murvel>: the commit road's own step after a commit
# (`sync --hook-post-commit`, which processes the attestation and appends its
# line to the 200 MB log), timed alone: a file committed with its attestation
# first (no upload: no project is linked).
post_commit() {
  local label="$1" m="$2" i a b
  for i in first later; do
    (cd "$WORK/logrepo" && echo "$i $RANDOM" >>"work-$i.txt" && git add "work-$i.txt" &&
      printf 'staged_diff_hash: %s\nsummary: bench\n' \
        "$(git diff --staged | tr -d '\r' | sha256sum | cut -d' ' -f1)" >.murvel/.commit-attestation.yaml &&
      git -c user.name=b -c user.email=b@b commit -q -m "$i")
    a=${EPOCHREALTIME/./}
    (cd "$WORK/logrepo" && /usr/bin/time -f '%M' -o "$WORK/rss" "$m" sync --hook-post-commit >/dev/null 2>&1) || true
    b=${EPOCHREALTIME/./}
    [ ! -e "$WORK/logrepo/.murvel/.commit-attestation.yaml" ] ||
      { echo "FAIL: $m: the attestation was not consumed" >&2; exit 1; }
    printf '%s, %s commit: %s ms, max RSS %s KB\n' "$label" "$i" "$(((b - a) / 1000))" "$(cat "$WORK/rss")"
  done
}
post_commit "sync --hook-post-commit, 200 MB log" "$MURVEL"
[ -z "$COMPARE" ] || post_commit "compared: sync --hook-post-commit, 200 MB log" "$COMPARE/murvel"
[ -z "$COMPARE" ] || cold_and_warm "compared: sync --session-start, 200 MB log" "$X" -C "$WORK/logrepo" \
  "$WORK/start.json" "$COMPARE/murvel" sync --session-start

# rows <label prefix> <murvel> <rules folder prefix>
rows() {
  local m="$2" n
  runs+=(-n "${1}murvel --version" "$m --version")
  for n in 20 200 500; do
    runs+=(-n "$1rules context, $n rules"
      "$X -C $3$n $WORK/plain.json $m rules context --event PreToolUse --agent claude-code")
  done
  for n in 10 1000 100000; do
    runs+=(-n "$1loop gate, $n records" "$X $WORK/stop.json $m loop gate --agent claude-code --slug change-$n")
  done
  for n in 10 1000 100000; do
    runs+=(-n "$1loop status --brief --from-hook, $n records"
      "$X $WORK/start.json $m loop status --brief --from-hook --agent claude-code --slug change-$n")
  done
  runs+=(-n "$1loop gate, blocking, 1000 records"
    "$X -c $WORK/block-state.yaml $WORK/repo/.murvel/.platform/loop/change-block.yaml $WORK/stop.json $m loop gate --agent claude-code --slug change-block")
  runs+=(-n "$1loop gate, 200 MB ledger" "$X $WORK/stop.json $m loop gate --agent claude-code --slug change-huge")
  runs+=(-n "$1loop status --brief --from-hook, 200 MB ledger"
    "$X $WORK/start.json $m loop status --brief --from-hook --agent claude-code --slug change-huge")
  runs+=(-n "$1loop gate, 200 MB torn ledger" "$X $WORK/stop.json $m loop gate --agent claude-code --slug change-torn")
  runs+=(-n "$1sync --session-start, 200 MB log" "$X -C $WORK/logrepo $WORK/start.json $m sync --session-start")
}

# Every hook row must answer as the hook expects: the gate lets the finished
# change stop, the brief names it.
check() {
  local m="$1" n
  for n in 10 1000 100000; do
    [ -z "$("$X" "$WORK/stop.json" "$m" loop gate --agent claude-code --slug "change-$n")" ] ||
      { echo "FAIL: $m: the finished change-$n was blocked" >&2; exit 1; }
    "$X" "$WORK/start.json" "$m" loop status --brief --from-hook --agent claude-code --slug "change-$n" |
      grep -q "slug=change-$n" || { echo "FAIL: $m: no brief for change-$n" >&2; exit 1; }
  done
  "$X" -c "$WORK/block-state.yaml" "$WORK/repo/.murvel/.platform/loop/change-block.yaml" "$WORK/stop.json" "$m" \
    loop gate --agent claude-code --slug change-block | grep -q '"decision": "block"' ||
    { echo "FAIL: $m: change-block was not blocked" >&2; exit 1; }
  for n in huge torn; do
    [ -z "$("$X" "$WORK/stop.json" "$m" loop gate --agent claude-code --slug "change-$n")" ] ||
      { echo "FAIL: $m: the finished change-$n was blocked" >&2; exit 1; }
  done
}

runs=(-n "hello" "$BUILD/hello" -n "stdin_exec hello" "$X $WORK/plain.json $BUILD/hello")
check "$MURVEL"
rows "" "$MURVEL" "$WORK/rules-"
if [ -n "$COMPARE" ]; then
  check "$COMPARE/murvel"
  rows "compared: " "$COMPARE/murvel" "$WORK/compared-rules-"
fi

# The rows as interleave takes them: -n <name> <program> [args...] (the
# command strings hold no quoted words).
argv=()
for ((i = 0; i < ${#runs[@]}; i += 3)); do
  read -r -a words <<<"${runs[i + 2]}"
  argv+=(-n "${runs[i + 1]}" "${words[@]}")
done
"$BUILD/interleave" "$@" "${argv[@]}" >"$WORK/times.tsv"
echo
echo "== ratios (--version against hello, hook rows against stdin_exec hello; fastest run, then median)"
awk -F'\t' 'NR == 1 { hello_min = $2; hello_med = $3; printf "%s: min %.2f ms, median %.2f ms\n", $1, $2, $3; next }
  NR == 2 { fed_min = $2; fed_med = $3; printf "%s: min %.2f ms, median %.2f ms\n", $1, $2, $3; next }
  { lo = hello_min; mid = hello_med
    if ($1 !~ /murvel --version$/) { lo = fed_min; mid = fed_med }
    printf "%s: min %.2f ms, %.2fx; median %.2f ms, %.2fx\n", $1, $2, $2 / lo, $3, $3 / mid }' "$WORK/times.tsv"
