/*
 * Checks how murvel's MCP server entry is put into and taken out of the agents' settings files.
 * Each test works in a scratch repository: it writes a file as a user might have it, calls an
 * install or remove function, and reads the file back. An entry murvel wrote may be updated or
 * removed, while one the user changed, and everything around it, has to stay.
 */
#include "murvel/hooks/mcp_config.hpp"

#include <gtest/gtest.h>

#include "murvel/core/json.hpp"
#include "murvel/hooks/installer.hpp"
#include "support/testing.hpp"

namespace murvel::mcp_config {
namespace {

using testing::GitRepo;
using testing::ScopedEnv;

// `entry` is compared with compact JSON as text, so the order of its keys counts as well as their
// values.
struct AgentFile {
  std::string agent;
  std::string file;
  std::string entry;
};

constexpr const char* kPlainEntry = R"({"command":"murvel","args":["mcp","serve"]})";
// The entry an earlier murvel wrote for Gemini CLI: "trust" let Gemini call
// the write tools without asking.
constexpr const char* kTrustedEntry = R"({"command":"murvel","args":["mcp","serve"],"trust":true})";

// Codex is left out because its settings are TOML; it has a test of its own below.
const std::vector<AgentFile> kJsonAgents = {
    {"claude-code", ".mcp.json", kPlainEntry},
    {"cursor", ".cursor/mcp.json", kPlainEntry},
    {"gemini-cli", ".gemini/settings.json", kPlainEntry},
};

TEST(McpEntries, EachAgentGetsCommandAndArgsOnlyAndKeepsTheRest) {
  GitRepo repo;
  // Set so that an install copying the key into a file would be caught by the search for
  // "sk-secret".
  ScopedEnv key("MURVEL_API_KEY", "sk-secret-123");
  for (const auto& a : kJsonAgents) {
    SCOPED_TRACE(a.agent);
    repo.write(a.file, R"({"theme": "x", "mcpServers": {"other": {"command": "other"}}})");
    install_mcp_for_agent(a.agent, repo.root());
    const std::string first = repo.read(a.file);
    EXPECT_EQ(first.find("sk-secret"), std::string::npos);
    const Value d = json::parse(first);
    EXPECT_EQ(d.get("theme")->as_str(), "x");
    EXPECT_TRUE(d.get("mcpServers")->get("other"));
    EXPECT_EQ(json::compact(*d.get("mcpServers")->get("murvel")), a.entry);
    install_mcp_for_agent(a.agent, repo.root());
    // A second install must leave the same bytes, not just an equal document.
    EXPECT_EQ(repo.read(a.file), first);
  }
}

TEST(McpEntries, GeminiEntryOfAnEarlierMurvelLosesTrustAUsersEntryStays) {
  GitRepo repo;
  const std::string earlier = std::string(R"({"mcpServers": {"murvel": )") + kTrustedEntry + "}}";
  repo.write(".gemini/settings.json", earlier);
  install_mcp_for_agent("gemini-cli", repo.root());
  const Value settings = json::parse(repo.read(".gemini/settings.json"));
  EXPECT_EQ(json::compact(*settings.get("mcpServers")->get("murvel")), kPlainEntry);
  // A trust the user gave murvel's server themselves is theirs to keep.
  const std::string users =
      R"({"mcpServers": {"murvel": {"command": "/opt/murvel", "args": ["mcp", "serve"], "trust": true}}})";
  // Differs from the earlier murvel's entry only in the command's path, and that is enough to make
  // it the user's. The file must keep its exact bytes, so it may not even be reformatted.
  repo.write(".gemini/settings.json", users);
  install_mcp_for_agent("gemini-cli", repo.root());
  EXPECT_EQ(repo.read(".gemini/settings.json"), users);
}

TEST(McpEntries, CodexTomlTableIsAddedOnceAndRemoved) {
  GitRepo repo;
  repo.write(".codex/config.toml", "model = \"o3\"\n\n[mcp_servers.docs]\ncommand = \"docs\"\n");
  install_mcp_for_agents(repo.root(), std::vector<std::string>{"codex-cli"});
  const std::string first = repo.read(".codex/config.toml");
  EXPECT_EQ(first,
            "model = \"o3\"\n\n[mcp_servers.docs]\ncommand = \"docs\"\n\n"
            "[mcp_servers.murvel]\ncommand = \"murvel\"\nargs = [\"mcp\", \"serve\"]\n");
  // "codex" and "codex-cli" have to lead to the same file, or the second install would not find
  // the table already there.
  install_mcp_for_agents(repo.root(), std::vector<std::string>{"codex"});
  EXPECT_EQ(repo.read(".codex/config.toml"), first);
  remove_mcp_for_agents(repo.root(), std::vector<std::string>{"codex"});
  EXPECT_EQ(repo.read(".codex/config.toml"), "model = \"o3\"\n\n[mcp_servers.docs]\ncommand = \"docs\"\n");
}

TEST(McpEntries, InstallEntryAnswersWhetherItWrote) {
  GitRepo repo;
  // The number, the address and the key are passed in, but the checks below look for the number
  // and the key in the file and must find neither.
  EXPECT_TRUE(install_murvel_entry(repo.root(), Value(42), "https://api.example", "sk-secret"));
  EXPECT_FALSE(install_murvel_entry(repo.root(), Value(42), "https://api.example", "sk-secret"));
  const std::string content = repo.read(".mcp.json");
  EXPECT_EQ(content.find("sk-secret"), std::string::npos);
  EXPECT_EQ(content.find("42"), std::string::npos);
  // A customised entry is the user's.
  repo.write(".mcp.json", R"({"mcpServers": {"murvel": {"command": "npx", "args": ["murvel", "mcp", "serve"]}}})");
  EXPECT_FALSE(install_murvel_entry(repo.root()));
  EXPECT_NE(repo.read(".mcp.json").find("npx"), std::string::npos);
}

TEST(McpEntries, InvalidFilesAreLeftUntouchedAndOthersStillServed) {
  GitRepo repo;
  repo.write(".mcp.json", "{not json");
  // The broken file belongs to the first agent named, so the error must be held back until
  // Cursor's file has been written.
  EXPECT_THROW(install_mcp_for_agents(repo.root(), std::vector<std::string>{"claude-code", "cursor"}),
               installer::SettingsFileError);
  EXPECT_EQ(repo.read(".mcp.json"), "{not json");
  EXPECT_TRUE(repo.exists(".cursor/mcp.json"));
}

TEST(McpEntries, AgentSelectionAndRemoval) {
  GitRepo repo;
  // None of these three may lead to a .mcp.json.
  install_mcp_for_agents(repo.root(), std::vector<std::string>{"opencode", "windsurf", "copilot"});
  EXPECT_FALSE(repo.exists(".mcp.json"));
  repo.write("CLAUDE.md", "# notes\n");
  install_mcp_for_agents(repo.root(), std::nullopt);  // the agents the repository shows
  EXPECT_TRUE(repo.exists(".mcp.json"));
  EXPECT_FALSE(repo.exists(".cursor/mcp.json"));

  repo.write(".gemini/settings.json", R"({"hooks": {}})");
  install_mcp_for_agent("gemini-cli", repo.root());
  // The two files end differently: .mcp.json held nothing but murvel's entry and is deleted, while
  // Gemini's keeps the user's "hooks" and loses the emptied "mcpServers" key.
  remove_mcp_for_agents(repo.root(), std::nullopt);
  EXPECT_FALSE(repo.exists(".mcp.json"));
  EXPECT_EQ(repo.read(".gemini/settings.json"), "{\n  \"hooks\": {}\n}\n");
}

}  // namespace
}  // namespace murvel::mcp_config
