#!/usr/bin/env bash
# The cost of murvel's git hooks on a `git commit` in a small repository, side
# by side in one hyperfine run:
#   - no hooks (git alone, the floor);
#   - two hooks that only exit, and two whose pre-commit only runs
#     `git diff --staged` (what any check of the staged diff's hash costs);
#   - the hooks as `murvel setup hooks` installs them, murvel on the PATH;
#   - the same hooks with murvel off the PATH (the shell fallback);
#   - murvel on the PATH in a repository linked to a project with a key, the
#     cloud unreachable (connection refused at once): the local part of a
#     connected commit.
# Every run commits one staged change carrying a matching attestation.
# Goal: both hooks together add no more than 25 ms to a commit in a repository
# that is not connected, and a gated commit costs no more than 10 ms over two
# hooks whose pre-commit runs `git diff --staged` (also with 100 and 10,000
# staged files and packed refs: compare those rows).
#
# MURVEL_COMPARE_BUILD=<build dir of another murvel> adds that murvel's hooks
# (installed by its own `setup hooks`, on and off the PATH) to the same run.
# COMMIT_ROAD_COUNTS_ONLY=1 skips the timing.
#
# Then the processes each step starts (successful execve calls under
# `strace -f`), when strace is installed.
#
# Usage: bench/commit_road.sh [extra hyperfine options]
set -euo pipefail

# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_init
COMPARE="${MURVEL_COMPARE_BUILD:-}"
export LC_ALL=C.UTF-8
mkdir -p "$WORK/bin" "$WORK/compare-bin" "$WORK/no-hooks" "$WORK/exit-hooks" "$WORK/diff-hooks"
# The floors: two hooks that only exit, and two whose pre-commit only runs
# the `git diff --staged` any attestation check has to hash.
for h in pre-commit post-commit; do
  printf '#!/bin/sh\nexit 0\n' >"$WORK/exit-hooks/$h"
  printf '#!/bin/sh\nexit 0\n' >"$WORK/diff-hooks/$h"
done
printf '#!/bin/sh\ngit diff --staged >/dev/null\n' >"$WORK/diff-hooks/pre-commit"
chmod +x "$WORK"/exit-hooks/* "$WORK"/diff-hooks/*
# Agent sessions and murvel's own switches would change what the gate does.
for v in $(env | sed -n 's/^\(MURVEL_[A-Z_]*\|CLAUDE[A-Z_]*\|CODEX_[A-Z_]*\|CURSOR_[A-Z_]*\|GEMINI_[A-Z_]*\|AGENT_SESSION_ID\|SKIP_ATTESTATION\)=.*/\1/p'); do
  unset "$v"
done

# A PATH without murvel, and ones with a murvel in front.
BASE_PATH=""
IFS=: read -r -a _dirs <<<"$PATH"
for d in "${_dirs[@]}"; do
  [ -n "$d" ] && [ ! -e "$d/murvel" ] && BASE_PATH="${BASE_PATH:+$BASE_PATH:}$d"
done
ln -s "$BUILD/murvel" "$WORK/bin/murvel"
ON_PATH="$WORK/bin:$BASE_PATH"
[ -z "$COMPARE" ] || ln -s "$COMPARE/murvel" "$WORK/compare-bin/murvel"
COMPARE_PATH="$WORK/compare-bin:$BASE_PATH"

# new_repo <dir> <PATH whose murvel installs the hooks>
new_repo() {
  local repo="$1"
  git init -q "$repo"
  git -C "$repo" config user.name bench
  git -C "$repo" config user.email bench@example.com
  mkdir -p "$repo/.murvel/.platform" "$repo/src"
  printf 'project_name: bench\n' >"$repo/.murvel/.platform/config.yaml"
  for i in 1 2 3 4 5; do printf 'module %s\n' "$i" >"$repo/src/m$i.txt"; done
  printf 'seed\n' >"$repo/src/app.txt"
  git -C "$repo" add -A
  git -C "$repo" commit -q -m seed
  (cd "$repo" && PATH="$2" murvel setup hooks >/dev/null 2>&1)
  git -C "$repo" add -A
  git -C "$repo" -c core.hooksPath="$WORK/no-hooks" commit -q -m "murvel setup"
}

LOCAL="$WORK/local"
CONNECTED="$WORK/connected"
OTHER="$WORK/compare"
new_repo "$LOCAL" "$ON_PATH"
new_repo "$CONNECTED" "$ON_PATH"
printf 'project_name: bench\nproject_id: p-bench\napi_url: https://127.0.0.1:9\n' \
  >"$CONNECTED/.murvel/.platform/config.yaml"
[ -z "$COMPARE" ] || new_repo "$OTHER" "$COMPARE_PATH"

# Stages one new line and writes the attestation that matches it, by hand
# (bench/lib.sh), with the provenance lines given after the repository
# (default: an ad-hoc change).
{
  printf '#!/usr/bin/env bash\nset -euo pipefail\nsource %q\n' "$ROOT/bench/lib.sh"
  cat <<'PREPARE'
cd "$1"
shift
printf 'line %s\n' "$(date +%s%N)" >>src/app.txt
git add src/app.txt
[ "$#" -gt 0 ] || set -- "type: ad-hoc"
bench_attest_staged "$@"
PREPARE
} >"$WORK/prepare.sh"

# Commits of many files: a repository per size, and a step that changes every
# file, stages them and attests (with the one line the small repository's step
# adds), packing the refs first when asked (as git's
# automatic maintenance leaves them after a large commit), so that the gate
# reads HEAD from packed-refs.
for n in 100 10000; do
  repo="$WORK/files-$n"
  new_repo "$repo" "$ON_PATH"
  mkdir -p "$repo/many"
  (cd "$repo/many" && for i in $(seq "$n"); do printf 'file %s\n' "$i" >"f$i.txt"; done)
  git -C "$repo" add -A
  git -C "$repo" -c core.hooksPath="$WORK/no-hooks" commit -q -m "$n files"
done
cat >"$WORK/prepare-many.sh" <<'PREPARE'
#!/usr/bin/env bash
set -euo pipefail
cd "$1"
stamp="$(date +%s%N)"
for f in many/*.txt; do printf 'line %s\n' "$stamp" >>"$f"; done
git add -A many
[ "${2:-loose}" = packed ] && git pack-refs --all
bash "$(dirname "$0")/prepare.sh" "$1"
PREPARE

# Each variant must really commit: the hooks let the change through.
variants=("$ON_PATH $LOCAL" "$BASE_PATH $LOCAL" "$ON_PATH $CONNECTED" "$ON_PATH $WORK/files-100")
[ -z "$COMPARE" ] || variants+=("$COMPARE_PATH $OTHER" "$BASE_PATH $OTHER")
for variant in "${variants[@]}"; do
  read -r p repo <<<"$variant"
  bash "$WORK/prepare.sh" "$repo"
  before="$(git -C "$repo" rev-parse HEAD)"
  if ! env PATH="$p" MURVEL_API_KEY=bench-key git -C "$repo" commit -q -m check >"$WORK/out" 2>&1 ||
     [ "$(git -C "$repo" rev-parse HEAD)" = "$before" ]; then
    echo "FAIL: the hooks refused the benchmark commit:" >&2
    cat "$WORK/out" >&2
    exit 1
  fi
done

runs=(
  --prepare "bash $WORK/prepare.sh $LOCAL"
  -n "no hooks" "git -C $LOCAL -c core.hooksPath=$WORK/no-hooks commit -q -m bench"
  --prepare "bash $WORK/prepare.sh $LOCAL"
  -n "two hooks that exit 0" "git -C $LOCAL -c core.hooksPath=$WORK/exit-hooks commit -q -m bench"
  --prepare "bash $WORK/prepare.sh $LOCAL"
  -n "two hooks, the pre-commit running git diff --staged" "git -C $LOCAL -c core.hooksPath=$WORK/diff-hooks commit -q -m bench"
  --prepare "bash $WORK/prepare.sh $LOCAL"
  -n "hooks, murvel on PATH" "env PATH=$ON_PATH git -C $LOCAL commit -q -m bench"
  --prepare "bash $WORK/prepare.sh $LOCAL"
  -n "hooks, murvel off PATH" "env PATH=$BASE_PATH git -C $LOCAL commit -q -m bench"
  --prepare "bash $WORK/prepare.sh $CONNECTED"
  -n "hooks, murvel on PATH, connected (cloud unreachable)"
  "env PATH=$ON_PATH MURVEL_API_KEY=bench-key git -C $CONNECTED commit -q -m bench"
)
# The compared build's rows right after this build's, so that a machine whose
# load changes during the run weighs on both alike.
if [ -n "$COMPARE" ]; then
  runs+=(
    --prepare "bash $WORK/prepare.sh $OTHER"
    -n "compared build: hooks, murvel on PATH" "env PATH=$COMPARE_PATH git -C $OTHER commit -q -m bench"
    --prepare "bash $WORK/prepare.sh $OTHER"
    -n "compared build: hooks, murvel off PATH" "env PATH=$BASE_PATH git -C $OTHER commit -q -m bench"
  )
fi
for n in 100 10000; do
  runs+=(
    --prepare "bash $WORK/prepare-many.sh $WORK/files-$n"
    -n "$n files: no hooks" "git -C $WORK/files-$n -c core.hooksPath=$WORK/no-hooks commit -q -m bench"
    --prepare "bash $WORK/prepare-many.sh $WORK/files-$n packed"
    -n "$n files: two hooks, the pre-commit running git diff --staged, refs packed"
    "git -C $WORK/files-$n -c core.hooksPath=$WORK/diff-hooks commit -q -m bench"
    --prepare "bash $WORK/prepare-many.sh $WORK/files-$n"
    -n "$n files: hooks, murvel on PATH" "env PATH=$ON_PATH git -C $WORK/files-$n commit -q -m bench"
    --prepare "bash $WORK/prepare-many.sh $WORK/files-$n packed"
    -n "$n files: hooks, murvel on PATH, refs packed" "env PATH=$ON_PATH git -C $WORK/files-$n commit -q -m bench"
    --prepare "bash $WORK/prepare-many.sh $WORK/files-$n packed"
    -n "$n files: hooks, murvel off PATH, refs packed" "env PATH=$BASE_PATH git -C $WORK/files-$n commit -q -m bench"
  )
done
if [ -z "${COMMIT_ROAD_COUNTS_ONLY:-}" ]; then
  hyperfine -N --export-json "$WORK/times.json" "$@" "${runs[@]}"
  echo
  echo "== median and overhead against git alone (a many-file row: against its own row without hooks)"
  jq -r '(.results | map({key: .command, value: .median}) | from_entries) as $by_name |
    .results[0].median as $first | .results[] |
    (if (.command | test("^[0-9]+ files: ")) then
       $by_name[(.command | capture("^(?<n>[0-9]+) files: ").n) + " files: no hooks"] else $first end) as $floor |
    "\(.command): median \(.median * 1000 | . * 10 | round / 10) ms, +\((.median - $floor) * 1000 | . * 10 | round / 10) ms, \(.median / $floor | . * 100 | round / 100)x"' \
    "$WORK/times.json"
fi

if ! command -v strace >/dev/null 2>&1; then
  echo
  echo "(strace not installed: process counts skipped)"
  exit 0
fi

# Successful execve calls of a command and everything it starts: the count,
# then each program with its first argument.
count_processes() {
  # One trace file per process (-ff): no call is split by another's.
  rm -rf "$WORK/strace" && mkdir "$WORK/strace"
  strace -ff -qq -e trace=execve -e signal=none -o "$WORK/strace/p" "$@" >/dev/null 2>&1 || true
  local calls
  calls="$(cat "$WORK/strace"/p.* | grep 'execve(.*= 0$' || true)"
  printf '%3s  %s\n' "$(printf '%s\n' "$calls" | grep -c . || true)" "$(printf '%s\n' "$calls" |
    sed -n 's/.*execve("\([^"]*\)", \[\(.*\)\], .*= 0$/\2/p' |
    sed 's/"//g; s/, / /g' | awk '{print $1 ($2 ? " " $2 : "")}' | tr '\n' ',' | sed 's/,$//; s/,/, /g')"
}

# count_all <repo> <PATH with murvel> <label suffix>
count_all() {
  local repo="$1" with="$2" label="$3"
  cd "$repo"
  echo
  echo "== processes started$label (count, then each program with its first argument)"
  bash "$WORK/prepare.sh" "$repo"
  printf '%-42s' "murvel check:"
  PATH="$with" count_processes murvel check
  printf '%-42s' "pre-commit script, murvel on PATH:"
  PATH="$with" count_processes bash scripts/murvel-attestation-check.sh
  printf '%-42s' "pre-commit script, murvel off PATH:"
  PATH="$BASE_PATH" count_processes bash scripts/murvel-attestation-check.sh
  git -c core.hooksPath="$WORK/no-hooks" commit -q -m bench
  cp .murvel/.commit-attestation.yaml "$WORK/attestation.yaml"
  printf '%-42s' "murvel sync --post-commit:"
  PATH="$with" count_processes murvel sync --post-commit
  printf '%-42s' "murvel sync, nothing pending:"
  PATH="$with" count_processes murvel sync
  cp "$WORK/attestation.yaml" .murvel/.commit-attestation.yaml
  printf '%-42s' "post-commit script, murvel on PATH:"
  PATH="$with" count_processes bash scripts/murvel-post-commit-upload.sh
  cp "$WORK/attestation.yaml" .murvel/.commit-attestation.yaml
  printf '%-42s' "post-commit script, murvel off PATH:"
  PATH="$BASE_PATH" count_processes bash scripts/murvel-post-commit-upload.sh
  bash "$WORK/prepare.sh" "$repo"
  printf '%-42s' "git commit, no hooks:"
  PATH="$with" count_processes git -c core.hooksPath="$WORK/no-hooks" commit -q -m bench
  bash "$WORK/prepare.sh" "$repo"
  printf '%-42s' "git commit, murvel on PATH:"
  PATH="$with" count_processes git commit -q -m bench
  # An agent's commit of a change in flight whose milestones are recorded:
  # the milestone gate, the overlap scan and the process section run.
  for kind in tests-run dod-checked review-clean; do
    CLAUDECODE=1 PATH="$with" murvel ledger mark "$kind" --slug bench-change >/dev/null 2>&1
  done
  bash "$WORK/prepare.sh" "$repo" "type: spec" "murvel_change_specs: [bench-change]"
  printf '%-42s' "murvel check, agent, change in flight:"
  CLAUDECODE=1 PATH="$with" count_processes murvel check
}

count_all "$LOCAL" "$ON_PATH" ""
[ -z "$COMPARE" ] || count_all "$OTHER" "$COMPARE_PATH" " by the compared build"
