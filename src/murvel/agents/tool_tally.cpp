/*
 * Turns the tool calls of an agent session into bounded counts. ToolTally::observe asks
 * histogram_key_for_tool_call for a key, which sorts a call into a skill call, a murvel MCP tool,
 * an allowlisted murvel subcommand or a plain tool name, and adds it to Counter objects that keep
 * first-insertion order. Callers feed the calls in first and read the totals afterwards through
 * result, skill_calls and memory_reads. The subcommand allowlist is shared by the whole process:
 * it sits behind a mutex, is computed at first need and is dropped when the command tree source is
 * replaced.
 */
#include "murvel/agents/tool_tally.hpp"

#include <algorithm>
#include <mutex>

#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/regex.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/paths.hpp"

namespace murvel::tool_tally {

using namespace std::string_view_literals;

namespace {

// Compiled at the first call that needs it and shared afterwards. murvel_mcp_tool calls this
// inside its try block, so a std::exception from compiling ends there as "no match".
const regex::Regex& mcp_name_re() {
  static const regex::Regex re(MURVEL_MCP_RE, regex::Flags{.ignore_case = true});
  return re;
}

bool is_shell_stop(std::string_view word) {
  return std::find(SHELL_STOPS.begin(), SHELL_STOPS.end(), word) != SHELL_STOPS.end();
}

// The server part of an "mcp__" name: "murvel" or "murvel-..." (exact case).
bool is_murvel_server_piece(std::string_view piece) { return piece == "murvel" || piece.starts_with("murvel-"); }

// The mutex guards both other fields. A null allowlist means "not computed since the source was
// last set", not "nothing allowed".
struct AllowlistState {
  std::mutex mutex;
  CommandTreeSource source;
  std::shared_ptr<const NameSet> allowlist;
};

AllowlistState& allowlist_state() {
  static AllowlistState state;
  return state;
}

NameSet fallback_allowlist() { return NameSet(STATIC_SUBCOMMAND_FALLBACK.begin(), STATIC_SUBCOMMAND_FALLBACK.end()); }

// Paths are stripped before they are stored because lookups compare whole strings; blank ones are
// dropped. A source that yields only blank paths therefore ends in the fallback too.
NameSet compute_allowlist(const CommandTreeSource& source) {
  try {
    if (!source) return fallback_allowlist();
    std::vector<std::string> paths = source();
    NameSet set;
    for (const std::string& path : paths) {
      std::string trimmed = text::strip(path);
      if (!trimmed.empty()) set.insert(std::move(trimmed));
    }
    if (set.empty()) return fallback_allowlist();
    return set;
  } catch (...) {
    // Telemetry never fails because of the command tree.
    return fallback_allowlist();
  }
}

Dict counter_to_dict(const std::vector<Counter::Entry>& entries) {
  Dict d;
  for (const auto& [key, count] : entries) d.set(std::string_view(key), Value(static_cast<long long>(count)));
  return d;
}

}  // namespace

const NameSet& DEFAULT_SHELL_TOOLS() {
  static const NameSet set{"Bash"};
  return set;
}

const NameSet& MEMORY_READ_TOOLS() {
  static const NameSet set{"get_memories"};
  return set;
}

std::optional<std::string> murvel_mcp_tool(const Value& name) {
  if (!name.is_str()) return std::nullopt;
  const std::string& raw = name.as_str();
  // The pattern starts with "mcp_" in any letter case (no other character
  // folds to these letters): most names are ruled out without running it.
  if (raw.size() < 4 || (raw[0] | 0x20) != 'm' || (raw[1] | 0x20) != 'c' || (raw[2] | 0x20) != 'p' || raw[3] != '_')
    return std::nullopt;
  // A name that is not valid UTF-8 is matched in its repaired form, so the
  // pattern engine never refuses it.
  std::string repaired;
  std::string_view subject = raw;
  if (!text::valid_utf8(raw)) {
    repaired = text::decode_lossy(raw);
    subject = repaired;
  }
  try {
    // The whole name has to match: "mcp__murvel__get_memories" gives "get_memories" as group 2.
    // "mcp__murvel___x" gives nothing, since the tool part may not start with an underscore.
    auto m = mcp_name_re().fullmatch(subject);
    if (!m || m->groups.size() < 3 || !m->groups[2]) return std::nullopt;
    return *m->groups[2];
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool is_murvel_memory_tool(const Value& name) {
  auto tool = murvel_mcp_tool(name);
  return tool && MEMORY_READ_TOOLS().count(*tool) != 0;
}

std::optional<NameSet> governed_memory_keys(const stdfs::path& repo_root) {
  try {
    // The cache is a JSON list of records; a missing, unreadable or malformed
    // one is no cache.
    std::optional<std::string> raw = fs::try_read(paths::memories_file(repo_root));
    if (!raw) return std::nullopt;
    Value records = json::parse(*raw);
    if (!records.is_list() || records.as_list().empty()) return std::nullopt;
    NameSet keys;
    for (const Value& record : records.as_list()) {
      // Records of the wrong shape are passed over one by one, so a single bad record does not
      // cost the others. The set merges duplicate keys.
      if (!record.is_dict()) continue;
      const Value* key = record.get("key"sv);
      if (key && key->is_str() && !key->as_str().empty()) keys.insert(key->as_str());
    }
    if (keys.empty()) return std::nullopt;
    return keys;
  } catch (...) {
    return std::nullopt;
  }
}

std::shared_ptr<const NameSet> detail::known_murvel_subcommands() {
  AllowlistState& state = allowlist_state();
  std::lock_guard<std::mutex> lock(state.mutex);
  // The source is called while the lock is held, so it must not call back into this function or
  // set_command_tree_source: the mutex is not recursive. The shared pointer lets a caller go on
  // using its set after a later reset.
  if (!state.allowlist) state.allowlist = std::make_shared<const NameSet>(compute_allowlist(state.source));
  return state.allowlist;
}

void set_command_tree_source(CommandTreeSource source) {
  AllowlistState& state = allowlist_state();
  std::lock_guard<std::mutex> lock(state.mutex);
  // Source and cached allowlist change under one lock; otherwise a concurrent reader could cache
  // the old source's paths after the reset.
  state.source = std::move(source);
  state.allowlist.reset();
}

namespace {

// The allowlisted murvel subcommand ("sync", "rules context") that a command
// string beginning with "murvel " runs, or nothing.
std::optional<std::string> extract_murvel_subcommand(const Value& command) {
  if (!command.is_str()) return std::nullopt;
  const std::string& cmd = command.as_str();
  if (!cmd.starts_with("murvel ")) return std::nullopt;

  // Only allowlisted words ever leave this function, so scanning a repaired
  // copy of a command that is not valid UTF-8 cannot leak anything.
  std::vector<std::string> words = text::split_ws(text::valid_utf8(cmd) ? cmd : text::decode_lossy(cmd));
  std::vector<std::string> collected;
  // Starts after the word "murvel" and takes at most two words, stopping at a shell separator or
  // an option. "murvel sync && ls" collects "sync"; "murvel rules context --json" collects "rules"
  // and "context".
  for (std::size_t i = 1; i < words.size() && collected.size() < 2; ++i) {
    const std::string& word = words[i];
    if (is_shell_stop(word) || word.starts_with("-")) break;
    collected.push_back(word);
  }
  if (collected.empty()) return std::nullopt;

  auto allowlist = detail::known_murvel_subcommands();
  // The longer path is tried first so that "rules context" is not reported as just "rules". If
  // only "rules" is allowlisted, as in the static fallback, the second word is taken for an
  // argument and dropped.
  if (collected.size() == 2) {
    std::string two = collected[0] + " " + collected[1];
    if (allowlist->count(two)) return two;
  }
  if (allowlist->count(collected[0])) return collected[0];
  return std::nullopt;
}

}  // namespace

std::optional<std::string> histogram_key_for_tool_call(const Value& name, const Value& command, const Value& skill,
                                                       const NameSet& shell_tools) {
  if (!name.is_str()) return std::nullopt;
  const std::string& tool = name.as_str();
  if (tool == "Skill") return std::string("Skill");

  // This has to come before the raw-name cases below: a valid murvel MCP name would otherwise be
  // counted under its full spelling instead of the prefixed key.
  if (auto part = murvel_mcp_tool(name)) return std::string(MURVEL_MCP_PREFIX) + *part;

  // A malformed name of murvel's own server is never recorded, not even raw.
  if (tool.starts_with("mcp__")) {
    // Reached only when the pattern did not match. "mcp__murvel__" splits into "mcp", "murvel" and
    // an empty piece and is dropped, while "mcp__files__read" belongs to another server and goes
    // on to be counted by its own name.
    std::vector<std::string> pieces = text::split(tool, "__");
    if (pieces.size() >= 3 && is_murvel_server_piece(pieces[1])) return std::nullopt;
  }

  if (shell_tools.count(tool)) {
    // A shell call without an allowlisted subcommand still counts, but only under the tool's name,
    // for example "Bash".
    if (auto sub = extract_murvel_subcommand(command)) return std::string(MURVEL_CLI_PREFIX) + *sub;
    return tool;
  }

  if (!tool.empty()) return tool;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Counter

void Counter::add(std::string_view key, std::int64_t n) {
  // index_ maps a key to its position in entries_. Entries are only appended, never removed or
  // reordered, so a stored position stays valid; sorting is done on a copy in most_common.
  auto [it, inserted] = index_.try_emplace(std::string(key), entries_.size());
  if (inserted) {
    entries_.emplace_back(std::string(key), n);
  } else {
    entries_[it->second].second += n;
  }
}

std::int64_t Counter::get(std::string_view key) const {
  auto it = index_.find(std::string(key));
  return it == index_.end() ? 0 : entries_[it->second].second;
}

std::int64_t Counter::total() const {
  std::int64_t sum = 0;
  for (const auto& entry : entries_) sum += entry.second;
  return sum;
}

std::vector<Counter::Entry> Counter::most_common(std::size_t limit) const {
  std::vector<Entry> ordered = entries_;
  // The sort must be stable to keep ties in first-insertion order: a=2, b=5, c=2 with a limit of 2
  // gives b, a.
  std::stable_sort(ordered.begin(), ordered.end(), [](const Entry& a, const Entry& b) { return a.second > b.second; });
  if (ordered.size() > limit) ordered.resize(limit);
  return ordered;
}

Dict detail::cap_histogram(const Counter& counter) {
  if (counter.size() <= HISTOGRAM_KEY_CAP) return counter_to_dict(counter.entries());

  // More keys than the cap can be present when counters were merged directly. With 53 keys, 50 are
  // kept and the counts of the other 3 form the tail.
  std::vector<Counter::Entry> kept = counter.most_common(HISTOGRAM_KEY_CAP);
  std::int64_t kept_sum = 0;
  for (const auto& entry : kept) kept_sum += entry.second;
  std::int64_t tail = counter.total() - kept_sum;
  if (tail > 0) {
    // If "other" is already among the kept keys the tail is added to it, so its count is not lost
    // to a second entry with the same key. If it fell into the tail, its count is part of the sum
    // and the entry is created again, giving up to 51 entries.
    auto other =
        std::find_if(kept.begin(), kept.end(), [](const Counter::Entry& e) { return e.first == OVERFLOW_KEY; });
    if (other != kept.end()) {
      other->second += tail;
    } else {
      kept.emplace_back(std::string(OVERFLOW_KEY), tail);
    }
  }
  return counter_to_dict(kept);
}

// ---------------------------------------------------------------------------
// ToolTally

ToolTally::ToolTally(std::optional<NameSet> memory_keys) : memory_keys_(std::move(memory_keys)) {}

void ToolTally::observe(const Value& name, const Value& command, const Value& skill, const Value& memory_key,
                        const NameSet& shell_tools) {
  std::optional<std::string> key = histogram_key_for_tool_call(name, command, skill, shell_tools);

  // Skill counts are taken before the key is checked against the breakdown's limit, so a skill is
  // counted by name even when "Skill" itself goes to the overflow key.
  if (key && *key == "Skill" && skill.is_str() && !skill.as_str().empty()) {
    const std::string& skill_name = skill.as_str();
    skill_call_counts.add(skill_name);
    if (skill_name.starts_with("murvel-") && murvel_skills.size() < MURVEL_SKILL_CAP &&
        std::find(murvel_skills.begin(), murvel_skills.end(), skill_name) == murvel_skills.end()) {
      murvel_skills.push_back(skill_name);
    }
  }

  // The tool name is not checked here: the caller must pass memory_key only for a murvel memory
  // read, which is_murvel_memory_tool can tell.
  if (memory_key.is_str() && !memory_key.as_str().empty()) observe_memory_read(memory_key.as_str());

  if (!key) return;
  if (breakdown.contains(*key)) {
    // A key already present keeps counting, however full the breakdown is. New keys get their own
    // entry while fewer than 49 exist; later ones share "other", which takes the last of the 50
    // places.
    breakdown.add(*key);
  } else if (breakdown.size() < HISTOGRAM_KEY_CAP - 1) {
    breakdown.add(*key);
  } else {
    breakdown.add(OVERFLOW_KEY);
  }
}

void ToolTally::observe_memory_read(const std::string& memory_key) {
  // A read of a memory outside the synced corpus leaves no named trace.
  if (!memory_keys_ || memory_keys_->empty() || !memory_keys_->count(memory_key)) return;
  memory_read_counts.add(memory_key);
}

// Nothing is reset here, so the result may be read more than once and calls may still be observed
// afterwards.
std::pair<Value, Value> ToolTally::result() const {
  Value tools = breakdown.empty() ? Value() : Value(detail::cap_histogram(breakdown));
  Value usage;
  if (!murvel_skills.empty()) {
    List skills(murvel_skills.begin(), murvel_skills.end());
    usage = Value(Dict{{Value("skills"), Value(std::move(skills))}});
  }
  return {std::move(tools), std::move(usage)};
}

Value ToolTally::skill_calls() const {
  if (skill_call_counts.empty()) return Value();
  return Value(counter_to_dict(skill_call_counts.most_common(SKILL_CALL_CAP)));
}

Value ToolTally::memory_reads() const {
  if (memory_read_counts.empty()) return Value();
  return Value(counter_to_dict(memory_read_counts.most_common(MEMORY_READ_CAP)));
}

}  // namespace murvel::tool_tally
