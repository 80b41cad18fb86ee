#!/usr/bin/env bash
# `murvel check` with many live ledgers (default 200 x 1000 records), inside
# an agent environment (the milestone gate reads the ledgers) and outside one
# (it does not), side by side: the ratio is the gate's cost.
# Usage: bench/check_ledgers.sh [ledgers] [records] [extra hyperfine options]
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${MURVEL_BUILD_DIR:-$ROOT/build}"
LEDGERS="${1:-200}"
RECORDS="${2:-1000}"
shift $(( $# > 2 ? 2 : $# ))
"$ROOT/scripts/build.sh" murvel ledger_repo_bench >/dev/null
MURVEL="$BUILD/murvel"

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"
export HOME="$WORK/home" GIT_CONFIG_NOSYSTEM=1
unset CLAUDECODE CLAUDE_CODE CLAUDE_CODE_ENTRYPOINT CODEX_THREAD_ID CODEX_CLI_SESSION GEMINI_CLI \
  CURSOR_TRACE_ID CURSOR_AGENT MURVEL_AGENT MURVEL_SESSION_ID
mkdir -p "$HOME"
git init -q repo
cd repo
git config user.name bench
git config user.email bench@example.com
mkdir -p .murvel/.platform src
printf 'project_name: bench\n' > .murvel/.platform/config.yaml
"$BUILD/ledger_repo_bench" "$PWD" "$LEDGERS" "$RECORDS"
printf 'export const x = 1;\n' > src/feature.ts
git add src

HASH="$("$MURVEL" check 2>/dev/null | sed -n 's/^  hash  //p' || true)"
"$MURVEL" attest --staged-diff-hash "$HASH" --model bench-model --summary "Benchmark change." \
  --agent claude-code --provider anthropic --agent-id bench --task-type chore \
  --provenance '{"type": "spec", "murvel_change_specs": ["attested"]}' --rules '{"checked": true}' \
  --arch-changes '{"architecture": {"changed": false}, "data_model": {"changed": false},
    "data_flows": {"changed": false}, "rules": {"changed": false}, "capabilities": {"changed": false},
    "surface_area": {"changed": false}, "external_services": {"changed": false},
    "tech_stack": {"changed": false}}' >/dev/null 2>&1
CLAUDECODE=1 "$MURVEL" check >/dev/null 2>&1 || { echo "FAIL: the gate refused the benchmark attestation" >&2; exit 1; }

hyperfine --warmup 2 "$@" \
  -n "murvel check (agent environment)" "CLAUDECODE=1 $MURVEL check" \
  -n "murvel check (outside)" "$MURVEL check"
