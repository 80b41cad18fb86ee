#!/usr/bin/env bash
# `murvel check` on a repository with a 5 MB staged diff, side by side with
# the bare hash of the same diff (`git diff --staged | sha256sum`), so the
# gate's own cost shows as the ratio between the two.
# Usage: bench/check_bench.sh [extra hyperfine options]
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_init
bench_repo

# About 5 MB of added lines over 50 files.
for f in $(seq 1 50); do
  for i in $(seq 1 1400); do
    printf 'export const value_%d_%d = compute(alpha, beta, gamma) + %d; // line\n' "$f" "$i" "$i"
  done > "src/file_$f.ts"
done
git add src
printf 'staged diff: %s bytes\n' "$(git diff --staged | wc -c)"

bench_attest '{"type": "ad-hoc"}'
"$MURVEL" check >/dev/null 2>&1 || { echo "FAIL: murvel check refused the benchmark attestation" >&2; exit 1; }

hyperfine --warmup 3 "$@" \
  -n "murvel check" "$MURVEL check" \
  -n "git diff --staged | sha256sum" "git diff --staged | sha256sum"
