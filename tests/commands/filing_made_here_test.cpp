// One attestation, one commit, made in this repository: a gate's copy or
// the pending attestation is never filed under a commit that came in from
// another clone with the same change, and what a gate let through for a
// commit git never made, or made again, does not wait for ever. Through
// real git with murvel's blocks installed and the shipped murvel.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <stdexcept>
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
using murvel::testing::TempDir;
using murvel::testing::times_in;
using murvel::testing::ToolPath;
namespace stdfs = std::filesystem;

namespace {

const char* const kMadeHerePending = ".murvel/.commit-attestation.yaml";

// A teammate's clone of `g`, reset to `base`: `twin` commits the change
// f.txt holds here, on `base` (the same tree as the agent's commit), then
// `more` commits of its own, each dated a second apart after now, so that
// git lists them before the agent's commit. Returns the twin commit.
std::string teammate_commits(const GateRepo& g, const ToolPath& path, const stdfs::path& clone, const std::string& base,
                             int more) {
  g.repo.git({"clone", "-q", g.root().string(), clone.string()});
  const std::time_t now = std::time(nullptr);
  int made = 0;
  auto team = [&](const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> argv{
        "git", "-C", clone.string(), "-c", "user.name=Team", "-c", "user.email=team@example.com"};
    argv.insert(argv.end(), args.begin(), args.end());
    murvel::process::Result r = g.run(argv, path, env);
    if (!r.ok()) throw std::runtime_error("the teammate's git failed: " + r.err);
    return r.out;
  };
  auto commit = [&](const std::string& file, const std::string& content, const std::string& message) {
    murvel::testing::write_file(clone / file, content);
    team({"add", file});
    const std::string date = std::to_string(now + 10 + made++) + " +0000";
    team({"commit", "-q", "-m", message}, {{"GIT_AUTHOR_DATE", date}, {"GIT_COMMITTER_DATE", date}});
  };
  team({"reset", "-q", "--hard", base});
  commit("f.txt", "the feature\n", "feat: f");
  const std::string twin = murvel::text::strip(team({"rev-parse", "HEAD"}));
  for (int i = 0; i < more; ++i) commit("t" + std::to_string(i) + ".txt", "t\n", "team " + std::to_string(i));
  return twin;
}

}  // namespace

// The agent's gated commit G, and a teammate's commit of the very change on
// G's parent (the same tree) pulled in with more: while G's post-commit
// step waits behind the team's slow notifier, or when it never runs and
// more commits than a step looks at were pulled. Only G, made here, takes
// the agent's attestation; the teammate's commit takes none.
TEST(FilingMadeHere, ATeammatesTwinPulledInTakesNoRecord) {
  struct Case {
    const char* name;
    bool step_runs;  // G's post-commit step runs (after the pull), or never
    int pulled;      // the teammate's commits after the twin
  };
  for (const Case& c : {Case{"the notifier held while 5 more are pulled", true, 5},
                        Case{"G's step never runs, 30 more pulled", false, 30}}) {
    SCOPED_TRACE(c.name);
    GateRepo g;
    g.install_hooks();
    ToolPath path(true);
    add_to_hook(g, "post-commit", hold_line("HOLD_NOTIFIER"), /*at_end=*/false);
    TempDir elsewhere;
    const stdfs::path clone = elsewhere.path() / "team";
    const std::string base = head_of(g);
    const std::vector<std::string> pull{"git", "pull", "-q", "--no-rebase", "--no-edit", clone.string(), "main"};
    std::string twin;

    g.stage("f.txt", "the feature\n");
    attest(g, "the agent's");
    std::string all, made_g;
    if (c.step_runs) {
      HeldCommit gc(g, path, {"git", "commit", "-q", "-m", "feat: f"}, "HOLD_NOTIFIER");
      ASSERT_TRUE(gc.reached());
      made_g = head_of(g);
      twin = teammate_commits(g, path, clone, base, c.pulled);
      auto pulled = g.run(pull, path);
      ASSERT_EQ(pulled.exit_code, 0) << said_by(pulled);
      all += said_by(gc.release());
    } else {
      const stdfs::path hook = g.root() / ".git/hooks/post-commit";
      const stdfs::path away = g.root() / ".git/hooks/post-commit.away";
      stdfs::rename(hook, away);
      auto gated = g.commit(path, {}, "feat: f");
      ASSERT_EQ(gated.exit_code, 0) << said_by(gated);
      made_g = head_of(g);
      twin = teammate_commits(g, path, clone, base, c.pulled);
      auto pulled = g.run(pull, path);
      ASSERT_EQ(pulled.exit_code, 0) << said_by(pulled);
      stdfs::rename(away, hook);
    }
    ASSERT_NE(made_g, twin);
    g.stage("h.txt", "the human's\n");
    auto human = g.run({"git", "commit", "-q", "--no-verify", "-m", "h"}, path);
    ASSERT_EQ(human.exit_code, 0) << said_by(human);
    all += said_by(human) + said_by(g.murvel({"sync"})) + said_by(g.murvel({"sync"}));

    EXPECT_TRUE(g.repo.exists(archive_of(made_g))) << all;
    if (g.repo.exists(archive_of(made_g))) {
      EXPECT_NE(g.repo.read(archive_of(made_g)).find("note: the agent's"), std::string::npos);
    }
    EXPECT_EQ(lines_for(g, made_g), std::make_pair(1, 0)) << all;
    EXPECT_FALSE(g.repo.exists(archive_of(twin))) << all;
    EXPECT_EQ(lines_for(g, twin), std::make_pair(0, 0)) << all;
    EXPECT_EQ(times_in(all, "Attestation archived for commit " + made_g.substr(0, 12)), 1) << all;
    EXPECT_FALSE(g.repo.exists(kMadeHerePending)) << all;
    EXPECT_EQ(copies_left(g), 0) << all;
  }
}

// An agent's gate lets its change through, and while its commit waits in
// the team's slow pre-commit step a human commits that change with a file
// of their own (--no-verify): the agent's git then finds nothing to commit.
// Its gate's copy goes once that git has ended, also where the agent's next
// gate ran on the human's commit: no sync names it again and again.
TEST(FilingMadeHere, ACopyWhoseGitFoundNothingToCommitIsNotNamedAgain) {
  for (const bool next_gate : {false, true}) {
    SCOPED_TRACE(next_gate ? "the agent's next gate ran on the human's commit" : "no later gate");
    GateRepo g;
    g.install_hooks();
    ToolPath path(true);
    add_to_hook(g, "pre-commit", hold_line("HOLD_AGENT"), /*at_end=*/true);
    g.stage("a.txt", "the agent's\n");
    attest(g, "the agent's");
    HeldCommit agent(g, path, {"git", "commit", "-q", "-m", "a"}, "HOLD_AGENT");
    ASSERT_TRUE(agent.reached());
    g.stage("h.txt", "the human's\n");
    auto human = g.run({"git", "commit", "-q", "--no-verify", "-m", "h"}, path);
    ASSERT_EQ(human.exit_code, 0) << said_by(human);
    const std::string made_h = head_of(g);
    const auto& nothing = agent.release();
    ASSERT_NE(nothing.exit_code, 0) << said_by(nothing);
    ASSERT_EQ(head_of(g), made_h);
    std::string all = said_by(human) + said_by(nothing);
    if (next_gate) {
      g.stage("b.txt", "the agent's next\n");
      attest(g, "the next");
      auto next = g.commit(path, {}, "b");
      ASSERT_EQ(next.exit_code, 0) << said_by(next);
      all += said_by(next);
    }
    const std::string first = said_by(g.murvel({"sync"}));
    const std::string second = said_by(g.murvel({"sync"}));

    EXPECT_EQ(second.find("is filed under no commit"), std::string::npos) << all << first << second;
    EXPECT_LE(times_in(all + first, "is filed under no commit"), 1) << all << first;
    EXPECT_EQ(copies_left(g), 0) << all << first << second;
    EXPECT_FALSE(g.repo.exists(archive_of(made_h))) << all << first << second;
  }
}

// A gated commit G whose post-commit step waits behind the team's slow
// notifier while a human makes more commits on it than a step looks at:
// G's own step files G, its own commit, under its gate's copy.
TEST(FilingMadeHere, ALateStepFilesItsOwnCommitUnderManyOthers) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(true);
  add_to_hook(g, "post-commit", hold_line("HOLD_NOTIFIER"), /*at_end=*/false);
  g.stage("f.txt", "the feature\n");
  attest(g, "the agent's");
  HeldCommit gc(g, path, {"git", "commit", "-q", "-m", "feat: f"}, "HOLD_NOTIFIER");
  ASSERT_TRUE(gc.reached());
  const std::string made_g = head_of(g);
  for (int i = 0; i < 21; ++i) {
    g.stage("h" + std::to_string(i) + ".txt", "h\n");
    // With the hooks off: their own steps are not what this is about.
    auto human = g.run({"git", "-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", "h" + std::to_string(i)}, path);
    ASSERT_EQ(human.exit_code, 0) << said_by(human);
  }
  const std::string said = said_by(gc.release());

  EXPECT_EQ(times_in(said, "Attestation archived for commit " + made_g.substr(0, 12)), 1) << said;
  EXPECT_EQ(said.find("No attestation saved for this commit (" + made_g.substr(0, 12)), std::string::npos) << said;
  ASSERT_TRUE(g.repo.exists(archive_of(made_g))) << said;
  EXPECT_NE(g.repo.read(archive_of(made_g)).find("note: the agent's"), std::string::npos);
  EXPECT_EQ(lines_for(g, made_g), std::make_pair(1, 0)) << said;
  EXPECT_FALSE(g.repo.exists(kMadeHerePending)) << said;
}

// A no-op `git commit --amend --no-edit` right after a gated commit X, in
// its second, with the empty change attested: git makes X again. X keeps
// its own record, and the amend's attestation does not wait for ever: no
// later sync says it stays there for its commit.
TEST(FilingMadeHere, ANoOpAmendOfAGatedCommitLeavesNothingWaiting) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(true);
  const std::string second = std::to_string(std::time(nullptr)) + " +0000";
  const std::map<std::string, std::string> dated = {{"GIT_AUTHOR_DATE", second}, {"GIT_COMMITTER_DATE", second}};
  g.stage("x.txt", "the agent's\n");
  attest(g, "x");
  auto x = g.run({"git", "commit", "-q", "-m", "x"}, path, dated);
  ASSERT_EQ(x.exit_code, 0) << said_by(x);
  const std::string made_x = head_of(g);
  ASSERT_TRUE(g.repo.exists(archive_of(made_x))) << said_by(x);
  attest(g, "the amend");
  auto amend = g.run({"git", "commit", "-q", "--amend", "--no-edit"}, path, dated);
  ASSERT_EQ(amend.exit_code, 0) << said_by(amend);
  ASSERT_EQ(head_of(g), made_x) << "the amend made another commit";
  const std::string later = said_by(g.murvel({"sync"})) + said_by(g.murvel({"sync"}));

  EXPECT_EQ(later.find("Nothing archived"), std::string::npos) << said_by(amend) << later;
  EXPECT_FALSE(g.repo.exists(kMadeHerePending)) << said_by(amend) << later;
  EXPECT_NE(g.repo.read(archive_of(made_x)).find("note: x"), std::string::npos);
  EXPECT_EQ(lines_for(g, made_x), std::make_pair(1, 0)) << said_by(amend) << later;
  EXPECT_EQ(copies_left(g), 0) << said_by(amend) << later;
}

// One attestation, one commit. A gate's copy whose step never ran fits two
// commits made here (the same change committed again on the same HEAD on
// another branch, then merged): a sync files it under one and names the
// other as left without a record.
TEST(FilingMadeHere, ACopyThatFitsTwoCommitsIsFiledUnderOne) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(true);
  const std::string base = head_of(g);
  const stdfs::path hook = g.root() / ".git/hooks/post-commit";
  const stdfs::path away = g.root() / ".git/hooks/post-commit.away";
  stdfs::rename(hook, away);
  const std::time_t now = std::time(nullptr);
  auto dated = [&](int seconds) {
    const std::string at = std::to_string(now + seconds) + " +0000";
    return std::map<std::string, std::string>{{"GIT_AUTHOR_DATE", at}, {"GIT_COMMITTER_DATE", at}};
  };
  g.stage("f.txt", "the feature\n");
  attest(g, "the agent's");
  auto gated = g.commit(path, dated(0), "feat: f");
  ASSERT_EQ(gated.exit_code, 0) << said_by(gated);
  const std::string made_g = head_of(g);
  g.repo.git({"checkout", "-q", "-b", "other", base});
  g.stage("f.txt", "the feature\n");
  auto again = g.run({"git", "commit", "-q", "--no-verify", "-m", "feat: f again"}, path, dated(1));
  ASSERT_EQ(again.exit_code, 0) << said_by(again);
  const std::string made_again = head_of(g);
  ASSERT_NE(made_g, made_again);
  auto merged = g.run({"git", "merge", "-q", "--no-edit", "main"}, path, dated(2));
  ASSERT_EQ(merged.exit_code, 0) << said_by(merged);
  stdfs::rename(away, hook);

  const std::string said = said_by(g.murvel({"sync"}));
  EXPECT_EQ(times_in(said, "Attestation archived for commit "), 1) << said;
  EXPECT_NE(g.repo.exists(archive_of(made_g)), g.repo.exists(archive_of(made_again))) << said;
  const std::string left = g.repo.exists(archive_of(made_g)) ? made_again : made_g;
  EXPECT_EQ(times_in(said, "Commit " + left.substr(0, 12) + " is left without a record"), 1) << said;
  EXPECT_EQ(copies_left(g), 0) << said;
}

// A pending attestation filed under the commit of its change, made on
// another HEAD than the gate (run by hand) saw, takes that gate's copy of
// it along: a later commit of that HEAD and tree takes nothing of it.
TEST(FilingMadeHere, APendingAttestationFiledTakesItsGateCopyAlong) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(true);
  const std::string base = head_of(g);
  g.stage("f.txt", "the feature\n");
  attest(g, "the agent's");
  auto checked = g.murvel({"check"});
  ASSERT_EQ(checked.exit_code, 0) << said_by(checked);
  ASSERT_EQ(copies_left(g), 1) << said_by(checked);
  g.stage("x.txt", "another\n");
  auto other = g.run({"git", "commit", "-q", "--no-verify", "-m", "x", "--", "x.txt"}, path);
  ASSERT_EQ(other.exit_code, 0) << said_by(other);
  auto change = g.run({"git", "commit", "-q", "--no-verify", "-m", "f"}, path);
  ASSERT_EQ(change.exit_code, 0) << said_by(change);
  const std::string made_c = head_of(g);
  ASSERT_TRUE(g.repo.exists(archive_of(made_c))) << said_by(other) << said_by(change);
  EXPECT_EQ(copies_left(g), 0) << said_by(change);

  g.repo.git({"reset", "-q", "--hard", base});
  g.stage("f.txt", "the feature\n");
  auto later = g.run({"git", "commit", "-q", "--no-verify", "-m", "f once more"}, path);
  ASSERT_EQ(later.exit_code, 0) << said_by(later);
  const std::string made_later = head_of(g);
  const std::string said = said_by(later) + said_by(g.murvel({"sync"}));
  EXPECT_FALSE(g.repo.exists(archive_of(made_later))) << said;
  EXPECT_EQ(lines_for(g, made_later), std::make_pair(0, 0)) << said;
}
