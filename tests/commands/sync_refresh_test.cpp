// The context refresh of `murvel sync` through the built binary: what it says
// of a partial refresh, overlapping syncs, a sync killed halfway and one that
// does not get its turn.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "commands/sync_fixture.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/foundations/file_lock.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/services/context_cache.hpp"
#include "support/fake_cloud.hpp"
#include "support/testing.hpp"

namespace murvel {
namespace {

namespace stdfs = std::filesystem;

using testing::read_file;
using testing::run_murvel;
using testing::RunOptions;
using testing::SpawnedMurvel;

constexpr const char* kKey = "sk-cli-refresh";

class SyncRefreshTest : public testing::SyncRepoTest {
 protected:
  SyncRefreshTest() : SyncRepoTest(kKey, "600000") {}

  Value cache_section() {
    Dict config = repository::load_local_config(root());
    const Value* cache = config.get("cache");
    return cache ? *cache : Value();
  }
  std::string etag(const char* name) {
    Value cache = cache_section();
    const Value* etags = cache.get("etags");
    const Value* tag = etags ? etags->get(name) : nullptr;
    return tag && tag->is_str() ? tag->as_str() : std::string();
  }

  // Everything a refresh writes holds `version` of the fake cloud's project.
  void expect_version(int version) {
    const std::string v = "v" + std::to_string(version);
    EXPECT_EQ(read_file(platform() / "architecture.txt"), "Architecture " + v);
    EXPECT_TRUE(has(read_file(platform() / "murvelstate.yaml"), "element-" + v));
    EXPECT_EQ(read_file(platform() / "specs/auth/spec.md"), "# Auth spec " + v + "\n");
    EXPECT_FALSE(stdfs::exists(platform() / "specs/billing"));
    EXPECT_EQ(read_file(root() / ".murvel/docs/overview.md"), "# Overview " + v + "\n");
    EXPECT_EQ(read_file(platform() / "guidance.md"), "Guidance " + v + ".");
    EXPECT_TRUE(has(read_file(root() / "CLAUDE.md"), "Guidance " + v + "."));
    Value rules = yaml::load(read_file(platform() / "murvelrules.yaml"));
    EXPECT_TRUE(rules.get("constraints") && rules.get("constraints")->get("no-secrets-" + v));
    EXPECT_TRUE(rules.get("principles") && rules.get("principles")->get("principle-" + v));
    EXPECT_TRUE(has(read_file(platform() / "skills/review.md"), "Review " + v + "."));
    EXPECT_EQ(read_file(root() / ".murvel/guidance/system/style.md"), "# Style " + v + "\n");
    EXPECT_TRUE(has(read_file(platform() / "memories.json"), "\"" + v + "\""));
    EXPECT_EQ(etag("state"), "\"state-" + v + "\"");
    EXPECT_EQ(etag("specs"), "\"specs-" + v + "\"");
    EXPECT_FALSE(context_cache::is_cache_stale(Value(repository::load_local_config(root()))));
  }
};

// A resource that does not arrive is named and keeps its content; the state
// and the rules arrived, so the context is as fresh as the refresh.
TEST_F(SyncRefreshTest, APartialRefreshNamesWhatItKeptAndStaysFresh) {
  ASSERT_EQ(run_murvel({"sync"}, options()).exit_code, 0);
  cloud.load_project_version(2);
  cloud.fail("guardrails", 500);
  cloud.fail("memories", 500);
  auto r = run_murvel({"sync"}, options());
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_FALSE(has(r.out, "✓ Context cache refreshed")) << r.out;
  EXPECT_TRUE(has(r.out + r.err, "Context cache refreshed except: guardrails, memories")) << r.out << r.err;
  // The constraints of the last guardrails stay, under the new principles.
  Value rules = yaml::load(read_file(platform() / "murvelrules.yaml"));
  EXPECT_TRUE(rules.get("constraints")->get("no-secrets"));
  EXPECT_TRUE(rules.get("principles")->get("principle-v2"));
  // The session start names them too.
  auto start = run_murvel({"sync", "--session-start"}, options(false));
  EXPECT_TRUE(has(start.out, "  cache: fresh except guardrails, memories (kept as they were)\n")) << start.out;
  EXPECT_EQ(run_murvel({"check", "--hook-context-notice", ".murvel/.platform/config.yaml"}, options()).out, "");

  cloud.clear_failures();
  auto repaired = run_murvel({"sync"}, options());
  EXPECT_TRUE(has(repaired.out, "✓ Context cache refreshed")) << repaired.out;
  expect_version(2);
  EXPECT_TRUE(has(run_murvel({"sync", "--session-start"}, options(false)).out, "  cache: fresh\n"));
}

// A sync killed at each step of the refresh leaves a cache that the next
// session start does not call fresh; the next sync brings all of it.
TEST_F(SyncRefreshTest, ARefreshKilledAtAnyStepIsNotCalledFreshAndTheNextSyncRepairsIt) {
  ASSERT_EQ(run_murvel({"sync"}, options()).exit_code, 0);
  int version = 1;
  const char* steps[] = {"refresh-marked",       "refresh-pruned",      "refresh-cache-files", "refresh-guidance",
                         "refresh-skills",       "refresh-custom-docs", "refresh-memories",    "refresh-distributed",
                         "refresh-instructions", "refresh-written"};
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    cloud.load_project_version(++version);
    RunOptions crashing = options();
    crashing.env["MURVEL_TEST_CRASH_AFTER"] = step;
    crashing.crash_points = true;
    auto killed = run_murvel({"sync"}, crashing);
    ASSERT_EQ(killed.signal, 9) << killed.out << killed.err;

    auto start = run_murvel({"sync", "--session-start"}, options(false));
    EXPECT_FALSE(has(start.out, "  cache: fresh")) << start.out;

    auto r = run_murvel({"sync"}, options());
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    expect_version(version);
  }
}

// Two syncs at once while the cloud moves on: each stored tag is the tag of
// the content beside it, and a sync after them brings the cloud's content.
TEST_F(SyncRefreshTest, OverlappingSyncsAcrossACloudChangeLeaveTagsThatMatchTheirFiles) {
  cloud.set_delay(std::chrono::milliseconds(40));
  int version = 1;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    SpawnedMurvel first({"sync"}, options());
    SpawnedMurvel second({"sync"}, options());
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    cloud.load_project_version(++version);
    auto a = first.wait();
    auto b = second.wait();
    EXPECT_EQ(a.exit_code, 0) << a.out << a.err;
    EXPECT_EQ(b.exit_code, 0) << b.out << b.err;
    const std::string state_tag = etag("state"), specs_tag = etag("specs");
    ASSERT_EQ(state_tag.rfind("\"state-v", 0), 0u) << state_tag;
    ASSERT_EQ(specs_tag.rfind("\"specs-v", 0), 0u) << specs_tag;
    const std::string state_v = state_tag.substr(7, state_tag.size() - 8);
    const std::string specs_v = specs_tag.substr(7, specs_tag.size() - 8);
    EXPECT_TRUE(has(read_file(platform() / "murvelstate.yaml"), "element-" + state_v)) << state_tag;
    EXPECT_EQ(read_file(platform() / "specs/auth/spec.md"), "# Auth spec " + specs_v + "\n") << specs_tag;
  }
  cloud.set_delay(std::chrono::milliseconds(0));
  ASSERT_EQ(run_murvel({"sync"}, options()).exit_code, 0);
  expect_version(version);
}

// The cloud answers 404 for an optional resource: the project has none of
// it. The sync refreshes the rest with its ✓, the cache holds what an empty
// answer leaves, and the session start and the commit gate call it fresh.
TEST_F(SyncRefreshTest, AResourceTheProjectHasNoneOfIsAnAnswerNotAFailure) {
  struct Case {
    const char* resource;
    const char* file;  // under the repository
    bool kept;         // what an empty answer leaves: the cached copy, or none
  };
  const std::vector<Case> cases = {
      {"specs", ".murvel/.platform/specs/auth/spec.md", true},
      {"agent-context", ".murvel/.platform/guidance.md", true},
      {"skills", ".murvel/.platform/skills/review.md", true},
      {"custom-docs", ".murvel/guidance/system/style.md", false},
      {"memories", ".murvel/.platform/memories.json", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resource);
    cloud.clear_failures();
    ASSERT_TRUE(has(run_murvel({"sync"}, options()).out, "✓ Context cache refreshed"));
    cloud.fail(c.resource, 404);
    auto r = run_murvel({"sync"}, options());
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "✓ Context cache refreshed")) << r.out << r.err;
    EXPECT_FALSE(has(r.out + r.err, "except")) << r.out << r.err;
    EXPECT_EQ(stdfs::exists(root() / c.file), c.kept);
    auto start = run_murvel({"sync", "--session-start"}, options());
    EXPECT_TRUE(has(start.out, "  cache: fresh")) << start.out;
    EXPECT_FALSE(has(start.out, "refresh: failed")) << start.out;
    EXPECT_EQ(run_murvel({"check", "--hook-context-notice", ".murvel/.platform/config.yaml"}, options()).out, "");
  }
  // Guardrails the project has none of: no constraints in the rules.
  cloud.clear_failures();
  cloud.fail("guardrails", 404);
  auto r = run_murvel({"sync"}, options());
  EXPECT_TRUE(has(r.out, "✓ Context cache refreshed")) << r.out << r.err;
  const Value rules = yaml::load(read_file(platform() / "murvelrules.yaml"));
  EXPECT_FALSE(rules.get("constraints"));
}

// A sync that a hook runs does not wait while another process refreshes: it
// files and uploads, leaves the cache to the refresh under way and says so,
// without calling that a failure; the session start neither waits nor
// reports a failed refresh.
TEST_F(SyncRefreshTest, AHookRunSyncLeavesTheRefreshToTheOneUnderWay) {
  ASSERT_EQ(run_murvel({"sync"}, options()).exit_code, 0);
  cloud.load_project_version(2);
  file_lock::Locked other(platform() / "refresh", 0);
  ASSERT_TRUE(other.acquired());
  RunOptions o = options();
  o.timeout_ms = 50000;  // a wait for the lock would last the budget (600 s), cut to the refresh's 60 s
  auto r = run_murvel({"sync", "--post-commit"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(
      has(r.out + r.err, "Context cache not refreshed by this sync: another refresh of this repository is under way"))
      << r.out << r.err;
  EXPECT_FALSE(has(r.out + r.err, "Waiting")) << r.out << r.err;
  EXPECT_FALSE(has(r.out, "✓ Context cache refreshed"));
  EXPECT_EQ(read_file(platform() / "guidance.md"), "Follow the project rules.");

  auto start = run_murvel({"sync", "--session-start"}, o);
  EXPECT_EQ(start.exit_code, 0);
  EXPECT_FALSE(has(start.out, "  refresh: failed")) << start.out;
  EXPECT_EQ(read_file(platform() / "guidance.md"), "Follow the project rules.");
}

// A plain `murvel sync` waits for the refresh under way, says that it is
// waiting, and refreshes once it has its turn.
TEST_F(SyncRefreshTest, APlainSyncWaitsForTheRefreshUnderWayAndSaysSo) {
  ASSERT_EQ(run_murvel({"sync"}, options()).exit_code, 0);
  cloud.load_project_version(2);
  auto other = std::make_unique<file_lock::Locked>(platform() / "refresh", 0);
  ASSERT_TRUE(other->acquired());
  SpawnedMurvel sync({"sync"}, options());
  // Let go once the sync queues behind this refresh.
  EXPECT_TRUE(
      testing::wait_until([&] { return testing::lock_waited_for(file_lock::lock_path(platform() / "refresh")); }));
  other.reset();
  auto r = sync.wait();
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out + r.err, "Waiting for another refresh of this repository to finish")) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "✓ Context cache refreshed")) << r.out;
  expect_version(2);
}

// A plain sync's refresh waits on the cloud while a commit's step runs: the
// step says only what it knows (it did not refresh, another refresh is under
// way). When that refresh then fails, the cache is what it was, and neither
// the session start nor the commit gate calls it fresh until a refresh
// completes.
TEST_F(SyncRefreshTest, ARefreshThatFailsBesideACommitLeavesTheCacheNotCalledFresh) {
  ASSERT_EQ(run_murvel({"sync"}, options()).exit_code, 0);
  auto start = run_murvel({"sync", "--session-start"}, options(false));
  ASSERT_TRUE(has(start.out, "  cache: fresh")) << start.out;
  const std::string architecture = read_file(platform() / "architecture.txt");
  cloud.load_project_version(2);
  cloud.set_hanging(true);
  SpawnedMurvel plain({"sync"}, options());
  // The plain sync holds the refreshes' turn once its first request is out.
  bool asked = false;
  for (int i = 0; i < 6000 && !asked; ++i) {
    asked = cloud.in_flight() > 0;
    if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(asked) << "the plain sync never asked the cloud";

  auto step = run_murvel({"sync", "--post-commit"}, options());
  EXPECT_EQ(step.exit_code, 0) << step.out << step.err;
  EXPECT_TRUE(has(step.out + step.err,
                  "Context cache not refreshed by this sync: another refresh of this repository is under way"))
      << step.out << step.err;
  EXPECT_FALSE(has(step.out + step.err, "up to date")) << step.out << step.err;

  cloud.fail("context", 500);
  cloud.set_hanging(false);
  auto failed = plain.wait();
  EXPECT_EQ(failed.exit_code, 1) << failed.out << failed.err;
  EXPECT_TRUE(has(failed.out + failed.err, "Context cache refresh failed at fetch_context"))
      << failed.out << failed.err;
  EXPECT_EQ(read_file(platform() / "architecture.txt"), architecture);

  start = run_murvel({"sync", "--session-start"}, options(false));
  EXPECT_FALSE(has(start.out, "  cache: fresh")) << start.out;
  EXPECT_TRUE(has(start.out, "  cache: stale")) << start.out;
  EXPECT_TRUE(
      has(run_murvel({"check", "--hook-context-notice", ".murvel/.platform/config.yaml"}, options()).out, "stale"));

  cloud.clear_failures();
  auto repaired = run_murvel({"sync"}, options());
  EXPECT_TRUE(has(repaired.out, "✓ Context cache refreshed")) << repaired.out << repaired.err;
  expect_version(2);
  start = run_murvel({"sync", "--session-start"}, options(false));
  EXPECT_TRUE(has(start.out, "  cache: fresh")) << start.out;
}

}  // namespace
}  // namespace murvel
