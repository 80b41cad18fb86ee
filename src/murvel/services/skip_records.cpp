#include "murvel/services/skip_records.hpp"

#include <system_error>
#include <vector>

#include "murvel/core/fs.hpp"
#include "murvel/core/log.hpp"
#include "murvel/foundations/file_lock.hpp"
#include "murvel/foundations/git_files.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/process_facts.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/foundations/skip_marker.hpp"
#include "murvel/services/attestation_filing.hpp"
#include "murvel/services/attestation_log.hpp"

namespace murvel::skip_records {

using attestation_filing::has_attestation;
using attestation_log::DEFAULT_MAX_COMMITS;
using attestation_log::log_skipped_commit;

namespace {

const log::Logger& logger() {
  static const log::Logger instance(LOGGER_NAME);
  return instance;
}

std::optional<std::string> current_head(const stdfs::path& repo_root) {
  if (std::optional<std::string> head = git_files::head_commit(repo_root)) return head;
  std::optional<git_files::HeadShape> shape = git_files::head_shape(repo_root);
  return shape ? std::optional<std::string>(shape->commit) : std::nullopt;
}

// What settling the marker's attempts keeps in it, with the attempt of this
// git process whose commit could not be logged.
struct Kept {
  std::vector<skip_marker::SkipAttempt> attempts;
  std::optional<skip_marker::SkipAttempt> noted;
};

// The attempt of the git process this step runs in: in the post-commit step,
// logged under the commit it made on the attempt's HEAD (the index may have
// changed after the hook: whatever tree it holds), else kept.
void settle_own_attempt(const stdfs::path& repo_root, bool post_commit, const skip_marker::SkipAttempt& attempt,
                        SkipSettled& out, Kept& kept) {
  std::optional<std::string> commit =
      post_commit ? skip_marker::skip_attempt_commit(repo_root, attempt, DEFAULT_MAX_COMMITS, /*any_tree=*/true)
                  : std::nullopt;
  std::string why;
  if (!commit) {
    kept.attempts.push_back(attempt);
  } else if (log_skipped_commit(repo_root, *commit, &why)) {
    out.skipped = commit;
  } else {
    out.skipped = commit;
    out.unrecorded = why;
    kept.noted = attempt;
    kept.noted->commit = *commit;
    kept.attempts.push_back(*kept.noted);
  }
}

// Any other attempt, as settle_skip_marker says.
void settle_other_attempt(const CommitFacts& facts, bool post_commit, const skip_marker::SkipAttempt& attempt,
                          const std::optional<std::string>& head, SkipSettled& out, Kept& kept) {
  const stdfs::path& repo_root = facts.root;
  const process_facts::GitProcess state =
      attempt.owner.empty() ? process_facts::GitProcess::Unknown : process_facts::git_process_state(attempt.owner);
  if (state == process_facts::GitProcess::Running) {
    kept.attempts.push_back(attempt);
    return;
  }
  // A git that has ended ran its own post-commit step, which logged its
  // commit or noted it in the marker, or it made no commit: aborted (a
  // commit-msg hook refused it, its ref could not be locked). Any commit
  // made on the attempt's HEAD and tree since is another process's.
  if (state == process_facts::GitProcess::Ended) return;
  std::optional<std::string> commit = skip_marker::skip_attempt_commit(repo_root, attempt, DEFAULT_MAX_COMMITS);
  if (commit && has_attestation(facts, *commit)) return;
  if (commit) {
    if (!log_skipped_commit(repo_root, *commit)) kept.attempts.push_back(attempt);
    else if (post_commit && !out.skipped && commit == head) out.skipped = commit;
    return;
  }
  const bool moved_on = head && *head != attempt.head;
  if (!moved_on && post_commit) kept.attempts.push_back(attempt);
}

// Writes back what the marker keeps: under the lock, the attempts kept (none:
// the marker goes); without it, only the noted commit, added.
void write_marker(const stdfs::path& marker, bool locked, const std::string& content, const Kept& kept) {
  try {
    if (!locked) {
      // Lines are only added then, each whole: the noted commit still
      // reaches a later step.
      if (kept.noted) {
        skip_marker::SkipAttempt before = *kept.noted;
        before.commit.clear();
        fs::append(marker,
                   (content.back() != '\n' ? "\n" : "") + ("done " + before.line() + "\n") + kept.noted->line() + "\n");
      }
      return;
    }
    if (kept.attempts.empty()) fs::remove(marker);
    else if (std::string text = skip_marker::skip_marker_text(kept.attempts); text != content)
      fs::write_atomic(marker, text);
  } catch (const std::exception& e) {
    logger().debug(std::string("Skip marker not settled: ") + e.what());
  }
}

}  // namespace

SkipSettled settle_skip_marker(const CommitFacts& facts, bool post_commit) {
  const stdfs::path& repo_root = facts.root;
  SkipSettled out;
  const stdfs::path marker = paths::skip_marker(repo_root);
  std::error_code ec;
  if (!fs::present(marker)) return out;
  file_lock::Locked lock(paths::skip_marker_lock_target(repo_root));
  std::optional<std::string> content;
  try {
    content = fs::is_regular_file_nofollow(marker) ? fs::read_prefix(marker, skip_marker::MARKER_MAX) : std::nullopt;
  } catch (const std::exception&) {
    content.reset();
  }
  if (!content) {
    // Not murvel's (a link, a FIFO, an empty folder ...), or gone meanwhile.
    if (lock.acquired()) fs::remove(marker, ec);
    return out;
  }
  const std::optional<std::string> head = current_head(repo_root);
  if (content->empty()) {
    // The oldest hooks' empty marker names the commit HEAD names, unless
    // that commit has its attestation (then the marker came after its
    // gate); a gate run for a new commit supersedes it.
    if (post_commit && head && !has_attestation(facts, *head)) {
      std::string why;
      if (!log_skipped_commit(repo_root, *head, &why)) {
        out.unrecorded = why;
        return out;
      }
      out.skipped = head;
    }
    if (lock.acquired()) fs::remove(marker, ec);
    return out;
  }

  const std::optional<std::string> own = process_facts::committing_git();
  Kept kept;
  for (const skip_marker::SkipAttempt& attempt : skip_marker::skip_attempts(*content)) {
    if (!attempt.commit.empty()) {
      // The marker is input like any other file: a line naming a commit
      // that has its attestation, filed or waiting, speaks for no skip.
      if (!has_attestation(facts, attempt.commit) && !log_skipped_commit(repo_root, attempt.commit))
        kept.attempts.push_back(attempt);
    } else if (own && attempt.owner == *own) {
      settle_own_attempt(repo_root, post_commit, attempt, out, kept);
    } else {
      settle_other_attempt(facts, post_commit, attempt, head, out, kept);
    }
  }
  write_marker(marker, lock.acquired(), *content, kept);
  return out;
}

}  // namespace murvel::skip_records
