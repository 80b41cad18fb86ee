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

namespace murvel::mcp {

namespace stdfs = std::filesystem;

class McpUnavailableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Registers the murvel MCP server for the agents (none: the module chooses).
void install_mcp_for_agents(const stdfs::path& repo_root, const std::optional<std::vector<std::string>>& agents);

}  // namespace murvel::mcp
