#!/usr/bin/env bash
# `murvel check` with many live ledgers (default 200 x 1000 records), inside
# an agent environment (the milestone gate reads the ledgers) and outside one
# (it does not), side by side: the ratio is the gate's cost.
# Usage: bench/check_ledgers.sh [ledgers] [records] [extra hyperfine options]
set -euo pipefail

LEDGERS="${1:-200}"
RECORDS="${2:-1000}"
shift $(( $# > 2 ? 2 : $# ))
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_init ledger_repo_bench
unset CLAUDECODE CLAUDE_CODE CLAUDE_CODE_ENTRYPOINT CODEX_THREAD_ID CODEX_CLI_SESSION GEMINI_CLI \
  CURSOR_TRACE_ID CURSOR_AGENT MURVEL_AGENT MURVEL_SESSION_ID
bench_repo
"$BUILD/ledger_repo_bench" "$PWD" "$LEDGERS" "$RECORDS"
printf 'export const x = 1;\n' > src/feature.ts
git add src

bench_attest '{"type": "spec", "murvel_change_specs": ["attested"]}'
CLAUDECODE=1 "$MURVEL" check >/dev/null 2>&1 || { echo "FAIL: the gate refused the benchmark attestation" >&2; exit 1; }

hyperfine --warmup 2 "$@" \
  -n "murvel check (agent environment)" "CLAUDECODE=1 $MURVEL check" \
  -n "murvel check (outside)" "$MURVEL check"
