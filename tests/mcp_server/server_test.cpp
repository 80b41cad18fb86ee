// The MCP server's message handling and its cache-reading tools.
#include "murvel/mcp_server/server.hpp"

#include <gtest/gtest.h>

#include "murvel/core/json.hpp"
#include "support/testing.hpp"

namespace murvel::mcp_server {
namespace {

using testing::GitRepo;

// For lines that must be answered. A missing answer fails the test and yields an empty Value, so
// the optional is not read while empty.
Value answer(Server& s, const std::string& line) {
  auto out = s.handle(line);
  EXPECT_TRUE(out.has_value()) << line;
  return out ? json::parse(*out) : Value();
}

// The params are JSON text and go in unescaped, as does the method. The default sends an empty
// object, so params are present in every request built here.
std::string request(int id, const std::string& method, const std::string& params = "{}") {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\",\"params\":" + params +
         "}";
}

// Holds one tool, echo, whose schema requires a string, allows an optional integer and forbids
// other arguments. That gives each kind of argument check something to refuse.
Server empty_server() {
  Tool echo{"echo", "Echo", "Echoes its text.",
            Dict{{"type", "object"},
                 {"properties", Dict{{"text", Dict{{"type", "string"}}}, {"n", Dict{{"type", "integer"}}}}},
                 {"required", List{"text"}},
                 {"additionalProperties", false}},
            [](const Dict& a) {
              // Dereferences text without a look, which relies on the server checking the required
              // arguments before it runs the handler.
              return ToolResult::ok(Dict{{"text", *a.get("text")}});
            }};
  return Server("t", "1", {echo});
}

TEST(McpServer, NegotiatesTheProtocolVersion) {
  // A known revision is agreed to as asked. One the server doesn't know, be it a future date or an
  // empty string, is answered with 2025-11-25 instead of an error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2025-06-18", "2025-06-18"}, {"2024-11-05", "2024-11-05"}, {"2031-01-01", "2025-11-25"}, {"", "2025-11-25"}};
  // A new server for each case, because the agreed revision is state that the server keeps.
  for (const auto& [asked, agreed] : cases) {
    Server s = empty_server();
    Value r = answer(s, request(1, "initialize", "{\"protocolVersion\":\"" + asked + "\",\"capabilities\":{}}"));
    EXPECT_EQ(r.get("result")->get("protocolVersion")->as_str(), agreed) << asked;
    EXPECT_TRUE(r.get("result")->get("capabilities")->get("tools"));
  }
}

TEST(McpServer, JsonRpcEnvelope) {
  // One server for all the cases, and never initialized: a bad line must not spoil the ones after
  // it, and ping is answered without a handshake.
  Server s = empty_server();
  struct Case {
    std::string line;
    std::optional<int> error;  // nothing: a result; 0: no answer at all
  };
  // An id may be a string or a number but not an object, and params have to be an object. A
  // notification and a stray response get no answer. An unknown tool or arguments that are not an
  // object are protocol errors, unlike arguments that break a tool's schema, which come back as a
  // tool result.
  const std::vector<Case> cases = {
      {"not json", PARSE_ERROR},
      {"[1]", INVALID_REQUEST},
      {"{\"jsonrpc\":\"1.0\",\"id\":1,\"method\":\"ping\"}", INVALID_REQUEST},
      {"{\"jsonrpc\":\"2.0\",\"id\":{},\"method\":\"ping\"}", INVALID_REQUEST},
      {request(1, "nope"), METHOD_NOT_FOUND},
      {"{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\",\"params\":[1]}", INVALID_PARAMS},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}", 0},
      {"{\"jsonrpc\":\"2.0\",\"id\":9,\"result\":{}}", 0},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"method\":\"ping\"}", std::nullopt},
      {request(3, "tools/call", "{\"name\":\"missing\"}"), INVALID_PARAMS},
      {request(4, "tools/call", "{\"name\":\"echo\",\"arguments\":[1]}"), INVALID_PARAMS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto out = s.handle(c.line);
    // The optional has to be tested first: nothing in it means a result is expected, which is
    // different from a zero.
    if (c.error && *c.error == 0) {
      EXPECT_FALSE(out.has_value());
      continue;
    }
    ASSERT_TRUE(out.has_value());
    // Over standard input and output a newline ends a message, so an answer may not contain one.
    EXPECT_EQ(out->find('\n'), std::string::npos);
    Value r = json::parse(*out);
    EXPECT_EQ(r.get("jsonrpc")->as_str(), "2.0");
    if (c.error) {
      EXPECT_EQ(*r.get("error")->get("code"), Value(*c.error));
    } else {
      EXPECT_TRUE(r.get("result"));
    }
  }
}

TEST(McpServer, BatchesOnlyUnderTheRevisionThatHasThem) {
  // Five entries: a good request, a notification, an unknown method, a bare number and an
  // initialize.
  const std::string batch = "[" + request(1, "ping") + ",{\"jsonrpc\":\"2.0\",\"method\":\"notifications/x\"}," +
                            request(2, "nope") + ",7," + request(3, "initialize") + "]";
  // These revisions refuse the batch as a whole, with a single error object in place of a list.
  for (const char* version : {"2025-06-18", "2024-11-05", "2025-11-25"}) {
    Server s = empty_server();
    // Sent first because the revision agreed here decides how the batch is read.
    answer(s, request(0, "initialize", std::string("{\"protocolVersion\":\"") + version + "\"}"));
    const Value answered = answer(s, batch);
    EXPECT_EQ(*answered.get("error")->get("code"), Value(INVALID_REQUEST)) << version;
  }
  Server s = empty_server();
  answer(s, request(0, "initialize", "{\"protocolVersion\":\"2025-03-26\"}"));
  Value answers = answer(s, batch);
  ASSERT_TRUE(answers.is_list());
  ASSERT_EQ(answers.as_list().size(), 4u);  // the notification gets none
  EXPECT_EQ(json::compact(answers.as_list()[0]), "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}");
  EXPECT_EQ(*answers.as_list()[1].get("error")->get("code"), Value(METHOD_NOT_FOUND));
  // The bare 7 is no request object, yet it takes up its own place in the answers and does not
  // sink the rest of the batch.
  EXPECT_EQ(*answers.as_list()[2].get("error")->get("code"), Value(INVALID_REQUEST));
  // The initialize is refused inside a batch even though it is well formed, and the error still
  // carries its id.
  EXPECT_EQ(*answers.as_list()[3].get("id"), Value(3));
  EXPECT_EQ(*answers.as_list()[3].get("error")->get("code"), Value(INVALID_REQUEST));
  // An empty batch gets one error object, not an empty list.
  const Value empty_batch = answer(s, "[]");
  EXPECT_EQ(*empty_batch.get("error")->get("code"), Value(INVALID_REQUEST));
  // With nothing but notifications inside there is nothing to answer, so not even an empty list is
  // sent.
  EXPECT_FALSE(s.handle("[{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}]").has_value());
}

TEST(McpServer, ArgumentsAreValidatedAsToolErrors) {
  Server s = empty_server();
  // The messages name the argument and, for a wrong type, both the expected and the actual one. A
  // boolean does not pass for an integer.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "missing required argument 'text'"},
      {"{\"text\":1}", "argument 'text' must be string, not integer"},
      {"{\"text\":\"a\",\"n\":true}", "argument 'n' must be integer, not boolean"},
      {"{\"text\":\"a\",\"x\":1}", "unknown argument 'x'"},
  };
  for (const auto& [args, problem] : cases) {
    Value r = answer(s, request(1, "tools/call", "{\"name\":\"echo\",\"arguments\":" + args + "}"));
    // The problem arrives in result with isError set, not in the envelope's error, so the client
    // can hand the text on to the model.
    const Value* result = r.get("result");
    ASSERT_TRUE(result) << args;
    EXPECT_EQ(*result->get("isError"), Value(true));
    EXPECT_NE(result->get("content")->as_list()[0].get("text")->as_str().find(problem), std::string::npos) << args;
  }
  Value ok = answer(s, request(2, "tools/call", "{\"name\":\"echo\",\"arguments\":{\"text\":\"hi\"}}"));
  EXPECT_EQ(*ok.get("result")->get("isError"), Value(false));
  EXPECT_EQ(*ok.get("result")->get("structuredContent"), Value(Dict{{"text", "hi"}}));
}

// The tests write cache files under .murvel/.platform and read them back through the tools. Each
// call makes a new server, so a file written between two calls is seen by the second.
class McpToolsTest : public ::testing::Test {
 protected:
  GitRepo repo;
  Value call(const std::string& tool, const std::string& args) {
    Server s = make_server(repo.root());
    const Value reply = answer(s, request(1, "tools/call", "{\"name\":\"" + tool + "\",\"arguments\":" + args + "}"));
    return *reply.get("result");
  }
  static std::string text(const Value& result) { return result.get("content")->as_list()[0].get("text")->as_str(); }
};

TEST_F(McpToolsTest, StateEntries) {
  // Asked before any state is cached: the answer has to name the command that fetches it.
  EXPECT_NE(text(call("get_state_entry", "{}")).find("murvel sync"), std::string::npos);
  repo.write(".murvel/.platform/murvelstate.yaml",
             "metadata: {serial: 3}\narchitecture:\n  api: {type: service}\n  web: {type: ui}\n"
             "data_model:\n  entities:\n    User: {fields: [id]}\n");
  // Without a path the tool gives a count for each category in place of its entries: architecture
  // has api and web, hence 2.
  Value overview = call("get_state_entry", "{}");
  EXPECT_EQ(json::compact(*overview.get("structuredContent")),
            "{\"metadata\":{\"serial\":3},\"categories\":{\"architecture\":2,\"data_model\":1},"
            "\"source\":\"cache\"}");
  // The dots step down through the nested mappings, here three levels, and the entry comes back
  // whole.
  const Value entry_result = call("get_state_entry", "{\"path\":\"data_model.entities.User\"}");
  EXPECT_EQ(*entry_result.get("structuredContent")->get("entry"), Value(Dict{{"fields", List{"id"}}}));
  Value missing = call("get_state_entry", "{\"path\":\"architecture.db\"}");
  EXPECT_EQ(*missing.get("isError"), Value(true));
  // A miss lists the keys that do exist at that level, so the caller can correct the path without
  // another lookup.
  EXPECT_EQ(text(missing), "Nothing at 'architecture.db' in the architecture state. Keys under architecture: api, web");
}

TEST_F(McpToolsTest, FilesRulesAndImpactFromTheCachedMap) {
  EXPECT_NE(text(call("lookup_file", "{\"file\":\"a.py\"}")).find("No architecture map"), std::string::npos);
  // One entry names a file and the other a directory, and app.py is covered by both.
  repo.write(".murvel/.platform/murvelmap.yaml", "architecture.api:\n- file: src/api/app.py\n- src/api/\n");
  repo.write(".murvel/.platform/murvelrules.yaml",
             "checks:\n  no-sql:\n    description: No raw SQL\n    scope: [architecture.api]\n");
  // Given as an absolute path, while the answer below has it relative to the repository root, the
  // form the map uses.
  const Value found_result = call("lookup_file", "{\"file\":\"" + (repo.root() / "src/api/app.py").string() + "\"}");
  Value found = *found_result.get("structuredContent");
  // The element is listed once though two of its entries match the file. The map gives it no name,
  // so "Api" comes from the last part of its path.
  EXPECT_EQ(json::compact(found),
            "{\"file\":\"src/api/app.py\",\"elements\":[{\"path\":\"architecture.api\",\"name\":\"Api\"}]}");
  // The rule's scope is the element, not a file, so it reaches app.py by way of the map. README
  // belongs to no element and still gets its key, with an empty list.
  const Value rules_result = call("rules_for_files", "{\"files\":[\"src/api/app.py\",\"README\"]}");
  Value rules = *rules_result.get("structuredContent");
  EXPECT_EQ(rules.get("files")->get("src/api/app.py")->as_list()[0].get("slug")->as_str(), "no-sql");
  EXPECT_TRUE(rules.get("files")->get("README")->as_list().empty());
  // x.py is not listed in the map but lies under src/api/, so only other.txt is left unmapped.
  const Value impact_result = call("impact_of_paths", "{\"paths\":[\"src/api/x.py\",\"other.txt\"]}");
  Value impact = *impact_result.get("structuredContent");
  EXPECT_EQ(json::compact(*impact.get("unmapped_files")), "[\"other.txt\"]");
  EXPECT_EQ(*impact.get("has_map"), Value(true));
}

TEST_F(McpToolsTest, SpecsAndMemoriesStayInsideTheCache) {
  repo.write(".murvel/.platform/specs/auth/spec.md", "# Auth tokens\nbody\n");
  repo.write(".murvel/secret.md", "do not read");
  // A parent path, a nested one, an absolute one and a name with a capital. The last is refused
  // although the domain auth exists, so case is not folded on any file system.
  for (const char* bad : {"../secret.md", "a/b", "/etc/passwd", "Auth"}) {
    Value r = call("get_specs", std::string("{\"domain\":\"") + bad + "\"}");
    EXPECT_EQ(*r.get("isError"), Value(true)) << bad;
  }
  const Value listed = call("get_specs", "{}");
  // The title is the text of the document's first heading, without its mark.
  EXPECT_EQ(json::compact(*listed.get("structuredContent")),
            "{\"specs\":[{\"domain\":\"auth\",\"title\":\"Auth tokens\"}],\"source\":\"cache\"}");

  // The bare string is not a memory object. It has to be passed over without losing the valid
  // entry beside it, which is why two memories are expected below and not three.
  repo.write(".murvel/.platform/memories.json", "[{\"key\":\"db\",\"content\":\"Use Postgres.\"},\"junk\"]");
  // Personal memories live under HOME, outside the repository, and are merged into the same list
  // after the project's.
  testing::write_file(repo.home() / ".murvel/user/memory/tone.md", "---\ntitle: Tone\n---\nBe brief.\n");
  const Value memories = call("get_memories", "{}");
  Value all = *memories.get("structuredContent")->get("memories");
  ASSERT_EQ(all.as_list().size(), 2u);
  EXPECT_EQ(all.as_list()[0].get("scope")->as_str(), "project");
  EXPECT_EQ(all.as_list()[1].get("scope")->as_str(), "personal");
  // The query matches "Use Postgres." whatever its case. The limit of 5 is above the number of
  // memories, so the single result is due to the query.
  const Value filtered = call("get_memories", "{\"query\":\"POSTGRES\",\"limit\":5}");
  EXPECT_EQ(filtered.get("structuredContent")->get("memories")->as_list().size(), 1u);
}

}  // namespace
}  // namespace murvel::mcp_server
