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
  // Then the variables an agent puts into the shells of its session. Files
  // say nothing of the session a process runs in: a .gemini/settings.json or
  // a .codex folder is there because setup wired the agent, and a human's
  // commit made beside them is no agent's.
  if (std::optional<std::string> name = table::agent_from_environment()) return get_adapter_by_name(*name);
  return nullptr;
}

}  // namespace murvel::agents::registry
