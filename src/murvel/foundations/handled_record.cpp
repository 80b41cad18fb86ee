#include "murvel/foundations/handled_record.hpp"

#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "murvel/core/fs.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/git_files.hpp"
#include "murvel/foundations/paths.hpp"

namespace murvel::handled_record {

namespace {

// The handled record is cut to its latest half when it grows past this.
constexpr std::size_t kHandledMax = 32768;

// The record's entries, oldest first: "<commit> <digest or none>".
std::vector<std::pair<std::string, std::string>> read_handled(const stdfs::path& path) {
  std::vector<std::pair<std::string, std::string>> entries;
  bool whole = false;
  std::optional<std::string> tail = git_files::read_tail(path, kHandledMax * 2, whole);
  if (!tail) return entries;
  std::vector<std::string> lines = text::split(*tail, "\n");
  if (!lines.empty()) lines.pop_back();  // after the last line end
  for (std::size_t i = whole ? 0 : 1; i < lines.size(); ++i) {
    std::vector<std::string> words = text::split(lines[i], " ");
    if (words.size() != 2 || !git_files::is_object_name(words[0])) continue;
    if (words[1] == "none") words[1].clear();
    else if (words[1].size() != 64 || !git_files::is_lower_hex(words[1])) continue;
    entries.emplace_back(std::move(words[0]), std::move(words[1]));
  }
  return entries;
}

}  // namespace

std::map<std::string, std::string> handled_commits(const CommitFacts& facts) {
  std::map<std::string, std::string> out;
  try {
    const std::optional<stdfs::path>& git_dir = facts.gate_git_dir();
    if (!git_dir) return out;
    // The first entry of a commit is what its first step saw.
    for (auto& [commit, digest] : read_handled(paths::handled_commits(*git_dir))) out.emplace(commit, digest);
  } catch (const std::exception&) {
    // best-effort: nothing recorded
  }
  return out;
}

void note_handled(const CommitFacts& facts, std::string_view commit, std::string_view pending_digest) {
  try {
    const std::optional<stdfs::path>& git_dir = facts.gate_git_dir();
    if (!git_dir || !git_files::is_object_name(commit) || (!pending_digest.empty() && pending_digest.size() != 64) ||
        (!pending_digest.empty() && !git_files::is_lower_hex(pending_digest)))
      return;
    const stdfs::path path = paths::handled_commits(*git_dir);
    std::vector<std::pair<std::string, std::string>> entries = read_handled(path);
    for (const auto& entry : entries)
      if (entry.first == commit) return;  // its first step's view stands
    const std::string line =
        std::string(commit) + " " + (pending_digest.empty() ? std::string("none") : std::string(pending_digest)) + "\n";
    std::error_code ec;
    const bool present = fs::present(path);
    if (present && fs::is_regular_file_nofollow(path) && stdfs::file_size(path, ec) < kHandledMax && !ec) {
      fs::append(path, line, 0600);
      return;
    }
    // Absent, grown past its bound, or not a regular file: written anew with
    // its latest half and the new entry.
    std::string text;
    std::size_t keep = entries.size() / 2;
    for (std::size_t i = entries.size() - keep; i < entries.size(); ++i)
      text += entries[i].first + " " + (entries[i].second.empty() ? std::string("none") : entries[i].second) + "\n";
    text += line;
    fs::WriteOptions options;
    options.make_parents = false;
    options.mode = 0600;
    fs::write_atomic(path, text, options);
  } catch (const std::exception&) {
    // best-effort: without the entry the commit is told by its time
  }
}

}  // namespace murvel::handled_record
