// Fixed sequences of setup, lefthook, chmod, commit and remove steps (see
// hook_sequences.hpp): every sequence that ever broke a rule, the ones a
// user met first.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/hook_sequences.hpp"
#include "commands/user_shell.hpp"
#include "murvel/core/text.hpp"
#include "support/testing.hpp"

namespace murvel {
namespace {

using testing::sequences::parse_sequence;
using testing::sequences::pinned_lefthook;
using testing::sequences::Sequence;
using testing::sequences::Walk;

void walk_fixed(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    const Sequence s = parse_sequence(line);
    const auto lefthook = pinned_lefthook();
    if (testing::sequences::with_lefthook(s.layout) && !lefthook)
      GTEST_SKIP() << "lefthook is not installed (tests/conformance/lefthook: npm ci)";
    Walk walk(s, lefthook);
    walk.run();
  }
}

// A hook of the user's that murvel chains keeps running beside lefthook,
// whichever came first, through a second setup, and comes back after
// removal and `lefthook uninstall`.
TEST(HookSequences, AChainedHookKeepsRunningBesideLefthook) {
  walk_fixed({
      "lefthook post-commit=link | lefthook-install setup commit commit setup commit commit remove lefthook-uninstall",
      "lefthook post-commit=program | lefthook-install setup commit commit setup commit commit remove "
      "lefthook-uninstall",
      "lefthook post-commit=link | setup lefthook-install commit commit setup commit commit remove lefthook-uninstall",
      "lefthook post-commit=program | setup lefthook-install commit commit setup commit commit remove "
      "lefthook-uninstall",
      "lefthook post-commit=program | lefthook-install setup commit commit ensure commit remove lefthook-uninstall",
      "lefthook pre-commit=program | setup lefthook-install commit setup commit remove lefthook-uninstall",
      // With lefthook's own post-commit key, the hook stays set aside, and a
      // later setup leaves lefthook's post-commit commands running.
      "lefthook-post pre-commit=link commit-msg=none post-commit=link | commit setup lefthook-install commit setup "
      "setup commit remove lefthook-uninstall",
  });
}

// A hook murvel set aside switched off, made executable again beside
// lefthook's hook.
TEST(HookSequences, AHookSwitchedBackOnBesideLefthookRuns) {
  walk_fixed({
      "lefthook post-commit=off | setup lefthook-install commit setup +x:post-commit setup commit remove "
      "lefthook-uninstall",
      "lefthook post-commit=off | lefthook-install setup commit +x:post-commit setup commit commit remove "
      "lefthook-uninstall",
      "lefthook pre-commit=off | setup lefthook-install commit +x:pre-commit setup commit remove lefthook-uninstall",
      "lefthook pre-commit=off | lefthook-install setup commit +x:pre-commit setup commit remove lefthook-uninstall",
      // lefthook's configuration lists the post-commit hook for the team's
      // own commands: nothing runs a hook set aside there.
      "lefthook-post post-commit=off | setup lefthook-install commit +x:post-commit commit remove lefthook-uninstall",
  });
}

// The doctor looks at the hooks before the commit: lefthook writing its
// hooks again during it (its configuration changed) may mend what it named.
TEST(HookSequences, TheDoctorBeforeLefthookWritesItsHooksAgain) {
  walk_fixed({
      "lefthook pre-commit=shell commit-msg=program post-commit=off | lefthook-install +x:post-commit setup "
      "-x:post-commit commit commit remove lefthook-uninstall",
  });
}

// murvel's key taken out of lefthook.yml by hand, or the lefthook.yml of
// another clone's `murvel setup remove` pulled: lefthook's hook there runs
// nothing, so a hook of the user's it set aside runs no more. The doctor
// names it, and so does the commit or the next sync; setup hooks, or
// removal and `lefthook uninstall`, run it again.
TEST(HookSequences, AHookSetAsideForAKeyTakenOutIsNamed) {
  walk_fixed({
      "lefthook post-commit=program | setup lefthook-install setup commit unkey:post-commit commit commit setup "
      "commit remove lefthook-uninstall",
      "lefthook commit-msg=link post-commit=shell | lefthook-install setup commit setup unkey:post-commit commit "
      "unkey:commit-msg commit remove lefthook-uninstall",
      "lefthook commit-msg=program post-commit=program | setup lefthook-install commit pull-remove commit commit "
      "setup commit remove lefthook-uninstall",
      "lefthook-post commit-msg=shell post-commit=link | setup lefthook-install commit pull-remove commit remove "
      "lefthook-uninstall lefthook-install commit",
  });
}

// husky runs its hooks through sh whatever their mode, and so murvel runs a
// hook of the user's that it keeps aside there.
TEST(HookSequences, HuskyRunsAChainedHookWhateverItsMode) {
  walk_fixed({
      "husky pre-commit=exit post-commit=link | setup commit -x:post-commit -x:pre-commit commit remove",
  });
}

// The team moves its hooks to another folder after setup (husky's, a
// .githooks): removal takes murvel out of git's own folder too, where the
// user's hooks murvel ran wait, and out of the folder git runs now.
TEST(HookSequences, RemovalAfterTheHooksFolderMoved) {
  walk_fixed({
      "plain pre-commit=program post-commit=link | setup commit hookspath:.husky/_ setup commit remove",
      "plain pre-commit=exit post-commit=off | setup hookspath:.githooks setup commit remove hookspath commit",
  });
}

// A link whose target is gone, set aside beside lefthook's hook at removal:
// lefthook uninstall does not put it back, and remove names the mv -i that does.
TEST(HookSequences, ABrokenLinkBesideLefthookComesBackByTheNamedMove) {
  walk_fixed({
      "lefthook post-commit=broken | setup lefthook-install commit remove lefthook-uninstall",
  });
}

// The user's hook murvel chained goes beside lefthook's post-commit hook
// once lefthook wrote it: `setup hooks` and `setup ensure`, whichever makes
// the move, say it on the same line.
TEST(HookSequences, TheMoveBesideLefthookIsSaidBySetupHooksAndEnsureAlike) {
  const auto lefthook = pinned_lefthook();
  if (!lefthook) GTEST_SKIP() << "lefthook is not installed (tests/conformance/lefthook: npm ci)";
  const std::string moved =
      "your hook post-commit.murvel-user: kept as post-commit.old beside lefthook's hook, where murvel's command in "
      "lefthook's configuration runs it)";
  std::vector<std::string> said;
  for (const std::vector<std::string>& verb : {std::vector<std::string>{"setup", "hooks"},
                                               std::vector<std::string>{"setup", "ensure", "--agent", "claude-code"}}) {
    SCOPED_TRACE(verb[1]);
    testing::GitRepo repo;
    testing::UserShell sh({{"COLUMNS", "1000"}, {"NO_COLOR", "1"}});
    sh.add_tool("lefthook", "exec '" + lefthook->string() + "' \"$@\"\n");
    repo.write("lefthook.yml", "pre-commit:\n  commands:\n    lint:\n      run: true\n");
    repo.write(".git/hooks/post-commit", "#!/usr/bin/perl\nexit 0;\n");
    std::filesystem::permissions(repo.root() / ".git/hooks/post-commit", std::filesystem::perms::owner_all);
    testing::seed_commit(repo);
    ASSERT_EQ(sh.murvel({"setup", "hooks"}, repo.root()).exit_code, 0);
    ASSERT_EQ(sh.run({"lefthook", "install"}, repo.root()).exit_code, 0);
    const process::Result r = sh.murvel(verb, repo.root());
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    ASSERT_TRUE(std::filesystem::is_regular_file(repo.root() / ".git/hooks/post-commit.old"));
    std::string line;
    for (const std::string& l : text::splitlines(r.out))
      if (l.find(moved) != std::string::npos) line = text::replace_all(l, repo.root().string(), "<repo>");
    EXPECT_NE(line.find("Post-commit hook: "), std::string::npos) << r.out << r.err;
    said.push_back(line);
  }
  EXPECT_EQ(said.front(), said.back());
}

// A link whose target is gone at husky's hook (a team script renamed away):
// husky's runner skips it, and so does murvel's block that runs it, set
// aside; removal puts the link back.
TEST(HookSequences, HuskySkipsABrokenLinkAndSoDoesMurvelsBlock) {
  walk_fixed({
      "husky pre-commit=broken post-commit=broken | setup commit setup commit remove",
      "husky pre-commit=broken post-commit=shell | commit setup commit remove commit",
  });
}

// --- lefthook's configuration edited by hand ---

// murvel's command renamed in lefthook.yml by hand (what it runs kept) is
// still murvel's: the commits and the doctor count it, a later setup adds no
// second one (the user's hooks it runs would run twice), and remove takes it
// out.
TEST(HookSequences, MurvelsCommandRenamedByHandStaysMurvels) {
  walk_fixed({
      "lefthook commit-msg=program post-commit=program | setup lefthook-install commit rename:commit-msg "
      "rename:post-commit commit commit setup commit remove lefthook-uninstall",
      "lefthook commit-msg=link post-commit=shell | lefthook-install setup commit rename:post-commit commit commit "
      "setup commit remove lefthook-uninstall",
  });
}

// A checkout whose lefthook.yml lists the team's pre-commit lint, with the
// pinned lefthook on the PATH: for the hand edits no walk step makes.
struct LefthookCheckout {
  explicit LefthookCheckout(const std::filesystem::path& lefthook) {
    sh.add_tool("lefthook", "exec '" + lefthook.string() + "' \"$@\"\n");
    repo.write("lefthook.yml", "pre-commit:\n  commands:\n    lint:\n      run: echo lint\n");
  }
  process::Result run(const std::vector<std::string>& argv) const { return sh.run(argv, repo.root()); }
  // A hook of the user's that writes its name to runs.log.
  void user_hook(const std::string& name) const {
    repo.write(".git/hooks/" + name, "#!/bin/sh\necho " + name + " >> '" + runs().string() + "'\n");
    std::filesystem::permissions(repo.root() / ".git/hooks" / name, std::filesystem::perms::owner_all);
  }
  std::filesystem::path runs() const { return repo.home() / "runs.log"; }
  testing::GitRepo repo;
  testing::UserShell sh{{{"COLUMNS", "1000"}, {"NO_COLOR", "1"}}};
};

// A link whose target is gone at commit-msg, where murvel's gate command
// has lefthook write its hook: lefthook cannot set it aside, and its install
// fails. Setup names the link and the move that sets it aside, again while
// the link is there; once made, lefthook installs, the commit is gated, and
// remove names the move back.
TEST(HookSequences, ABrokenCommitMsgLinkIsNamedWithTheMoveLefthookNeeds) {
  const auto lefthook = pinned_lefthook();
  if (!lefthook) GTEST_SKIP() << "lefthook is not installed (tests/conformance/lefthook: npm ci)";
  LefthookCheckout c(*lefthook);
  std::filesystem::create_symlink("../../tools/commit-msg.gone", c.repo.root() / ".git/hooks/commit-msg");
  testing::seed_commit(c.repo);
  ASSERT_EQ(c.run({"lefthook", "install"}).exit_code, 0);
  const std::string move = "mv -i .git/hooks/commit-msg .git/hooks/commit-msg.old";
  // The setup that adds murvel's key, and one after it, as the commit's line
  // advises once lefthook's install failed.
  for (int i = 0; i < 2; ++i) {
    const process::Result setup = c.sh.murvel({"setup", "hooks"}, c.repo.root());
    ASSERT_EQ(setup.exit_code, 0) << setup.out << setup.err;
    EXPECT_NE((setup.out + setup.err)
                  .find(".git/hooks/commit-msg is a link whose target is gone, which lefthook cannot set aside: "
                        "lefthook install fails (\"could not add the hook\") while it is there — " +
                        move + " sets it aside as lefthook would (git skips it either way), then run lefthook install"),
              std::string::npos)
        << setup.out << setup.err;
    if (i == 0) {
      EXPECT_NE(c.run({"lefthook", "install"}).exit_code, 0) << "lefthook cannot set the link aside";
    }
  }
  ASSERT_EQ(c.run({"sh", "-c", move}).exit_code, 0);
  const process::Result install = c.run({"lefthook", "install"});
  ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
  const testing::UserShell::Commit commit = c.sh.commit(c.repo.root(), "a.txt", {{"SKIP_ATTESTATION", "1"}});
  EXPECT_TRUE(commit.recorded) << commit.all();
  EXPECT_NE(commit.all().find("Attestation skipped (SKIP_ATTESTATION=1)"), std::string::npos) << commit.all();
  EXPECT_EQ(commit.all().find("not gated"), std::string::npos) << commit.all();
  const process::Result remove = c.sh.murvel({"setup", "remove", "--yes"}, c.repo.root());
  EXPECT_NE((remove.out + remove.err).find("mv -i .git/hooks/commit-msg.old .git/hooks/commit-msg puts it back"),
            std::string::npos)
      << remove.out << remove.err;
}

// lefthook's local settings skip murvel's post-commit command. Where that
// command runs the user's hook lefthook set aside, the hook runs no more:
// the doctor fails naming the file, the key and the hook, and the commit's
// step says so. Without such a hook, murvel's block in lefthook's hook still
// files each record, and the doctor passes. Setup hooks, which puts that
// block back, says what the skip stops: murvel's command, and the hook.
TEST(HookSequences, ASkipOfMurvelsPostCommitCommandNamesTheHookItSilences) {
  const auto lefthook = pinned_lefthook();
  if (!lefthook) GTEST_SKIP() << "lefthook is not installed (tests/conformance/lefthook: npm ci)";
  const std::string named =
      "post-commit.old: your own hook, set aside by lefthook, no longer runs (lefthook-local.yml sets skip: true on "
      "post-commit's ~murvel command, which runs it)";
  const std::string said =
      "[murvel] Your own hook .git/hooks/post-commit.old no longer runs: lefthook set it aside for the hook murvel's "
      "command added to lefthook.yml, and lefthook-local.yml sets skip: true on post-commit's ~murvel command, which "
      "runs it — take that key out of lefthook-local.yml (or set it false)";
  // What setup hooks says of the skip, where it has just put its block back.
  const std::string skip =
      "lefthook-local.yml sets skip: true on post-commit's ~murvel command, so lefthook never "
      "runs murvel's post-commit command";
  const std::string block =
      ": murvel's block in .git/hooks/post-commit takes the post-commit step until lefthook writes its hooks again — "
      "take that key out of lefthook-local.yml (or set it false)";
  for (const bool users : {true, false}) {
    SCOPED_TRACE(users ? "the user's post-commit hook set aside" : "no hook of the user's");
    LefthookCheckout c(*lefthook);
    if (users) c.user_hook("post-commit");
    testing::seed_commit(c.repo);
    ASSERT_EQ(c.sh.murvel({"setup", "hooks"}, c.repo.root()).exit_code, 0);
    ASSERT_EQ(c.run({"lefthook", "install"}).exit_code, 0);
    ASSERT_EQ(c.sh.murvel({"setup", "hooks"}, c.repo.root()).exit_code, 0);
    ASSERT_EQ(users, c.repo.exists(".git/hooks/post-commit.old"));
    c.repo.write("lefthook-local.yml", "post-commit:\n  commands:\n    \"~murvel\":\n      skip: true\n");
    const process::Result setup = c.sh.murvel({"setup", "hooks"}, c.repo.root());
    ASSERT_EQ(setup.exit_code, 0) << setup.out << setup.err;
    EXPECT_NE(
        (setup.out + setup.err)
            .find("lefthook: murvel's commands are in lefthook.yml, but " + skip +
                  (users ? ", nor your own hook .git/hooks/post-commit.old, which that command runs" : "") + block),
        std::string::npos)
        << setup.out << setup.err;
    const std::string row = c.sh.doctor_row(c.repo.root(), "git hooks");
    std::filesystem::remove(c.runs());
    const testing::UserShell::Commit commit = c.sh.commit(c.repo.root(), "a.txt", {{"SKIP_ATTESTATION", "1"}});
    ASSERT_TRUE(commit.recorded) << commit.all();
    EXPECT_FALSE(std::filesystem::exists(c.runs())) << "lefthook skips the command that runs it";
    // The step runs either way, from murvel's block: the skip is logged once.
    const std::string head = text::strip(c.repo.git({"rev-parse", "HEAD"}));
    int logged = 0;
    for (const std::string& line : text::splitlines(c.repo.read(".murvel/.platform/log.jsonl")))
      if (line.find("attestation_skipped") != std::string::npos && line.find(head) != std::string::npos) ++logged;
    EXPECT_EQ(logged, 1);
    if (users) {
      EXPECT_NE(row.find("FAIL"), std::string::npos) << row;
      EXPECT_NE(row.find(named), std::string::npos) << row;
      EXPECT_NE(commit.all().find(said), std::string::npos) << commit.all();
    } else {
      EXPECT_NE(row.find("PASS"), std::string::npos) << row;
      EXPECT_EQ(commit.all().find("lefthook-local.yml"), std::string::npos) << commit.all();
    }
  }
}

// A linked worktree shares the main checkout's hooks. Where murvel's
// commands are in the main checkout's lefthook.yml, not yet committed, and
// lefthook writes its hooks from the worktree's revision of the file, which
// lacks them, the worktree's commits go ungated: the line says so (no clone
// took them out), and each way on it names gates the worktree's commits
// again.
TEST(HookSequences, AWorktreeWhoseLefthookYmlLacksTheMainCheckoutsCommandsIsToldWhy) {
  const auto lefthook = pinned_lefthook();
  if (!lefthook) GTEST_SKIP() << "lefthook is not installed (tests/conformance/lefthook: npm ci)";
  enum class Mend { SetupHere, CommitThereAndMerge };
  for (const Mend mend : {Mend::SetupHere, Mend::CommitThereAndMerge}) {
    SCOPED_TRACE(mend == Mend::SetupHere ? "setup hooks in the worktree" : "commit in the main checkout, merge");
    LefthookCheckout c(*lefthook);
    testing::seed_commit(c.repo);
    ASSERT_EQ(c.run({"lefthook", "install"}).exit_code, 0);
    ASSERT_EQ(c.sh.murvel({"setup", "hooks"}, c.repo.root()).exit_code, 0);
    ASSERT_EQ(c.run({"lefthook", "install"}).exit_code, 0);
    const std::filesystem::path wt = c.repo.home() / "feature";
    ASSERT_EQ(c.sh.git({"worktree", "add", "-q", wt.string(), "-b", "feature"}, c.repo.root()).exit_code, 0);
    ASSERT_EQ(c.sh.run({"lefthook", "install"}, wt).exit_code, 0);
    EXPECT_TRUE(c.sh.commit(wt, "a.txt").recorded) << "nothing gates the worktree's commit";
    const std::string main_config = (c.repo.root() / "lefthook.yml").string();
    const std::string line =
        "murvel's commands are in the main checkout's " + main_config +
        ", but not in this worktree's lefthook.yml, another revision of it, and lefthook, whose hooks the checkouts "
        "share, wrote its pre-commit hook (" +
        (c.repo.root() / ".git/hooks/pre-commit").string() +
        ") again without murvel's block — to keep murvel here, run murvel setup hooks here and commit lefthook.yml, "
        "or commit " +
        main_config + " in the main checkout and merge that commit here";
    const process::Result sync = c.sh.murvel({"sync"}, wt);
    EXPECT_NE(sync.err.find(line), std::string::npos) << sync.err;

    if (mend == Mend::SetupHere) {
      const process::Result setup = c.sh.murvel({"setup", "hooks"}, wt);
      ASSERT_EQ(setup.exit_code, 0) << setup.out << setup.err;
    } else {
      ASSERT_EQ(c.sh.git({"add", "lefthook.yml"}, c.repo.root()).exit_code, 0);
      ASSERT_EQ(
          c.sh.git({"commit", "-q", "-m", "murvel's commands"}, c.repo.root(), {{"SKIP_ATTESTATION", "1"}}).exit_code,
          0);
      const std::string branch = text::strip(c.repo.git({"rev-parse", "--abbrev-ref", "HEAD"}));
      const process::Result merge = c.sh.git({"merge", "-q", "--no-edit", branch}, wt);
      ASSERT_EQ(merge.exit_code, 0) << merge.out << merge.err;
      // lefthook takes the merged file in once its time is past the one its
      // last install recorded, in whole seconds: a user's next commit comes
      // seconds later.
      const std::vector<std::string> sum = text::split_ws(c.repo.read(".git/info/lefthook.checksum"));
      ASSERT_GE(sum.size(), 2U);
      std::filesystem::last_write_time(wt / "lefthook.yml",
                                       std::filesystem::file_time_type::clock::from_sys(
                                           std::chrono::system_clock::from_time_t(std::stoll(sum[1]) + 1)));
    }
    const testing::UserShell::Commit commit = c.sh.commit(wt, "b.txt");
    EXPECT_TRUE(commit.gated()) << commit.all();
    EXPECT_EQ(commit.all().find("not gated"), std::string::npos) << commit.all();
  }
}

}  // namespace
}  // namespace murvel
