// What the parts of attestation filing share (attestation_filing,
// attestation_filing_pending, attestation_filing_copies,
// attestation_filing_diff_hash, attestation_filing_enrich,
// attestation_filing_skip) and nothing else: the places one filing run works
// with, the steps of the filing decision one part takes and another calls,
// and the module's logger.
//
// Calling sequence: process_pending_attestation takes the sync lock and
// takes the decision (attestation_filing.cpp): the gate's copies by commit
// (copies_by_commit, file_gate_copies), then the pending file
// (file_pending, or file_pending_of_head once a copy was filed), then the
// copies of worktrees removed since (file_removed_worktree_copies). Each
// files through file_under; its result is folded into the run's (fold).
//
// Failures: a step that cannot file says why in its AttestationResult
// (`error` for a failure, `kept_pending` for an attestation left where it
// is); set_aside throws std::system_error when the file cannot be moved.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murvel/core/log.hpp"
#include "murvel/core/process.hpp"
#include "murvel/core/value.hpp"
#include "murvel/foundations/commit_facts.hpp"
#include "murvel/foundations/gate_copies.hpp"
#include "murvel/services/attestation_filing.hpp"

namespace murvel::attestation_filing::internal {

inline const log::Logger& logger() {
  static const log::Logger instance(LOGGER_NAME);
  return instance;
}

// The places one filing run works with: the pending file in the checkout,
// the journal, the log and the archive where its records are kept
// (repository::records_root).
struct Filing {
  const CommitFacts& facts;
  stdfs::path repo_root;
  stdfs::path pending;
  stdfs::path journal_path;
  stdfs::path log_path;
  stdfs::path archive;
  stdfs::path records;
};

// The places of the run's checkout, as process_pending_attestation works with them.
Filing filing_of(const CommitFacts& facts);

// ---- shared steps (attestation_filing.cpp) -----------------------------------------

// Moves an unusable file (the pending attestation unless `stem` and `ext`
// say otherwise) out of the way, beside itself as
// `<stem>.unreadable-<time><ext>`, so nothing is lost and the next run does
// not trip over it again; returns the new path.
stdfs::path set_aside(const stdfs::path& pending, std::string_view stem = ".commit-attestation",
                      std::string_view ext = ".yaml");

// `path` as the user is shown it: relative to the checkout when inside it.
std::string shown(const stdfs::path& repo_root, const stdfs::path& path);

// Why `commit` takes no attestation now, if it takes none: it has its
// archive already, or it was made with SKIP_ATTESTATION=1 (logged, or its
// marker still waiting for its post-commit step).
std::optional<std::string> commit_closed(const Filing& filing, const std::string& commit, const std::string& where);

// The hash line of an attestation's YAML, or nothing when the text is no
// mapping of fields.
std::optional<std::string> attested_hash(const Dict& parsed);

// Step 4: files `content` under `commit`: enriched, its process section
// derived again, through a journal that a later run finishes if this one
// stops halfway. A copy kept for a worktree removed since (`removed`) keeps
// the process section its gate let through (the change's ledger went with
// the worktree) and touches no checkout's files but its own.
AttestationResult file_under(const Filing& filing, const std::string& content, Dict parsed, const std::string& commit,
                             const std::optional<stdfs::path>& copy,
                             const std::optional<std::string>& replaced = std::nullopt, bool removed = false);

// An attestation left where it is, for `reason`.
AttestationResult kept(std::string reason);

// The commit HEAD names now: from the repository's files, else from git.
std::optional<std::string> head_now(const stdfs::path& repo_root);

// Folds one step's result into the run's: what was filed and what is to be
// said add up; the step's outcome stands.
void fold(AttestationResult& run, AttestationResult step);

// ---- the gate's copies (attestation_filing_copies.cpp) -----------------------------

// The gate's copies, by commit, oldest first; a commit filed or skipped
// already is left alone without a word. `untold` when git could not tell
// which commit each copy is for: then none is given.
std::vector<std::vector<gate_copies::AttestedCopy>> copies_by_commit(const Filing& filing, bool& untold);

// Step 2 for each commit with copies, folded into `result`; `claimed` keeps
// what became of each commit's. A copy that fits several commits is filed
// under one (in a post-commit step, the step's own commit), and each other
// one is named as left without a record. False when a step failed (its
// error in `result`).
bool file_gate_copies(const Filing& filing, const std::vector<std::vector<gate_copies::AttestedCopy>>& by_commit,
                      AttestationResult& result, std::map<std::string, AttestationResult>& claimed);

// The copies the gates of worktrees removed since kept for these records:
// each filed under its commit, found by the HEAD and tree its gate saw; one
// whose commit has its record already goes; one that fits no commit, or
// several, is set aside with a warning saying so. What was filed adds to
// `result`; a failure to archive is its error when it has none.
void file_removed_worktree_copies(const Filing& filing, AttestationResult& result);

// ---- the pending file (attestation_filing_pending.cpp) -----------------------------

// Step 3: the pending file, filed under the commit made here whose diff it
// attests (pending_commit), and with it the gate's copy kept of it, if any:
// one attestation, one commit. Never HEAD for want of one, never a commit
// whose tree differs from every tree a gate let through on its parent,
// never a commit a gate's copy claims (`claimed`: what became of those
// copies): an attestation no commit holds waits for its commit, untouched.
AttestationResult file_pending(const Filing& filing, const std::map<std::string, AttestationResult>& claimed,
                               std::optional<std::string>& seen_digest);

// After a gate's copy was filed, the pending file is the next commit's, but
// for one case: it attests HEAD's own change and HEAD has no record. Then
// HEAD was made without the gate (git's hooks off) after the copy's commit,
// on an attestation written for it and never gated, and it is HEAD's.
// Nothing when the pending file is not HEAD's.
std::optional<AttestationResult> file_pending_of_head(const Filing& filing, const std::optional<std::string>& head,
                                                      const std::map<std::string, AttestationResult>& claimed,
                                                      std::optional<std::string>& seen_digest);

// ---- the skip marker (attestation_filing_skip.cpp) ---------------------------------

// Whether an attempt in the skip marker, whose post-commit step has not run
// yet, may be `commit`'s: one whose git still runs claims the commit made on
// its HEAD whatever its tree (the index may change after the hook), but for
// the commit of the post-commit step asking (CommitFacts::step_commit),
// which its own git made: that one only when the step runs under the
// skip's own git, or its own gate ran on that very commit (a `git commit
// --amend` that changed nothing makes the very commit it amends again, in
// the same second, another hand's commit too), and with the tree its skip
// was taken on; one that
// names no git process a commit of its HEAD and tree; one whose commit is
// noted claims that one; the last two unless the commit has its
// attestation, filed or waiting (has_attestation). One whose git has ended
// claims none.
bool skip_marker_names(const CommitFacts& facts, const std::string& commit);

// ---- a commit's diff (attestation_filing_diff_hash.cpp) ----------------------------

// The diff of `commit` as the staged diff was hashed; none when git fails.
// Throws process::StartError when git cannot be started.
std::optional<std::string> commit_diff(const std::string& commit, const process::Options& options);

}  // namespace murvel::attestation_filing::internal
