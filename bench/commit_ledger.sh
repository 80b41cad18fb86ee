#!/usr/bin/env bash
# `git commit` of a change whose ledger is about 200 MB, through the hooks as
# `murvel setup hooks` installs them (murvel on the PATH, not connected): the
# pre-commit gate and process section, then the post-commit step that derives
# the section again, seals the ledger and moves it to the archive.
# The section lists every milestone and states whether the chain verified,
# which only a read of every record can witness: each hook reads the ledger
# once, one record at a time, and no more.
#
# Prints, for RUNS commits (default 3), each from the same ledger and loop
# state: the wall and CPU time of the commit and the largest resident set of
# any of its processes (GNU time); then the same for the post-commit step
# alone, and (with strace installed) the bytes that step reads from the
# ledger, the figure that does not depend on the machine's load.
# HUGE_RECORDS sets the ledger's size (default 600000 records, about 200 MB);
# ALL_MILESTONES=1 makes every record a milestone (the process section that
# would list them is larger than an attestation may be: it is not derived,
# and the step must stay bounded all the same).
# MURVEL_COMPARE_BUILD=<build dir of another murvel> measures that murvel too.
#
# Usage: bench/commit_ledger.sh
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_init
export LC_ALL=C.UTF-8
for v in $(env | sed -n 's/^\(MURVEL_[A-Z_]*\|CLAUDE[A-Z_]*\|CODEX_[A-Z_]*\|CURSOR_[A-Z_]*\|GEMINI_[A-Z_]*\|AGENT_SESSION_ID\|SKIP_ATTESTATION\)=.*/\1/p'); do
  [ "$v" = MURVEL_COMPARE_BUILD ] || unset "$v"
done
RUNS="${RUNS:-3}"
SLUG=change-huge

bench_repo
printf 'seed\n' >src/app.txt
git add -A
git commit -q -m seed
mkdir -p "$WORK/bin" "$WORK/no-hooks"
ln -s "$MURVEL" "$WORK/bin/murvel"
PATH="$WORK/bin:$PATH" murvel setup hooks >/dev/null 2>&1
git add -A
git commit -q --no-verify -m "murvel setup"
"$MURVEL" loop start "$SLUG" >/dev/null
"$MURVEL" loop advance --slug "$SLUG" --to commit >/dev/null
if [ "${ALL_MILESTONES:-0}" = 1 ]; then
  # Every record a credited milestone: the section that would list them all
  # is far larger than an attestation may be, and is not derived.
  python3 - "$SLUG" "${HUGE_RECORDS:-600000}" <<'PY'
import hashlib, json, os, sys
slug, count = sys.argv[1], int(sys.argv[2])
path = f".murvel/.platform/ledgers/{slug}.jsonl"
os.makedirs(os.path.dirname(path), exist_ok=True)
kinds = ["tests-run", "dod-checked", "review-clean"]
prev = "genesis"
with open(path, "w") as out:
    for seq in range(1, count + 1):
        kind = kinds[seq % 3]
        data = {"kind": kind, "evidence": {"cmd": "make test", "exit": 0, "n": seq} if kind == "tests-run" else {"n": seq}}
        rec = {"seq": seq, "ts": "2026-01-01T00:00:00Z", "session_id": "bench-session", "agent": "claude-code",
               "event": "milestone", "data": data, "provenance": "self", "prev_hash": prev}
        canon = json.dumps(rec, sort_keys=True, separators=(",", ":"), ensure_ascii=True)
        rec["hash"] = hashlib.sha256(canon.encode()).hexdigest()
        prev = rec["hash"]
        out.write(json.dumps(rec, separators=(",", ":"), ensure_ascii=True) + "\n")
PY
else
  bench_ledger "$SLUG" "${HUGE_RECORDS:-600000}" 1
fi
LEDGER=".murvel/.platform/ledgers/$SLUG.jsonl"
LOOP=".murvel/.platform/loop/$SLUG.yaml"
mkdir -p "$WORK/pristine"
cp "$LEDGER" "$WORK/pristine/ledger"
cp "$LOOP" "$WORK/pristine/loop"
printf 'ledger: %s bytes, %s records\n' "$(wc -c <"$LEDGER")" "$(wc -l <"$LEDGER")"

# The same ledger and loop state before each commit, a new staged line and
# an attestation for it that names the change.
prepare() {
  mkdir -p "$(dirname "$LEDGER")" "$(dirname "$LOOP")"
  cp "$WORK/pristine/ledger" "$LEDGER"
  cp "$WORK/pristine/loop" "$LOOP"
  rm -f ".murvel/.platform/ledgers/$SLUG.summary"
  printf 'line %s\n' "$(date +%s%N)" >>src/app.txt
  git add src/app.txt
  local hash
  hash="$(git diff --staged | sed 's/\r$//' | sha256sum)"
  cat >.murvel/.commit-attestation.yaml <<EOF
---
staged_diff_hash: ${hash%% *}
timestamp: "2026-02-11T12:00:00Z"
agent_model: bench-model
agent: claude-code
agent_provider: anthropic
agent_id: bench
agent_session_id: bench-session
provenance:
  type: ad-hoc
  murvel_change_specs: [$SLUG]
task_type: chore
rules:
  checked: true
changes:
  architecture: {changed: false}
  data_model: {changed: false}
  data_flows: {changed: false}
  rules: {changed: false}
  capabilities: {changed: false}
  surface_area: {changed: false}
  external_services: {changed: false}
  tech_stack: {changed: false}
summary: A benchmark change.
---
EOF
  sync
}

# measure <label> <bin dir>
measure() {
  local label="$1" bin="$2" i before
  for i in $(seq 1 "$RUNS"); do
    prepare
    before="$(git rev-parse HEAD)"
    /usr/bin/time -f "$label, git commit: %e s (CPU %U s user, %S s sys), max RSS %M KB" -o "$WORK/time" \
      env PATH="$bin:$PATH" git commit -q -m bench >"$WORK/out" 2>&1 || true
    if [ "$(git rev-parse HEAD)" = "$before" ] || [ -e "$LEDGER" ]; then
      echo "FAIL: the commit did not go through or left the ledger in place:" >&2
      cat "$WORK/out" >&2
      exit 1
    fi
    cat "$WORK/time"
  done
  # The post-commit step alone, on a commit whose attestation is pending again.
  for i in $(seq 1 "$RUNS"); do
    prepare
    git -c core.hooksPath="$WORK/no-hooks" commit -q -m bench-post
    /usr/bin/time -f "$label, post-commit step: %e s (CPU %U s user, %S s sys), max RSS %M KB" -o "$WORK/time" \
      "$bin/murvel" sync --hook-post-commit >"$WORK/out" 2>&1 || true
    if [ -e "$LEDGER" ]; then
      echo "FAIL: the post-commit step left the ledger in place:" >&2
      cat "$WORK/out" >&2
      exit 1
    fi
    cat "$WORK/time"
  done
  if command -v strace >/dev/null 2>&1; then
    prepare
    git -c core.hooksPath="$WORK/no-hooks" commit -q -m bench-post
    strace -f -e trace=openat,openat2,read,pread64,close -o "$WORK/strace" \
      "$bin/murvel" sync --hook-post-commit >/dev/null 2>&1 || true
    python3 - "$WORK/strace" "$label" "$(wc -c <"$WORK/pristine/ledger")" <<'PY'
import re, sys
path, label, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
fds, total, opens = {}, 0, 0
for line in open(path):
    m = re.search(r'openat2?\(.*"([^"]*)".*= (\d+)$', line)
    if m:
        fds.pop(m.group(2), None)
        if m.group(1).endswith("change-huge.jsonl") and "O_WRONLY" not in line:
            fds[m.group(2)] = True
            opens += 1
        continue
    m = re.search(r' (?:read|pread64)\((\d+),.*= (\d+)$', line)
    if m and m.group(1) in fds:
        total += int(m.group(2))
        continue
    m = re.search(r' close\((\d+)\)', line)
    if m:
        fds.pop(m.group(1), None)
print(f"{label}, post-commit step: {opens} opens of the ledger, {total} bytes read ({total / size:.2f} x the ledger)")
PY
  fi
}

measure "this murvel" "$WORK/bin"
if [ -n "${MURVEL_COMPARE_BUILD:-}" ]; then
  mkdir -p "$WORK/compare-bin"
  ln -s "$MURVEL_COMPARE_BUILD/murvel" "$WORK/compare-bin/murvel"
  measure "compared murvel" "$WORK/compare-bin"
fi
