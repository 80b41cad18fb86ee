# Set-up shared by the benchmark scripts; sourced, never run on its own.

# bench_init [TARGET...]: ROOT, BUILD and MURVEL, with murvel and the given
# targets built; a scratch folder WORK, removed on exit, holding HOME; the
# system's git configuration left out.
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
  cd "$WORK/repo"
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
