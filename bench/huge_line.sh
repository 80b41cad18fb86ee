#!/usr/bin/env bash
# Files that are one huge line, as a damaged or filled file leaves them: the
# time and largest resident set of
#   - the first Stop hook (`murvel loop gate`) of a change whose ledger is a
#     1,000 MB line of zeros (`truncate -s 1000M`);
#   - `murvel sync --session-start` with a 1,000 MB zero-filled log.jsonl;
#   - `git commit` through the installed hooks with a 200 MB one-line ledger.
# A line longer than any record is skipped in constant memory: each figure
# should stay within a few tens of MB whatever the size.
# SIZE_MB (default 1000) and COMMIT_MB (default 200) set the sizes.
# Usage: bench/huge_line.sh
set -euo pipefail

# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_init stdin_exec
export LC_ALL=C.UTF-8
for v in $(env | sed -n 's/^\(MURVEL_[A-Z_]*\|CLAUDE[A-Z_]*\|CODEX_[A-Z_]*\|CURSOR_[A-Z_]*\|GEMINI_[A-Z_]*\|AGENT_SESSION_ID\|SKIP_ATTESTATION\)=.*/\1/p'); do
  unset "$v"
done
SIZE_MB="${SIZE_MB:-1000}"
COMMIT_MB="${COMMIT_MB:-200}"

bench_repo
printf 'seed\n' >src/app.txt
git add -A
git commit -q -m seed
mkdir -p "$WORK/bin"
ln -s "$MURVEL" "$WORK/bin/murvel"
PATH="$WORK/bin:$PATH" murvel setup hooks >/dev/null 2>&1
git add -A
git commit -q --no-verify -m "murvel setup"

MURVEL_AGENT=claude-code MURVEL_SESSION_ID=bench-session "$MURVEL" loop start c1 >/dev/null
LEDGER=.murvel/.platform/ledgers/c1.jsonl
mkdir -p "$(dirname "$LEDGER")"

# The first Stop hook of the turn: no summary beside the ledger yet.
rm -f "$LEDGER" .murvel/.platform/ledgers/c1.summary
truncate -s "${SIZE_MB}M" "$LEDGER"
printf '%s' '{"session_id": "bench-session", "hook_event_name": "Stop", "stop_hook_active": false}' >"$WORK/stop.json"
/usr/bin/time -f "first Stop hook, ${SIZE_MB} MB one-line ledger: %e s, max RSS %M KB" -o "$WORK/time" \
  "$BUILD/stdin_exec" "$WORK/stop.json" "$MURVEL" loop gate --agent claude-code --slug c1 >/dev/null 2>&1 || true
cat "$WORK/time"
rm -f "$LEDGER" .murvel/.platform/ledgers/c1.summary

# The session-start sync over a zero-filled log.
truncate -s "${SIZE_MB}M" .murvel/log.jsonl
/usr/bin/time -f "sync --session-start, ${SIZE_MB} MB zero-filled log.jsonl: %e s, max RSS %M KB" -o "$WORK/time" \
  "$MURVEL" sync --session-start >/dev/null 2>&1 || true
cat "$WORK/time"
rm -f .murvel/log.jsonl .murvel/.log.*

# A commit naming a change whose ledger is one 200 MB line.
truncate -s "${COMMIT_MB}M" "$LEDGER"
printf 'line\n' >>src/app.txt
git add src/app.txt
bench_attest_staged "type: ad-hoc" "murvel_change_specs: [c1]"
/usr/bin/time -f "git commit, ${COMMIT_MB} MB one-line ledger: %e s, max RSS %M KB" -o "$WORK/time" \
  env PATH="$WORK/bin:$PATH" git commit -q -m bench >"$WORK/out" 2>&1 || true
cat "$WORK/time"
[ "$(git log -1 --format=%s)" = bench ] || { echo "FAIL: the commit did not go through:" >&2; cat "$WORK/out" >&2; exit 1; }
