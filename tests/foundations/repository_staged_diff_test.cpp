#include <gtest/gtest.h>

#include <string>

#include "murvel/core/process.hpp"
#include "murvel/core/sha256.hpp"
#include "murvel/foundations/repository.hpp"
#include "support/testing.hpp"

using murvel::testing::GitRepo;
using murvel::testing::ScopedCwd;
using murvel::testing::ScopedEnv;
using murvel::testing::TempDir;

namespace {

const std::string EMPTY_DIFF_HASH = murvel::sha256::hex("");

}  // namespace

TEST(StagedDiffHash, CrLfIsNormalisedButALoneCrIsKept) {
  EXPECT_EQ(murvel::repository::staged_diff_digest("a\r\nb\r\n"), murvel::repository::staged_diff_digest("a\nb\n"));
  EXPECT_NE(murvel::repository::staged_diff_digest("a\rb\n"), murvel::repository::staged_diff_digest("ab\n"));
  EXPECT_EQ(murvel::repository::staged_diff_digest("a\r\r\n"), murvel::sha256::hex("a\r\n"));
  EXPECT_EQ(murvel::repository::staged_diff_digest(""), EMPTY_DIFF_HASH);
}

// The diff arrives from git in chunks; every split point gives the same digest.
TEST(StagedDiffHash, ChunkBoundariesDoNotMatter) {
  const std::string diff = "a\r\nb\rc\r\r\nd\r";
  const std::string whole = murvel::repository::staged_diff_digest(diff);
  EXPECT_EQ(whole, murvel::sha256::hex("a\nb\rc\r\nd\r"));
  for (std::size_t i = 0; i <= diff.size(); ++i)
    for (std::size_t j = i; j <= diff.size(); ++j) {
      murvel::repository::StagedDiffHasher h;
      h.feed(std::string_view(diff).substr(0, i));
      h.feed(std::string_view(diff).substr(i, j - i));
      h.feed(std::string_view(diff).substr(j));
      EXPECT_EQ(h.finish(), whole) << i << "," << j;
    }
}

TEST(StagedDiffHash, HashesGitsStagedDiff) {
  GitRepo repo;  // no commit yet: git still diffs against the empty tree
  ScopedCwd cwd(repo.root());
  EXPECT_EQ(murvel::repository::get_staged_diff_hash(), EMPTY_DIFF_HASH);  // nothing staged
  repo.write("a.txt", "one\r\ntwo\n");
  repo.git({"add", "a.txt"});
  const std::string diff = repo.git({"diff", "--staged"});
  ASSERT_NE(diff.find("\r\n"), std::string::npos);
  const std::string hash = murvel::repository::get_staged_diff_hash();
  EXPECT_EQ(hash, murvel::repository::staged_diff_digest(diff));
  EXPECT_EQ(hash.size(), 64u);
}

TEST(StagedDiffHash, FailingGitIsAnErrorNotTheEmptyDiff) {
  TempDir dir;
  ScopedEnv nosystem("GIT_CONFIG_NOSYSTEM", "1");
  ScopedEnv ceiling("GIT_CEILING_DIRECTORIES", dir.path().parent_path().string());
  ScopedCwd cwd(dir.path());
  EXPECT_THROW(murvel::repository::get_staged_diff_hash(), murvel::repository::StagedDiffError);
}

// Both hashed diffs that can fail (the staged diff, the gate's diff of its
// copy of the index) tell why in one form: the diff git was asked for, then
// the first line of git's complaint.
TEST(StagedDiffHash, FailureNamesTheDiffAndGitsFirstLine) {
  struct Case {
    const char* shown;
    std::string err;
    std::string message;
  };
  const Case cases[] = {
      {"git diff --staged", "fatal: not a git repository\nmore\n",
       "Could not read the staged changes: git diff --staged failed (fatal: not a git repository)"},
      {"git diff", "  \n", "Could not read the staged changes: git diff failed"},
      {"git diff", "", "Could not read the staged changes: git diff failed"},
      {"git diff", "\xff bad\r\n", "Could not read the staged changes: git diff failed (\xef\xbf\xbd bad)"},
  };
  for (const Case& c : cases) {
    murvel::process::Result failed;
    failed.exit_code = 128;
    failed.err = c.err;
    EXPECT_STREQ(murvel::repository::staged_diff_failure(c.shown, failed).what(), c.message.c_str()) << c.err;
  }
}

// The hashed run gives what git printed to the hasher and to the caller's
// reader alike, and leaves git's complaint to the caller.
TEST(StagedDiffHash, HashedRunFeedsTheReaderAndKeepsGitsExit) {
  GitRepo repo;
  repo.write("a.txt", "one\r\n");
  repo.git({"add", "a.txt"});
  murvel::process::Options options;
  options.cwd = repo.root().string();
  std::string seen;
  murvel::repository::HashedDiff diff =
      murvel::repository::run_hashed_diff({"--staged"}, options, [&](std::string_view chunk) { seen += chunk; });
  EXPECT_TRUE(diff.result.ok());
  EXPECT_TRUE(diff.result.out.empty());
  EXPECT_EQ(diff.hash, murvel::repository::staged_diff_digest(seen));
  EXPECT_EQ(diff.hash, murvel::repository::get_staged_diff_hash(repo.root()));

  murvel::repository::HashedDiff refused = murvel::repository::run_hashed_diff({"--no-such-option"}, options);
  EXPECT_FALSE(refused.result.ok());
  EXPECT_FALSE(refused.result.err.empty());
}
