#include "murvel/foundations/skip_marker.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "murvel/core/text.hpp"
#include "support/testing.hpp"

using murvel::testing::GitRepo;
namespace skip_marker = murvel::skip_marker;
namespace text = murvel::text;

namespace {

std::string marker_test_head(const GitRepo& repo) { return text::strip(repo.git({"rev-parse", "HEAD"})); }

}  // namespace

// The marker's lines: each attempt once, "done" lines settle theirs, and
// anything else (an older murvel's two lines too) is passed over.
TEST(SkipMarker, SkipMarkerLinesAreReadAsAttempts) {
  const std::string h(40, 'a'), t(40, 'b'), c(40, 'c'), h2(64, 'd');
  using Attempt = skip_marker::SkipAttempt;
  struct Case {
    std::string name;
    std::string content;
    std::vector<Attempt> attempts;
  };
  const std::vector<Case> cases = {
      {"one with its git", "head " + h + " tree " + t + " git 12 345\n", {{h, t, "12 345", ""}}},
      {"unborn branch, no tree, no git", "head none tree unknown\n", {{"none", "unknown", "", ""}}},
      {"a noted commit", "head " + h + " tree " + t + " git 12 345 commit " + c + "\n", {{h, t, "12 345", c}}},
      {"older two-line form: no attempt", "head " + h + "\ntree " + t + "\n", {}},
      {"settled by its done line",
       "head " + h + " tree " + t + " git 1 2\nhead " + h2 + " tree " + t + " git 3 4\ndone head " + h + " tree " + t +
           " git 1 2\n",
       {{h2, t, "3 4", ""}}},
      {"a done line for another owner settles nothing",
       "head " + h + " tree " + t + "\ndone head " + h + " tree " + t + " git 1 2\n",
       {{h, t, "", ""}}},
      {"twice is once", "head " + h + " tree " + t + "\nhead " + h + " tree " + t + "\n", {{h, t, "", ""}}},
      {"not murvel's",
       "head HEAD tree " + t + "\nhead " + h + " tree " + t + " git x 1\nhead " + h + " tree " + t +
           " git 1 2 commit zz\nhead " + h + "\n\ngarbage\n",
       {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(skip_marker::skip_attempts(c.content), c.attempts);
  }
  // The text written back reads as the same attempts.
  const std::vector<Attempt> attempts = {{h, t, "1 2", ""}, {"none", "unknown", "", ""}, {h, t, "1 2", c}};
  EXPECT_EQ(skip_marker::skip_attempts(skip_marker::skip_marker_text(attempts)), attempts);
}

// The commit an attempt became: one made on its HEAD with its tree (an amend
// of its HEAD too), never an unrelated one; with any tree for the attempt's
// own git, whose index may have changed after the hook.
TEST(SkipMarker, SkipAttemptFindsTheCommitMadeForIt) {
  GitRepo repo;
  repo.write("a.txt", "1\n");
  repo.git({"add", "a.txt"});
  skip_marker::SkipAttempt first = skip_marker::skip_attempt(repo.root());
  EXPECT_EQ(first.head, "none");
  EXPECT_EQ(skip_marker::skip_attempt_commit(repo.root(), first), std::nullopt);  // not made yet
  repo.commit_all("first");
  EXPECT_EQ(skip_marker::skip_attempt_commit(repo.root(), first), marker_test_head(repo));

  repo.write("a.txt", "2\n");
  repo.git({"add", "a.txt"});
  skip_marker::SkipAttempt second = skip_marker::skip_attempt(repo.root());
  EXPECT_EQ(second.head, marker_test_head(repo));
  // The index changes before git makes the commit: its tree is another.
  repo.write("b.txt", "b\n");
  repo.git({"add", "b.txt"});
  repo.git({"commit", "-q", "-m", "second"});
  EXPECT_EQ(skip_marker::skip_attempt_commit(repo.root(), second), std::nullopt);
  EXPECT_EQ(skip_marker::skip_attempt_commit(repo.root(), second, 20, /*any_tree=*/true), marker_test_head(repo));

  // An amend replaces its HEAD: found through HEAD's reflog.
  repo.write("a.txt", "3\n");
  repo.git({"add", "a.txt"});
  skip_marker::SkipAttempt amend = skip_marker::skip_attempt(repo.root());
  repo.git({"commit", "-q", "--amend", "-m", "second, amended"});
  EXPECT_EQ(skip_marker::skip_attempt_commit(repo.root(), amend), marker_test_head(repo));

  // Attempts on a HEAD no commit was made on name nothing.
  skip_marker::SkipAttempt stray{std::string(40, '0'), amend.tree, "", ""};
  EXPECT_EQ(skip_marker::skip_attempt_commit(repo.root(), stray, 20, true), std::nullopt);
}
