/*
 * Checks which environment variables mark a process as started by a coding agent. One test first
 * clears the variables that could interfere, confirms that nothing is detected, then sets one
 * variable per case and compares the answer.
 */
#include "murvel/hooks/agent_detection.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/testing.hpp"

using murvel::testing::ScopedEnv;

TEST(AgentEnvironment, OnlyTheAgentsOwnShellVariablesCount) {
  // The guards live until the test returns, so variables of the shell running it sway no case.
  std::vector<std::unique_ptr<ScopedEnv>> clean;
  for (const auto& var : murvel::testing::scrubbed_env_vars())
    clean.push_back(std::make_unique<ScopedEnv>(var, std::nullopt));
  EXPECT_FALSE(murvel::agent_detection::is_agent_environment());

  struct Case {
    const char* name;
    const char* value;
    bool agent;
  };
  // The value matters too: "cli" counts but "CLI" does not, and an empty session id is no agent.
  for (const Case& c : {
           Case{"CLAUDECODE", "1", true},
           Case{"CLAUDECODE", "true", false},
           Case{"CLAUDE_CODE", "1", true},
           Case{"CLAUDE_CODE_ENTRYPOINT", "cli", true},
           Case{"CLAUDE_CODE_ENTRYPOINT", "CLI", false},
           Case{"CODEX_THREAD_ID", "t-1", true},
           Case{"CODEX_CLI_SESSION", "", false},
           Case{"CODEX_HOME", "/home/x/.codex", false},
           Case{"GEMINI_CLI", "1", true},
           Case{"GEMINI_API_KEY", "k", false},
           Case{"CURSOR_TRACE_ID", "abc", true},
           Case{"MURVEL_AGENT", "codex-cli", true},
           Case{"MURVEL_SESSION_ID", "s", true},
       }) {
    ScopedEnv env(c.name, std::string(c.value));
    EXPECT_EQ(murvel::agent_detection::is_agent_environment(), c.agent) << c.name << "=" << c.value;
  }
}
