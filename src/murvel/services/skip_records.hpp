#include "murvel/foundations/skip_marker.hpp"
// The skip marker's settling: every commit made with SKIP_ATTESTATION=1 gets
// one skip line in the attestation log (attestation_log::log_skipped_commit),
// whatever other commits, skipped or not, are made beside it.
//
// The pre-commit gate notes each attempt to commit with the variable set in
// the skip marker (skip_marker::SkipAttempt); the post-commit step and the next
// gate settle it here, under the marker's own lock. Whether a commit has its
// attestation, filed or waiting, is the filing's to tell
// (attestation_filing::has_attestation); the filing reads the marker itself
// to tell whether a commit is one such attempt's, so that it never files an
// attestation under it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "murvel/foundations/commit_facts.hpp"

namespace murvel::skip_records {

namespace stdfs = std::filesystem;
using commit_facts::CommitFacts;

inline constexpr const char* LOGGER_NAME = "murvel.services.skip_records";

// What settling the skip marker did.
struct SkipSettled {
  // The commit made with SKIP_ATTESTATION=1 by the git process this step
  // runs in (logged, or noted for a later step when `unrecorded`); for an
  // attempt that names no process (an older hook's), HEAD when its skip was
  // logged now.
  std::optional<std::string> skipped;
  // Why the skip of this process's commit could not be logged: it stays in
  // the marker for the next step that settles it.
  std::optional<std::string> unrecorded;
};
// Settles the skip marker's attempts (skip_marker::SkipAttempt) under its lock,
// so that every commit made with SKIP_ATTESTATION=1 gets one skip line,
// whatever other commits, skipped or not, are made beside it:
// - in the post-commit step (`post_commit`), the attempt of the git process
//   it runs in is logged under the commit that process made (when the line
//   cannot be written, the commit is noted in the attempt for a later step);
// - an attempt whose commit is noted is logged under it;
// - any other attempt whose git still runs is left to it;
// - one whose git has ended is settled as aborted, never logged: a skip line
//   belongs only to the commit whose own git process ran the skipping gate,
//   and that process's post-commit step logged or noted it; a commit made
//   since on the same HEAD and tree (a revert, a cherry-pick, --no-verify)
//   is another process's;
// - an attempt that names no git process (an older hook's, one made without
//   /proc) is logged under its commit once that was made, and dropped once
//   HEAD has moved on from its HEAD without it, or by a gate run (not
//   `post_commit`), whose commit supersedes it.
// A commit that has its attestation, filed or waiting (its archive, a
// gate's copy of it, the pending attestation written for it), is never
// logged as skipped: a line noting it, an attempt naming no git process, or
// an empty marker (the oldest hooks', which names HEAD) found beside it is
// dropped. Anything at the marker's place that is not a regular file is
// removed (a link itself, never what it names). Without the lock, skips are still
// logged (log_skipped_commit passes over one logged already) and the marker
// stays as it is, but for a noted commit, which is added to it.
// The gate and the post-commit step pass their run's CommitFacts.
SkipSettled settle_skip_marker(const CommitFacts& facts, bool post_commit);

}  // namespace murvel::skip_records
