// Which agent session the current process runs in, strongest evidence first:
//   bound      MURVEL_SESSION_ID, minted by the desktop app at spawn;
//   agent-env  the agent's own per-process session variables (its adapter's
//              session_id_env_vars);
//   detected   the adapter's lookup in the agent's session store (a guess);
//   unresolved no id.
// Bound and agent-env are equally exact: both are process-scoped variables a
// shell inherits from its own session only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murvel::agents {
class AgentAdapter;
}

namespace murvel::session_finder {

inline constexpr const char* LOGGER_NAME = "murvel.agents.session_finder";
inline constexpr const char* HARNESS_SESSION_ENV = "MURVEL_SESSION_ID";

// A session id and the tier that gave it: "bound", "agent-env", "detected" or
// "unresolved" (then `session_id` is none).
struct ResolvedSession {
  std::optional<std::string> session_id;
  std::string source;
  bool operator==(const ResolvedSession&) const = default;
};

// The caller's own session for `adapter` (nullptr when no agent was
// detected: then unresolved without reading anything). A failing detection is
// logged at DEBUG and counts as no id; the detected id is passed on as given.
ResolvedSession resolve_session(const agents::AgentAdapter* adapter, const std::filesystem::path& repo_root);

// The session the caller's own environment names for `adapter`: the bound
// tier, else the agent-env tier, never a lookup in the agent's session store
// (with two sessions open in one repository that names the busier one,
// whoever asks). None without an adapter or without such a variable. What a
// commit's record names as its maker's session comes from here.
std::optional<std::string> told_session_id(const agents::AgentAdapter* adapter);

// The agent's own session id from the environment variables its adapter
// declares (the agent-env tier alone). None when the agent has no adapter,
// the adapter cannot be loaded (logged at DEBUG) or no variable holds a value.
std::optional<std::string> native_session_id(std::string_view agent);

}  // namespace murvel::session_finder
