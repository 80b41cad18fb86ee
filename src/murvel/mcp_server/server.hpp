// The murvel tool server: the Model Context Protocol over standard input and
// output (JSON-RPC 2.0, one message per line). Standard output carries
// protocol messages only; anything else goes to the log on standard error.
//
// Supported: initialize (protocol-version negotiation), the initialized
// notification, ping, tools/list and tools/call. The tools read the
// repository's local context cache; one writes the pending commit
// attestation (tools.hpp).
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murvel/core/value.hpp"

namespace murvel::mcp_server {

namespace stdfs = std::filesystem;

// Newest first; an unknown version asked for by a client gets the newest.
inline constexpr std::array<std::string_view, 4> SUPPORTED_PROTOCOL_VERSIONS = {"2025-11-25", "2025-06-18",
                                                                                "2025-03-26", "2024-11-05"};

// The one revision that has JSON-RPC batches: a client that agreed on it may
// send an array of messages and gets the array of the answers.
inline constexpr std::string_view BATCH_PROTOCOL_VERSION = "2025-03-26";

// JSON-RPC error codes.
inline constexpr int PARSE_ERROR = -32700;
inline constexpr int INVALID_REQUEST = -32600;
inline constexpr int METHOD_NOT_FOUND = -32601;
inline constexpr int INVALID_PARAMS = -32602;
inline constexpr int INTERNAL_ERROR = -32603;

// A message line longer than this is refused (and skipped) unread.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 8u << 20;

// The outcome of one tool call: `data` is shown to the model as JSON text
// (and, when it is a mapping, as structured content); an error result
// carries a message the model can act on.
struct ToolResult {
  Value data;
  bool is_error = false;
  static ToolResult ok(Value data) { return {std::move(data), false}; }
  static ToolResult error(std::string message) { return {Value(std::move(message)), true}; }
};

// What a client may assume about a tool (its "annotations").
struct ToolHints {
  bool read_only = true;
  bool destructive = false;  // may replace or delete what is there
  bool idempotent = true;
  bool open_world = false;  // talks to something outside the repository
};

struct Tool {
  std::string name;
  std::string title;
  std::string description;
  Value input_schema;  // a JSON Schema object (type "object")
  // Called with arguments that passed validate_arguments().
  std::function<ToolResult(const Dict& arguments)> call;
  ToolHints hints = {};
};

// Checks arguments against the subset of JSON Schema the tools use: an object
// with typed properties (string, integer, boolean, object, array of strings),
// enums of texts, required names and additionalProperties false. Returns the problems, empty when valid.
std::vector<std::string> validate_arguments(const Value& schema, const Dict& arguments);

class Server {
 public:
  Server(std::string name, std::string version, std::vector<Tool> tools, std::string instructions = {});

  // One incoming line in, the answer line out (without a newline); nothing
  // for notifications and for answers the client sends. Under the batch
  // revision a line may hold a batch: the answer is then the array of the
  // answers to its requests (nothing when it held none).
  std::optional<std::string> handle(std::string_view line);

  // Serves until end of input (or a write failure); returns normally.
  void serve(int in_fd, int out_fd);

  // The `run` the `mcp serve` command calls; only "stdio" is served.
  void run(std::string_view transport = "stdio");

  const std::vector<Tool>& tools() const { return tools_; }
  // The protocol version agreed at initialize (empty before).
  const std::string& protocol_version() const { return protocol_version_; }

 private:
  std::optional<std::string> handle_message(const Value& msg);
  Value dispatch(const std::string& method, const Value& params, bool& is_error, int& code, std::string& message);
  Value initialize(const Value& params);
  Value list_tools() const;
  Value call_tool(const Value& params, bool& is_error, int& code, std::string& message);

  std::string name_;
  std::string version_;
  std::vector<Tool> tools_;
  std::string instructions_;
  std::string protocol_version_;
};

// The murvel server for a repository (none: every tool answers that there is
// no repository), with the tools of tools.hpp.
Server make_server(const std::optional<stdfs::path>& repo_root);

}  // namespace murvel::mcp_server
