// Commits git makes itself (a revert, a cherry-pick, the commits of a
// rebase) run no pre-commit hook; their own post-commit step says on one line
// that no gate ran and they have no record, through real git with murvel's
// blocks in place. A commit that was gated or recorded never says it, nor
// does a later sync, nor the step of another commit that one landed on.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "commands/gate_fixtures.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/git_files.hpp"
#include "murvel/foundations/process_facts.hpp"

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

constexpr const char* kNotGated = "[murvel] Commit not gated: git made ";

std::string line_for(const std::string& commit) {
  return kNotGated + commit.substr(0, 12) +
         " without the pre-commit hook (a revert, cherry-pick or rebase), and no attestation of its change waited: "
         "it has no record\n";
}

// A commit made past murvel's gate, for git's own commands to work on.
void commit_past_gate(const GateRepo& g, const std::string& rel, const std::string& content) {
  g.stage(rel, content);
  g.repo.git({"commit", "-q", "--no-verify", "-m", "past the gate: " + rel});
}

std::vector<std::string> commits_between(const GateRepo& g, const std::string& from, const std::string& to) {
  return text::splitlines(text::strip(g.repo.git({"rev-list", "--reverse", from + ".." + to})));
}

}  // namespace

// Each commit git makes by itself says so once, on its own step's output,
// naming itself; nothing is archived for it, and a sync run later by hand
// says nothing of it.
TEST(GitMadeCommits, EachCommitGitMakesWithoutTheGateSaysSoOnce) {
  struct Case {
    std::string name;
    int rebase;  // the commits a rebase makes on main; 0: HEAD alone
    // Makes the commits from HEAD (on main); returns git's output.
    std::function<std::string(const GateRepo&, const ToolPath&)> make;
  };
  const std::vector<Case> cases = {
      {"revert", 0,
       [](const GateRepo& g, const ToolPath& path) {
         commit_past_gate(g, "undo.txt", "undo\n");
         auto made = g.run({"git", "revert", "--no-edit", "HEAD"}, path);
         EXPECT_EQ(made.exit_code, 0) << said_by(made);
         return said_by(made);
       }},
      {"cherry-pick", 0,
       [](const GateRepo& g, const ToolPath& path) {
         g.repo.git({"checkout", "-q", "-b", "side"});
         commit_past_gate(g, "side.txt", "side\n");
         g.repo.git({"checkout", "-q", "main"});
         // -x: within the second of the side commit, on its parent, a plain
         // cherry-pick would make that very commit again.
         auto made = g.run({"git", "cherry-pick", "-x", "side"}, path);
         EXPECT_EQ(made.exit_code, 0) << said_by(made);
         return said_by(made);
       }},
      {"rebase of two commits", 2,
       [](const GateRepo& g, const ToolPath& path) {
         g.repo.git({"checkout", "-q", "-b", "topic"});
         commit_past_gate(g, "t1.txt", "t1\n");
         commit_past_gate(g, "t2.txt", "t2\n");
         g.repo.git({"checkout", "-q", "main"});
         commit_past_gate(g, "m.txt", "m\n");
         g.repo.git({"checkout", "-q", "topic"});
         auto made = g.run({"git", "rebase", "main"}, path);
         EXPECT_EQ(made.exit_code, 0) << said_by(made);
         return said_by(made);
       }},
      {"rebase continued after a conflict (git commit -n)", 1,
       [](const GateRepo& g, const ToolPath& path) {
         g.repo.git({"checkout", "-q", "-b", "topic"});
         commit_past_gate(g, "f.txt", "topic\n");
         g.repo.git({"checkout", "-q", "main"});
         commit_past_gate(g, "f.txt", "master\n");
         g.repo.git({"checkout", "-q", "topic"});
         auto stopped = g.run({"git", "rebase", "main"}, path);
         EXPECT_NE(stopped.exit_code, 0) << said_by(stopped);
         g.stage("f.txt", "both\n");
         auto made = g.run({"git", "rebase", "--continue"}, path, {{"GIT_EDITOR", ":"}});
         EXPECT_EQ(made.exit_code, 0) << said_by(made);
         return said_by(stopped) + said_by(made);
       }},
  };
  for (const bool installed : {true, false})
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (installed ? ", murvel on the PATH" : ", the scripts alone"));
      GateRepo g;
      g.install_hooks();
      ToolPath path(installed);
      // A commit murvel's step took: the sync below names what came after it
      // that no step took.
      g.stage("taken.txt", "taken\n");
      ASSERT_EQ(g.run({"git", "commit", "-q", "--no-verify", "-m", "taken"}, ToolPath(true)).exit_code, 0);
      const std::string before = head_of(g);
      const std::string out = c.make(g, path);
      const std::string head = head_of(g);
      ASSERT_NE(head, before);
      // The commits git made: HEAD, or those the rebase put on main.
      const std::vector<std::string> made =
          c.rebase ? commits_between(g, "main", "HEAD") : std::vector<std::string>{head};
      ASSERT_EQ(made.size(), c.rebase ? static_cast<std::size_t>(c.rebase) : 1u);
      EXPECT_EQ(times_in(out, kNotGated), static_cast<int>(made.size())) << out;
      for (const std::string& commit : made) {
        EXPECT_EQ(times_in(out, line_for(commit)), 1) << commit << "\n" << out;
        EXPECT_FALSE(g.repo.exists(archive_of(commit)));
      }
      // Told by its step, murvel's or the script's: never named again.
      auto sync = g.murvel({"sync"});
      EXPECT_EQ(times_in(said_by(sync), kNotGated), 0) << said_by(sync);
      for (const std::string& commit : made)
        EXPECT_EQ(times_in(said_by(sync), commit.substr(0, 12)), 0) << said_by(sync);
    }
}

// Murvel on the PATH, or the scripts alone.
class GitMadeCommitsBoth : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Murvel, GitMadeCommitsBoth, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "installed" : "absent"; });

// No line for a commit that was gated or recorded: a gated commit, its
// amend, a revert an attestation of its change waited for (filed under it);
// `git commit --no-verify` is no commit git made (its line says no gate ran).
TEST_P(GitMadeCommitsBoth, NoLineForACommitGatedOrRecordedNorForNoVerify) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(GetParam());

  g.stage("a.txt", "a\n");
  g.write_attestation(g.staged_hash());
  auto gated = g.commit(path);
  ASSERT_EQ(gated.exit_code, 0) << said_by(gated);
  EXPECT_TRUE(g.repo.exists(archive_of(head_of(g))));
  EXPECT_EQ(times_in(said_by(gated), kNotGated), 0) << said_by(gated);

  g.stage("b.txt", "b\n");
  g.write_attestation(g.staged_hash());
  auto amended = g.run({"git", "commit", "-q", "--amend", "--no-edit"}, path);
  ASSERT_EQ(amended.exit_code, 0) << said_by(amended);
  EXPECT_EQ(times_in(said_by(amended), kNotGated), 0) << said_by(amended);

  g.stage("c.txt", "c\n");
  auto bypass = g.run({"git", "commit", "-q", "--no-verify", "-m", "c"}, path);
  ASSERT_EQ(bypass.exit_code, 0) << said_by(bypass);
  EXPECT_EQ(times_in(said_by(bypass), kNotGated), 0) << said_by(bypass);

  // The revert's change, attested before git makes it: filed, no line.
  const std::string reverted = head_of(g);
  g.write_attestation(murvel::repository::staged_diff_digest(g.repo.git({"diff", reverted, reverted + "^"})));
  auto revert = g.run({"git", "revert", "--no-edit", reverted}, path);
  ASSERT_EQ(revert.exit_code, 0) << said_by(revert);
  EXPECT_TRUE(g.repo.exists(archive_of(head_of(g)))) << said_by(revert);
  EXPECT_EQ(times_in(said_by(revert), kNotGated), 0) << said_by(revert);
}

// `git rebase -i` rewording two commits: git amends each with
// `git commit --amend`, which runs the pre-commit hook, and writes the
// rebase's words in HEAD's reflog ("rebase (reword): ..."). The first is
// fast-forwarded to its old commit first, on which the old second commit
// was made; the second is picked by git itself (without the hook) and then
// amended. Skipped, each amend's skip line names it and never the old
// commit; attested, no line names an old commit; no amend whose gate ran is
// said to be made without the pre-commit hook.
TEST_P(GitMadeCommitsBoth, EachRewordOfARebaseIsTheCommitItsGateRanFor) {
  struct Case {
    std::string name;
    bool skip;  // SKIP_ATTESTATION=1, else the empty change attested before
  };
  for (const Case& c : {Case{"skipped", true}, Case{"attested", false}}) {
    SCOPED_TRACE(c.name);
    GateRepo g;
    g.install_hooks();
    ToolPath path(GetParam());
    commit_past_gate(g, "one.txt", "one\n");
    commit_past_gate(g, "two.txt", "two\n");
    const std::vector<std::string> old = commits_between(g, "HEAD~2", "HEAD");
    std::map<std::string, std::string> env = {{"GIT_SEQUENCE_EDITOR", "sed -i -e 's/^pick/reword/'"},
                                              {"GIT_EDITOR", "sed -i -e 's/^past/reworded/'"}};
    if (c.skip) env["SKIP_ATTESTATION"] = "1";
    else g.write_attestation(murvel::repository::staged_diff_digest(""));
    auto rebased = g.run({"git", "rebase", "-i", "HEAD~2"}, path, env);
    const std::string out = said_by(rebased);
    ASSERT_EQ(rebased.exit_code, 0) << out;
    const std::vector<std::string> made = commits_between(g, "HEAD~2", "HEAD");
    ASSERT_EQ(made.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      ASSERT_NE(made[i], old[i]);
      EXPECT_EQ(murvel::testing::lines_for(g, made[i]).second, c.skip ? 1 : 0) << made[i] << "\n" << out;
      EXPECT_EQ(murvel::testing::lines_for(g, old[i]).first, 0) << old[i] << "\n" << out;
      EXPECT_EQ(times_in(out, old[i].substr(0, 12)), 0) << old[i] << "\n" << out;
      EXPECT_EQ(times_in(out, kNotGated + made[i].substr(0, 12)), 0) << made[i] << "\n" << out;
    }
  }
}

// A gated commit whose post-commit step waits (a slow hook line of the
// user's before murvel's block) while a revert lands on it: the revert's
// own step says it, once; the gated commit's step, which then finds the
// revert at HEAD, says nothing of it.
TEST(GitMadeCommits, TheStepOfACommitARevertLandedOnSaysNothingOfTheRevert) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(true);
  commit_past_gate(g, "undo.txt", "undo\n");
  const std::string to_revert = head_of(g);
  TempDir flags;
  const stdfs::path reached = flags.path() / "reached", go = flags.path() / "go";
  const stdfs::path hook = g.root() / text::strip(g.repo.git({"rev-parse", "--git-path", "hooks/post-commit"}));
  stdfs::rename(hook, flags.path() / "post-commit");
  // Only the commit made with HOLD set waits (bounded) until the test lets
  // its step run.
  const std::string sleep = murvel::process::which("sleep").value_or("sleep");
  murvel::testing::write_file(hook, "#!/bin/sh\nif [ -n \"${HOLD:-}\" ]; then\n  : > '" + reached.string() +
                                        "'\n  n=0\n  while [ ! -e '" + go.string() + "' ] && [ $n -lt 1200 ]; do '" +
                                        sleep + "' 0.1; n=$((n+1)); done\nfi\nexec '" +
                                        (flags.path() / "post-commit").string() + "'\n");
  stdfs::permissions(hook, stdfs::perms::owner_all);

  g.stage("a.txt", "a\n");
  g.write_attestation(g.staged_hash());
  murvel::process::Result gated;
  std::thread committing([&] { gated = g.commit(path, {{"HOLD", "1"}}); });
  for (int n = 0; n < 1200 && !stdfs::exists(reached); ++n) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const bool waited = stdfs::exists(reached);
  const std::string agent = head_of(g);
  auto revert = g.run({"git", "revert", "--no-edit", to_revert}, path);
  const std::string reverting = head_of(g);
  murvel::testing::write_file(go, "");
  committing.join();
  ASSERT_TRUE(waited) << "the post-commit hook never ran";
  ASSERT_EQ(gated.exit_code, 0) << said_by(gated);
  ASSERT_EQ(revert.exit_code, 0) << said_by(revert);
  ASSERT_NE(reverting, agent);
  EXPECT_EQ(times_in(said_by(revert), kNotGated), 1) << said_by(revert);
  EXPECT_EQ(times_in(said_by(revert), line_for(reverting)), 1) << said_by(revert);
  EXPECT_EQ(times_in(said_by(gated), kNotGated), 0) << said_by(gated);
  EXPECT_TRUE(g.repo.exists(archive_of(agent)));
  EXPECT_FALSE(g.repo.exists(archive_of(reverting)));
}

// The reflog's words for the commits git makes without the pre-commit hook,
// and for everything else; git's own options before its command.
TEST(GitMadeCommits, ReflogMessagesAndCommandLinesAreReadAsGitWritesThem) {
  const std::vector<std::pair<std::string, bool>> messages = {
      {"revert: Revert \"b\"", true},
      {"cherry-pick: c", true},
      {"rebase (pick): e", true},
      {"rebase -i (pick): e", true},
      {"rebase (reword): e", true},
      {"rebase (squash): e", true},
      {"rebase (fixup): e", true},
      {"rebase (continue): e", true},
      {"pull --rebase (pick): e", true},
      {"commit: revert: x", false},
      {"commit: fix (pick): x", false},
      {"commit (amend): x", false},
      {"commit (initial): x", false},
      {"commit (merge): x", false},
      {"commit (cherry-pick): x", false},
      {"merge side: Merge made by the 'ort' strategy.", false},
      {"checkout: moving from main to side", false},
      {"reset: moving to HEAD~1", false},
      {"rebase (finish): returning to refs/heads/topic", false},
      {"rebase (start): checkout main", false},
      {"revert", false},
      {"", false},
  };
  for (const auto& [message, made] : messages)
    EXPECT_EQ(murvel::git_files::made_by_git_command(message), made) << message;

  const std::vector<std::pair<std::vector<std::string>, std::string>> lines = {
      {{"git", "commit", "-q", "-m", "x"}, "commit"},
      {{"/usr/bin/git", "-c", "core.hooksPath=", "commit", "-n"}, "commit"},
      {{"git", "-C", "/some/where", "--no-pager", "revert", "HEAD"}, "revert"},
      {{"git", "--git-dir=.git", "-c", "a=b", "rebase", "--continue"}, "rebase"},
      {{"git", "-c"}, ""},
      {{"git"}, ""},
  };
  for (const auto& [argv, command] : lines)
    EXPECT_EQ(murvel::process_facts::git_subcommand(argv), command) << argv.back();
}

// A cherry-pick's (or revert's) post-commit step waits in a hook line of the
// team's before murvel's block while another hand's commit lands on it: a
// SKIP_ATTESTATION=1 commit, a gated one or a `git commit --no-verify`. The
// commit git made is told once, by its own step, and the other keeps its own
// skip line, record or line; the next sync names neither again.
TEST(GitMadeCommits, ACommitGitMadeThatAnotherLandedOnIsToldOnce) {
  enum class Other { skip, gated, no_verify };
  struct Case {
    const char* name;
    bool revert;
    Other other;
  };
  const std::vector<Case> cases = {
      {"cherry-pick, then a skip", false, Other::skip},
      {"cherry-pick, then a gated commit", false, Other::gated},
      {"cherry-pick, then git commit --no-verify", false, Other::no_verify},
      {"revert, then a skip", true, Other::skip},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GateRepo g;
    g.install_hooks();
    ToolPath path(true);
    std::vector<std::string> args;
    if (c.revert) {
      commit_past_gate(g, "undo.txt", "undo\n");
      args = {"git", "revert", "--no-edit", "HEAD"};
    } else {
      g.repo.git({"checkout", "-q", "-b", "side"});
      commit_past_gate(g, "side.txt", "side\n");
      g.repo.git({"checkout", "-q", "main"});
      // -x: within the second of the side commit, on its parent, a plain
      // cherry-pick would make that very commit again.
      args = {"git", "cherry-pick", "-x", "side"};
    }
    murvel::testing::add_to_hook(g, "post-commit", murvel::testing::hold_line("HOLD_P"), /*at_end=*/false);
    murvel::testing::HeldCommit made(g, path, args, "HOLD_P");
    ASSERT_TRUE(made.reached());
    const std::string by_git = head_of(g);
    // The other commit is made plainly after the step's hook began.
    murvel::testing::wait_clock_past(made.held());
    g.stage("b.txt", "the other hand's\n");
    murvel::process::Result other;
    if (c.other == Other::skip) {
      other = g.run({"git", "commit", "-q", "-m", "b"}, path, {{"SKIP_ATTESTATION", "1"}, {"CLAUDECODE", "1"}});
    } else if (c.other == Other::gated) {
      g.write_attestation(g.staged_hash());
      other = g.commit(path);
    } else {
      other = g.run({"git", "commit", "-q", "--no-verify", "-m", "b"}, path);
    }
    ASSERT_EQ(other.exit_code, 0) << said_by(other);
    const std::string landed = head_of(g);
    ASSERT_NE(landed, by_git);
    const murvel::process::Result& done = made.release();
    ASSERT_EQ(done.exit_code, 0) << said_by(done);
    const std::string said = said_by(done), said_other = said_by(other);
    const std::string later = said_by(g.murvel({"sync"}));

    EXPECT_EQ(times_in(said + said_other + later, kNotGated + by_git.substr(0, 12)), 1) << said << "\n--\n"
                                                                                        << said_other << "\n--\n"
                                                                                        << later;
    EXPECT_EQ(times_in(said, line_for(by_git)), 1) << said;
    EXPECT_EQ(said.find(landed.substr(0, 12)), std::string::npos) << said;
    EXPECT_FALSE(g.repo.exists(archive_of(by_git)));
    EXPECT_EQ(murvel::testing::lines_for(g, by_git), std::make_pair(0, 0));
    EXPECT_EQ(said_other.find(by_git.substr(0, 12)), std::string::npos) << said_other;
    EXPECT_EQ(times_in(later, "Commit not gated"), 0) << later;
    switch (c.other) {
      case Other::skip:
        EXPECT_EQ(murvel::testing::lines_for(g, landed), std::make_pair(1, 1)) << said_other;
        break;
      case Other::gated:
        EXPECT_TRUE(g.repo.exists(archive_of(landed))) << said_other;
        break;
      case Other::no_verify:
        EXPECT_EQ(
            times_in(said_other, "[murvel] Commit not gated: no gate of murvel's ran for " + landed.substr(0, 12)), 1)
            << said_other;
        break;
    }
  }
}
