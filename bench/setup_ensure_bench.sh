#!/usr/bin/env bash
# `murvel setup ensure` on an already wired repository (desktop clients run
# it before every agent launch), side by side with the smallest stdio
# program, so the command's own cost shows as the ratio between the two.
# Usage: bench/setup_ensure_bench.sh [extra hyperfine options]
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${MURVEL_BUILD_DIR:-$ROOT/build}"
"$ROOT/scripts/build.sh" murvel hello >/dev/null
MURVEL="$BUILD/murvel"

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
export HOME="$WORK/home" GIT_CONFIG_NOSYSTEM=1
mkdir -p "$HOME"
git init -q "$WORK/repo"
cd "$WORK/repo"
printf '# notes\n' > CLAUDE.md
"$MURVEL" setup ensure --agent claude-code >/dev/null
"$MURVEL" setup ensure --agent claude-code >/dev/null

hyperfine -N --warmup 5 "$@" \
  -n "murvel setup ensure --agent claude-code" "$MURVEL setup ensure --agent claude-code" \
  -n "hello" "$BUILD/hello"
