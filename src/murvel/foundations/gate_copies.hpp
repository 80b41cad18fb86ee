// What a passing pre-commit gate leaves in the gate's git folder
// (git_files::gate_git_dir) for the post-commit step, and how that step reads
// it back: the gate's note of the attestation it let through
// (murvel-attested: its hash, HEAD and the tree), and the gate's own copy of
// that attestation with a note vouching for it (murvel-attested.d/). Both
// name the HEAD and the tree the gate hashed the diff of
// (index_snapshot::GateView), so that a commit is given only an attestation
// made for its very diff.
//
// Every function takes the run's CommitFacts: the gate and the post-commit
// step work the git folder out once for the run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murvel/foundations/commit_facts.hpp"
#include "murvel/foundations/index_snapshot.hpp"

namespace murvel::gate_copies {

namespace stdfs = std::filesystem;
using commit_facts::CommitFacts;

// The pre-commit gate's note of the attestation it let through: its hash, the
// commit HEAD named then and the tree the index held. After the commit,
// `attested_commit` gives the commit that note belongs to only when HEAD is a
// commit made right on top of that HEAD (the reflog shows a plain commit, not
// an amend or a merge) whose tree is the one the gate saw: then the commit's
// diff is the attested diff. Nothing otherwise (another commit made without
// the gate, an aborted commit followed by another), and the caller finds the
// commit by its diff. Both are best-effort: a note that cannot be written is
// no note.
// With `view`, the note is written for that HEAD and tree (the ones whose
// diff the gate hashed, see index_snapshot::gated_diff) without reading them
// again; an empty view removes any older note. Without, HEAD and the index's
// tree are read now.
void note_attested(const CommitFacts& facts, std::string_view diff_hash);
void note_attested(const CommitFacts& facts, std::string_view diff_hash,
                   const std::optional<index_snapshot::GateView>& view);
std::optional<std::string> attested_commit(const CommitFacts& facts, std::string_view diff_hash);

// The gate's own copy of the attestation it let through (with who makes the
// commit, as the gate's session knows it, which the shared pending file
// never takes), kept in
// <git dir>/murvel-attested.d/ as `<HEAD>-<tree>-<digest>.yaml`: the HEAD the
// commit is made on ("none" on an unborn branch), the tree the gate hashed
// the diff of, and the start of the SHA-256 of the copy's bytes, so that two
// gates that let two attestations through for one index never replace each
// other's copy. Beside it, `<same name>.note` holds the diff hash the gate
// computed, the full digest of the copy and when the gate ran (microseconds
// since the epoch; the same bytes let through again renew it), then the git
// process the gate ran under, when it ran under one, and for a linked
// worktree's copy kept in its main checkout (below) the ref HEAD named
// ("refs/heads/<branch>", or "HEAD" when detached): a copy is vouched for
// only by its note. The pending file can be rewritten by another
// session before the post-commit step runs; the copy cannot, and it names the
// one commit it may be filed under: a commit on that HEAD with that tree
// (whose diff is then the attested diff). Copies of gates whose commit never
// came go after a week; only files of the folder's own names are ever
// removed. A linked worktree whose records are kept in its main checkout
// (repository::records_root) keeps its copies in the main checkout's git
// folder instead, in murvel-attested.d/worktrees/<name>-<id> (the id, in
// the worktree's own git folder as murvel-worktree-id, tells a worktree
// added again under the same name from the one removed): removing the
// worktree does not delete them. Copies an older version kept in the
// worktree's own git folder are read there as before.
// Kept for `view` (the one index_snapshot::gated_diff hashed); nothing without one. Returns
// what kept it from being written when the folder is not murvel's to write
// (a link, something that is not a folder), for the gate to tell; other
// failures are silent (best-effort: without a copy the pending file is filed
// by its diff).
// With `kept`, the copy's path is put there once it is written.
std::optional<std::string> keep_attested_copy(const CommitFacts& facts, std::string_view content,
                                              std::string_view diff_hash,
                                              const std::optional<index_snapshot::GateView>& view,
                                              std::optional<stdfs::path>* kept = nullptr);

struct AttestedCopy {
  stdfs::path path;     // the copy's file
  std::string content;  // its bytes
  std::string commit;   // the commit it belongs to
  // Whether the copy's note vouches for it: the note is there and names the
  // copy's very bytes. When not, `problem` says why. `noted_hash` is the diff
  // hash the gate computed, which the copy's own hash must be.
  bool vouched = false;
  std::string problem;
  std::string noted_hash;
  // The HEAD the gate ran on and, as its note says, when (microseconds since
  // the epoch; nothing for a note without the time, as older versions wrote,
  // or no note at all).
  std::string gate_head;
  std::optional<std::int64_t> gated_at;
  // The git process the gate ran under ("<pid> <start>",
  // process_facts::committing_git), as its note says: the copy belongs to
  // the commit that git process made, and to no other. Nothing for a gate
  // run by hand, or a note an older version wrote.
  std::optional<std::string> git;
  // For a commit made by `git commit --amend`: the commit it replaced, on
  // which its gate ran. The copy then attests the change staged against that
  // commit, not the amend's diff against its parent.
  std::optional<std::string> replaced;
};
// The copies that belong to one of the last `max_commits` commits (a copy
// made on the commit's first parent, or on nothing for a root commit, with
// the commit's tree; for a commit HEAD's reflog shows made by
// `git commit --amend`, one made on the commit it replaced, wherever the
// amend now sits), oldest commit first: another session's commit may land
// between a commit and its post-commit step. The commits that amends among
// them replaced count too, just before their amend: an amend made before
// the post-commit step of the commit it replaced leaves that commit's copy
// waiting, and a copy that fits such a commit is its alone. In a
// post-commit step, the step's own commit (CommitFacts::step_commit) counts
// too, however many commits landed on it, as the oldest. Only a commit made
// in this repository counts (checkout_reflogs::commits_made_here: a
// checkout's HEAD reflog shows it made by `git commit` or git's own
// committing commands): one that came in from another clone (fetch, pull,
// a merge of its commits) with the same change on the same HEAD takes no
// copy; where no reflog tells, every commit counts. Several copies of one
// commit (gates on one index) all come back.
std::vector<AttestedCopy> attested_copies(const CommitFacts& facts, int max_commits = 20);
// The same look, with what else it tells:
// - `untold`: copies wait, but git could not list the recent commits (it
//   failed, was killed or ran out of time), so which commit each is for
//   cannot be told: `copies` is then empty;
// - `other_tree`: the copies no such commit takes whose gate's HEAD a recent
//   commit was made on with another tree (a file staged after the gate, or a
//   commit refused after it and another made there), each with `commit` set
//   to the newest such commit.
// With `further_back` (a sync's look, not a post-commit step's), a copy
// whose HEAD no commit of those takes is looked for further back too: the
// one commit made here on the way from its HEAD to HEAD made on that HEAD
// with its tree, however many commits came after it (its step never ran:
// the hooks were away, or it was killed), counted as the oldest.
struct CopiesFound {
  std::vector<AttestedCopy> copies;
  std::vector<AttestedCopy> other_tree;
  bool untold = false;
};
CopiesFound find_attested_copies(const CommitFacts& facts, int max_commits = 20, bool further_back = false);
// Whether one of the copies folders is a real folder holding a copy.
bool attested_copies_waiting(const CommitFacts& facts);
// The copies of this checkout's copies folders kept by gates that ran on
// `head` (nothing: on any HEAD), whatever their tree and whichever commit
// they fit (`commit` empty). Best-effort: none when nothing can be read.
std::vector<AttestedCopy> copies_made_on(const CommitFacts& facts, const std::optional<std::string>& head);

// The copies that the gates of linked worktrees removed since kept for the
// records of `facts`' checkout, each with the commits it may belong to:
// those made on its HEAD with its tree, on the way from it to any ref or
// any worktree's HEAD, and those `git commit --amend` made of its HEAD with
// its tree as the reflog of the branch its gate ran on (which its note
// names) shows in the common git folder (the worktree's own HEAD reflog
// went with it), still on such a way. Only that branch's reflog is read,
// however many branches there are; a note that names no branch (an older
// version's, or one that cannot be read) has every branch's read. `commit` names the one when there is
// exactly one, with `replaced` set to the copy's HEAD for an amend. An amend
// made on a detached HEAD, or on another branch than the gate's, is not
// told apart.
// A removed worktree's folder left empty goes (when its last copy is filed
// or removed, or when it is found empty).
struct RemovedWorktreeCopy {
  AttestedCopy copy;
  std::vector<std::string> commits;
  std::string worktree;  // the removed worktree's name
  // The branch its gate ran on when that has no reflog left to show an
  // amend (deleted or renamed since); empty otherwise.
  std::string lost_branch;
};
std::vector<RemovedWorktreeCopy> removed_worktree_copies(const CommitFacts& facts);
bool removed_worktree_copies_waiting(const CommitFacts& facts);
// Removes a copy that was filed, with its note: only a regular file of one
// of the copies folders above. A removed worktree's folder it leaves empty
// goes with it.
void remove_copy(const CommitFacts& facts, const stdfs::path& copy);
// Moves a copy and its note out of the copies' names, beside them, with
// `.set-aside` added: never filed nor pruned after that. Returns the copy's
// new path; throws std::system_error when it cannot be moved. Only a regular
// file of one of the copies folders is moved.
stdfs::path set_aside_copy(const CommitFacts& facts, const AttestedCopy& copy);

// When HEAD is a commit made on a HEAD the gate let an attestation through
// for, but HEAD's tree is not the tree the gate saw (the index was changed
// between the gate and git's write): the tree the gate saw. Nothing
// otherwise.
struct TreeMismatch {
  std::string commit;
  std::string commit_tree;
  std::string attested_tree;
};
// No mismatch is told when a copy of the gate holds the commit's own tree.
std::optional<TreeMismatch> attested_tree_mismatch(const CommitFacts& facts);

}  // namespace murvel::gate_copies
