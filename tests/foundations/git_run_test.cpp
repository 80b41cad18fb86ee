/*
 * Runs real git commands through three entry points and checks how each reports success, failure
 * and trouble. run keeps the raw text and exit status, output reduces them to trimmed text or
 * nothing, and run_or_throw turns a git that cannot start or runs too long into distinct
 * exceptions. A git that ran and failed is still a result for run and run_or_throw, while output
 * gives nothing for it.
 */
#include "murvel/foundations/git_run.hpp"

#include <gtest/gtest.h>

#include "support/testing.hpp"

namespace git_run = murvel::git_run;
using murvel::testing::GitRepo;
using murvel::testing::ScopedEnv;
using murvel::testing::TempDir;

namespace {

using Args = std::vector<std::string>;

TEST(GitRun, OutputIsTheTrimmedTextOfAGitThatSucceeded) {
  GitRepo repo;
  repo.write("a.txt", "x\n");
  repo.commit_all();
  const struct {
    const char* name;
    Args args;
    std::optional<std::string> expected;
  } cases[] = {
      {"line end trimmed", {"cat-file", "-t", "HEAD"}, "commit"},
      {"nothing printed", {"rev-parse", "--show-prefix"}, ""},
      {"git failed", {"cat-file", "-t", "no-such-object"}, std::nullopt},
  };
  // Empty text and nothing are different answers: --show-prefix at the repository's top succeeds
  // with a blank line, trimmed to "", while the failed cat-file gives nullopt.
  for (const auto& c : cases)
    EXPECT_EQ(git_run::output(c.args, repo.root(), git_run::TIME_LIMIT), c.expected) << c.name;
}

TEST(GitRun, RunHandsBackTheRawOutputAndTheExitStatus) {
  GitRepo repo;
  repo.write("a.txt", "x\n");
  repo.commit_all();
  std::optional<murvel::process::Result> head = git_run::run({"rev-parse", "HEAD"}, repo.root(), git_run::TIME_LIMIT);
  ASSERT_TRUE(head);
  EXPECT_TRUE(head->ok());
  EXPECT_EQ(head->out.size(), 41u) << head->out;  // the hash and its line end, as git wrote them
  std::optional<murvel::process::Result> failed =
      git_run::run({"cat-file", "-t", "no-such-object"}, repo.root(), git_run::TIME_LIMIT);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->ok());
  EXPECT_TRUE(failed->err.empty());  // standard error is discarded
}

TEST(GitRun, NothingWhenGitCannotAnswer) {
  GitRepo repo;
  TempDir gone;
  // Never created, so git has no working directory to start in.
  const std::filesystem::path missing = gone.path() / "missing";
  EXPECT_FALSE(git_run::run({"status"}, missing, git_run::TIME_LIMIT).has_value());
  // Past the time limit git's process group is killed: nothing, never a hang.
  const Args slow{"-c", "alias.slow=!sleep 60", "slow"};
  EXPECT_FALSE(git_run::run(slow, repo.root(), std::chrono::milliseconds(200)).has_value());
  EXPECT_EQ(git_run::output(slow, repo.root(), std::chrono::milliseconds(200)), std::nullopt);
  // Set last, since the calls above must still find git on PATH.
  ScopedEnv no_path("PATH", "");
  EXPECT_EQ(git_run::output({"status"}, repo.root(), git_run::TIME_LIMIT), std::nullopt);
}

TEST(GitRun, RunOrThrowTellsGitsTroubleApart) {
  GitRepo repo;
  TempDir gone;
  const std::filesystem::path missing = gone.path() / "missing";
  // The same missing directory for which run gives nothing; here the caller learns that git never
  // started.
  EXPECT_THROW(git_run::run_or_throw({"status"}, missing, git_run::TIME_LIMIT), murvel::process::StartError);
  EXPECT_THROW(
      git_run::run_or_throw({"-c", "alias.slow=!sleep 60", "slow"}, repo.root(), std::chrono::milliseconds(200)),
      murvel::process::TimeoutError);
  // A git that ran and failed is an answer, not trouble.
  const murvel::process::Result failed =
      git_run::run_or_throw({"cat-file", "-t", "no-such-object"}, repo.root(), git_run::TIME_LIMIT);
  EXPECT_FALSE(failed.ok());
  EXPECT_TRUE(failed.err.empty());
}

}  // namespace
