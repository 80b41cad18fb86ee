#include "murvel/hooks/scripts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

#include "murvel/core/fs.hpp"
#include "murvel/core/text.hpp"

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

}  // namespace

std::string detail::expanded(std::string_view script) {
  std::string text = text::replace_all(script, "__MURVEL_INSTALL__", INSTALL_HINT_LINE);
  return text::replace_all(text, "__MURVEL_SKIP_FUNCTIONS__", SKIP_MARKER_FUNCTIONS);
}

bool is_own_script(const std::string& path, std::string_view own_text) {
  try {
    std::optional<std::string> content = fs::read_regular(path, fs::CONFIG_MAX);
    return content && *content == own_text;
  } catch (const std::exception&) {
    return false;
  }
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

}  // namespace murvel::scripts
