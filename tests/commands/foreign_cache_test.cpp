// A repository whose configuration names another project than the one its
// cache holds (an edited project_id, no sync since): every reader answers as
// it does with no cache, through the built binary.
#include <gtest/gtest.h>

#include <cstdlib>

#include "murvel/foundations/groundwork.hpp"
#include "support/fake_cloud.hpp"
#include "support/testing.hpp"

namespace murvel {
namespace {

namespace stdfs = std::filesystem;

using testing::FakeCloud;
using testing::GitRepo;
using testing::RunOptions;

constexpr const char* kForeignKey = "sk-foreign";

// A process rule for the session start and one the hooks enforce.
constexpr const char* kForeignRules = R"(process:
  boot:
    title: Read the forty-two brief
    description: Start here.
    applies_at: [session_start]
  force-push:
    description: Forty-two never force-pushes.
    enforcement: block
    command_pattern: 'git push\s.*--force'
principles:
  small-modules:
    description: Keep modules small
)";

std::string foreign_joined(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

class ForeignCacheTest : public ::testing::Test {
 protected:
  ForeignCacheTest() {
    cloud.set_api_key(kForeignKey);
    cloud.load_default_project();
    repo.write("README", "x\n");
    repo.commit_all("initial");
  }

  RunOptions options(bool with_key) const {
    RunOptions o;
    o.cwd = repo.root();
    o.env["SSL_CERT_FILE"] = FakeCloud::ca_file().string();
    o.env["MURVEL_TEST_SYNC_BUDGET_MS"] = "600000";
    o.env["MURVEL_API_URL"] = cloud.url();
    if (with_key) o.env["MURVEL_API_KEY"] = kForeignKey;
    return o;
  }

  // Every reader's output; those that would refresh the cache with a key run
  // without one.
  std::vector<std::string> readers() const {
    struct Reader {
      std::vector<std::string> args;
      std::string input;
      bool with_key = false;  // memory show reads its cache only with one
    };
    const std::vector<Reader> all = {
        {{"sync", "--session-start"}, ""},
        {{"rules", "context", "--phase", "session_start", "--event", "SessionStart"}, ""},
        {{"rules", "context", "--event", "PreToolUse", "--agent", "claude-code"},
         R"({"tool_input": {"command": "git push origin --force"}})"},
        {{"rules", "show"}, ""},
        {{"rules", "show", "boot"}, ""},
        {{"memory", "show", "--json"}, "", true},
        {{"show", "state"}, ""},
        {{"show", "rules"}, ""},
    };
    std::vector<std::string> out;
    for (const Reader& r : all) {
      RunOptions o = options(r.with_key);
      o.input = r.input;
      auto result = testing::run_murvel(r.args, o);
      out.push_back(foreign_joined(r.args) + " -> " + std::to_string(result.exit_code) + "\n" + result.out +
                    "\n--- stderr\n" + result.err);
    }
    return out;
  }

  GitRepo repo;
  FakeCloud cloud;
};

TEST_F(ForeignCacheTest, AnEditedProjectIdReadsAsNoCacheEverywhere) {
  ASSERT_EQ(testing::run_murvel({"setup", "project", "42"}, options(true)).exit_code, 0);
  auto sync = testing::run_murvel({"sync"}, options(true));
  ASSERT_EQ(sync.exit_code, 0) << sync.out << sync.err;
  repo.write(".murvel/.platform/murvelrules.yaml", kForeignRules);

  // Project 42's own cache: every reader shows some of it.
  const std::vector<std::string> own = readers();
  for (const std::string& said : own)
    EXPECT_TRUE(said.find("orty-two") != std::string::npos || said.find("Use Postgres.") != std::string::npos ||
                said.find("small-modules") != std::string::npos || said.find("elements: 2") != std::string::npos ||
                said.find("Project State") != std::string::npos)
        << said;

  // The configuration now names project 99, which the key cannot see; no
  // sync has run.
  cloud.fail("projects/99", 403);
  Dict config = groundwork::load_local_config(repo.root());
  config.set("project_id", 99);
  groundwork::save_local_config(repo.root(), Value(config));
  const std::vector<std::string> edited = readers();
  for (const std::string& said : edited) {
    for (const char* of_42 :
         {"orty-two", "Use Postgres.", "small-modules", "elements: 2", "cache: fresh", "Project State"})
      EXPECT_EQ(said.find(of_42), std::string::npos) << of_42 << " in\n" << said;
  }

  // Exactly what the readers say with the cache files gone.
  for (const char* f :
       {"murvelrules.yaml", "murvelrules.prepared", "murvelstate.yaml", "murvelmap.yaml", "memories.json", "specs"})
    stdfs::remove_all(repo.root() / ".murvel/.platform" / f);
  const std::vector<std::string> none = readers();
  ASSERT_EQ(edited.size(), none.size());
  for (std::size_t i = 0; i < none.size(); ++i) EXPECT_EQ(edited[i], none[i]);
}

}  // namespace
}  // namespace murvel
