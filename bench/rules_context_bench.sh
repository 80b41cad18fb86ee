#!/usr/bin/env bash
# `murvel rules context` as an agent's hooks run it on every shell command
# and at session start, against caches of 20, 200 and 500 rules (RULE_COUNTS
# overrides), side by side with the smallest C program. Goal: within 1.5x of
# hello.
# Cases: the enforcement row with an ordinary command (every rule's pattern
# searched, no answer), the enforcement row with a --no-verify commit (first
# rule answers), the pre-commit gate row injecting its process rules, the
# session start, and the ordinary command again without the prepared form
# (the YAML parsed on every call, as before any sync).
# Usage: bench/rules_context_bench.sh [extra hyperfine options]
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_init hello stdin_exec
bench_repo

printf '%s' '{"session_id": "s", "hook_event_name": "PreToolUse", "tool_name": "Bash", "tool_input": {"command": "npm run build && npm test -- --watch=false"}}' > plain.json
printf '%s' '{"session_id": "s", "hook_event_name": "PreToolUse", "tool_name": "Bash", "tool_input": {"command": "git commit --no-verify -m wip"}}' > noverify.json
printf '%s' '{"session_id": "s", "hook_event_name": "PreToolUse", "tool_name": "Bash", "tool_input": {"command": "git add -A && git commit -m wip"}}' > commit.json

# The payload comes on standard input: every command runs under stdin_exec,
# which opens the file and execs the program. Its own cost shows as the
# difference between "hello" and "stdin_exec hello".
X="$BUILD/stdin_exec"
PREPARED=.murvel/.platform/murvelrules.prepared
for rules in ${RULE_COUNTS:-20 200 500}; do
  bench_rules_cache "$rules"
  printf '\n== %s rules, %s bytes\n' "$rules" "$(wc -c < .murvel/.platform/murvelrules.yaml)"
  # The hooks' prepared form, as every sync (session start included) leaves it.
  "$MURVEL" sync >/dev/null 2>&1 || true
  [ -f "$PREPARED" ] || { echo "FAIL: no prepared rules after sync" >&2; exit 1; }
  [ -z "$("$MURVEL" rules context --event PreToolUse --agent claude-code < plain.json)" ] ||
    { echo "FAIL: an ordinary command got an answer" >&2; exit 1; }
  "$MURVEL" rules context --event PreToolUse --agent claude-code < noverify.json | grep -q '"ask"' ||
    { echo "FAIL: the --no-verify commit got no ask" >&2; exit 1; }
  "$MURVEL" rules context --phase pre_commit --event PreToolUse < commit.json | grep -q 'additionalContext' ||
    { echo "FAIL: the gate injected nothing" >&2; exit 1; }
  cp "$PREPARED" prepared.keep
  # "(yaml)": the prepared form removed before each run, as after a hand edit.
  hyperfine -N --warmup 20 --min-runs 200 "$@" \
    -n "hello" "$BUILD/hello" \
    -n "stdin_exec hello" "$X plain.json $BUILD/hello" \
    -n "rules context (no match)" "$X plain.json $MURVEL rules context --event PreToolUse --agent claude-code" \
    -n "rules context (ask)" "$X noverify.json $MURVEL rules context --event PreToolUse --agent claude-code" \
    -n "rules context (gate)" "$X commit.json $MURVEL rules context --phase pre_commit --event PreToolUse" \
    -n "rules context (SessionStart)" "$MURVEL rules context --phase session_start --event SessionStart" \
    -n "rules context (no match, yaml)" --prepare "rm -f $PREPARED" \
    "$X plain.json $MURVEL rules context --event PreToolUse --agent claude-code"
  cp prepared.keep "$PREPARED"
done
