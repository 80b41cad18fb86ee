#include "murvel/commands/mcp.hpp"

#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"

namespace murvel::mcp {

void install_mcp_for_agents(const stdfs::path&, const std::optional<std::vector<std::string>>&) {
  throw McpUnavailableError("MCP registration is not available in this build");
}

bool install_murvel_entry(const stdfs::path& repo_root, const Value&, const std::string&, const std::string&) {
  const stdfs::path file = repo_root / ".mcp.json";
  Value doc = Dict{};
  if (auto raw = fs::try_read(file)) {
    try {
      doc = json::parse(*raw);
    } catch (const std::exception&) {
      throw std::runtime_error(file.string() + " is not valid JSON; fix or remove it, then run this again");
    }
    if (!doc.is_dict()) throw std::runtime_error(file.string() + " does not hold a JSON object");
  }
  Value* servers = doc.as_dict().get("mcpServers");
  if (servers && !servers->is_dict())
    throw std::runtime_error(file.string() + ": mcpServers is not an object");
  if (servers && servers->as_dict().contains("murvel")) return false;
  if (!servers) {
    doc.as_dict().set("mcpServers", Dict{});
    servers = doc.as_dict().get("mcpServers");
  }
  servers->as_dict().set("murvel", Dict{{"command", "murvel"}, {"args", List{"mcp", "serve"}}});
  fs::write_atomic(file, json::indented(doc) + "\n");
  return true;
}

}  // namespace murvel::mcp
