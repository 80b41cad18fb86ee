// MURVEL_AGENT in the agents' own project settings.
//
// An agent started from a terminal (not by the desktop app) does not tell
// murvel's commands which agent they run in, so `loop start` would bind the
// change where the agent's Stop hook never looks. Where an agent lets a
// project set variables for the commands it runs, setup puts MURVEL_AGENT
// there with the agent's registry name (agents/table.hpp: agent_variable and
// agent_variable_file):
//   Claude Code  .claude/settings.json   "env" -> "MURVEL_AGENT" (its sessions:
//                                        shell commands and hooks)
//   Codex CLI    .codex/config.toml      [shell_environment_policy.set]
//                                        MURVEL_AGENT (its shell commands; its
//                                        hooks name the agent with --agent)
// Both agents export their own session id to shell commands, so the name is
// all `loop start` lacks. A value the user set there is left as it is; the
// desktop app sets the same name, and its session variables still win over
// the agent's own session id. Gemini CLI and Cursor have no such setting.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace murvel::agent_env {

namespace stdfs = std::filesystem;

inline constexpr std::string_view VARIABLE = "MURVEL_AGENT";

// Sets MURVEL_AGENT=<agent> in the agent's project settings (agent: any name
// the registry knows); nothing for an agent without such a setting, or when
// the variable is already set there. A file that cannot be read as what it
// should be is left untouched (the hook installer reports it).
void install(const stdfs::path& repo_root, std::string_view agent);

// Takes murvel's MURVEL_AGENT=<agent> out again (a value the user changed
// stays); a file left empty is deleted.
void remove(const stdfs::path& repo_root, std::string_view agent);

namespace detail {
// Reached only by the tests; not part of the module's surface.
// Codex's TOML: the text with MURVEL_AGENT = "<agent>" in the
// [shell_environment_policy.set] table, or nothing when the variable is there
// already or the policy's "set" is written in a form murvel does not edit
// (an inline table).
std::optional<std::string> toml_with_variable(std::string_view toml, std::string_view agent);
// The text without murvel's line (an emptied table goes too), or nothing when
// the line is not there.
std::optional<std::string> toml_without_variable(std::string_view toml, std::string_view agent);
}  // namespace detail

}  // namespace murvel::agent_env
