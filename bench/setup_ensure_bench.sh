#!/usr/bin/env bash
# `murvel setup ensure` on an already wired repository (desktop clients run
# it before every agent launch), side by side with the smallest stdio
# program, so the command's own cost shows as the ratio between the two.
# Usage: bench/setup_ensure_bench.sh [extra hyperfine options]
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_init hello
git init -q "$WORK/repo"
cd "$WORK/repo"
printf '# notes\n' > CLAUDE.md
"$MURVEL" setup ensure --agent claude-code >/dev/null
"$MURVEL" setup ensure --agent claude-code >/dev/null

hyperfine -N --warmup 5 "$@" \
  -n "murvel setup ensure --agent claude-code" "$MURVEL setup ensure --agent claude-code" \
  -n "hello" "$BUILD/hello"
