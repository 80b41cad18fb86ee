// The context refresh of `murvel sync` when its own side files hold what a
// hand or another program put there: an odd refresh lock, under-way and
// not-refreshed marks written by hand.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "commands/sync_fixture.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/services/context_cache.hpp"
#include "support/fake_cloud.hpp"
#include "support/testing.hpp"

namespace murvel {
namespace refresh_side_files {

namespace stdfs = std::filesystem;

using testing::read_file;
using testing::run_murvel;
using testing::TempDir;
using testing::write_file;

constexpr const char* kKey = "sk-cli-side-files";

class RefreshSideFilesTest : public testing::SyncRepoTest {
 protected:
  // A budget a loaded machine can refresh in, and a bound far past it for a
  // sync that hangs.
  RefreshSideFilesTest() : SyncRepoTest(kKey, "6000", 60000) {}

  TempDir outside;
};

// An odd file where the refresh keeps its lock: the sync ends within its
// budget, nothing outside the repository changes, and it never claims a
// refresh it did not make.
TEST_F(RefreshSideFilesTest, AnOddRefreshLockNeverHangsWritesOutsideOrClaimsARefresh) {
  ASSERT_EQ(run_murvel({"sync"}, options()).exit_code, 0);
  const stdfs::path lock = platform() / "refresh.lock";
  const stdfs::path target_file = outside.path() / "target.txt";
  const stdfs::path target_dir = outside.path() / "dir";
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const std::vector<Case> cases = {
      {"link to a file outside", [&] { stdfs::create_symlink(target_file, lock); }},
      {"link to a folder outside", [&] { stdfs::create_symlink(target_dir, lock); }},
      {"dangling link outside", [&] { stdfs::create_symlink(outside.path() / "none", lock); }},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0); }},
      {"folder", [&] { write_file(lock / "keep", "k"); }},
  };
  int version = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(target_file, "outside\n");
    stdfs::create_directories(target_dir);
    stdfs::remove_all(lock);
    c.plant();
    cloud.load_project_version(++version);
    auto r = run_murvel({"sync"}, options());
    EXPECT_NE(r.signal, 9) << "hung";
    EXPECT_EQ(read_file(target_file), "outside\n");
    EXPECT_TRUE(stdfs::is_empty(target_dir));
    EXPECT_FALSE(stdfs::exists(outside.path() / "none"));
    const std::string v = "v" + std::to_string(version);
    if (has(r.out, "\u2713 Context cache refreshed"))
      EXPECT_EQ(read_file(platform() / "guidance.md"), "Guidance " + v + ".") << r.out;
    else EXPECT_NE(r.exit_code, 0) << r.out << r.err;
    stdfs::remove_all(lock);
  }
}

// Marks written by hand into the configuration: whatever their form, a cache
// marked as under way is not called fresh (a record of resources kept as they
// were does not make it stale), and a complete refresh clears them.
TEST_F(RefreshSideFilesTest, HandWrittenRefreshMarksAreReadSafelyAndClearedByAFullRefresh) {
  ASSERT_EQ(run_murvel({"sync"}, options()).exit_code, 0);
  struct Case {
    const char* key;
    const char* value;
    bool stale;
  };
  const std::vector<Case> cases = {
      {"refresh_under_way", "yes", true},     {"refresh_under_way", "false", false},
      {"refresh_under_way", "[1, 2]", true},  {"refresh_under_way", "{a: 1}", true},
      {"not_refreshed", "specs", false},      {"not_refreshed", "[]", false},
      {"not_refreshed", "[specs, 7]", false}, {"not_refreshed", "{x: y}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + ": " + c.value);
    Dict config = repository::load_local_config(root());
    Value cache = *config.get("cache");
    cache.as_dict().set(c.key, yaml::load(c.value));
    config.set("cache", cache);
    repository::save_local_config(root(), Value(config));

    auto start = run_murvel({"sync", "--session-start"}, options(false));
    EXPECT_EQ(start.exit_code, 0);
    EXPECT_TRUE(has(start.out, c.stale ? "  cache: stale" : "  cache: fresh")) << start.out;

    auto r = run_murvel({"sync"}, options());
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "\u2713 Context cache refreshed")) << r.out << r.err;
    Dict after = repository::load_local_config(root());
    EXPECT_FALSE(after.get("cache")->get(c.key)) << c.key;
    auto again = run_murvel({"sync", "--session-start"}, options(false));
    EXPECT_TRUE(has(again.out, "  cache: fresh")) << again.out;
  }
}

// The guardrails do not arrive while the cached rules file, whose
// constraints the refresh keeps, is an odd file: the sync ends, reads and
// writes nothing outside the repository, and claims no full refresh.
TEST_F(RefreshSideFilesTest, KeptConstraintsAreNeverReadOrWrittenThroughAnOddRulesFile) {
  ASSERT_EQ(run_murvel({"sync"}, options()).exit_code, 0);
  const stdfs::path rules = platform() / "murvelrules.yaml";
  const stdfs::path target = outside.path() / "rules.yaml";
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const std::vector<Case> cases = {
      {"link to a file outside", [&] { stdfs::create_symlink(target, rules); }},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(rules.c_str(), 0644), 0); }},
      {"folder", [&] { write_file(rules / "keep", "k"); }},
  };
  int version = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(target, "constraints: {outside: {}}\n");
    stdfs::remove_all(rules);
    c.plant();
    cloud.load_project_version(++version);
    cloud.fail("guardrails", 500);
    auto r = run_murvel({"sync"}, options());
    EXPECT_NE(r.signal, 9) << "hung";
    EXPECT_EQ(read_file(target), "constraints: {outside: {}}\n");
    EXPECT_FALSE(has(r.out, "\u2713 Context cache refreshed")) << r.out << r.err;
    auto start = run_murvel({"sync", "--session-start"}, options(false));
    EXPECT_FALSE(has(start.out, "  cache: fresh")) << start.out;
    // With every resource arriving, the next sync repairs the file.
    cloud.clear_failures();
    stdfs::remove_all(rules);
    c.plant();
    auto repaired = run_murvel({"sync"}, options());
    EXPECT_NE(repaired.signal, 9) << "hung";
    EXPECT_EQ(read_file(target), "constraints: {outside: {}}\n");
    stdfs::remove_all(rules);
  }
}

}  // namespace refresh_side_files
}  // namespace murvel
