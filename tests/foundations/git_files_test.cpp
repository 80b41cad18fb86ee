#include "murvel/foundations/git_files.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "murvel/core/text.hpp"
#include "support/testing.hpp"

using murvel::testing::GitRepo;
namespace git_files = murvel::git_files;
namespace text = murvel::text;
namespace stdfs = std::filesystem;

namespace {

std::string head_of(const GitRepo& repo) { return text::strip(repo.git({"rev-parse", "HEAD"})); }

// A change staged and the gate's note written for it, as the pre-commit gate
// leaves them just before git makes the commit.
void stage_and_note(const GitRepo& repo, const std::string& content, const std::string& hash = "h1") {
  repo.write("a.txt", content);
  repo.git({"add", "a.txt"});
  git_files::note_attested(repo.root(), hash);
}

}  // namespace

TEST(GitFiles, HeadAndItsLastMoveAsGitSeesThem) {
  GitRepo repo;
  EXPECT_EQ(git_files::head_commit(repo.root()), std::nullopt);  // unborn branch
  repo.write("a.txt", "1\n");
  repo.commit_all("first");
  const std::string first = head_of(repo);
  EXPECT_EQ(git_files::head_commit(repo.root()), first);
  repo.write("a.txt", "2\n");
  repo.commit_all("second");
  auto move = git_files::last_head_move(repo.root());
  ASSERT_TRUE(move);
  EXPECT_EQ(move->from, first);
  EXPECT_EQ(move->to, head_of(repo));
  EXPECT_EQ(move->message, "commit: second");

  repo.git({"checkout", "-q", "--detach"});
  EXPECT_EQ(git_files::head_commit(repo.root()), head_of(repo));
  repo.git({"checkout", "-q", "-"});
  // A ref only in packed-refs is read there; a reflog whose last line is
  // longer than what is read of it: git is asked instead.
  repo.git({"pack-refs", "--all"});
  EXPECT_EQ(git_files::head_commit(repo.root()), head_of(repo));
  repo.write("a.txt", "3\n");
  repo.commit_all(std::string(10000, 'x'));
  EXPECT_EQ(git_files::last_head_move(repo.root()), std::nullopt);
}

// The commit a pending attestation belongs to is read from the files only
// when they show the very commit the gate let through; every other history
// goes to the search by diff.
TEST(GitFiles, AttestedCommitOnlyForThePlainCommitTheGateSaw) {
  struct Case {
    std::string name;
    std::function<void(const GitRepo&)> after_seed;  // ends with HEAD where the sync looks
    std::string hash;                                // the pending attestation's hash
    bool found;
  };
  const std::vector<Case> cases = {
      {"plain commit",
       [](const GitRepo& r) {
         stage_and_note(r, "2\n");
         r.git({"commit", "-q", "-m", "c"});
       },
       "h1", true},
      {"another hash pending",
       [](const GitRepo& r) {
         stage_and_note(r, "2\n");
         r.git({"commit", "-q", "-m", "c"});
       },
       "h2", false},
      {"amended",
       [](const GitRepo& r) {
         stage_and_note(r, "2\n");
         r.git({"commit", "-q", "--amend", "-m", "c"});
       },
       "h1", false},
      {"HEAD moved on since",
       [](const GitRepo& r) {
         stage_and_note(r, "2\n");
         r.git({"commit", "-q", "-m", "c"});
         r.write("b.txt", "x\n");
         r.commit_all("next");
       },
       "h1", false},
      {"reset back after the commit",
       [](const GitRepo& r) {
         stage_and_note(r, "2\n");
         r.git({"commit", "-q", "-m", "c"});
         r.git({"reset", "-q", "--soft", "HEAD~1"});
       },
       "h1", false},
      {"another commit made past the gate on the same HEAD",
       [](const GitRepo& r) {
         stage_and_note(r, "2\n");
         r.write("b.txt", "unrelated\n");
         r.git({"add", "b.txt"});
         r.git({"commit", "-q", "--no-verify", "-m", "other"});
       },
       "h1", false},
      {"no note",
       [](const GitRepo& r) {
         r.write("a.txt", "2\n");
         r.commit_all("c");
       },
       "h1", false},
      {"note from before an earlier commit",
       [](const GitRepo& r) {
         git_files::note_attested(r.root(), "h1");
         r.write("b.txt", "x\n");
         r.commit_all("skipped");
         r.write("a.txt", "2\n");
         r.commit_all("c");
       },
       "h1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GitRepo repo;
    repo.write("a.txt", "1\n");
    repo.commit_all("seed");
    c.after_seed(repo);
    std::optional<std::string> found = git_files::attested_commit(repo.root(), c.hash);
    if (c.found) {
      EXPECT_EQ(found, head_of(repo));
    } else {
      EXPECT_EQ(found, std::nullopt);
    }
  }
}
