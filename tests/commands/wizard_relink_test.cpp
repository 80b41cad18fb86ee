// Setup's wizard linking a repository whose cache holds a project's context:
// another project drops that context as `murvel setup project` does, the
// same project keeps it with its tags, through the built binary in a
// terminal against the fake cloud.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "murvel/core/json.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/protocol/http_client.hpp"
#include "murvel/services/context_cache.hpp"
#include "support/fake_cloud.hpp"
#include "support/testing.hpp"

namespace murvel {
namespace {

namespace resource = http_client::resource;

using testing::FakeCloud;
using testing::GitRepo;
using testing::RunOptions;
using testing::TempDir;

constexpr const char* kRelinkKey = "sk-relink";

bool relink_has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

class WizardRelinkTest : public ::testing::Test {
 protected:
  WizardRelinkTest() {
    cloud.set_api_key(kRelinkKey);
    cloud.load_default_project();  // project 42, and every project without its own resources
    cloud.set_resource("GET /api/agent/projects",
                       List{Dict{{"id", 42}, {"title", "Demo"}}, Dict{{"id", 43}, {"title", "Other"}}});
    cloud.load_second_project();  // project 43: other content under the same ETags
    testing::write_file(bin.path() / "npx", "#!/bin/sh\nexit 1\n");
    ::chmod((bin.path() / "npx").c_str(), 0755);
    repo.write("README", "x\n");
    repo.commit_all("initial");
  }

  RunOptions options() const {
    RunOptions o = cloud.run_options(repo.root(), kRelinkKey);
    o.env["PATH"] = bin.path().string() + ":" + std::getenv("PATH");
    o.env["MURVEL_TEST_SYNC_BUDGET_MS"] = "600000";
    o.env["NO_COLOR"] = "1";
    return o;
  }

  // The wizard declines to keep the linked project and picks menu entry `choice`.
  testing::TerminalResult relink(const std::string& choice) {
    return testing::run_murvel_in_terminal({"setup"},
                                           {{"Keep and refresh hooks + MCP?", "n"},
                                            {"Select a project", choice},
                                            {"Enable murvel commit hooks?", "n"},
                                            {"Enable murvel MCP server?", "n"}},
                                           options());
  }

  Dict config() const { return repository::load_local_config(repo.root()); }

  GitRepo repo;
  TempDir bin;
  FakeCloud cloud;
};

TEST_F(WizardRelinkTest, AnotherProjectDropsTheOldContextTheSameProjectKeepsIt) {
  auto linked = testing::run_murvel({"setup", "project", "42"}, options());
  ASSERT_EQ(linked.exit_code, 0) << linked.err;
  auto synced = testing::run_murvel({"sync"}, options());
  ASSERT_EQ(synced.exit_code, 0) << synced.out << synced.err;
  ASSERT_TRUE(repo.exists(".murvel/.platform/specs/auth/spec.md"));

  // The same project chosen again: the cache and its record stay, and the
  // wizard's refresh asks with the tags the project obtained.
  cloud.clear_requests();
  auto same = relink("1");
  ASSERT_TRUE(same.completed) << same.output;
  ASSERT_EQ(same.exit_code, 0) << same.output;
  EXPECT_EQ(context_cache::cache_holder(config()).value_or(""), "42");
  for (std::string_view name : {resource::STATE, resource::SPECS}) {
    auto seen = cloud.requests_for(std::string(name));
    ASSERT_EQ(seen.size(), 1u) << name;
    EXPECT_EQ(seen[0].status, 304) << name;
  }
  EXPECT_TRUE(repo.exists(".murvel/.platform/specs/auth/spec.md"));

  // Another project whose refresh fails in the wizard: nothing of 42 is left
  // to stand in for 43's context, and the next sync sends none of 42's tags.
  cloud.fail("projects/43", 500);
  auto other = relink("2");
  ASSERT_TRUE(other.completed) << other.output;
  ASSERT_EQ(other.exit_code, 0) << other.output;
  EXPECT_TRUE(relink_has(other.output, "Context sync \u2014 failed")) << other.output;
  Dict c = config();
  EXPECT_EQ(json::compact(*c.get("project_id")), "43");
  EXPECT_FALSE(context_cache::cache_holder(c).has_value());
  for (const char* gone : {".murvel/.platform/specs/auth", ".murvel/.platform/murvelstate.yaml",
                           ".murvel/.platform/murvelrules.yaml", ".murvel/guidance/system/style.md"})
    EXPECT_FALSE(repo.exists(gone)) << gone;
  auto start = testing::run_murvel({"sync", "--session-start"}, options());
  EXPECT_FALSE(relink_has(start.out, "cache: fresh")) << start.out;

  cloud.clear_failures();
  cloud.clear_requests();
  auto sync = testing::run_murvel({"sync"}, options());
  ASSERT_EQ(sync.exit_code, 0) << sync.out << sync.err;
  for (std::string_view name : {resource::STATE, resource::SPECS}) {
    auto seen = cloud.requests_for(std::string(name));
    ASSERT_EQ(seen.size(), 1u) << name;
    EXPECT_EQ(seen[0].headers.count("if-none-match"), 0u) << name;
    EXPECT_EQ(seen[0].status, 200) << name;
  }
  EXPECT_TRUE(relink_has(repo.read(".murvel/.platform/murvelstate.yaml"), "Z"));
  EXPECT_TRUE(repo.exists(".murvel/.platform/specs/search/spec.md"));
  EXPECT_FALSE(repo.exists(".murvel/.platform/specs/auth"));
}

// The wizard's refresh brings the context but for one resource: no success
// line; the step says what it kept, as `murvel sync` does.
TEST_F(WizardRelinkTest, APartialRefreshIsNoContextSynced) {
  auto linked = testing::run_murvel({"setup", "project", "42"}, options());
  ASSERT_EQ(linked.exit_code, 0) << linked.err;
  cloud.fail(std::string(resource::GUARDRAILS), 500);
  auto r = testing::run_murvel_in_terminal({"setup"}, {{"Keep and refresh hooks + MCP?", "y"}}, options());
  EXPECT_TRUE(r.completed) << r.output;
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_FALSE(relink_has(r.output, "Context synced")) << r.output;
  EXPECT_TRUE(relink_has(r.output, "Context sync \u2014 refreshed except: guardrails (kept as they were)")) << r.output;
  EXPECT_TRUE(repo.exists(".murvel/.platform/murvelstate.yaml"));
}

}  // namespace
}  // namespace murvel
