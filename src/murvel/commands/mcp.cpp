#include "murvel/commands/mcp.hpp"

namespace murvel::mcp {

void install_mcp_for_agents(const stdfs::path&, const std::optional<std::vector<std::string>>&) {
  throw McpUnavailableError("MCP registration is not available in this build");
}

}  // namespace murvel::mcp
