#include "murvel/agents/registry.hpp"

#include <cstdlib>

#include "murvel/agents/claude_code.hpp"
#include "murvel/agents/codex.hpp"
#include "murvel/agents/cursor.hpp"
#include "murvel/agents/gemini.hpp"
#include "murvel/agents/table.hpp"

namespace murvel::agents::registry {

namespace {

// Adapters add their factory here, in the table's DETECTION_ORDER; the list
// is built on first use, never at start-up.
std::vector<std::shared_ptr<const AgentAdapter>> make_adapters() {
  std::vector<std::shared_ptr<const AgentAdapter>> adapters;
  adapters.push_back(std::make_shared<claude_code::ClaudeCodeAdapter>());
  adapters.push_back(std::make_shared<codex::CodexAdapter>());
  adapters.push_back(std::make_shared<gemini::GeminiAdapter>());
  adapters.push_back(std::make_shared<cursor::CursorAdapter>());
  return adapters;
}

std::optional<std::vector<std::shared_ptr<const AgentAdapter>>>& test_adapters() {
  static std::optional<std::vector<std::shared_ptr<const AgentAdapter>>> adapters;
  return adapters;
}

// Agents whose adapter detects them from their own environment.
bool is_env_detected(const std::string& name) {
  const table::Agent* agent = table::find(name);
  return agent && !agent->detect_env[0].variable.empty();
}

}  // namespace

const std::vector<std::shared_ptr<const AgentAdapter>>& all_adapters() {
  if (const auto& replaced = test_adapters()) return *replaced;
  static const auto adapters = make_adapters();
  return adapters;
}

void set_adapters_for_testing(std::optional<std::vector<std::shared_ptr<const AgentAdapter>>> adapters) {
  test_adapters() = std::move(adapters);
}

std::string normalize_agent_name(std::string_view raw) { return table::normalize(raw); }

std::shared_ptr<const AgentAdapter> get_adapter_by_name(std::string_view name) {
  std::string canonical = normalize_agent_name(name);
  for (const auto& adapter : all_adapters())
    if (adapter->name() == canonical) return adapter;
  return nullptr;
}

std::shared_ptr<const AgentAdapter> detect_active_agent() {
  // The desktop app names the agent it spawned; that wins over detection.
  if (const char* named = std::getenv("MURVEL_AGENT"); named && *named) {
    if (auto adapter = get_adapter_by_name(named)) return adapter;
  }
  // Agents that announce themselves through their own environment come
  // before those detected from files that may stem from another session (a
  // .codex folder or a .gemini/settings.json the installer wrote).
  const auto& adapters = all_adapters();
  for (bool strong : {true, false})
    for (const auto& adapter : adapters)
      if (is_env_detected(adapter->name()) == strong && adapter->detect()) return adapter;
  return nullptr;
}

}  // namespace murvel::agents::registry
