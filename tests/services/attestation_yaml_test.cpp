// The attestation writer's YAML: the values read by line stay on one line,
// the rest keeps the usual folded layout, and the text loads back the same.
// The fields naming who makes the commit come from the writing (or gating)
// session, added to a text the agent wrote without touching the rest of it.
#include "murvel/services/attestation.hpp"

#include <gtest/gtest.h>

#include "murvel/core/yaml.hpp"
#include "services/attestation_fixtures.hpp"
#include "support/testing.hpp"

namespace murvel::attestation {
namespace {

namespace stdfs = std::filesystem;

TEST(AttestationYaml, LineReadValuesAreNeverFolded) {
  std::string words;
  for (int i = 0; i < 30; ++i) words += " word";
  Dict data;
  for (const char* key : {"staged_diff_hash", "diff_hash", "timestamp", "agent_model", "agent", "summary"})
    data.set(key, Value(std::string(key) + words));
  data.set("process", Value(Dict{{"note", Value("process" + words)}}));
  const std::string body = attestation_yaml(Value(data));
  for (const char* key : {"staged_diff_hash", "diff_hash", "timestamp", "agent_model", "agent"})
    EXPECT_NE(("\n" + body).find(std::string("\n") + key + ": " + key + words + "\n"), std::string::npos) << key << "\n"
                                                                                                          << body;
  EXPECT_EQ(body.find("summary: summary" + words + "\n"), std::string::npos) << body;  // folded as ever
  EXPECT_EQ(body.rfind("staged_diff_hash: ", 0), 0u) << body;
  EXPECT_EQ(testing::typed(yaml::load(body)), testing::typed(Value(data)));
  // The layout of everything else is the whole mapping's.
  Dict rest{{"summary", data.get_or_none("summary")}, {"process", data.get_or_none("process")}};
  yaml::DumpOptions ordered;
  ordered.sort_keys = false;
  EXPECT_EQ(attestation_yaml(Value(rest)), yaml::dump(Value(rest), ordered));
}

TEST(MakerFields, OnlyTheWritingSessionsAgentAndOnlyWhatIsMissing) {
  testing::GitRepo repo;  // other agent variables unset
  auto adapter = std::make_shared<attestation_fixtures::FakeAdapter>();
  adapter->session = "s-busiest";  // another session of the agent, newest in its store
  testing::ScopedAdapters adapters({adapter});
  const stdfs::path& root = repo.root();
  {  // A shell that names no session: none is written, never the store's guess.
    Dict added = maker_fields(Dict{}, root);
    EXPECT_EQ(added.get("agent_session_id"), nullptr);
    EXPECT_EQ(added.get("agent")->as_str(), "claude-code");
  }
  testing::ScopedEnv own("CLAUDE_CODE_SESSION_ID", "s-1");
  struct Case {
    const char* name;
    Dict data;
    Dict added;
  };
  const std::vector<Case> cases = {
      {"no agent named", Dict{},
       Dict{{"agent", Value("claude-code")},
            {"agent_provider", Value("anthropic")},
            {"agent_session_id", Value("s-1")}}},
      {"this session's agent by another name, a provider of its own",
       Dict{{"agent", Value("Claude")}, {"agent_provider", Value("custom")}}, Dict{{"agent_session_id", Value("s-1")}}},
      {"a provider without an agent", Dict{{"agent_provider", Value("custom")}},
       Dict{{"agent", Value("claude-code")}, {"agent_session_id", Value("s-1")}}},
      {"another agent", Dict{{"agent", Value("codex")}}, Dict{}},
      {"an agent left empty", Dict{{"agent", Value("")}}, Dict{}},
      {"everything named", Dict{{"agent", Value("claude-code")}, {"agent_session_id", Value("s-0")}}, Dict{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Value(maker_fields(c.data, root)), Value(c.added));
  }
}

TEST(MakerFields, NoneOutsideAnAgentsSession) {
  testing::GitRepo repo;  // agent variables unset
  auto adapter = std::make_shared<attestation_fixtures::FakeAdapter>();
  adapter->active = false;
  testing::ScopedAdapters adapters({adapter});
  EXPECT_TRUE(maker_fields(Dict{}, repo.root()).empty());
  EXPECT_EQ(with_maker_fields("summary: s\n", repo.root()), std::nullopt);
}

TEST(MakerFields, AddedToTheAgentsTextBeforeItsClosingLineTheRestUntouched) {
  testing::GitRepo repo;  // other agent variables unset
  auto adapter = std::make_shared<attestation_fixtures::FakeAdapter>();
  testing::ScopedEnv own("CLAUDE_CODE_SESSION_ID", "s-1");
  testing::ScopedAdapters adapters({adapter});
  const stdfs::path& root = repo.root();
  const std::string body = "staged_diff_hash: abc  # the hash\nsummary: s\n";
  const std::string fields = "agent: claude-code\nagent_provider: anthropic\nagent_session_id: s-1\n";
  EXPECT_EQ(with_maker_fields("---\n" + body + "---\n", root), "---\n" + body + fields + "---\n");
  EXPECT_EQ(with_maker_fields("---\n" + body + "---", root), "---\n" + body + fields + "---");
  EXPECT_EQ(with_maker_fields(body + "x: 1", root), body + "x: 1\n" + fields);
  // A block scalar running to the end would take the line break before
  // them: they go first instead.
  const std::string block = "staged_diff_hash: abc\nsummary: |\n  Two\n  lines\n";
  EXPECT_EQ(with_maker_fields("---\n" + block + "---\n", root), "---\n" + fields + block + "---\n");
  // Nothing to add, or nothing to add it to.
  EXPECT_EQ(with_maker_fields("agent: codex\nsummary: s\n", root), std::nullopt);
  EXPECT_EQ(with_maker_fields("- a list\n", root), std::nullopt);
  EXPECT_EQ(with_maker_fields("summary: [unclosed\n", root), std::nullopt);
}

}  // namespace
}  // namespace murvel::attestation
