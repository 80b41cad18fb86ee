// The privacy-safe tool histogram: the one place where the keys of uploaded
// tool-usage telemetry are formed, and the tally that counts an agent
// session's tool calls under them.
//
// A key is only ever one of: a tool name, "Skill", a murvel MCP tool behind
// "murvel:mcp:", or an allowlisted murvel subcommand behind "murvel:cli:"
// (plus the tally's overflow key "other"). No command text, path, argument or
// message content can become a key. The cloud service recognises murvel's own
// tools by the two prefixes, so they are part of the upload format.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "murvel/core/value.hpp"

namespace murvel::tool_tally {

namespace stdfs = std::filesystem;

using NameSet = std::set<std::string, std::less<>>;

inline constexpr std::string_view MURVEL_KEY_PREFIX = "murvel:";
inline constexpr std::string_view MURVEL_MCP_PREFIX = "murvel:mcp:";
inline constexpr std::string_view MURVEL_CLI_PREFIX = "murvel:cli:";

// Words that end the scan of a command's words.
inline constexpr std::array<std::string_view, 5> SHELL_STOPS = {"-", "|", ";", "&&", "||"};

// The allowlist used when the command tree cannot be read.
inline constexpr std::array<std::string_view, 16> STATIC_SUBCOMMAND_FALLBACK = {
    "sync",    "attest", "status", "check",  "project", "log",      "state", "rules",
    "context", "spec",   "skills", "memory", "auth",    "findings", "setup", "mcp"};

// Name of a murvel MCP tool: server "murvel" or "murvel-<suffix>", matched
// against the whole name, ignoring case; group 2 is the tool part.
inline constexpr std::string_view MURVEL_MCP_RE = "^mcp__?(murvel(?:-[a-z0-9]+)*)__?(?!_)(.+)$";

// Tool names whose command string is examined when a caller names no shell
// tools of its own: "Bash". Built on first use.
const NameSet& DEFAULT_SHELL_TOOLS();
// murvel MCP tools whose "key" argument names exactly one memory: "get_memories".
const NameSet& MEMORY_READ_TOOLS();

// The tool part of a murvel MCP tool name, in its own letter case; nothing for
// any other name and for a value that is not text.
std::optional<std::string> murvel_mcp_tool(const Value& name);

// True when `name` is a murvel MCP tool whose tool part (exact case) is a
// memory read tool.
bool is_murvel_memory_tool(const Value& name);

// The keys of the repository's synced memory cache (read locally, never over
// the network); nothing when there is no cache, no record carries a text key,
// or anything fails.
std::optional<NameSet> governed_memory_keys(const stdfs::path& repo_root);

// The histogram key of one tool call, or nothing when the call must not be
// counted. `command` is the shell command text of a shell call (only an
// allowlisted murvel subcommand is ever taken from it); `skill` never
// influences the key; `shell_tools` names the caller's shell tools.
std::optional<std::string> histogram_key_for_tool_call(const Value& name, const Value& command = Value(),
                                                       const Value& skill = Value(),
                                                       const NameSet& shell_tools = DEFAULT_SHELL_TOOLS());

// Where the allowlist comes from: the entry point hands down its command
// paths at start-up (this layer cannot see the command table). No source, a
// source that throws or one that returns nothing selects the static fallback.
using CommandTreeSource = std::function<std::vector<std::string>()>;
// Replaces the source and forgets the allowlist computed so far.
void set_command_tree_source(CommandTreeSource source);

// Caps of what leaves a tally.
inline constexpr std::size_t HISTOGRAM_KEY_CAP = 50;
inline constexpr std::size_t MURVEL_SKILL_CAP = 50;
inline constexpr std::size_t SKILL_CALL_CAP = 30;
inline constexpr std::size_t MEMORY_READ_CAP = 40;
inline constexpr std::string_view OVERFLOW_KEY = "other";

// A mapping from text to a count that remembers the order in which its keys
// were first inserted; a missing key reads as 0.
class Counter {
 public:
  using Entry = std::pair<std::string, std::int64_t>;

  void add(std::string_view key, std::int64_t n = 1);
  std::int64_t get(std::string_view key) const;
  bool contains(std::string_view key) const { return index_.count(std::string(key)) != 0; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::int64_t total() const;
  // In first-insertion order.
  const std::vector<Entry>& entries() const { return entries_; }
  // Highest count first; equal counts keep their first-insertion order.
  std::vector<Entry> most_common(std::size_t limit) const;

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

// Tool usage of one agent session. Feed every tool call to `observe`; read the
// bounded results at the end.
class ToolTally {
 public:
  // `memory_keys`: the memory keys whose reads may be named (see
  // governed_memory_keys); without them no memory read is recorded.
  explicit ToolTally(std::optional<NameSet> memory_keys = std::nullopt);

  // Records one tool call. `skill` is the skill name of a "Skill" call;
  // `memory_key` the "key" argument of a murvel memory read.
  void observe(const Value& name, const Value& command = Value(), const Value& skill = Value(),
               const Value& memory_key = Value(), const NameSet& shell_tools = DEFAULT_SHELL_TOOLS());

  // (tool breakdown, usage of murvel's own tools {"skills": [...]}), each none
  // when there is nothing to report.
  std::pair<Value, Value> result() const;
  // The SKILL_CALL_CAP most-called skills, or none.
  Value skill_calls() const;
  // The MEMORY_READ_CAP most-read governed memory keys, or none.
  Value memory_reads() const;

  // The raw collections. An adapter merging its sub-agents' tallies adds into
  // them directly, past the limits that `observe` applies; the output
  // operations still bound what leaves the tally (except the skills list).
  Counter breakdown;
  std::vector<std::string> murvel_skills;
  Counter skill_call_counts;
  Counter memory_read_counts;

 private:
  std::optional<NameSet> memory_keys_;
  void observe_memory_read(const std::string& memory_key);
};

namespace detail {
// Reached only by the tests; not part of the module's surface.

// Every command path of murvel's command tree, computed once per process; the
// static fallback when the tree cannot be read or is empty.
std::shared_ptr<const NameSet> known_murvel_subcommands();

// The bounded tool breakdown of a counter: up to HISTOGRAM_KEY_CAP entries as
// they are; otherwise the HISTOGRAM_KEY_CAP most frequent plus "other" holding
// the rest, so the values always add up to the counter's total.
Dict cap_histogram(const Counter& counter);
}  // namespace detail

}  // namespace murvel::tool_tally
