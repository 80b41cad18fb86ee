// The Codex CLI adapter: detection, hook rows for .codex/hooks.json, skills in
// the shared .agents/skills folder, the rollout file of a session, one
// streamed walk over it, and from that walk the uploaded telemetry and the
// local session facts.
//
// Nothing here writes to stdout: these operations also run inside hooks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "murvel/agents/base.hpp"
#include "murvel/agents/session_digest.hpp"
#include "murvel/agents/tool_tally.hpp"
#include "murvel/core/value.hpp"

// Design name: openai_adapter (this is murvel::codex).
namespace murvel::codex {

namespace stdfs = std::filesystem;

inline constexpr const char* LOGGER_NAME = "murvel.agents.codex";

// Newest rollout files opened when looking for the repository's session.
inline constexpr std::size_t MAX_SCAN_FILES = 300;
// Calls waiting for their output, per table; the oldest is evicted first.
inline constexpr std::size_t MAX_PENDING_CALLS = 200;

// The session store: $CODEX_HOME/sessions when the variable is present
// (whatever its value), else ~/.codex/sessions.
stdfs::path sessions_dir();

// A first-in-first-out table of calls waiting for their output, keyed by
// call id, bounded by MAX_PENDING_CALLS.
template <class V>
class PendingTable {
 public:
  // Stores `value` under `call_id`; a new id evicts the oldest entry once the
  // table is full. Re-storing an id neither evicts nor moves it.
  void remember(const std::string& call_id, V value) {
    if (auto it = index_.find(call_id); it != index_.end()) {
      it->second->second = std::move(value);
      return;
    }
    if (order_.size() >= MAX_PENDING_CALLS) {
      index_.erase(order_.front().first);
      order_.pop_front();
    }
    order_.emplace_back(call_id, std::move(value));
    index_.emplace(call_id, std::prev(order_.end()));
  }
  // Removes and returns the entry of `call_id`, if any.
  std::optional<V> take(const std::string& call_id) {
    auto it = index_.find(call_id);
    if (it == index_.end()) return std::nullopt;
    V value = std::move(it->second->second);
    order_.erase(it->second);
    index_.erase(it);
    return value;
  }
  bool contains(const std::string& call_id) const { return index_.count(call_id) != 0; }
  std::size_t size() const { return order_.size(); }

 private:
  std::list<std::pair<std::string, V>> order_;
  std::unordered_map<std::string, typename std::list<std::pair<std::string, V>>::iterator> index_;
};

// {"path", "change"} with change "added", "modified" or "deleted".
struct Change {
  std::string path;
  std::string change;
  bool operator==(const Change&) const = default;
};

struct PendingMilestone {
  std::string category;
  std::int64_t sequence = 0;
};

struct MilestoneSummary {
  std::int64_t count = 0;
  std::optional<bool> last_failed;
  std::int64_t first_sequence = 0;
  std::int64_t last_sequence = 0;
};

// What one streamed pass over a rollout gathers. Only
// `last_total_token_usage`, `token_count_entries` and `histogram` may reach
// uploaded telemetry; the rest serves the local session facts.
struct CodexSessionWalk {
  std::optional<Dict> last_total_token_usage;
  std::int64_t token_count_entries = 0;
  std::optional<Dict> last_turn_usage;
  Value last_context_window;  // a number or none
  std::optional<std::int64_t> context_instruction_tokens;
  std::optional<std::int64_t> context_skill_tokens;
  tool_tally::ToolTally histogram;
  session_digest::TraceAgg trace_agg;
  bool saw_tool_event = false;
  // Written paths in first-write order, each with its latest change; at most
  // MAX_WRITTEN_FILES paths.
  std::vector<Change> written;
  std::unordered_map<std::string, std::size_t> written_index;
  PendingTable<PendingMilestone> pending_milestones;
  std::vector<std::pair<std::string, MilestoneSummary>> milestone_summary;  // first-seen order
  std::int64_t milestone_sequence = 0;
  PendingTable<std::vector<Change>> pending_patch_changes;
  // What a shell command's text gives (its trace label and its milestone
  // category), remembered for the first COMMAND_MEMO_SIZE distinct texts of
  // at most COMMAND_MEMO_TEXT bytes: a session repeats the same few commands
  // many times, and the memo's size stays bounded.
  struct CommandFacts {
    std::string first_tokens;
    std::optional<std::string> category;
  };
  static constexpr std::size_t COMMAND_MEMO_SIZE = 1024;
  static constexpr std::size_t COMMAND_MEMO_TEXT = 512;
  std::unordered_map<std::string, CommandFacts> command_memo;
  CommandFacts last_command_facts;  // the answer for a text past the memo's size
  const CommandFacts& command_facts(const std::string& command);

  // The written files as {"path", "change"} records.
  List written_files() const;
  // {category: {"count", "last_failed", "first_sequence", "last_sequence"}}.
  Dict milestone_summary_dict() const;
};

// Design name: OpenaiAdapterAdapter.
class CodexAdapter : public agents::AgentAdapter {
 public:
  using agents::AgentAdapter::get_session_id;
  using agents::AgentAdapter::npx_covers_skills;

  std::string name() const override { return "codex-cli"; }
  std::string provider() const override { return "openai"; }
  std::vector<std::string> session_id_env_vars() const override;
  // tokens, trace, writes and steps; no context makeup.
  Dict session_context_capabilities() const override;

  // True when npx installed at least one platform skill in .agents/skills.
  bool npx_covers_skills(const stdfs::path& repo_root, const agents::SkillWriter& writer) const override;
  // Writes the skills as .agents/skills/murvel-<slug>/SKILL.md without
  // pruning (the folder is shared with npx); best-effort, never throws.
  std::vector<stdfs::path> write_skills(const stdfs::path& repo_root, const List& skills,
                                        const agents::SkillWriter& writer) const override;

  // ~/.codex/config.toml must exist; then CODEX_CLI_SESSION, a .codex folder
  // in the working directory or any recorded rollout counts as use.
  bool detect() const override;
  // The six rows, in their fixed order.
  Value get_hook_configs() const override;

  // Rollout location. The repository's most recent session id; never throws.
  std::optional<std::string> get_session_id(const stdfs::path& repo_root) const override;

  // Telemetry ("partial" without token counts); never throws.
  std::optional<agents::AgentTelemetry> get_telemetry_for_session(
      const stdfs::path& repo_root, const std::optional<std::string>& session_id = std::nullopt) const override;
  // Local session facts; never throws.
  std::optional<session_digest::SessionDigest> get_session_digest(
      const stdfs::path& repo_root, const std::optional<std::string>& session_id = std::nullopt) const override;
  // "store-missing", "session-missing" or "parse-error"; may throw.
  std::optional<std::string> session_digest_failure_reason(const stdfs::path& repo_root,
                                                           const std::optional<std::string>& session_id) const override;

  // Steps of the rollout walk, a helper of codex.cpp that is no member.
  static void record_written_changes(CodexSessionWalk& state, const std::vector<Change>& changes);
  // Paths named by the file headers of an apply_patch text (at most
  // MAX_WRITTEN_FILES). The tests reach it too.
  static std::vector<Change> raw_patch_changes(const Value& patch_input);
  // The changes of a successful patch_apply_end payload.
  static std::vector<Change> structured_patch_changes(const Dict& payload);
  static void observe_codex_tool_call(tool_tally::ToolTally& histogram, const std::string& tool_name,
                                      const Value& raw_arguments);

  // Reached only by the tests (and the class itself); not part of its surface.
  // The launch directory recorded by the rollout's first JSON object.
  static std::optional<std::string> rollout_cwd(const stdfs::path& path);
  // By id when `session_id` is non-empty, else the repository's newest.
  std::optional<stdfs::path> resolve_session_file(const stdfs::path& repo_root,
                                                  const std::optional<std::string>& session_id) const;
  // The id of the first session_meta record that carries one.
  static std::optional<std::string> extract_session_id_from_file(const stdfs::path& path);
  // The walk. None when the file cannot be opened or read (logged at DEBUG).
  static std::optional<CodexSessionWalk> walk_session(const stdfs::path& path);

 private:
  // The rollout named by a UUID `session_id` (a malformed one finds nothing
  // and is logged at DEBUG), none for a non-UUID.
  std::optional<stdfs::path> find_session_file_by_id(const std::string& session_id) const;
  // The newest of the MAX_SCAN_FILES newest rollouts launched exactly in
  // `cwd`, or none.
  std::optional<stdfs::path> find_most_recent_session_file(const std::string& cwd) const;
  std::optional<agents::AgentTelemetry> extract_codex_telemetry(
      const stdfs::path& repo_root, const std::optional<std::string>& session_id = std::nullopt) const;
  std::optional<session_digest::SessionDigest> build_session_digest(
      const stdfs::path& repo_root, const std::optional<std::string>& session_id = std::nullopt) const;
};

}  // namespace murvel::codex
