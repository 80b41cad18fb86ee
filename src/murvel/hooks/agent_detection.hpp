// Whether this process runs inside an AI coding agent's environment.
#pragma once

#include <optional>
#include <string>

namespace murvel::agent_detection {

// True when one of the variables the supported agents (or the desktop app that
// spawns them) put into their shells is set: an agent's session_env in
// agents/table.hpp (CLAUDECODE, CODEX_THREAD_ID, GEMINI_CLI, CURSOR_TRACE_ID,
// ...), or MURVEL_AGENT or MURVEL_SESSION_ID (the desktop app). Only the
// environment is consulted: an agent merely installed on the machine (a home
// directory artefact, a configured API key) does not make a human's own shell
// an agent environment. Never throws.
bool is_agent_environment();

// The agent whose own variables (the list above, without murvel's) are set,
// by its registry name ("claude-code", "codex-cli", "gemini-cli", "cursor"),
// or nothing; agents::table::agent_from_environment. Never throws.
std::optional<std::string> agent_from_environment();

}  // namespace murvel::agent_detection
