/*
 * Works out a session id from environment variables first and from the adapter's own lookup last,
 * stopping at the first tier that yields one. Environment reads share one helper, so a blank
 * variable does not end the search. Exceptions from the adapter's lookup, or from loading an
 * adapter by name, are logged and become an empty result.
 */
#include "murvel/agents/session_finder.hpp"

#include <cstdlib>

#include "murvel/agents/registry.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/text.hpp"

namespace murvel::session_finder {

namespace {

void debug(const std::string& message, const std::exception& error) {
  log::Logger logger(LOGGER_NAME);
  if (logger.enabled(log::Level::Debug)) logger.debug(message + "\n" + error.what());
}

// The first of `names` whose value is non-empty once stripped, stripped.
std::optional<std::string> first_env_value(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const char* raw = std::getenv(name.c_str());
    if (!raw) continue;
    // A variable holding only blanks counts as unset: for the values "  " and " abc " the result
    // is "abc".
    std::string value = text::strip(raw);
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

}  // namespace

ResolvedSession resolve_session(const agents::AgentAdapter* adapter, const std::filesystem::path& repo_root) {
  if (!adapter) return {std::nullopt, "unresolved"};
  if (auto bound = first_env_value({HARNESS_SESSION_ENV})) return {std::move(bound), "bound"};
  if (auto own = first_env_value(adapter->session_id_env_vars())) return {std::move(own), "agent-env"};
  std::optional<std::string> detected;
  try {
    detected = adapter->get_session_id(repo_root);
  } catch (const std::exception& error) {
    std::string name;
    // name() may throw as well; the inner catch leaves the name empty, so a second failure does
    // not escape while the first is being handled.
    try {
      name = adapter->name();
    } catch (const std::exception&) {
    }
    debug("Adapter " + name + " failed to detect a session id", error);
    detected.reset();
  }
  // An empty string from the adapter counts as no id, so "detected" comes only with a non-empty
  // one.
  if (detected && !detected->empty()) return {std::move(detected), "detected"};
  return {std::nullopt, "unresolved"};
}

std::optional<std::string> told_session_id(const agents::AgentAdapter* adapter) {
  if (!adapter) return std::nullopt;
  if (auto bound = first_env_value({HARNESS_SESSION_ENV})) return bound;
  return first_env_value(adapter->session_id_env_vars());
}

std::optional<std::string> native_session_id(std::string_view agent) {
  std::shared_ptr<const agents::AgentAdapter> adapter;
  try {
    adapter = agents::registry::get_adapter_by_name(agent);
  } catch (const std::exception& error) {
    debug("Could not load adapter " + std::string(agent) + " for a native session id", error);
    return std::nullopt;
  }
  if (!adapter) return std::nullopt;
  return first_env_value(adapter->session_id_env_vars());
}

}  // namespace murvel::session_finder
