/*
 * Serves tools to a client as JSON-RPC 2.0 messages, one per line, over a pair of file
 * descriptors. run() prepares the process and enters serve(), which cuts the input into lines and
 * passes them one at a time through handle(), handle_message() and dispatch(), so answers leave in
 * the order the requests came. Malformed requests become JSON-RPC errors, while bad arguments and
 * failing tools become ordinary results marked isError. The state that carries over between
 * messages is the protocol version chosen by initialize, which decides whether batches are
 * accepted; other methods are answered without checking that initialize came first.
 */
#include "murvel/mcp_server/server.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>

#include "murvel/core/cli_errors.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/text.hpp"

namespace murvel::mcp_server {

namespace {

const log::Logger& logger() {
  static const log::Logger instance("murvel.mcp_server.server");
  return instance;
}

// Strict JSON for the wire: a non-finite float is refused rather than
// written as a bare NaN that clients cannot parse.
std::string wire(const Value& v) {
  // serve() ends a message with a newline, so what is written here must stay on a single line.
  json::WriteOptions o;
  o.allow_nan = false;
  return json::dump(v, o);
}

// Makes the readable text block of a tool's answer. Its line breaks do no harm to the framing,
// because the text becomes a JSON string that wire() escapes. Non-ASCII characters are kept as
// they are.
std::string pretty(const Value& v) {
  json::WriteOptions o;
  o.style = json::Style::Indented;
  o.allow_nan = false;
  o.ensure_ascii = false;
  return json::dump(v, o);
}

Value error_response(const Value& id, int code, const std::string& message) {
  return Dict{{"jsonrpc", "2.0"}, {"id", id}, {"error", Dict{{"code", code}, {"message", message}}}};
}

// A null id is refused along with booleans, floats and containers. Callers then answer with a null
// id, as there is none they can echo.
bool valid_id(const Value& id) { return id.is_str() || (id.is_int() && !id.is_bool()); }

// Booleans are tested before integers so that true is reported as "boolean" even if is_int() also
// holds for it.
const char* json_type_of(const Value& v) {
  if (v.is_none()) return "null";
  if (v.is_bool()) return "boolean";
  if (v.is_int()) return "integer";
  if (v.is_float()) return "number";
  if (v.is_str()) return "string";
  if (v.is_list()) return "array";
  if (v.is_dict()) return "object";
  return "value";
}

// An integer satisfies "number", but a boolean satisfies neither numeric type. A type name not
// listed here accepts every value, so a misspelt type in a schema switches the check off.
bool has_type(const Value& v, const std::string& type) {
  if (type == "string") return v.is_str();
  if (type == "integer") return v.is_int() && !v.is_bool();
  if (type == "number") return v.is_number() && !v.is_bool();
  if (type == "boolean") return v.is_bool();
  if (type == "array") return v.is_list();
  if (type == "object") return v.is_dict();
  return true;
}

}  // namespace

// Checks arguments against the part of JSON Schema handled below and gathers the problems instead
// of stopping at the first, so a caller can correct them in one go. An empty result means the tool
// may run.
std::vector<std::string> validate_arguments(const Value& schema, const Dict& arguments) {
  std::vector<std::string> problems;
  const Value* props = schema.get("properties");
  // Presence is what counts here: an argument given as null is not missing, but it fails the type
  // check further down, for example as "must be string, not null".
  if (const Value* required = schema.get("required"); required && required->is_list()) {
    for (const Value& name : required->as_list())
      if (name.is_str() && !arguments.contains(name.as_str()))
        problems.push_back("missing required argument '" + name.as_str() + "'");
  }
  const Value* additional = schema.get("additionalProperties");
  for (const auto& [key, value] : arguments) {
    std::string name = key.to_text();
    const Value* prop = props ? props->get(name) : nullptr;
    if (!prop) {
      // Unknown names are reported only when additionalProperties is literally false; otherwise
      // they pass unchecked.
      if (additional && additional->is_bool() && !additional->as_bool())
        problems.push_back("unknown argument '" + name + "'");
      continue;
    }
    const Value* type = prop->get("type");
    if (type && type->is_str() && !has_type(value, type->as_str())) {
      // After a type mismatch the other checks are skipped, so a wrong type yields one message and
      // the later checks see a value of the declared type.
      problems.push_back("argument '" + name + "' must be " + type->as_str() + ", not " + json_type_of(value));
      continue;
    }
    if (const Value* choices = prop->get("enum"); choices && choices->is_list()) {
      bool known = false;
      std::vector<std::string> shown;
      for (const Value& choice : choices->as_list()) {
        // The loop runs on after a match because the message needs the full list of choices. With
        // "inject", "ask" and "block", the value "stop" gives "must be one of 'inject', 'ask',
        // 'block'".
        known |= choice == value;
        shown.push_back(choice.is_str() ? "'" + choice.as_str() + "'" : choice.to_text());
      }
      if (!known) problems.push_back("argument '" + name + "' must be one of " + text::join(shown, ", "));
      continue;
    }
    if (value.is_list()) {
      const Value* items = prop->get("items");
      const Value* item_type = items ? items->get("type") : nullptr;
      if (item_type && item_type->is_str()) {
        // The first bad item ends the loop, so ["a", 1, 2] with string items yields one message
        // and not two.
        for (const Value& item : value.as_list())
          if (!has_type(item, item_type->as_str())) {
            problems.push_back("every item of '" + name + "' must be " + item_type->as_str());
            break;
          }
      }
      const Value* min_items = prop->get("minItems");
      if (min_items && min_items->is_int() &&
          static_cast<long long>(value.as_list().size()) < min_items->as_int().small)
        problems.push_back("argument '" + name + "' needs at least " + min_items->as_int().decimal() + " item(s)");
    }
    if (value.is_str()) {
      const Value* min_length = prop->get("minLength");
      if (min_length && min_length->is_int() &&
          value.as_str().size() < static_cast<std::size_t>(min_length->as_int().small))
        problems.push_back("argument '" + name + "' must not be empty");
    }
    // Both bounds are inclusive: with a minimum of 1, the value 0 is reported and 1 passes.
    if (value.is_int() && !value.is_bool()) {
      const Value* minimum = prop->get("minimum");
      const Value* maximum = prop->get("maximum");
      double n = value.to_double();
      if (minimum && minimum->is_number() && n < minimum->to_double())
        problems.push_back("argument '" + name + "' must be at least " + minimum->to_text());
      if (maximum && maximum->is_number() && n > maximum->to_double())
        problems.push_back("argument '" + name + "' must be at most " + maximum->to_text());
    }
  }
  return problems;
}

Server::Server(std::string name, std::string version, std::vector<Tool> tools, std::string instructions)
    : name_(std::move(name)),
      version_(std::move(version)),
      tools_(std::move(tools)),
      instructions_(std::move(instructions)) {}

// Settles the protocol version: the client's choice if it is in the supported list, else the first
// entry of that list, also when the request names none. The result is stored because handle()
// consults it for batches, and a repeated initialize replaces it.
Value Server::initialize(const Value& params) {
  std::string asked;
  if (const Value* v = params.get("protocolVersion"); v && v->is_str()) asked = v->as_str();
  protocol_version_ = std::string(SUPPORTED_PROTOCOL_VERSIONS.front());
  for (std::string_view known : SUPPORTED_PROTOCOL_VERSIONS)
    if (asked == known) protocol_version_ = asked;
  Dict result{{"protocolVersion", protocol_version_},
              {"capabilities", Dict{{"tools", Dict{{"listChanged", false}}}}},
              {"serverInfo", Dict{{"name", name_}, {"version", version_}}}};
  if (!instructions_.empty()) result.set("instructions", instructions_);
  return result;
}

// Sends the whole list in one answer, in the order the tools were given to the constructor.
Value Server::list_tools() const {
  List tools;
  for (const Tool& t : tools_) {
    tools.push_back(Dict{{"name", t.name},
                         {"title", t.title},
                         {"description", t.description},
                         {"inputSchema", t.input_schema},
                         {"annotations", Dict{{"title", t.title},
                                              {"readOnlyHint", t.hints.read_only},
                                              {"destructiveHint", t.hints.destructive},
                                              {"idempotentHint", t.hints.idempotent},
                                              {"openWorldHint", t.hints.open_world}}}});
  }
  return Dict{{"tools", std::move(tools)}};
}

// Failures take two routes. Setting is_error, code and message makes handle_message() send a
// JSON-RPC error, used when no tool can be called at all; anything later is returned as a normal
// result with isError set.
Value Server::call_tool(const Value& params, bool& is_error, int& code, std::string& message) {
  const Value* name = params.get("name");
  if (!name || !name->is_str()) {
    is_error = true;
    code = INVALID_PARAMS;
    message = "tools/call needs the tool's name";
    return Value();
  }
  const Tool* tool = nullptr;
  // The loop does not stop at a match, so of two tools with the same name the last one is called.
  for (const Tool& t : tools_)
    if (t.name == name->as_str()) tool = &t;
  if (!tool) {
    is_error = true;
    code = INVALID_PARAMS;
    message = "Unknown tool: " + name->as_str();
    return Value();
  }
  const Value* raw_args = params.get("arguments");
  if (raw_args && !raw_args->is_none() && !raw_args->is_dict()) {
    is_error = true;
    code = INVALID_PARAMS;
    message = "Tool arguments must be an object";
    return Value();
  }
  // Missing and null arguments both become an empty object, which still goes through validation,
  // so required arguments are reported by name.
  Dict arguments = (raw_args && raw_args->is_dict()) ? raw_args->as_dict() : Dict{};

  // Bad arguments are a tool-level error: the model reads the message and
  // can call again with corrected arguments.
  ToolResult result;
  // Tools rely on this step: they dereference required arguments and read values by type without
  // checks of their own.
  std::vector<std::string> problems = validate_arguments(tool->input_schema, arguments);
  if (!problems.empty()) {
    std::string text = "Invalid arguments for " + tool->name + ":";
    for (const auto& p : problems) text += "\n- " + p;
    result = ToolResult::error(text);
  } else {
    try {
      // An exception from the tool ends only this call; the server goes on with the next message.
      result = tool->call(arguments);
    } catch (const std::exception& e) {
      logger().debug(std::string("Tool ") + tool->name + " failed: " + e.what());
      result = ToolResult::error(std::string("The tool failed: ") + e.what());
    }
  }
  // A plain string is sent as it is, without JSON quotes; any other data is written as indented
  // JSON.
  std::string text;
  if (result.data.is_str()) {
    text = result.data.as_str();
  } else {
    try {
      text = pretty(result.data);
    } catch (const std::exception&) {
      // The result is replaced as a whole, so isError becomes true and the data that could not be
      // written is not sent again as structuredContent below.
      result = ToolResult::error("The tool's answer cannot be written as JSON");
      text = result.data.as_str();
    }
  }
  Dict out{{"content", List{Dict{{"type", "text"}, {"text", text}}}}};
  if (!result.is_error && result.data.is_dict()) out.set("structuredContent", result.data);
  out.set("isError", result.is_error);
  return out;
}

Value Server::dispatch(const std::string& method, const Value& params, bool& is_error, int& code,
                       std::string& message) {
  if (method == "initialize") return initialize(params);
  if (method == "ping") return Dict{};
  if (method == "tools/list") return list_tools();
  if (method == "tools/call") return call_tool(params, is_error, code, message);
  is_error = true;
  code = METHOD_NOT_FOUND;
  message = "Method not found: " + method;
  return Value();
}

// Returns the text to send, or nullopt when the client must get no answer. An empty array does not
// count as a batch and falls through to handle_message(), which refuses it as not being an object.
std::optional<std::string> Server::handle(std::string_view line) {
  Value msg;
  try {
    msg = json::parse(line);
  } catch (const std::exception&) {
    return wire(error_response(Value(), PARSE_ERROR, "Parse error"));
  }
  // Only the 2025-03-26 revision has batches (the later ones took them out);
  // the initialize request is never part of one.
  if (msg.is_list() && protocol_version_ == BATCH_PROTOCOL_VERSION && !msg.as_list().empty()) {
    std::vector<std::string> answers;
    for (const Value& item : msg.as_list()) {
      const Value* method = item.is_dict() ? item.get("method") : nullptr;
      if (method && method->is_str() && method->as_str() == "initialize") {
        const Value* id = item.get("id");
        // The batch goes on after this error, so the other items still get their answers.
        answers.push_back(wire(error_response(id && valid_id(*id) ? *id : Value(), INVALID_REQUEST,
                                              "initialize must not be part of a batch")));
        continue;
      }
      if (auto answer = handle_message(item)) answers.push_back(std::move(*answer));
    }
    // A batch made up of notifications gets no answer at all, not an empty array.
    if (answers.empty()) return std::nullopt;
    // The answers are already serialized, so they are joined as text; parsing them again would
    // gain nothing.
    return "[" + text::join(answers, ",") + "]";
  }
  return handle_message(msg);
}

std::optional<std::string> Server::handle_message(const Value& msg) {
  if (!msg.is_dict()) return wire(error_response(Value(), INVALID_REQUEST, "Invalid Request"));
  const Value* method = msg.get("method");
  const Value* id = msg.get("id");
  if (!method) {
    // An answer or an error from the client: this server sends no requests.
    if (msg.get("result") || msg.get("error")) return std::nullopt;
    return wire(error_response(id && valid_id(*id) ? *id : Value(), INVALID_REQUEST, "Invalid Request"));
  }
  const Value* version = msg.get("jsonrpc");
  // A malformed message without an id is dropped silently, like a notification. One with an id
  // gets an error, which echoes that id only if it is valid.
  if (!method->is_str() || !version || !version->is_str() || version->as_str() != "2.0" || (id && !valid_id(*id))) {
    if (!id) return std::nullopt;
    return wire(error_response(valid_id(*id) ? *id : Value(), INVALID_REQUEST, "Invalid Request"));
  }
  // This return comes before dispatch, so a tools/call sent without an id does not run the tool.
  if (!id) return std::nullopt;  // a notification (initialized, cancelled, ...): no answer

  const Value* params = msg.get("params");
  if (params && !params->is_none() && !params->is_dict())
    return wire(error_response(*id, INVALID_PARAMS, "params must be an object"));
  static const Value no_params{Dict{}};
  bool is_error = false;
  int code = 0;
  std::string message;
  Value result;
  try {
    // Null params are treated like missing ones, so the methods can call get() on an object in
    // every case.
    result = dispatch(method->as_str(), params && params->is_dict() ? *params : no_params, is_error, code, message);
  } catch (const std::exception& e) {
    logger().debug(std::string("Request ") + method->as_str() + " failed: " + e.what());
    return wire(error_response(*id, INTERNAL_ERROR, "Internal error"));
  }
  if (is_error) return wire(error_response(*id, code, message));
  try {
    // Serializing can throw as well, for instance on a non-finite number, so it has its own try
    // block and the client still gets an answer for its id.
    return wire(Dict{{"jsonrpc", "2.0"}, {"id", *id}, {"result", std::move(result)}});
  } catch (const std::exception&) {
    return wire(error_response(*id, INTERNAL_ERROR, "The answer cannot be written as JSON"));
  }
}

void Server::serve(int in_fd, int out_fd) {
  // One write may take only part of the data, so the loop continues from what is done. A signal
  // interruption is retried; any other failure, or a write of zero bytes, returns false, which
  // ends the serving loop.
  auto write_all = [out_fd](const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(out_fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  };
  // Holds the unfinished tail between reads, since a message may be spread over several chunks and
  // one chunk may hold several messages.
  std::string buffer;
  bool skipping = false;  // inside an over-long line, until its newline
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(in_fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    // With "a\nb\nc" in the buffer, this handles a and b, leaves start at 4 and keeps c for the
    // next read. The views point into the buffer, so it is not changed until the loop is over.
    for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(buffer.data() + start, nl - start);
      if (skipping) {
        // This newline ends the over-long message; the piece before it is its remainder and is
        // thrown away, and normal handling resumes with the next line.
        skipping = false;
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
      if (auto answer = handle(line)) {
        if (!write_all(*answer + "\n")) return;
      }
    }
    buffer.erase(0, start);
    // Complete lines are gone by now, so this measures one message still waiting for its newline.
    // Clearing the buffer keeps memory bounded, and the skipping flag makes sure the client is
    // told once per message, however many times the limit is passed.
    if (buffer.size() > MAX_MESSAGE_BYTES) {
      logger().warning("Skipped an MCP message larger than the limit");
      if (!skipping && !write_all(wire(error_response(Value(), INVALID_REQUEST, "Message too large")) + "\n")) return;
      buffer.clear();
      skipping = true;
    }
  }
  // A last message without its newline still gets its answer.
  if (!skipping && buffer.find_first_not_of(" \t\r") != std::string::npos) {
    if (auto answer = handle(buffer)) write_all(*answer + "\n");
  }
}

void Server::run(std::string_view transport) {
  if (transport != "stdio") throw cli::InvalidInput("Only the stdio transport is served");
  // A client that goes away must end the loop, not kill the process.
  struct sigaction ignore {};
  // With SIGPIPE ignored, writing to a closed pipe fails with an error instead; write_all() then
  // returns false and serve() returns. The earlier handler is kept in previous and put back
  // afterwards.
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ::sigaction(SIGPIPE, &ignore, &previous);
  serve(STDIN_FILENO, STDOUT_FILENO);
  ::sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace murvel::mcp_server
