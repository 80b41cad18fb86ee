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
#include "murvel/foundations/process_facts.hpp"

namespace murvel::handled_record {

namespace {

// The handled record is cut to its latest half when it grows past this.
constexpr std::size_t kHandledMax = 32768;

// The words before the step in the entries that own a commit's line.
constexpr std::string_view kOwes = "tell-";
constexpr std::string_view kTold = "told-";

// One line of the record: "<commit> <digest or none>" (handled), or for a
// commit a post-commit step took "<commit> own <step>" (taken), "<commit>
// own tell-<step>" (the step owes its line) or "<commit> own told-<process>"
// (that process took the telling); `step` is set for the last three.
struct Entry {
  enum class Kind { handled, taken, owes, told };
  std::string commit;
  std::string digest;
  std::string step;
  Kind kind = Kind::handled;
  std::string line() const {
    switch (kind) {
      case Kind::handled:
        break;
      case Kind::taken:
        return commit + " own " + step + "\n";
      case Kind::owes:
        return commit + " own " + std::string(kOwes) + step + "\n";
      case Kind::told:
        return commit + " own " + std::string(kTold) + step + "\n";
    }
    return commit + " " + (digest.empty() ? std::string("none") : digest) + "\n";
  }
};

// The entry of an "own" line's step word.
std::optional<Entry> own_entry(std::string commit, std::string_view word) {
  Entry entry{std::move(commit), "", "", Entry::Kind::taken};
  for (const auto& [prefix, kind] : {std::pair{kOwes, Entry::Kind::owes}, std::pair{kTold, Entry::Kind::told}})
    if (text::starts_with(word, prefix)) {
      word.remove_prefix(prefix.size());
      entry.kind = kind;
      break;
    }
  if (word.empty()) return std::nullopt;
  entry.step = std::string(word);
  return entry;
}

// The first line of a record made anew where there was none: no entry has
// been cut from it since. A cut writes the latest entries alone, without
// it, as an older murvel's cut does (it keeps entries only), so a record
// that opens with it holds every entry ever added. Its first word is no
// object name: every reader passes over it.
constexpr std::string_view kWhole = "# whole: no entry cut since this record was made";

// The record's entries, oldest first; `whole` (when asked) tells whether
// they are all it ever held (kWhole).
std::vector<Entry> read_handled(const stdfs::path& path, bool* whole_record = nullptr) {
  std::vector<Entry> entries;
  bool whole = false;
  if (whole_record) *whole_record = false;
  std::optional<std::string> tail = git_files::read_tail(path, kHandledMax * 2, whole);
  if (!tail) return entries;
  if (whole_record) *whole_record = whole && text::starts_with(*tail, std::string(kWhole) + "\n");
  std::vector<std::string> lines = text::split(*tail, "\n");
  if (!lines.empty()) lines.pop_back();  // after the last line end
  for (std::size_t i = whole ? 0 : 1; i < lines.size(); ++i) {
    std::vector<std::string> words = text::split(lines[i], " ");
    if (words.empty() || !git_files::is_object_name(words[0])) continue;
    if (words.size() == 3 && words[1] == "own") {
      if (std::optional<Entry> own = own_entry(std::move(words[0]), words[2])) entries.push_back(std::move(*own));
      continue;
    }
    if (words.size() != 2) continue;
    if (words[1] == "none") words[1].clear();
    else if (words[1].size() != 64 || !git_files::is_lower_hex(words[1])) continue;
    entries.push_back({std::move(words[0]), std::move(words[1]), "", Entry::Kind::handled});
  }
  return entries;
}

// How long a writer waits for the record's lock; its holders keep it for a
// single append or cut.
constexpr double kLockTimeout = 2.0;

// Adds `added` to the record at `path`, in one write: appended, or, when the
// record is absent, grown past its bound or not a regular file, written anew
// with its latest half and the new entries. Every writer adds under the
// record's lock, and the cut reads the record again under it, so an entry
// another step appends is never lost to a rewrite from what was read before
// it. Where the lock cannot be had the entries are appended and the cut left
// to a later writer.
void add_entries(const stdfs::path& path, const std::vector<Entry>& added) {
  std::string lines;
  for (const Entry& entry : added) lines += entry.line();
  file_lock::Locked lock(path, kLockTimeout);
  std::error_code ec;
  const bool regular = fs::present(path) && fs::is_regular_file_nofollow(path);
  if (regular && ((stdfs::file_size(path, ec) < kHandledMax && !ec) || !lock.acquired())) {
    fs::append(path, lines, 0600);
    return;
  }
  const std::vector<Entry> entries = read_handled(path);
  // A record made where there was none holds every entry it ever took.
  std::string text = fs::present(path) ? "" : std::string(kWhole) + "\n";
  const std::size_t keep = entries.size() / 2;
  for (std::size_t i = entries.size() - keep; i < entries.size(); ++i) text += entries[i].line();
  text += lines;
  fs::WriteOptions options;
  options.make_parents = false;
  options.mode = 0600;
  fs::write_atomic(path, text, options);
}

// The step that took `commit` first, if one did: that of its first entry
// that owns it (the take comes first; where a cut left only what followed it,
// the rest stands for it, as it does for an older murvel).
std::optional<std::string> taker(const std::vector<Entry>& entries, std::string_view commit) {
  for (const Entry& entry : entries)
    if (entry.kind != Entry::Kind::handled && entry.commit == commit) return entry.step;
  return std::nullopt;
}

// The process that took the telling of `commit` first, if one did.
std::optional<std::string> teller(const std::vector<Entry>& entries, std::string_view commit) {
  for (const Entry& entry : entries)
    if (entry.kind == Entry::Kind::told && entry.commit == commit) return entry.step;
  return std::nullopt;
}

// This process, as its entries name it: its pid and when it asked, which no
// other step's entry shares, then, where /proc tells, its start (clock ticks
// after boot) and its pid namespace, by which a later run tells whether it
// has ended.
const std::string& this_step() {
  static const std::string step = [] {
    const std::string pid = std::to_string(static_cast<long>(::getpid()));
    std::string named = pid + "-" +
                        std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
    std::optional<std::string> start = process_facts::process_start(pid);
    std::optional<std::string> space = process_facts::pid_namespace();
    if (start && space) named += "-" + *start + "-" + *space;
    return named;
  }();
  return step;
}

// Whether the step an entry names ("<pid>-<when>-<start>-<pid namespace>")
// has ended: in this pid namespace, its pid is free, or held by a process
// that started at another time or that ended and was not waited for yet.
// False whenever that cannot be told.
bool step_ended(std::string_view step) {
  const std::vector<std::string> parts = text::split(step, "-");
  if (parts.size() != 4) return false;
  for (const std::string& part : parts)
    if (!process_facts::all_digits(part)) return false;
  const std::optional<std::string> space = process_facts::pid_namespace();
  if (!space || *space != parts[3] || !process_facts::proc_stat(std::to_string(static_cast<long>(::getpid()))))
    return false;
  const std::optional<process_facts::ProcStat> stat = process_facts::proc_stat(parts[0]);
  return !stat || stat->start != parts[2] || stat->state == 'Z' || stat->state == 'X';
}

// Takes `commit` for this process by adding `entries` (the first names it)
// unless `first` finds an entry already: Mine when the first entry `first`
// finds is this process's. An entry lost to a cut made without the lock (an
// older murvel's, at that very moment) is added again.
Taken take_first(const std::optional<stdfs::path>& git_dir, std::string_view commit, const std::vector<Entry>& entries,
                 std::optional<std::string> (*first)(const std::vector<Entry>&, std::string_view)) {
  try {
    if (!git_dir || !git_files::is_object_name(commit)) return Taken::Unknown;
    const stdfs::path path = paths::handled_commits(*git_dir);
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (std::optional<std::string> named = first(read_handled(path), commit))
        return *named == this_step() ? Taken::Mine : Taken::Anothers;
      add_entries(path, entries);
      if (std::optional<std::string> named = first(read_handled(path), commit))
        return *named == this_step() ? Taken::Mine : Taken::Anothers;
    }
  } catch (const std::exception&) {
    // best-effort: the caller does without
  }
  return Taken::Unknown;
}

}  // namespace

std::map<std::string, std::string> handled_commits(const CommitFacts& facts) {
  std::map<std::string, std::string> out;
  try {
    const std::optional<stdfs::path>& git_dir = facts.gate_git_dir();
    if (!git_dir) return out;
    // The first entry of a commit is what its first step saw.
    for (Entry& entry : read_handled(paths::handled_commits(*git_dir)))
      if (entry.kind == Entry::Kind::handled) out.emplace(std::move(entry.commit), std::move(entry.digest));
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
      if (entry.kind == Entry::Kind::handled && entry.commit == commit) return;  // its first step's view stands
    add_entries(path, {{std::string(commit), std::string(pending_digest), "", Entry::Kind::handled}});
  } catch (const std::exception&) {
    // best-effort: without the entry the commit is told by its time
  }
}

Taken take_commit(const CommitFacts& facts, std::string_view commit, bool owes_line) {
  std::vector<Entry> entries = {{std::string(commit), "", this_step(), Entry::Kind::taken}};
  if (owes_line) entries.push_back({std::string(commit), "", this_step(), Entry::Kind::owes});
  return take_first(facts.gate_git_dir(), commit, entries, taker);
}

Taken take_telling(const CommitFacts& facts, std::string_view commit) {
  return take_telling_in(facts.gate_git_dir(), commit);
}

Taken take_telling_in(const std::optional<stdfs::path>& git_dir, std::string_view commit) {
  return take_first(git_dir, commit, {{std::string(commit), "", this_step(), Entry::Kind::told}}, teller);
}

std::set<std::string> taken_commits(const CommitFacts& facts) {
  const std::optional<stdfs::path>& git_dir = facts.gate_git_dir();
  if (!git_dir) return {};
  return claims_in(*git_dir).taken;
}

Claims claims_in(const stdfs::path& git_dir) {
  Claims out;
  try {
    const stdfs::path path = paths::handled_commits(git_dir);
    if (!fs::present(path)) {
      out.whole = true;  // nothing was ever taken there
      return out;
    }
    for (Entry& entry : read_handled(path, &out.whole))
      if (entry.kind != Entry::Kind::handled) out.taken.insert(std::move(entry.commit));
  } catch (const std::exception&) {
    // best-effort: none known
    out.whole = false;
  }
  return out;
}

std::vector<std::string> untold_commits(const CommitFacts& facts) {
  std::vector<std::string> out;
  try {
    const std::optional<stdfs::path>& git_dir = facts.gate_git_dir();
    if (!git_dir) return out;
    const std::vector<Entry> entries = read_handled(paths::handled_commits(*git_dir));
    std::map<std::string, std::string> takers;  // as taker() finds them
    std::set<std::string> looked_at;            // told, or looked at once
    for (const Entry& entry : entries) {
      if (entry.kind == Entry::Kind::handled) continue;
      takers.emplace(entry.commit, entry.step);
      if (entry.kind == Entry::Kind::told) looked_at.insert(entry.commit);
    }
    for (const Entry& entry : entries)
      // Only the taker's own note counts (a step that lost the take to
      // another noted it all the same).
      if (entry.kind == Entry::Kind::owes && takers[entry.commit] == entry.step &&
          looked_at.insert(entry.commit).second && step_ended(entry.step))
        out.push_back(entry.commit);
  } catch (const std::exception&) {
    // best-effort: none known
  }
  return out;
}

}  // namespace murvel::handled_record
