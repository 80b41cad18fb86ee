// A damaged file a command reads is named, with what is wrong with it, never
// reported as an unexpected failure; the Stop hook still allows the stop and
// says why on standard error only.
#include <gtest/gtest.h>

#include <filesystem>

#include "commands/mcp_input.hpp"
#include "support/testing.hpp"

namespace murvel {
namespace {

namespace stdfs = std::filesystem;
using testing::GitRepo;
using testing::run_murvel;

bool damaged_has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

TEST(DamagedFiles, CachedViewsNameTheDamagedFile) {
  struct Case {
    const char* command;
    const char* file;
    bool folder;  // else invalid YAML
    const char* why;
  } cases[] = {
      {"state", "murvelstate.yaml", true, "(Is a directory)"},
      {"state", "murvelstate.yaml", false, "(not valid YAML: "},
      {"map", "murvelmap.yaml", true, "(Is a directory)"},
      {"map", "murvelmap.yaml", false, "(not valid YAML: "},
      {"rules", "murvelrules.yaml", true, "(Is a directory)"},
      {"rules", "murvelrules.yaml", false, "(not valid YAML: "},
      {"arch", "architecture.txt", true, "(Is a directory)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.file + (c.folder ? " folder" : " yaml"));
    GitRepo repo;
    repo.write(".murvel/.platform/config.yaml", "project_id: 7\n");
    const stdfs::path file = repo.root() / ".murvel/.platform" / c.file;
    if (c.folder) stdfs::create_directories(file);
    else testing::write_file(file, "a: [\n");
    auto r = run_murvel({"show", c.command}, {.cwd = repo.root()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_FALSE(damaged_has(r.err, "unexpected failure")) << r.err;
    EXPECT_TRUE(damaged_has(r.err, "Error: The cached file " + file.string() + " is damaged " + c.why)) << r.err;
  }
}

// A damaged cache file gets one answer from every reader that reports it: the
// commands and the tool server name the file and say what to do.
TEST(DamagedFiles, EveryCacheReaderGivesTheSameAnswer) {
  GitRepo repo;
  repo.write(".murvel/.platform/config.yaml", "project_id: 7\n");
  repo.write(".murvel/.platform/murvelmap.yaml", "architecture.api: [src/api.py]\n");
  repo.write(".murvel/.platform/murvelrules.yaml", "checks: {a: [\n");
  const std::string told = "The cached file " + (repo.root() / ".murvel/.platform/murvelrules.yaml").string() +
                           " is damaged (not valid YAML: ";
  const auto mcp = testing::mcp_session_with_call;
  struct Case {
    std::vector<std::string> args;
    std::string input;
  } cases[] = {
      {{"show", "rules"}, ""},
      {{"rules", "show"}, ""},
      {{"rules", "check"}, ""},
      {{"mcp", "serve"}, mcp(R"({"name": "rules_for_files", "arguments": {"files": ["src/api.py"]}})")},
      {{"mcp", "serve"}, mcp(R"({"name": "lookup_file", "arguments": {"file": "src/api.py"}})")},
      {{"mcp", "serve"}, mcp(R"({"name": "impact_of_paths", "arguments": {"paths": ["src/api.py"]}})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.input);
    auto r = run_murvel(c.args, {.cwd = repo.root(), .input = c.input});
    if (c.args[0] == "mcp") {
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_TRUE(damaged_has(r.out, "\"isError\":true")) << r.out;
      EXPECT_TRUE(damaged_has(r.out, told)) << r.out;
    } else {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_TRUE(damaged_has(r.err, "Error: " + told)) << r.err;
    }
  }
}

TEST(DamagedFiles, LoopStateWithAWaveThatIsNoMapping) {
  GitRepo repo;
  const std::string state = ".murvel/.platform/loop/x.yaml";
  repo.write(state, "slug: x\nloop: implement\nwaves:\n- 3\n");
  const std::string told = "The loop state " + (repo.root() / state).string() +
                           " is damaged: an entry of 'waves' is not a mapping (int); repair or remove the file";
  auto r = run_murvel({"loop", "status", "--slug", "x"}, {.cwd = repo.root()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: " + told + "\n");

  // The Stop hook allows the stop: nothing on standard output, the warning
  // on standard error.
  auto gate = run_murvel({"loop", "gate", "--agent", "claude-code", "--slug", "x"},
                         {.cwd = repo.root(), .input = "{\"session_id\": \"s1\"}"});
  EXPECT_EQ(gate.exit_code, 0);
  EXPECT_EQ(gate.out, "");
  EXPECT_EQ(gate.err, "[murvel] Stop gate skipped, the stop is allowed: " + told + "\n");
}

}  // namespace
}  // namespace murvel
