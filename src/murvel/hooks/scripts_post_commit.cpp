// The post-commit hand-off script. Part of hooks/scripts (declared in
// scripts.hpp).
#include <string>

#include "murvel/hooks/scripts.hpp"

namespace murvel::scripts {

using detail::expanded;

namespace {

// Keeps a bash script as text and hands it out through expanded. The script runs once a commit
// exists: it may first report that the commit went in without the gate, leaves early when nothing
// is waiting, and otherwise lets one murvel process do the work. The later shell steps run only
// when murvel is not on the PATH or answers with status 2. They settle the skip marker first, then
// compare the pending attestation's hash with the commit's diff, copy the file to the archive and
// log it. COMMIT, BRANCH, SKIPPED and _side_fd are globals these steps share, so their order
// matters.
constexpr const char* POST_COMMIT_SCRIPT = R"SCRIPT(#!/usr/bin/env bash
set -euo pipefail

# murvel post-commit hand-off. Git runs it from the repository root after the
# commit has been made, so nothing here may look like a failure: every path
# ends with exit 0, whatever a step does.
trap 'exit 0' EXIT

ATTESTATION=".murvel/.commit-attestation.yaml"
SKIP_MARKER=".murvel/.skip-marker"
PLATFORM_DIR=".murvel/.platform"
LOG="$PLATFORM_DIR/log.jsonl"
ARCHIVE_DIR="$PLATFORM_DIR/attestations"

# A commit made while the pre-commit hook git runs no longer holds murvel's
# block (another tool wrote over it, or `git reset --hard` brought back a
# committed hook without it), or while git skips the hook that holds it (not
# executable), went in ungated: said on one line, naming the fix. murvel says
# it itself when it is on the PATH. `git commit --no-verify` leaves the block
# in place, and is no news. Where lefthook wrote its hooks
# again, lefthook's commit-msg hook runs murvel's gate from lefthook's
# configuration instead. Only a regular file is read.
if ! command -v murvel >/dev/null 2>&1 && [ -f scripts/murvel-attestation-check.sh ] &&
  { [ -f .murvel/.platform/config.yaml ] || [ -f murvel/.platform/config.yaml ] || [ -f .murvel/config.yaml ]; }; then
  _hooks="$(git rev-parse --git-path hooks 2>/dev/null || true)"
  _pre="$_hooks/pre-commit"
  _runs=1
  _lefthook_gate=0
  for _f in lefthook.yml .lefthook.yml .config/lefthook.yml lefthook.yaml .lefthook.yaml .config/lefthook.yaml; do
    if [ -f "$_f" ] && [ ! -L "$_f" ]; then
      LC_ALL=C grep -qF 'murvel check --commit-msg-hook' -- "$_f" 2>/dev/null && _lefthook_gate=1
      break
    fi
  done
  case "$_hooks" in
    .husky/_ | */.husky/_) _pre="${_hooks%/_}/pre-commit" _lefthook_gate=0 ;;
    *) [ -x "$_pre" ] || _runs=0 ;;
  esac
  if [ "$_lefthook_gate" -eq 1 ] && { [ ! -f "$_hooks/commit-msg" ] || [ ! -x "$_hooks/commit-msg" ] ||
    ! LC_ALL=C grep -qF lefthook -- "$_hooks/commit-msg" 2>/dev/null; }; then
    _lefthook_gate=0
  fi
  if [ -n "$_hooks" ] && [ "$_lefthook_gate" -eq 0 ] && { [ ! -f "$_pre" ] ||
    ! LC_ALL=C grep -qF -e '# >>> murvel pre-commit >>>' -e 'murvel-precommit' -- "$_pre" 2>/dev/null; }; then
    echo "[murvel] Commit not gated: the pre-commit hook git runs ($_pre) no longer holds murvel's block — run murvel setup hooks" >&2
    _ungated_said=1
  elif [ -n "$_hooks" ] && [ "$_lefthook_gate" -eq 0 ] && [ "$_runs" -eq 0 ]; then
    echo "[murvel] Commit not gated: the pre-commit hook that holds murvel's block ($_pre) is not executable, so git skips it — run murvel setup hooks" >&2
    _ungated_said=1
  fi
fi

# A commit git made itself without the pre-commit hook (a revert, a
# cherry-pick, a commit of a rebase) says so once the steps below are done,
# when nothing was filed or logged under it. murvel says it itself when it is
# on the PATH. A `git commit` (--no-verify and --amend too) names itself
# "commit" in HEAD's reflog, and is never one.
_git_made_said() {
  set +e
  [ "${_ungated_said:-0}" -eq 0 ] || return 0
  if command -v murvel >/dev/null 2>&1 || [ ! -f scripts/murvel-attestation-check.sh ] ||
    { [ ! -f .murvel/.platform/config.yaml ] && [ ! -f murvel/.platform/config.yaml ] && [ ! -f .murvel/config.yaml ]; }; then
    return 0
  fi
  local _head _move
  _head="$(git rev-parse -q --verify 'HEAD^{commit}' 2>/dev/null)" || return 0
  _move="$(git log -g -1 --format='%H %gs' HEAD 2>/dev/null)" || return 0
  [ -n "$_head" ] && [ "${_move%% *}" = "$_head" ] || return 0
  case "${_move#* }" in
    commit*) return 0 ;;
    'revert: '* | 'cherry-pick: '* | *' (pick): '* | *' (reword): '* | *' (edit): '* | *' (squash): '* | \
      *' (fixup): '* | *' (merge): '* | *' (continue): '*) ;;
    *) return 0 ;;
  esac
  # The `git commit --amend` a rebase runs for a reword ran the pre-commit
  # hook: it replaced the commit HEAD was on (a reword git picks itself is
  # made on that one).
  case "${_move#* }" in
    *' (reword): '*)
      [ "$(git rev-parse -q --verify 'HEAD@{1}' 2>/dev/null)" = "$(git rev-parse -q --verify 'HEAD^' 2>/dev/null)" ] ||
        return 0
      ;;
  esac
  if [ -e "$ARCHIVE_DIR/$_head.yaml" ] || [ -L "$ARCHIVE_DIR/$_head.yaml" ]; then return 0; fi
  if [ -f "$LOG" ] && [ ! -L "$LOG" ] && LC_ALL=C grep -qF "\"$_head\"" "$LOG" 2>/dev/null; then return 0; fi
  echo "[murvel] Commit not gated: git made ${_head:0:12} without the pre-commit hook (a revert, cherry-pick or rebase), and no attestation of its change waited: it has no record" >&2
  # Told: noted in murvel's record of the commits its steps took, so that no
  # murvel run names it again. Only a regular file is written (or made).
  local _record
  _record="$(git rev-parse --git-path murvel-handled 2>/dev/null)" || return 0
  if [ -n "$_record" ] && [ ! -L "$_record" ] && { [ ! -e "$_record" ] || [ -f "$_record" ]; }; then
    printf '%s own told-sh%s\n' "$_head" "$$" >>"$_record" 2>/dev/null || true
  fi
}
trap '_git_made_said; exit 0' EXIT

# Nothing to hand off (no skipped commit, no attestation, no copy the gate
# kept of the one it let through): no process started.
_gate_copies=(.git/murvel-attested.d/*.yaml)
if [ ! -e "$SKIP_MARKER" ] && [ ! -L "$SKIP_MARKER" ] && [ ! -e "$ATTESTATION" ] && [ ! -e "${_gate_copies[0]}" ]; then
  exit 0
fi

# One murvel process does the rest: it logs a skipped commit, or syncs the
# attestation and says how that went. It gives up waiting on the cloud after a
# few seconds (what is left over waits for the next sync). Status 2 is the
# usage error of an older murvel that does not know the option (its message
# goes to /dev/null; murvel's own messages come back through fd 3): the shell
# steps below do the work then.
if command -v murvel >/dev/null 2>&1; then
  _rc=0
  murvel sync --hook-post-commit 3>&2 2>/dev/null || _rc=$?
  if [ "$_rc" -ne 2 ]; then
    if [ "$_rc" -ne 0 ]; then
      echo "[murvel] Sync did not complete — run 'murvel sync' later."
    fi
    exit 0
  fi
fi

# murvel's own rules for its side files hold here too: nothing is read,
# written or removed through a symbolic link (it could lead anywhere outside
# the repository), and no FIFO, socket, device or folder standing where a
# file belongs is read or written (it could block the end of the commit
# forever): what is checked here is opened without blocking and checked
# again (see _open_side). What cannot be done safely is said, naming the
# file; the commit stays made.
_odd_path() {
  local _path="$1" _kind="$2"
  if [ -L "$_path" ]; then
    printf '%s is a symbolic link' "$_path"
  elif [ "$_kind" = file ] && [ -e "$_path" ] && [ ! -f "$_path" ]; then
    printf '%s is not a regular file (a FIFO, socket, device or folder)' "$_path"
  elif [ "$_kind" = folder ] && [ -e "$_path" ] && [ ! -d "$_path" ]; then
    printf '%s is not a folder' "$_path"
  fi
}
# Refuses the side files among "$@" (path:kind) that are not murvel's to use.
_check_sides() {
  local _side _why
  for _side in "$@"; do
    _why="$(_odd_path "${_side%:*}" "${_side##*:}")"
    if [ -n "$_why" ]; then
      echo "[murvel] Nothing recorded for this commit: $_why — remove it or move it aside, so that murvel can write its own there." >&2
      exit 0
    fi
  done
}
_check_sides .murvel:folder "$PLATFORM_DIR:folder"

# A JSON string: quotes, backslashes and control characters escaped.
json_escape() {
  local s="$1" out="" c hex i
  s="${s//\\/\\\\}"
  s="${s//\"/\\\"}"
  s="${s//$'\n'/\\n}"
  s="${s//$'\r'/\\r}"
  s="${s//$'\t'/\\t}"
  if [[ "$s" == *[$'\x01'-$'\x1f']* ]]; then
    local LC_ALL=C
    for (( i = 0; i < ${#s}; i++ )); do
      c="${s:i:1}"
      case "$c" in
        [$'\x01'-$'\x1f']) printf -v hex '\\u%04x' "'$c"; out+="$hex" ;;
        *) out+="$c" ;;
      esac
    done
    s="$out"
  fi
  printf '"%s"' "$s"
}

__MURVEL_SKIP_FUNCTIONS__

# What cannot be done with the side file $1 (see _odd_path), said.
_refused() {
  local _why
  _why="$(_odd_path "$1" file)"
  [ -n "$_why" ] || _why="$1 is not a regular file (a FIFO, socket, device or folder)"
  echo "[murvel] Nothing recorded for this commit: $_why — remove it or move it aside, so that murvel can write its own there." >&2
}

# Appends the line $1 to the attestation log, unless the log holds the text
# $2 already (when given). Under the same sidecar lock murvel takes around the
# log (so an upload's rewrite cannot drop this line); like murvel, it goes on
# unlocked after 5 s or where flock is missing.
append_log() {
  local _held _rc=0
  mkdir -p "$PLATFORM_DIR" || return 1
  if ! _open_side "$LOG.lock"; then
    _refused "$LOG.lock"
    return 1
  fi
  _held="$_side_fd"
  if command -v flock >/dev/null 2>&1; then
    flock -w 5 "$_held" 2>/dev/null || true
  fi
  if ! _open_side "$LOG"; then
    exec {_held}<&-
    _refused "$LOG"
    return 1
  fi
  if [ -z "${2:-}" ] || ! LC_ALL=C grep -qF -- "$2" < "/proc/self/fd/$_side_fd" 2>/dev/null; then
    _append_side "$_side_fd" "$1" || _rc=1
  fi
  exec {_side_fd}<&-
  exec {_held}<&-
  return "$_rc"
}

COMMIT="$(git rev-parse HEAD 2>/dev/null)" || COMMIT="unknown"
BRANCH="$(git rev-parse --abbrev-ref HEAD 2>/dev/null)" || BRANCH="unknown"

# Logs the commit $1 as made with SKIP_ATTESTATION=1, once.
_log_skip() {
  local _now _commit
  _now="$(date -u +%Y-%m-%dT%H:%M:%SZ 2>/dev/null || true)"
  _commit="$(json_escape "$1")"
  append_log "{\"event\":\"attestation_skipped\",\"commit\":$_commit,\"branch\":$(json_escape "$BRANCH"),\"timestamp\":\"$_now\",\"synced\":false}" \
    "{\"event\":\"attestation_skipped\",\"commit\":$_commit,"
}

# A commit's diff, with the options the pre-commit script pins (so no diff
# setting of the user's changes it).
_pinned_diff() {
  local _command="$1"
  shift
  GIT_DIFF_OPTS= git --no-replace-objects -c core.quotePath=true -c core.abbrev=auto -c core.bigFileThreshold=512m \
    -c core.attributesFile=/dev/null -c diff.algorithm=default -c diff.context=3 -c diff.interHunkContext=0 \
    -c diff.suppressBlankEmpty=false -c diff.ignoreSubmodules=none "$_command" --no-ext-diff --no-textconv \
    --no-color --no-relative --src-prefix=a/ --dst-prefix=b/ -O/dev/null -M -l1000 --indent-heuristic \
    --submodule=short "$@"
}
# The commit $2 (HEAD when not given) against its first parent (a merge's
# conclusion included), or against the commit $1 when given.
_commit_diff() {
  local _of="${2:-HEAD}"
  if [ -n "${1:-}" ]; then
    _pinned_diff diff-tree -p "$1" "$_of"
  elif git rev-parse -q --verify "$_of^" >/dev/null 2>&1; then
    _pinned_diff diff-tree -p "$_of^" "$_of"
  else
    _pinned_diff diff 4b825dc642cb6eb9a060e54bf8d69288fbee4904 "$_of"
  fi
}
_commit_hash() {
  local _out
  if ! _out="$({ _commit_diff "${1:-}" "${2:-}" && printf 'x'; } | LC_ALL=C sed $'s/\r$//;$s/x$//' | sha256sum 2>/dev/null)"; then
    _out="$({ _commit_diff "${1:-}" "${2:-}" && printf 'x'; } | LC_ALL=C sed $'s/\r$//;$s/x$//' | shasum -a 256)" || return 1
  fi
  printf '%s\n' "${_out%% *}"
}
# The hash the pending attestation names, as the gate reads it (comments
# left out); nothing when there is none or it is no regular file.
_pending_hash() {
  local _h=""
  [ -f "$ATTESTATION" ] && [ ! -L "$ATTESTATION" ] || return 0
  _open_side "$ATTESTATION" || return 0
  _h="$(LC_ALL=C grep -a -v -E '^[[:space:]]*#' < "/proc/self/fd/$_side_fd" 2>/dev/null | LC_ALL=C grep -a -m 1 -E 'staged_diff_hash:|diff_hash:' | LC_ALL=C sed 's/.*diff_hash: *//' | LC_ALL=C tr -d "\"'\r" || true)"
  exec {_side_fd}<&-
  printf '%s' "$_h"
}

# A commit made with SKIP_ATTESTATION=1 is logged under its own commit; the
# skips of other commits whose steps have not run yet stay for them. An
# attestation file present is left where it is: it is not this commit's.
SKIPPED=""
if [ -e "$SKIP_MARKER" ] || [ -L "$SKIP_MARKER" ]; then
  _settle_skip_marker post
fi
if [ -n "$SKIPPED" ] && [ "$SKIPPED" = "$COMMIT" ]; then
  exit 0
fi

_check_sides "$LOG:file" "$LOG.lock:file" "$ARCHIVE_DIR:link" "$ATTESTATION:file"

if [ ! -e "$ATTESTATION" ]; then
  exit 0
fi

# An older murvel: its exit status says what did not get done.
if command -v murvel >/dev/null 2>&1; then
  _rc=0
  murvel sync --post-commit || _rc=$?
  case "$_rc" in
    0)
      _config=/dev/null
      if [ -f "$PLATFORM_DIR/config.yaml" ] && _open_side "$PLATFORM_DIR/config.yaml"; then
        _config="/proc/self/fd/$_side_fd"
      fi
      if grep -Eq "^project_id: *['\"]?[0-9A-Za-z]" < "$_config" 2>/dev/null &&
         ! grep -Eq "^project_id: *(null|Null|NULL|~)? *$" < "$_config" 2>/dev/null; then
        echo "[murvel] Attestation saved and uploaded."
      else
        echo "[murvel] Attestation saved locally (local mode)."
      fi
      ;;
    10) echo "[murvel] Attestation not saved yet (see above) — run 'murvel sync' later." ;;
    11) echo "[murvel] Attestation saved locally. Upload failed — run 'murvel sync' later." ;;
    12) echo "[murvel] Attestation saved and uploaded. Context refresh failed — run 'murvel sync' later." ;;
    *) echo "[murvel] Sync did not complete — run 'murvel sync' later." ;;
  esac
  exit 0
fi

# Without the CLI: archive minimally so the attestation is not lost. It is
# read through one descriptor (see _open_side).
if ! _open_side "$ATTESTATION"; then
  _refused "$ATTESTATION"
  exit 0
fi
_ATTESTATION_FD="$_side_fd"
_ATTESTATION_READ="/proc/self/fd/$_ATTESTATION_FD"
TIMESTAMP="$(grep -m 1 'timestamp:' < "$_ATTESTATION_READ" 2>/dev/null | sed 's/.*timestamp: *//' | tr -d "\"'\r" || true)"
AGENT_LINE="$(grep -m 1 'agent:' < "$_ATTESTATION_READ" 2>/dev/null || true)"
AGENT=""
if [ -n "$AGENT_LINE" ] && [[ "$AGENT_LINE" != *agent_* ]]; then
  AGENT="$(printf '%s\n' "$AGENT_LINE" | sed 's/.*agent: *//' | tr -d "\"'\r" || true)"
fi

# Filed only under the commit whose diff it attests (the hash the pre-commit
# script reads, comments left out), and never over an archive already there:
# otherwise it waits where it is.
ATTESTED="$(LC_ALL=C grep -a -v -E '^[[:space:]]*#' < "$_ATTESTATION_READ" 2>/dev/null | LC_ALL=C grep -a -m 1 -E 'staged_diff_hash:|diff_hash:' | LC_ALL=C sed 's/.*diff_hash: *//' | LC_ALL=C tr -d "\"'\r" || true)"
_HEAD_HASH="$(_commit_hash 2>/dev/null || true)"
# An amend's gate hashed what was staged against the commit it replaced.
if [ -n "$ATTESTED" ] && [ "$ATTESTED" != "$_HEAD_HASH" ]; then
  case "$(git log -g -1 --format=%gs HEAD 2>/dev/null || true)" in
    "commit (amend): "*)
      _REPLACED="$(git rev-parse -q --verify 'HEAD@{1}^{commit}' 2>/dev/null || true)"
      if [ -n "$_REPLACED" ]; then _HEAD_HASH="$(_commit_hash "$_REPLACED" 2>/dev/null || true)"; fi
      ;;
  esac
fi
if [ -z "$ATTESTED" ] || [ "$ATTESTED" != "$_HEAD_HASH" ]; then
  echo "[murvel] Attestation not saved: it does not attest this commit's changes; it stays in $ATTESTATION for its commit."
  exit 0
fi
if [ -e "$ARCHIVE_DIR/$COMMIT.yaml" ] || [ -L "$ARCHIVE_DIR/$COMMIT.yaml" ]; then
  echo "[murvel] Attestation not saved: $ARCHIVE_DIR/$COMMIT.yaml already exists and is never replaced; it stays in $ATTESTATION."
  exit 0
fi
if [ -L "$ATTESTATION" ]; then
  echo "[murvel] Refusing to archive through a symbolic link; the attestation stays where it is." >&2
  exit 0
fi
# The archive copy is a new file: one that appeared meanwhile is never
# written over, and the attestation then stays.
if mkdir -p "$ARCHIVE_DIR" 2>/dev/null && [ ! -L "$ARCHIVE_DIR" ] && _open_side "$ARCHIVE_DIR/$COMMIT.yaml"; then
  _copy_fd="$_side_fd"
  if [ ! -s "/proc/self/fd/$_copy_fd" ] && cat < "$_ATTESTATION_READ" >&"$_copy_fd" 2>/dev/null; then
    rm -f "$ATTESTATION" 2>/dev/null || true
  fi
  exec {_copy_fd}<&-
fi

LINE="{\"commit\":$(json_escape "$COMMIT"),\"branch\":$(json_escape "$BRANCH"),\"timestamp\":$(json_escape "$TIMESTAMP"),\"agent\":$(json_escape "$AGENT"),\"summary\":\"\",\"synced\":false}"
append_log "$LINE" 2>/dev/null || true

echo "[murvel] Attestation saved locally. Install CLI for auto-upload: __MURVEL_INSTALL__"
exit 0
)SCRIPT";

}  // namespace

// The constant still holds __MURVEL_SKIP_FUNCTIONS__ on a line of its own and __MURVEL_INSTALL__
// in the last message, so it must not be handed out as it is. Bash would take the first for an
// unknown command, set -e would stop there, and the trap would still report status 0 with nothing
// recorded.
std::string post_commit_upload_script() { return expanded(POST_COMMIT_SCRIPT); }

}  // namespace murvel::scripts
