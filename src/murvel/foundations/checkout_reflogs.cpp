/*
 * Finds a repository's checkouts from the git folder of one of them, then reduces their reflog
 * moves to a set of commits. every_checkout pairs each folder with its root and moves;
 * commits_made_here reads no files and keeps the targets of the moves made_here accepts.
 */
#include "murvel/foundations/checkout_reflogs.hpp"

#include <exception>
#include <system_error>

#include "murvel/core/fs.hpp"
#include "murvel/core/text.hpp"

namespace murvel::checkout_reflogs {

namespace {

// The root a linked worktree's folder names in its `gitdir` file
// ("<root>/.git"), when that `.git` is there; empty otherwise.
stdfs::path worktree_root(const stdfs::path& dir) {
  std::optional<std::string> named = fs::read_prefix(dir / "gitdir", 4096);
  if (!named) return {};
  stdfs::path dot_git(text::strip(*named));
  if (dot_git.empty()) return {};
  // A relative entry counts from the worktree's folder, not the process's current directory.
  if (dot_git.is_relative()) dot_git = dir / dot_git;
  dot_git = dot_git.lexically_normal();
  // A linked worktree's `.git` is a plain file, so a folder or a link there yields no root.
  if (!fs::is_regular_file_nofollow(dot_git)) return {};
  return dot_git.parent_path();
}

}  // namespace

std::vector<Checkout> every_checkout(const stdfs::path& git_dir) {
  std::vector<Checkout> out;
  try {
    std::error_code ec;
    // A linked worktree's folder is <common>/worktrees/<name>, and names its
    // common folder (git_files::gate_git_dir).
    const stdfs::path common = stdfs::exists(git_dir / "commondir", ec) ? git_dir.parent_path().parent_path() : git_dir;
    // From /r/.git/worktrees/w, two parents up give /r/.git and so the root /r; a common folder
    // not named .git gets an empty root.
    out.push_back({common, common.filename() == ".git" ? common.parent_path() : stdfs::path(),
                   git_files::recent_head_moves_in(common)});
    const stdfs::path listed = common / "worktrees";
    if (!stdfs::is_directory(stdfs::symlink_status(listed, ec))) return out;
    for (stdfs::directory_iterator it(listed, ec), end; !ec && it != end; it.increment(ec)) {
      const stdfs::path dir = it->path();
      if (!stdfs::is_directory(stdfs::symlink_status(dir, ec))) continue;
      out.push_back({dir, worktree_root(dir), git_files::recent_head_moves_in(dir)});
    }
  } catch (const std::exception&) {
    // best-effort: the checkouts found so far
  }
  return out;
}

bool made_here(std::string_view message) {
  return git_files::made_by_git_commit(message) || git_files::made_by_git_command(message);
}

std::optional<std::set<std::string>> commits_made_here(const std::vector<Checkout>& checkouts) {
  std::set<std::string> made;
  bool told = false;
  for (const Checkout& checkout : checkouts) {
    // A move of any kind shows that a reflog was read, so an empty set means no commit among those
    // moves, not "unknown".
    told = told || !checkout.moves.empty();
    for (const git_files::TimedHeadMove& line : checkout.moves)
      if (made_here(line.move.message)) made.insert(line.move.to);
  }
  if (!told) return std::nullopt;
  return made;
}

}  // namespace murvel::checkout_reflogs
