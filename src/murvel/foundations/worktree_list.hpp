// Listings of a git working tree: the files with uncommitted changes, their
// status against HEAD or in the index, the uncommitted and staged diff texts,
// and the repository-relative form of a path.
//
// Best-effort and read-only: nothing here writes, prints or logs, and a git
// that cannot be started, fails, or runs past its time limit gives the empty
// answer (an empty list or mapping, or no text).
//
// Paths are exactly the names git holds: git is asked for NUL-separated
// output, so names with spaces, quotes, newlines or characters outside ASCII
// come back unquoted, and a backslash stays a backslash (it is an ordinary
// file-name character here).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "murvel/foundations/git_run.hpp"

namespace murvel::worktree_list {

namespace stdfs = std::filesystem;

// Time limit of every git run of the listings; on expiry git's whole process
// group is killed (an external diff or textconv helper included).
inline constexpr std::chrono::seconds GIT_TIME_LIMIT = git_run::TIME_LIMIT;

// Path -> one-letter status ("M", "A" or "D"), in insertion order, each path
// once.
using StatusMap = std::vector<std::pair<std::string, std::string>>;

// Sorted (by code point) paths with staged, unstaged or untracked changes.
std::vector<std::string> get_uncommitted_files(const stdfs::path& repo_root);
// Every change against HEAD, then the untracked files as "A".
StatusMap get_uncommitted_files_with_status(const stdfs::path& repo_root);
// The changes in the index only; untracked files are not included.
StatusMap get_staged_files_with_status(const stdfs::path& repo_root);
// `git diff HEAD` / `git diff --staged` as text (undecodable bytes become
// U+FFFD, CR LF becomes LF, surrounding whitespace trimmed); nothing when
// that leaves no text.
std::optional<std::string> get_uncommitted_diff(const stdfs::path& repo_root);
std::optional<std::string> get_staged_diff(const stdfs::path& repo_root);

// `filepath` relative to `repo_root` when it is an absolute path under it
// (compared lexically, links not resolved), then normalised lexically:
// repeated "/" collapsed, "." dropped, "x/.." cancelled, "" -> ".".
std::string normalize_filepath(std::string_view filepath, const stdfs::path& repo_root);

// --- the pieces the listings are built from (also used by the impact engine)

// The NUL-separated names of `git <args>` (args ask for -z output), decoded
// as UTF-8 with U+FFFD for undecodable bytes; empty names dropped.
std::vector<std::string> git_names(const std::vector<std::string>& args, const stdfs::path& cwd,
                                   std::chrono::milliseconds limit = GIT_TIME_LIMIT);

}  // namespace murvel::worktree_list
