#!/usr/bin/env bash
# `murvel session context` (the command the desktop app polls) on generated
# large session stores, side by side with `wc -l` on the same file, the I/O
# floor. Goal: within 5x of `wc -l`.
#   - Codex CLI: a ~100 MB rollout (walked whole);
#   - Claude Code: a ~49 MB transcript (the adapter walks transcripts up to
#     50 MB and answers "parse-error" beyond), and a ~100 MB one for that path.
# Usage: bench/session_context_bench.sh [extra hyperfine options]
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_init
REPO="$HOME/app"
mkdir -p "$REPO/.git"
ID="4f6c1a2b-9e0d-4c3b-8a7f-112233445566"

# Claude Code transcript of about $1 MB.
claude_transcript() {
  awk -v repo="$REPO" -v id="$ID" -v mb="$1" 'BEGIN {
    body = ""
    for (j = 0; j < 60; j++) body = body "  " j ": const value = compute(\\\"line\\\", " j ");\\n"
    limit = mb * 1000 * 1000
    for (i = 0; bytes < limit; i++) {
      k = i % 4
      if (k == 0) tool = "\"name\":\"Read\",\"input\":{\"file_path\":\"" repo "/src/module" (i % 97) "/file.ts\"}"
      else if (k == 1) tool = "\"name\":\"Bash\",\"input\":{\"command\":\"" (i % 8 == 1 ? "npm test -- --runInBand" : "git status --short") "\"}"
      else if (k == 2) tool = "\"name\":\"Edit\",\"input\":{\"file_path\":\"" repo "/src/edit" (i % 300) ".ts\",\"old_string\":\"oooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooooo\",\"new_string\":\"nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn\"}"
      else tool = "\"name\":\"Grep\",\"input\":{\"pattern\":\"TODO|FIXME\"}"
      a = "{\"type\":\"assistant\",\"cwd\":\"" repo "\",\"sessionId\":\"" id "\",\"timestamp\":\"2026-03-01T09:15:42.123Z\",\"message\":{\"model\":\"claude-opus-4-7\",\"id\":\"msg_" i "\",\"usage\":{\"input_tokens\":12,\"cache_creation_input_tokens\":" (i == 0 ? 24000 : 350) ",\"cache_read_input_tokens\":" (24000 + i) ",\"output_tokens\":180},\"content\":[{\"type\":\"text\",\"text\":\"Looking at the module, next step.\"},{\"type\":\"tool_use\",\"id\":\"toolu_" i "\"," tool "}]}}"
      u = "{\"type\":\"user\",\"cwd\":\"" repo "\",\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"tool_result\",\"tool_use_id\":\"toolu_" i "\",\"is_error\":" (i % 16 == 1 ? "true" : "false") ",\"content\":\"" body "\"}]}}"
      print a; print u
      bytes += length(a) + length(u) + 2
    }
  }'
}

# Codex CLI rollout of about $1 MB.
codex_rollout() {
  awk -v repo="$REPO" -v id="$ID" -v mb="$1" 'BEGIN {
    out = ""
    for (j = 0; j < 40; j++) out = out "src/module" j "/file.ts:12:  // TODO: handle \\\"edge\\\" case\\n"
    reason = ""
    for (j = 0; j < 600; j++) reason = reason "r"
    ts = "{\"timestamp\":\"2026-03-01T09:15:42.123Z\","
    print ts "\"type\":\"session_meta\",\"payload\":{\"id\":\"" id "\",\"cwd\":\"" repo "\"}}"
    limit = mb * 1000 * 1000
    for (i = 0; bytes < limit; i++) {
      cmd = (i % 7 == 0) ? "npm test -- --runInBand" : "rg -n TODO src/module" (i % 50)
      l1 = ts "\"type\":\"response_item\",\"payload\":{\"type\":\"reasoning\",\"summary\":[{\"type\":\"summary_text\",\"text\":\"" reason "\"}]}}"
      l2 = ts "\"type\":\"response_item\",\"payload\":{\"type\":\"function_call\",\"name\":\"exec_command\",\"call_id\":\"call_" i "\",\"arguments\":\"{\\\"cmd\\\":\\\"" cmd "\\\"}\"}}"
      l3 = ts "\"type\":\"response_item\",\"payload\":{\"type\":\"function_call_output\",\"call_id\":\"call_" i "\",\"output\":\"Process exited with code " (i % 3 == 0) "\\nOutput:\\n" out "\"}}"
      l4 = ts "\"type\":\"response_item\",\"payload\":{\"type\":\"custom_tool_call\",\"name\":\"apply_patch\",\"call_id\":\"pcall_" i "\",\"input\":\"*** Begin Patch\\n*** Update File: src/file" (i % 300) ".ts\\n@@\\n-old\\n+new\\n*** End Patch\"}}"
      l5 = ts "\"type\":\"response_item\",\"payload\":{\"type\":\"custom_tool_call_output\",\"call_id\":\"pcall_" i "\",\"output\":\"Exit code: 0\\nWall time: 0.1 seconds\\n\"}}"
      l6 = ts "\"type\":\"event_msg\",\"payload\":{\"type\":\"token_count\",\"info\":{\"total_token_usage\":{\"input_tokens\":" (20000 + i) ",\"cached_input_tokens\":18000,\"output_tokens\":" (300 + i) "},\"last_token_usage\":{\"input_tokens\":21000,\"cached_input_tokens\":19000,\"output_tokens\":300},\"model_context_window\":272000}}}"
      print l1; print l2; print l3; print l4; print l5; print l6
      bytes += length(l1) + length(l2) + length(l3) + length(l4) + length(l5) + length(l6) + 6
    }
  }'
}

KEY="$(printf '%s' "$REPO" | sed 's/[^A-Za-z0-9]/-/g')"
CLAUDE_DIR="$HOME/.claude/projects/$KEY"
mkdir -p "$CLAUDE_DIR" "$HOME/.codex/sessions/2026/03/01"
ROLLOUT="$HOME/.codex/sessions/2026/03/01/rollout-2026-03-01T09-15-42-$ID.jsonl"
codex_rollout 100 > "$ROLLOUT"
claude_transcript 49 > "$CLAUDE_DIR/$ID.jsonl"
claude_transcript 100 > "$WORK/big.jsonl"

for f in "$ROLLOUT" "$CLAUDE_DIR/$ID.jsonl" "$WORK/big.jsonl"; do
  printf '%s: %s bytes, %s lines\n' "$(basename "$f")" "$(stat -c %s "$f")" "$(wc -l < "$f")"
done

echo
echo "== answers"
"$MURVEL" session context --agent codex-cli --session "$ID" --cwd "$REPO" | cut -c1-160
"$MURVEL" session context --agent claude-code --session "$ID" --cwd "$REPO" | cut -c1-160

echo
echo "== Codex CLI, 100 MB rollout"
hyperfine -N --warmup 2 "$@" \
  "wc -l $ROLLOUT" \
  "$MURVEL session context --agent codex-cli --session $ID --cwd $REPO"

echo
echo "== Claude Code, 49 MB transcript"
hyperfine -N --warmup 2 "$@" \
  "wc -l $CLAUDE_DIR/$ID.jsonl" \
  "$MURVEL session context --agent claude-code --session $ID --cwd $REPO"

echo
echo "== Claude Code, 100 MB transcript (beyond the adapter's 50 MB limit)"
mv "$WORK/big.jsonl" "$CLAUDE_DIR/$ID.jsonl"
"$MURVEL" session context --agent claude-code --session "$ID" --cwd "$REPO"
hyperfine -N --warmup 2 "$@" \
  "wc -l $CLAUDE_DIR/$ID.jsonl" \
  "$MURVEL session context --agent claude-code --session $ID --cwd $REPO"
