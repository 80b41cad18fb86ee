#include "murvel/foundations/handled_record.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/testing.hpp"

using murvel::commit_facts::CommitFacts;
using murvel::testing::GitRepo;
namespace handled_record = murvel::handled_record;
namespace stdfs = std::filesystem;

// The handled-commits note is input like any file: a commit's first entry
// stands, lines that are no entry count for nothing, the note stays bounded,
// and a link in its place is replaced, never written through.
TEST(HandledRecord, TheHandledCommitsNoteKeepsFirstEntriesAndStaysBounded) {
  GitRepo repo;
  repo.write("a.txt", "1\n");
  repo.commit_all("first");
  const stdfs::path note = repo.root() / ".git/murvel-handled";
  const std::string c1(40, '1'), c2(40, '2'), digest(64, 'd');
  repo.write(".git/murvel-handled", c2 + " " + digest + "\n" + "junk line\n" + c1 + " " + std::string(63, 'd') + "\n" +
                                        std::string(40, 'Z') + " none\n");
  handled_record::note_handled(CommitFacts::of(repo.root()), c1, "");
  handled_record::note_handled(CommitFacts::of(repo.root()), c1, digest);  // later: the first one stands
  handled_record::note_handled(CommitFacts::of(repo.root()), c2, "");
  handled_record::note_handled(CommitFacts::of(repo.root()), "not a commit", "");
  const std::map<std::string, std::string> handled = handled_record::handled_commits(CommitFacts::of(repo.root()));
  EXPECT_EQ(handled, (std::map<std::string, std::string>{{c1, ""}, {c2, digest}}));

  for (int i = 0; i < 2000; ++i) {
    std::string id = std::to_string(i);
    handled_record::note_handled(CommitFacts::of(repo.root()), std::string(40 - id.size(), 'a') + id, "");
  }
  EXPECT_LT(stdfs::file_size(note), 40000u);
  EXPECT_EQ(handled_record::handled_commits(CommitFacts::of(repo.root())).count(std::string(36, 'a') + "1999"), 1u);

  murvel::testing::TempDir outside;
  murvel::testing::write_file(outside.path() / "notes.txt", "mine\n");
  stdfs::remove(note);
  stdfs::create_symlink(outside.path() / "notes.txt", note);
  handled_record::note_handled(CommitFacts::of(repo.root()), c1, "");
  EXPECT_EQ(murvel::testing::read_file(outside.path() / "notes.txt"), "mine\n");
  EXPECT_FALSE(stdfs::is_symlink(note));
  EXPECT_EQ(handled_record::handled_commits(CommitFacts::of(repo.root())).count(c1), 1u);
}

// Each commit is the first post-commit step's that takes it: another step's
// entry stands against this one's, this step's own take stands for it, and
// the takes outlast the record being cut to its latest half. They are no
// commits handled.
TEST(HandledRecord, ACommitIsTheFirstStepsThatTakesIt) {
  GitRepo repo;
  repo.write("a.txt", "1\n");
  repo.commit_all("first");
  const CommitFacts facts = CommitFacts::of(repo.root());
  const std::string others(40, '1'), mine(40, '2');
  repo.write(".git/murvel-handled", others + " own 4242-1\n");
  EXPECT_EQ(handled_record::take_commit(facts, others), handled_record::Taken::Anothers);
  EXPECT_EQ(handled_record::take_commit(facts, mine), handled_record::Taken::Mine);
  EXPECT_EQ(handled_record::take_commit(facts, mine), handled_record::Taken::Mine);
  EXPECT_EQ(handled_record::take_commit(facts, "not a commit"), handled_record::Taken::Unknown);
  EXPECT_TRUE(handled_record::handled_commits(facts).empty());

  for (int i = 0; i < 400; ++i) {
    std::string id = std::to_string(i);
    handled_record::note_handled(facts, std::string(40 - id.size(), 'a') + id, "");
  }
  const std::string late(40, '3');
  ASSERT_EQ(handled_record::take_commit(facts, late), handled_record::Taken::Mine);
  for (int i = 400; i < 900; ++i) {
    std::string id = std::to_string(i);
    handled_record::note_handled(facts, std::string(40 - id.size(), 'a') + id, "");
  }
  EXPECT_LT(stdfs::file_size(repo.root() / ".git/murvel-handled"), 40000u);
  EXPECT_EQ(handled_record::taken_commits(facts).count(late), 1u);
  EXPECT_EQ(handled_record::take_commit(facts, late), handled_record::Taken::Mine);
}
