#!/usr/bin/env bash
# `murvel check` on a repository with a 5 MB staged diff, side by side with
# the bare hash of the same diff (`git diff --staged | sha256sum`), so the
# gate's own cost shows as the ratio between the two.
# Usage: bench/check_bench.sh [extra hyperfine options]
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${MURVEL_BUILD_DIR:-$ROOT/build}"
"$ROOT/scripts/build.sh" murvel >/dev/null
MURVEL="$BUILD/murvel"

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"
export HOME="$WORK/home" GIT_CONFIG_NOSYSTEM=1
mkdir -p "$HOME"
git init -q repo
cd repo
git config user.name bench
git config user.email bench@example.com
mkdir -p .murvel/.platform src
printf 'project_name: bench\n' > .murvel/.platform/config.yaml

# About 5 MB of added lines over 50 files.
for f in $(seq 1 50); do
  for i in $(seq 1 1400); do
    printf 'export const value_%d_%d = compute(alpha, beta, gamma) + %d; // line\n' "$f" "$i" "$i"
  done > "src/file_$f.ts"
done
git add src
printf 'staged diff: %s bytes\n' "$(git diff --staged | wc -c)"

HASH="$("$MURVEL" check 2>/dev/null | sed -n 's/^  hash  //p' || true)"
"$MURVEL" attest --staged-diff-hash "$HASH" --model bench-model --summary "Benchmark change." \
  --agent claude-code --provider anthropic --agent-id bench --task-type chore \
  --provenance '{"type": "ad-hoc"}' --rules '{"checked": true}' \
  --arch-changes '{"architecture": {"changed": false}, "data_model": {"changed": false},
    "data_flows": {"changed": false}, "rules": {"changed": false}, "capabilities": {"changed": false},
    "surface_area": {"changed": false}, "external_services": {"changed": false},
    "tech_stack": {"changed": false}}' >/dev/null 2>&1
"$MURVEL" check >/dev/null 2>&1 || { echo "FAIL: murvel check refused the benchmark attestation" >&2; exit 1; }

hyperfine --warmup 3 "$@" \
  -n "murvel check" "$MURVEL check" \
  -n "git diff --staged | sha256sum" "git diff --staged | sha256sum"
