// The facts of a commit belong to the git process that made it: the gate run
// of a `git commit` whose commit git refused leaves no maker behind for the
// next commit of the shared index; a post-commit step names its own commit,
// found from the HEAD its gate saw, whatever landed on it or changed its
// tree; a commit no gate of murvel's ran for says so once. Through real git
// with murvel's blocks installed and the shipped murvel.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "commands/gate_fixtures.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"

using murvel::Value;
using murvel::testing::add_to_hook;
using murvel::testing::archive_of;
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

// An attestation as an agent writes the file itself: nothing names who
// makes the commit.
void own_run_attest(const GateRepo& g, const std::string& note) {
  g.repo.write(".murvel/.commit-attestation.yaml",
               "---\nstaged_diff_hash: " + g.staged_hash() +
                   "\ntimestamp: \"2026-02-11T12:00:00Z\"\nagent_model: test-model\nprovenance:\n  type: ad-hoc\n"
                   "task_type: feature\nrules:\n  checked: true\nchanges:\n  architecture: {changed: false}\n"
                   "  data_model: {changed: false}\n  data_flows: {changed: false}\n  rules: {changed: false}\n"
                   "  capabilities: {changed: false}\n  surface_area: {changed: false}\n"
                   "  external_services: {changed: false}\n  tech_stack: {changed: false}\nnote: " +
                   note + "\nsummary: A test change.\n---\n");
}

// A hook of the team's own, beside murvel's blocks.
void own_run_hook(const GateRepo& g, const std::string& name, const std::string& body) {
  const stdfs::path hook = g.root() / text::strip(g.repo.git({"rev-parse", "--git-path", "hooks/" + name}));
  murvel::testing::write_file(hook, "#!/bin/sh\n" + body);
  stdfs::permissions(hook, stdfs::perms::owner_all);
}

// An attested commit of a.txt, made by `git commit` in the background and
// held at the start of its post-commit step until release(): what lands
// meanwhile lands before its step runs.
class OwnRunHeldCommit {
 public:
  OwnRunHeldCommit(const GateRepo& g, const ToolPath& path, const std::map<std::string, std::string>& env = {})
      : held_(prepared(g), path, {"git", "commit", "-q", "-m", "a"}, "HOLD", env) {}
  // Whether the commit reached its post-commit step.
  bool reached() const { return held_.reached(); }
  // Lets the step go on and waits for the commit's git: its output.
  const murvel::process::Result& release() { return held_.release(); }

 private:
  static const GateRepo& prepared(const GateRepo& g) {
    add_to_hook(g, "post-commit", hold_line("HOLD"), /*at_end=*/false);
    g.stage("a.txt", "a\n");
    own_run_attest(g, "a");
    return g;
  }
  HeldCommit held_;
};

std::string own_run_field(const GateRepo& g, const std::string& commit, const char* key) {
  const Value archive = murvel::yaml::load(g.repo.read(archive_of(commit)));
  const Value* v = archive.is_dict() ? archive.get(key) : nullptr;
  return v ? v->to_text() : "(none)";
}

// What the gates left in the git folder: their copies (and notes) and the
// notes of their git processes, by name.
std::vector<std::string> own_run_left(const GateRepo& g) {
  std::vector<std::string> left;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(g.root() / ".git/murvel-attested.d", ec))
    left.push_back("murvel-attested.d/" + e.path().filename().string());
  for (const auto& e : stdfs::directory_iterator(g.root() / ".git", ec))
    if (text::starts_with(e.path().filename().string(), "murvel-gated-")) left.push_back(e.path().filename().string());
  return left;
}

}  // namespace

// Codex's gate lets the shared attestation through, then the team's
// commit-msg hook refuses its message. Whoever commits that change next,
// the human or Claude Code, gets a record naming who made that commit,
// never codex-cli; the pending file goes with it.
TEST(OwnGateRun, AGateWhoseCommitGitRefusedLeavesNoMakerBehind) {
  struct Case {
    const char* who;
    std::map<std::string, std::string> env;
    const char* agent;
  };
  const std::vector<Case> cases = {
      {"the human", {}, "(none)"},
      {"Claude Code", {{"CLAUDECODE", "1"}}, "claude-code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    GateRepo g;
    g.install_hooks();
    ToolPath path(true);
    own_run_hook(g, "commit-msg", "if grep -q '^wip' \"$1\"; then echo 'no wip commits' >&2; exit 1; fi\n");
    g.stage("a.txt", "by Claude Code\n");
    own_run_attest(g, "staged by Claude Code");
    auto refused = g.run({"git", "commit", "-q", "-m", "wip a"}, path, {{"MURVEL_AGENT", "codex"}});
    ASSERT_NE(refused.exit_code, 0) << said_by(refused);
    ASSERT_NE(said_by(refused).find("no wip commits"), std::string::npos) << said_by(refused);

    auto made = g.commit(path, c.env, "add a");
    ASSERT_EQ(made.exit_code, 0) << said_by(made);
    const std::string commit = head_of(g);
    ASSERT_TRUE(g.repo.exists(archive_of(commit))) << said_by(made);
    EXPECT_EQ(own_run_field(g, commit, "agent"), c.agent) << g.repo.read(archive_of(commit));
    EXPECT_EQ(own_run_field(g, commit, "note"), "staged by Claude Code");
    EXPECT_FALSE(g.repo.exists(".murvel/.commit-attestation.yaml"));
    // Nothing of Codex's refused run waits for a later commit either.
    std::error_code ec;
    EXPECT_TRUE(stdfs::is_empty(g.root() / ".git/murvel-attested.d", ec)) << said_by(made);
  }
}

// An agent's gated commit B whose hooks run long: after murvel's gate a line
// of the hook stages another file (git commits it in B), and the human's
// `git commit --no-verify` lands on B before B's post-commit step runs. B's
// step names B, says its tree is not the one its gate let through, and
// names the gate's copy; it never passes the human's commit off as its own.
TEST(OwnGateRun, ACommitWhoseTreeChangedDuringItsHooksIsNamedOnItsOwnOutput) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(true);
  add_to_hook(g, "pre-commit", "if [ -n \"$ALSO\" ]; then git add \"$ALSO\"; fi", /*at_end=*/true);
  add_to_hook(g, "post-commit", hold_line("HOLD"), /*at_end=*/false);
  TempDir holds;
  const stdfs::path hold = holds.path() / "b";
  murvel::testing::write_file(hold, "");

  g.stage("b.txt", "by the agent\n");
  own_run_attest(g, "b");
  g.repo.write("extra.txt", "the human's\n");
  murvel::process::Result held;
  std::thread b([&] {
    held = g.run({"git", "commit", "-q", "-m", "b"}, path,
                 {{"CLAUDECODE", "1"}, {"ALSO", "extra.txt"}, {"HOLD", hold.string()}});
  });
  const bool reached = hold_reached(hold);
  const std::string made_b = head_of(g);
  g.stage("c.txt", "the human's own\n");
  own_run_attest(g, "c");
  auto human = g.run({"git", "commit", "-q", "--no-verify", "-m", "c"}, path);
  const std::string made_c = head_of(g);
  stdfs::remove(hold);
  b.join();
  ASSERT_TRUE(reached);
  ASSERT_EQ(held.exit_code, 0) << said_by(held);
  ASSERT_EQ(human.exit_code, 0) << said_by(human);
  ASSERT_NE(made_b, made_c);

  const std::string said = said_by(held);
  EXPECT_NE(said.find(made_b.substr(0, 12)), std::string::npos) << said;
  EXPECT_NE(said.find("the index changed during the commit's hooks"), std::string::npos) << said;
  EXPECT_NE(said.find("murvel-attested.d"), std::string::npos) << said;
  EXPECT_EQ(said.find("[murvel] Attestation saved"), std::string::npos) << said;
  EXPECT_FALSE(g.repo.exists(archive_of(made_b)));
}

// The human rewords A with `git commit --amend --no-verify` before A's
// post-commit step runs: A's step files A's record and speaks of A, not of
// the amend.
TEST(OwnGateRun, AnAmendBeforeTheStepLeavesTheStepItsOwnCommit) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(true);
  OwnRunHeldCommit a(g, path);
  const std::string made_a = head_of(g);
  auto reword = g.run({"git", "commit", "-q", "--amend", "--no-verify", "-m", "a, reworded"}, path);
  const std::string amend = head_of(g);
  const murvel::process::Result held = a.release();
  ASSERT_TRUE(a.reached());
  ASSERT_EQ(held.exit_code, 0) << said_by(held);
  ASSERT_EQ(reword.exit_code, 0) << said_by(reword);
  ASSERT_NE(made_a, amend);

  const std::string said = said_by(held);
  EXPECT_TRUE(g.repo.exists(archive_of(made_a))) << said << said_by(reword);
  EXPECT_EQ(said.find(amend.substr(0, 12)), std::string::npos) << said;
  EXPECT_EQ(said.find("No attestation saved"), std::string::npos) << said;
  // The pending attestation A's gate let through is A's alone: the amend,
  // which no gate ran for, takes no archive of it and says so, and that the
  // attestation that waited was left to A's step.
  EXPECT_FALSE(g.repo.exists(archive_of(amend))) << said_by(reword);
  EXPECT_EQ(times_in(said_by(reword), "[murvel] Commit not gated: no gate of murvel's ran for " + amend.substr(0, 12)),
            1)
      << said_by(reword);
  EXPECT_NE(said_by(reword).find("and the attestation of its change that waited is left to the post-commit step of "
                                 "the commit it amends, which still runs: it has no record"),
            std::string::npos)
      << said_by(reword);
  EXPECT_EQ(said_by(reword).find("no attestation of its change waited"), std::string::npos) << said_by(reword);
}

// The post-commit step's look for its gate's copy fails (git cannot list
// the recent commits): the step files nothing, says so, and keeps the copy
// and the pending file; the next sync files the copy, with who made the
// commit.
TEST(OwnGateRun, AStepThatCannotLookForItsCopyKeepsIt) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(true);
  TempDir wrap;
  const std::string git = *murvel::process::which("git");
  murvel::testing::write_file(
      wrap.path() / "git",
      "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = log ] && exit 128; done\nexec " + git + " \"$@\"\n");
  stdfs::permissions(wrap.path() / "git", stdfs::perms::owner_all);
  add_to_hook(g, "post-commit", "if [ -n \"$NO_LOG\" ]; then PATH=\"$NO_LOG:$PATH\"; fi", /*at_end=*/false);
  g.stage("a.txt", "a\n");
  own_run_attest(g, "a");
  auto made = g.run({"git", "commit", "-q", "-m", "a"}, path, {{"CLAUDECODE", "1"}, {"NO_LOG", wrap.path().string()}});
  ASSERT_EQ(made.exit_code, 0) << said_by(made);
  const std::string commit = head_of(g);
  const std::string said = said_by(made);
  EXPECT_FALSE(g.repo.exists(archive_of(commit))) << said;
  EXPECT_EQ(times_in(said, "[murvel] No attestation saved for this commit (" + commit.substr(0, 12) + "): "), 1)
      << said;
  EXPECT_NE(said.find("murvel-attested.d"), std::string::npos) << said;
  EXPECT_TRUE(g.repo.exists(".murvel/.commit-attestation.yaml")) << said;

  auto sync = g.murvel({"sync"});
  ASSERT_TRUE(g.repo.exists(archive_of(commit))) << said_by(sync);
  EXPECT_EQ(own_run_field(g, commit, "agent"), "claude-code") << g.repo.read(archive_of(commit));
  EXPECT_EQ(own_run_left(g), std::vector<std::string>{}) << said_by(sync);
}

// A commit no gate of murvel's ran for (git told not to run the pre-commit
// hook, or the hook's own lines ending before murvel's block) that has no
// record says so on its own output, once; one whose attestation waited is
// filed and says nothing of the kind.
TEST(OwnGateRun, ACommitNoGateRanForSaysSoOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool attested;
  };
  const std::vector<Case> cases = {
      {"git commit --no-verify", {"git", "commit", "-q", "--no-verify", "-m", "x"}, {}, false},
      {"the hook's lines skip murvel's block", {"git", "commit", "-q", "-m", "x"}, {{"QUICK", "1"}}, false},
      {"git commit --no-verify, its attestation waiting", {"git", "commit", "-q", "--no-verify", "-m", "x"}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GateRepo g;
    g.install_hooks();
    ToolPath path(true);
    add_to_hook(g, "pre-commit", "if [ -n \"$QUICK\" ]; then exit 0; fi", /*at_end=*/false);
    g.stage("x.txt", "x\n");
    if (c.attested) own_run_attest(g, "x");
    auto made = g.run(c.args, path, c.env);
    ASSERT_EQ(made.exit_code, 0) << said_by(made);
    const std::string commit = head_of(g);
    const std::string said = said_by(made);
    EXPECT_EQ(g.repo.exists(archive_of(commit)), c.attested) << said;
    EXPECT_EQ(times_in(said, "[murvel] Commit not gated: "), c.attested ? 0 : 1) << said;
    if (!c.attested) {
      EXPECT_NE(said.find("[murvel] Commit not gated: no gate of murvel's ran for " + commit.substr(0, 12)),
                std::string::npos)
          << said;
      EXPECT_NE(said.find("it has no record"), std::string::npos) << said;
    }
    EXPECT_EQ(said.find("No attestation saved"), std::string::npos) << said;
    // A sync by hand later says nothing of it.
    auto sync = g.murvel({"sync"});
    EXPECT_EQ(times_in(said_by(sync), "Commit not gated"), 0) << said_by(sync);
  }
}

// A revert that lands while a gated commit's post-commit step waits: the
// revert's own step files the gated commit's copy and says one line of the
// revert, that no gate ran for it, never also that it has no attestation.
TEST(OwnGateRun, ARevertLandingWhileAnotherStepWaitsHasOneLine) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(true);
  g.stage("undo.txt", "undo\n");
  g.repo.git({"commit", "-q", "--no-verify", "-m", "to undo"});
  const std::string to_revert = head_of(g);
  OwnRunHeldCommit a(g, path);
  auto revert = g.run({"git", "revert", "--no-edit", to_revert}, path);
  const std::string reverting = head_of(g);
  a.release();
  ASSERT_TRUE(a.reached());
  ASSERT_EQ(revert.exit_code, 0) << said_by(revert);
  const std::string said = said_by(revert);
  EXPECT_EQ(times_in(said, reverting.substr(0, 12)), 1) << said;
  EXPECT_EQ(times_in(said, "[murvel] Commit not gated: git made " + reverting.substr(0, 12)), 1) << said;
  EXPECT_EQ(said.find("No attestation saved"), std::string::npos) << said;
}

// Codex's gate lets the shared attestation through, then the team's
// commit-msg hook refuses its message; the human, or Claude Code, commits
// the same change with `git commit --no-verify`, so no gate runs for it
// (or the human stages one more file first, and commits without a record).
// That commit's record never names Codex nor its session, and nothing of
// Codex's run is left in the git folder.
TEST(OwnGateRun, AnUngatedCommitNeverTakesARefusedGatesCopy) {
  struct Case {
    const char* who;
    std::map<std::string, std::string> env;
    bool more = false;
  };
  const std::vector<Case> cases = {
      {"the human", {}},
      {"Claude Code", {{"CLAUDECODE", "1"}, {"CLAUDE_CODE_SESSION_ID", "claude-1"}}},
      {"the human, one more file staged", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    GateRepo g;
    g.install_hooks();
    ToolPath path(true);
    own_run_hook(g, "commit-msg", "if grep -q '^wip' \"$1\"; then echo 'no wip commits' >&2; exit 1; fi\n");
    g.stage("a.txt", "by Claude Code\n");
    own_run_attest(g, "staged by Claude Code");
    auto refused = g.run({"git", "commit", "-q", "-m", "wip a"}, path,
                         {{"MURVEL_AGENT", "codex"}, {"CODEX_THREAD_ID", "codex-1"}});
    ASSERT_NE(said_by(refused).find("no wip commits"), std::string::npos) << said_by(refused);

    if (c.more) g.stage("b.txt", "the human's\n");
    auto made = g.run({"git", "commit", "-q", "--no-verify", "-m", "add a"}, path, c.env);
    ASSERT_EQ(made.exit_code, 0) << said_by(made);
    const std::string commit = head_of(g);
    if (c.more) {
      EXPECT_FALSE(g.repo.exists(archive_of(commit))) << said_by(made);
      EXPECT_EQ(own_run_left(g), std::vector<std::string>{}) << said_by(made);
      // Codex's gate was no gate of this commit's.
      EXPECT_EQ(said_by(made).find("the gate let through"), std::string::npos) << said_by(made);
      EXPECT_NE(said_by(made).find("[murvel] Commit not gated"), std::string::npos) << said_by(made);
      continue;
    }
    ASSERT_TRUE(g.repo.exists(archive_of(commit))) << said_by(made);
    EXPECT_NE(own_run_field(g, commit, "agent"), "codex-cli") << g.repo.read(archive_of(commit));
    EXPECT_NE(own_run_field(g, commit, "agent_session_id"), "codex-1") << g.repo.read(archive_of(commit));
    EXPECT_EQ(own_run_field(g, commit, "note"), "staged by Claude Code");
    EXPECT_EQ(own_run_left(g), std::vector<std::string>{}) << said_by(made);
    // A later sync files nothing of Codex's either.
    auto sync = g.murvel({"sync"});
    EXPECT_NE(own_run_field(g, commit, "agent"), "codex-cli") << said_by(sync);
  }
}

// Claude Code's gated commit A waits at the start of its post-commit step
// (a notifier of the user's ahead of murvel's block) when the human's
// `git commit --no-verify` of another change lands on it. The human's step
// leaves A to A's own step, which files A's record (with its maker, from
// its gate's copy, when the gate could keep one); nothing of A's is left
// behind.
TEST(OwnGateRun, AnotherGitsCommitStillInItsHooksIsLeftToItsOwnStep) {
  for (const bool copy_kept : {true, false}) {
    SCOPED_TRACE(copy_kept ? "the gate kept its copy" : "the copies folder is a file: no copy kept");
    GateRepo g;
    g.install_hooks();
    ToolPath path(true);
    if (!copy_kept) murvel::testing::write_file(g.root() / ".git/murvel-attested.d", "");
    OwnRunHeldCommit a(g, path, {{"CLAUDECODE", "1"}, {"CLAUDE_CODE_SESSION_ID", "claude-1"}});
    const std::string made_a = head_of(g);
    g.stage("h.txt", "the human's\n");
    auto human = g.run({"git", "commit", "-q", "--no-verify", "-m", "h"}, path);
    const std::string made_h = head_of(g);
    const bool filed_early = g.repo.exists(archive_of(made_a));
    const murvel::process::Result held = a.release();
    ASSERT_TRUE(a.reached());
    ASSERT_EQ(held.exit_code, 0) << said_by(held);
    ASSERT_EQ(human.exit_code, 0) << said_by(human);
    ASSERT_NE(made_a, made_h);

    EXPECT_FALSE(filed_early) << said_by(human);
    EXPECT_EQ(said_by(human).find(made_a.substr(0, 12)), std::string::npos) << said_by(human);
    ASSERT_TRUE(g.repo.exists(archive_of(made_a))) << said_by(held);
    if (copy_kept) {
      EXPECT_EQ(own_run_field(g, made_a, "agent"), "claude-code") << g.repo.read(archive_of(made_a));
      EXPECT_EQ(own_run_field(g, made_a, "agent_session_id"), "claude-1") << g.repo.read(archive_of(made_a));
    }
    EXPECT_NE(said_by(held).find("[murvel] Attestation saved"), std::string::npos) << said_by(held);
    EXPECT_FALSE(g.repo.exists(archive_of(made_h)));
    EXPECT_EQ(own_run_left(g), std::vector<std::string>{});
  }
}

// A gate's copy whose commit has its record already (the step that filed
// it stopped before removing it) goes at the next sync; the record stays
// as it was.
TEST(OwnGateRun, ACopyOfARecordedCommitGoesAtTheNextSync) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(true);
  TempDir kept;
  {
    OwnRunHeldCommit a(g, path, {{"CLAUDECODE", "1"}});
    ASSERT_TRUE(a.reached());
    stdfs::copy(g.root() / ".git/murvel-attested.d", kept.path());
    ASSERT_EQ(a.release().exit_code, 0);
  }
  const std::string commit = head_of(g);
  ASSERT_TRUE(g.repo.exists(archive_of(commit)));
  const std::string record = g.repo.read(archive_of(commit));
  stdfs::copy(kept.path(), g.root() / ".git/murvel-attested.d", stdfs::copy_options::recursive);
  ASSERT_FALSE(stdfs::is_empty(g.root() / ".git/murvel-attested.d"));

  auto sync = g.murvel({"sync"});
  EXPECT_EQ(sync.exit_code, 0) << said_by(sync);
  EXPECT_EQ(own_run_left(g), std::vector<std::string>{}) << said_by(sync);
  EXPECT_EQ(g.repo.read(archive_of(commit)), record);
}

// Claude Code's gated commit whose post-commit step never filed it (the
// step stopped before murvel's block), then the human's
// `git commit --no-verify` on top: the human's step files Claude Code's
// copy under Claude Code's commit, never under its own.
TEST(OwnGateRun, ACommitWhoseStepNeverFiledKeepsItsCopyForTheNextStep) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(true);
  add_to_hook(g, "post-commit", "if [ -n \"$STOP\" ]; then exit 0; fi", /*at_end=*/false);
  g.stage("a.txt", "by Claude Code\n");
  own_run_attest(g, "a");
  auto a = g.run({"git", "commit", "-q", "-m", "a"}, path, {{"CLAUDECODE", "1"}, {"STOP", "1"}});
  ASSERT_EQ(a.exit_code, 0) << said_by(a);
  const std::string made_a = head_of(g);
  ASSERT_FALSE(g.repo.exists(archive_of(made_a)));
  g.stage("h.txt", "the human's\n");
  auto human = g.run({"git", "commit", "-q", "--no-verify", "-m", "h"}, path);
  ASSERT_EQ(human.exit_code, 0) << said_by(human);
  const std::string made_h = head_of(g);

  ASSERT_TRUE(g.repo.exists(archive_of(made_a))) << said_by(human);
  EXPECT_EQ(own_run_field(g, made_a, "agent"), "claude-code");
  EXPECT_EQ(own_run_field(g, made_a, "note"), "a");
  EXPECT_FALSE(g.repo.exists(archive_of(made_h)));
  std::error_code ec;
  EXPECT_TRUE(stdfs::is_empty(g.root() / ".git/murvel-attested.d", ec)) << said_by(human);
}

// Codex's gate lets a change through that the team's commit-msg hook
// refuses; the change is unstaged, and git makes a commit of its own on
// that HEAD (a revert, a cherry-pick), running no gate. Its step leaves
// nothing of Codex's run behind.
TEST(OwnGateRun, ACommitGitMakesAfterARefusedGateLeavesNothingOfIt) {
  for (const std::string command : {"revert", "cherry-pick"}) {
    SCOPED_TRACE(command);
    GateRepo g;
    g.install_hooks();
    ToolPath path(true);
    own_run_hook(g, "commit-msg", "if grep -q '^wip' \"$1\"; then exit 1; fi\n");
    const std::string seed = head_of(g);
    g.stage("x.txt", "x\n");
    {
      // Dated well before the gate: git dates HEAD's reflog lines in whole
      // seconds, and a `git commit` made on the gate's HEAD in the gate's
      // second could be that gate's own commit, whose copy the step keeps.
      murvel::testing::ScopedEnv earlier("GIT_COMMITTER_DATE", "2020-01-01T00:00:00Z");
      g.repo.git({"commit", "-q", "--no-verify", "-m", "x"});
    }
    const std::string x = head_of(g);
    if (command == "cherry-pick") g.repo.git({"reset", "-q", "--hard", seed});
    g.stage("a.txt", "a\n");
    own_run_attest(g, "a");
    auto refused = g.run({"git", "commit", "-q", "-m", "wip a"}, path, {{"MURVEL_AGENT", "codex"}});
    ASSERT_NE(refused.exit_code, 0) << said_by(refused);
    g.repo.git({"reset", "-q"});

    auto made =
        command == "revert" ? g.run({"git", "revert", "--no-edit", x}, path) : g.run({"git", "cherry-pick", x}, path);
    ASSERT_EQ(made.exit_code, 0) << said_by(made);
    EXPECT_FALSE(g.repo.exists(archive_of(head_of(g)))) << said_by(made);
    EXPECT_EQ(own_run_left(g), std::vector<std::string>{}) << said_by(made);
  }
}
