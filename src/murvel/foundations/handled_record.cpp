#include "murvel/foundations/handled_record.hpp"

#include <unistd.h>

#include <chrono>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "murvel/core/fs.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/file_lock.hpp"
#include "murvel/foundations/git_files.hpp"
#include "murvel/foundations/paths.hpp"

namespace murvel::handled_record {

namespace {

// The handled record is cut to its latest half when it grows past this.
constexpr std::size_t kHandledMax = 32768;

// One line of the record: "<commit> <digest or none>", or "<commit> own
// <step>" for a commit a post-commit step took (`step` set).
struct Entry {
  std::string commit;
  std::string digest;
  std::string step;
  std::string line() const {
    if (!step.empty()) return commit + " own " + step + "\n";
    return commit + " " + (digest.empty() ? std::string("none") : digest) + "\n";
  }
};

// The record's entries, oldest first.
std::vector<Entry> read_handled(const stdfs::path& path) {
  std::vector<Entry> entries;
  bool whole = false;
  std::optional<std::string> tail = git_files::read_tail(path, kHandledMax * 2, whole);
  if (!tail) return entries;
  std::vector<std::string> lines = text::split(*tail, "\n");
  if (!lines.empty()) lines.pop_back();  // after the last line end
  for (std::size_t i = whole ? 0 : 1; i < lines.size(); ++i) {
    std::vector<std::string> words = text::split(lines[i], " ");
    if (words.empty() || !git_files::is_object_name(words[0])) continue;
    if (words.size() == 3 && words[1] == "own" && !words[2].empty()) {
      entries.push_back({std::move(words[0]), "", std::move(words[2])});
      continue;
    }
    if (words.size() != 2) continue;
    if (words[1] == "none") words[1].clear();
    else if (words[1].size() != 64 || !git_files::is_lower_hex(words[1])) continue;
    entries.push_back({std::move(words[0]), std::move(words[1]), ""});
  }
  return entries;
}

// How long a writer waits for the record's lock; its holders keep it for a
// single append or cut.
constexpr double kLockTimeout = 2.0;

// Adds `entry` to the record at `path`: appended, or, when the record is
// absent, grown past its bound or not a regular file, written anew with its
// latest half and the new entry. Every writer adds under the record's lock,
// and the cut reads the record again under it, so an entry another step
// appends is never lost to a rewrite from what was read before it. Where
// the lock cannot be had the entry is appended and the cut left to a later
// writer.
void add_entry(const stdfs::path& path, const Entry& entry) {
  file_lock::Locked lock(path, kLockTimeout);
  std::error_code ec;
  const bool regular = fs::present(path) && fs::is_regular_file_nofollow(path);
  if (regular && ((stdfs::file_size(path, ec) < kHandledMax && !ec) || !lock.acquired())) {
    fs::append(path, entry.line(), 0600);
    return;
  }
  const std::vector<Entry> entries = read_handled(path);
  std::string text;
  const std::size_t keep = entries.size() / 2;
  for (std::size_t i = entries.size() - keep; i < entries.size(); ++i) text += entries[i].line();
  text += entry.line();
  fs::WriteOptions options;
  options.make_parents = false;
  options.mode = 0600;
  fs::write_atomic(path, text, options);
}

// The step that took `commit` first, if one did.
std::optional<std::string> taker(const std::vector<Entry>& entries, std::string_view commit) {
  for (const Entry& entry : entries)
    if (!entry.step.empty() && entry.commit == commit) return entry.step;
  return std::nullopt;
}

// This process, as its entries name it: its pid and when it asked, which no
// other step's entry shares.
const std::string& this_step() {
  static const std::string step = std::to_string(static_cast<long>(::getpid())) + "-" +
                                  std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                     std::chrono::system_clock::now().time_since_epoch())
                                                     .count());
  return step;
}

}  // namespace

std::map<std::string, std::string> handled_commits(const CommitFacts& facts) {
  std::map<std::string, std::string> out;
  try {
    const std::optional<stdfs::path>& git_dir = facts.gate_git_dir();
    if (!git_dir) return out;
    // The first entry of a commit is what its first step saw.
    for (Entry& entry : read_handled(paths::handled_commits(*git_dir)))
      if (entry.step.empty()) out.emplace(std::move(entry.commit), std::move(entry.digest));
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
    std::vector<Entry> entries = read_handled(path);
    for (const Entry& entry : entries)
      if (entry.step.empty() && entry.commit == commit) return;  // its first step's view stands
    add_entry(path, {std::string(commit), std::string(pending_digest), ""});
  } catch (const std::exception&) {
    // best-effort: without the entry the commit is told by its time
  }
}

Taken take_commit(const CommitFacts& facts, std::string_view commit) {
  try {
    const std::optional<stdfs::path>& git_dir = facts.gate_git_dir();
    if (!git_dir || !git_files::is_object_name(commit)) return Taken::Unknown;
    const stdfs::path path = paths::handled_commits(*git_dir);
    // An entry lost to a cut made without the lock (an older murvel's, at
    // that very moment) is added again.
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::vector<Entry> entries = read_handled(path);
      if (std::optional<std::string> first = taker(entries, commit))
        return *first == this_step() ? Taken::Mine : Taken::Anothers;
      add_entry(path, {std::string(commit), "", this_step()});
      if (std::optional<std::string> first = taker(read_handled(path), commit))
        return *first == this_step() ? Taken::Mine : Taken::Anothers;
    }
  } catch (const std::exception&) {
    // best-effort: the caller does without
  }
  return Taken::Unknown;
}

std::set<std::string> taken_commits(const CommitFacts& facts) {
  std::set<std::string> out;
  try {
    const std::optional<stdfs::path>& git_dir = facts.gate_git_dir();
    if (!git_dir) return out;
    for (Entry& entry : read_handled(paths::handled_commits(*git_dir)))
      if (!entry.step.empty()) out.insert(std::move(entry.commit));
  } catch (const std::exception&) {
    // best-effort: none known
  }
  return out;
}

}  // namespace murvel::handled_record
