#include "murvel/hooks/scripts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <optional>

#include "murvel/core/fs.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/attestation_fields.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/repository.hpp"

#ifndef MURVEL_VERSION
#define MURVEL_VERSION "0.0.0"
#endif

namespace murvel::scripts {

namespace {

// Both scripts quote the same install hint.
constexpr const char* INSTALL_HINT_LINE =
    "cmake -S <murvel source> -B build -G Ninja && ninja -C build && cmake --install build";

// The skip marker's shell steps, in both scripts where they say
// __MURVEL_SKIP_FUNCTIONS__: murvel's rules for the marker (skip_marker.hpp,
// skip_records::settle_skip_marker) for a checkout without murvel.
constexpr const char* SKIP_MARKER_FUNCTIONS = R"SKIP(# The skip marker holds one line for each commit attempt made with
# SKIP_ATTESTATION=1 whose skip is not logged yet: "head <HEAD> tree <tree>"
# and, where /proc tells, " git <pid> <start>" naming the git process that
# makes the commit: an attempt whose git still runs may still become a
# commit, and its own post-commit step logs it; one whose git has ended never
# will. A post-commit step that could not log its commit adds
# " commit <commit>" to its line, for a later step. A line "done <attempt
# line>" settles that attempt (murvel rewrites the file without them). Lines
# are added and settled under the lock murvel takes too, so that every
# skipped commit gets its own skip line whatever runs beside it.
SKIP_MARKER=".murvel/.skip-marker"
SKIP_LOCK=".murvel/.platform/skip-marker.lock"

# murvel's side files are opened read and write, which never blocks, not even
# on a FIFO, and used only when what was opened is a regular file reached
# through no symbolic link: _open_side FILE leaves its descriptor in
# _side_fd (the file is made when missing); 1, with nothing left open,
# otherwise. Reads and appends go through /proc/self/fd, so they reach the
# very file opened, whatever stands at its path by then.
_open_side() {
  _side_fd=""
  [ -L "$1" ] && return 1
  local _fd
  { exec {_fd}<>"$1"; } 2>/dev/null || return 1
  if [ ! -f "/proc/self/fd/$_fd" ] || [ -L "$1" ]; then
    exec {_fd}<&-
    return 1
  fi
  _side_fd="$_fd"
}

# Appends the line $2 to the side file open on descriptor $1, starting a new
# line first when the file's last line lacks its end.
_append_side() {
  local _w _rc=0
  { exec {_w}>>"/proc/self/fd/$1"; } 2>/dev/null || return 1
  if [ -n "$(tail -c 1 < "/proc/self/fd/$1" 2>/dev/null || true)" ]; then
    printf '\n' >&"$_w" || _rc=1
  fi
  if [ "$_rc" -eq 0 ]; then
    printf '%s\n' "$2" >&"$_w" || _rc=1
  fi
  exec {_w}>&-
  return "$_rc"
}

# Takes the lock on the side file $1 (its descriptor in _lock_fd): 0 when it
# is held. Like murvel, the steps go on unlocked after 5 s, or where the
# lock cannot be had (no flock, a lock file that is not murvel's).
_take_lock() {
  _lock_fd=""
  _open_side "$1" || return 1
  _lock_fd="$_side_fd"
  command -v flock >/dev/null 2>&1 && flock -w 5 "$_lock_fd" 2>/dev/null
}
_drop_lock() {
  if [ -n "${_lock_fd:-}" ]; then
    exec {_lock_fd}<&-
  fi
  _lock_fd=""
}

# The fields of a /proc/<pid>/stat line after the process name, which stands
# in parentheses and may hold anything: _proc_fields PID sets _proc_name and
# _proc (state, parent, ... start time: ${_proc[0]}, ${_proc[1]}, ${_proc[19]}).
_proc_fields() {
  local _stat=""
  _proc_name=""
  _proc=()
  IFS= read -r _stat 2>/dev/null < "/proc/$1/stat" || true
  [ -n "$_stat" ] || return 1
  _proc_name="${_stat#*\(}"
  _proc_name="${_proc_name%\)*}"
  read -r -a _proc <<< "${_stat##*\)}"
  [ "${#_proc[@]}" -ge 20 ]
}

# The git process this hook runs under (its nearest ancestor named git), as
# "<pid> <start>"; nothing where /proc cannot tell.
_git_process() {
  local _pid="$PPID" _n=0
  while [ "$_n" -lt 16 ] && [ "$_pid" -gt 1 ] 2>/dev/null; do
    _proc_fields "$_pid" || return 0
    if [ "$_proc_name" = git ]; then
      printf '%s %s' "$_pid" "${_proc[19]}"
      return 0
    fi
    _pid="${_proc[1]}"
    _n=$((_n + 1))
  done
}

# 0 when the git process $1 started at $2 still runs, 1 when it has ended,
# 2 when /proc cannot tell.
_git_process_state() {
  case "$1/$2" in */ | /* | *[!0-9/]*) return 2 ;; esac
  _proc_fields "$$" || return 2
  _proc_fields "$1" || return 1
  [ "$_proc_name" = git ] && [ "${_proc[19]}" = "$2" ] && [ "${_proc[0]}" != Z ] && [ "${_proc[0]}" != X ] && return 0
  return 1
}

# Whether $1 is an object name (40 or 64 lower-case hex digits) or $2.
_object_name() {
  [ "$1" = "$2" ] && return 0
  case "${#1}" in 40 | 64) ;; *) return 1 ;; esac
  case "$1" in *[!0-9a-f]*) return 1 ;; esac
}

# The commit made for the attempt on HEAD $1 with tree $2 (with $3 "any",
# whatever its tree): one HEAD moved to from $1 by a commit (or by an amend
# of $1, a rebase's reword too), else one of the branch's last commits made
# on $1; nothing when none is (the attempt is under way, or was aborted).
_attempt_commit() {
  local _head="$1" _tree="$2" _any="${3:-}" _i _c _t _m _p _x
  local -a _moves=()
  [ "$_tree" = unknown ] && _any=any
  # HEAD's moves, newest first: the next entry is where HEAD moved from.
  mapfile -t _moves < <(git -c log.showSignature=false log -g -21 --format='%H %T %gs' HEAD 2>/dev/null || true)
  for ((_i = 0; _i + 1 < ${#_moves[@]}; _i++)); do
    read -r _c _t _m <<< "${_moves[_i]}"
    read -r _p _x <<< "${_moves[_i + 1]}"
    if [ "$_p" = "$_head" ] && [[ "$_m" == commit* || "${_m%%: *}" == *' (reword)' ]] &&
      { [ -n "$_any" ] || [ "$_t" = "$_tree" ]; }; then
      printf '%s' "$_c"
      return 0
    fi
  done
  while read -r _c _t _p _x; do
    if [ -n "$_c" ] && [ "${_p:-none}" = "$_head" ] && { [ -n "$_any" ] || [ "$_t" = "$_tree" ]; }; then
      printf '%s' "$_c"
      return 0
    fi
  done < <(git -c log.showSignature=false log --first-parent -20 --format='%H %T %P' HEAD 2>/dev/null || true)
}

# Whether the commit $1 is filed under an attestation: a commit made with
# SKIP_ATTESTATION=1 never is, so no skip line may name it.
_archived() {
  [ -e ".murvel/.platform/attestations/$1.yaml" ] || [ -L ".murvel/.platform/attestations/$1.yaml" ]
}

# Whether the commit $1 has its attestation, filed or waiting: its archive,
# a copy a gate kept of the attestation it let through for it (made on its
# parent, with its tree), or, in the post-commit step, the pending
# attestation when it attests the commit's own change. Such a commit went
# through a gate, or was attested for: no marker line makes it a skipped one.
_attested() {
  local _dir _f _parent _tree _hash
  if _archived "$1"; then
    return 0
  fi
  _parent="$(git rev-parse -q --verify "$1^" 2>/dev/null || printf none)"
  _tree="$(git rev-parse -q --verify "$1^{tree}" 2>/dev/null || true)"
  _dir="$(git rev-parse --git-path murvel-attested.d 2>/dev/null || true)"
  if [ -n "$_tree" ] && [ -n "$_dir" ] && [ -d "$_dir" ] && [ ! -L "$_dir" ]; then
    for _f in "$_dir/$_parent-$_tree-"*.yaml; do
      [ -f "$_f" ] && return 0
    done
  fi
  declare -F _pending_hash >/dev/null || return 1
  _hash="$(_pending_hash)"
  [ -n "$_hash" ] && [ "$_hash" = "$(_commit_hash "" "$1" 2>/dev/null || true)" ]
}

# Whether $1 is one of the later arguments.
_listed() {
  local _x="$1" _y
  shift
  for _y in "$@"; do
    [ "$_y" = "$_x" ] && return 0
  done
  return 1
}

# Settles the marker's attempts as murvel does. With $1 "post" (the
# post-commit step) this git process's own attempt is logged under the
# commit it made, which SKIPPED names (when the line cannot be written, the
# commit is noted in the attempt), and so is an attempt's noted commit. An
# attempt whose git still runs is left to it. One whose git has ended is
# settled as aborted, never logged: its own post-commit step logged or
# noted its commit, or it made none, and a commit made since on its HEAD
# and tree is another process's. One that names no git is logged under its
# commit once that was made ("post" only), and dropped once HEAD moved on
# from its HEAD, or by $1 "gate" (a gate run for a new commit). A commit
# that has its attestation (see _attested) is never logged as skipped: a
# line noting it, one naming no git, or an empty marker naming it as HEAD
# is dropped.
_settle_skip_marker() {
  local _mode="$1" _locked=0 _keep=0 _fd _line _a _own _head _state _c _p _s
  local -a _attempts=() _settled=() _added=() _done=() _w=()
  SKIPPED=""
  if [ ! -L .murvel/.platform ] && mkdir -p .murvel/.platform 2>/dev/null && _take_lock "$SKIP_LOCK"; then
    _locked=1
  fi
  if [ -L "$SKIP_MARKER" ] || { [ -e "$SKIP_MARKER" ] && [ ! -f "$SKIP_MARKER" ]; }; then
    # Not murvel's (a link, a FIFO ...): removed, a link itself and never
    # what it names.
    if [ "$_locked" -eq 1 ]; then rm -f "$SKIP_MARKER" 2>/dev/null || true; fi
    _drop_lock
    return 0
  fi
  if [ ! -e "$SKIP_MARKER" ]; then
    _drop_lock
    return 0
  fi
  _head="$(git rev-parse -q --verify HEAD 2>/dev/null || true)"
  if [ ! -s "$SKIP_MARKER" ]; then
    # The oldest hooks' empty marker names the commit HEAD names, unless
    # that commit has its attestation (then the marker came after its gate);
    # a gate run for a new commit supersedes it.
    if [ "$_mode" = post ] && [ -n "$_head" ] && ! _attested "$_head"; then
      if ! _log_skip "$_head"; then
        _drop_lock
        return 0
      fi
      SKIPPED="$_head"
    fi
    if [ "$_locked" -eq 1 ]; then rm -f "$SKIP_MARKER" 2>/dev/null || true; fi
    _drop_lock
    return 0
  fi
  if ! _open_side "$SKIP_MARKER"; then
    _drop_lock
    return 0
  fi
  _fd="$_side_fd"
  # Lines of another shape (an older murvel's "head <HEAD>" and
  # "tree <tree>" on two lines too) are passed over.
  while IFS= read -r _line || [ -n "$_line" ]; do
    case "$_line" in
      "done "*) _done+=("${_line#done }") ;;
      *) _attempts+=("$_line") ;;
    esac
  done < <(cat < "/proc/self/fd/$_fd" 2>/dev/null || true)
  _own="$(_git_process)"
  for _a in ${_attempts[@]+"${_attempts[@]}"}; do
    if _listed "$_a" ${_done[@]+"${_done[@]}"} ${_settled[@]+"${_settled[@]}"}; then continue; fi
    read -r -a _w <<< "$_a"
    # head <HEAD> tree <tree>[ git <pid> <start>[ commit <commit>]]
    case "${#_w[@]}" in 4 | 7 | 9) ;; *) continue ;; esac
    if [ "${_w[0]}" != head ] || [ "${_w[2]}" != tree ] || ! _object_name "${_w[1]}" none ||
      ! _object_name "${_w[3]}" unknown || { [ "${#_w[@]}" -ge 7 ] && [ "${_w[4]}" != git ]; } ||
      { [ "${#_w[@]}" -eq 9 ] && { [ "${_w[7]}" != commit ] || ! _object_name "${_w[8]}" ""; }; }; then
      continue
    fi
    _p="${_w[5]:-}"
    _s="${_w[6]:-}"
    if [ "${#_w[@]}" -eq 9 ]; then
      # The marker is input like any other file: a line naming a commit
      # that has its attestation, filed or waiting, speaks for no skip.
      if _attested "${_w[8]}" || { [ "$_mode" = post ] && _log_skip "${_w[8]}"; }; then
        _settled+=("$_a")
      else
        _keep=1
      fi
      continue
    fi
    if [ -n "$_own" ] && [ "$_p $_s" = "$_own" ]; then
      # This git process made a commit on the attempt's HEAD (whatever tree
      # the index held by then).
      if [ "$_mode" = post ]; then
        _c="$(_attempt_commit "${_w[1]}" "${_w[3]}" any)"
        if [ -n "$_c" ] && _log_skip "$_c"; then
          SKIPPED="$_c"
          _settled+=("$_a")
          continue
        elif [ -n "$_c" ]; then
          SKIPPED="$_c"
          _settled+=("$_a")
          _added+=("$_a commit $_c")
        fi
      fi
      _keep=1
      continue
    fi
    _state=2
    if [ -n "$_p" ]; then
      _state=0
      _git_process_state "$_p" "$_s" || _state=$?
    fi
    if [ "$_state" -eq 0 ]; then
      _keep=1
      continue
    fi
    if [ "$_state" -eq 1 ]; then
      _settled+=("$_a")
      continue
    fi
    _c="$(_attempt_commit "${_w[1]}" "${_w[3]}")"
    if [ -n "$_c" ] && _attested "$_c"; then
      _settled+=("$_a")
    elif [ -n "$_c" ] && [ "$_mode" = post ] && _log_skip "$_c"; then
      _settled+=("$_a")
      if [ -z "$SKIPPED" ] && [ "$_c" = "$_head" ]; then SKIPPED="$_c"; fi
    elif [ -z "$_c" ] && { [ "$_mode" = gate ] || { [ -n "$_head" ] && [ "$_head" != "${_w[1]}" ]; }; }; then
      _settled+=("$_a")
    else
      _keep=1
    fi
  done
  if [ "$_locked" -eq 1 ] && [ "$_keep" -eq 0 ]; then
    rm -f "$SKIP_MARKER" 2>/dev/null || true
  else
    for _a in ${_settled[@]+"${_settled[@]}"}; do
      _append_side "$_fd" "done $_a" || break
    done
    for _a in ${_added[@]+"${_added[@]}"}; do
      _append_side "$_fd" "$_a" || break
    done
  fi
  exec {_fd}<&-
  _drop_lock
  return 0
})SKIP";

constexpr const char* PRE_COMMIT_SCRIPT = R"SCRIPT(#!/usr/bin/env bash
set -euo pipefail

# murvel pre-commit attestation gate (generated by murvel __MURVEL_VERSION__;
# `murvel setup` regenerates it). Git runs it from the repository root.
# Exit 0 lets the commit through, 1 refuses it.
#
# Needs only bash, git, grep, sed, tr and sha256sum or shasum. When the murvel
# binary is on the PATH it also warns about a version mismatch, validates the
# attestation's fields and warns when the synced project context is stale.
# With murvel on the PATH one murvel process runs all of that (see below); the
# shell steps after it are the fallback.

MURVEL_HOOK_VERSION="__MURVEL_VERSION__"
ATTESTATION=".murvel/.commit-attestation.yaml"
RULE="  ┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄"

# A checkout without murvel configuration is not gated, and says so. A linked
# worktree without its own is governed by its main checkout's.
MURVEL_CONFIG=""
for _candidate in .murvel/.platform/config.yaml murvel/.platform/config.yaml .murvel/config.yaml; do
  if [ -f "$_candidate" ]; then
    MURVEL_CONFIG="$_candidate"
    break
  fi
  if [ -e "$_candidate" ]; then
    echo "[murvel] Commit not gated: $_candidate is not a regular file — remove it, then run murvel setup hooks" >&2
    exit 0
  fi
done
if [ -z "$MURVEL_CONFIG" ]; then
  _common="$(git rev-parse --path-format=absolute --git-common-dir 2>/dev/null || true)"
  if [ "${_common##*/}" = ".git" ] && [ -f "${_common%/*}/.murvel/.platform/config.yaml" ]; then
    MURVEL_CONFIG="${_common%/*}/.murvel/.platform/config.yaml"
  fi
fi
if [ -z "$MURVEL_CONFIG" ]; then
  echo "[murvel] Commit not gated: this checkout has no .murvel/.platform/config.yaml — run murvel setup to gate commits here" >&2
  exit 0
fi

__MURVEL_SKIP_FUNCTIONS__

# A skipped commit adds its attempt to .murvel/.skip-marker, so that its
# post-commit step logs this commit and no other. murvel records it when it
# is on the PATH (status 2: an older murvel without the option, whose usage
# error goes to /dev/null).
if [ "${SKIP_ATTESTATION:-}" = "1" ]; then
  if command -v murvel >/dev/null 2>&1; then
    _rc=0
    murvel check --hook-skip 3>&2 2>/dev/null || _rc=$?
    if [ "$_rc" -ne 2 ]; then
      exit "$_rc"
    fi
  fi
  # A skip that cannot be recorded is refused: it would be a bypass without
  # evidence.
  if [ -L .murvel ] || { [ -e .murvel ] && [ ! -d .murvel ]; }; then
    echo "[murvel] Commit refused: SKIP_ATTESTATION=1 needs the skip recorded, and .murvel is not a folder; remove or rename it and commit again." >&2
    exit 1
  fi
  if [ -d .murvel/.skip-marker ] && [ ! -L .murvel/.skip-marker ]; then
    echo "[murvel] Commit refused: SKIP_ATTESTATION=1 needs the skip recorded, and .murvel/.skip-marker is a folder; remove it (rm -r .murvel/.skip-marker) and commit again." >&2
    exit 1
  fi
  mkdir -p .murvel/.platform 2>/dev/null || true
  _head="$(git rev-parse -q --verify HEAD 2>/dev/null || true)"
  _tree="$(git write-tree 2>/dev/null || true)"
  _owner="$(_git_process)"
  _recorded=0
  if [ ! -L .murvel/.platform ]; then
    _take_lock "$SKIP_LOCK" || true  # unlocked, an append still adds one whole line
  fi
  # Never through a link: whatever stands at the marker's place that is not
  # a regular file is removed (a link itself, not what it names), and the
  # line goes to the file opened (see _open_side).
  if [ -L "$SKIP_MARKER" ] || { [ -e "$SKIP_MARKER" ] && [ ! -f "$SKIP_MARKER" ]; }; then
    rm -f "$SKIP_MARKER" 2>/dev/null || true
  fi
  if _open_side "$SKIP_MARKER"; then
    if _append_side "$_side_fd" "head ${_head:-none} tree ${_tree:-unknown}${_owner:+ git $_owner}"; then
      _recorded=1
    fi
    exec {_side_fd}<&-
    # An empty marker would name HEAD: none is left behind.
    if [ "$_recorded" -eq 0 ] && [ -f "$SKIP_MARKER" ] && [ ! -s "$SKIP_MARKER" ]; then
      rm -f "$SKIP_MARKER" 2>/dev/null || true
    fi
  fi
  _drop_lock
  if [ "$_recorded" -eq 0 ]; then
    echo "[murvel] Commit refused: SKIP_ATTESTATION=1 needs the skip recorded, and it could not be written to .murvel/.skip-marker; make that place writable and commit again." >&2
    exit 1
  fi
  echo "[murvel] Attestation skipped (SKIP_ATTESTATION=1)" >&2
  exit 0
fi

# One murvel process runs every step below, with the same messages on the same
# streams: 0 lets the commit through, 1 refuses it. Any other status hands the
# gate back to the shell steps: an older murvel that does not know the option
# (its usage error goes to /dev/null; murvel's own messages come back through
# fd 3), or a murvel that could not read the attestation or the staged changes.
HAVE_MURVEL=0
if command -v murvel >/dev/null 2>&1; then
  HAVE_MURVEL=1
  _rc=0
  murvel check --hook-pre-commit "$MURVEL_HOOK_VERSION" --hook-config "$MURVEL_CONFIG" 3>&2 2>/dev/null || _rc=$?
  if [ "$_rc" -eq 0 ] || [ "$_rc" -eq 1 ]; then
    exit "$_rc"
  fi
fi

# A gate run for this commit settles the skip marker: attempts that
# provably never became a commit go; those of other commits being made at
# this moment stay for their own steps.
if [ ! -L .murvel ] && { [ -e "$SKIP_MARKER" ] || [ -L "$SKIP_MARKER" ]; }; then
  _settle_skip_marker gate
fi

if [ "$HAVE_MURVEL" -eq 0 ]; then
  echo "[murvel] CLI not installed. Attestation uploads require it."
  echo "[murvel] Install: __MURVEL_INSTALL__"
fi

# Version check (informational): the last word of the first line of
# `murvel --version`, without a leading "v".
_INSTALLED=""
if [ "$HAVE_MURVEL" -eq 1 ]; then
  _version_line="$(murvel --version 2>/dev/null || true)"
  _version_line="${_version_line%%$'\n'*}"
  _INSTALLED="${_version_line##* }"
  _INSTALLED="${_INSTALLED#v}"
fi
if [ -n "$_INSTALLED" ] && [ "$_INSTALLED" != "$MURVEL_HOOK_VERSION" ]; then
  echo "[murvel] Hook script is v${MURVEL_HOOK_VERSION} but murvel v${_INSTALLED} is installed. Run 'murvel setup' to update hooks." >&2
fi

# The staged diff that is hashed. Each option states git's default, so that
# no diff setting of the user's (path prefixes, an order file, the context,
# rename detection, path quoting, ...) changes the hash: it is the same here,
# in murvel, and in a shell that hides the user's git configuration.
_staged_diff() {
  GIT_DIFF_OPTS= git --no-replace-objects -c core.quotePath=true -c core.abbrev=auto -c core.bigFileThreshold=512m \
    -c core.attributesFile=/dev/null -c diff.algorithm=default -c diff.context=3 -c diff.interHunkContext=0 \
    -c diff.suppressBlankEmpty=false -c diff.ignoreSubmodules=none diff --staged --no-ext-diff --no-textconv \
    --no-color --no-relative --src-prefix=a/ --dst-prefix=b/ -O/dev/null -M -l1000 --indent-heuristic \
    --submodule=short
}

# The staged diff with every CR LF turned into LF (a lone CR stays). sed sees
# a CR at the very end of the last line whether or not a LF follows it, so an
# "x" is appended to the diff first: the last line then never ends in a CR of
# its own, and the "x" is taken off again (sed adds no line end it did not
# read). A git failure fails the pipeline.
_normalised_staged_diff() {
  { _staged_diff && printf 'x'; } | LC_ALL=C sed $'s/\r$//;$s/x$//'
}

# SHA-256 of the normalised staged diff, the same hash that `murvel check` and
# `murvel attest` compute: sha256sum, else shasum (a Perl script, slower to
# start). A git failure fails the hook instead of hashing an empty diff.
_staged_diff_hash() {
  local _out
  if ! _out="$(_normalised_staged_diff | sha256sum 2>/dev/null)"; then
    _out="$(_normalised_staged_diff | shasum -a 256)" || return 1
  fi
  printf '%s\n' "${_out%% *}"
}

if ! git diff --cached --quiet -- "$ATTESTATION" 2>/dev/null; then
  echo "[murvel] Warning: $ATTESTATION is staged and would be committed with this commit. Unstage it: git rm --cached $ATTESTATION" >&2
fi

# Never read through a link, nor from a FIFO, socket, device or folder (a
# FIFO would block the commit): the commit is refused, naming the file.
_unreadable=""
if [ -L .murvel ]; then
  _unreadable="Refusing to read $ATTESTATION: .murvel is a symbolic link"
elif [ -L "$ATTESTATION" ]; then
  _unreadable="Refusing to read $ATTESTATION: it is a symbolic link"
elif [ -e "$ATTESTATION" ] && [ ! -f "$ATTESTATION" ]; then
  _unreadable="Refusing to read $ATTESTATION: it is not a regular file (a FIFO, socket, device or folder)"
elif [ -e "$ATTESTATION" ]; then
  # Read through one descriptor opened without blocking (see _open_side): a
  # FIFO put in its place since the checks above is refused all the same.
  if _open_side "$ATTESTATION"; then
    _ATTESTATION_READ="/proc/self/fd/$_side_fd"
  else
    _unreadable="Refusing to read $ATTESTATION: it is not a regular file (a FIFO, socket, device or folder)"
  fi
fi
if [ -n "$_unreadable" ]; then
  echo ""
  echo "  ✦ murvel · attestation unreadable"
  echo "$RULE"
  echo "  $_unreadable"
  echo ""
  echo "  Replace it with a regular file (see: murvel attest --example)"
  echo ""
  exit 1
fi

# A commit that stages its own files (git commit -a, --include, --only or
# paths) is gated on git's temporary index (index.lock, next-index-*.lock),
# which murvel attest does not read.
_own_files_note="this commit stages its own files (git commit -a, --include, --only or paths), which murvel attest cannot see: stage them with git add (git add -u for -a), run murvel attest, then a plain git commit"
case "${GIT_INDEX_FILE:-}" in
  *.lock) _own_files=1 ;;
  *) _own_files=0 ;;
esac

if [ ! -e "$ATTESTATION" ]; then
  DIFF_HASH="$(_staged_diff_hash)"
  echo ""
  echo "  ✦ murvel · attestation required"
  echo "$RULE"
  echo "  hash: $DIFF_HASH"
  echo ""
  echo "  Human ✧ murvel attest  (or SKIP_ATTESTATION=1 git commit ...)"
  echo "  Agent ✧ create .murvel/.commit-attestation.yaml (see: murvel attest --example)"
  [ "$_own_files" -eq 0 ] || echo "  Note  ✧ $_own_files_note"
  echo ""
  exit 1
fi

# The attested hash: the first line naming staged_diff_hash or diff_hash that
# is not a comment (a line whose first character other than a blank is "#"), the
# value after the last "diff_hash:", without quotes (or a CR of a CR LF file).
# Bytes, whatever the locale.
ATTESTED="$(LC_ALL=C grep -a -v -E '^[[:space:]]*#' < "$_ATTESTATION_READ" | LC_ALL=C grep -a -m 1 -E 'staged_diff_hash:|diff_hash:' | LC_ALL=C sed 's/.*diff_hash: *//' | LC_ALL=C tr -d "\"'\r" || true)"
if [ -z "$ATTESTED" ]; then
  echo ""
  echo "  ✦ murvel · attestation invalid"
  echo "$RULE"
  echo "  missing key: staged_diff_hash"
  echo ""
  echo "  See: murvel attest --example"
  echo ""
  exit 1
fi

CURRENT="$(_staged_diff_hash)"
if [ "$CURRENT" != "$ATTESTED" ]; then
  # The attested value comes from a file: no control characters reach the
  # terminal.
  _shown="$(printf '%s' "${ATTESTED:0:16}" | LC_ALL=C tr -d '\000-\010\013-\037\177')"
  echo "[murvel] Attestation stale — staged changes differ from attested hash"
  echo "  Expected: ${_shown}..."
  echo "  Current:  ${CURRENT:0:16}..."
  # The hash to attest, whole; one given in part (its first characters, as
  # the lines above show them, the dots perhaps copied too) is told so.
  echo "  Hash:     ${CURRENT}"
  _given="$ATTESTED"
  while :; do
    case "$_given" in
      *.) _given="${_given%.}" ;;
      *…) _given="${_given%…}" ;;
      *) break ;;
    esac
  done
  if [ -n "$_given" ] && [ "${#_given}" -lt "${#CURRENT}" ] && [ "${CURRENT#"$_given"}" != "$CURRENT" ]; then
    echo "  The attested hash is only the first ${#_given} of the current hash's ${#CURRENT} characters: attest the whole hash."
  fi
  [ "$_own_files" -eq 0 ] || echo "  Note: $_own_files_note"
  exit 1
fi
echo "[murvel] Attestation verified"

# Field validation (best-effort): murvel exits 1 only for invalid fields; any
# other outcome, an older murvel without this option included, skips it.
if [ "${MURVEL_NO_VERIFY:-}" != "1" ] && [ "$HAVE_MURVEL" -eq 1 ]; then
  _rc=0
  murvel check --hook-fields || _rc=$?
  if [ "$_rc" -eq 1 ]; then
    exit 1
  fi
fi

# Stale-context warning (informational): murvel prints the notice when the
# synced context is older than cache.stale_after_hours (default 24).
if [ -f "$MURVEL_CONFIG" ] && [ "$HAVE_MURVEL" -eq 1 ]; then
  STALE="$(murvel check --hook-context-notice "$MURVEL_CONFIG" 2>/dev/null || true)"
  if [ -n "$STALE" ]; then
    echo "[murvel] Warning: ${STALE}. Run 'murvel sync' to refresh." >&2
  fi
fi

exit 0
)SCRIPT";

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
# committed hook without it) went in ungated: said on one line, naming the
# fix. murvel says it itself when it is on the PATH. `git commit --no-verify`
# leaves the block in place, and is no news. Where lefthook wrote its hooks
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
  if [ -n "$_hooks" ] && [ "$_lefthook_gate" -eq 0 ] && { [ "$_runs" -eq 0 ] || [ ! -f "$_pre" ] ||
    ! LC_ALL=C grep -qF -e '# >>> murvel pre-commit >>>' -e 'murvel-precommit' -- "$_pre" 2>/dev/null; }; then
    echo "[murvel] Commit not gated: the pre-commit hook git runs ($_pre) no longer holds murvel's block — run murvel setup hooks" >&2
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

// A script's text with the parts both scripts share put in.
std::string expanded(std::string_view script) {
  std::string text = text::replace_all(script, "__MURVEL_INSTALL__", INSTALL_HINT_LINE);
  return text::replace_all(text, "__MURVEL_SKIP_FUNCTIONS__", SKIP_MARKER_FUNCTIONS);
}

}  // namespace

bool is_own_script(const std::string& path, std::string_view own_text) {
  try {
    std::optional<std::string> content = fs::read_regular(path, fs::CONFIG_MAX);
    return content && *content == own_text;
  } catch (const std::exception&) {
    return false;
  }
}

bool is_murvel_gate_script(std::string_view content) {
  const std::string own = expanded(PRE_COMMIT_SCRIPT);
  // The text between the version placeholders must match byte for byte; a
  // version is one run of the characters a version string is made of.
  const std::string_view placeholder = VERSION_PLACEHOLDER;
  std::size_t from = 0, at = 0;
  for (;;) {
    const std::size_t next = own.find(placeholder, from);
    const std::string_view piece =
        std::string_view(own).substr(from, next == std::string::npos ? std::string::npos : next - from);
    if (content.substr(at, piece.size()) != piece) return false;
    at += piece.size();
    if (next == std::string::npos) return at == content.size();
    const std::size_t start = at;
    while (at < content.size() && (std::isalnum(static_cast<unsigned char>(content[at])) || content[at] == '.' ||
                                   content[at] == '-' || content[at] == '+' || content[at] == '_'))
      ++at;
    if (at == start) return false;
    from = next + placeholder.size();
  }
}

bool is_other_versions_gate_script(std::string_view content) {
  // The first lines of the script up to its version line, as every version
  // wrote them.
  constexpr std::string_view header = "# murvel pre-commit attestation gate (generated by murvel ";
  constexpr std::string_view version_key = "\nMURVEL_HOOK_VERSION=\"";
  const std::size_t head = content.find(header);
  if (head == std::string_view::npos || head > 64) return false;
  const std::size_t key = content.find(version_key);
  if (key == std::string_view::npos) return false;
  const std::size_t start = key + version_key.size();
  const std::size_t end = content.find('"', start);
  if (end == std::string_view::npos || end == start) return false;
  return content.substr(start, end - start) != std::string_view(MURVEL_VERSION);
}

std::vector<std::string> refusal_lines(const Refusal& refusal) {
  std::vector<std::string> lines = {"", "  ✦ murvel · " + refusal.title, std::string(RULE_LINE)};
  for (const std::string& fact : refusal.facts) lines.push_back("  " + fact);
  lines.emplace_back();
  for (const std::string& hint : refusal.hints) lines.push_back("  " + hint);
  lines.emplace_back();
  return lines;
}

Refusal attestation_required(std::string_view hash, bool own_files) {
  Refusal refusal{"attestation required",
                  {"hash: " + std::string(hash)},
                  {"Human ✧ murvel attest  (or SKIP_ATTESTATION=1 git commit ...)",
                   "Agent ✧ create " + paths::commit_attestation(std::filesystem::path()).string() +
                       " (see: murvel attest --example)"}};
  if (own_files) refusal.hints.push_back("Note  ✧ " + std::string(OWN_FILES_NOTE));
  return refusal;
}

Refusal attestation_invalid() {
  return {"attestation invalid",
          {"missing key: " + std::string(attestation_fields::STAGED_DIFF_HASH)},
          {"See: murvel attest --example"}};
}

Refusal attestation_not_a_file(std::string_view why) {
  return {
      "attestation unreadable", {std::string(why)}, {"Replace it with a regular file (see: murvel attest --example)"}};
}

Refusal attestation_not_yaml(std::string_view why) {
  return {"attestation unreadable",
          {paths::commit_attestation(std::filesystem::path()).string() + ": " + std::string(why)},
          {"Rewrite it as YAML (see: murvel attest --example), or write it with murvel attest"}};
}

Refusal attestation_hash_unclear(std::string_view first_line_start, const std::optional<std::string>& yaml_start) {
  const std::string yaml_hash = yaml_start ? *yaml_start + "..." : std::string("none");
  return {"attestation hash unclear",
          {"first hash line: " + std::string(first_line_start) + "...", "YAML hash:       " + yaml_hash},
          {"Write the hash once, as " + std::string(attestation_fields::STAGED_DIFF_HASH) +
           ": <hash> on a line of its own"}};
}

Refusal attestation_fields_invalid(const std::vector<std::string>& errors) {
  Refusal refusal{"attestation fields invalid", {}, {"Skip field validation: MURVEL_NO_VERIFY=1 git commit ..."}};
  for (const std::string& error : errors) refusal.facts.push_back("✘ " + error);
  return refusal;
}

void adopt_hook_stderr() {
  if (::fcntl(3, F_GETFD) == -1) return;
  ::dup2(3, STDERR_FILENO);
  ::close(3);
}

void echo(std::string_view line, bool err) {
  std::FILE* f = err ? stderr : stdout;
  std::fwrite(line.data(), 1, line.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
}

std::string attestation_pre_commit_script() {
  return text::replace_all(expanded(PRE_COMMIT_SCRIPT), VERSION_PLACEHOLDER, MURVEL_VERSION);
}

std::string post_commit_upload_script() { return expanded(POST_COMMIT_SCRIPT); }

}  // namespace murvel::scripts
