// The note a passing gate run by a `git commit` leaves for that commit's own
// post-commit step. git runs both hooks of one commit in one git process, so
// the note is named after that process (its pid and start time,
// process_facts::committing_git): <git dir>/murvel-gated-<pid>-<start>. It
// holds the HEAD the gate ran on and the tree it let through. Another
// session's commit may land before the step runs, so HEAD is not always the
// step's commit; this note names it.
//
// Kept apart from the gate's copies (gate_copies): a copy is the attestation
// a gate let through for a HEAD and a tree, whichever process commits it; the
// note is what one git process's gate saw.
#pragma once

#include <optional>
#include <string>

#include "murvel/foundations/commit_facts.hpp"
#include "murvel/foundations/index_snapshot.hpp"

namespace murvel::gate_run_note {

using commit_facts::CommitFacts;

// Writes the note of the git process the gate runs under, for `view` (the
// HEAD and tree whose diff the gate hashed), after removing the notes of git
// processes that have ended (a commit git refused after its gate). Nothing
// when the gate runs under no git (`murvel check` by hand) or the checkout's
// git folder is not one murvel reads. Best-effort: never throws.
void note_gate_run(const CommitFacts& facts, const index_snapshot::GateView& view);

// The commit a post-commit step runs for, when the gate of its own
// `git commit` let an attestation through: the one of the recent commits
// made on the noted HEAD (or amending it) with the noted tree, even when
// another session's commit has landed on it since. The note is used once.
// Nothing when no gate of this git process let anything through, or its
// commit is not among the recent ones; the step then takes HEAD.
// Best-effort: never throws.
std::optional<std::string> gated_commit(const CommitFacts& facts);

}  // namespace murvel::gate_run_note
