#!/usr/bin/env bash
# The roads the desktop app polls and the staged impact view, each at a small,
# typical and large size, side by side with its anchor (the cost of reading
# the same input without murvel) in one interleaved run (bench/interleave.c):
#   - `state impact --staged` (human, --brief, --json) with a 50-element map
#     (no facts in the state, so the human view needs no diff text) and
#     1,000, 10,000 and 20,000 staged files; anchor `git diff --staged
#     --name-only` (goal: every view linear, within a small factor of it);
#   - `session list --json` over 10 changes of 100 records, 500 changes of
#     200 records and one change of 100,000 records (34 MB); anchor `cat` of
#     the same ledgers (goal: close to reading the bytes, memory flat);
#   - `session context` for Codex CLI and Claude Code on 1, 10 and 50 MB
#     sessions (Claude Code: 49 MB, its walk stops at 50 MB); anchor `wc -l`
#     of the same file (goal: within 5x);
#   - `session ids` and `session show --json` for Codex CLI with 100, 1,000
#     and 10,000 stored sessions; anchor `find` over the same store (goal:
#     under 100 ms at 10,000, memory not growing with the number of files).
# Every row runs under `env` (its folder and HOME), anchors too. The runs are
# pinned to two cores (BENCH_CPUS, default 2,3); each ratio is against the
# anchor's median. The max RSS of one run of every murvel row follows.
#
# MURVEL_COMPARE_BUILD=<build dir of another murvel> adds that murvel's rows
# to the same run (for before/after figures); its answers must be the same
# bytes as this build's on every input.
# Usage: bench/polled_roads.sh [-r rounds] [-w warmup rounds]   (default 10 and 1)
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_init interleave
COMPARE="${MURVEL_COMPARE_BUILD:-}"
CPUS="${BENCH_CPUS:-2,3}"
for v in $(env | sed -n 's/^\(MURVEL_[A-Z_]*\|CLAUDE[A-Z_]*\|CODEX_[A-Z_]*\|CURSOR_[A-Z_]*\|GEMINI_[A-Z_]*\)=.*/\1/p'); do
  [ "$v" = MURVEL_COMPARE_BUILD ] || [ "$v" = MURVEL_BUILD_DIR ] || unset "$v"
done
ROUNDS=(-r 10 -w 1)
[ $# -eq 0 ] || ROUNDS=("$@")

# ---- 1. staged impact: a 50-element map and N staged files
impact_repo() {
  local dir="$WORK/impact-$1"
  git init -q "$dir"
  (cd "$dir" && git config user.name bench && git config user.email bench@example.com)
  python3 - "$dir" "$1" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
platform = os.path.join(root, ".murvel", ".platform")
os.makedirs(platform)
with open(os.path.join(platform, "murvelmap.yaml"), "w") as f:
    f.write("metadata:\n  generated: true\n")
    for e in range(50):
        f.write(f"architecture.mod{e}:\n  - file: src/mod{e}/\n    role: module\n")
with open(os.path.join(root, ".gitignore"), "w") as f:
    f.write(".murvel/\n")
for i in range(n):
    d = os.path.join(root, "src", f"mod{i % 60}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"file{i}.py"), "w") as f:
        f.write(f"value = cache({i})\n")
PY
  (cd "$dir" && git add -A)
}
for n in 1000 10000 20000; do impact_repo "$n"; done

# ---- 2. ledgers: COUNT changes of RECORDS records each
ledger_repo() {
  local dir="$WORK/ledgers-$1x$2"
  git init -q "$dir"
  python3 - "$dir" "$1" "$2" <<'PY'
import hashlib, json, os, sys
root, changes, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
ledgers = os.path.join(root, ".murvel", ".platform", "ledgers")
os.makedirs(ledgers)
for c in range(changes):
    prev = "genesis"
    with open(os.path.join(ledgers, f"change-{c:04d}.jsonl"), "w") as out:
        for seq in range(1, count + 1):
            rec = {"seq": seq, "ts": "2026-01-01T00:00:00Z", "session_id": "bench-session", "agent": "claude-code",
                   "event": "tool_event", "data": {"kind": "observed", "tool": "Bash", "n": seq},
                   "provenance": "self", "prev_hash": prev}
            canon = json.dumps(rec, sort_keys=True, separators=(",", ":"), ensure_ascii=True)
            rec["hash"] = hashlib.sha256(canon.encode()).hexdigest()
            prev = rec["hash"]
            out.write(json.dumps(rec, separators=(",", ":"), ensure_ascii=True) + "\n")
PY
}
ledger_repo 10 100
ledger_repo 500 200
ledger_repo 1 100000

# ---- 3. session files of about N MB (bench/lib/session_gen.sh)
source "$ROOT/bench/lib/session_gen.sh"
CTX_HOME="$WORK/ctx-home"
CTX_REPO="$CTX_HOME/app"
mkdir -p "$CTX_REPO/.git"
KEY="$(printf '%s' "$CTX_REPO" | sed 's/[^A-Za-z0-9]/-/g')"
mkdir -p "$CTX_HOME/.claude/projects/$KEY" "$CTX_HOME/.codex/sessions/2026/03/01"
declare -A CTX_ID CODEX_FILE CLAUDE_FILE
for mb in 1 10 50; do
  id="4f6c1a2b-9e0d-4c3b-8a7f-0000000000$(printf '%02d' "$mb")"
  CTX_ID[$mb]="$id"
  CODEX_FILE[$mb]="$CTX_HOME/.codex/sessions/2026/03/01/rollout-2026-03-01T09-15-42-$id.jsonl"
  CLAUDE_FILE[$mb]="$CTX_HOME/.claude/projects/$KEY/$id.jsonl"
  codex_rollout "$mb" "$id" "$CTX_REPO" >"${CODEX_FILE[$mb]}"
  claude_transcript "$([ "$mb" = 50 ] && echo 49 || echo "$mb")" "$id" "$CTX_REPO" >"${CLAUDE_FILE[$mb]}"
done

# ---- 4. Codex CLI stores of N sessions, one in ten of this workspace
store() {
  local home="$WORK/store-$1"
  mkdir -p "$home/app/.git" "$home/.codex"
  : >"$home/.codex/config.toml"
  python3 - "$home" "$1" <<'PY'
import json, os, random, sys, uuid
home, n = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
instructions = "Follow the repository's conventions. " * 300
for i in range(n):
    day = os.path.join(home, ".codex", "sessions", "2026", "%02d" % (1 + i // 3000), "%02d" % (1 + (i // 100) % 28))
    os.makedirs(day, exist_ok=True)
    sid = str(uuid.UUID(int=rng.getrandbits(128)))
    cwd = os.path.join(home, "app") if i % 10 == 0 else os.path.join(home, "other%d" % (i % 37))
    path = os.path.join(day, "rollout-2026-01-01T00-00-%05d-%s.jsonl" % (i, sid))
    with open(path, "w") as f:
        f.write(json.dumps({"timestamp": "2026-03-01T09:15:42.123Z", "type": "session_meta",
                            "payload": {"id": sid, "cwd": cwd, "instructions": instructions}}) + "\n")
        f.write(json.dumps({"timestamp": "2026-03-01T09:15:43.123Z", "type": "event_msg", "payload": {
            "type": "token_count", "info": {"total_token_usage": {"input_tokens": 100, "cached_input_tokens": 50,
                                                                  "output_tokens": 10}}}}) + "\n")
    t = 1700000000 + i * 60
    os.utime(path, (t, t))
PY
}
for n in 100 1000 10000; do store "$n"; done

# rows <label prefix> <murvel>: every murvel row, as "name<TAB>command".
rows() {
  local p="$1" m="$2" n mb
  for n in 1000 10000 20000; do
    printf '%s\t%s\n' "${p}impact --staged, $n files" "env -C $WORK/impact-$n $m state impact --staged"
    printf '%s\t%s\n' "${p}impact --staged --brief, $n files" "env -C $WORK/impact-$n $m state impact --staged --brief"
    printf '%s\t%s\n' "${p}impact --staged --json, $n files" "env -C $WORK/impact-$n $m state impact --staged --json"
  done
  for n in 10x100 500x200 1x100000; do
    printf '%s\t%s\n' "${p}session list --json, ledgers $n" "env -C $WORK/ledgers-$n $m session list --json"
  done
  for mb in 1 10 50; do
    printf '%s\t%s\n' "${p}context codex-cli, $mb MB" \
      "env HOME=$CTX_HOME $m session context --agent codex-cli --session ${CTX_ID[$mb]} --cwd $CTX_REPO"
    printf '%s\t%s\n' "${p}context claude-code, $mb MB" \
      "env HOME=$CTX_HOME $m session context --agent claude-code --session ${CTX_ID[$mb]} --cwd $CTX_REPO"
  done
  for n in 100 1000 10000; do
    printf '%s\t%s\n' "${p}session ids codex-cli, $n sessions" \
      "env -C $WORK/store-$n/app HOME=$WORK/store-$n $m session ids --agent codex-cli --cwd $WORK/store-$n/app"
    printf '%s\t%s\n' "${p}session show --json codex-cli, $n sessions" \
      "env -C $WORK/store-$n/app HOME=$WORK/store-$n MURVEL_AGENT=codex-cli $m session show --json"
  done
}
anchors() {
  local n mb
  for n in 1000 10000 20000; do
    printf '%s\t%s\n' "anchor: git diff --staged --name-only, $n files" \
      "env -C $WORK/impact-$n git diff --staged --name-only"
  done
  for n in 10x100 500x200 1x100000; do
    printf '%s\t%s\n' "anchor: cat, ledgers $n" "env cat $(echo "$WORK/ledgers-$n"/.murvel/.platform/ledgers/*.jsonl)"
  done
  for mb in 1 10 50; do
    printf '%s\t%s\n' "anchor: wc -l codex-cli, $mb MB" "env wc -l ${CODEX_FILE[$mb]}"
    printf '%s\t%s\n' "anchor: wc -l claude-code, $mb MB" "env wc -l ${CLAUDE_FILE[$mb]}"
  done
  for n in 100 1000 10000; do
    printf '%s\t%s\n' "anchor: find, $n sessions" "env find $WORK/store-$n/.codex/sessions -name rollout-*.jsonl"
  done
}

{
  anchors
  rows "" "$MURVEL"
  [ -z "$COMPARE" ] || rows "before: " "$COMPARE/murvel"
} >"$WORK/rows.tsv"

# The compared murvel must give the same bytes on every input.
if [ -n "$COMPARE" ]; then
  paste <(rows "" "$MURVEL") <(rows "" "$COMPARE/murvel") | while IFS=$'\t' read -r name cmd _ other; do
    read -r -a a <<<"$cmd"
    read -r -a b <<<"$other"
    cmp -s <("${a[@]}" 2>&1) <("${b[@]}" 2>&1) || { echo "FAIL: answers differ: $name" >&2; exit 1; }
  done
  echo "answers: the same bytes from both builds on every row"
fi

argv=()
while IFS=$'\t' read -r name cmd; do
  read -r -a words <<<"$cmd"
  argv+=(-n "$name" "${words[@]}")
done <"$WORK/rows.tsv"
taskset -c "$CPUS" "$BUILD/interleave" "${ROUNDS[@]}" "${argv[@]}" >"$WORK/times.tsv"

echo
echo "== medians against the anchors (fastest run in brackets)"
awk -F'\t' '
  function anchor_of(name,   size) {
    size = name; sub(/^.*, /, "", size)
    if (name ~ /impact/) return "anchor: git diff --staged --name-only, " size
    if (name ~ /session list/) return "anchor: cat, " size
    if (name ~ /context codex-cli/) return "anchor: wc -l codex-cli, " size
    if (name ~ /context claude-code/) return "anchor: wc -l claude-code, " size
    return "anchor: find, " size
  }
  { min[$1] = $2; med[$1] = $3; order[++n] = $1 }
  END {
    for (i = 1; i <= n; i++) {
      r = order[i]
      if (r ~ /^anchor: /) { printf "%-62s %9.2f ms  [%.2f]\n", r, med[r], min[r]; continue }
      a = anchor_of(r)
      printf "%-62s %9.2f ms  %6.2fx  [%.2f ms, %.2fx]\n", r, med[r], med[r] / med[a], min[r], min[r] / min[a]
    }
  }' "$WORK/times.tsv"

echo
echo "== max RSS of one run"
while IFS=$'\t' read -r name cmd; do
  [[ "$name" == anchor:* ]] && continue
  read -r -a words <<<"$cmd"
  /usr/bin/time -f '%M' -o "$WORK/rss" "${words[@]}" >/dev/null 2>&1
  printf '%-62s %8s KB\n' "$name" "$(cat "$WORK/rss")"
done <"$WORK/rows.tsv"
