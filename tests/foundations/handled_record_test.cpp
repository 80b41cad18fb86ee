#include "murvel/foundations/handled_record.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "murvel/core/text.hpp"
#include "murvel/foundations/process_facts.hpp"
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

// A commit whose step took it owing its line is untold once that step has
// ended (its pid held by a process of another start) and no process took
// the telling; a step that lives, that /proc cannot judge (another pid
// namespace, a step named as older builds name theirs) or that lost the take
// leaves nothing untold. The telling goes to the first process that takes
// it, and every entry keeps the shape older builds read as a take.
TEST(HandledRecord, ACommitWhoseStepEndedBeforeTellingItIsUntoldUntilOneTakesTheTelling) {
  GitRepo repo;
  repo.write("a.txt", "1\n");
  repo.commit_all("first");
  const CommitFacts facts = CommitFacts::of(repo.root());
  const std::string pid = std::to_string(static_cast<long>(::getpid()));
  const std::optional<std::string> start = murvel::process_facts::process_start(pid);
  const std::optional<std::string> space = murvel::process_facts::pid_namespace();
  if (!start || !space) GTEST_SKIP() << "/proc does not tell";
  const std::string ended = pid + "-1-" + *start + "1-" + *space;  // this pid, another start
  struct Case {
    const char* name;
    std::string lines;  // the record, "C" standing for the commit
    bool untold;
  };
  const std::vector<Case> cases = {
      {"an ended step", "C own " + ended + "\nC own tell-" + ended + "\n", true},
      {"an ended step whose commit was told", "C own " + ended + "\nC own tell-" + ended + "\nC own told-9-9\n", false},
      {"a step that took it without owing", "C own " + ended + "\n", false},
      {"a living step",
       "C own " + pid + "-1-" + *start + "-" + *space + "\nC own tell-" + pid + "-1-" + *start + "-" + *space + "\n",
       false},
      {"a step of another pid namespace", "C own 1-1-1-1\nC own tell-1-1-1-1\n", false},
      {"a step named as older builds name theirs", "C own " + pid + "-1\nC own tell-" + pid + "-1\n", false},
      {"a step that lost the take", "C own 9-9\nC own " + ended + "\nC own tell-" + ended + "\n", false},
  };
  const std::string commit(40, 'c');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    repo.write(".git/murvel-handled", murvel::text::replace_all(c.lines, "C own", commit + " own"));
    EXPECT_EQ(handled_record::untold_commits(facts),
              c.untold ? std::vector<std::string>{commit} : std::vector<std::string>{});
    EXPECT_EQ(handled_record::taken_commits(facts).count(commit), 1u);
  }

  repo.write(".git/murvel-handled", commit + " own " + ended + "\n" + commit + " own tell-" + ended + "\n");
  EXPECT_EQ(handled_record::take_telling(facts, commit), handled_record::Taken::Mine);
  EXPECT_EQ(handled_record::take_telling(facts, commit), handled_record::Taken::Mine);
  EXPECT_TRUE(handled_record::untold_commits(facts).empty());
  EXPECT_EQ(handled_record::take_commit(facts, commit), handled_record::Taken::Anothers);
  const std::string owed(40, 'd');
  EXPECT_EQ(handled_record::take_commit(facts, owed, /*owes_line=*/true), handled_record::Taken::Mine);
  EXPECT_TRUE(handled_record::untold_commits(facts).empty());  // its step, this one, lives
  for (const std::string& line : murvel::text::splitlines(repo.read(".git/murvel-handled"))) {
    const std::vector<std::string> words = murvel::text::split(line, " ");
    ASSERT_EQ(words.size(), 3u) << line;
    EXPECT_EQ(words[1], "own") << line;
  }
}

// A record made where there was none holds every commit ever taken there
// (whole) until it is cut to its latest half; one that is not there took
// nothing; one an older murvel made, without the opening line, may have
// lost entries.
TEST(HandledRecord, ARecordIsWholeFromItsMakingUntilItIsCut) {
  GitRepo repo;
  repo.write("a.txt", "1\n");
  repo.commit_all("first");
  const CommitFacts facts = CommitFacts::of(repo.root());
  const stdfs::path git_dir = repo.root() / ".git";
  EXPECT_TRUE(handled_record::claims_in(git_dir).whole);

  const std::string taken(40, 'b');
  ASSERT_EQ(handled_record::take_telling(facts, taken), handled_record::Taken::Mine);
  handled_record::Claims claims = handled_record::claims_in(git_dir);
  EXPECT_TRUE(claims.whole);
  EXPECT_EQ(claims.taken, (std::set<std::string>{taken}));

  for (int i = 0; i < 1000; ++i) {
    const std::string id = std::to_string(i);
    handled_record::note_handled(facts, std::string(40 - id.size(), 'a') + id, "");
  }
  claims = handled_record::claims_in(git_dir);
  EXPECT_FALSE(claims.whole);
  EXPECT_EQ(claims.taken.count(taken), 0u);  // cut away with the older half

  repo.write(".git/murvel-handled", taken + " own 1-2\n");  // an older murvel's
  EXPECT_FALSE(handled_record::claims_in(git_dir).whole);
}
