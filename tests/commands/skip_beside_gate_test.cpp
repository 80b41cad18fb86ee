// A SKIP_ATTESTATION=1 commit still in its hooks beside gated commits of
// other hands in one checkout: a commit its gate let through is its gate's,
// whatever the skip's HEAD and tree; a commit that stood before the skip
// began is never its commit; and a gate's copy buried under more commits
// than the recent ones is still filed by a sync. Through real git with
// murvel's blocks installed and the shipped murvel.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "commands/gate_fixtures.hpp"
#include "murvel/core/text.hpp"

using murvel::testing::add_to_hook;
using murvel::testing::archive_of;
using murvel::testing::attest;
using murvel::testing::copies_left;
using murvel::testing::GateRepo;
using murvel::testing::head_of;
using murvel::testing::HeldCommit;
using murvel::testing::hold_line;
using murvel::testing::lines_for;
using murvel::testing::said_by;
using murvel::testing::times_in;
using murvel::testing::ToolPath;
namespace stdfs = std::filesystem;

namespace {

std::string skip_words(const std::string& commit) {
  return "commit " + commit.substr(0, 12) + " was made with SKIP_ATTESTATION=1";
}

}  // namespace

// Three hands on one index: agent C's skip waits in the team's slow
// pre-commit step (after murvel's block noted its skip) while agent A
// commits what both staged with A's attestation, so A's commit is made on
// C's HEAD with the very tree C's skip was taken on. A's own step files its
// gate's copy, and no output says A was made with SKIP_ATTESTATION=1: not
// while a human's --no-verify commits land on A before C's git ends (its
// HEAD moved, it makes no commit), nor the sync after.
TEST(SkipBesideGate, AGatedCommitOnTheTreeOfAnotherHandsSkipIsItsGates) {
  for (const int later : {0, 22}) {
    SCOPED_TRACE(std::to_string(later) + " commits of another hand during the skip's hooks");
    GateRepo g;
    g.install_hooks();
    ToolPath path(true);
    add_to_hook(g, "pre-commit", hold_line("HOLD_C"), /*at_end=*/true);
    g.stage("C.js", "c\n");
    g.stage("A.js", "a\n");
    HeldCommit c(g, path, {"git", "commit", "-q", "-m", "C"}, "HOLD_C", {{"SKIP_ATTESTATION", "1"}});
    ASSERT_TRUE(c.reached());

    attest(g, "A's");
    auto a = g.commit(path, {}, "A");
    ASSERT_EQ(a.exit_code, 0) << said_by(a);
    const std::string made_a = head_of(g);
    std::string all = said_by(a);
    for (int i = 0; i < later; ++i) {
      g.stage("h" + std::to_string(i) + ".txt", "h\n");
      auto human = g.run({"git", "commit", "-q", "--no-verify", "-m", "h" + std::to_string(i)}, path);
      ASSERT_EQ(human.exit_code, 0) << said_by(human);
      all += said_by(human);
    }
    const auto& skip = c.release();
    all += said_by(skip);
    EXPECT_NE(skip.exit_code, 0) << "C's git made a commit: " << said_by(skip);
    all += said_by(g.murvel({"sync"}));

    EXPECT_EQ(times_in(all, skip_words(made_a)), 0) << all;
    EXPECT_EQ(times_in(said_by(a), "Attestation archived for commit " + made_a.substr(0, 12)), 1) << said_by(a);
    ASSERT_TRUE(g.repo.exists(archive_of(made_a))) << all;
    EXPECT_NE(g.repo.read(archive_of(made_a)).find("note: A's"), std::string::npos);
    EXPECT_EQ(lines_for(g, made_a), std::make_pair(1, 0)) << all;
    EXPECT_EQ(copies_left(g), 0) << all;
  }
}

// A --no-verify commit x, a skip begun on x with nothing staged (its tree is
// x's own), and a no-op `git commit --amend --no-edit` in the same second,
// which makes x again: x stood before the skip began, so no skip made it.
// The amend's step files the amend's attestation under x, and says so
// without calling x an amend of itself.
TEST(SkipBesideGate, ACommitMadeAgainOnTheHeadASkipBeganOnIsNoSkip) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(true);
  add_to_hook(g, "pre-commit", hold_line("HOLD_S"), /*at_end=*/true);
  const std::string second = std::to_string(std::time(nullptr)) + " +0000";
  const std::map<std::string, std::string> dated = {{"GIT_AUTHOR_DATE", second}, {"GIT_COMMITTER_DATE", second}};
  g.stage("h.txt", "the human's\n");
  auto human = g.run({"git", "commit", "-q", "--no-verify", "-m", "x"}, path, dated);
  ASSERT_EQ(human.exit_code, 0) << said_by(human);
  const std::string made_x = head_of(g);

  std::map<std::string, std::string> skip_env = dated;
  skip_env["SKIP_ATTESTATION"] = "1";
  HeldCommit skip(g, path, {"git", "commit", "-q", "-m", "s"}, "HOLD_S", skip_env);
  ASSERT_TRUE(skip.reached());
  attest(g, "the amend");
  std::map<std::string, std::string> agent = dated;
  agent["CLAUDECODE"] = "1";
  auto amend = g.run({"git", "commit", "-q", "--amend", "--no-edit"}, path, agent);
  ASSERT_EQ(amend.exit_code, 0) << said_by(amend);
  ASSERT_EQ(head_of(g), made_x) << "the amend made another commit";
  const std::string said_a = said_by(amend);
  const std::string all = said_by(human) + said_a + said_by(skip.release()) + said_by(g.murvel({"sync"}));

  EXPECT_EQ(times_in(all, skip_words(made_x)), 0) << all;
  EXPECT_EQ(lines_for(g, made_x), std::make_pair(1, 0)) << all;
  ASSERT_TRUE(g.repo.exists(archive_of(made_x))) << all;
  EXPECT_NE(g.repo.read(archive_of(made_x)).find("note: the amend"), std::string::npos);
  EXPECT_EQ(times_in(said_a, "Attestation archived for commit " + made_x.substr(0, 12)), 1) << said_a;
  EXPECT_EQ(times_in(all, "(amending " + made_x.substr(0, 12)), 0) << all;
}

// A gated commit whose post-commit step never ran (the hook was away), under
// more commits than a step looks at, made with the hooks away too: the next
// sync files its gate's copy under it all the same.
TEST(SkipBesideGate, AGateCopyBuriedUnderManyCommitsIsFiledBySync) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(true);
  const stdfs::path hook = g.root() / ".git/hooks/post-commit";
  const stdfs::path away = g.root() / ".git/hooks/post-commit.away";
  stdfs::rename(hook, away);
  g.stage("a.txt", "a\n");
  attest(g, "a");
  auto a = g.commit(path, {}, "a");
  ASSERT_EQ(a.exit_code, 0) << said_by(a);
  const std::string made_a = head_of(g);
  ASSERT_EQ(copies_left(g), 1);
  for (int i = 0; i < 25; ++i) {
    g.stage("h" + std::to_string(i) + ".txt", "h\n");
    auto human = g.run({"git", "commit", "-q", "--no-verify", "-m", "h" + std::to_string(i)}, path);
    ASSERT_EQ(human.exit_code, 0) << said_by(human);
  }
  stdfs::rename(away, hook);

  const std::string said = said_by(g.murvel({"sync"}));
  EXPECT_EQ(times_in(said, "Attestation archived for commit " + made_a.substr(0, 12)), 1) << said;
  ASSERT_TRUE(g.repo.exists(archive_of(made_a))) << said;
  EXPECT_NE(g.repo.read(archive_of(made_a)).find("note: a"), std::string::npos);
  EXPECT_EQ(lines_for(g, made_a), std::make_pair(1, 0)) << said;
  EXPECT_EQ(copies_left(g), 0) << said;
}
