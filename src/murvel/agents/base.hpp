// The agent adapter base and the uploaded telemetry record.
//
// Adapters are made and handed out by the registry (agents/registry.hpp); an
// adapter has no per-instance state. Operations an adapter does not override
// answer "nothing" (none, empty lists, false). The base itself supplies
// `get_session_digest_result` and `list_sessions`, built from the adapter's
// own operations.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murvel/agents/session_digest.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/value.hpp"

namespace murvel::agents {

namespace stdfs = std::filesystem;

// Integer from any JSON value; 0 for none and for anything that is no number.
// Booleans count as 0/1, floats are truncated toward zero, decimal text is
// parsed; integers beyond 64 bits and non-finite floats give 0.
std::int64_t safe_int(const Value* value);
inline std::int64_t safe_int(const Value& value) { return safe_int(&value); }

// Telemetry uploaded with an attestation. Built from token totals, tool
// counts and the context makeup only, never from local session facts.
struct AgentTelemetry {
  Value tokens;  // mapping of token totals
  std::int64_t api_call_count = 0;
  std::string completeness;  // "complete" or "partial"
  Value subagent_tokens;     // none or mapping
  Value tool_breakdown;      // none or mapping
  Value murvel_tool_usage;   // none or mapping
  Value skill_calls;         // none or mapping
  Value memory_reads;        // none or mapping
  Value context_makeup;      // none or mapping
  Value skills_used;         // none or list
  Value session_id_match;    // none, "explicit" or "heuristic"
  // A new mapping of the fields above, in this order.
  Dict to_dict() const;
};

// The session facts of a workspace, or why there are none.
struct SessionDigestResult {
  std::optional<session_digest::SessionDigest> facts;
  // Set only when `facts` is empty: "store-missing", "session-missing",
  // "parse-error", or nothing when the adapter gave no reason.
  std::optional<std::string> reason;
};

// Writes the skill files the adapters distribute. The skill folders' owner
// (hooks/agent_briefing) hands one in, so the adapters write skills without
// depending on it.
class SkillWriter {
 public:
  virtual ~SkillWriter() = default;
  // Keeps `<repo_root>/<agent_dir>/skills` in step with the records, one
  // `murvel-<slug>/SKILL.md` each; with `prune`, managed entries no longer
  // listed are removed once npx installed the platform skills package. Throws
  // on failure.
  virtual void write_skill_folder(const stdfs::path& repo_root, std::string_view agent_dir, const List& skills,
                                  bool prune) const = 0;
  // True when npx installed at least one platform skill in the repository.
  virtual bool has_platform_skills(const stdfs::path& repo_root) const = 0;
};

class AgentAdapter {
 public:
  virtual ~AgentAdapter() = default;

  virtual std::string name() const = 0;
  virtual std::string provider() const = 0;
  // Environment variables carrying the agent's own session id, in order.
  virtual std::vector<std::string> session_id_env_vars() const { return {}; }
  // Which parts of the session facts the adapter fills: "tokens", "trace",
  // "writes", "steps", "makeup" mapped to booleans, in this order.
  virtual Dict session_context_capabilities() const { return base_session_context_capabilities(); }
  // The base class's own declaration (every capability false), used when no
  // adapter serves an agent.
  static Dict base_session_context_capabilities();

  // True when the current process runs inside this agent's session.
  virtual bool detect() const { return false; }
  // The hook rows this adapter installs into the agent's settings.
  virtual Value get_hook_configs() const { return Value(List{}); }
  // The row that refreshes the context cache at session start, or none.
  virtual Value get_session_start_config() const { return Value(); }

  // The agent's current session id in the repository, or none.
  virtual std::optional<std::string> get_session_id(const stdfs::path& repo_root) const { return get_session_id(); }
  // Older form without a repository; adapters that need one override the
  // form above.
  virtual std::optional<std::string> get_session_id() const { return std::nullopt; }

  // Uploaded telemetry of a session (the newest one of the repository when
  // `session_id` is none). Never throws for an ordinary failure.
  virtual std::optional<AgentTelemetry> get_telemetry_for_session(
      const stdfs::path& repo_root, const std::optional<std::string>& session_id = std::nullopt) const {
    return std::nullopt;
  }

  // Local session facts, or none. Never throws for an ordinary failure.
  virtual std::optional<session_digest::SessionDigest> get_session_digest(
      const stdfs::path& repo_root, const std::optional<std::string>& session_id = std::nullopt) const {
    return std::nullopt;
  }
  // Why `get_session_digest` gave none; may throw.
  virtual std::optional<std::string> session_digest_failure_reason(const stdfs::path& repo_root,
                                                                   const std::optional<std::string>& session_id) const {
    return std::nullopt;
  }

  // The facts of a session of the workspace `directory` (its repository root
  // when it lies in a git working tree, else the directory as given), or the
  // adapter's reason why there are none. Errors of the failure-reason lookup
  // reach the caller.
  SessionDigestResult get_session_digest_result(const stdfs::path& directory,
                                                const std::optional<std::string>& session_id) const;
  // The agent's sessions of a workspace, each a mapping holding at least "id":
  // here the current session, when the adapter knows one. Errors reach the
  // caller.
  List list_sessions(const stdfs::path& directory) const;

  // Writes this agent's skill files through `writer`; returns the paths
  // written (may be empty when the adapter does not track them). Never throws.
  virtual std::vector<stdfs::path> write_skills(const stdfs::path& repo_root, const List& skills,
                                                const SkillWriter& writer) const {
    return {};
  }
  // True when the npx skills installer already serves this agent's skill
  // folder in the repository, so platform skills are left out of write_skills.
  virtual bool npx_covers_skills(const stdfs::path& repo_root, const SkillWriter& writer) const {
    return npx_covers_skills();
  }
  virtual bool npx_covers_skills() const { return false; }

  // An attention item {"kind", "text"} for a hook payload, or none.
  virtual Value map_attention_event(const Value& payload) const { return Value(); }
};

// The repository root that holds `directory` (the nearest ancestor, itself
// included, with a `.git` entry), or `directory` itself when there is none.
stdfs::path workspace_root(const stdfs::path& directory);

// An adapter's debug log: lines of the logger `name`, built only when debug
// logging is on.
class DebugLog {
 public:
  explicit DebugLog(const char* name) : logger_(name) {}
  bool enabled() const { return logger_.enabled(log::Level::Debug); }
  void debug(std::string_view message) const;
  // The message followed by what went wrong, the way a traceback follows a
  // message in the log.
  void error(std::string_view message, const std::exception& error) const;

 private:
  log::Logger logger_;
};

// The session facts `build` gives, or none when it throws: the failure is
// logged as "<agent_label> session facts extraction failed".
template <class Build>
std::optional<session_digest::SessionDigest> digest_or_none(const DebugLog& log, std::string_view agent_label,
                                                            Build&& build) {
  try {
    return build();
  } catch (const std::exception& error) {
    log.error(std::string(agent_label) + " session facts extraction failed", error);
    return std::nullopt;
  }
}

}  // namespace murvel::agents
