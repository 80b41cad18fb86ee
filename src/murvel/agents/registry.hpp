// The agent registry: finds adapters by name and detects the active agent.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murvel/agents/base.hpp"

namespace murvel::agents::registry {

// Every registered adapter, in registration order (built on first use).
const std::vector<std::shared_ptr<const AgentAdapter>>& all_adapters();
// The adapter of a canonical or alias name, or nullptr for agents without one.
std::shared_ptr<const AgentAdapter> get_adapter_by_name(std::string_view name);
// The adapter of the agent whose session the current process runs in, from
// the environment alone: MURVEL_AGENT when it names an adapter, else the
// agent whose own session variables are set (table::agent_from_environment,
// the same answer as agent_detection::is_agent_environment); nullptr outside
// any agent session. Files an agent's wiring left in the repository or the
// home folder (an adapter's detect() reads them) never make a human's shell
// an agent's session.
std::shared_ptr<const AgentAdapter> detect_active_agent();
// The canonical spelling of an agent name ("codex" -> "codex-cli"); idempotent.
std::string normalize_agent_name(std::string_view raw);

// Tests only: serves `adapters` instead of the built-in table until called
// again with nothing.
void set_adapters_for_testing(std::optional<std::vector<std::shared_ptr<const AgentAdapter>>> adapters);

}  // namespace murvel::agents::registry
