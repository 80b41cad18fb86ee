// The agent table: its rows are consistent, and every place that reads a
// per-agent fact sees what the row says.
#include "murvel/agents/table.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "murvel/agents/context_makeup.hpp"
#include "murvel/agents/hook_stages.hpp"
#include "murvel/agents/registry.hpp"
#include "murvel/commands/setup_guardrails.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/hooks/agent_briefing.hpp"
#include "murvel/hooks/agent_detection.hpp"
#include "murvel/hooks/agent_env.hpp"
#include "murvel/hooks/hook_output.hpp"
#include "murvel/hooks/mcp_config.hpp"
#include "support/testing.hpp"

namespace murvel::agents::table {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

std::string s(std::string_view v) { return std::string(v); }

// Every variable that could announce an agent, unset while alive.
class NoAgentEnvironment {
 public:
  // The names go through a set first, so each variable gets one ScopedEnv even when several rows
  // share it. With no name held twice, the order in which the guards are destroyed can't matter.
  NoAgentEnvironment() {
    std::set<std::string> names(testing::scrubbed_env_vars().begin(), testing::scrubbed_env_vars().end());
    for (const Agent& agent : AGENTS) {
      for (const EnvSign& sign : agent.session_env) names.insert(s(sign.variable));
      for (const EnvSign& sign : agent.detect_env) names.insert(s(sign.variable));
      names.insert(s(agent.session_id_env));
    }
    names.insert("MURVEL_AGENT");
    // Unused sign slots and rows without a session variable add an empty name, which is no
    // variable to unset.
    names.erase("");
    for (const auto& name : names) env_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// The lookups are compared by address, so they must return the row inside AGENTS itself and not an
// equal copy. That is also why the loop takes each row by reference.
TEST(AgentTable, NamesKeysAndAliasesAreUniqueAndResolveToTheirRow) {
  // Names and aliases share one set because both are spellings a user may give; keys have their
  // own set, so a key may equal its row's name.
  std::set<std::string_view> spellings, keys;
  for (const Agent& agent : AGENTS) {
    SCOPED_TRACE(s(agent.name));
    EXPECT_EQ(normalize(agent.name), agent.name);
    EXPECT_EQ(find(agent.name), &agent);
    EXPECT_EQ(find_key(agent.key), &agent);
    EXPECT_EQ(resolve(agent.key), &agent);
    EXPECT_EQ(resolve(agent.name), &agent);
    EXPECT_TRUE(spellings.insert(agent.name).second);
    EXPECT_TRUE(keys.insert(agent.key).second);
    for (std::string_view alias : agent.aliases) {
      if (alias.empty()) continue;
      EXPECT_TRUE(spellings.insert(alias).second) << alias;
      EXPECT_EQ(normalize(alias), agent.name) << alias;
      EXPECT_EQ(resolve(alias), &agent) << alias;
    }
    EXPECT_FALSE(agent.label.empty());
    EXPECT_FALSE(agent.instruction_file.empty());
    // Comparing two bools states an "exactly when": a file is named if and only if the row has a
    // kind that uses it. The two checks below work the same way.
    EXPECT_EQ(agent.mcp_kind == McpKind::None, agent.mcp_file.empty());
    EXPECT_EQ(agent.agent_variable == AgentVariable::None, agent.agent_variable_file.empty());
    EXPECT_EQ(agent.hook_type.empty(), agent.hook_file_name.empty());
    if (!agent.hook_type.empty()) {
      EXPECT_EQ(find_hook_type(agent.hook_type), &agent);
    }
  }
  // Rows without hooks have an empty hook type, so an empty search must not land on one of them.
  EXPECT_EQ(find_hook_type(""), nullptr);
  for (const char* unknown : {"", "vim", "Codex-CLI "}) EXPECT_EQ(find(unknown), nullptr) << unknown;
  // resolve forgives case, an underscore for a hyphen and a trailing blank, while find, in the
  // line above, refuses such a spelling.
  EXPECT_EQ(resolve("Codex_CLI "), find("codex-cli"));
  EXPECT_EQ(resolve("vim"), nullptr);
}

TEST(AgentTable, TheRegistryServesAnAdapterForEachDetectedAgentInOrder) {
  const auto& adapters = registry::all_adapters();
  // Fatal, because the loop indexes DETECTION_ORDER by the adapter's position.
  ASSERT_EQ(adapters.size(), DETECTION_ORDER.size());
  for (std::size_t i = 0; i < adapters.size(); ++i) {
    const auto& adapter = adapters[i];
    SCOPED_TRACE(adapter->name());
    EXPECT_EQ(adapter->name(), DETECTION_ORDER[i]);
    const Agent* agent = find(adapter->name());
    ASSERT_NE(agent, nullptr);
    std::vector<std::string> session_vars;
    if (!agent->session_id_env.empty()) session_vars.emplace_back(agent->session_id_env);
    EXPECT_EQ(adapter->session_id_env_vars(), session_vars);
    // The adapter's hook rows go into the row's hook file.
    const Value configs = adapter->get_hook_configs();
    // A copy of the list, so the session start row, if there is one, can be appended and checked
    // by the same loop.
    List rows = configs.as_list();
    if (Value start = adapter->get_session_start_config(); !start.is_none()) rows.push_back(start);
    for (const Value& row : rows) EXPECT_EQ(row.get("type")->as_str(), agent->hook_type);
  }
}

TEST(AgentTable, TheDetectionsReadTheRowsVariables) {
  // Must come first and live for the whole test: each sign is then the sole one set, and a
  // variable inherited from the shell can't decide the result.
  NoAgentEnvironment clean;
  EXPECT_EQ(agent_from_environment(), std::nullopt);
  EXPECT_FALSE(agent_detection::is_agent_environment());
  for (const Agent& agent : AGENTS) {
    SCOPED_TRACE(s(agent.name));
    for (const EnvSign& sign : agent.session_env) {
      if (sign.variable.empty()) continue;
      // A sign without a value is met by any text, so "x" will do; a sign with a value needs
      // exactly that one.
      ScopedEnv set(s(sign.variable), sign.value.empty() ? "x" : s(sign.value));
      EXPECT_EQ(agent_detection::agent_from_environment(), s(agent.name)) << sign.variable;
      EXPECT_TRUE(agent_detection::is_agent_environment());
      if (!sign.value.empty()) {
        // Covers the variable set above until the block ends. One added character must break the
        // match, so the value is compared whole and not as a prefix.
        ScopedEnv other(s(sign.variable), s(sign.value) + "x");
        EXPECT_EQ(agent_from_environment(), std::nullopt) << sign.variable;
      } else {
        // Set but empty counts as not set.
        ScopedEnv empty(s(sign.variable), "");
        EXPECT_EQ(agent_from_environment(), std::nullopt) << sign.variable;
      }
    }
    auto adapter = registry::get_adapter_by_name(agent.name);
    for (const EnvSign& sign : agent.detect_env) {
      if (sign.variable.empty()) continue;
      ASSERT_NE(adapter, nullptr);
      // Checked before the variable is set, so the true below can come from nothing but this sign.
      EXPECT_FALSE(adapter->detect());
      ScopedEnv set(s(sign.variable), sign.value.empty() ? "x" : s(sign.value));
      EXPECT_TRUE(adapter->detect()) << sign.variable;
    }
  }
}

TEST(AgentTable, FilesAndLabelsAreTheRows) {
  const stdfs::path root = "/repo";
  for (const Agent& agent : AGENTS) {
    SCOPED_TRACE(s(agent.name));
    EXPECT_EQ(agent_briefing::agent_file(agent.key), agent.instruction_file);
    EXPECT_EQ(agent_briefing::resolve_file_map_agent(agent.name), s(agent.key));
    EXPECT_EQ(commands::setup_guardrails::agent_label(agent.key), agent.label);
    const auto mcp_file = mcp_config::mcp_file_for(root, agent.name);
    if (agent.mcp_kind == McpKind::None) EXPECT_EQ(mcp_file, std::nullopt);
    else EXPECT_EQ(mcp_file, root / agent.mcp_file);
    if (!agent.hook_type.empty()) {
      EXPECT_EQ(hook_stages::hook_file_for(root, agent.hook_type), root / agent.hook_dir / agent.hook_file_name);
    }
  }
  // The loop would miss a key that has no row; the equal count catches it.
  EXPECT_EQ(agent_briefing::agent_keys().size(), AGENTS.size());
}

TEST(AgentTable, TheAgentVariableGoesIntoTheRowsFile) {
  for (const Agent& agent : AGENTS) {
    SCOPED_TRACE(s(agent.name));
    // A fresh directory for each row, so a file left by one agent can't satisfy the checks for the
    // next.
    TempDir repo;
    agent_env::install(repo.path(), agent.name);
    if (agent.agent_variable == AgentVariable::None) {
      EXPECT_TRUE(stdfs::is_empty(repo.path()));
      continue;
    }
    const std::string written = fs::read(repo.path() / agent.agent_variable_file);
    EXPECT_NE(written.find("MURVEL_AGENT"), std::string::npos);
    EXPECT_NE(written.find("\"" + s(agent.name) + "\""), std::string::npos);
    agent_env::remove(repo.path(), agent.name);
    // The file held nothing but the installed entry, so removal takes the file away instead of
    // leaving an empty shell.
    EXPECT_FALSE(stdfs::exists(repo.path() / agent.agent_variable_file));
  }
}

TEST(AgentTable, HookContextTakesTheRowsShape) {
  for (const Agent& agent : AGENTS) {
    SCOPED_TRACE(s(agent.name));
    const auto at_start = hook_output::render_hook_context(agent.name, "SessionStart", "t");
    const auto at_tool = hook_output::render_hook_context(agent.name, "PreToolUse", "t");
    ASSERT_TRUE(at_start);
    // Such an agent gets a flat additional_context at session start and no answer at all for a
    // tool event; the others get hookSpecificOutput for both.
    if (agent.context_answer == ContextAnswer::SessionStartOnly) {
      EXPECT_EQ(Value(*at_start), Value(Dict{{"additional_context", Value("t")}}));
      EXPECT_EQ(at_tool, std::nullopt);
    } else {
      EXPECT_TRUE(at_start->get("hookSpecificOutput"));
      ASSERT_TRUE(at_tool);
      EXPECT_TRUE(at_tool->get("hookSpecificOutput"));
    }
  }
}

TEST(AgentTable, TheContextMakeupCountsTheRowsInstructionFiles) {
  for (const Agent& agent : AGENTS) {
    SCOPED_TRACE(s(agent.name));
    TempDir cwd;
    bool any = false;
    for (std::string_view file : agent.context_files) {
      if (file.empty()) continue;
      fs::write_atomic(cwd.path() / file, "guidance\n", {});
      any = true;
    }
    const Value makeup = context_makeup::context_makeup(cwd.path(), 1000, agent.name);
    const List& rows = makeup.get("rows")->as_list();
    // All instruction files together make up one row, so an agent with several of them still has 2
    // rows, and one with none has the single row that is there regardless.
    EXPECT_EQ(rows.size(), any ? 2u : 1u);
  }
}

}  // namespace
}  // namespace murvel::agents::table
