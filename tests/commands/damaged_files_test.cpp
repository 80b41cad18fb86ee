// A damaged file a command reads is named, with what is wrong with it, never
// reported as an unexpected failure; the Stop hook still allows the stop and
// says why on standard error only.
#include <gtest/gtest.h>

#include <filesystem>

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
