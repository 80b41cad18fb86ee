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

bool is_agent_environment() {
  // Claude Code: the same three variables its adapter's detection accepts.
  if (equals("CLAUDECODE", "1") || equals("CLAUDE_CODE", "1") || equals("CLAUDE_CODE_ENTRYPOINT", "cli")) return true;
  if (non_empty("CODEX_THREAD_ID") || non_empty("CODEX_CLI_SESSION")) return true;
  if (equals("GEMINI_CLI", "1")) return true;
  if (non_empty("CURSOR_TRACE_ID") || non_empty("CURSOR_AGENT")) return true;
  if (non_empty("MURVEL_AGENT") || non_empty("MURVEL_SESSION_ID")) return true;
  return false;
}

}  // namespace murvel::agent_detection
