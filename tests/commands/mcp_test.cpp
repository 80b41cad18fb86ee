// `murvel mcp install` and `murvel mcp serve` through the built binary.
#include <gtest/gtest.h>

#include "murvel/core/json.hpp"
#include "support/testing.hpp"

namespace murvel {
namespace {

using testing::GitRepo;
using testing::run_murvel;
using testing::RunOptions;

// Drives both mcp commands as a user or client would, through files, standard streams and exit
// codes. The install test runs the command on a config with other content, repeats it, then tries
// it with a URL it must refuse, comparing the file each time. The serve test feeds a whole session
// as input and checks that stdout holds only the replies.
TEST(McpCommands, InstallWritesTheEntryOnceAndNoSecret) {
  GitRepo repo;
  repo.write(".mcp.json", "{\"mcpServers\": {\"other\": {\"command\": \"x\"}}, \"keep\": 1}");
  RunOptions o;
  o.cwd = repo.root();
  o.env["MURVEL_API_KEY"] = "sk-never-in-the-repo";
  auto r = run_murvel({"mcp", "install"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("murvel MCP server installed in .mcp.json"), std::string::npos);
  std::string written = repo.read(".mcp.json");
  EXPECT_EQ(written.find("sk-never"), std::string::npos);
  Value doc = json::parse(written);
  EXPECT_EQ(*doc.get("mcpServers")->get("murvel"), Value(Dict{{"command", "murvel"}, {"args", List{"mcp", "serve"}}}));
  EXPECT_TRUE(doc.get("mcpServers")->get("other"));
  EXPECT_EQ(*doc.get("keep"), Value(1));

  r = run_murvel({"mcp", "install"}, o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.err.find("murvel MCP server already configured in .mcp.json"), std::string::npos);
  // The second install must leave the file as it was, byte for byte, not merely equal as JSON.
  EXPECT_EQ(repo.read(".mcp.json"), written);

  o.env["MURVEL_API_URL"] = "http://plain.example";
  repo.write(".mcp.json", "{}");
  // The URL is refused before anything is written, so the empty object is still there after the
  // failure.
  r = run_murvel({"mcp", "install"}, o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: API URL must use HTTPS: http://plain.example\n");
  EXPECT_EQ(repo.read(".mcp.json"), "{}");
}

TEST(McpCommands, ServeAnswersOnStdoutOnlyAndEndsWithItsInput) {
  GitRepo repo;
  RunOptions o;
  o.cwd = repo.root();
  // Four lines go in but two replies are due: a JSON-RPC notification has no id and gets no
  // answer, and the blank line is skipped. The ping must be answered although end of input, not a
  // newline, ends it.
  o.input =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-06-18\"}}\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
      "\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}";  // the last line has no newline
  auto r = run_murvel({"mcp", "serve"}, o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  auto nl = r.out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  const Value first = json::parse(r.out.substr(0, nl));
  EXPECT_EQ(first.get("result")->get("protocolVersion")->as_str(), "2025-06-18");
  // Comparing everything after the first newline proves that no third reply or stray output
  // follows.
  EXPECT_EQ(r.out.substr(nl + 1), "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n");
}

}  // namespace
}  // namespace murvel
