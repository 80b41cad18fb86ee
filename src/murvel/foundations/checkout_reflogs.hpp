// Every checkout of a repository, and what each one's HEAD reflog tells of
// the commits made there. HEAD's reflog is a checkout's own (the main
// checkout's <common>/logs/HEAD, a linked worktree's <common>/worktrees/
// <name>/logs/HEAD): a commit made in one checkout shows in that one alone,
// however many checkouts the repository has. A commit that came in from
// another clone (fetch, pull, a merge of it) shows in none as made: the
// reflog names those moves "pull: Fast-forward", "merge ...", "reset: ...".
//
// Read from the files only, in the plain layouts git_files reads (a `.git`
// folder, or a linked worktree's `.git` file naming its folder under
// <common>/worktrees); nothing for any other. Best-effort: never throws.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "murvel/foundations/git_files.hpp"

namespace murvel::checkout_reflogs {

namespace stdfs = std::filesystem;

// One checkout: its own git folder (git_files::gate_git_dir's answer for
// it), its root (empty when its folder does not name one that holds it), and
// the latest moves of its HEAD's reflog, oldest first
// (git_files::recent_head_moves_in).
struct Checkout {
  stdfs::path git_dir;
  stdfs::path root;
  std::vector<git_files::TimedHeadMove> moves;
};

// Every checkout of the repository whose checkout's own git folder is
// `git_dir`: the main one first, then each linked worktree git still lists
// (<common>/worktrees/<name>, a real folder). A worktree removed since is in
// none.
std::vector<Checkout> every_checkout(const stdfs::path& git_dir);

// Whether a message of HEAD's reflog names a commit made in that checkout:
// by a `git commit` (git_files::made_by_git_commit) or by one of git's own
// commands that commit (git_files::made_by_git_command).
bool made_here(std::string_view reflog_message);

// The commits the checkouts' reflogs show made in the repository (made_here),
// among their latest moves. Nothing when no checkout keeps a reflog that
// tells a move (git keeps none, or the layout is not one read from the
// files): the caller then cannot tell.
std::optional<std::set<std::string>> commits_made_here(const std::vector<Checkout>& checkouts);

}  // namespace murvel::checkout_reflogs
