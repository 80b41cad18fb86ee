#!/usr/bin/env bash
# `murvel rules context` as an agent's before-tool hook runs it on every shell
# command: a PreToolUse payload against a 200-rule cache, side by side with
# the smallest C program. Goal: within 2x of hello.
# Cases: the enforcement row with an ordinary command (every rule's pattern
# searched, no answer), the enforcement row with a --no-verify commit (first
# rule answers), and the pre-commit gate row injecting its process rules.
# Usage: bench/rules_context_bench.sh [extra hyperfine options]
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_init hello stdin_exec
mkdir -p "$WORK/repo/.git" "$WORK/repo/.murvel/.platform"
cd "$WORK/repo"

# 200 rules: 120 process rules (40 enforceable, 40 scoped to pre_commit) and
# 80 principles, ADRs and constraints (see bench_rules_cache).
bench_rules_cache 200
printf 'cache: %s rules, %s bytes\n' "$(grep -c '^  [a-z]' .murvel/.platform/murvelrules.yaml)" \
  "$(wc -c < .murvel/.platform/murvelrules.yaml)"

printf '%s' '{"session_id": "s", "hook_event_name": "PreToolUse", "tool_name": "Bash", "tool_input": {"command": "npm run build && npm test -- --watch=false"}}' > plain.json
printf '%s' '{"session_id": "s", "hook_event_name": "PreToolUse", "tool_name": "Bash", "tool_input": {"command": "git commit --no-verify -m wip"}}' > noverify.json
printf '%s' '{"session_id": "s", "hook_event_name": "PreToolUse", "tool_name": "Bash", "tool_input": {"command": "git add -A && git commit -m wip"}}' > commit.json

[ -z "$("$MURVEL" rules context --event PreToolUse --agent claude-code < plain.json)" ] ||
  { echo "FAIL: an ordinary command got an answer" >&2; exit 1; }
"$MURVEL" rules context --event PreToolUse --agent claude-code < noverify.json | grep -q '"ask"' ||
  { echo "FAIL: the --no-verify commit got no ask" >&2; exit 1; }
"$MURVEL" rules context --phase pre_commit --event PreToolUse < commit.json | grep -q 'additionalContext' ||
  { echo "FAIL: the gate injected nothing" >&2; exit 1; }

# The payload comes on standard input: every command runs under stdin_exec,
# which opens the file and execs the program. Its own cost shows as the
# difference between "hello" and "stdin_exec hello".
X="$BUILD/stdin_exec"
hyperfine -N --warmup 20 --min-runs 200 "$@" \
  -n "hello" "$BUILD/hello" \
  -n "stdin_exec hello" "$X plain.json $BUILD/hello" \
  -n "rules context (no match)" "$X plain.json $MURVEL rules context --event PreToolUse --agent claude-code" \
  -n "rules context (ask)" "$X noverify.json $MURVEL rules context --event PreToolUse --agent claude-code" \
  -n "rules context (gate)" "$X commit.json $MURVEL rules context --phase pre_commit --event PreToolUse"
