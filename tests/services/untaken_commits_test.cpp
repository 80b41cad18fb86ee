// Which commits the runs off the commit road name as taken by no step: every
// checkout's HEAD reflog read against the claim record of that checkout,
// from murvel's first step on, and in a checkout whose record may have lost
// entries, from the oldest commit it still names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "murvel/core/process.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/commit_facts.hpp"
#include "murvel/services/ungated_commit.hpp"
#include "support/testing.hpp"

namespace {

namespace stdfs = std::filesystem;
using murvel::commit_facts::CommitFacts;
using murvel::testing::GitRepo;

// An empty commit made in `dir` by `git commit`, dated `when` (seconds): its name.
std::string commit_at(const stdfs::path& dir, const std::string& message, long when) {
  murvel::process::Options options;
  options.cwd = dir.string();
  options.timeout = murvel::testing::PROGRAM_BOUND;
  options.env_set.emplace_back("GIT_COMMITTER_DATE", std::to_string(when) + " +0000");
  murvel::process::Result made =
      murvel::process::run({"git", "commit", "-q", "--no-verify", "--allow-empty", "-m", message}, options);
  EXPECT_EQ(made.exit_code, 0) << made.err;
  options.env_set.clear();
  return murvel::text::strip(murvel::process::run({"git", "rev-parse", "HEAD"}, options).out);
}

constexpr const char* kWhole = "# whole: no entry cut since this record was made\n";

}  // namespace

// m0 comes before murvel's first step (m1, taken in the main checkout); the
// linked worktree's w1 comes after it, and its step took w2. w1 is named
// when the worktree's record holds all it ever took, and left alone when it
// may have lost entries (an older murvel's record, or a cut one): w1's take
// may be one of them. m0 never is; nor is a commit a step took.
TEST(UntakenCommits, TheRecordOfEachCheckoutBoundsWhatItsReflogCanName) {
  for (const bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "the worktree's record is whole" : "the worktree's record may have lost entries");
    GitRepo repo;
    repo.write("a.txt", "a\n");
    repo.commit_all("seed");
    const long t = 1700000000;
    const std::string m0 = commit_at(repo.root(), "m0", t);
    const std::string m1 = commit_at(repo.root(), "m1", t + 10);
    const stdfs::path tree = repo.home() / "tree";
    repo.git({"worktree", "add", "-q", tree.string()});
    const std::string w1 = commit_at(tree, "w1", t + 20);
    const std::string w2 = commit_at(tree, "w2", t + 30);
    repo.write(".git/murvel-handled", std::string(kWhole) + m1 + " own 1-2\n");
    murvel::testing::write_file(repo.root() / ".git/worktrees/tree/murvel-handled",
                                (whole ? std::string(kWhole) : "") + w2 + " own 3-4\n");

    std::string said;
    for (const stdfs::path& root : {repo.root(), tree})
      for (const std::string& line : murvel::ungated_commit::made_past_steps_lines(CommitFacts::of(root)))
        said += line + "\n";
    EXPECT_EQ(said, whole ? "[murvel] Commit not gated or recorded: " + w1.substr(0, 12) +
                                " was made while git ran none of murvel's blocks (the hooks it runs held none of "
                                "them, or were switched off), or its post-commit step ended before it took it: it "
                                "has no record\n"
                          : "");
    for (const std::string& other : {m0, m1, w2}) EXPECT_EQ(said.find(other.substr(0, 12)), std::string::npos);
  }
}
