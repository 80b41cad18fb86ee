/*
 * Checks that the variable naming the agent goes into an agent's settings and comes out again
 * while the user's own entries stay. The first test feeds TOML text straight to two functions: one
 * returns the new text, or nothing when it declines to edit, and its result goes into the other,
 * which must undo it. The second test makes the same round trip on files in a scratch repository,
 * through the installer.
 */
#include "murvel/hooks/agent_env.hpp"

#include <gtest/gtest.h>

#include "murvel/core/json.hpp"
#include "murvel/hooks/installer.hpp"
#include "support/testing.hpp"

namespace murvel::agent_env {
namespace {

using testing::GitRepo;

constexpr const char* kLine = "MURVEL_AGENT = \"codex-cli\"\n";
// Ends with the same text as kLine: the whole table is appended where none exists, while kLine
// alone goes right under a header the user already has.
constexpr const char* kTable = "[shell_environment_policy.set]\nMURVEL_AGENT = \"codex-cli\"\n";

TEST(AgentEnvToml, AddedWhereCodexReadsItAndTakenOutAgain) {
  struct Case {
    std::string name;
    std::string before;
    std::optional<std::string> with;  // none: left as it is
  };
  // The inline and dotted forms close the table to a later header: TOML rejects defining it twice,
  // so appending kTable there would make the file invalid, and nullopt is expected.
  const std::vector<Case> cases = {
      {"empty file", "", std::string(kTable)},
      {"after the user's tables", "model = \"o3\"\n\n[mcp_servers.murvel]\ncommand = \"murvel\"",
       "model = \"o3\"\n\n[mcp_servers.murvel]\ncommand = \"murvel\"\n\n" + std::string(kTable)},
      {"the policy table without set", "[shell_environment_policy]\ninherit = \"core\"\n",
       "[shell_environment_policy]\ninherit = \"core\"\n\n" + std::string(kTable)},
      {"into the user's set table", "[shell_environment_policy.set]\nPATH_EXTRA = \"x\"\n\n[other]\na = 1\n",
       "[shell_environment_policy.set]\n" + std::string(kLine) + "PATH_EXTRA = \"x\"\n\n[other]\na = 1\n"},
      {"already there", std::string(kTable), std::nullopt},
      {"the user's own value", "[shell_environment_policy.set]\nMURVEL_AGENT = \"mine\"\n", std::nullopt},
      {"set as an inline table", "[shell_environment_policy]\nset = { A = \"1\" }\n", std::nullopt},
      {"policy as an inline table", "shell_environment_policy = { inherit = \"all\" }\n", std::nullopt},
      {"set as dotted keys", "shell_environment_policy.set.A = \"1\"\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto with = detail::toml_with_variable(c.before, "codex-cli");
    EXPECT_EQ(with, c.with);
    if (!with) continue;
    // Removal restores the text (an appended table goes with its blank line).
    std::string before = c.before;
    // A missing final newline is not given back: the second case ends in command = "murvel" and
    // returns with a newline after it.
    if (!before.empty() && before.back() != '\n') before += '\n';
    EXPECT_EQ(detail::toml_without_variable(*with, "codex-cli"), before);
  }
  // Removal compares the value as well as the key: "mine" is not the "codex-cli" passed in, so
  // there is nothing to take out.
  EXPECT_EQ(detail::toml_without_variable("[shell_environment_policy.set]\nMURVEL_AGENT = \"mine\"\n", "codex-cli"),
            std::nullopt);
  // An emptied table before another one goes; the next table keeps its spacing.
  EXPECT_EQ(
      detail::toml_without_variable("a = 1\n\n" + std::string(kTable) + "\n[mcp_servers.murvel]\nx = 1\n", "codex-cli"),
      "a = 1\n\n[mcp_servers.murvel]\nx = 1\n");
}

// Through the hook installer, as setup and setup remove use it.
TEST(AgentEnv, SetWithTheAgentsRowsAndRemovedWithThem) {
  GitRepo repo;
  installer::install_agent_hooks(repo.root(), std::vector<std::string>{"claude-code", "codex", "gemini-cli"});
  const Value claude = json::parse(repo.read(".claude/settings.json"));
  EXPECT_EQ(json::compact(*claude.get("env")), R"({"MURVEL_AGENT":"claude-code"})");
  // The repository had no config.toml, so the result equals the empty-file case above.
  EXPECT_EQ(repo.read(".codex/config.toml"), kTable);
  EXPECT_EQ(repo.read(".gemini/settings.json").find("MURVEL_AGENT"), std::string::npos);  // no such setting

  installer::remove_session_start_hooks(repo.root(), std::nullopt);
  // Both files held only murvel's entries, so they are deleted rather than left empty.
  EXPECT_FALSE(repo.exists(".claude/settings.json"));
  EXPECT_FALSE(repo.exists(".codex/config.toml"));

  // The user's own variables, and a value the user chose, stay.
  repo.write(".claude/settings.json", R"({"env": {"MURVEL_AGENT": "claude", "FOO": "1"}})");
  installer::install_agent_hooks(repo.root(), std::vector<std::string>{"claude-code"});
  const Value chosen = json::parse(repo.read(".claude/settings.json"));
  // Comparing text pins the key order too, besides "claude" surviving an install that would
  // otherwise write "claude-code".
  EXPECT_EQ(json::compact(*chosen.get("env")), R"({"MURVEL_AGENT":"claude","FOO":"1"})");
  installer::remove_session_start_hooks(repo.root(), std::nullopt);
  const Value removed = json::parse(repo.read(".claude/settings.json"));
  EXPECT_EQ(json::compact(*removed.get("env")), R"({"MURVEL_AGENT":"claude","FOO":"1"})");
  repo.write(".claude/settings.json", R"({"env": {"FOO": "1"}})");
  installer::install_session_start_hooks(repo.root(), std::vector<std::string>{"claude-code"});
  installer::remove_session_start_hooks(repo.root(), std::nullopt);
  const Value kept_only = json::parse(repo.read(".claude/settings.json"));
  // The user's FOO keeps the file in place here, unlike the deletion above.
  EXPECT_EQ(json::compact(*kept_only.get("env")), R"({"FOO":"1"})");
}

}  // namespace
}  // namespace murvel::agent_env
