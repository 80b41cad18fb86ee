// Finding the commit an attestation was written for by the hash of its
// staged diff: HEAD first, in one git run, then the recent commits one by
// one, each commit's diff taken as the staged diff was hashed.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "murvel/core/process.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/services/attestation_filing.hpp"
#include "murvel/services/attestation_filing_internal.hpp"
#include "murvel/services/attestation_log.hpp"

namespace murvel::attestation_filing {

using namespace internal;
using attestation_log::is_blank_bytes;

namespace {

// "<commit> <commit time>": the commit's name when it counts, else none.
using CommitCounts = std::function<std::optional<std::string>(std::string_view line)>;

// What asking about HEAD alone told: the commit, when its diff hashes to the
// hash; the commit tried, when it counts but its diff is another; `no_git`
// when git could not be started.
struct HeadTried {
  std::optional<std::string> match;
  std::optional<std::string> tried;
  bool no_git = false;
};

// Nearly always the commit is HEAD. With a format, `git diff-tree` prints
// the commit's name and time on a line of its own before the very diff
// that the listing below would compute for it, so one git run answers; a
// commit whose diff is empty (a root commit, a merge) prints nothing more
// and takes the long way.
HeadTried try_head(std::string_view diff_hash, const process::Options& options, const CommitCounts& counts) {
  HeadTried out;
  try {
    process::Result head = process::run(
        repository::plain_git_diff_command("diff-tree", {"-p", "--pretty=format:%H %ct", "HEAD"}), options);
    std::string_view text(head.out);
    std::size_t nl = text.find('\n');
    if (head.ok() && nl != std::string_view::npos && !is_blank_bytes(text.substr(nl + 1))) {
      if (std::optional<std::string> commit = counts(text.substr(0, nl))) {
        if (repository::staged_diff_digest(text.substr(nl + 1)) == diff_hash) out.match = std::move(commit);
        else out.tried = std::move(commit);
      }
    }
  } catch (const process::StartError&) {
    out.no_git = true;
  }
  return out;
}

}  // namespace

namespace internal {

std::optional<std::string> commit_diff(const std::string& commit, const process::Options& options) {
  process::Result tree =
      process::run(repository::plain_git_diff_command("diff-tree", {"-p", "--no-commit-id", commit}), options);
  if (!tree.ok()) return std::nullopt;
  if (!is_blank_bytes(tree.out)) return std::move(tree.out);
  // A root commit: diff-tree prints nothing, so diff against the empty tree.
  process::Result root = process::run(repository::plain_git_diff({GIT_EMPTY_TREE_SHA, commit}), options);
  if (!root.ok()) return std::nullopt;
  return std::move(root.out);
}

}  // namespace internal

std::optional<std::string> detail::find_commit_by_diff_hash(std::string_view diff_hash, int max_commits,
                                                            const std::optional<stdfs::path>& cwd,
                                                            std::optional<std::int64_t> not_before,
                                                            const std::function<bool(const std::string&)>& excluded) {
  if (diff_hash.empty()) return std::nullopt;
  process::Options options;
  if (cwd) options.cwd = cwd->string();
  options.stderr_mode = process::Stderr::Discard;
  // The commit's diff as the staged diff was hashed: the same pinned options.
  repository::pin_diff_environment(options);

  const CommitCounts made_in_time = [&](std::string_view line) -> std::optional<std::string> {
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos || !attestation_log::is_valid_commit_hash(line.substr(0, space)))
      return std::nullopt;
    if (not_before) {
      std::optional<std::int64_t> at = text::parse_int(line.substr(space + 1));
      if (!at || *at < *not_before) return std::nullopt;
    }
    std::string commit(line.substr(0, space));
    if (excluded && excluded(commit)) return std::nullopt;
    return commit;
  };

  std::optional<std::string> tried;
  if (max_commits > 0) {
    HeadTried head = try_head(diff_hash, options, made_in_time);
    if (head.no_git) return std::nullopt;
    if (head.match) return head.match;
    tried = std::move(head.tried);
  }

  std::string listing;
  try {
    process::Result log = process::run(
        {"git", "--no-replace-objects", "log", "--format=%H %ct", "-" + std::to_string(max_commits)}, options);
    if (!log.ok()) return std::nullopt;
    listing = text::decode_lossy(log.out);
  } catch (const process::StartError&) {
    return std::nullopt;
  }

  for (const std::string& line : text::splitlines(text::strip(listing))) {
    std::optional<std::string> named = made_in_time(line);
    if (!named || named == tried) continue;
    std::optional<std::string> diff;
    try {
      diff = commit_diff(*named, options);
    } catch (const process::StartError&) {
      continue;
    }
    if (diff && repository::staged_diff_digest(*diff) == diff_hash) return named;
  }
  return std::nullopt;
}

}  // namespace murvel::attestation_filing
