// `setup ensure` keeps every agent it wires in the saved list, also when runs
// overlap, and fails when an agent's instruction block could not be written.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "murvel/core/yaml.hpp"
#include "support/testing.hpp"

namespace murvel {
namespace {

namespace stdfs = std::filesystem;
using testing::GitRepo;
using testing::run_murvel;
using testing::TempDir;

std::string ensure_saved_agents(const GitRepo& repo) {
  const Value config = yaml::load(repo.read(".murvel/.platform/config.yaml"));
  std::string out;
  if (const Value* agents = config.get("agents"); agents && agents->is_list())
    for (const Value& a : agents->as_list()) out += a.to_text() + " ";
  return out;
}

TEST(EnsureAgents, EachRunAddsItsAgent) {
  GitRepo repo;
  ASSERT_EQ(run_murvel({"setup", "ensure", "--agent", "codex"}, {.cwd = repo.root()}).exit_code, 0);
  EXPECT_EQ(ensure_saved_agents(repo), "codex ");
  auto second = run_murvel({"setup", "ensure", "--agent", "claude-code"}, {.cwd = repo.root()});
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_EQ(second.out.find("Created .murvel/.platform/config.yaml"), std::string::npos) << second.out;
  EXPECT_EQ(ensure_saved_agents(repo), "claude-code codex ");
  // Other keys stay; an alias already saved counts as its agent.
  repo.write(".murvel/.platform/config.yaml", "project_id: 42\nagents:\n- codex-cli\n");
  ASSERT_EQ(run_murvel({"setup", "ensure", "--agent", "codex"}, {.cwd = repo.root()}).exit_code, 0);
  EXPECT_EQ(repo.read(".murvel/.platform/config.yaml"), "project_id: 42\nagents:\n- codex-cli\n");
  ASSERT_EQ(run_murvel({"setup", "ensure", "--agent", "gemini-cli"}, {.cwd = repo.root()}).exit_code, 0);
  EXPECT_EQ(ensure_saved_agents(repo), "codex-cli gemini-cli ");
  const Value config = yaml::load(repo.read(".murvel/.platform/config.yaml"));
  EXPECT_EQ(*config.get("project_id"), Value(42));
}

TEST(EnsureAgents, ConcurrentRunsLoseNoAgent) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    GitRepo repo;
    std::vector<std::unique_ptr<testing::SpawnedMurvel>> runs;
    for (const char* agent : {"codex", "claude-code", "gemini-cli"})
      runs.push_back(std::make_unique<testing::SpawnedMurvel>(
          std::vector<std::string>{"setup", "ensure", "--agent", agent}, testing::RunOptions{.cwd = repo.root()}));
    for (auto& run : runs) {
      auto result = run->wait();
      EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    }
    EXPECT_EQ(ensure_saved_agents(repo), "claude-code codex gemini-cli ");
  }
}

TEST(EnsureAgents, RefusedInstructionFileFailsAfterTheOtherSteps) {
  GitRepo repo;
  TempDir outside;
  testing::write_file(outside / "notes.md", "mine\n");
  stdfs::create_symlink(outside / "notes.md", repo.root() / "GEMINI.md");
  auto r = run_murvel({"setup", "ensure", "--agent", "gemini-cli"}, {.cwd = repo.root()});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("Refusing to write GEMINI.md"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("✓ gemini-cli: ensured git hooks, mcp — " + repo.root().string()), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("instructions"), std::string::npos) << r.out;
  EXPECT_NE((r.out + r.err).find("gemini-cli: not done: instructions"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(testing::read_file(outside / "notes.md"), "mine\n");
}

}  // namespace
}  // namespace murvel
