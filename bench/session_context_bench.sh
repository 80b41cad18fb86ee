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

source "$(dirname "${BASH_SOURCE[0]}")/lib/session_gen.sh"

KEY="$(printf '%s' "$REPO" | sed 's/[^A-Za-z0-9]/-/g')"
CLAUDE_DIR="$HOME/.claude/projects/$KEY"
mkdir -p "$CLAUDE_DIR" "$HOME/.codex/sessions/2026/03/01"
ROLLOUT="$HOME/.codex/sessions/2026/03/01/rollout-2026-03-01T09-15-42-$ID.jsonl"
codex_rollout 100 "$ID" "$REPO" > "$ROLLOUT"
claude_transcript 49 "$ID" "$REPO" > "$CLAUDE_DIR/$ID.jsonl"
claude_transcript 100 "$ID" "$REPO" > "$WORK/big.jsonl"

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
