// A linked worktree with its own core.hooksPath (extensions.worktreeConfig,
// `git config --worktree`): murvel's hooks there serve that worktree alone,
// and `setup remove` there takes them out without touching the main
// checkout's gate.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "commands/user_shell.hpp"
#include "murvel/hooks/installer.hpp"
#include "support/testing.hpp"

namespace murvel {
namespace {

namespace stdfs = std::filesystem;

bool wt_has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

TEST(WorktreeHooksPath, RemoveInTheWorktreeTakesOnlyItsOwnHooks) {
  testing::GitRepo repo;
  testing::UserShell sh;
  // Passed only to the remove run, whose printed text is searched below; at 400 columns a searched
  // phrase is not broken across lines.
  const std::map<std::string, std::string> wide = {{"COLUMNS", "400"}};
  repo.write("README.md", "seed\n");
  repo.commit_all("seed");
  ASSERT_EQ(sh.murvel({"setup", "hooks"}, repo.root()).exit_code, 0);
  // Read before the worktree gets hooks, so the comparison at the end catches a change by either
  // the setup or the remove run there.
  const std::string main_hook = repo.read(".git/hooks/pre-commit");

  const stdfs::path wt = repo.root().parent_path() / "wt";
  ASSERT_EQ(sh.git({"worktree", "add", "-q", wt.string(), "-b", "feature"}, repo.root()).exit_code, 0);
  // Must come first: with more than one worktree, git refuses `config --worktree` until this
  // extension is on.
  ASSERT_EQ(sh.git({"config", "extensions.worktreeConfig", "true"}, repo.root()).exit_code, 0);
  // A relative path, which git resolves from the root of the worktree running the hook, hence
  // wt/wt-hooks below.
  ASSERT_EQ(sh.git({"config", "--worktree", "core.hooksPath", "wt-hooks"}, wt).exit_code, 0);
  EXPECT_EQ(installer::hooks_path_scope(wt), "worktree");
  EXPECT_EQ(installer::hooks_path_scope(repo.root()), std::nullopt);
  EXPECT_EQ(installer::git_hooks_dir(wt), wt / "wt-hooks");
  auto setup = sh.murvel({"setup", "hooks"}, wt);
  ASSERT_EQ(setup.exit_code, 0) << setup.out << setup.err;
  // Without this, the hook's absence after the removal would prove nothing.
  ASSERT_TRUE(stdfs::exists(wt / "wt-hooks/pre-commit"));

  auto removed = sh.murvel({"setup", "remove", "--yes"}, wt, wide);
  EXPECT_FALSE(wt_has(removed.out, "also serves the main checkout")) << removed.out;
  EXPECT_TRUE(wt_has(removed.out, "Git hooks removed")) << removed.out;
  EXPECT_FALSE(stdfs::exists(wt / "wt-hooks/pre-commit"));
  // The main checkout keeps its gate.
  EXPECT_EQ(repo.read(".git/hooks/pre-commit"), main_hook);
  // Unchanged bytes do not show that the hook still runs, so an unattested commit is tried and
  // must be stopped.
  auto c = sh.commit(repo.root(), "main.txt");
  EXPECT_EQ(c.result.exit_code, 1) << c.all();
  EXPECT_TRUE(wt_has(c.all(), "attestation required")) << c.all();
}

}  // namespace
}  // namespace murvel
