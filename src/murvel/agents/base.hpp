// The agent adapter base and the uploaded telemetry record.
//
// Adapters are made and handed out by the registry (agents/registry.hpp); an
// adapter has no per-instance state. Operations an adapter does not override
// answer "nothing" (none, empty lists, false).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "murvel/core/value.hpp"

namespace murvel::agents {

namespace stdfs = std::filesystem;

// Integer from any JSON value; 0 for none and for anything that is no number.
std::int64_t safe_int(const Value* value);
inline std::int64_t safe_int(const Value& value) { return safe_int(&value); }

// Telemetry uploaded with an attestation.
struct AgentTelemetry {
  Value tokens;                 // mapping of token totals
  std::int64_t api_call_count = 0;
  std::string completeness;     // e.g. "complete", "partial"
  Value subagent_tokens;        // none or mapping
  Value tool_breakdown;         // none or mapping
  Value murvel_tool_usage;      // none or mapping
  Value skill_calls;            // none or list
  Value memory_reads;           // none or list/int
  Value context_makeup;         // none or mapping
  Value skills_used;            // none or list
  Value session_id_match;       // none or bool
  // A new mapping of the fields above, in this order.
  Dict to_dict() const;
};

class AgentAdapter {
 public:
  virtual ~AgentAdapter() = default;

  virtual std::string name() const = 0;
  virtual std::string provider() const = 0;
  // Environment variables carrying the agent's own session id, in order.
  virtual std::vector<std::string> session_id_env_vars() const { return {}; }
  virtual std::vector<std::string> session_context_capabilities() const { return {}; }

  // True when the current process runs inside this agent's session.
  virtual bool detect() const { return false; }
  // The hook rows this adapter installs into the agent's settings.
  virtual Value get_hook_configs() const { return Value(List{}); }
  virtual std::optional<std::string> get_session_id() const { return std::nullopt; }
  // The agent's current session for this repository; adapters that locate
  // their session through the repository override this form.
  virtual std::optional<std::string> get_session_id(const stdfs::path& repo_root) const { return get_session_id(); }
  virtual std::optional<AgentTelemetry> get_telemetry_for_session(const stdfs::path& repo_root,
                                                                  const std::optional<std::string>& session_id) const {
    return std::nullopt;
  }
  // Writes this agent's skill files; returns the paths written.
  virtual std::vector<stdfs::path> write_skills(const stdfs::path& repo_root, const List& skills) const { return {}; }
  // True when the npx skills installer already covers this agent's skills.
  virtual bool npx_covers_skills() const { return false; }
  // The same for this repository (where npx installed into it).
  virtual bool npx_covers_skills(const stdfs::path& repo_root) const { return npx_covers_skills(); }
};

}  // namespace murvel::agents
