// Which agent session the current process runs in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace murvel::session_finder {

inline constexpr const char* LOGGER_NAME = "murvel_precommit.agents.session_finder";

// The agent's own session id from the environment variables its adapter
// declares, in their order: the first value that is non-empty once stripped,
// stripped. None when the agent has no adapter, the adapter cannot be loaded
// (logged at DEBUG) or no variable holds a value.
std::optional<std::string> native_session_id(std::string_view agent);

}  // namespace murvel::session_finder
