#include "murvel/hooks/agent_detection.hpp"

#include <cstdlib>
#include <string_view>

namespace murvel::agent_detection {

namespace {

bool equals(const char* name, std::string_view value) {
  const char* v = std::getenv(name);
  return v && value == v;
}

bool non_empty(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

}  // namespace

std::optional<std::string> agent_from_environment() {
  // Claude Code: the same three variables its adapter's detection accepts.
  if (equals("CLAUDECODE", "1") || equals("CLAUDE_CODE", "1") || equals("CLAUDE_CODE_ENTRYPOINT", "cli"))
    return "claude-code";
  if (non_empty("CODEX_THREAD_ID") || non_empty("CODEX_CLI_SESSION")) return "codex-cli";
  if (equals("GEMINI_CLI", "1")) return "gemini-cli";
  if (non_empty("CURSOR_TRACE_ID") || non_empty("CURSOR_AGENT")) return "cursor";
  return std::nullopt;
}

bool is_agent_environment() {
  return agent_from_environment() || non_empty("MURVEL_AGENT") || non_empty("MURVEL_SESSION_ID");
}

}  // namespace murvel::agent_detection
