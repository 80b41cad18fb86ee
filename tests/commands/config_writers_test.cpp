// Every command that writes the repository configuration, through the built
// binary: a configuration it cannot read stops it before it writes anything
// (the file keeps its bytes, no other file changes), and the oldest layout,
// a plain file .murvel, is converted before anything is wired.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "murvel/core/value.hpp"
#include "murvel/foundations/repository.hpp"
#include "support/testing.hpp"

namespace {

namespace stdfs = std::filesystem;
using murvel::Dict;
using murvel::Value;
using murvel::testing::GitRepo;
using murvel::testing::run_murvel;
using murvel::testing::RunOptions;

bool has(const std::string& haystack, const std::string& needle) { return haystack.find(needle) != std::string::npos; }

// Every file under `dir` with its bytes (git's object store left out).
std::map<std::string, std::string> snapshot(const stdfs::path& dir) {
  std::map<std::string, std::string> files;
  for (auto it = stdfs::recursive_directory_iterator(dir); it != stdfs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == "objects" && it->path().parent_path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file())
      files[it->path().lexically_relative(dir).string()] = murvel::testing::read_file(it->path());
  }
  return files;
}

// A tab-indented line under `harness:`: line 4 cannot be read.
const char* const DAMAGED = "project_id: 42\nproject_name: shop\nharness:\n\tloops: false\n";

TEST(ConfigWriters, ADamagedConfigurationStopsEveryWriterAndKeepsItsBytes) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool terminal = false;  // the interactive wizard
  };
  const std::vector<Case> cases = {
      {"promptless setup", {"setup"}},
      {"wizard", {"setup"}, true},
      {"setup ensure", {"setup", "ensure", "--agent", "claude-code"}},
      {"setup hooks", {"setup", "hooks"}},
      {"setup mcp", {"setup", "mcp"}},
      {"setup project", {"setup", "project", "7"}},
      {"project create", {"project", "create", "-t", "Shop"}},
      {"state bootstrap", {"state", "bootstrap"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GitRepo repo;
    repo.write(".murvel/.platform/config.yaml", DAMAGED);
    repo.write("CLAUDE.md", "# connected notes\n");  // makes claude-code the inferred agent
    const auto before = snapshot(repo.root().parent_path());
    RunOptions o;
    o.cwd = repo.root();
    o.env["MURVEL_API_KEY"] = "sk-test";
    o.env["MURVEL_API_URL"] = "https://127.0.0.1:9";  // nothing may be sent anyway
    int exit_code = 0;
    std::string said;
    if (c.terminal) {
      auto r = murvel::testing::run_murvel_in_terminal(c.args, {}, o);
      exit_code = r.exit_code;
      said = r.output;
    } else {
      auto r = run_murvel(c.args, o);
      exit_code = r.exit_code;
      said = r.err;
    }
    EXPECT_EQ(exit_code, 1) << said;
    const std::string path = (repo.root() / ".murvel/.platform/config.yaml").string();
    EXPECT_TRUE(has(said, "Cannot use " + path + ": ")) << said;
    EXPECT_TRUE(has(said, "line 4, column 1")) << said;
    EXPECT_TRUE(snapshot(repo.root().parent_path()) == before) << "a file was written";
  }

  // Readers go on as before: the damaged file reads as no configuration.
  GitRepo repo;
  repo.write(".murvel/.platform/config.yaml", DAMAGED);
  RunOptions o;
  o.cwd = repo.root();
  auto doctor = run_murvel({"setup", "doctor"}, o);
  EXPECT_EQ(doctor.exit_code, 0) << doctor.err;
  auto hook = run_murvel({"loop", "gate"}, o);
  EXPECT_EQ(hook.exit_code, 0) << hook.err;
}

TEST(ConfigWriters, TheOldestLayoutIsConvertedBeforeWiring) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"promptless setup", {"setup"}},
      {"setup hooks", {"setup", "hooks"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GitRepo repo;
    repo.write(".murvel", R"({"project_name": "shop", "harness": {"loops": false}})");
    repo.write("CLAUDE.md", "# notes\n");
    RunOptions o;
    o.cwd = repo.root();
    auto r = run_murvel(c.args, o);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(stdfs::is_directory(repo.root() / ".murvel"));
    Dict config = murvel::repository::load_local_config(repo.root());
    EXPECT_EQ(Value(config).repr(), "{'agents': ['claude-code'], 'harness': {'loops': False}, 'project_name': 'shop'}");
    EXPECT_TRUE(repo.exists(".git/hooks/pre-commit"));
  }
}

}  // namespace
