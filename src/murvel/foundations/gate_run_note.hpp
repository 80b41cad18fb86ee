// The note a passing gate run by a `git commit` leaves for that commit's own
// post-commit step. git runs the hooks of one commit in one git process, so
// the note is named after that process (its pid and start time,
// process_facts::committing_git): <git dir>/murvel-gated-<pid>-<start>. It
// holds the HEAD the gate ran on, the tree it let through, the gate's copy
// of the attestation it let through (gate_copies::keep_attested_copy) and
// when the gate ran. Another session's commit may land before the step
// runs, and another hand may amend the commit, so HEAD is not always the
// step's commit; this note and HEAD's reflog name it.
//
// Kept apart from the gate's copies (gate_copies): a copy is the attestation
// a gate let through for a HEAD and a tree, with who made the commit as the
// gate's session knew it; the note binds it to the git process whose commit
// it is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "murvel/foundations/commit_facts.hpp"
#include "murvel/foundations/index_snapshot.hpp"

namespace murvel::gate_run_note {

namespace stdfs = std::filesystem;
using commit_facts::CommitFacts;

// One gate run's note.
struct GateRun {
  std::string owner;                // the git process, "<pid> <start>"
  std::string head;                 // the HEAD the gate ran on, "none" on an unborn branch
  std::string tree;                 // the tree it let through
  std::optional<stdfs::path> copy;  // the copy it kept, when it kept one
  std::optional<std::int64_t> at;   // when it ran, microseconds since the epoch
};

// Writes the note of the git process the gate runs under, for `view` (the
// HEAD and tree whose diff the gate hashed) and the `copy` it kept. Before,
// the notes of git processes that have ended go (a commit git refused after
// its gate, by a commit-msg hook or a ref it could not lock), and with each
// one whose HEAD is still HEAD (its commit never came) the copy its gate
// kept, unless a running git's gate kept that very copy too: a refused
// commit's attestation, with who made it, is never another commit's. The
// note of one whose HEAD is another stays while its copy does: that copy
// may be its commit's yet, and a sync tells by the note that no step of
// that git came (ended_run_kept).
// Nothing when the gate runs under no git (`murvel check` by hand) or the
// checkout's git folder is not one murvel reads. Best-effort: never throws.
void note_gate_run(const CommitFacts& facts, const index_snapshot::GateView& view,
                   const std::optional<stdfs::path>& copy = std::nullopt);

// The note of the gate run of the git process this process runs under;
// nothing when there is none. Best-effort: never throws.
std::optional<GateRun> own_gate_run(const CommitFacts& facts);

// The notes of the gate runs whose git process still runs, as /proc tells,
// this process's own git's included. Best-effort.
std::vector<GateRun> live_gate_runs(const CommitFacts& facts);

// Whose of the copies at `copies` the gates kept for `commit` (each on
// `gate_head`) are, as the gate run notes tell:
// - Own: the gate of this process's own git kept copies[own]; in a commit's
//   post-commit step, the copy of the gate run whose commit git made;
// - OtherGits: `commit` is the one this process's own git made
//   (gated_commit), and none of them is its gate's: other gits' gates kept
//   them for commits git never made (the index held their tree when this
//   git made its commit);
// - Running: another git whose gate ran on `gate_head` still runs: which
//   commit is whose, that git's own post-commit step knows;
// - Unknown: none of these (a sync by hand, a gate run by hand, notes gone).
// Best-effort: Unknown when nothing can be read.
enum class Whose { Unknown, Own, OtherGits, Running };
struct CopiesOwner {
  Whose whose = Whose::Unknown;
  std::size_t own = 0;
};
CopiesOwner whose_copies(const CommitFacts& facts, const std::string& commit, const std::string& gate_head,
                         const std::vector<stdfs::path>& copies);

// The commit a post-commit step runs for, when the gate of its own
// `git commit` let an attestation through: the commit HEAD's reflog shows
// made on the HEAD the gate ran on, after it ran, whatever its tree (another
// hand may have staged a file after the gate: git commits the index as it
// stands when the pre-commit hook ends), wherever it now sits (another
// session's commit may have landed on it, or an amend replaced it). Without
// a reflog that tells, the recent commit made on that HEAD (or amending it)
// with the tree the gate let through. Nothing when no gate of this git
// process let anything through, or its commit cannot be found; the step
// then takes HEAD. Best-effort: never throws.
struct GatedCommit {
  std::string commit;
  std::string tree;  // the commit's tree, empty when git cannot tell
  GateRun run;
  // Whether the commit holds the tree its gate let through.
  bool gated_tree() const { return tree.empty() || tree == run.tree; }
};
std::optional<GatedCommit> gated_commit(const CommitFacts& facts);

// Removes the note of this process's git, once its post-commit step is done
// with it. Best-effort.
void forget_own_gate_run(const CommitFacts& facts);

// Removes the note of the git process `owner` ("<pid> <start>") once that
// process has ended: its commit never came, and its copy went. Nothing
// while it runs. Best-effort.
void forget_ended_run(const CommitFacts& facts, const std::string& owner);

// Whether the git process `owner` has ended with its note still naming
// `copy` as the copy its gate kept: no post-commit step of that git came to
// take the note (its git found nothing to commit, or could not lock its
// branch; or the step never ran). Best-effort: false when nothing can be
// read.
bool ended_run_kept(const CommitFacts& facts, const std::string& owner, const stdfs::path& copy);

// The HEAD `commit` was made on, as a gate that ran for it saw it: the
// commit HEAD's reflog shows `git commit --amend` replaced with it, else its
// first parent, "none" for a root commit. Nothing when git cannot tell.
// Best-effort: never throws.
std::optional<std::string> made_on(const CommitFacts& facts, const std::string& commit);

// The live gate runs (live_gate_runs) of git processes other than this
// process's own. Best-effort.
std::vector<GateRun> other_live_gate_runs(const CommitFacts& facts);

// Whether `commit` is left to the post-commit step of another git process
// that still runs: a live gate run of a git other than this process's own
// ran on the HEAD the commit was made on (made_on).
// That git made the commit (or its own fails); its step files it.
// Best-effort: false when nothing can be read.
bool left_to_running_git(const CommitFacts& facts, const std::string& commit);

}  // namespace murvel::gate_run_note
