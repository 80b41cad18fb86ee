// The commits a skip keeps the filing from: an attempt noted in the skip
// marker (skip_marker::SkipAttempt) that may be the commit's, unless the
// commit has its attestation, filed or waiting. The skip marker's settling
// (skip_records) asks here whether a commit has its attestation.
#include <optional>
#include <string>

#include "murvel/core/fs.hpp"
#include "murvel/foundations/gate_copies.hpp"
#include "murvel/foundations/gate_run_note.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/process_facts.hpp"
#include "murvel/foundations/skip_marker.hpp"
#include "murvel/services/attestation_filing.hpp"
#include "murvel/services/attestation_filing_internal.hpp"
#include "murvel/services/attestation_log.hpp"

namespace murvel::attestation_filing {

using attestation_log::DEFAULT_MAX_COMMITS;

bool has_attestation(const CommitFacts& facts, const std::string& commit) {
  if (fs::present(paths::archived_attestation(facts.records(), commit))) return true;
  for (const gate_copies::AttestedCopy& copy : gate_copies::attested_copies(facts, DEFAULT_MAX_COMMITS))
    if (copy.commit == commit) return true;
  return pending_attests(facts, commit);
}

namespace internal {

// An attempt claims the commit it may have become, as the header says.
bool skip_marker_names(const CommitFacts& facts, const std::string& commit) {
  const stdfs::path& repo_root = facts.root;
  const stdfs::path marker = paths::skip_marker(repo_root);
  if (!fs::present(marker)) return false;
  std::optional<std::string> content;
  try {
    content = fs::is_regular_file_nofollow(marker) ? fs::read_prefix(marker, skip_marker::MARKER_MAX) : std::nullopt;
  } catch (const std::exception&) {
    return false;
  }
  if (!content || content->empty()) return false;
  for (const skip_marker::SkipAttempt& attempt : skip_marker::skip_attempts(*content)) {
    if (!attempt.commit.empty()) {
      if (attempt.commit == commit && !has_attestation(facts, commit)) return true;
      continue;
    }
    const process_facts::GitProcess state =
        attempt.owner.empty() ? process_facts::GitProcess::Unknown : process_facts::git_process_state(attempt.owner);
    if (state == process_facts::GitProcess::Ended) continue;
    const bool running = state == process_facts::GitProcess::Running;
    // The commit the step runs for is its own git's: a skip another git
    // still runs makes another commit, or none, whatever HEAD and tree it
    // was taken on. But for the HEAD the step's own gate ran on, made
    // again by a `git commit --amend` that changed nothing: that commit
    // stood before, and may be that skip's.
    if (running && facts.step_commit == commit) {
      const std::optional<std::string> own = process_facts::committing_git();
      if (own && *own != attempt.owner) {
        const std::optional<gate_run_note::GateRun> gate = gate_run_note::own_gate_run(facts);
        if (!gate || gate->head != commit) continue;
      }
    }
    // The step's own commit is its own git's skip only with its tree, as
    // a step no gate ran for tells a commit that came past a git in its
    // hooks (ungated_commit).
    const bool any_tree = running && facts.step_commit != commit;
    if (skip_marker::skip_attempt_commit(repo_root, attempt, DEFAULT_MAX_COMMITS, any_tree) != commit) continue;
    if (!running && has_attestation(facts, commit)) continue;
    return true;
  }
  return false;
}

}  // namespace internal

}  // namespace murvel::attestation_filing
