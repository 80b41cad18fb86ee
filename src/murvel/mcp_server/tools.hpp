// Tools of the murvel MCP server that live outside tools.cpp, and the small
// schema helpers they share.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "murvel/mcp_server/server.hpp"

namespace murvel::mcp_server {

// {"type": "object", "properties": ..., "additionalProperties": false} with
// the required names, when any.
Value object_schema(Dict properties, List required = {});

// `write_attestation`: writes .murvel/.commit-attestation.yaml from the
// agent-owned fields, through the same code as `murvel attest`.
Tool attestation_tool(const std::optional<std::filesystem::path>& repo_root);

}  // namespace murvel::mcp_server
