/*
 * Answers from environment variables alone whether an agent runs this process; MURVEL_AGENT and
 * MURVEL_SESSION_ID count only when set to a non-empty value.
 */
#include "murvel/hooks/agent_detection.hpp"

#include <cstdlib>

#include "murvel/agents/table.hpp"

namespace murvel::agent_detection {

namespace {

bool non_empty(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

}  // namespace

std::optional<std::string> agent_from_environment() { return agents::table::agent_from_environment(); }

bool is_agent_environment() {
  return agent_from_environment() || non_empty("MURVEL_AGENT") || non_empty("MURVEL_SESSION_ID");
}

}  // namespace murvel::agent_detection
