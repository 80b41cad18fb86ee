// Never silently ungated: real repositories shaped like users' (linked
// worktrees, clones, other hook managers, a global hooks folder, damaged
// files), driven through real git commands and the hook blocks that the
// shipped murvel binary installs. Each scenario asserts what the user sees
// and what git recorded.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "commands/gate_fixtures.hpp"
#include "commands/user_shell.hpp"
#include "murvel/core/process.hpp"
#include "support/testing.hpp"

namespace murvel {
namespace {

namespace stdfs = std::filesystem;
using testing::GateRepo;
using testing::GitRepo;
using testing::TempDir;
using testing::UserShell;

// Plain case-sensitive substring search. An empty needle is found in any string, so passing an
// empty expectation here would succeed without checking anything.
bool ungated_has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// Expected in full by the clone, deleted-configuration and global-hooks scenarios, so a change to
// the hook's wording must be matched here. The two literals join into one string, and the space
// after "gate" before the break is part of the match.
constexpr const char* kNotGatedNoConfig =
    "[murvel] Commit not gated: this checkout has no .murvel/.platform/config.yaml — run murvel setup to gate "
    "commits here";

// The doctor prints wide tables without wrapping when COLUMNS is large.
const std::map<std::string, std::string> kWide = {{"COLUMNS", "400"}};

// Permission bits as decimal text, for comparing a file's mode before and after. The mask 07777
// drops the file type and keeps setuid, setgid and sticky along with rwx. Mode 0755 comes out as
// "493", not "755".
std::string mode_of(const stdfs::path& p) {
  // The struct keyword is needed because stat also names the function called on the next line.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return std::to_string(st.st_mode & 07777);
}

// --- 1. linked worktrees and clones --------------------------------------------------

TEST(Ungated, LinkedWorktreeIsGatedByItsMainCheckoutsConfiguration) {
  GitRepo repo;
  UserShell sh;
  // The seed commit gives worktree add a HEAD to branch from. It is made before setup, so no
  // murvel hook exists yet that could refuse it.
  repo.write("README.md", "seed\n");
  repo.commit_all("seed");
  auto setup = sh.murvel({"setup", "hooks"}, repo.root());
  ASSERT_EQ(setup.exit_code, 0) << setup.out << setup.err;

  // The worktree sits beside the main checkout rather than inside it, so its configuration cannot
  // be found by walking up through parent folders.
  const stdfs::path wt = repo.root().parent_path() / "wt";
  ASSERT_EQ(sh.git({"worktree", "add", "-q", wt.string(), "-b", "feature"}, repo.root()).exit_code, 0);
  // Precondition for the whole scenario: setup ran after the seed commit, so its configuration was
  // not committed and the new worktree does not receive it. A block below must therefore come from
  // the main checkout's configuration.
  ASSERT_FALSE(stdfs::exists(wt / ".murvel/.platform/config.yaml"));
  auto c = sh.commit(wt, "feature.txt");
  EXPECT_EQ(c.result.exit_code, 1) << c.all();
  EXPECT_TRUE(ungated_has(c.all(), "✦ murvel · attestation required")) << c.all();
  // The exit code, the message and the recorded flag are checked separately: a hook that printed
  // the notice but let the commit land would still fail here.
  EXPECT_FALSE(c.recorded);

  EXPECT_TRUE(ungated_has(sh.murvel({"setup", "doctor"}, wt, kWide).out, "linked worktree: uses its main checkout's"))
      << sh.doctor(wt);

  // Removing murvel from the worktree does not take the main checkout's gate.
  auto removed = sh.murvel({"setup", "remove", "--yes"}, wt, kWide);
  // Linked worktrees run the hooks in the main repository's git folder. Deleting them from the
  // worktree would ungate the main checkout too, which the commit after this check would expose.
  EXPECT_TRUE(ungated_has(removed.out, "also serves the main checkout " + repo.root().string())) << removed.out;
  c = sh.commit(repo.root(), "main.txt");
  EXPECT_EQ(c.result.exit_code, 1) << c.all();
  EXPECT_FALSE(c.recorded);
}

// The origin commits its hooks and gate script but not its configuration, so the clone starts with
// hooks that run and find nothing to enforce. The same clone is then set up and must block.
TEST(Ungated, CloneWithCommittedHooksButNoConfigurationSaysSoUntilSetUp) {
  GitRepo origin;
  UserShell sh;
  origin.write("README.md", "seed\n");
  // Must come before setup, so that the hooks are installed into .githooks. Files there can be
  // committed and cloned, while those in .git/hooks cannot.
  origin.git({"config", "core.hooksPath", ".githooks"});
  ASSERT_EQ(sh.murvel({"setup", "hooks"}, origin.root()).exit_code, 0);
  // The paths are listed one by one so that .murvel/.platform/config.yaml stays out of the commit.
  // Adding everything could hand the clone a configuration and defeat the scenario.
  origin.git({"add", ".githooks", "scripts", "README.md", ".gitignore"});
  // Setup has just gated this repository, so the unattested commit needs SKIP_ATTESTATION to go
  // through. Without it the origin would have no commit for the clone to receive.
  ASSERT_EQ(sh.git({"commit", "-q", "-m", "hooks"}, origin.root(), {{"SKIP_ATTESTATION", "1"}}).exit_code, 0);

  const stdfs::path clone = origin.root().parent_path() / "clone";
  ASSERT_EQ(sh.git({"clone", "-q", origin.root().string(), clone.string()}, origin.root()).exit_code, 0);
  // Git does not copy local settings such as core.hooksPath into a clone. Without this line git
  // would look in .git/hooks, run none of the committed hooks, and the commit below would print no
  // warning.
  sh.git({"config", "core.hooksPath", ".githooks"}, clone);  // the team's README says so

  auto c = sh.commit(clone, "teammate.txt");
  EXPECT_EQ(c.result.exit_code, 0);
  EXPECT_TRUE(c.recorded);
  // Looks at standard error alone, so the warning has to appear there even though the commit
  // succeeds.
  EXPECT_TRUE(ungated_has(c.result.err, kNotGatedNoConfig)) << c.all();
  const std::string row = sh.murvel({"setup", "doctor"}, clone, kWide).out;
  EXPECT_TRUE(ungated_has(
      row, "no .murvel/.platform/config.yaml — murvel's hooks let every commit through ungated → murvel setup"))
      << row;

  // The fix named works without a terminal.
  auto fix = sh.murvel({"setup"}, clone);
  // Plain setup creates the configuration the clone lacked, so the next commit, through the same
  // hooks path, is refused.
  ASSERT_EQ(fix.exit_code, 0) << fix.out << fix.err;
  c = sh.commit(clone, "teammate2.txt");
  EXPECT_EQ(c.result.exit_code, 1) << c.all();
  EXPECT_TRUE(ungated_has(c.all(), "attestation required"));
  EXPECT_FALSE(c.recorded);
}

// --- 2. doctor rows on installs that do not gate ----------------------------------------

TEST(Ungated, DoctorFailsEveryInstallThatDoesNotGateAndItsFixGates) {
  // Every case starts from a healthy install, breaks one thing, and then passes through three
  // stages: the doctor names the problem, an unattested commit still succeeds, and the command in
  // fix makes the following commit fail.
  struct Case {
    std::string name;
    // Runs after setup and the healthy baseline, and changes either the installed files or the
    // repository's git settings.
    std::function<void(const GitRepo&)> damage;
    std::string row;               // the row's label
    std::string expected;          // in the row
    std::string commit_says;       // what an unattested commit prints meanwhile ("" = nothing checked)
    std::vector<std::string> fix;  // the murvel command the row names
  };
  // commit_says is empty in the cases where git runs no murvel code at all: a hook without its
  // executable bit, a hooks folder that does not exist, and a hook lacking murvel's block. In the
  // other two the hook still runs and can explain itself.
  const std::vector<Case> cases = {
      {"gate script deleted",
       [](const GitRepo& r) { stdfs::remove(r.root() / "scripts/murvel-attestation-check.sh"); },
       "git hooks",
       "scripts/murvel-attestation-check.sh missing — the hook lets every commit through → murvel setup hooks",
       "[murvel] Commit not gated: scripts/murvel-attestation-check.sh is missing — run murvel setup hooks",
       {"setup", "hooks"}},
      {"pre-commit not executable",
       [](const GitRepo& r) {
         // The default mode of permissions() replaces all bits, leaving 0600. The file keeps its
         // contents, so what stops git from running it is the missing executable bit.
         stdfs::permissions(r.root() / ".git/hooks/pre-commit", stdfs::perms::owner_read | stdfs::perms::owner_write);
       },
       "git hooks",
       "pre-commit hook is not executable — git skips it → murvel setup hooks",
       "",
       {"setup", "hooks"}},
      {"configuration deleted",
       [](const GitRepo& r) { stdfs::remove(r.root() / ".murvel/.platform/config.yaml"); },
       "project config",
       "no .murvel/.platform/config.yaml — murvel's hooks let every commit through ungated → murvel setup",
       kNotGatedNoConfig,
       {"setup"}},
      {"hooksPath names a missing folder",
       [](const GitRepo& r) {
         // Nothing creates this folder, so git finds no hook and commits without complaint. The
         // hook installed in .git/hooks is still there but no longer consulted.
         r.git({"config", "core.hooksPath", "missing-hooks"});
       },
       "git config",
       "but directory missing",
       "",
       {"setup", "hooks"}},
      {"hook without murvel's block",
       [](const GitRepo& r) { r.write(".git/hooks/pre-commit", "#!/bin/sh\necho mine\n"); },
       "git hooks",
       "pre-commit: murvel's block is missing → murvel setup hooks",
       "",
       {"setup", "hooks"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh repository and shell for each case keep one case's damage from reaching the next.
    GitRepo repo;
    UserShell sh;
    repo.write("README.md", "seed\n");
    repo.commit_all("seed");
    ASSERT_EQ(sh.murvel({"setup", "hooks"}, repo.root()).exit_code, 0);
    repo.write(".murvel/.platform/murvelrules.yaml", "{}\n");
    // Baseline: with no FAIL row before the damage, a problem reported afterwards can be put down
    // to the damage itself.
    ASSERT_FALSE(ungated_has(sh.doctor(repo.root()), "FAIL")) << sh.doctor(repo.root());

    c.damage(repo);
    const std::string doctor = sh.murvel({"setup", "doctor"}, repo.root(), kWide).out;
    EXPECT_TRUE(ungated_has(doctor, c.expected)) << doctor;
    // Guards against a doctor that prints the right row yet still counts it as passed in the
    // summary.
    EXPECT_FALSE(ungated_has(doctor, "5/5 passed")) << doctor;
    auto before = sh.commit(repo.root(), "ungated.txt");
    EXPECT_EQ(before.result.exit_code, 0) << before.all();  // the install does not gate
    // Searching for an empty string would succeed on any output, so those cases skip the check.
    if (!c.commit_says.empty()) {
      EXPECT_TRUE(ungated_has(before.result.err, c.commit_says)) << before.all();
    }

    auto fix = sh.murvel(c.fix, repo.root());
    ASSERT_EQ(fix.exit_code, 0) << fix.out << fix.err;
    // Uses another file name because the commit before the fix already took ungated.txt, and git
    // needs a new change before the gate can be exercised.
    auto after = sh.commit(repo.root(), "gated.txt");
    EXPECT_EQ(after.result.exit_code, 1) << after.all();
    EXPECT_TRUE(ungated_has(after.all(), "attestation required")) << after.all();
    EXPECT_FALSE(after.recorded);
  }
}

// A bare repository keeps core.bare set to true in the configuration its worktrees share, although
// each worktree does have files to commit. The doctor must not report that setting as a problem
// when run from such a worktree.
TEST(Ungated, WorktreeOfABareRepositoryPassesTheGitConfigRowAndIsGated) {
  GitRepo seed;
  UserShell sh;
  seed.write("README.md", "seed\n");
  seed.commit_all("seed");
  const stdfs::path bare = seed.home() / "project.git";
  ASSERT_EQ(sh.git({"clone", "-q", "--bare", seed.root().string(), bare.string()}, seed.home()).exit_code, 0);
  const stdfs::path wt = seed.home() / "work";
  // With no -b, git names the new branch after the last path component, here "work".
  ASSERT_EQ(sh.git({"worktree", "add", "-q", wt.string()}, bare).exit_code, 0);
  // Setup runs in the worktree, not in the bare repository, which has no working files of its own.
  ASSERT_EQ(sh.murvel({"setup", "hooks"}, wt).exit_code, 0);

  const std::string doctor = sh.murvel({"setup", "doctor"}, wt, kWide).out;
  EXPECT_FALSE(ungated_has(doctor, "core.bare is true")) << doctor;
  auto c = sh.commit(wt, "x.txt");
  EXPECT_EQ(c.result.exit_code, 1) << c.all();
  EXPECT_FALSE(c.recorded);
}

// --- 3. a gated repository without a terminal ------------------------------------------

TEST(Ungated, EveryPromptlessWayGatesAnUnconfiguredRepository) {
  // Each entry is one command line that must take an unconfigured repository all the way to a
  // refused commit. The text in says is looked for in both output streams joined, so either may
  // carry it.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"setup hooks", {"setup", "hooks"}, "Hooks installed"},
      {"promptless setup, no agent anywhere", {"setup"}, "Commit gate installed"},
      {"setup ensure", {"setup", "ensure", "--agent", "codex"}, "Created .murvel/.platform/config.yaml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GitRepo repo;
    UserShell sh;
    repo.write("README.md", "seed\n");
    repo.commit_all("seed");
    const std::string before = sh.murvel({"setup", "doctor"}, repo.root(), kWide).out;
    // The configuration does not exist yet, so advice to add agents in it would send the user to a
    // file that is not there.
    EXPECT_FALSE(ungated_has(before, "add agents in .murvel/.platform/config.yaml")) << before;

    auto r = sh.murvel(c.args, repo.root());
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(ungated_has(r.out + r.err, c.says)) << r.out << r.err;
    EXPECT_TRUE(repo.exists(".murvel/.platform/config.yaml"));
    auto commit = sh.commit(repo.root(), "x.txt");
    EXPECT_EQ(commit.result.exit_code, 1) << commit.all();
    EXPECT_TRUE(ungated_has(commit.all(), "attestation required"));
    EXPECT_FALSE(commit.recorded);
  }
}

// --- 4. other hook managers ---------------------------------------------------------------

TEST(Ungated, OtherHookManagersKeepTheirHookAndGetTheGate) {
  // install runs before murvel's setup, so that setup meets an existing hook. regenerate runs
  // after setup and before the first commit, and a null one is skipped.
  struct Layout {
    std::string name;
    std::function<void(const GitRepo&, const UserShell&)> install;  // the manager's own files
    std::string user_file;                           // the file holding the user's hook, whose bytes remove restores
    std::function<void(const GitRepo&)> regenerate;  // the manager rewrites its generated files (or nothing)
  };
  // The user's hook: prints and fails when USER_HOOK_EXIT says so.
  const std::string user_body = "echo user-hook-ran\nexit \"${USER_HOOK_EXIT:-0}\"\n";
  // The wrapper sources h rather than executing it, so $0 inside h is still the wrapper's own
  // path.
  const std::string husky_wrapper = "#!/usr/bin/env sh\n. \"$(dirname \"$0\")/h\"\n";
  // h finds the user's hook from $0: for .husky/_/pre-commit, n is "pre-commit" and s is
  // .husky/pre-commit. If that file is absent, as for post-commit here, it exits 0. Otherwise it
  // runs the file with sh -e and passes its exit status on to git.
  const std::string husky_h =
      "#!/usr/bin/env sh\nn=$(basename \"$0\")\ns=$(dirname \"$(dirname \"$0\")\")/$n\n[ ! -f \"$s\" ] && exit 0\n"
      "sh -e \"$s\" \"$@\"\nc=$?\n[ $c != 0 ] && echo \"husky - $n script failed (code $c)\"\nexit $c\n";
  // Sets mode 0744 after writing, since git skips a hook that is not executable.
  auto write_exec = [](const stdfs::path& p, const std::string& body) {
    testing::write_file(p, body);
    stdfs::permissions(p, stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::others_read);
  };
  // The lambdas capture the script texts and write_exec by reference, so they may be called only
  // while this test's locals are alive.
  const std::vector<Layout> layouts = {
      {"husky (.husky/_)",
       [&](const GitRepo& r, const UserShell&) {
         for (const char* hook : {"pre-commit", "post-commit"}) write_exec(r.root() / ".husky/_" / hook, husky_wrapper);
         write_exec(r.root() / ".husky/_/h", husky_h);
         // The "*" pattern keeps the generated folder, including this .gitignore, out of commits.
         r.write(".husky/_/.gitignore", "*\n");
         r.write(".husky/pre-commit", user_body);  // husky's own files have no "#!" and need no x bit
         r.git({"config", "core.hooksPath", ".husky/_"});
       },
       ".husky/pre-commit",
       [&](const GitRepo& r) {
         // Overwrites the wrappers with their original text. A gate placed only in them would be
         // gone by the next commit, so this layout passes only if murvel's block survives
         // elsewhere.
         for (const char* hook : {"pre-commit", "post-commit"}) write_exec(r.root() / ".husky/_" / hook, husky_wrapper);
       }},
      {"committed hooks folder",
       [&](const GitRepo& r, const UserShell&) {
         // Git executes this file directly, so it needs the "#!" line that the husky variant
         // omits.
         write_exec(r.root() / ".githooks/pre-commit", "#!/bin/sh\n" + user_body);
         r.git({"config", "core.hooksPath", ".githooks"});
       },
       ".githooks/pre-commit", nullptr},
      {"python launcher",
       [&](const GitRepo& r, const UserShell&) {
         // This hook is Python, so shell lines appended to it would not run. It prints the same
         // marker and obeys the same USER_HOOK_EXIT variable as the shell hooks, which lets the
         // loop below treat all layouts alike.
         write_exec(r.root() / ".git/hooks/pre-commit",
                    "#!/usr/bin/env python3\nimport os, sys\nprint('user-hook-ran')\n"
                    "sys.exit(int(os.environ.get('USER_HOOK_EXIT', '0')))\n");
       },
       ".git/hooks/pre-commit", nullptr},
      {"lefthook",
       [&](const GitRepo& r, const UserShell& sh) {
         // The hook file calls lefthook by name, so the marker text and the exit status come from
         // this tool and not from the hook file.
         sh.add_tool("lefthook", user_body);
         write_exec(r.root() / ".git/hooks/pre-commit",
                    "#!/bin/sh\n\nif [ \"$LEFTHOOK\" = \"0\" ]; then\n  exit 0\nfi\n\ncall_lefthook()\n{\n"
                    "  lefthook \"$@\"\n}\n\ncall_lefthook run \"pre-commit\" \"$@\"\n");
       },
       ".git/hooks/pre-commit", nullptr},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    GitRepo repo;
    UserShell sh;
    repo.write("README.md", "seed\n");
    repo.commit_all("seed");
    layout.install(repo, sh);
    const std::string original = repo.read(layout.user_file);
    // Bytes and mode are captured after the manager's install and before murvel's setup, the state
    // that remove must restore. The mode matters because husky's user file need not be executable
    // and must not be left so.
    const std::string original_mode = mode_of(repo.root() / layout.user_file);

    auto setup = sh.murvel({"setup", "hooks"}, repo.root());
    ASSERT_EQ(setup.exit_code, 0) << setup.out << setup.err;
    if (layout.regenerate) layout.regenerate(repo);  // e.g. the next `npm install`

    // murvel's gate runs.
    auto c = sh.commit(repo.root(), "a.txt");
    EXPECT_EQ(c.result.exit_code, 1) << c.all();
    EXPECT_TRUE(ungated_has(c.all(), "attestation required")) << c.all();
    EXPECT_FALSE(c.recorded);
    // The user's hook still runs and still blocks.
    c = sh.commit(repo.root(), "b.txt", {{"SKIP_ATTESTATION", "1"}, {"USER_HOOK_EXIT", "1"}});
    // SKIP_ATTESTATION takes murvel's gate out of the way, so the failure has to come from the
    // user's hook, which exits with USER_HOOK_EXIT.
    EXPECT_NE(c.result.exit_code, 0) << c.all();
    EXPECT_TRUE(ungated_has(c.all(), "user-hook-ran")) << c.all();
    EXPECT_FALSE(c.recorded);
    c = sh.commit(repo.root(), "c.txt", {{"SKIP_ATTESTATION", "1"}});
    // USER_HOOK_EXIT is unset here, so the user's hook falls back to 0 and the commit goes
    // through. The marker check proves that the hook ran rather than being skipped together with
    // the gate.
    EXPECT_EQ(c.result.exit_code, 0) << c.all();
    EXPECT_TRUE(ungated_has(c.all(), "user-hook-ran")) << c.all();
    EXPECT_TRUE(c.recorded);

    repo.write(".murvel/.platform/murvelrules.yaml", "{}\n");
    std::string doctor = sh.murvel({"setup", "doctor"}, repo.root(), kWide).out;
    EXPECT_TRUE(ungated_has(doctor, "git hooks") && !ungated_has(doctor, "murvel's block is missing")) << doctor;

    auto removed = sh.murvel({"setup", "remove", "--yes"}, repo.root());
    ASSERT_EQ(removed.exit_code, 0);
    EXPECT_TRUE(ungated_has(removed.out, "Git hooks removed")) << removed.out;
    EXPECT_EQ(repo.read(layout.user_file), original);
    EXPECT_EQ(mode_of(repo.root() / layout.user_file), original_mode);
    doctor = sh.murvel({"setup", "doctor"}, repo.root(), kWide).out;
    // Confirms removal from the doctor's side: the user's hook is still in place, but murvel's
    // block is reported as gone.
    EXPECT_TRUE(ungated_has(doctor, "pre-commit: murvel's block is missing")) << doctor;
  }
}

// --- 5. a global core.hooksPath --------------------------------------------------------------

TEST(Ungated, GlobalHooksFolderIsNamedAsSharedAndRemoveKeepsOtherRepositoriesGated) {
  GitRepo a;
  UserShell sh;
  // The folder lies outside both repositories, and the global setting makes each of them use it.
  const stdfs::path shared = a.home() / ".githooks";
  ASSERT_EQ(sh.git({"config", "--global", "core.hooksPath", shared.string()}, a.root()).exit_code, 0);
  const stdfs::path b = a.home() / "other";
  ASSERT_EQ(sh.git({"init", "-q", b.string()}, a.home()).exit_code, 0);
  // Order matters: setup in the first repository fills the shared folder, so the second already
  // runs murvel's hook while it has no configuration of its own.
  for (const stdfs::path& root : {a.root(), b}) {
    testing::write_file(root / "README.md", "seed\n");
    sh.git({"add", "README.md"}, root);
    // For the second repository this commit goes through the hook installed a moment ago. It
    // succeeds because that repository is not configured yet, so setup must stay after it.
    ASSERT_EQ(sh.git({"commit", "-q", "-m", "seed"}, root).exit_code, 0);
    auto setup = sh.murvel({"setup", "hooks"}, root, kWide);
    ASSERT_EQ(setup.exit_code, 0);
    EXPECT_TRUE(ungated_has(setup.out + setup.err, shared.string())) << setup.out << setup.err;
    EXPECT_TRUE(ungated_has(setup.out + setup.err,
                            "is shared by all your repositories: core.hooksPath in your global git configuration"))
        << setup.out << setup.err;
  }

  auto removed = sh.murvel({"setup", "remove", "--yes"}, a.root(), kWide);
  ASSERT_EQ(removed.exit_code, 0);
  // Remove has to leave the shared hook alone, since the other repository depends on it. The
  // commits below show both effects: the other repository is still blocked, while this one, its
  // configuration gone, commits with a warning.
  EXPECT_TRUE(ungated_has(removed.out, "kept: " + shared.string() + " is shared by your repositories")) << removed.out;

  auto other = sh.commit(b, "x.txt");
  EXPECT_EQ(other.result.exit_code, 1) << other.all();
  EXPECT_TRUE(ungated_has(other.all(), "attestation required"));
  EXPECT_FALSE(other.recorded);
  auto here = sh.commit(a.root(), "y.txt");
  EXPECT_EQ(here.result.exit_code, 0);
  EXPECT_TRUE(ungated_has(here.result.err, kNotGatedNoConfig)) << here.all();
  EXPECT_TRUE(here.recorded);
}

// --- 10. the hints of setup remove --------------------------------------------------------------

TEST(Ungated, RemoveSaysOnlyWhatItDidAndNamesTheBinaryThatRuns) {
  GitRepo repo;
  UserShell sh;
  repo.write("README.md", "seed\n");
  repo.commit_all("seed");
  // Nothing of murvel was ever installed here, so this run must report that it found nothing
  // instead of claiming a cleanup.
  auto r = sh.murvel({"setup", "remove", "--yes"}, repo.root(), kWide);
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_FALSE(ungated_has(r.out, "Leftover Entire install cleaned up")) << r.out;
  EXPECT_TRUE(ungated_has(r.out, "Leftover Entire install — none found")) << r.out;
  EXPECT_TRUE(ungated_has(r.out, "Git hooks — no murvel block found")) << r.out;
  // canonical() resolves symbolic links, so the expected path is the real executable even if
  // MURVEL_BINARY reaches it through a link.
  EXPECT_TRUE(ungated_has(r.out, "remove " + stdfs::canonical(MURVEL_BINARY).string() + " (or uninstall it")) << r.out;

  // The file holds nothing but a shebang and this one call, so the cleanup is expected to delete
  // it whole rather than leave an empty hook behind.
  repo.write(".git/hooks/post-checkout", "#!/bin/sh\nentire hook post-checkout\n");
  r = sh.murvel({"setup", "remove", "--yes"}, repo.root(), kWide);
  EXPECT_TRUE(ungated_has(r.out, "Leftover Entire install cleaned up")) << r.out;
  EXPECT_FALSE(repo.exists(".git/hooks/post-checkout"));
}

// --- 12. damaged configuration and files that are not files --------------------------------------

TEST(Ungated, DamagedConfigurationIsNamedOnceNotReadAsNotLinked) {
  GateRepo g;
  UserShell sh;
  ASSERT_EQ(sh.murvel({"setup", "hooks"}, g.root()).exit_code, 0);
  // YAML forbids tabs for indentation, so this text is a parse error and not merely a
  // configuration with odd contents.
  g.repo.write(".murvel/.platform/config.yaml", "agents:\n\t- claude-code\n");
  const std::string file = (g.root() / ".murvel/.platform/config.yaml").string();

  auto sync = sh.murvel({"sync"}, g.root());
  EXPECT_EQ(sync.exit_code, 0);
  const std::string all = sync.out + sync.err;
  EXPECT_FALSE(ungated_has(all, "No project linked")) << all;
  const std::size_t first = all.find(file + " cannot be used");
  EXPECT_NE(first, std::string::npos) << all;
  // Searching again from one past the first match proves the message appears once. If the first
  // search found nothing, npos + 1 wraps to 0 and this search repeats it from the start, leaving
  // the check above to report the failure.
  EXPECT_EQ(all.find(file + " cannot be used", first + 1), std::string::npos) << all;

  // The commit is still gated; its post-commit sync names the file too.
  g.stage("src/a.txt", "one\n");
  // The attestation covers the hash of what is staged, so staging must come first and nothing may
  // be staged between here and the commit.
  g.write_attestation(g.staged_hash());
  auto c = sh.git({"commit", "-q", "-m", "attested"}, g.root());
  EXPECT_EQ(c.exit_code, 0) << c.out << c.err;
  EXPECT_TRUE(ungated_has(c.out + c.err, file + " cannot be used")) << c.out << c.err;
  EXPECT_FALSE(ungated_has(c.out + c.err, "No project linked")) << c.out << c.err;
}

// Opening a FIFO for reading blocks until something writes to it, so a hook, doctor or sync that
// simply opened the path could hang. A folder opens but cannot be read as a file. Each command
// must therefore notice the file type and say so.
TEST(Ungated, FifoSocketOrFolderInPlaceOfTheConfigurationOrTheScriptIsReported) {
  struct Case {
    std::string name;
    std::string rel;
    std::string kind;  // how it is made: fifo, folder
    std::string commit_says;
    std::string doctor_says;
  };
  const std::vector<Case> cases = {
      {"fifo configuration", ".murvel/.platform/config.yaml", "fifo",
       "[murvel] Commit not gated: .murvel/.platform/config.yaml is not a regular file",
       ".murvel/.platform/config.yaml is a FIFO, not a file"},
      {"folder configuration", ".murvel/.platform/config.yaml", "folder",
       "[murvel] Commit not gated: .murvel/.platform/config.yaml is not a regular file",
       ".murvel/.platform/config.yaml is a folder, not a file"},
      {"fifo script", "scripts/murvel-attestation-check.sh", "fifo",
       "[murvel] Commit not gated: scripts/murvel-attestation-check.sh is not a regular file",
       "scripts/murvel-attestation-check.sh is a FIFO, not a file"},
      {"folder script", "scripts/murvel-attestation-check.sh", "folder",
       "[murvel] Commit not gated: scripts/murvel-attestation-check.sh is not a regular file",
       "scripts/murvel-attestation-check.sh is a folder, not a file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GitRepo repo;
    UserShell sh;
    repo.write("README.md", "seed\n");
    repo.commit_all("seed");
    ASSERT_EQ(sh.murvel({"setup", "hooks"}, repo.root()).exit_code, 0);
    const stdfs::path p = repo.root() / c.rel;
    // The regular file has to go first: mkfifo fails on an existing path, and create_directories
    // cannot replace a file with a folder.
    stdfs::remove(p);
    if (c.kind == "fifo") {
      ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
    } else {
      stdfs::create_directories(p);
    }
    auto commit = sh.commit(repo.root(), "x.txt");
    // A path of the wrong type does not block the commit. It goes through ungated, with the reason
    // on standard error.
    EXPECT_EQ(commit.result.exit_code, 0) << commit.all();
    EXPECT_TRUE(ungated_has(commit.result.err, c.commit_says)) << commit.all();
    const std::string doctor = sh.murvel({"setup", "doctor"}, repo.root(), kWide).out;
    EXPECT_TRUE(ungated_has(doctor, c.doctor_says)) << doctor;
    // Sync runs in every case, so it must also finish with a FIFO in place, but its message is
    // checked only where the configuration is the path replaced.
    auto sync = sh.murvel({"sync"}, repo.root());
    if (c.rel == ".murvel/.platform/config.yaml") {
      EXPECT_TRUE(ungated_has(sync.err + sync.out, "cannot be used")) << sync.err;
    }
  }
}

}  // namespace
}  // namespace murvel
