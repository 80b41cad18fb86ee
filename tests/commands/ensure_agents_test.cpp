// `setup ensure` reads the saved agents list and never changes it, creates a
// missing configuration once, and fails when an agent's instruction block
// could not be written.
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

// A configuration that exists is only read: its agents list stays as the
// user (or `setup`) left it, so an agent whose folder the user deleted is
// not wired back by the next sync.
TEST(EnsureAgents, TheSavedListIsReadNeverChanged) {
  GitRepo repo;
  const std::string config = "agents:\n- claude-code\n";
  repo.write(".murvel/.platform/config.yaml", config);
  for (const char* agent : {"cursor", "codex"}) {
    auto r = run_murvel({"setup", "ensure", "--agent", agent}, {.cwd = repo.root()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("Created .murvel/.platform/config.yaml"), std::string::npos) << r.out;
    EXPECT_EQ(repo.read(".murvel/.platform/config.yaml"), config);
  }
  ASSERT_TRUE(repo.exists(".cursor/hooks.json"));
  stdfs::remove_all(repo.root() / ".cursor");
  auto sync = run_murvel({"sync"}, {.cwd = repo.root()});
  EXPECT_EQ(sync.exit_code, 0) << sync.out << sync.err;
  EXPECT_FALSE(stdfs::exists(repo.root() / ".cursor")) << sync.out << sync.err;
  EXPECT_EQ(repo.read(".murvel/.platform/config.yaml"), config);
}

// Hooks without a configuration would let every commit through: a checkout
// with none gets the least one, naming the agents wired, once, also when
// runs overlap.
TEST(EnsureAgents, AMissingConfigurationIsCreatedOnce) {
  GitRepo repo;
  auto first = run_murvel({"setup", "ensure", "--agent", "codex"}, {.cwd = repo.root()});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("Created .murvel/.platform/config.yaml: commits here are gated"), std::string::npos)
      << first.out;
  EXPECT_EQ(ensure_saved_agents(repo), "codex ");
  auto second = run_murvel({"setup", "ensure", "--agent", "claude-code"}, {.cwd = repo.root()});
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_EQ(second.out.find("Created .murvel/.platform/config.yaml"), std::string::npos) << second.out;
  EXPECT_EQ(ensure_saved_agents(repo), "codex ");

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    GitRepo fresh;
    std::vector<std::unique_ptr<testing::SpawnedMurvel>> runs;
    for (const char* agent : {"codex", "claude-code", "gemini-cli"})
      runs.push_back(std::make_unique<testing::SpawnedMurvel>(
          std::vector<std::string>{"setup", "ensure", "--agent", agent}, testing::RunOptions{.cwd = fresh.root()}));
    int created = 0;
    for (auto& run : runs) {
      auto result = run->wait();
      EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
      if (result.out.find("Created .murvel/.platform/config.yaml") != std::string::npos) ++created;
    }
    EXPECT_EQ(created, 1);
    const std::string saved = ensure_saved_agents(fresh);
    EXPECT_TRUE(saved == "codex " || saved == "claude-code " || saved == "gemini-cli ") << saved;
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
  EXPECT_NE(r.out.find("✓ gemini-cli: ensured hooks, mcp — " + repo.root().string()), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("instructions"), std::string::npos) << r.out;
  EXPECT_NE((r.out + r.err).find("gemini-cli: not done: instructions"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(testing::read_file(outside / "notes.md"), "mine\n");
}

}  // namespace
}  // namespace murvel
