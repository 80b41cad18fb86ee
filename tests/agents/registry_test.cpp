#include "murvel/agents/registry.hpp"

#include <gtest/gtest.h>

#include "support/testing.hpp"

namespace murvel::agents::registry {
namespace {

struct Stub : AgentAdapter {
  Stub(std::string n, bool a) : agent_name(std::move(n)), active(a) {}
  std::string agent_name;
  bool active;
  std::string name() const override { return agent_name; }
  std::string provider() const override { return "p"; }
  bool detect() const override { return active; }
};

class ScopedAdapters {
 public:
  explicit ScopedAdapters(std::vector<std::shared_ptr<const AgentAdapter>> adapters) {
    set_adapters_for_testing(std::move(adapters));
  }
  ~ScopedAdapters() { set_adapters_for_testing(std::nullopt); }
};

TEST(Registry, CanonicalNames) {
  struct {
    const char* raw;
    const char* canonical;
  } cases[] = {{"codex", "codex-cli"},         {"codex-cli", "codex-cli"}, {" Claude ", "claude-code"},
               {"claude_code", "claude-code"}, {"gemini", "gemini-cli"},   {"cursor", "cursor"}};
  for (const auto& c : cases) EXPECT_EQ(normalize_agent_name(c.raw), c.canonical) << c.raw;
}

TEST(Registry, LookupByNameAndDetection) {
  testing::ScopedEnv unset("MURVEL_AGENT", std::nullopt);
  auto claude = std::make_shared<Stub>("claude-code", false);
  auto codex = std::make_shared<Stub>("codex-cli", false);
  ScopedAdapters adapters({claude, codex});
  // Instruction-file keys and registry names alike.
  EXPECT_EQ(get_adapter_by_name("codex"), codex);
  EXPECT_EQ(get_adapter_by_name("codex-cli"), codex);
  EXPECT_EQ(get_adapter_by_name("claude-code"), claude);
  for (const char* none : {"windsurf", "opencode", "copilot", ""})
    EXPECT_EQ(get_adapter_by_name(none), nullptr) << none;

  // What an adapter's detect() finds in files (a settings file setup wrote)
  // says nothing of the session this process runs in.
  claude->active = codex->active = true;
  EXPECT_EQ(detect_active_agent(), nullptr);
  // The agent's own session variable does.
  testing::ScopedEnv thread("CODEX_THREAD_ID", "t-1");
  EXPECT_EQ(detect_active_agent(), codex);
  // The agent the desktop app named wins; a name without an adapter does not.
  testing::ScopedEnv named("MURVEL_AGENT", "claude");
  EXPECT_EQ(detect_active_agent(), claude);
  testing::ScopedEnv unknown("MURVEL_AGENT", "windsurf");
  EXPECT_EQ(detect_active_agent(), codex);
}

}  // namespace
}  // namespace murvel::agents::registry
