#include "murvel/foundations/commit_facts.hpp"

#include <gtest/gtest.h>

#include "murvel/foundations/paths.hpp"
#include "support/testing.hpp"

using murvel::commit_facts::CommitFacts;
using murvel::testing::GitRepo;
namespace stdfs = std::filesystem;

// In a linked worktree whose records the main checkout keeps, the run's git
// folder is the worktree's own (where its gate notes what it let through)
// while its records go to the main checkout: the two places must not be
// taken for each other.
TEST(CommitFacts, WorktreeKeepsItsOwnGitFolderAndTheMainCheckoutsRecords) {
  GitRepo repo;
  repo.write("a.txt", "1\n");
  repo.commit_all("first");
  murvel::testing::write_file(murvel::paths::config_yaml(repo.root()), "project_id: 42\n");
  const stdfs::path wt = repo.home() / "wt";
  repo.git({"worktree", "add", "-q", wt.string(), "-b", "side"});

  const CommitFacts main = CommitFacts::of(repo.root());
  ASSERT_TRUE(main.gate_git_dir());
  EXPECT_EQ(*main.gate_git_dir(), repo.root() / ".git");
  EXPECT_EQ(main.records(), repo.root());

  const CommitFacts facts = CommitFacts::of(wt);
  EXPECT_EQ(facts.root, wt);
  ASSERT_TRUE(facts.gate_git_dir());
  EXPECT_TRUE(stdfs::equivalent(*facts.gate_git_dir(), repo.root() / ".git/worktrees/wt"));
  EXPECT_TRUE(stdfs::equivalent(facts.records(), repo.root()));
}

// A checkout whose layout murvel does not read from the files (a `.git`
// file naming no worktree folder) has no git folder in its facts, and its
// records stay its own.
TEST(CommitFacts, NoGitFolderWhereTheLayoutIsNotRead) {
  murvel::testing::TempDir holder;
  const stdfs::path other = holder.path() / "other";
  stdfs::create_directories(other);
  murvel::testing::write_file(other / ".git", "gitdir: ../nowhere\n");
  const CommitFacts facts = CommitFacts::of(other);
  EXPECT_FALSE(facts.gate_git_dir());
  EXPECT_EQ(facts.records(), other);
}
