// Commits no gate of murvel's ran for, though murvel's post-commit step
// runs for them. git makes some itself, without the pre-commit hook: a
// revert, a cherry-pick, the commits of a rebase (`git rebase --continue`
// commits with `git commit -n`); git runs the post-commit hook for each of
// them (not for the commit `git merge` makes by itself, nor for those of
// `git am`). A `git commit` may pass by the gate too: `--no-verify`, a
// pre-commit hook whose own lines end before murvel's block, a hook manager
// that skips it. The commit's own step knows whether a gate ran for it (the
// gate run's note, gate_run_note), so it can say that none did and it has
// no record, when no attestation of its change waited for it. Nothing here
// prints.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murvel/foundations/commit_facts.hpp"

namespace murvel::ungated_commit {

using commit_facts::CommitFacts;

// The commit of a post-commit step whose git process's gate left no note
// (the caller asks gate_run_note first), and whether git made it itself.
// Another hand's commit may land on a step's own before the step reads
// HEAD's reflog, so a step takes, in the handled record (handled_record::
// take_commit), the newest commit made its own way that no other step took,
// that no git still running gated or skipped (a commit on the HEAD it ran
// on, of the tree it saw), and whose object was written after its git began
// and before its hook did (where the object's file tells). git may start a
// hook long after it wrote the commit (it runs its automatic maintenance
// between), so another hand's commit can land in that window and be the
// newest there: the step takes every other commit of its window made the
// same way too (`others`, where the objects' times tell), as it cannot tell
// them from its own. Every commit falls in its own step's window, so each is
// one step's. `commit` is empty when another step took every one (that step
// speaks of it). Its own way is:
// - git's own, without the pre-commit hook (git_files::made_by_git_command), for
//   a step under a `git revert`, `git cherry-pick` or `git rebase` (or a `git
//   commit` one of them started), or under no `git commit` typed by someone
//   while HEAD's last move is such a commit (only that move, where /proc
//   cannot time the window);
// - a `git commit`'s, for a step under a `git commit` typed by someone
//   (whose gate would have noted its run) in a checkout murvel gates.
// Where HEAD's reflog tells nothing (git_files::head_moves_untold), HEAD.
// Nothing when the files or /proc do not tell. The step owes the line of each
// commit it takes (take_commit's `owes_line`): it takes the telling before
// saying it, and left_untold finds what a step that ended first left.
// Best-effort: never throws.
struct NotGated {
  std::string commit;
  bool git_made = false;
  std::vector<std::string> others;  // the other commits of its window it took, newest first
};
std::optional<NotGated> not_gated(const CommitFacts& facts);

// Whether a copy the pre-commit gate kept names `commit` (a gate let an
// attestation through for its parent and tree: the filing files it or says
// why not). Best-effort: false when nothing can be read.
bool gate_copy_waits(const CommitFacts& facts, const std::string& commit);

// The line ("[murvel] Commit not gated: git made <commit> ...", or for a
// `git commit` "[murvel] Commit not gated: no gate of murvel's ran for
// <commit> ...", printed as it stands) for a commit not_gated found, once
// its step has filed what waited: nothing when the commit has its archive
// or a skip line, or a pending attestation still waits that was written for
// its change (a later sync files it); an amend's line says when the one
// that waited is left to the git of the commit it amends
// (attestation_filing::pending_left_to_amended_git). `gate_hook` names the hook that runs
// murvel's gate for `git commit` (installer::gate_hook_words). Best-effort:
// never throws.
std::optional<std::string> unrecorded_line(const CommitFacts& facts, const NotGated& commit,
                                           std::string_view gate_hook = "the pre-commit hook");

// The commits whose post-commit step took them owing their line (not_gated)
// and ended before it said it (it was killed), for the next step or sync to
// tell (unrecorded_line words each line): each is this run's to tell only
// once it took its telling (handled_record::untold_commits, take_telling),
// so it is told once. A commit a gate's copy waits for is left to the filing
// (it says what became of it). Best-effort: never throws.
std::vector<NotGated> left_untold(const CommitFacts& facts);

// The lines of the commits made in the repository that no post-commit step
// took, each said once: for a run off the commit road (a sync, a session
// start, `attest`, `check`, `setup hooks`), which can tell that their own
// steps will not come. A commit is named when every checkout's HEAD reflog
// (checkout_reflogs) shows it made by a `git commit` or one of git's
// committing commands after the oldest commit a step took, no step took it
// and no run told it (handled_record), it has no record, no skip line and
// no gate's copy waiting for it (the filing says what became of that), and
// no git process of the repository that began before it was made still runs
// (its post-commit step may yet come; a later run names it). Each line is
// said once its telling is taken, in the record of the checkout that made
// it. With no record: "[murvel] Commit not gated or recorded: <commit> was
// made while git ran none of murvel's blocks (the hooks it runs held none of
// them, or were switched off), or its post-commit step ended before it took
// it: it has no record"; where an attestation of its change waits for it,
// "[murvel] Commit not gated: ...: no gate of murvel's checked the
// attestation of its change". Nothing when /proc cannot tell which git
// processes run. Best-effort: never throws.
std::vector<std::string> made_past_steps_lines(const CommitFacts& facts);

}  // namespace murvel::ungated_commit
