/*
 * Finds rows of the constant agent table by linear scan. The returned pointers lead into that
 * table, so they stay valid for the whole program and are not the caller's to free. Environment
 * detection tests each candidate row's variables in a fixed order.
 */
#include "murvel/agents/table.hpp"

#include <cstdlib>

#include "murvel/core/text.hpp"

namespace murvel::agents::table {

const Agent* find(std::string_view name) {
  for (const Agent& agent : AGENTS)
    if (agent.name == name) return &agent;
  return nullptr;
}

const Agent* find_key(std::string_view key) {
  for (const Agent& agent : AGENTS)
    if (agent.key == key) return &agent;
  return nullptr;
}

const Agent* resolve(std::string_view raw) {
  // "codex" matches a key at once; " Codex " misses, becomes "codex-cli" through its alias and is
  // then found by name.
  if (const Agent* agent = find_key(raw)) return agent;
  return find(normalize(raw));
}

std::string normalize(std::string_view raw) {
  std::string name = text::lower(text::strip(raw));
  for (auto& c : name)
    if (c == '_' || c == ' ') c = '-';
  // Unused alias slots are empty; without the check for them, blank input would come back as
  // "gemini-cli".
  for (const Agent& agent : AGENTS)
    for (std::string_view alias : agent.aliases)
      if (!alias.empty() && alias == name) return std::string(agent.name);
  return name;
}

bool env_matches(const EnvSign& sign) {
  if (sign.variable.empty()) return false;
  const char* value = std::getenv(std::string(sign.variable).c_str());
  if (!value) return false;
  return sign.value.empty() ? *value != '\0' : sign.value == value;
}

bool any_env_matches(const std::array<EnvSign, 3>& signs) {
  for (const EnvSign& sign : signs)
    if (env_matches(sign)) return true;
  return false;
}

std::optional<std::string> agent_from_environment() {
  for (std::string_view name : DETECTION_ORDER)
    if (const Agent* agent = find(name); agent && any_env_matches(agent->session_env)) return std::string(name);
  return std::nullopt;
}

const Agent* find_hook_type(std::string_view hook_type) {
  // Rows without hooks have an empty type, which empty text would otherwise match.
  if (hook_type.empty()) return nullptr;
  for (const Agent& agent : AGENTS)
    if (agent.hook_type == hook_type) return &agent;
  return nullptr;
}

}  // namespace murvel::agents::table
