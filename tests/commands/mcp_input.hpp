// The input of an MCP session for the command tests.
#pragma once

#include <string>

namespace murvel::testing {

// The handshake, then one tools/call whose params are `call` (a JSON object).
inline std::string mcp_session_with_call(const std::string& call) {
  return R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
         "\n"
         R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
         "\n"
         R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":)" +
         call + "}\n";
}

}  // namespace murvel::testing
