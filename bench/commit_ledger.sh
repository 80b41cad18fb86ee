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

# shellcheck source-path=SCRIPTDIR source=lib.sh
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
# ALL_MILESTONES=1: every record a credited milestone; the section that would
# list them all is far larger than an attestation may be, and is not derived.
credited=1
[ "${ALL_MILESTONES:-0}" = 1 ] && credited=all
bench_ledger "$SLUG" "${HUGE_RECORDS:-600000}" "$credited"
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
  bench_attest_staged "type: ad-hoc" "murvel_change_specs: [$SLUG]"
  sync
}

# measure <label> <bin dir>
measure() {
  local label="$1" bin="$2" before
  for _ in $(seq 1 "$RUNS"); do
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
  for _ in $(seq 1 "$RUNS"); do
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
