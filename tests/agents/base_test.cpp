// The adapter base, the registry and the context makeup.
#include "murvel/agents/base.hpp"

#include <gtest/gtest.h>

#include "murvel/agents/context_makeup.hpp"
#include "murvel/agents/registry.hpp"
#include "murvel/core/json.hpp"
#include "murvel/hooks/agent_briefing.hpp"
#include "support/testing.hpp"

namespace murvel::agents {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Pins the conversion rules: floats are cut toward zero, so -7.9 gives -7 and not -8; booleans
// count as 1 and 0; text must be a number as a whole, so "42" gives 42 but "4x" gives 0 and not 4.
// The last cases lie outside the 64-bit range or are not numbers, and they give 0 instead of a
// value clamped to the nearest limit.
TEST(SafeInt, EveryJsonValue) {
  EXPECT_EQ(safe_int(nullptr), 0);
  struct Case {
    const char* json;
    std::int64_t expected;
  } cases[] = {{"null", 0},   {"12", 12},
               {"-3", -3},    {"7.9", 7},
               {"-7.9", -7},  {"true", 1},
               {"false", 0},  {"\"42\"", 42},
               {"\"4x\"", 0}, {"[1]", 0},
               {"{}", 0},     {"1e300", 0},
               {"NaN", 0},    {"123456789012345678901234567890", 0}};
  for (const auto& c : cases) EXPECT_EQ(safe_int(json::parse(c.json)), c.expected) << c.json;
}

// Comparing the compact text, not single members, pins the key order too. Fields left unset still
// appear as null, so a reader meets the same keys whatever a session supplied.
TEST(AgentTelemetry, ToDictInFieldOrder) {
  AgentTelemetry t;
  t.tokens = Value(Dict{{Value("input"), Value(1)}});
  t.api_call_count = 2;
  t.completeness = "complete";
  t.skills_used = Value(List{Value("x")});
  EXPECT_EQ(
      json::compact(Value(t.to_dict())),
      R"j({"tokens":{"input":1},"api_call_count":2,"completeness":"complete","subagent_tokens":null,"tool_breakdown":null,"murvel_tool_usage":null,"skill_calls":null,"memory_reads":null,"context_makeup":null,"skills_used":["x"],"session_id_match":null})j");
}

// Overrides just the two members below, so whatever else a test calls on it runs the base class's
// default.
class MinimalAdapter : public AgentAdapter {
 public:
  std::string name() const override { return "minimal"; }
  std::string provider() const override { return "test"; }
};

// Leaves the digest itself at its default, so the base finds no facts and has to ask for a failure
// reason.
class ReasonAdapter : public MinimalAdapter {
 public:
  // The id is the folder's own name, which lets a listed session reveal which directory the base
  // passed in.
  std::optional<std::string> get_session_id(const stdfs::path& root) const override { return root.filename().string(); }
  std::optional<std::string> session_digest_failure_reason(const stdfs::path& root,
                                                           const std::optional<std::string>& id) const override {
    seen_root = root;
    return std::string("session-missing");
  }
  // Written from a const override, hence mutable.
  mutable stdfs::path seen_root;
};

TEST(AgentAdapterBase, DefaultsAnswerNothing) {
  MinimalAdapter a;
  TempDir dir;
  EXPECT_EQ(json::compact(Value(AgentAdapter::base_session_context_capabilities())),
            R"j({"tokens":false,"trace":false,"writes":false,"steps":false,"makeup":false})j");
  EXPECT_EQ(a.session_context_capabilities(), AgentAdapter::base_session_context_capabilities());
  EXPECT_TRUE(a.get_session_start_config().is_none());
  EXPECT_TRUE(a.map_attention_event(Value(Dict{})).is_none());
  EXPECT_FALSE(a.npx_covers_skills(dir.path(), murvel::agent_briefing::skill_writer()));
  EXPECT_EQ(a.get_session_id(dir.path()), std::nullopt);
  EXPECT_TRUE(a.list_sessions(dir.path()).empty());
  // With no digest and no reason override, both parts stay empty: callers must be able to handle
  // missing facts that come without a reason.
  auto result = a.get_session_digest_result(dir.path(), std::nullopt);
  EXPECT_FALSE(result.facts);
  EXPECT_EQ(result.reason, std::nullopt);
}

// The `.git` folder makes `repo` the root, and calls made from folders below it must reach the
// adapter with that root.
TEST(AgentAdapterBase, DigestResultAndSessionsUseTheRepositoryRoot) {
  TempDir dir;
  stdfs::create_directories(dir / "repo/.git");
  stdfs::create_directories(dir / "repo/a/b");
  ReasonAdapter a;
  EXPECT_EQ(a.get_session_digest_result(dir / "repo/a/b", std::string("x")).reason, "session-missing");
  EXPECT_EQ(a.seen_root, dir / "repo");
  // Had the folder been passed through as given, the id would read "a" instead of "repo".
  EXPECT_EQ(json::compact(Value(a.list_sessions(dir / "repo/a"))), R"j([{"id":"repo"}])j");
  // With no repository around it, the path comes back unchanged, even though this folder was never
  // created.
  EXPECT_EQ(workspace_root(dir / "outside"), dir / "outside");
}

TEST(Registry, ClaudeCodeIsRegistered) {
  // Lookup ignores letter case, treats an underscore like a hyphen and drops surrounding spaces;
  // the short and the joined spellings are aliases of the same adapter.
  for (const char* name : {"claude-code", "claude", "Claude_Code", " claudecode "}) {
    auto adapter = registry::get_adapter_by_name(name);
    ASSERT_TRUE(adapter) << name;
    EXPECT_EQ(adapter->name(), "claude-code");
  }
  EXPECT_EQ(registry::get_adapter_by_name("no-such-agent"), nullptr);
  {
    // The other two variables are unset so that detection rests on CLAUDECODE alone, even when the
    // tests themselves run inside an agent session.
    ScopedEnv a("CLAUDECODE", "1"), b("CLAUDE_CODE_ENTRYPOINT", std::nullopt), c("CLAUDE_CODE", std::nullopt);
    ASSERT_TRUE(registry::detect_active_agent());
    EXPECT_EQ(registry::detect_active_agent()->name(), "claude-code");
  }
}

// The anchor is the total that the rows must add up to, and without a positive one there is no
// makeup at all. Estimated rows draw on it in order and the derived row takes the rest: with an
// anchor of 50, the instruction files' 100 is cut to 50, which leaves 0 for the skills and 0 for
// the remainder.
TEST(ContextMakeup, RowsAddUpToTheAnchor) {
  TempDir dir;
  EXPECT_TRUE(context_makeup::context_makeup(dir.path(), std::nullopt, "claude-code").is_none());
  EXPECT_TRUE(context_makeup::context_makeup(dir.path(), 0, "claude-code").is_none());
  EXPECT_EQ(
      json::compact(context_makeup::context_makeup(dir.path(), 900, "unknown-agent")),
      R"j({"anchor_tokens":900,"rows":[{"label":"System prompt and tools","tokens":900,"confidence":"derived"}]})j");

  // At four characters per token, 400 characters make exactly the 100 tokens expected below.
  write_file(dir / "CLAUDE.md", std::string(400, 'x'));
  write_file(dir / ".claude/skills/murvel-a/SKILL.md",
             "---\nname: a\ndescription: " + std::string(67, 'd') + "\n---\nBody that stays out of context.\n");
  // Lies directly in the skills folder, so the skill count must stay at 1.
  write_file(dir / ".claude/skills/loose.md", "not a skill folder");
  // The derived row is the remainder: 1000 - 100 - 23 = 877.
  EXPECT_EQ(
      json::compact(context_makeup::context_makeup(dir.path(), 1000, "claude-code")),
      R"j({"anchor_tokens":1000,"rows":[{"label":"Instruction files","count":1,"tokens":100,"confidence":"estimated"},{"label":"Skill descriptions","count":1,"tokens":23,"confidence":"estimated"},{"label":"System prompt and tools","tokens":877,"confidence":"derived"}]})j");
  // An anchor smaller than the estimates: the estimates are cut, nothing goes negative.
  EXPECT_EQ(
      json::compact(context_makeup::context_makeup(dir.path(), 50, "claude-code")),
      R"j({"anchor_tokens":50,"rows":[{"label":"Instruction files","count":1,"tokens":50,"confidence":"estimated"},{"label":"Skill descriptions","count":1,"tokens":0,"confidence":"estimated"},{"label":"System prompt and tools","tokens":0,"confidence":"derived"}]})j");
  // Four characters make a token and a started token counts whole: 5 characters give 2, and so do
  // 8.
  EXPECT_EQ(context_makeup::estimate_tokens_from_chars(0), 0);
  EXPECT_EQ(context_makeup::estimate_tokens_from_chars(5), 2);
  EXPECT_EQ(context_makeup::estimate_tokens_from_chars(8), 2);
}

}  // namespace
}  // namespace murvel::agents
