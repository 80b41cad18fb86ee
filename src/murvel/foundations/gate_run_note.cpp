#include "murvel/foundations/gate_run_note.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <system_error>
#include <vector>

#include "murvel/core/fs.hpp"
#include "murvel/core/process.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/git_files.hpp"
#include "murvel/foundations/process_facts.hpp"

namespace murvel::gate_run_note {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kGatedPrefix = "murvel-gated-";

// The note of the git process `owner` ("<pid> <start>").
stdfs::path note_of(const stdfs::path& git_dir, const std::string& owner) {
  std::string name = std::string(kGatedPrefix) + owner;
  std::replace(name.begin(), name.end(), ' ', '-');
  return git_dir / name;
}

// Removes the notes of git processes that have ended.
void remove_ended_notes(const stdfs::path& git_dir) {
  std::error_code ec;
  for (stdfs::directory_iterator it(git_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!text::starts_with(name, kGatedPrefix) || !fs::is_regular_file_nofollow(it->path())) continue;
    std::string of = name.substr(kGatedPrefix.size());
    std::replace(of.begin(), of.end(), '-', ' ');
    if (process_facts::git_process_state(of) == process_facts::GitProcess::Ended) {
      std::error_code rm_ec;
      fs::remove(it->path(), rm_ec);
    }
  }
}

// The last `max_commits` commits of HEAD, newest first, each as
// "<commit> <tree> <parents>"; nothing when git cannot tell.
std::optional<std::string> recent_commit_lines(const stdfs::path& root, int max_commits) {
  process::Options options;
  options.cwd = root.string();
  options.stderr_mode = process::Stderr::Discard;
  options.timeout = std::chrono::seconds(30);
  process::Result result =
      process::run({"git", "log", "-" + std::to_string(max_commits), "--format=%H %T %P", "HEAD"}, options);
  if (!result.ok()) return std::nullopt;
  return text::strip(result.out);
}

}  // namespace

void note_gate_run(const CommitFacts& facts, const index_snapshot::GateView& view) {
  try {
    const std::optional<stdfs::path>& git_dir = facts.gate_git_dir();
    std::optional<std::string> owner = process_facts::committing_git();
    if (!git_dir || !owner) return;
    remove_ended_notes(*git_dir);
    fs::WriteOptions options;
    options.make_parents = false;
    fs::write_atomic(note_of(*git_dir, *owner), view.head + " " + view.tree + "\n", options);
  } catch (const std::exception&) {
    // best-effort: the step takes HEAD for its commit
  }
}

std::optional<std::string> gated_commit(const CommitFacts& facts) {
  try {
    const std::optional<stdfs::path>& git_dir = facts.gate_git_dir();
    std::optional<std::string> owner = process_facts::committing_git();
    if (!git_dir || !owner) return std::nullopt;
    const stdfs::path note = note_of(*git_dir, *owner);
    if (!fs::is_regular_file_nofollow(note)) return std::nullopt;
    std::optional<std::string> text = fs::try_read(note, fs::CONFIG_MAX);
    if (!text) return std::nullopt;
    std::error_code ec;
    fs::remove(note, ec);
    const std::vector<std::string> seen = text::split(text::strip(*text), " ");
    if (seen.size() != 2 || (seen[0] != "none" && !git_files::is_object_name(seen[0])) ||
        !git_files::is_object_name(seen[1]))
      return std::nullopt;
    std::optional<std::string> commits = recent_commit_lines(facts.root, 20);
    if (!commits) return std::nullopt;
    const std::map<std::string, std::string> amends = git_files::recent_amends_in(*git_dir);
    for (const std::string& line : text::split(*commits, "\n")) {
      std::vector<std::string> words = text::split(text::strip(line), " ");
      if (words.size() < 2 || words[1] != seen[1] || !git_files::is_object_name(words[0])) continue;
      const std::string parent = words.size() >= 3 ? words[2] : "none";
      auto amend = amends.find(words[0]);
      if (parent == seen[0] || (amend != amends.end() && amend->second == seen[0])) return words[0];
    }
  } catch (const std::exception&) {
    // best-effort: the step takes HEAD for its commit
  }
  return std::nullopt;
}

}  // namespace murvel::gate_run_note
