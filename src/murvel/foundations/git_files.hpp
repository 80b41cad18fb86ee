// What murvel reads of a repository's git state straight from its files, so
// that a hook does not start git for an answer already on disk. Every reader
// answers nothing when the layout is anything but the plain one (a `.git`
// folder at the root, no GIT_DIR or similar in the environment, refs in files):
// the caller then asks git.
#pragma once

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

// A branch name git would take as it stands (no "..", no control
// characters, nothing its ref rules might refuse).
bool is_plain_ref_name(std::string_view name);

// The commit HEAD names, resolved as git does: a detached HEAD, or the ref
// HEAD names, followed through symbolic refs, each a loose file or else an
// entry of packed-refs. Nothing for an unborn branch, a ref git would not
// take as it stands, or another ref storage.
std::optional<std::string> head_commit(const stdfs::path& root);

// The last line of HEAD's reflog: the commit HEAD moved from, the one it
// moved to, and the message after the tab (e.g. "commit: Fix the parser").
struct HeadMove {
  std::string from;
  std::string to;
  std::string message;
};
std::optional<HeadMove> last_head_move(const stdfs::path& root);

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

// The HEAD a commit is made on ("none" on an unborn branch) and the tree it
// is made of.
struct GateView {
  std::string head;
  std::string tree;
  bool operator==(const GateView&) const = default;
};

// The gate's one look at the commit about to be made: the commit HEAD
// names, the hash of the staged diff against it, with the pins of the staged
// diff (the hash `murvel attest` gives for the same index), and the tree git
// writes of the same index (`git write-tree`). Both read one private copy of
// the index (GIT_INDEX_FILE honoured), so what was hashed and what the note
// and the copy name is that one tree, whatever the index holds a moment
// later; where no copy can be made, the diff is of HEAD against the tree
// written first. `touched` tells whether the diff changes the path `watched`
// (relative to the repository root).
// Nothing when git cannot write a tree (an index with conflicts); throws
// groundwork::StagedDiffError when the diff fails and process::StartError
// when git cannot be started.
struct GatedDiff {
  GateView view;
  std::string hash;
  bool touched = false;
};
std::optional<GatedDiff> gated_diff(const stdfs::path& root, std::string_view watched);

// The copies of the index (made by gated_diff in the gate's git folder) that
// gates killed before they removed them (Ctrl-C, SIGTERM, SIGKILL, a power
// cut) left behind, removed with git's lock beside each: only once a copy is
// provably abandoned, its process gone (the pid free, or held by a process
// that started at another time) or the copy changed before the last boot or
// over a day ago. A live gate's copy is never removed. Returns the copies
// removed, for the gate to tell; best-effort.
std::vector<stdfs::path> remove_abandoned_index_copies(const stdfs::path& root);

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
// diff the gate hashed, see gated_diff) without reading them again; an empty view removes
// any older note.
void note_attested(const stdfs::path& root, std::string_view diff_hash);
void note_attested(const stdfs::path& root, std::string_view diff_hash, const std::optional<GateView>& view);
std::optional<std::string> attested_commit(const stdfs::path& root, std::string_view diff_hash);

// The gate's own copy of the attestation it let through, kept in
// <git dir>/murvel-attested.d/ as `<HEAD>-<tree>-<digest>.yaml`: the HEAD the
// commit is made on ("none" on an unborn branch), the tree the gate hashed
// the diff of, and the start of the SHA-256 of the copy's bytes, so that two
// gates that let two attestations through for one index never replace each
// other's copy. Beside it, `<same name>.note` holds the diff hash the gate
// computed, the full digest of the copy and when the gate ran (microseconds
// since the epoch; the same bytes let through again renew it): a copy is
// vouched for only by its note. The pending file can be rewritten by another
// session before the post-commit step runs; the copy cannot, and it names the
// one commit it may be filed under: a commit on that HEAD with that tree
// (whose diff is then the attested diff). Copies of gates whose commit never
// came go after a week; only files of the folder's own names are ever
// removed.
// Kept for `view` (the one gated_diff hashed); nothing without one. Returns
// what kept it from being written when the folder is not murvel's to write
// (a link, something that is not a folder), for the gate to tell; other
// failures are silent (best-effort: without a copy the pending file is filed
// by its diff).
std::optional<std::string> keep_attested_copy(const stdfs::path& root, std::string_view content,
                                              std::string_view diff_hash, const std::optional<GateView>& view);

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
// waiting, and a copy that fits such a commit is its alone. Several copies
// of one commit (gates on one index) all come back.
std::vector<AttestedCopy> attested_copies(const stdfs::path& root, int max_commits = 20);
// Whether the copies folder is a real folder holding a copy.
bool attested_copies_waiting(const stdfs::path& root);
// Moves a copy and its note out of the copies' names, beside them, with
// `.set-aside` added: never filed nor pruned after that. Returns the copy's
// new path; throws std::system_error when it cannot be moved. Only a regular
// file of the copies folder is moved.
stdfs::path set_aside_copy(const stdfs::path& root, const AttestedCopy& copy);

// What the post-commit steps and the syncs have handled, kept in
// <git dir>/murvel-handled: for each commit, the SHA-256 of the pending
// attestation file as it stood when a step first handled the commit, or
// nothing when there was none. An attestation whose bytes differ from that
// was written after the commit's own step had run, so it is never the
// commit's. Best-effort and bounded (the latest few hundred commits); a
// line that is not such an entry is ignored. git runs the post-commit hook
// for every `git commit` (with --no-verify or --amend too), for cherry-picks,
// reverts and the commits of a rebase, but not for the commit `git merge`
// makes by itself nor for `git am`; a sync notes the HEAD it saw as well.
void note_handled(const stdfs::path& root, std::string_view commit, std::string_view pending_digest);
// Commit -> the digest first noted for it ("" for no pending file).
std::map<std::string, std::string> handled_commits(const stdfs::path& root);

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
std::optional<TreeMismatch> attested_tree_mismatch(const stdfs::path& root);

// The skip marker (.murvel/.skip-marker) holds one line for each commit
// attempt made with SKIP_ATTESTATION=1 whose skip is not logged yet:
//   head <HEAD> tree <tree>[ git <pid> <start>[ commit <commit>]]
// the HEAD the commit is made on ("none" on an unborn branch), the tree the
// index holds ("unknown" when git cannot write one) and, when /proc tells,
// the git process that makes the commit (its pid and start time): an attempt
// whose git still runs may still become a commit, and its post-commit step
// logs it; one whose git has ended never will. A post-commit step that could
// not log its commit names it at the end of its line, for a later step to
// log. A line "done <attempt line>" settles that attempt (the hook scripts
// append it, as they cannot replace the file in one step); an older murvel's
// two lines "head <HEAD>" and "tree <tree>" are one attempt. Lines are added
// and settled under the lock paths::skip_marker_lock names, by murvel and by
// the scripts alike.
struct SkipAttempt {
  std::string head;
  std::string tree;
  std::string owner;   // "<pid> <start>" of its git process; empty when unknown
  std::string commit;  // the commit its git made, when its step could not log it
  // The attempt's line in the marker, without its line end.
  std::string line() const;
  bool operator==(const SkipAttempt&) const = default;
};
// The attempt of the commit about to be made here: HEAD, the index's tree
// and committing_git().
SkipAttempt skip_attempt(const stdfs::path& root);
// The attempts a marker's `content` holds that no "done" line settles, in
// their order, each once. Lines of any other shape (names that are not
// object names, a pid that is no number) are passed over. An empty marker
// (written by the oldest hook scripts) holds none: its callers read it as
// naming HEAD.
std::vector<SkipAttempt> skip_attempts(std::string_view content);
// The marker's text for `attempts`, one line each.
std::string skip_marker_text(const std::vector<SkipAttempt>& attempts);

// The git process this process runs under: its nearest ancestor named
// "git" (a hook's git runs the hook through a shell or two), as
// "<pid> <start>"; nothing when /proc cannot tell or there is none (a
// command run by hand).
std::optional<std::string> committing_git();
// Whether the git process an attempt names still runs. `Unknown` when /proc
// cannot tell (or the owner text is not "<pid> <start>").
enum class GitProcess { Running, Ended, Unknown };
GitProcess git_process_state(std::string_view owner);

// The commit made for `attempt`, among HEAD's last `max_commits` moves and
// the branch's last `max_commits` commits: one HEAD moved to from the
// attempt's HEAD by a commit (an amend of it too) with the attempt's tree,
// else a commit of the branch made on the attempt's HEAD with that tree (a
// tree git could not name matches any; with `any_tree`, so does every tree).
// Nothing when none is (the attempt is under way, or was aborted) or git
// cannot tell.
std::optional<std::string> skip_attempt_commit(const stdfs::path& root, const SkipAttempt& attempt,
                                               int max_commits = 20, bool any_tree = false);
// Whether a gate let an attestation through for a commit on `head`: a copy
// of it made on that HEAD waits in the copies folder (see keep_attested_copy).
bool gate_copy_waiting(const stdfs::path& root, std::string_view head);

}  // namespace murvel::git_files
