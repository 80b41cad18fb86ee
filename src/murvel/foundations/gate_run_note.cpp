#include "murvel/foundations/gate_run_note.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <system_error>

#include "murvel/core/clock.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/gate_copies.hpp"
#include "murvel/foundations/git_files.hpp"
#include "murvel/foundations/git_run.hpp"
#include "murvel/foundations/process_facts.hpp"

namespace murvel::gate_run_note {

namespace {

constexpr std::string_view kGatedPrefix = "murvel-gated-";

// The note of the git process `owner` ("<pid> <start>").
stdfs::path note_of(const stdfs::path& git_dir, const std::string& owner) {
  std::string name = std::string(kGatedPrefix) + owner;
  std::replace(name.begin(), name.end(), ' ', '-');
  return git_dir / name;
}

// The note's text: "<head> <tree>", then "copy <path>" when the gate kept a
// copy and "at <microseconds>", a line each.
std::string note_text(const index_snapshot::GateView& view, const std::optional<stdfs::path>& copy) {
  std::string out = view.head + " " + view.tree + "\n";
  // The copy's whole path: the post-commit step works from the root git
  // names, the gate from where git runs it.
  std::error_code ec;
  const stdfs::path whole = copy ? stdfs::absolute(*copy, ec).lexically_normal() : stdfs::path();
  if (copy && !ec && whole.string().find('\n') == std::string::npos) out += "copy " + whole.string() + "\n";
  out += "at " + std::to_string(static_cast<std::int64_t>(clock::now() * 1e6)) + "\n";
  return out;
}

// The note at `path` of `owner`; nothing when it is not a regular file or
// does not read as note_text writes it.
std::optional<GateRun> read_note(const stdfs::path& path, const std::string& owner) {
  if (!fs::is_regular_file_nofollow(path)) return std::nullopt;
  std::optional<std::string> text = fs::try_read(path, fs::CONFIG_MAX);
  if (!text) return std::nullopt;
  std::vector<std::string> lines = text::split(*text, "\n");
  if (lines.empty()) return std::nullopt;
  const std::vector<std::string> seen = text::split(text::strip(lines[0]), " ");
  if (seen.size() != 2 || (seen[0] != "none" && !git_files::is_object_name(seen[0])) ||
      !git_files::is_object_name(seen[1]))
    return std::nullopt;
  GateRun run{owner, seen[0], seen[1], std::nullopt, std::nullopt};
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (text::starts_with(lines[i], "copy ")) run.copy = stdfs::path(lines[i].substr(5));
    else if (text::starts_with(lines[i], "at ")) run.at = text::parse_int(lines[i].substr(3));
  }
  return run;
}

// Each note in the git folder with its owner.
std::vector<std::pair<stdfs::path, std::string>> notes_in(const stdfs::path& git_dir) {
  std::vector<std::pair<stdfs::path, std::string>> notes;
  std::error_code ec;
  for (stdfs::directory_iterator it(git_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!text::starts_with(name, kGatedPrefix)) continue;
    std::string owner = name.substr(kGatedPrefix.size());
    std::replace(owner.begin(), owner.end(), '-', ' ');
    notes.emplace_back(it->path(), owner);
  }
  return notes;
}

// Removes the notes of git processes that have ended, and the copies their
// gates kept for a HEAD that is still `head` (their commit never came),
// save `kept` and those a live gate run names. The note of a copy kept for
// another HEAD stays with it (ended_run_kept).
void remove_ended_runs(const CommitFacts& facts, const stdfs::path& git_dir, const std::string& head,
                       const std::optional<stdfs::path>& kept) {
  std::vector<stdfs::path> refused;
  std::set<stdfs::path> live;
  std::error_code ec;
  if (kept) live.insert(stdfs::absolute(*kept, ec).lexically_normal());
  for (const auto& [path, owner] : notes_in(git_dir)) {
    if (!fs::is_regular_file_nofollow(path)) continue;
    std::optional<GateRun> run = read_note(path, owner);
    if (process_facts::git_process_state(owner) != process_facts::GitProcess::Ended) {
      if (run && run->copy) live.insert(*run->copy);
      continue;
    }
    if (run && run->copy && run->head == head) refused.push_back(*run->copy);
    else if (run && run->copy && fs::is_regular_file_nofollow(*run->copy)) continue;
    fs::remove(path, ec);
  }
  // Only a regular file of the copies folders, with its note.
  for (const stdfs::path& copy : refused)
    if (!live.count(copy)) gate_copies::remove_copy(facts, copy);
}

// How long one of git's answers below may take.
constexpr std::chrono::seconds kGitLimit{30};

// The tree of `commit`; empty when git cannot tell.
std::string tree_of(const stdfs::path& root, const std::string& commit) {
  std::optional<std::string> tree =
      git_run::output({"rev-parse", "--verify", "--quiet", commit + "^{tree}"}, root, kGitLimit);
  return tree && git_files::is_object_name(*tree) ? *tree : "";
}

// The commit HEAD's reflog shows a `git commit` made on `run`'s HEAD once
// its gate ran; nothing when the reflog does not tell.
std::optional<std::string> made_on_gate_head(const stdfs::path& git_dir, const GateRun& run) {
  // git dates the line as it dates the commit (GIT_COMMITTER_DATE is
  // honoured): where no line comes after the gate by its date, the last one
  // made on that HEAD is this git's. Dates are whole seconds: a commit made
  // on that HEAD before the gate, in the same second (the commit a rebase's
  // reword replaces, made on the commit it rewords), dates as after it too,
  // so the last of those is this git's.
  const std::int64_t since = run.at ? *run.at / 1000000 : 0;
  std::optional<std::string> last, after;
  for (const git_files::TimedHeadMove& line : git_files::recent_head_moves_in(git_dir)) {
    const bool root_commit = line.move.from.find_first_not_of('0') == std::string::npos;
    const std::string from = root_commit ? "none" : line.move.from;
    if (from != run.head || !git_files::made_by_git_commit(line.move.message)) continue;
    if (line.time >= since) after = line.move.to;
    last = line.move.to;
  }
  return after ? after : last;
}

// The recent commit made on `run`'s HEAD (or amending it) with its tree.
// Where HEAD's reflog tells nothing (git keeps none), an amend is told by
// its shape: it left the branch and took its place, on its parents.
std::optional<std::string> made_with_gate_tree(const CommitFacts& facts, const stdfs::path& git_dir,
                                               const GateRun& run) {
  std::optional<std::string> lines =
      git_run::output({"log", "-20", "--format=%H %T %P", "HEAD"}, facts.root, kGitLimit);
  if (!lines) return std::nullopt;
  const std::vector<std::string> recent = text::split(*lines, "\n");
  const std::map<std::string, std::string> amends = git_files::recent_amends_in(git_dir);
  for (const std::string& line : recent) {
    std::vector<std::string> words = text::split(text::strip(line), " ");
    if (words.size() < 2 || words[1] != run.tree || !git_files::is_object_name(words[0])) continue;
    const std::string parent = words.size() >= 3 ? words[2] : "none";
    auto amend = amends.find(words[0]);
    if (parent == run.head || (amend != amends.end() && amend->second == run.head)) return words[0];
  }
  if (run.head == "none" || !git_files::head_moves_untold(git_dir)) return std::nullopt;
  return git_files::replacement_of(facts.root, recent, run.head, run.tree);
}

}  // namespace

void note_gate_run(const CommitFacts& facts, const index_snapshot::GateView& view,
                   const std::optional<stdfs::path>& copy) {
  try {
    const std::optional<stdfs::path>& git_dir = facts.gate_git_dir();
    std::optional<std::string> owner = process_facts::committing_git();
    if (!git_dir || !owner) return;
    remove_ended_runs(facts, *git_dir, view.head, copy);
    fs::WriteOptions options;
    options.make_parents = false;
    fs::write_atomic(note_of(*git_dir, *owner), note_text(view, copy), options);
  } catch (const std::exception&) {
    // best-effort: the step takes HEAD for its commit
  }
}

std::optional<GateRun> own_gate_run(const CommitFacts& facts) {
  try {
    const std::optional<stdfs::path>& git_dir = facts.gate_git_dir();
    std::optional<std::string> owner = process_facts::committing_git();
    if (!git_dir || !owner) return std::nullopt;
    return read_note(note_of(*git_dir, *owner), *owner);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<GateRun> live_gate_runs(const CommitFacts& facts) {
  std::vector<GateRun> runs;
  try {
    const std::optional<stdfs::path>& git_dir = facts.gate_git_dir();
    if (!git_dir) return runs;
    for (const auto& [path, owner] : notes_in(*git_dir)) {
      if (process_facts::git_process_state(owner) != process_facts::GitProcess::Running) continue;
      if (std::optional<GateRun> run = read_note(path, owner)) runs.push_back(std::move(*run));
    }
  } catch (const std::exception&) {
    // best-effort: what was read so far
  }
  return runs;
}

namespace {

// The index of the copy of `copies` at `copy`.
std::optional<std::size_t> index_of(const std::vector<stdfs::path>& copies, const stdfs::path& copy) {
  for (std::size_t i = 0; i < copies.size(); ++i) {
    std::error_code ec;
    if (stdfs::equivalent(copies[i], copy, ec)) return i;
  }
  return std::nullopt;
}

}  // namespace

CopiesOwner whose_copies(const CommitFacts& facts, const std::string& commit, const std::string& gate_head,
                         const std::vector<stdfs::path>& copies) {
  try {
    const std::optional<GateRun> own = own_gate_run(facts);
    if (own && own->copy)
      if (std::optional<std::size_t> at = index_of(copies, *own->copy)) return {Whose::Own, *at};
    if (own && own->head == gate_head)
      if (std::optional<GatedCommit> made = gated_commit(facts); made && made->commit == commit)
        return {Whose::OtherGits, 0};
    for (const GateRun& run : live_gate_runs(facts))
      if ((!own || run.owner != own->owner) && (run.head == gate_head || (run.copy && index_of(copies, *run.copy))))
        return {Whose::Running, 0};
  } catch (const std::exception&) {
    // best-effort: nothing told
  }
  return {};
}

std::optional<GatedCommit> gated_commit(const CommitFacts& facts) {
  try {
    const std::optional<stdfs::path>& git_dir = facts.gate_git_dir();
    std::optional<GateRun> run = own_gate_run(facts);
    if (!git_dir || !run) return std::nullopt;
    if (std::optional<std::string> made = made_on_gate_head(*git_dir, *run))
      return GatedCommit{*made, tree_of(facts.root, *made), std::move(*run)};
    if (std::optional<std::string> made = made_with_gate_tree(facts, *git_dir, *run))
      return GatedCommit{*made, run->tree, std::move(*run)};
  } catch (const std::exception&) {
    // best-effort: the step takes HEAD for its commit
  }
  return std::nullopt;
}

void forget_own_gate_run(const CommitFacts& facts) {
  try {
    const std::optional<stdfs::path>& git_dir = facts.gate_git_dir();
    std::optional<std::string> owner = process_facts::committing_git();
    if (!git_dir || !owner) return;
    std::error_code ec;
    fs::remove(note_of(*git_dir, *owner), ec);
  } catch (const std::exception&) {
    // best-effort: the next gate removes it once this git has ended
  }
}

void forget_ended_run(const CommitFacts& facts, const std::string& owner) {
  try {
    const std::optional<stdfs::path>& git_dir = facts.gate_git_dir();
    if (!git_dir || process_facts::git_process_state(owner) != process_facts::GitProcess::Ended) return;
    const stdfs::path note = note_of(*git_dir, owner);
    std::error_code ec;
    if (fs::is_regular_file_nofollow(note)) fs::remove(note, ec);
  } catch (const std::exception&) {
    // best-effort: the next gate removes it
  }
}

bool ended_run_kept(const CommitFacts& facts, const std::string& owner, const stdfs::path& copy) {
  try {
    const std::optional<stdfs::path>& git_dir = facts.gate_git_dir();
    if (!git_dir || process_facts::git_process_state(owner) != process_facts::GitProcess::Ended) return false;
    std::optional<GateRun> run = read_note(note_of(*git_dir, owner), owner);
    std::error_code ec;
    return run && run->copy && stdfs::equivalent(*run->copy, copy, ec);
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<std::string> made_on(const CommitFacts& facts, const std::string& commit) {
  try {
    const std::optional<stdfs::path>& git_dir = facts.gate_git_dir();
    if (!git_dir || !git_files::is_object_name(commit)) return std::nullopt;
    const std::map<std::string, std::string> amends = git_files::recent_amends_in(*git_dir);
    if (auto amend = amends.find(commit); amend != amends.end()) return amend->second;
    std::optional<std::string> parents = git_run::output({"log", "-1", "--format=%P", commit}, facts.root, kGitLimit);
    if (!parents) return std::nullopt;
    const std::vector<std::string> words = text::split_ws(*parents);
    return words.empty() ? "none" : words.front();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<GateRun> other_live_gate_runs(const CommitFacts& facts) {
  const std::optional<std::string> own = process_facts::committing_git();
  std::vector<GateRun> others = live_gate_runs(facts);
  std::erase_if(others, [&](const GateRun& run) { return own && run.owner == *own; });
  return others;
}

bool left_to_running_git(const CommitFacts& facts, const std::string& commit) {
  try {
    const std::vector<GateRun> others = other_live_gate_runs(facts);
    if (others.empty()) return false;
    const std::optional<std::string> base = made_on(facts, commit);
    for (const GateRun& run : others)
      if (base && run.head == *base) return true;
  } catch (const std::exception&) {
    // best-effort: nothing told
  }
  return false;
}

}  // namespace murvel::gate_run_note
