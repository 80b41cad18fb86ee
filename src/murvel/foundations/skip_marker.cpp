#include "murvel/foundations/skip_marker.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "murvel/core/process.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/git_files.hpp"
#include "murvel/foundations/git_run.hpp"
#include "murvel/foundations/index_snapshot.hpp"
#include "murvel/foundations/process_facts.hpp"

namespace murvel::skip_marker {

namespace {

bool attempt_name(std::string_view s, std::string_view other) { return s == other || git_files::is_object_name(s); }

// One attempt from the words of its line: "head", H, "tree", T[, "git", pid,
// start[, "commit", C]].
std::optional<SkipAttempt> attempt_of(const std::vector<std::string>& words) {
  if ((words.size() != 4 && words.size() != 7 && words.size() != 9) || words[0] != "head" || words[2] != "tree")
    return std::nullopt;
  if (!attempt_name(words[1], "none") || !attempt_name(words[3], "unknown")) return std::nullopt;
  SkipAttempt attempt{words[1], words[3], "", ""};
  if (words.size() >= 7) {
    if (words[4] != "git" || !process_facts::all_digits(words[5]) || !process_facts::all_digits(words[6]))
      return std::nullopt;
    attempt.owner = words[5] + " " + words[6];
  }
  if (words.size() == 9) {
    if (words[7] != "commit" || !git_files::is_object_name(words[8])) return std::nullopt;
    attempt.commit = words[8];
  }
  return attempt;
}

}  // namespace

std::string SkipAttempt::line() const {
  std::string out = "head " + head + " tree " + tree;
  if (!owner.empty()) out += " git " + owner + (commit.empty() ? std::string() : " commit " + commit);
  return out;
}

SkipAttempt skip_attempt(const stdfs::path& root) {
  std::optional<git_files::HeadShape> shape = git_files::head_shape(root);
  // From a copy of the index: another git's lock on it does not hide the tree.
  std::optional<std::string> tree = index_snapshot::index_tree(commit_facts::CommitFacts::of(root));
  return SkipAttempt{shape ? shape->commit : std::string("none"), tree.value_or("unknown"),
                     process_facts::committing_git().value_or(""), ""};
}

std::vector<SkipAttempt> skip_attempts(std::string_view content) {
  std::vector<SkipAttempt> attempts;
  std::vector<SkipAttempt> settled;
  const std::vector<std::string> lines = text::split(content, "\n");
  for (const std::string& line : lines) {
    std::vector<std::string> words = text::split_ws(line);
    const bool done = !words.empty() && words[0] == "done";
    if (done) words.erase(words.begin());
    std::optional<SkipAttempt> attempt = attempt_of(words);
    if (!attempt) continue;
    std::vector<SkipAttempt>& into = done ? settled : attempts;
    if (std::find(into.begin(), into.end(), *attempt) == into.end()) into.push_back(std::move(*attempt));
  }
  std::erase_if(attempts,
                [&](const SkipAttempt& a) { return std::find(settled.begin(), settled.end(), a) != settled.end(); });
  return attempts;
}

std::string skip_marker_text(const std::vector<SkipAttempt>& attempts) {
  std::string out;
  for (const SkipAttempt& attempt : attempts) out += attempt.line() + "\n";
  return out;
}

std::optional<std::string> skip_attempt_commit(const stdfs::path& root, const SkipAttempt& attempt, int max_commits,
                                               bool any_tree) {
  try {
    constexpr std::chrono::seconds limit{30};
    any_tree = any_tree || attempt.tree == "unknown";
    // HEAD's moves, newest first: each entry is where HEAD moved to, and the
    // next one where it moved from. A commit on the attempt's HEAD, an amend
    // of it included (a reword's too).
    std::optional<process::Result> moves =
        git_run::run({"-c", "log.showSignature=false", "log", "-g", "-" + std::to_string(max_commits + 1),
                      "--format=%H %T %gs", "HEAD"},
                     root, limit);
    if (!moves) return std::nullopt;  // git could not tell
    if (moves->ok()) {
      std::vector<std::string> lines = text::split(text::strip(moves->out), "\n");
      for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        std::vector<std::string> words = text::split_ws(lines[i]);
        std::vector<std::string> from = text::split_ws(lines[i + 1]);
        // The HEAD the attempt began on stood before it: a no-op amend that
        // makes that commit again in the same second makes no commit of
        // the attempt's.
        if (words.size() < 3 || from.empty() || from[0] != attempt.head || words[0] == attempt.head) continue;
        // The message: all after the commit and its tree (two object names
        // and a space each).
        const std::string_view message = std::string_view(lines[i]).substr(words[0].size() + 1 + words[1].size() + 1);
        if (git_files::made_by_git_commit(message) && (any_tree || words[1] == attempt.tree)) return words[0];
      }
    }
    // The branch's last commits (a HEAD without a reflog, a commit on an
    // unborn branch): one made on the attempt's HEAD with its tree.
    std::optional<std::string> commits =
        git_run::output({"-c", "log.showSignature=false", "log", "--first-parent", "-" + std::to_string(max_commits),
                         "--format=%H %T %P", "HEAD"},
                        root, limit);
    if (!commits) return std::nullopt;
    const std::vector<std::string> recent = text::split(*commits, "\n");
    for (const std::string& line : recent) {
      std::vector<std::string> words = text::split_ws(line);
      if (words.size() < 2) continue;
      const std::string parent = words.size() >= 3 ? words[2] : "none";
      if (parent == attempt.head && (any_tree || words[1] == attempt.tree)) return words[0];
    }
    // Where HEAD's reflog tells nothing, an amend of the attempt's HEAD by
    // its shape: it left the branch and a commit of the attempt's tree took
    // its place, on its parents.
    std::optional<stdfs::path> git_dir = git_files::gate_git_dir(root);
    if (attempt.head == "none" || !git_dir || !git_files::head_moves_untold(*git_dir)) return std::nullopt;
    return git_files::replacement_of(root, recent, attempt.head, any_tree ? "" : attempt.tree);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace murvel::skip_marker
