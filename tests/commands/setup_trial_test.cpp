// Setup tried as a new user would, in states a first pass left untold: real
// repositories, real git and the shipped binary, asserting what the user is
// told, what was written, and whether the next commit was gated.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "commands/gate_fixtures.hpp"

using murvel::testing::GateRepo;
using murvel::testing::TempDir;
using murvel::testing::ToolPath;
namespace stdfs = std::filesystem;

namespace {

bool trial_has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

std::vector<std::string> trial_tree(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : stdfs::recursive_directory_iterator(dir)) out.push_back(entry.path().string());
  return out;
}

}  // namespace

// A linked agent folder: the ✓ line names only what was done (the hooks,
// which do gate the next commit), a ✗ line names the agent settings that were
// not written, and the run fails, as for a refused instruction file.
TEST(SetupTrial, EnsureWithALinkedAgentFolderSaysWhatWasNotDone) {
  struct Case {
    std::string agent, folder, instructions;
  } cases[] = {{"claude-code", ".claude", "CLAUDE.md"}, {"gemini-cli", ".gemini", "GEMINI.md"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    GateRepo g(false);
    ToolPath path(true);
    TempDir outside;
    stdfs::create_directory_symlink(outside.path(), g.root() / c.folder);

    auto r = g.murvel({"setup", "ensure", "--agent", c.agent});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_TRUE(trial_tree(outside.path()).empty()) << r.out << r.err;
    EXPECT_TRUE(trial_has(r.out, "✓ " + c.agent + ": ensured instructions (local), hooks")) << r.out;
    EXPECT_TRUE(trial_has(r.err, "✗ " + c.agent + ": not done: agent settings (session-start hook)")) << r.err;
    EXPECT_TRUE(stdfs::exists(g.root() / c.instructions));

    g.stage("a.txt", "change\n");
    auto commit = g.commit(path);
    EXPECT_NE(commit.exit_code, 0) << commit.out << commit.err;  // the git hooks claimed do gate it
  }
}

// Promptless setup follows the same rule: a refused instruction file is not
// listed under ✓, is named as not done, and the run fails.
TEST(SetupTrial, PromptlessSetupDoesNotClaimARefusedInstructionFile) {
  GateRepo g(false);
  TempDir outside;
  murvel::testing::write_file(outside.path() / "notes.md", "mine\n");
  stdfs::create_symlink(outside.path() / "notes.md", g.root() / "CLAUDE.md");

  auto r = g.murvel({"setup"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(trial_has(r.out, "✓ claude-code: hooks, mcp\n")) << r.out;
  EXPECT_FALSE(trial_has(r.out, "instructions (")) << r.out;
  EXPECT_TRUE(trial_has(r.err, "✗ claude-code: not done: instructions")) << r.err;
  EXPECT_EQ(murvel::testing::read_file(outside.path() / "notes.md"), "mine\n");
}
