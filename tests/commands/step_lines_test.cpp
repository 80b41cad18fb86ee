// What a commit's post-commit step says of it: one line, naming where its
// attestation really is, whatever raced with the commit; and the step finds
// its commit where HEAD's reflog cannot tell (git keeps none, or its last
// line is a long subject). Through real git with murvel's blocks installed
// and the shipped murvel.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "commands/gate_fixtures.hpp"
#include "murvel/core/text.hpp"

using murvel::testing::archive_of;
using murvel::testing::GateRepo;
using murvel::testing::head_of;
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

// Adds `line` at the end of murvel's hook `name` (after murvel's block).
void append_to_hook(const GateRepo& g, const std::string& name, const std::string& line) {
  const stdfs::path hook = g.root() / ".git/hooks" / name;
  murvel::testing::write_file(hook, murvel::testing::read_file(hook) + line + "\n");
}

// A hook line that waits while the file $HOLD is there, after leaving
// $HOLD.held.
std::string hold_line() {
  return "if [ -n \"$HOLD\" ]; then : > \"$HOLD.held\"; while [ -e \"$HOLD\" ]; do " +
         murvel::process::which("sleep").value_or("sleep") + " 0.05; done; fi";
}

bool reached(const stdfs::path& hold) {
  const auto until = std::chrono::steady_clock::now() + murvel::testing::PROGRAM_BOUND;
  while (!stdfs::exists(hold.string() + ".held")) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// An attestation of what is staged now, with `note` to tell it apart.
void attest(const GateRepo& g, const std::string& note) {
  g.write_attestation(g.staged_hash(), "", "note: " + note + "\n");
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
    append_to_hook(g, "pre-commit", "git add extra.txt");
    if (c.replaced)
      append_to_hook(g, "pre-commit", "sed -i 's/^note: .*/note: another session/' " + std::string(kPending));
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
    append_to_hook(g, "pre-commit", "if [ -n \"$ALSO\" ]; then git add extra.txt; fi");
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
  append_to_hook(g, "pre-commit", hold_line());
  TempDir holds;
  const stdfs::path hold = holds.path() / "a";
  murvel::testing::write_file(hold, "");
  g.stage("a.txt", "a\n");
  attest(g, "a");
  murvel::process::Result agent;
  std::thread a([&] { agent = g.run({"git", "commit", "-q", "-m", "a"}, path, {{"HOLD", hold.string()}}); });
  const bool held = reached(hold);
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
  append_to_hook(g, "pre-commit", "git add extra.txt");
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
