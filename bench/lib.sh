# shellcheck shell=bash
# Set-up shared by the benchmark scripts; sourced, never run on its own.

# bench_init [TARGET...]: ROOT, BUILD and MURVEL, with murvel and the given
# targets built; a scratch folder WORK, removed on exit, holding HOME; the
# system's git configuration left out.
# shellcheck disable=SC2120  # the targets are optional
bench_init() {
  ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  BUILD="${MURVEL_BUILD_DIR:-$ROOT/build}"
  "$ROOT/scripts/build.sh" murvel "$@" >/dev/null
  MURVEL="$BUILD/murvel"
  WORK="$(mktemp -d)"
  trap 'rm -rf "$WORK"' EXIT
  export HOME="$WORK/home" GIT_CONFIG_NOSYSTEM=1
  mkdir -p "$HOME"
}

# bench_repo: a git repository at WORK/repo, made the current folder, with a
# committer and a murvel configuration (not connected).
bench_repo() {
  git init -q "$WORK/repo"
  cd "$WORK/repo" || return
  git config user.name bench
  git config user.email bench@example.com
  mkdir -p .murvel/.platform src
  printf 'project_name: bench\n' > .murvel/.platform/config.yaml
}

# bench_attest PROVENANCE: writes a valid attestation for the staged change.
bench_attest() {
  local hash
  hash="$("$MURVEL" check 2>/dev/null | sed -n 's/^  hash  //p' || true)"
  "$MURVEL" attest --staged-diff-hash "$hash" --model bench-model --summary "Benchmark change." \
    --agent claude-code --provider anthropic --agent-id bench --task-type chore \
    --provenance "$1" --rules '{"checked": true}' \
    --arch-changes '{"architecture": {"changed": false}, "data_model": {"changed": false},
      "data_flows": {"changed": false}, "rules": {"changed": false}, "capabilities": {"changed": false},
      "surface_area": {"changed": false}, "external_services": {"changed": false},
      "tech_stack": {"changed": false}}' >/dev/null 2>&1
}

# bench_attest_staged PROVENANCE_LINE...: writes by hand, without starting
# murvel (whose start would fall inside or beside the figures), a valid
# attestation for the staged change of the current repository: its hash
# taken as the gate takes it, every other field fixed, and the given lines
# (e.g. "type: ad-hoc" "murvel_change_specs: [c1]") under `provenance:`.
bench_attest_staged() {
  local hash
  hash="$(git diff --staged | sed 's/\r$//' | sha256sum)"
  cat >.murvel/.commit-attestation.yaml <<EOF
---
staged_diff_hash: ${hash%% *}
timestamp: "2026-02-11T12:00:00Z"
agent_model: bench-model
agent: claude-code
agent_provider: anthropic
agent_id: bench
agent_session_id: bench-session
provenance:
$(printf '  %s\n' "$@")
task_type: chore
rules:
  checked: true
changes:
  architecture: {changed: false}
  data_model: {changed: false}
  data_flows: {changed: false}
  rules: {changed: false}
  capabilities: {changed: false}
  surface_area: {changed: false}
  external_services: {changed: false}
  tech_stack: {changed: false}
summary: A benchmark change.
---
EOF
}

# bench_rules_cache COUNT: writes a rules cache of COUNT rules to
# .murvel/.platform/murvelrules.yaml under the current folder: three fifths
# process rules (a third of them enforceable, a third scoped to pre_commit),
# the rest principles, ADRs and constraints, with descriptions of realistic
# length.
bench_rules_cache() {
  local count="$1" process=$(( $1 * 3 / 5 )) rest i section n
  local others=$(( count - process ))
  mkdir -p .murvel/.platform
  {
    echo "process:"
    for i in $(seq 1 "$process"); do
      echo "  process-rule-$i:"
      echo "    title: Process rule number $i"
      echo "    description: Keep the change small and reviewed; run the relevant tests before asking for review (rule $i)."
      if [ $((i % 3)) -eq 0 ]; then
        echo "    enforcement: ask"
        # shellcheck disable=SC2028  # the backslashes are the pattern's own
        echo "    command_pattern: '\\bdeploy-$i\\b.*--prod'"
      elif [ $((i % 3)) -eq 1 ]; then
        echo "    applies_at: [pre_commit]"
      fi
    done
    rest="$others"
    for section in principles adrs constraints; do
      n=$(( (others + 2) / 3 ))
      [ "$section" = constraints ] && n="$rest"
      rest=$(( rest - n ))
      echo "$section:"
      for i in $(seq 1 "$n"); do
        echo "  $section-$i:"
        echo "    title: ${section^} $i"
        echo "    description: A rule of the $section section that the team agreed on, with its reason spelled out."
        echo "    status: active"
      done
    done
  } > .murvel/.platform/murvelrules.yaml
}

# bench_ledger SLUG COUNT CREDITED: writes the hash-chained ledger of SLUG
# under the current repository with COUNT records, as the ledger service
# writes them: tool events, then (CREDITED=1) the three milestones a commit
# needs as the last three records; CREDITED=all makes every record one of
# those milestones, in turn. Appending COUNT records through the binary would
# take minutes; the hooks only read them.
bench_ledger() {
  python3 - "$@" <<'PY'
import hashlib, json, os, sys
slug, count, credited = sys.argv[1], int(sys.argv[2]), sys.argv[3]
path = f".murvel/.platform/ledgers/{slug}.jsonl"
os.makedirs(os.path.dirname(path), exist_ok=True)
kinds = ["tests-run", "dod-checked", "review-clean"]
prev = "genesis"
with open(path, "w") as out:
    for seq in range(1, count + 1):
        left = count - seq
        if credited == "all":
            kind = kinds[seq % 3]
            data = {"kind": kind, "evidence": {"cmd": "make test", "exit": 0, "n": seq} if kind == "tests-run" else {"n": seq}}
            event = "milestone"
        elif credited == "1" and left < 3:
            kind = kinds[2 - left]
            data = {"kind": kind, "evidence": {"cmd": "make test", "exit": 0} if kind == "tests-run" else {}}
            event = "milestone"
        else:
            data = {"kind": "observed", "tool": "Bash", "n": seq}
            event = "tool_event"
        rec = {"seq": seq, "ts": "2026-01-01T00:00:00Z", "session_id": "bench-session", "agent": "claude-code",
               "event": event, "data": data, "provenance": "self", "prev_hash": prev}
        canon = json.dumps(rec, sort_keys=True, separators=(",", ":"), ensure_ascii=True)
        rec["hash"] = hashlib.sha256(canon.encode()).hexdigest()
        prev = rec["hash"]
        out.write(json.dumps(rec, separators=(",", ":"), ensure_ascii=True) + "\n")
PY
}
