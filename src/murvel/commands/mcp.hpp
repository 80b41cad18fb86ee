// The `mcp` group: serve the murvel MCP server over stdio, or register it in
// the repository's .mcp.json.
#pragma once

#include "murvel/core/cli.hpp"

// Design name: toolserver_cli (this is murvel::commands::mcp).
namespace murvel::commands::mcp {

int serve();
int install();

cli::Command build_mcp_group();

}  // namespace murvel::commands::mcp
