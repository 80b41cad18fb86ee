// `murvel check` in a linked worktree answers as the commit hook there does:
// the main checkout's configuration gates it.
#include <gtest/gtest.h>

#include <filesystem>

#include "commands/user_shell.hpp"
#include "support/testing.hpp"

namespace murvel {
namespace {

namespace stdfs = std::filesystem;
using testing::GitRepo;
using testing::run_murvel;
using testing::UserShell;

TEST(WorktreeCheck, CheckAndCommitGiveOneAnswerInALinkedWorktree) {
  GitRepo repo;
  UserShell sh;
  auto setup = sh.seed_with_hooks(repo);
  ASSERT_EQ(setup.exit_code, 0) << setup.out << setup.err;
  const stdfs::path wt = repo.root().parent_path() / "wt-check";
  repo.git({"worktree", "add", "-q", wt.string(), "-b", "feature"});
  ASSERT_FALSE(stdfs::exists(wt / ".murvel/.platform/config.yaml"));
  testing::write_file(wt / "feature.txt", "feature\n");
  ASSERT_EQ(sh.git({"add", "feature.txt"}, wt).exit_code, 0);

  auto check = run_murvel({"check"}, {.cwd = wt});
  EXPECT_EQ(check.exit_code, 1) << check.out << check.err;
  EXPECT_NE((check.out + check.err).find("attestation"), std::string::npos) << check.out << check.err;
  auto commit = sh.git({"commit", "-q", "-m", "feature"}, wt);
  EXPECT_EQ(commit.exit_code, 1) << commit.out << commit.err;

  // A checkout with no configuration anywhere stays ungated and silent.
  GitRepo plain;
  plain.write("a.txt", "a\n");
  plain.git({"add", "a.txt"});
  auto quiet = run_murvel({"check"}, {.cwd = plain.root()});
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_EQ(quiet.out + quiet.err, "");
}

}  // namespace
}  // namespace murvel
