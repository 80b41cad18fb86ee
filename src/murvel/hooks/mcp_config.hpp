// The murvel MCP server entry in each agent's own MCP configuration
// (agents/table.hpp: mcp_file and mcp_kind):
//   Claude Code  .mcp.json               "mcpServers" -> "murvel"
//   Cursor       .cursor/mcp.json        "mcpServers" -> "murvel"
//   Gemini CLI   .gemini/settings.json   "mcpServers" -> "murvel"
//   Codex CLI    .codex/config.toml      [mcp_servers.murvel]
// The entry is the command and its arguments only ("murvel", ["mcp",
// "serve"]): the server finds the project and the key the way every murvel
// command does, so no key, URL or project id is ever written into these
// repository files. No entry says "trust": every write tool of the server
// waits for the user's confirmation in every agent. An existing "murvel"
// entry is the user's to keep and is left as it is, unless it is exactly the
// entry an earlier murvel wrote for Gemini CLI (with "trust": true; then it
// loses the trust). Agents without a repository MCP file
// (OpenCode, Windsurf, GitHub Copilot) get nothing. A JSON file that is not an object is never overwritten: it is
// reported (WARNING log record) and the operation throws installer::SettingsFileError once the other agents are done.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murvel/core/value.hpp"

namespace murvel::mcp_config {

namespace stdfs = std::filesystem;

inline constexpr std::string_view SERVER_NAME = "murvel";

// {"command": "murvel", "args": ["mcp", "serve"]}
Dict murvel_entry();

// The file that holds an agent's MCP entry (agent key or registry name), or
// nothing for an agent without one.
std::optional<stdfs::path> mcp_file_for(const stdfs::path& repo_root, std::string_view agent);

// Registers the server for each agent; `agents` none: the agents whose
// instruction files the repository holds.
void install_mcp_for_agents(const stdfs::path& repo_root, const std::optional<std::vector<std::string>>& agents);
// One agent (as `setup ensure` wires it).
void install_mcp_for_agent(std::string_view agent, const stdfs::path& repo_root);
// Writes the entry into .mcp.json; true when it wrote it, false when an entry
// named "murvel" was already there. The project id, URL and key are not
// written anywhere.
bool install_murvel_entry(const stdfs::path& repo_root, const Value& project_id = Value(),
                          std::string_view api_url = {}, std::string_view api_key = {});
// Takes the "murvel" entry out again (none: every agent); a file left empty
// is deleted.
void remove_mcp_for_agents(const stdfs::path& repo_root, const std::optional<std::vector<std::string>>& agents);

// True when `line` is a TOML table header ("[a.b]", not "[[a]]"); `name`
// gets its dotted name without quotes or blanks.
bool toml_table_header(std::string_view line, std::string* name = nullptr);

}  // namespace murvel::mcp_config
