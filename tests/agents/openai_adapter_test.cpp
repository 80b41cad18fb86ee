/*
 * Checks the Codex CLI adapter through its own calls: the identity strings and hook rows it
 * reports, whether it detects the agent, and the skill files it writes into a repository. The
 * detection and skill tests each start from an AgentHome and change its files and variables step
 * by step, so an expectation holds only for the state the earlier steps left. Reordering those
 * steps changes what is tested.
 */
#include "murvel/agents/openai_adapter.hpp"

#include <gtest/gtest.h>

#include "agents/agent_home.hpp"
#include "murvel/core/json.hpp"

using namespace murvel;
using namespace murvel::agent_test;
using openai_adapter::OpenaiAdapterAdapter;

TEST(OpenaiAdapter, IdentityAndRows) {
  OpenaiAdapterAdapter adapter;
  EXPECT_EQ(adapter.name(), "codex-cli");
  EXPECT_EQ(adapter.provider(), "openai");
  EXPECT_EQ(adapter.session_id_env_vars(), std::vector<std::string>{"CODEX_THREAD_ID"});
  EXPECT_EQ(json::compact(Value(adapter.session_context_capabilities())),
            R"({"tokens":true,"trace":true,"writes":true,"steps":true,"makeup":false})");
  Value rows = adapter.get_hook_configs();
  ASSERT_EQ(rows.as_list().size(), 6u);
  // One row is pinned as compact text, which also fixes its key order; the other five are checked
  // by phase and by the absence of an "if" key.
  EXPECT_EQ(json::compact(rows.as_list()[1]),
            R"({"type":"codex-hook","event":"PreToolUse","matcher":"^Bash$","command":"murvel rules context --phase pre_commit --event PreToolUse --agent codex-cli","phase":"pre_commit"})");
  std::vector<std::string> phases;
  for (const Value& row : rows.as_list()) {
    EXPECT_FALSE(row.as_dict().contains("if"));
    phases.push_back(row.as_dict().get("phase")->as_str());
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"session_start", "pre_commit", "pre_push", "enforcement", "loop_status",
                                              "stop_gate"}));
}

TEST(OpenaiAdapter, Detect) {
  AgentHome h;
  OpenaiAdapterAdapter adapter;
  stdfs::path work = h.outside() / "work";
  stdfs::create_directories(work / "sub");
  murvel::testing::ScopedCwd cwd(work / "sub");
  stdfs::create_directories(work / ".codex");  // the parent's folder does not count

  // No config: nothing else counts.
  ScopedEnv session("CODEX_CLI_SESSION", "1");
  // This variable leads to a folder that does hold a config.toml, yet detection stays false until
  // the file stands in the home's own .codex folder.
  ScopedEnv codex_home("CODEX_HOME", (h.home() / "elsewhere").string());
  write_file(h.home() / "elsewhere" / "config.toml", "");
  EXPECT_FALSE(adapter.detect());
  stdfs::create_directories(h.home() / ".codex" / "config.toml");  // a folder
  EXPECT_FALSE(adapter.detect());
  // The folder has to go before a file can take the same path.
  stdfs::remove(h.home() / ".codex" / "config.toml");
  write_file(h.home() / ".codex" / "config.toml", "");
  EXPECT_TRUE(adapter.detect());

  // With the session variable empty, the config alone is not enough: a session log or a .codex
  // folder in the working folder must back it up.
  ScopedEnv no_session("CODEX_CLI_SESSION", "");
  EXPECT_FALSE(adapter.detect());
  // A .jsonl file in the dated folder is not enough by itself; the one named rollout-x.jsonl is
  // what turns detection on.
  write_file(h.home() / ".codex" / "sessions" / "2026" / "01" / "02" / "notes.jsonl", "");
  EXPECT_FALSE(adapter.detect());
  write_file(h.home() / ".codex" / "sessions" / "2026" / "01" / "02" / "rollout-x.jsonl", "");
  EXPECT_TRUE(adapter.detect());
  // Without the logs, the last check can pass only through the working folder's own .codex.
  stdfs::remove_all(h.home() / ".codex" / "sessions");
  stdfs::create_directories(work / "sub" / ".codex");
  EXPECT_TRUE(adapter.detect());
}

TEST(OpenaiAdapter, Skills) {
  AgentHome h;
  OpenaiAdapterAdapter adapter;
  // Slug "a" gives contextType "skill:a", which ends up in the folder murvel-a.
  auto skill = [](const char* slug) {
    return json::parse(std::string(R"({"contextType":"skill:)") + slug +
                       R"(","content":"Body","metadata":{},"source":"project"})");
  };
  const stdfs::path dir = h.repo() / ".agents" / "skills";
  adapter.write_skills(h.repo(), List{skill("a"), skill("b")});
  EXPECT_TRUE(stdfs::is_regular_file(dir / "murvel-a" / "SKILL.md"));
  // Its own folders do not count as installed by npx.
  EXPECT_FALSE(adapter.npx_covers_skills(h.repo()));
  // Fewer skills later: nothing is pruned from the shared folder.
  adapter.write_skills(h.repo(), List{skill("a")});
  EXPECT_TRUE(stdfs::is_regular_file(dir / "murvel-b" / "SKILL.md"));
  write_file(h.repo() / "skills-lock.json", R"({"skills":{"murvel-b":{}}})");
  EXPECT_TRUE(adapter.npx_covers_skills(h.repo()));

  AgentHome other;
  // A plain file named .agents blocks creation of the skills folder, so the write fails; the call
  // must log that and not throw.
  write_file(other.repo() / ".agents", "a file");
  DebugLines debug(openai_adapter::LOGGER_NAME);
  adapter.write_skills(other.repo(), List{skill("a")});
  EXPECT_TRUE(debug.has_prefix("Skill distribution to Codex CLI failed (best-effort)"));
}
