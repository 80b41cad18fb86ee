// Tools of the murvel MCP server that live outside tools.cpp, and the small
// schema helpers they share.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "murvel/mcp_server/server.hpp"

namespace murvel::mcp_server {

// {"type": "object", "properties": ..., "additionalProperties": false} with
// the required names, when any.
Value object_schema(Dict properties, List required = {});
// {"type": "string", "description": ...}, with "minLength": 1 when the text
// must not be empty.
Value text_prop(const std::string& description, bool non_empty = false);

// `write_attestation`: writes .murvel/.commit-attestation.yaml from the
// agent-owned fields, through the same code as `murvel attest`.
Tool attestation_tool(const std::optional<std::filesystem::path>& repo_root);

// `write_rule`, `write_memory`, `write_skill`: the records `rules add`,
// `memory add` and `skills add` write, to the owner the same scope decision
// picks (a refusal is the decision's message).
std::vector<Tool> context_write_tools();

}  // namespace murvel::mcp_server
