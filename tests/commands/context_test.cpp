// The `context` commands through the built binary.
#include "murvel/commands/context.hpp"

#include <gtest/gtest.h>

#include "murvel/core/json.hpp"
#include "murvel/foundations/personal_context.hpp"
#include "murvel/foundations/repository.hpp"
#include "support/fake_cloud.hpp"
#include "support/testing.hpp"

namespace murvel {
namespace {

using testing::FakeCloud;
using testing::GitRepo;
using testing::run_murvel;
using testing::RunOptions;
using testing::TempDir;
using testing::write_file;

// The trailing slash matters: a kind such as "rules" is appended directly, both when registering
// fake routes and when looking up recorded requests.
const std::string kTeam = "/api/agent/teams/personal/";

class ContextCommandTest : public ::testing::Test {
 protected:
  GitRepo repo;
  FakeCloud cloud;
  // Passing false hands over nullopt instead of a key, which is how a test runs the binary without
  // a credential.
  RunOptions options(bool with_key = true) {
    return cloud.run_options(repo.root(), with_key ? std::optional<std::string>("sk-ctx") : std::nullopt);
  }
  // Personal files go under the test's home directory, not the repository root, so `rel` is
  // relative to `.murvel/user` there.
  void user(const std::string& rel, const std::string& text) { write_file(repo.home() / ".murvel/user" / rel, text); }
};

TEST_F(ContextCommandTest, Show) {
  auto r = run_murvel({"context", "show"}, options());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "No agent context cached. Run 'murvel sync' first.\n");
  // A file holding only whitespace gets a different answer from a missing one.
  repo.write(".murvel/.platform/guidance.md", "\n\n  \n");
  r = run_murvel({"context", "show"}, options());
  EXPECT_EQ(r.out, "Agent context is empty.\n");
  // The bracketed text must come out literally, not be taken as styling. Surrounding blank lines
  // are dropped and one newline ends the output.
  repo.write(".murvel/.platform/guidance.md", "\n# Rules [bold]x[/bold]\n\n");
  r = run_murvel({"context", "show"}, options());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "# Rules [bold]x[/bold]\n");
  TempDir elsewhere;
  auto o = options();
  o.cwd = elsewhere.path();
  EXPECT_EQ(run_murvel({"context", "show"}, o).exit_code, 1);
}

TEST_F(ContextCommandTest, StatusModes) {
  user("skills/a/SKILL.md", "A");
  user("memory/m.md", "---\nname: M\n---\nbody");
  // Two principles are written but the status counts one rule, because the deprecated entry is
  // left out.
  user("rules.yaml", "principles:\n  small:\n    name: Small\n  old:\n    name: Old\n    status: deprecated\n");
  auto r = run_murvel({"context", "status"}, options(false));
  EXPECT_EQ(r.out, "mode: local\npersonal: 1 rules \u00b7 1 memories \u00b7 1 skills\n");
  r = run_murvel({"context", "status", "--json"}, options(false));
  EXPECT_EQ(r.out,
            "{\"v\":1,\"data\":{\"mode\":\"local\",\"personal_counts\":{\"rules\":1,\"memories\":1,\"skills\":1},"
            "\"connected\":null}}\n");
  // The recorded import upgrades to connected only when a key is known.
  user("meta.json", "{\"mode\": \"connected\", \"imported_at\": \"2025-01-01T00:00:00+00:00\"}");
  r = run_murvel({"context", "status", "--json"}, options(false));
  EXPECT_NE(r.out.find("\"mode\":\"local\""), std::string::npos);
  r = run_murvel({"context", "status", "--json"}, options());
  EXPECT_NE(r.out.find("\"mode\":\"connected\""), std::string::npos);
  // With a key, `connected` turns from null into an object, though its members stay null.
  EXPECT_NE(r.out.find("\"connected\":{\"team\":null,\"tier\":null}"), std::string::npos);
  // Unlike `show`, `status` succeeds outside the repository.
  TempDir elsewhere;
  auto o = options(false);
  o.cwd = elsewhere.path();
  EXPECT_EQ(run_murvel({"context", "status"}, o).exit_code, 0);
}

TEST_F(ContextCommandTest, ImportPersonalOnce) {
  // Of three principles one is sent: "  Small Modules " matches the team's "small modules" once
  // trimmed and lower-cased, and the deprecated one is skipped, leaving "Fresh".
  user("rules.yaml",
       "principles:\n  same:\n    name: '  Small Modules '\n  new:\n    name: Fresh\n    rationale: null\n"
       "    enforcement: false\n  gone:\n    name: Gone\n    status: deprecated\n");
  user("memory/known.md", "---\nname: Known\n---\nk");
  user("memory/fresh.md", "---\nname: Fresh\n---\nf");
  user("skills/known/SKILL.md", "K");
  user("skills/new-skill/SKILL.md", "N");
  // The listings differ in shape: rules and memories are wrapped in an object, while skills are a
  // bare list whose entries carry a "skill:" prefix before the slug.
  cloud.set_resource("GET " + kTeam + "rules",
                     Dict{{"rules", List{Dict{{"type", "principle"}, {"name", "small modules"}}}}});
  cloud.set_resource("GET " + kTeam + "memories", Dict{{"memories", List{Dict{{"key", "known"}}}}, {"facets", Dict{}}});
  cloud.set_resource("GET " + kTeam + "skills", List{Dict{{"contextType", "skill:known"}}});
  for (const char* kind : {"rules", "memories", "skills"}) cloud.set_resource("POST " + kTeam + kind, Dict{});

  // Without a credential the import is refused before any request.
  auto r = run_murvel({"context", "import-personal"}, options(false));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("scope 'team' requires a signed-in, user-scoped credential"), std::string::npos);
  EXPECT_TRUE(cloud.requests().empty());

  r = run_murvel({"context", "import-personal", "--json"}, options());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Value shown = json::parse(r.out);
  Value item = *shown.get("data")->get("item");
  // A missing status becomes a null Value, so the comparison fails with a readable message instead
  // of dereferencing nothing.
  EXPECT_EQ(json::compact(item.get("status") ? *item.get("status") : Value()), "\"imported\"");
  EXPECT_EQ(*item.get("rules"), Value(1));
  EXPECT_EQ(*item.get("memories"), Value(1));
  EXPECT_EQ(*item.get("skills"), Value(1));
  // The same path also serves the GET listing, so only POST bodies are kept, in recorded order.
  auto posts = [&](const char* kind) {
    std::vector<Value> bodies;
    for (const auto& s : cloud.requests_for(kTeam + kind))
      if (s.method == "POST") bodies.push_back(json::parse(s.body));
    return bodies;
  };
  // This has to be an ASSERT, since the next line indexes element 0.
  ASSERT_EQ(posts("rules").size(), 1u);
  // A null rationale is omitted from the body, while an explicit false enforcement is kept.
  EXPECT_EQ(json::compact(posts("rules")[0]), "{\"ruleType\":\"principle\",\"name\":\"Fresh\",\"enforcement\":false}");
  EXPECT_EQ(posts("memories")[0].get("key")->as_str(), "fresh");
  // The skill file has no front matter, so the name falls back to the folder's slug and the
  // description is empty.
  EXPECT_EQ(
      json::compact(posts("skills")[0]),
      "{\"slug\":\"new-skill\",\"name\":\"new-skill\",\"description\":\"\",\"content\":\"N\",\"category\":\"skill\"}");
  // `read_meta` runs in the test process rather than the binary, so HOME must point at the test's
  // home; the lambda confines the override to this one read.
  Dict meta = [&] {
    testing::ScopedEnv home("HOME", repo.home().string());
    return personal_context::read_meta();
  }();
  EXPECT_EQ(meta.get("mode")->as_str(), "connected");

  // Clearing first makes the final emptiness check cover the second run alone. That run has no key
  // yet succeeds, so the recorded import is honoured before a credential is demanded.
  cloud.clear_requests();
  r = run_murvel({"context", "import-personal"}, options(false));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Personal context was already imported.\n");
  EXPECT_TRUE(cloud.requests().empty());
}

TEST(ImportTime, IsoWithOffset) {
  // 1741083630 is 20151 whole days plus 37230 seconds, which is 10:20:30 UTC. The fraction shows
  // six digits, and the next case drops it entirely when it is zero.
  EXPECT_EQ(commands::context::import_time(1741083630.123456), "2025-03-04T10:20:30.123456+00:00");
  EXPECT_EQ(commands::context::import_time(1741083630.0), "2025-03-04T10:20:30+00:00");
}

}  // namespace
}  // namespace murvel
