// The agents' MCP server entries, as far as the sync engine's self-heal
// reaches them. The registration itself comes with the tool-server commands;
// until then the operation reports that it is not available, and the sync
// engine's best-effort step absorbs that.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "murvel/core/value.hpp"

namespace murvel::mcp {

namespace stdfs = std::filesystem;

class McpUnavailableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Registers the murvel MCP server for the agents (none: the module chooses).
void install_mcp_for_agents(const stdfs::path& repo_root, const std::optional<std::vector<std::string>>& agents);

// Adds the murvel server entry ({"command": "murvel", "args": ["mcp",
// "serve"]}) under mcpServers in <repo_root>/.mcp.json, keeping everything
// else in the file. True when it wrote the entry, false when one was already
// there. The project id, URL and key are accepted for the callers' sake and
// never written: .mcp.json is committed with the repository. A file that is
// not a JSON object is left untouched (std::runtime_error).
bool install_murvel_entry(const stdfs::path& repo_root, const Value& project_id, const std::string& api_url,
                          const std::string& api_key);

}  // namespace murvel::mcp
