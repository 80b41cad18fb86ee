// What murvel reads of a repository's git state: where its git folder is,
// HEAD and its refs and reflog straight from the files, so that a hook does
// not start git for an answer already on disk, and HEAD's commit and tree or
// the index's tree where only git can tell. Every reader of the files answers
// nothing when the layout is anything but the plain one (a `.git` folder at
// the root, no GIT_DIR or similar in the environment, refs in files): the
// caller then asks git.
//
// What murvel keeps beside git's own files has modules of its own: the
// gate's copy of the index and its diff (index_snapshot), the gate's note and
// copies of the attestation (gate_copies), the post-commit steps' record
// (handled_record), the skip marker's attempts (skip_marker) and what /proc
// tells of the processes involved (process_facts).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murvel/core/fs.hpp"

namespace murvel::git_files {

namespace stdfs = std::filesystem;

// <root>/.git when it is a folder and nothing in the environment points git
// elsewhere.
std::optional<stdfs::path> plain_git_dir(const stdfs::path& root);

// The git folder of this checkout's own HEAD, index and reflog, where the
// gate keeps its note and copies: plain_git_dir, or for a linked worktree
// the folder its `.git` file names under the main repository's `worktrees`
// (nothing for any other `.git` file).
std::optional<stdfs::path> gate_git_dir(const stdfs::path& root);

// The info/exclude file git reads for every checkout of the repository at
// `root` (the main checkout and each linked worktree): the one in the
// common git folder. Read from the files where the layout is plain_git_dir's
// or gate_git_dir's, else asked of git; nothing when neither tells.
std::optional<stdfs::path> shared_exclude_file(const stdfs::path& root);

// A branch name git would take as it stands (no "..", no control
// characters, nothing its ref rules might refuse).
bool is_plain_ref_name(std::string_view name);

// The commit HEAD names, resolved as git does: a detached HEAD, or the ref
// HEAD names, followed through symbolic refs, each a loose file or else an
// entry of packed-refs. Nothing for an unborn branch, a ref git would not
// take as it stands, or another ref storage.
std::optional<std::string> head_commit(const stdfs::path& root);

// The ref HEAD names in the git folder `git_dir`, as its HEAD file says:
// "refs/heads/<name>" for a branch of a plain name, "HEAD" when detached.
// Nothing for any other content or a file that cannot be read.
std::optional<std::string> head_ref_in(const stdfs::path& git_dir);

// The last line of HEAD's reflog in `git_dir`, the gate's git folder a run
// worked out once (commit_facts), read anew on each call and always whole
// (up to 1 MiB; nothing for a longer one): the commit HEAD moved from, the
// one it moved to, and the message after the tab (e.g. "commit: Fix the
// parser").
struct HeadMove {
  std::string from;
  std::string to;
  std::string message;
};
std::optional<HeadMove> last_head_move_in(const stdfs::path& git_dir);

// Whether HEAD's reflog in `git_dir` cannot tell the last move at all: git
// keeps none (core.logAllRefUpdates false, no logs/HEAD, or an empty one),
// or its last line is longer than last_head_move_in reads. The caller then
// finds the commit another way or says it cannot tell.
bool head_moves_untold(const stdfs::path& git_dir);

// The commits that replaced `replaced` the way `git commit --amend` does,
// for where HEAD's reflog does not tell: among `recent` (lines "<commit>
// <tree> <parents...>" as `git log --format='%H %T %P'` writes them, newest
// first), the newest one that is not `replaced`, holds `tree` (any tree
// when it is empty) and has
// exactly `replaced`'s parents, while `replaced` itself is not among them
// (it left the branch). Nothing when git cannot tell `replaced`'s parents.
std::optional<std::string> replacement_of(const stdfs::path& root, const std::vector<std::string>& recent,
                                          const std::string& replaced, const std::string& tree);

// Whether a message of HEAD's reflog names a commit a `git commit` made:
// its own ("commit: ...", "commit (amend): ...", ...), or the
// `git commit --amend` a rebase runs for a `reword` (it runs the pre-commit
// hook), which git writes with the rebase's words ("rebase (reword): ...").
// A reword git picks itself before that amend reads the same, but moves
// from another HEAD than the amend's hooks see.
bool made_by_git_commit(std::string_view reflog_message);

// Whether a message of HEAD's reflog names a commit git made with no
// pre-commit hook: "revert: ...", "cherry-pick: ...", or a sequencer's step
// "<action> (pick|reword|edit|squash|fixup|merge|continue): ..." (the action
// "rebase", "rebase -i", "pull --rebase", ...). A `git commit`'s messages
// ("commit:", "commit (amend):", "commit (cherry-pick):", ...) and moves that
// make no commit (checkout, reset, merge) are not.
bool made_by_git_command(std::string_view reflog_message);

// The tree git would make a commit of from the index now (`git write-tree`,
// which honours the GIT_INDEX_FILE a commit hook runs with); nothing when git
// cannot tell (an index with conflicts, no git).
std::optional<std::string> index_tree(const stdfs::path& root);

// HEAD as git sees it, in one git run: the commit, its tree and its parents
// (none for a root commit). Nothing on an unborn branch or when git fails.
struct HeadShape {
  std::string commit;
  std::string tree;
  std::vector<std::string> parents;
};
std::optional<HeadShape> head_shape(const stdfs::path& root);

// 40 (SHA-1) or 64 (SHA-256) lower-case hex digits: an object name as git
// writes it in its files.
bool is_object_name(std::string_view s);
// At least one lower-case hex digit and nothing else.
bool is_lower_hex(std::string_view s);

// The last `limit` bytes of a regular file (a reflog, a note murvel keeps in
// the git folder) without reading the rest; `whole` tells whether that is
// all of it. Nothing when it cannot be read.
std::optional<std::string> read_tail(const stdfs::path& path, std::size_t limit, bool& whole);

// The commits HEAD's reflog, in the gate's git folder `git_dir` (see
// last_head_move_in), shows made by `git commit --amend` among its latest few
// hundred lines, each with the commit it replaced (a later line for the same
// commit wins).
std::map<std::string, std::string> recent_amends_in(const stdfs::path& git_dir);
// The same, from the reflog of the one branch `branch` ("feature", not
// "refs/heads/feature") in the common git folder `common_dir`: a branch's
// reflog stays when the linked worktree that amended a commit on it is
// removed with its HEAD's. Nothing when the branch has no reflog there
// (deleted or renamed since, never logged) or its name is not a plain one.
std::optional<std::map<std::string, std::string>> branch_amends_in(const stdfs::path& common_dir,
                                                                   std::string_view branch);
// The same from the reflogs of every branch (logs/refs/heads/...), for what
// does not say its branch: one read per branch.
std::map<std::string, std::string> every_branch_amends_in(const stdfs::path& common_dir);

// When the loose object `name` of the repository whose checkout's git
// folder is `git_dir` (see last_head_move_in) was written, in seconds since
// the epoch, as its file says. Nothing for an object git keeps packed (or
// elsewhere: GIT_OBJECT_DIRECTORY), a name that is not an object name, or a
// file that cannot be read.
std::optional<double> loose_object_written(const stdfs::path& git_dir, std::string_view name);

// The moves of HEAD's reflog in the gate's git folder `git_dir` among its
// latest few hundred lines, oldest first, each with when it was made
// (seconds since the epoch, as git wrote it). A line that does not read as
// git writes them is left out.
struct TimedHeadMove {
  HeadMove move;
  std::int64_t time = 0;
};
std::vector<TimedHeadMove> recent_head_moves_in(const stdfs::path& git_dir);

}  // namespace murvel::git_files
