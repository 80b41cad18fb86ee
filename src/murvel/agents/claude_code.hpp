// The Claude Code adapter: detection, hook rows, the transcript of the
// repository's Claude Code session, one streaming walk over it, and from that
// walk the uploaded telemetry of a commit and the local session facts; it also
// writes skills into Claude Code's skill folder.
//
// Claude Code keeps one JSON-lines transcript per session under
// ~/.claude/projects/<folder>/<session-uuid>.jsonl, one folder per launch
// directory; sub-agent transcripts lie in <session-uuid>/subagents/. A
// transcript is attributed to a repository only when the working directory it
// records lies inside the repository's own working tree (or, when it records
// none, when its folder name matches the repository exactly): a wrong
// attribution is worse than none.
//
// Privacy: the walk reads tool inputs (paths, shell commands) for the local
// session facts only; uploaded telemetry is built from token totals, the tool
// tally and the context makeup.
//
// Nothing here writes to stdout: these operations also run inside agent hooks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "murvel/agents/base.hpp"
#include "murvel/agents/session_digest.hpp"
#include "murvel/agents/store_io.hpp"
#include "murvel/agents/tool_tally.hpp"
#include "murvel/core/value.hpp"

// Design name: anthropic_adapter (this is murvel::claude_code).
namespace murvel::claude_code {

namespace stdfs = std::filesystem;

inline constexpr const char* LOGGER_NAME = "murvel.agents.claude_code";

// Newest transcripts whose recorded working directory is checked.
inline constexpr std::size_t MAX_SESSIONS_VERIFIED = 25;
// Lines of a transcript read when looking for its recorded working directory.
inline constexpr std::size_t CWD_SCAN_LINES = 50;
// Largest transcript that is walked, in bytes.
inline constexpr std::uintmax_t MAX_SESSION_BYTES = 50ull * 1024 * 1024;
// The token counters of a usage block, in the order they are summed.
inline constexpr std::array<std::string_view, 4> USAGE_TOKEN_KEYS = {"input_tokens", "cache_creation_input_tokens",
                                                                     "cache_read_input_tokens", "output_tokens"};
// Shell commands of murvel itself are not kept as session commands.
inline constexpr std::string_view OWN_COMMAND_PREFIX = "murvel ";

using agents::for_each_line;
using agents::is_session_uuid;

// Token sums over the counted API calls of a walk.
struct Totals {
  std::int64_t input_uncached = 0;
  std::int64_t cache_creation = 0;
  std::int64_t cache_read = 0;
  std::int64_t output = 0;
  std::int64_t api_calls = 0;

  void add(const Totals& other);
  // {"input_uncached", "cache_creation", "cache_read", "output", "api_calls"}.
  Dict to_dict() const;
};

// The uploaded token mapping: "input" (uncached + cache writes + cache reads),
// "output", "cache_read", "cache_creation", "input_uncached".
Dict token_mapping(const Totals& totals);

// Everything one pass over a transcript gathers. The uploaded telemetry reads
// only `totals`, `histogram` and `first_stable_tokens`.
struct ClaudeSessionWalk {
  Totals totals;
  tool_tally::ToolTally histogram;
  session_digest::TraceAgg trace_agg;  // local only
  std::optional<Value> latest_usage;   // the last usage object seen
  std::optional<std::string> latest_model;
  std::optional<std::int64_t> first_stable_tokens;
  std::int64_t valid_entries = 0;    // lines that decoded to a JSON object
  std::int64_t invalid_entries = 0;  // non-blank lines that did not

  // Files written by the session, {"path", "change"}, in order of first
  // write; at most MAX_WRITTEN_FILES paths.
  List written_files() const;
  std::size_t written_count() const { return written_.size(); }
  // The shell commands that count as milestones (a test, commit, push,
  // install or lint run) with their outcome, {"command", "failed"}, by
  // tool-use id in order of first appearance (a repeated id replaces the
  // entry in place). Other commands are only counted in place, so the walk's
  // memory does not grow with their texts.
  List command_entries() const;

  // How the transcript walk (a helper of claude_code.cpp) fills the record.
  // Records a written path once, keeping its first change; false when the
  // path is already listed.
  bool add_written(const std::string& path, std::string change);
  // Lists a shell command under its tool-use id with its outcome unknown (a
  // repeated id replaces the entry in place).
  void set_command(const std::string& id, std::string command);
  // Sets the outcome of the command listed under `id`, if any.
  void set_command_failed(const std::string& id, bool failed);

 private:
  std::vector<Dict> written_;
  std::unordered_set<std::string> written_paths_;
  // Per tool-use id: the command's text when it is a milestone command
  // (empty otherwise) and its outcome when known.
  struct Command {
    std::string milestone_text;
    std::optional<bool> failed;
  };
  std::vector<Command> commands_;
  std::unordered_map<std::string, std::size_t> command_index_;
};

// Design name: AnthropicAdapterAdapter.
class ClaudeCodeAdapter : public agents::AgentAdapter {
 public:
  using agents::AgentAdapter::get_session_id;
  using agents::AgentAdapter::npx_covers_skills;

  std::string name() const override { return "claude-code"; }
  std::string provider() const override { return "anthropic"; }
  std::vector<std::string> session_id_env_vars() const override;
  Dict session_context_capabilities() const override;

  bool detect() const override;
  // The eight rows, in their fixed order.
  Value get_hook_configs() const override;
  // The session-start sync row (no "matcher" key).
  Value get_session_start_config() const override;
  Value map_attention_event(const Value& payload) const override;
  bool npx_covers_skills(const stdfs::path& repo_root, const agents::SkillWriter& writer) const override;

  std::optional<std::string> get_session_id(const stdfs::path& repo_root) const override;
  // The repository's transcript: the one named by `session_id` (which must be
  // a UUID), or without one the newest that verifiably belongs. Throws for
  // errors it does not expect.
  std::optional<stdfs::path> resolve_session_file(const stdfs::path& repo_root,
                                                  const std::optional<std::string>& session_id) const;

  std::optional<agents::AgentTelemetry> get_telemetry_for_session(
      const stdfs::path& repo_root, const std::optional<std::string>& session_id = std::nullopt) const override;

  std::optional<session_digest::SessionDigest> get_session_digest(
      const stdfs::path& repo_root, const std::optional<std::string>& session_id = std::nullopt) const override;
  // "store-missing", "session-missing" or "parse-error"; may throw.
  std::optional<std::string> session_digest_failure_reason(const stdfs::path& repo_root,
                                                           const std::optional<std::string>& session_id) const override;

  // Writes the skills as .claude/skills/murvel-<slug>/SKILL.md; best-effort,
  // never throws. Returns nothing (the writer does not report paths).
  std::vector<stdfs::path> write_skills(const stdfs::path& repo_root, const List& skills,
                                        const agents::SkillWriter& writer) const override;

  // Reached only by the tests (and the class itself); not part of its surface.
  bool session_belongs(const stdfs::path& jsonl, const std::string& real_repo, bool exact_dir) const;

 private:
  std::optional<agents::AgentTelemetry> extract_session_telemetry(const stdfs::path& repo_root,
                                                                  const std::optional<std::string>& session_id) const;
  std::optional<session_digest::SessionDigest> build_session_digest(const stdfs::path& repo_root,
                                                                    const std::optional<std::string>& session_id) const;
};

namespace detail {
// Reached only by the tests, benchmarks and fuzzers; not part of the module's surface.

// Walks one transcript once. Nothing when the file is larger than `max_bytes`,
// is missing, or cannot be read (an operating-system error on the way).
// Lines that are not JSON objects are counted and skipped; bytes that are not
// UTF-8 are replaced. Other errors (from the classifiers or the tally) reach
// the caller.
std::optional<ClaudeSessionWalk> walk_session(const stdfs::path& path,
                                              const std::optional<tool_tally::NameSet>& memory_keys = std::nullopt,
                                              std::uintmax_t max_bytes = MAX_SESSION_BYTES);

// Transcript location.
// Every character that is not an ASCII letter or digit becomes "-".
std::string project_key(std::string_view text);
// Folders of ~/.claude/projects whose key is the repository's or extends it
// with "-", in listing order; empty on any error.
std::vector<stdfs::path> candidate_project_dirs(const stdfs::path& repo_root);
// The working directory recorded in the first CWD_SCAN_LINES lines, or nothing.
std::optional<std::string> session_cwd(const stdfs::path& path);
}  // namespace detail

}  // namespace murvel::claude_code
