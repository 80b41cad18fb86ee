#include "murvel/agents/session_finder.hpp"

#include <cstdlib>

#include "murvel/agents/registry.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/text.hpp"

namespace murvel::session_finder {

std::optional<std::string> native_session_id(std::string_view agent) {
  std::shared_ptr<const agents::AgentAdapter> adapter;
  try {
    adapter = agents::registry::get_adapter_by_name(agent);
  } catch (const std::exception& error) {
    log::Logger logger(LOGGER_NAME);
    if (logger.enabled(log::Level::Debug))
      logger.debug("Could not load adapter " + std::string(agent) + " for a native session id\n" + error.what());
    return std::nullopt;
  }
  if (!adapter) return std::nullopt;
  for (const std::string& name : adapter->session_id_env_vars()) {
    const char* raw = std::getenv(name.c_str());
    if (!raw) continue;
    std::string value = text::strip(raw);
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

}  // namespace murvel::session_finder
