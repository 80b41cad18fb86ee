// What a commit's post-commit step says of it: one line, naming where its
// attestation really is, whatever raced with the commit; and the step finds
// its commit where HEAD's reflog cannot tell (git keeps none, or its last
// line is a long subject). Through real git with murvel's blocks installed
// and the shipped murvel.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commands/gate_fixtures.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/file_lock.hpp"
#include "murvel/foundations/paths.hpp"

using murvel::testing::add_to_hook;
using murvel::testing::archive_of;
using murvel::testing::attest;
using murvel::testing::GateRepo;
using murvel::testing::head_of;
using murvel::testing::HeldCommit;
using murvel::testing::hold_line;
using murvel::testing::hold_reached;
using murvel::testing::said_by;
using murvel::testing::TempDir;
using murvel::testing::times_in;
using murvel::testing::ToolPath;
namespace stdfs = std::filesystem;
namespace text = murvel::text;

namespace {

// The lines that tell what became of a commit's attestation.
int verdicts(const std::string& said) {
  int n = 0;
  for (const std::string& line : text::splitlines(said))
    for (const char* kind : {"Nothing archived", "No attestation saved", "Commit not gated", "Attestation saved",
                             "saved locally", "saved and uploaded"})
      if (line.find(kind) != std::string::npos) {
        ++n;
        break;
      }
  return n;
}

// The line a commit no gate ran for gets.
std::string not_gated_line(const std::string& commit) {
  return "[murvel] Commit not gated: no gate of murvel's ran for " + commit.substr(0, 12);
}

const char* const kPending = ".murvel/.commit-attestation.yaml";

}  // namespace

// A hook line after murvel's gate stages another file, so the commit holds
// another tree than its gate let through: the step says so in one line and
// names where the attestation is, the pending file only while it still
// holds it (here another session's `murvel attest` may replace it first).
TEST(StepLines, ACommitWhoseTreeChangedNamesWhereItsAttestationIs) {
  struct Case {
    const char* name;
    bool replaced;
  };
  for (const Case& c : {Case{"the pending file still holds it", false}, Case{"the pending file replaced", true}}) {
    SCOPED_TRACE(c.name);
    GateRepo g;
    g.install_hooks();
    ToolPath path(true);
    add_to_hook(g, "pre-commit", "git add extra.txt", /*at_end=*/true);
    if (c.replaced)
      add_to_hook(g, "pre-commit", "sed -i 's/^note: .*/note: another session/' " + std::string(kPending),
                  /*at_end=*/true);
    g.stage("b.txt", "b\n");
    attest(g, "b");
    g.repo.write("extra.txt", "extra\n");
    auto made = g.commit(path);
    ASSERT_EQ(made.exit_code, 0) << said_by(made);
    const std::string said = said_by(made);
    EXPECT_EQ(verdicts(said), 1) << said;
    EXPECT_EQ(times_in(said, "[murvel] No attestation saved for this commit (" + head_of(g).substr(0, 12) + ")"), 1)
        << said;
    EXPECT_NE(said.find("its gate let through stays in .git/murvel-attested.d/"), std::string::npos) << said;
    EXPECT_EQ(said.find(kPending) != std::string::npos, !c.replaced) << said;
    EXPECT_FALSE(g.repo.exists(archive_of(head_of(g))));
  }
}

// The gate's copy that a tree-changed line says stays is not forgotten: a
// sync by hand names it again, with the commit whose tree is not the one its
// gate let through, also once another commit landed on that one. It is never
// filed under that commit.
TEST(StepLines, TheCopyATreeChangedLineKeepsIsNamedAgainBySync) {
  for (bool landed : {false, true}) {
    SCOPED_TRACE(landed ? "another commit landed on it" : "it is HEAD");
    GateRepo g;
    g.install_hooks();
    ToolPath path(true);
    add_to_hook(g, "pre-commit", "if [ -n \"$ALSO\" ]; then git add extra.txt; fi", /*at_end=*/true);
    g.stage("b.txt", "b\n");
    attest(g, "b");
    g.repo.write("extra.txt", "extra\n");
    ASSERT_EQ(g.commit(path, {{"ALSO", "1"}}).exit_code, 0);
    const std::string b = head_of(g);
    std::vector<stdfs::path> copies;
    for (const auto& e : stdfs::directory_iterator(g.root() / ".git/murvel-attested.d"))
      if (e.path().extension() == ".yaml") copies.push_back(e.path());
    ASSERT_EQ(copies.size(), 1u);
    if (landed) {
      g.stage("c.txt", "c\n");
      ASSERT_EQ(g.run({"git", "commit", "-q", "--no-verify", "-m", "c"}, path).exit_code, 0);
    }

    auto sync = g.murvel({"sync"});
    const std::string said = said_by(sync);
    const std::string named = ".git/murvel-attested.d/" + copies[0].filename().string();
    EXPECT_EQ(times_in(said, named), 1) << said;
    EXPECT_NE(said.find("commit " + b.substr(0, 12) + ", made on the HEAD its gate ran on, holds another tree"),
              std::string::npos)
        << said;
    EXPECT_TRUE(stdfs::exists(copies[0])) << said;
    EXPECT_FALSE(g.repo.exists(archive_of(b))) << said;
    // While it is HEAD, the pending file's line says when the index changed:
    // murvel's block runs last in the pre-commit hook, so after the gate.
    if (!landed) {
      EXPECT_EQ(times_in(said, "(the index changed after the gate ran, or the commit went past it)"), 1) << said;
    }
  }
}

// An agent's gated commit waits in its pre-commit hook after murvel's gate
// while the human's `git commit --no-verify` takes HEAD: the human's commit
// says once that no gate ran for it, nothing of the agent's gate's tree.
TEST(StepLines, TheCommitThatWonTheRaceForHeadHasOneLine) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(true);
  add_to_hook(g, "pre-commit", hold_line(), /*at_end=*/true);
  TempDir holds;
  const stdfs::path hold = holds.path() / "a";
  murvel::testing::write_file(hold, "");
  g.stage("a.txt", "a\n");
  attest(g, "a");
  murvel::process::Result agent;
  std::thread a([&] { agent = g.run({"git", "commit", "-q", "-m", "a"}, path, {{"HOLD", hold.string()}}); });
  const bool held = hold_reached(hold);
  g.stage("c.txt", "c\n");
  auto human = g.run({"git", "commit", "-q", "--no-verify", "-m", "c"}, path);
  const std::string won = head_of(g);
  stdfs::remove(hold);
  a.join();
  ASSERT_TRUE(held);
  ASSERT_EQ(human.exit_code, 0) << said_by(human);
  const std::string said = said_by(human);
  EXPECT_EQ(verdicts(said), 1) << said;
  EXPECT_EQ(times_in(said, "[murvel] Commit not gated: no gate of murvel's ran for " + won.substr(0, 12)), 1) << said;
  EXPECT_EQ(said.find("the gate let through"), std::string::npos) << said;
}

// Each commit a rebase picks while an attestation waits for a later commit
// has one line: no gate ran for it.
TEST(StepLines, EachRebasePickHasOneLine) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(true);
  const std::string base = head_of(g);
  g.repo.git({"checkout", "-q", "-b", "side"});
  for (const char* name : {"s1.txt", "s2.txt"}) {
    g.stage(name, "s\n");
    g.repo.git({"commit", "-q", "--no-verify", "-m", name});
  }
  g.repo.git({"checkout", "-q", "--detach", base});
  g.stage("m.txt", "m\n");
  g.repo.git({"commit", "-q", "--no-verify", "-m", "m"});
  const std::string onto = head_of(g);
  g.repo.git({"checkout", "-q", "side"});
  g.stage("w.txt", "w\n");
  attest(g, "for a later commit");
  g.repo.git({"reset", "-q", "w.txt"});

  auto rebase = g.run({"git", "rebase", onto}, path);
  ASSERT_EQ(rebase.exit_code, 0) << said_by(rebase);
  const std::string said = said_by(rebase);
  EXPECT_EQ(verdicts(said), 2) << said;
  EXPECT_EQ(times_in(said, "[murvel] Commit not gated: git made "), 2) << said;
  EXPECT_TRUE(g.repo.exists(kPending));
}

// Where HEAD's reflog cannot tell the step's commit (git keeps none, or its
// last line is a one-line subject longer than 8 KiB), a `git commit
// --no-verify` still says once that no gate ran for it.
TEST(StepLines, ACommitNoGateRanForIsToldWithoutAReflogThatTells) {
  struct Case {
    const char* name;
    bool reflog;
    std::string subject;
  };
  const std::vector<Case> cases = {
      {"no reflog", false, "x"},
      {"a subject longer than 8 KiB", true, std::string(9000, 's')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GateRepo g;
    g.install_hooks();
    ToolPath path(true);
    if (!c.reflog) {
      g.repo.git({"config", "core.logAllRefUpdates", "false"});
      stdfs::remove_all(g.root() / ".git/logs");
    }
    g.stage("x.txt", "x\n");
    auto made = g.run({"git", "commit", "-q", "--no-verify", "-m", c.subject}, path);
    ASSERT_EQ(made.exit_code, 0) << said_by(made);
    const std::string said = said_by(made);
    EXPECT_EQ(verdicts(said), 1) << said;
    EXPECT_EQ(times_in(said, "[murvel] Commit not gated: no gate of murvel's ran for " + head_of(g).substr(0, 12)), 1)
        << said;
  }
}

// Without a reflog, a gated `git commit --amend` is filed under the amend,
// as the change staged on the commit it replaced.
TEST(StepLines, AGatedAmendWithoutAReflogIsFiledUnderTheAmend) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(true);
  g.repo.git({"config", "core.logAllRefUpdates", "false"});
  stdfs::remove_all(g.root() / ".git/logs");
  g.stage("a.txt", "a\n");
  attest(g, "a");
  ASSERT_EQ(g.commit(path).exit_code, 0);
  const std::string first = head_of(g);
  g.stage("a.txt", "a, amended\n");
  attest(g, "amended");
  auto amend = g.run({"git", "commit", "-q", "--amend", "-m", "a, amended"}, path);
  ASSERT_EQ(amend.exit_code, 0) << said_by(amend);
  const std::string amended = head_of(g);
  const std::string said = said_by(amend);
  ASSERT_TRUE(g.repo.exists(archive_of(amended))) << said;
  EXPECT_NE(g.repo.read(archive_of(amended)).find("note: amended"), std::string::npos);
  EXPECT_NE(said.find("Attestation archived for commit " + amended.substr(0, 12) + " (amending " + first.substr(0, 12)),
            std::string::npos)
      << said;
  EXPECT_EQ(verdicts(said), 1) << said;
  EXPECT_FALSE(g.repo.exists(kPending));
}

// Without a reflog, a `SKIP_ATTESTATION=1 git commit --amend` is logged as
// skipped under the amend, and its step says nothing of an ungated commit.
TEST(StepLines, ASkippedAmendWithoutAReflogIsLoggedUnderTheAmend) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(true);
  g.repo.git({"config", "core.logAllRefUpdates", "false"});
  stdfs::remove_all(g.root() / ".git/logs");
  g.stage("a.txt", "a\n");
  ASSERT_EQ(g.commit(path, {{"SKIP_ATTESTATION", "1"}}).exit_code, 0);
  g.stage("a.txt", "a, amended\n");
  auto amend = g.run({"git", "commit", "-q", "--amend", "-m", "a, amended"}, path, {{"SKIP_ATTESTATION", "1"}});
  ASSERT_EQ(amend.exit_code, 0) << said_by(amend);
  EXPECT_EQ(murvel::testing::lines_for(g, head_of(g)), std::make_pair(1, 1)) << said_by(amend);
  EXPECT_EQ(said_by(amend).find("Commit not gated"), std::string::npos) << said_by(amend);
  EXPECT_FALSE(g.repo.exists(".murvel/.skip-marker"));
}

// Without a reflog, a gated commit whose tree changed during its hooks
// cannot be told for the gate's: the step says so once, never that no gate
// ran for it, and names the gate's copy.
TEST(StepLines, AGatedCommitThatCannotBeToldWithoutAReflogSaysSo) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(true);
  g.repo.git({"config", "core.logAllRefUpdates", "false"});
  stdfs::remove_all(g.root() / ".git/logs");
  add_to_hook(g, "pre-commit", "git add extra.txt", /*at_end=*/true);
  g.stage("b.txt", "b\n");
  attest(g, "b");
  g.repo.write("extra.txt", "extra\n");
  auto made = g.commit(path);
  ASSERT_EQ(made.exit_code, 0) << said_by(made);
  const std::string said = said_by(made);
  EXPECT_EQ(verdicts(said), 1) << said;
  EXPECT_EQ(times_in(said, "[murvel] No attestation saved: murvel cannot tell which commit this step is for"), 1)
      << said;
  EXPECT_NE(said.find("its gate let through stays in .git/murvel-attested.d/"), std::string::npos) << said;
  EXPECT_FALSE(g.repo.exists(archive_of(head_of(g))));
}

// `murvel sync --post-commit` run by hand (no step of its own commit) still
// says why a waiting attestation was not filed.
TEST(StepLines, ASyncForThePostCommitHookSaysWhyNothingWasFiled) {
  GateRepo g;
  g.stage("w.txt", "w\n");
  attest(g, "for a later commit");
  auto sync = g.murvel({"sync", "--post-commit"});
  EXPECT_EQ(sync.exit_code, 0) << said_by(sync);
  EXPECT_EQ(times_in(said_by(sync), "Nothing archived for this commit: no recent commit made after"), 1)
      << said_by(sync);
  EXPECT_TRUE(g.repo.exists(kPending));
}

// Two hands commit their own files at once in one checkout, the human with
// `git commit --no-verify`, the other hand too or with SKIP_ATTESTATION=1:
// the human's commit x lands, then the other's y, before x's post-commit
// step runs. Whichever step ends first, each commit that no gate ran for
// gets its line exactly once, on its own step's output, and nothing later
// names it again; a skipped commit's step says nothing of the commit that
// landed on it. y is made plainly after x's hook began (a commit made within
// a clock tick of it cannot be told from x's own).
TEST(StepLines, TwoHandsCommittingAtOnceEachGetTheirOwnLineOnce) {
  struct Case {
    const char* name;
    bool skipped;           // x is made with SKIP_ATTESTATION=1
    bool later_ends_first;  // y's step ends before x's
  };
  const std::vector<Case> cases = {
      {"y's step ends first", false, true},
      {"x's step ends first", false, false},
      {"x skipped, y's step ends first", true, true},
      {"x skipped, x's step ends first", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GateRepo g;
    g.install_hooks();
    ToolPath path(true);
    add_to_hook(g, "post-commit", hold_line("HOLD_X"), /*at_end=*/false);
    add_to_hook(g, "post-commit", hold_line("HOLD_Y"), /*at_end=*/false);
    g.stage("x.txt", "the human's\n");
    std::vector<std::string> x_args{"git", "commit", "-q", "-m", "x"};
    if (!c.skipped) x_args.insert(x_args.begin() + 3, "--no-verify");
    std::map<std::string, std::string> x_env;
    if (c.skipped) x_env["SKIP_ATTESTATION"] = "1";
    HeldCommit x(g, path, x_args, "HOLD_X", x_env);
    ASSERT_TRUE(x.reached());
    const std::string made_x = head_of(g);
    // y is made plainly after x's hook began: a commit made within a clock
    // tick of it could be x's own, and x's step would tell it too.
    murvel::testing::wait_clock_past(x.held());
    g.stage("y.txt", "the agent's\n");
    HeldCommit y(g, path, {"git", "commit", "-q", "--no-verify", "-m", "y"}, "HOLD_Y", {{"CLAUDECODE", "1"}});
    ASSERT_TRUE(y.reached());
    const std::string made_y = head_of(g);
    ASSERT_NE(made_x, made_y);
    std::string said_x, said_y;
    if (c.later_ends_first) {
      said_y = said_by(y.release());
      said_x = said_by(x.release());
    } else {
      said_x = said_by(x.release());
      said_y = said_by(y.release());
    }
    const std::string later = said_by(g.murvel({"sync"}));

    EXPECT_EQ(times_in(said_y, not_gated_line(made_y)), 1) << said_y;
    EXPECT_EQ(verdicts(said_y), 1) << said_y;
    EXPECT_EQ(said_y.find(made_x.substr(0, 12)), std::string::npos) << said_y;
    EXPECT_EQ(said_x.find(made_y.substr(0, 12)), std::string::npos) << said_x;
    if (c.skipped) {
      EXPECT_EQ(murvel::testing::lines_for(g, made_x), std::make_pair(1, 1)) << said_x;
      EXPECT_EQ(said_x.find("Commit not gated"), std::string::npos) << said_x;
    } else {
      EXPECT_EQ(times_in(said_x, not_gated_line(made_x)), 1) << said_x;
      EXPECT_EQ(verdicts(said_x), 1) << said_x;
    }
    EXPECT_EQ(said_x.find("is filed under no commit"), std::string::npos) << said_x;
    EXPECT_EQ(later.find("Commit not gated"), std::string::npos) << later;
  }
}

// The human's `git commit --no-verify` (or `--amend --no-verify`) waits in
// its post-commit step while another sync holds the sync lock; meanwhile an
// agent's gated commit lands on it, its attestation left for a later sync
// too. The human's step cannot file, and still says its commit's line; the
// next sync files the agent's record and says nothing more of either.
TEST(StepLines, ACommitMadeWhileAnotherSyncHoldsTheLockHasItsLine) {
  for (const bool amend : {false, true}) {
    SCOPED_TRACE(amend ? "git commit --amend --no-verify" : "git commit --no-verify");
    GateRepo g;
    g.install_hooks();
    ToolPath path(true);
    add_to_hook(g, "post-commit", hold_line("HOLD_H"), /*at_end=*/false);
    const std::map<std::string, std::string> short_budget = {{"MURVEL_TEST_SYNC_BUDGET_MS", "1500"}};
    if (amend) {
      g.stage("h.txt", "first\n");
      ASSERT_EQ(g.run({"git", "commit", "-q", "--no-verify", "-m", "h"}, path).exit_code, 0);
    }
    std::string said_h, said_a, made_h, made_a;
    {
      murvel::file_lock::Locked busy(murvel::paths::sync_lock_target(g.root()));
      ASSERT_TRUE(busy.acquired());
      g.stage("h.txt", "the human's\n");
      std::vector<std::string> args{"git", "commit", "-q", "--no-verify", "-m", "h"};
      if (amend) args.insert(args.begin() + 3, "--amend");
      HeldCommit h(g, path, args, "HOLD_H", short_budget);
      ASSERT_TRUE(h.reached());
      made_h = head_of(g);
      g.stage("a.txt", "the agent's\n");
      attest(g, "a");
      std::map<std::string, std::string> agent = short_budget;
      agent["CLAUDECODE"] = "1";
      auto a = g.run({"git", "commit", "-q", "-m", "a"}, path, agent);
      ASSERT_EQ(a.exit_code, 0) << said_by(a);
      said_a = said_by(a);
      made_a = head_of(g);
      said_h = said_by(h.release());
    }
    ASSERT_NE(made_h, made_a);
    EXPECT_NE(said_a.find("Attestation not saved yet"), std::string::npos) << said_a;
    EXPECT_EQ(times_in(said_h, not_gated_line(made_h)), 1) << said_h;
    EXPECT_EQ(times_in(said_h, "Commit not gated"), 1) << said_h;
    EXPECT_FALSE(g.repo.exists(archive_of(made_h)));

    const std::string later = said_by(g.murvel({"sync"}));
    EXPECT_TRUE(g.repo.exists(archive_of(made_a))) << later;
    EXPECT_EQ(later.find("Commit not gated"), std::string::npos) << later;
    EXPECT_EQ(later.find(made_h.substr(0, 12)), std::string::npos) << later;
  }
}

namespace {

// A `git commit` of `file` from an index of its own (as a tool committing
// beside another hand's staged work does), on HEAD as it stands: the other
// hand's git may hold the checkout's index.
std::vector<std::string> own_index_commit(const GateRepo& g, const ToolPath& path, const stdfs::path& index,
                                          const std::string& file, std::map<std::string, std::string>& env) {
  env["GIT_INDEX_FILE"] = index.string();
  g.repo.write(file, file + "\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"git", "read-tree", "HEAD"}, std::vector<std::string>{"git", "add", file}})
    if (g.run(args, path, env).exit_code != 0) throw std::runtime_error("git " + args[1] + " failed");
  return {"git", "commit", "-q", "--no-verify", "-m", file};
}

}  // namespace

// git starts a commit's post-commit hook only after its automatic upkeep, so
// another hand's commit y can land between x's commit and x's hook (here x
// waits in its reference-transaction hook, once HEAD moved). x's step cannot
// tell y from its own: it tells both, and y's step tells none; where y's
// step ends first, each tells its own. Either way each commit's line is said
// once, and the next sync says none.
TEST(StepLines, ACommitOvertakenBeforeItsHookRanIsToldOnce) {
  for (const bool x_first : {true, false}) {
    SCOPED_TRACE(x_first ? "x's step ends first" : "y's step ends first");
    GateRepo g;
    g.install_hooks();
    ToolPath path(true);
    const stdfs::path transaction = g.root() / ".git/hooks/reference-transaction";
    murvel::testing::write_file(
        transaction, "#!/bin/sh\ncat >/dev/null\nif [ \"$1\" = committed ]; then\n" + hold_line("HOLD_X") + "\nfi\n");
    stdfs::permissions(transaction, stdfs::perms::owner_all);
    add_to_hook(g, "post-commit", hold_line("HOLD_Y"), /*at_end=*/false);
    g.stage("x.txt", "the human's\n");
    HeldCommit x(g, path, {"git", "commit", "-q", "--no-verify", "-m", "x"}, "HOLD_X");
    ASSERT_TRUE(x.reached());
    const std::string made_x = head_of(g);
    // y's git begins plainly after x's commit was made: x is not in its window.
    murvel::testing::wait_clock_past(x.held());
    TempDir index;
    std::map<std::string, std::string> y_env;
    const std::vector<std::string> y_args = own_index_commit(g, path, index.path() / "index", "y.txt", y_env);
    HeldCommit y(g, path, y_args, "HOLD_Y", y_env);
    ASSERT_TRUE(y.reached());
    const std::string made_y = head_of(g);
    ASSERT_NE(made_x, made_y);
    std::string said_x, said_y;
    if (x_first) {
      said_x = said_by(x.release());
      said_y = said_by(y.release());
    } else {
      said_y = said_by(y.release());
      said_x = said_by(x.release());
    }
    const std::string later = said_by(g.murvel({"sync"}));

    EXPECT_EQ(times_in(said_x, not_gated_line(made_x)), 1) << said_x;
    EXPECT_EQ(times_in(said_x, not_gated_line(made_y)), x_first ? 1 : 0) << said_x;
    EXPECT_EQ(times_in(said_y, not_gated_line(made_y)), x_first ? 0 : 1) << said_y;
    EXPECT_EQ(said_y.find(made_x.substr(0, 12)), std::string::npos) << said_y;
    EXPECT_EQ(verdicts(said_x) + verdicts(said_y), 2) << said_x << said_y;
    EXPECT_EQ(later.find("Commit not gated"), std::string::npos) << later;
  }
}

// An agent's SKIP_ATTESTATION=1 commit waits in its pre-commit hook after
// murvel's block (the team's own check) while the human's `git commit
// --no-verify` lands on the HEAD the skip was taken on; the agent's git then
// cannot move HEAD. The human's commit holds another tree than the skip was
// taken on: it is the human's, and gets its line once.
TEST(StepLines, ACommitBesideASkippedCommitInItsHooksIsTold) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(true);
  add_to_hook(g, "pre-commit", hold_line("HOLD_B"), /*at_end=*/true);
  g.stage("b.txt", "the agent's\n");
  HeldCommit agent(g, path, {"git", "commit", "-q", "-m", "b"}, "HOLD_B",
                   {{"SKIP_ATTESTATION", "1"}, {"CLAUDECODE", "1"}});
  ASSERT_TRUE(agent.reached());
  TempDir index;
  std::map<std::string, std::string> env;
  const std::vector<std::string> args = own_index_commit(g, path, index.path() / "index", "h.txt", env);
  auto human = g.run(args, path, env);
  ASSERT_EQ(human.exit_code, 0) << said_by(human);
  const std::string made_h = head_of(g);
  const std::string said_b = said_by(agent.release());
  const std::string said_h = said_by(human);
  const std::string later = said_by(g.murvel({"sync"}));

  EXPECT_EQ(times_in(said_h, not_gated_line(made_h)), 1) << said_h;
  EXPECT_EQ(verdicts(said_h), 1) << said_h;
  EXPECT_EQ(said_b.find("Commit not gated"), std::string::npos) << said_b;
  EXPECT_EQ(later.find("Commit not gated"), std::string::npos) << later;
}

// An agent's SKIP_ATTESTATION=1 commit runs murvel's block while the
// checkout's index is locked: by the human's `git commit --no-verify -m h --
// h.txt` (a commit given paths holds the lock for its whole run; here it
// waits in its prepare-commit-msg hook), or by a lock left in its place. The
// agent's commit then waits in its own hooks after murvel's block while the
// human's commit lands on the HEAD the skip was taken on, and the agent's git
// cannot move HEAD. The human's commit gets its line once, and nothing later
// names it again.
TEST(StepLines, ACommitBesideASkipWhoseGateFoundTheIndexLockedIsTold) {
  for (const bool left : {false, true}) {
    SCOPED_TRACE(left ? "a lock left in the index's place" : "a commit given paths holds the index's lock");
    GateRepo g;
    g.install_hooks();
    ToolPath path(true);
    add_to_hook(g, "pre-commit", "if [ -n \"$LEAVE_LOCK\" ]; then : > .git/index.lock; fi", /*at_end=*/false);
    add_to_hook(g, "pre-commit", hold_line("HOLD_A"), /*at_end=*/false);
    add_to_hook(g, "pre-commit", "if [ -n \"$LEAVE_LOCK\" ]; then rm -f .git/index.lock; fi", /*at_end=*/true);
    add_to_hook(g, "pre-commit", hold_line("HOLD_B"), /*at_end=*/true);
    const stdfs::path message_hook = g.root() / ".git/hooks/prepare-commit-msg";
    murvel::testing::write_file(message_hook, "#!/bin/sh\n" + hold_line("HOLD_H") + "\n");
    stdfs::permissions(message_hook, stdfs::perms::owner_all);
    g.stage("b.txt", "the agent's\n");
    TempDir holds;
    const stdfs::path after_block = holds.path() / "b";
    murvel::testing::write_file(after_block, "");
    std::map<std::string, std::string> agent_env = {
        {"SKIP_ATTESTATION", "1"}, {"CLAUDECODE", "1"}, {"HOLD_B", after_block.string()}};
    if (left) agent_env["LEAVE_LOCK"] = "1";
    // The agent's git waits before murvel's block, past taking its index.
    HeldCommit agent(g, path, {"git", "commit", "-q", "-m", "b"}, "HOLD_A", agent_env);
    ASSERT_TRUE(agent.reached());
    struct LetGo {
      stdfs::path hold;
      ~LetGo() {
        std::error_code ec;
        stdfs::remove(hold, ec);
      }
    } let_go_after_block{after_block};
    std::string said_h;
    if (left) {
      agent.let_go();
      ASSERT_TRUE(hold_reached(after_block));
      TempDir index;
      std::map<std::string, std::string> env;
      const std::vector<std::string> args = own_index_commit(g, path, index.path() / "index", "h.txt", env);
      auto human = g.run(args, path, env);
      ASSERT_EQ(human.exit_code, 0) << said_by(human);
      said_h = said_by(human);
    } else {
      g.stage("h.txt", "the human's\n");
      HeldCommit human(g, path, {"git", "commit", "-q", "--no-verify", "-m", "h", "--", "h.txt"}, "HOLD_H");
      ASSERT_TRUE(human.reached());
      ASSERT_TRUE(stdfs::exists(g.root() / ".git/index.lock"));
      agent.let_go();
      ASSERT_TRUE(hold_reached(after_block));
      const murvel::process::Result& made = human.release();
      ASSERT_EQ(made.exit_code, 0) << said_by(made);
      said_h = said_by(made);
    }
    const std::string made_h = head_of(g);
    stdfs::remove(after_block);
    const murvel::process::Result& b = agent.release();
    const std::string said_b = said_by(b);
    EXPECT_NE(b.exit_code, 0) << said_b;
    const std::string later = said_by(g.murvel({"sync"}));

    EXPECT_EQ(times_in(said_h, not_gated_line(made_h)), 1) << said_h;
    EXPECT_EQ(verdicts(said_h), 1) << said_h;
    EXPECT_EQ(said_b.find("Commit not gated"), std::string::npos) << said_b;
    EXPECT_EQ(later.find("Commit not gated"), std::string::npos) << later;
    EXPECT_EQ(murvel::testing::lines_for(g, made_h), std::make_pair(0, 0));
  }
}

namespace {

// The pid of the latest post-commit step the handled record names as having
// taken a commit ("<commit> own <pid>-..."); 0 when none has. Earlier ones
// took the commits made before (a side branch's, say).
long latest_taker(const GateRepo& g) {
  const stdfs::path record = g.root() / ".git/murvel-handled";
  if (!stdfs::exists(record)) return 0;
  long taker = 0;
  for (const std::string& line : text::splitlines(murvel::testing::read_file(record))) {
    const std::vector<std::string> words = text::split(line, " ");
    if (words.size() == 3 && words[1] == "own" && std::isdigit(static_cast<unsigned char>(words[2].front())))
      taker = std::strtol(words[2].c_str(), nullptr, 10);
  }
  return taker;
}

}  // namespace

// A `git commit --no-verify`'s post-commit step is killed (SIGKILL) once it
// took its commit, while it waits for the sync lock another run holds (an
// attestation for a later commit waits). The commit's line is then said
// once, by whoever comes next: the step the post-commit script starts when
// murvel's call fails, or where none runs, the next commit's step or the
// next sync. Nothing names it again.
TEST(StepLines, ACommitWhoseStepWasKilledAfterTakingItIsToldOnce) {
  enum class Next { own_hook, next_step, sync };
  struct Case {
    const char* name;
    Next next;
    bool cherry_pick = false;  // the commit is a cherry-pick's
  };
  const std::vector<Case> cases = {
      {"its own hook's next step", Next::own_hook},
      {"the next commit's step", Next::next_step},
      {"the next sync", Next::sync},
      {"a cherry-pick's, by the next sync", Next::sync, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GateRepo g;
    g.install_hooks();
    ToolPath path(true);
    // Where no other step runs in the killed step's git: the script's own
    // call of murvel does nothing.
    ToolPath alone(true);
    alone.add_script("murvel", "case \" $* \" in *' --hook-post-commit '*) exit 0 ;; esac\nexec " +
                                   std::string(MURVEL_BINARY) + " \"$@\"\n");
    std::vector<std::string> args = {"git", "commit", "-q", "--no-verify", "-m", "x"};
    if (c.cherry_pick) {
      g.repo.git({"checkout", "-q", "-b", "side"});
      g.stage("x.txt", "x\n");
      g.repo.git({"commit", "-q", "--no-verify", "-m", "x"});
      g.repo.git({"checkout", "-q", "main"});
      // -x: within the second of the side commit, on its parent, a plain
      // cherry-pick would make that very commit again.
      args = {"git", "cherry-pick", "-x", "side"};
    }
    g.stage("w.txt", "w\n");
    attest(g, "for a later commit");
    g.repo.git({"reset", "-q", "w.txt"});
    if (!c.cherry_pick) g.stage("x.txt", "x\n");
    const stdfs::path lock_file = murvel::file_lock::lock_path(murvel::paths::sync_lock_target(g.root()));
    std::optional<murvel::file_lock::Locked> busy(std::in_place, murvel::paths::sync_lock_target(g.root()));
    ASSERT_TRUE(busy->acquired());
    murvel::process::Result x;
    std::thread committing([&] {
      x = g.run(args, c.next == Next::own_hook ? path : alone, {{"MURVEL_TEST_SYNC_BUDGET_MS", "120000"}});
    });
    // The step took its commit and waits for the lock: it is killed there.
    const bool waits = murvel::testing::wait_until([&] { return murvel::testing::lock_waited_for(lock_file); });
    const long step = latest_taker(g);
    if (waits && step > 0) ::kill(static_cast<pid_t>(step), SIGKILL);
    busy.reset();
    committing.join();
    ASSERT_TRUE(waits);
    ASSERT_GT(step, 0);
    ASSERT_EQ(x.exit_code, 0) << said_by(x);
    const std::string made_x = head_of(g);
    const std::string said_x = said_by(x);
    std::string said_next;
    if (c.next == Next::next_step) {
      g.stage("y.txt", "y\n");
      auto y = g.run({"git", "commit", "-q", "--no-verify", "-m", "y"}, path);
      ASSERT_EQ(y.exit_code, 0) << said_by(y);
      said_next = said_by(y);
      EXPECT_EQ(times_in(said_next, not_gated_line(head_of(g))), 1) << said_next;
    } else if (c.next == Next::sync) {
      said_next = said_by(g.murvel({"sync"}));
    }
    const std::string later = said_by(g.murvel({"sync"}));

    const std::string line_x =
        c.cherry_pick ? "[murvel] Commit not gated: git made " + made_x.substr(0, 12) + " without the pre-commit hook"
                      : not_gated_line(made_x);
    EXPECT_EQ(times_in(said_x + said_next + later, line_x), 1) << said_x << "\n--\n" << said_next << "\n--\n" << later;
    EXPECT_EQ(times_in(c.next == Next::own_hook ? said_x : said_next, line_x), 1) << said_x << "\n--\n"
                                                                                  << said_next << "\n--\n"
                                                                                  << later;
    EXPECT_TRUE(g.repo.exists(kPending));
  }
}

// All hands share one git identity. A SKIP_ATTESTATION=1 `git commit` waits
// in its hooks while a commit x is made and, in the same second (the dates
// pinned), an agent's gated `git commit --amend --no-edit` with nothing
// staged makes the very same commit again. Where x is the human's `git
// commit --no-verify` (the skip, of another tree, waits in its pre-commit
// hook and then cannot move HEAD), no line says x was made with
// SKIP_ATTESTATION=1: the amend's step files its record under x, naming the
// amending session; so does x's own step with the pending attestation of
// x's change, where no amend comes. Where x is the skip's own commit
// (waiting in its post-commit hook), it is said: x keeps its skip line and
// no record.
TEST(StepLines, ACommitMadeAgainBesideASkipInItsHooksIsNoSkip) {
  enum class X { human, human_attested, skip };
  struct Case {
    const char* name;
    X made_by;
  };
  const std::vector<Case> cases = {
      {"the human's --no-verify made x, a no-op amend made it again", X::human},
      {"the human's --no-verify made x with an attestation of its change waiting", X::human_attested},
      {"the skip made x, a no-op amend made it again", X::skip},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool skip_made_x = c.made_by == X::skip;
    GateRepo g;
    g.install_hooks();
    ToolPath path(true);
    add_to_hook(g, skip_made_x ? "post-commit" : "pre-commit", hold_line("HOLD_S"), /*at_end=*/!skip_made_x);
    const std::string second = std::to_string(std::time(nullptr)) + " +0000";
    const std::map<std::string, std::string> dated = {{"GIT_AUTHOR_DATE", second}, {"GIT_COMMITTER_DATE", second}};
    std::map<std::string, std::string> skip_env = dated;
    skip_env["SKIP_ATTESTATION"] = "1";
    std::vector<std::string> skip_args{"git", "commit", "-q", "-m", "x"};
    TempDir index;
    if (skip_made_x) {
      g.stage("s.txt", "the skip's\n");
    } else {
      skip_args = own_index_commit(g, path, index.path() / "index", "s.txt", skip_env);
      skip_args.erase(skip_args.begin() + 3);  // no --no-verify: the skip's gate runs
    }
    HeldCommit skip(g, path, skip_args, "HOLD_S", skip_env);
    ASSERT_TRUE(skip.reached());
    std::string said_h, said_a;
    if (!skip_made_x) {
      g.stage("h.txt", "the human's\n");
      if (c.made_by == X::human_attested) attest(g, "the human's");
      auto human = g.run({"git", "commit", "-q", "--no-verify", "-m", "x"}, path, dated);
      ASSERT_EQ(human.exit_code, 0) << said_by(human);
      said_h = said_by(human);
    }
    const std::string made_x = head_of(g);
    if (c.made_by != X::human_attested) {
      attest(g, "the amend");
      std::map<std::string, std::string> agent = dated;
      agent["CLAUDECODE"] = "1";
      auto amend = g.run({"git", "commit", "-q", "--amend", "--no-edit"}, path, agent);
      ASSERT_EQ(amend.exit_code, 0) << said_by(amend);
      ASSERT_EQ(head_of(g), made_x) << "the amend made another commit";
      said_a = said_by(amend);
    }
    const std::string said_s = said_by(skip.release());
    const std::string later = said_by(g.murvel({"sync"}));
    const std::string all = said_h + said_a + said_s + later;

    const std::string skip_words = "commit " + made_x.substr(0, 12) + " was made with SKIP_ATTESTATION=1";
    EXPECT_EQ(times_in(all, skip_words) > 0, skip_made_x) << all;
    EXPECT_EQ(murvel::testing::lines_for(g, made_x), std::make_pair(1, skip_made_x ? 1 : 0)) << all;
    ASSERT_EQ(g.repo.exists(archive_of(made_x)), !skip_made_x) << all;
    if (skip_made_x) continue;
    // Filed by the step of the commit whose attestation it is.
    const std::string& filer = c.made_by == X::human ? said_a : said_h;
    EXPECT_EQ(times_in(filer, "Attestation archived for commit " + made_x.substr(0, 12)), 1) << filer;
    EXPECT_EQ(verdicts(filer), 1) << filer;
    const std::string record = g.repo.read(archive_of(made_x));
    EXPECT_NE(record.find(c.made_by == X::human ? "note: the amend" : "note: the human's"), std::string::npos)
        << record;
  }
}
