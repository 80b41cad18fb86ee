// The staged diff's one home: the pinned argument lists of every diff murvel
// reads or hashes, the run that hashes a diff as git writes it, the message
// for a diff git could not give, and the hash `murvel attest` and the gate
// compare.
#include <utility>

#include "murvel/core/process.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/repository.hpp"

namespace murvel::repository {

void StagedDiffHasher::feed(std::string_view chunk) {
  if (chunk.empty()) return;
  if (pending_cr_) {
    pending_cr_ = false;
    if (chunk.front() != '\n') hasher_.update("\r");
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t cr = chunk.find('\r', start);
    if (cr == std::string_view::npos) {
      hasher_.update(chunk.substr(start));
      return;
    }
    hasher_.update(chunk.substr(start, cr - start));
    if (cr + 1 == chunk.size()) {
      pending_cr_ = true;
      return;
    }
    if (chunk[cr + 1] != '\n') hasher_.update("\r");
    start = cr + 1;
  }
}

std::string StagedDiffHasher::finish() {
  if (pending_cr_) hasher_.update("\r");
  pending_cr_ = false;
  return hasher_.hexdigest();
}

std::string staged_diff_digest(std::string_view diff) {
  StagedDiffHasher hasher;
  hasher.feed(diff);
  return hasher.finish();
}

std::optional<std::size_t> hash_prefix_length(std::string_view given, std::string_view current) {
  for (;;) {
    if (text::ends_with(given, ".")) given.remove_suffix(1);
    else if (text::ends_with(given, "\u2026")) given.remove_suffix(std::string_view("\u2026").size());
    else break;
  }
  if (given.empty() || given.size() >= current.size() || !text::starts_with(current, given)) return std::nullopt;
  return given.size();
}

std::vector<std::string> plain_diff_args(std::initializer_list<std::string_view> args) {
  std::vector<std::string> out(DIFF_CONFIG_PINS.begin(), DIFF_CONFIG_PINS.end());
  out.emplace_back("diff");
  out.insert(out.end(), PLAIN_DIFF_OPTIONS.begin(), PLAIN_DIFF_OPTIONS.end());
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

std::vector<std::string> plain_git_diff(std::initializer_list<std::string_view> args) {
  return plain_git_diff_command("diff", args);
}

std::vector<std::string> plain_git_diff_command(std::string_view command,
                                                std::initializer_list<std::string_view> args) {
  std::vector<std::string> out{"git"};
  out.insert(out.end(), DIFF_CONFIG_PINS.begin(), DIFF_CONFIG_PINS.end());
  out.emplace_back(command);
  out.insert(out.end(), PLAIN_DIFF_OPTIONS.begin(), PLAIN_DIFF_OPTIONS.end());
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

void pin_diff_environment(process::Options& options) { options.env_unset.emplace_back(DIFF_ENVIRONMENT_PIN); }

HashedDiff run_hashed_diff(std::initializer_list<std::string_view> args, process::Options options,
                           const std::function<void(std::string_view)>& also) {
  // The diff is hashed as git writes it, so a large diff is never held whole.
  StagedDiffHasher hasher;
  pin_diff_environment(options);
  options.on_stdout = [&](std::string_view chunk) {
    hasher.feed(chunk);
    if (also) also(chunk);
  };
  HashedDiff out;
  out.result = process::run(plain_git_diff(args), options);
  out.hash = hasher.finish();
  return out;
}

StagedDiffError staged_diff_failure(std::string_view shown, const process::Result& failed) {
  // A failing git prints nothing; hashing that would yield the value of an
  // empty diff, which a gate could then accept.
  std::string reason = text::strip(text::decode_lossy(failed.err));
  if (auto nl = reason.find('\n'); nl != std::string::npos) reason.erase(nl);
  std::string message = "Could not read the staged changes: " + std::string(shown) + " failed";
  if (!reason.empty()) message += " (" + reason + ")";
  return StagedDiffError(message);
}

std::string get_staged_diff_hash(const std::optional<stdfs::path>& cwd) {
  process::Options options;
  options.stderr_mode = process::Stderr::Capture;
  if (cwd) options.cwd = cwd->string();
  HashedDiff diff = run_hashed_diff({"--staged"}, std::move(options));
  if (!diff.result.ok()) throw staged_diff_failure("git diff --staged", diff.result);
  return diff.hash;
}

}  // namespace murvel::repository
