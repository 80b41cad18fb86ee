// The `mcp` group: serve the murvel MCP server over stdio, or register it in
// the repository's .mcp.json.
#pragma once

#include "murvel/core/cli.hpp"

namespace murvel::toolserver_cli {

int serve();
int install();

cli::Command build_mcp_group();

}  // namespace murvel::toolserver_cli
