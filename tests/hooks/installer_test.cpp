#include "murvel/hooks/installer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <set>

#include "murvel/agents/registry.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/process.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/hooks/lefthook_config.hpp"
#include "murvel/hooks/settings_file.hpp"
#include "support/testing.hpp"

namespace murvel::installer {
namespace {

using testing::GitRepo;
using testing::read_file;
using testing::write_file;

bool executable(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && (st.st_mode & S_IXUSR);
}

// A check command that leaves a trace, so a commit shows which hooks ran.
constexpr const char* kCheck = "bash scripts/check.sh";

class GitHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.write("scripts/check.sh", "echo murvel >> \"$(git rev-parse --show-toplevel)/.trace\"\n");
    repo.write("a.txt", "a\n");
    repo.commit_all("initial");
  }
  InstallResult install() { return install_hooks(repo.root(), kCheck, "bash scripts/post.sh", {}); }
  // Commits a change; returns the trace the hooks left.
  std::string commit() {
    repo.write("a.txt", repo.read("a.txt") + "x\n");
    repo.git({"commit", "-qam", "change"});
    std::string trace = repo.exists(".trace") ? repo.read(".trace") : "";
    stdfs::remove(repo.root() / ".trace");
    return trace;
  }
  GitRepo repo;
};

TEST_F(GitHooksTest, FreshInstallThenUpToDate) {
  InstallResult first = install();
  EXPECT_EQ(status_value(first.pre_commit.status), "installed");
  EXPECT_EQ(status_value(first.post_commit.status), "installed");
  const stdfs::path hook = repo.root() / ".git/hooks/pre-commit";
  const std::string content = read_file(hook);
  EXPECT_EQ(content.rfind("#!/bin/sh\n", 0), 0u);
  EXPECT_NE(content.find(MURVEL_MARKER), std::string::npos);
  EXPECT_NE(read_file(repo.root() / ".git/hooks/post-commit").find(MURVEL_POST_COMMIT_MARKER), std::string::npos);
  EXPECT_TRUE(executable(hook));
  EXPECT_EQ(commit(), "murvel\n");

  InstallResult second = install();
  EXPECT_EQ(status_value(second.pre_commit.status), "updated");
  EXPECT_EQ(read_file(hook), content);
}

TEST_F(GitHooksTest, UserShellHookStillRunsAndSurvivesRemoval) {
  const std::string user = "#!/bin/bash\necho user >> .trace\n";
  repo.write(".git/hooks/pre-commit", user);
  ::chmod((repo.root() / ".git/hooks/pre-commit").c_str(), 0755);
  EXPECT_EQ(status_value(install().pre_commit.status), "added_to_existing");
  EXPECT_EQ(commit(), "user\nmurvel\n");  // the user's steps first, then murvel's check

  remove_hooks(repo.root());
  EXPECT_EQ(repo.read(".git/hooks/pre-commit"), user);
  EXPECT_FALSE(repo.exists(".git/hooks/post-commit"));  // murvel created it, murvel removes it
  EXPECT_EQ(commit(), "user\n");
}

TEST_F(GitHooksTest, LinkedHookIsChainedAndRestored) {
  repo.write("tools/hook.sh", "#!/bin/sh\necho linked >> .trace\n");
  ::chmod((repo.root() / "tools/hook.sh").c_str(), 0755);
  stdfs::create_directories(repo.root() / ".git/hooks");
  stdfs::create_symlink(repo.root() / "tools/hook.sh", repo.root() / ".git/hooks/pre-commit");
  EXPECT_EQ(status_value(install().pre_commit.status), "added_to_existing");
  EXPECT_TRUE(stdfs::is_symlink(repo.root() / ".git/hooks/pre-commit.murvel-user"));
  EXPECT_EQ(repo.read("tools/hook.sh"), "#!/bin/sh\necho linked >> .trace\n");  // the target is not edited
  EXPECT_EQ(commit(), "linked\nmurvel\n");

  remove_hooks(repo.root());
  EXPECT_TRUE(stdfs::is_symlink(repo.root() / ".git/hooks/pre-commit"));
  EXPECT_FALSE(repo.exists(".git/hooks/pre-commit.murvel-user"));
}

TEST_F(GitHooksTest, HooksPathIsHonoured) {
  struct Case {
    std::string value;
    stdfs::path expected;
  };
  const std::vector<Case> cases = {
      {"githooks", repo.root() / "githooks"},
      {"~/shared-hooks", repo.home() / "shared-hooks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    repo.git({"config", "core.hooksPath", c.value});
    EXPECT_EQ(resolve_hooks_dir(repo.root()), c.expected);
    install();
    EXPECT_NE(read_file(c.expected / "pre-commit").find(MURVEL_MARKER), std::string::npos);
    EXPECT_EQ(commit(), "murvel\n");
  }
}

// A hook without "#!" gets one while murvel's block is in it (git runs the
// file itself), and loses it again with the block.
TEST_F(GitHooksTest, HookWithoutShebangComesBackByteForByte) {
  const std::string user = "echo user >> .trace\n";
  repo.write(".git/hooks/pre-commit", user);
  ::chmod((repo.root() / ".git/hooks/pre-commit").c_str(), 0700);
  EXPECT_EQ(status_value(install().pre_commit.status), "added_to_existing");
  EXPECT_EQ(repo.read(".git/hooks/pre-commit")
                .rfind("#!/bin/sh\n" + std::string(MURVEL_ROOT_LINE) + "\n" + user + std::string(MURVEL_MARKER), 0),
            0u);
  EXPECT_EQ(status_value(install().pre_commit.status), "updated");  // the note survives a refresh
  EXPECT_EQ(commit(), "user\nmurvel\n");

  remove_hooks(repo.root());
  EXPECT_EQ(repo.read(".git/hooks/pre-commit"), user);
  struct stat st {};
  ::stat((repo.root() / ".git/hooks/pre-commit").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// husky's generated wrappers (.husky/_) run .husky/<hook>: murvel's block
// goes there, and one an older murvel left in a wrapper moves with it.
TEST_F(GitHooksTest, HuskyWrappersRunTheBlockFromTheHookTheyCall) {
  repo.write(".husky/_/pre-commit", std::string("#!/bin/sh\n") + std::string(MURVEL_MARKER) + "\nbash " + kCheck +
                                        "\n" + std::string(MURVEL_END_MARKER) + "\n. \"$(dirname \"$0\")/h\"\n");
  repo.write(".husky/_/h", "sh -e \"$(dirname \"$(dirname \"$0\")\")/$(basename \"$0\")\"\n");
  ::chmod((repo.root() / ".husky/_/pre-commit").c_str(), 0755);
  repo.write(".husky/pre-commit", "echo user >> .trace\n");
  repo.git({"config", "core.hooksPath", ".husky/_"});
  EXPECT_EQ(git_hooks_dir(repo.root()), repo.root() / ".husky/_");
  EXPECT_EQ(resolve_hooks_dir(repo.root()), repo.root() / ".husky");

  install();
  EXPECT_EQ(repo.read(".husky/_/pre-commit"), "#!/bin/sh\n. \"$(dirname \"$0\")/h\"\n");
  EXPECT_EQ(repo.read(".husky/pre-commit")
                .rfind(std::string(MURVEL_ROOT_LINE) + "\necho user >> .trace\n" + std::string(MURVEL_MARKER), 0),
            0u);  // no "#!" added
  EXPECT_FALSE(executable(repo.root() / ".husky/pre-commit"));
  EXPECT_EQ(commit(), "user\nmurvel\n");
}

// murvel's check runs after the user's steps, whatever the hook looks like:
// a failing last step still refuses, a hook that ends early (exit, exec) is
// run from the block, and a block an older murvel put first moves last. Each
// hook comes back byte for byte on removal.
TEST_F(GitHooksTest, CheckRunsAfterTheUsersSteps) {
  struct Case {
    std::string name, user;
    bool old_block_first;  // the hook as an older murvel left it
    std::string trace;     // what a commit runs
    bool commits;
  };
  const std::string old_block =
      std::string(MURVEL_MARKER) + "\nbash " + kCheck + " || exit $?\n" + std::string(MURVEL_END_MARKER) + "\n";
  const std::vector<Case> cases = {
      {"last step fails", "#!/bin/sh\necho user >> .trace\nfalse\n", false, "user\n", false},
      {"cd elsewhere", "#!/bin/sh\nmkdir -p sub && cd sub\necho user >> ../.trace\n", false, "user\nmurvel\n", true},
      {"exit 0 at the end", "#!/bin/sh\necho user >> .trace\nexit 0\n", false, "user\nmurvel\n", true},
      {"exec at the end", "#!/bin/sh\nexec sh -c 'echo user >> .trace'\n", false, "user\nmurvel\n", true},
      {"exec of a redirection only", "#!/bin/sh\nexec 1>&2\necho user >> .trace\n", false, "user\nmurvel\n", true},
      {"exit inside a condition", "#!/bin/sh\nif [ -n \"$NOPE\" ]; then\n  exit 0\nfi\necho user >> .trace\n", false,
       "user\nmurvel\n", true},
      {"older block first", "#!/bin/sh\necho user >> .trace\n", true, "user\nmurvel\n", true},
      {"older block first, user exits", "#!/bin/sh\necho user >> .trace\nexit 0\n", true, "user\nmurvel\n", true},
      {"no line end at the end", "#!/bin/sh\necho user >> .trace", false, "user\nmurvel\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path hook = repo.root() / ".git/hooks/pre-commit";
    std::string written = c.user;
    if (c.old_block_first) written = "#!/bin/sh\n" + old_block + c.user.substr(std::string("#!/bin/sh\n").size());
    write_file(hook, written);
    ::chmod(hook.c_str(), 0755);
    install();
    const std::string head = repo.git({"rev-parse", "HEAD"});
    repo.write("a.txt", repo.read("a.txt") + "x\n");
    repo.git({"add", "a.txt"});
    process::Options options;
    options.cwd = repo.root().string();
    const bool committed = process::run({"git", "commit", "-qm", "change"}, options).ok();
    EXPECT_EQ(committed, c.commits);
    EXPECT_EQ(repo.exists(".trace") ? repo.read(".trace") : "", c.trace);
    stdfs::remove(repo.root() / ".trace");
    EXPECT_EQ(install().pre_commit.message.find("up to date"), 0u);  // a second run changes nothing
    remove_hooks(repo.root());
    EXPECT_EQ(read_file(hook), c.user);
    EXPECT_FALSE(repo.exists(".git/hooks/pre-commit.murvel-user"));
    stdfs::remove(hook);
    if (!committed) repo.git({"reset", "-q", "--hard", text::strip(head)});
  }
}

// A hook git does not run (not executable) is not made to run: it goes
// aside as <hook>.murvel-off, murvel's block alone runs in its place, a
// second run changes nothing, and removal gives the file back byte for byte
// with its mode, still switched off.
TEST_F(GitHooksTest, AHookGitDoesNotRunStaysSwitchedOff) {
  struct Case {
    const char* name;
    std::string hook, user;
    stdfs::perms mode;
    bool link;         // the hook is a link to a file of that mode
    bool block_in_it;  // murvel's block went in while it ran, then the user switched it off
    std::string status;
  };
  using stdfs::perms;
  const std::string refuses = "#!/bin/sh\necho user >> .trace\nexit 1\n";
  const std::vector<Case> cases = {
      {"a pre-commit hook that refuses", "pre-commit", refuses,
       perms::owner_read | perms::owner_write | perms::group_read, false, false, "installed"},
      {"a post-commit hook without #!", "post-commit", "echo user >> .trace\n", perms::owner_read | perms::owner_write,
       false, false, "installed"},
      {"a link to a hook that is not executable", "pre-commit", refuses, perms::owner_read | perms::owner_write, true,
       false, "installed"},
      {"switched off with murvel's block in it", "pre-commit", refuses, perms::owner_read | perms::owner_write, false,
       true, "updated"},
  };
  const stdfs::path hooks = repo.root() / ".git/hooks";
  testing::TempDir tools;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path hook = hooks / c.hook;
    const stdfs::path off = hooks / (c.hook + ".murvel-off");
    const stdfs::path file = c.link ? tools / "hook" : hook;
    write_file(file, c.user);
    stdfs::permissions(file, c.block_in_it ? perms::owner_all : c.mode);
    if (c.link) stdfs::create_symlink(file, hook);
    if (c.block_in_it) {
      ASSERT_EQ(status_value(install().pre_commit.status), "added_to_existing");
      stdfs::permissions(hook, c.mode);
    }
    const InstallResult first = install();
    const HookOutcome& outcome = c.hook == "pre-commit" ? first.pre_commit : first.post_commit;
    EXPECT_EQ(status_value(outcome.status), c.status);
    EXPECT_EQ(outcome.message, (c.status == "installed" ? "installed " : "updated in ") + hook.string() +
                                   " (your hook there was not executable, so git did not run it: set aside, still "
                                   "switched off, as " +
                                   off.string() + "; murvel setup remove puts it back)");
    EXPECT_TRUE(executable(hook));
    EXPECT_EQ(commit(), "murvel\n");

    const InstallResult second = install();
    EXPECT_EQ(second.pre_commit.message, "up to date in " + (hooks / "pre-commit").string());
    EXPECT_EQ(second.post_commit.message, "up to date in " + (hooks / "post-commit").string());

    remove_hooks(repo.root());
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(off)));
    EXPECT_EQ(stdfs::is_symlink(hook), c.link);
    EXPECT_EQ(read_file(hook), c.user);
    EXPECT_EQ(stdfs::status(hook).permissions(), c.mode);
    EXPECT_EQ(commit(), "");  // git skips it, as before murvel
    stdfs::remove(hook);
    stdfs::remove(file);
  }
}

// A switched-off hook at a name where murvel set one aside already is left
// for the user to choose, and one that cannot go back at removal (another
// hook there) is named with the way to put it back.
TEST_F(GitHooksTest, ASwitchedOffHookThatCannotGoAsideOrBackIsNamed) {
  const stdfs::path hook = repo.root() / ".git/hooks/pre-commit";
  const stdfs::path off = repo.root() / ".git/hooks/pre-commit.murvel-off";
  const std::string mine = "#!/bin/sh\necho mine >> .trace\n";
  write_file(hook, mine);
  ::chmod(hook.c_str(), 0644);
  ASSERT_EQ(status_value(install().pre_commit.status), "installed");

  write_file(hook, "#!/bin/sh\necho other >> .trace\n");
  ::chmod(hook.c_str(), 0644);
  const InstallResult r = install();
  EXPECT_EQ(status_value(r.pre_commit.status), "skipped");
  EXPECT_EQ(r.pre_commit.message, "cannot set aside " + hook.string() +
                                      ": pre-commit.murvel-off (a hook murvel set aside earlier) already exists — "
                                      "delete whichever of " +
                                      hook.string() + " and " + off.string() +
                                      " you no longer need (or rename pre-commit.murvel-off), then run murvel setup "
                                      "hooks");
  EXPECT_EQ(read_file(hook), "#!/bin/sh\necho other >> .trace\n");
  EXPECT_EQ(read_file(off), mine);

  ::chmod(hook.c_str(), 0755);
  ASSERT_EQ(status_value(install().pre_commit.status), "added_to_existing");
  std::vector<std::string> left;
  remove_hooks(repo.root(), &left);
  EXPECT_EQ(read_file(hook), "#!/bin/sh\necho other >> .trace\n");
  EXPECT_EQ(read_file(off), mine);
  EXPECT_EQ(left, std::vector<std::string>{".git/hooks/pre-commit.murvel-off left as it is: .git/hooks/pre-commit "
                                           "is there — mv -i .git/hooks/pre-commit.murvel-off .git/hooks/pre-commit "
                                           "puts it back"});
}

// A switched-off hook the user made executable since is chained where
// murvel's block stands alone at its name, or nothing does, and named by
// switched_on_hooks until then. Beside lines of the user's, or a hook
// chained already, it stays where it is, and so does what is there.
TEST_F(GitHooksTest, AnExecutableSwitchedOffHookIsChainedWhereNothingIsInTheWay) {
  const stdfs::path hooks = repo.root() / ".git/hooks";
  const stdfs::path hook = hooks / "pre-commit", off = hooks / "pre-commit.murvel-off",
                    chained = hooks / "pre-commit.murvel-user";
  const std::string mine = "#!/bin/sh\necho mine >> .trace\n", other = "#!/bin/sh\necho other >> .trace\n";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool chains;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"murvel's block alone at its name", [] {}, true, "updated"},
      {"nothing at its name", [&] { stdfs::remove(hook); }, true, "installed"},
      {"lines of the user's beside the block",
       [&] { write_file(hook, "#!/bin/sh\necho extra >> .trace\n" + read_file(hook).substr(10)); }, false, "updated"},
      {"a hook chained already",
       [&] {
         write_file(chained, other);
         ::chmod(chained.c_str(), 0755);
       },
       false, "updated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const stdfs::path& p : {hook, off, chained}) stdfs::remove(p);
    write_file(hook, mine);
    ::chmod(hook.c_str(), 0644);
    ASSERT_EQ(status_value(install().pre_commit.status), "installed");
    ::chmod(off.c_str(), 0755);
    c.arrange();
    const std::string there = repo.exists(".git/hooks/pre-commit.murvel-user") ? read_file(chained) : "";
    EXPECT_EQ(switched_on_hooks(repo.root()), c.chains ? std::vector<stdfs::path>{off} : std::vector<stdfs::path>{});

    const InstallResult r = install();
    EXPECT_EQ(status_value(r.pre_commit.status), c.status);
    EXPECT_EQ(stdfs::exists(off), !c.chains);
    EXPECT_EQ(read_file(c.chains ? chained : off), mine);
    if (!c.chains && !there.empty()) {
      EXPECT_EQ(read_file(chained), there);
    }
    EXPECT_EQ(commit().find("mine") != std::string::npos, c.chains);
    EXPECT_TRUE(switched_on_hooks(repo.root()).empty());
  }
}

// murvel's blocks as an older murvel wrote them run the chained hook
// whatever its mode: setup brings them up to date.
TEST_F(GitHooksTest, AnOlderBlockThatRunsTheChainedHookWhateverItsModeIsUpdated) {
  const stdfs::path hooks = repo.root() / ".git/hooks";
  testing::TempDir tools;
  write_file(tools / "lint", "#!/bin/sh\necho lint >> \"$(git rev-parse --show-toplevel)/.trace\"\n");
  ::chmod((tools / "lint").c_str(), 0755);
  for (const char* name : {"pre-commit", "post-commit"}) stdfs::create_symlink(tools / "lint", hooks / name);
  install();
  const struct {
    const char* hook;
    std::string now, older;
  } cases[] = {
      {"pre-commit",
       "_murvel_user=\"$(dirname \"$0\")/pre-commit.murvel-user\"\n"
       "if [ -x \"$_murvel_user\" ]; then \"$_murvel_user\" \"$@\" || exit $?; fi\n",
       "\"$(dirname \"$0\")/pre-commit.murvel-user\" \"$@\" || exit $?\n"},
      {"post-commit",
       "_murvel_user=\"$(dirname \"$0\")/post-commit.murvel-user\"\n"
       "if [ -x \"$_murvel_user\" ]; then exec \"$_murvel_user\" \"$@\"; fi\n",
       "exec \"$(dirname \"$0\")/post-commit.murvel-user\" \"$@\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hook);
    const std::string current = read_file(hooks / c.hook);
    ASSERT_NE(current.find(c.now), std::string::npos) << current;
    write_file(hooks / c.hook, text::replace_all(current, c.now, c.older));
    const InstallResult r = install();
    const HookOutcome& outcome = std::string(c.hook) == "pre-commit" ? r.pre_commit : r.post_commit;
    EXPECT_EQ(outcome.message, "updated in " + (hooks / c.hook).string());
    EXPECT_EQ(read_file(hooks / c.hook), current);
  }
  ::chmod((tools / "lint").c_str(), 0644);
  EXPECT_EQ(commit(), "murvel\n");
}

TEST(EarlyEnd, FindsWhatEndsAHookBeforeItsEnd) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"#!/bin/sh\nnpx lint-staged\n", std::nullopt},
      {"#!/bin/sh\nexit 0\n", "line 2 (`exit 0`)"},
      {"#!/bin/sh\nexit\n", "line 2 (`exit`)"},
      {"#!/bin/sh\nlint || exit 1\n", std::nullopt},
      {"#!/bin/sh\nlint && exit 0\n", "line 2 (`lint && exit 0`)"},
      {"#!/bin/sh\nlint; exit $?\n", "line 2 (`lint; exit $?`)"},
      {"#!/bin/sh\nexec lefthook run pre-commit \"$@\"\n", "line 2 (`exec lefthook run pre-commit \"$@\"`)"},
      {"#!/bin/sh\nexec < /dev/tty\nexec 2>&1\n", std::nullopt},
      {"#!/bin/sh\nif [ \"$LEFTHOOK\" = 0 ]; then\n  exit 0\nfi\n", std::nullopt},
      {"#!/bin/sh\nf() {\n  exit 0\n}\ncase x in\n  y) exit 0 ;;\nesac\n", std::nullopt},
      {"#!/bin/sh\ncat <<EOF\nexit 0\nEOF\n", std::nullopt},
      {"#!/bin/sh\ncall()\n{\n  exit 0\n}\ncall run\nexit 0\n", "line 7 (`exit 0`)"},
      {"#!/bin/sh\n# exit 0\necho done # exit\n", std::nullopt},
      {"#!/bin/sh\necho \"a; exit 0\"\necho 'b\n; exit\n'\n", std::nullopt},
      {"#!/bin/sh\necho \"a\"; exit 0\n", "line 2 (`echo \"a\"; exit 0`)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(early_end(c.text), c.expected);
  }
}

// A husky hook that ends early is run through sh from the block, as husky's
// runner would run it, and comes back on removal.
TEST_F(GitHooksTest, HuskyHookThatEndsEarlyRunsFromTheBlock) {
  repo.write(".husky/_/pre-commit", "#!/bin/sh\n. \"$(dirname \"$0\")/h\"\n");
  repo.write(".husky/_/h", "sh -e \"$(dirname \"$(dirname \"$0\")\")/$(basename \"$0\")\"\n");
  ::chmod((repo.root() / ".husky/_/pre-commit").c_str(), 0755);
  const std::string user = "echo user >> .trace\nexit 0\n";
  repo.write(".husky/pre-commit", user);
  repo.git({"config", "core.hooksPath", ".husky/_"});
  EXPECT_EQ(install().pre_commit.message, "added to existing " + (repo.root() / ".husky/pre-commit").string() +
                                              " (kept as pre-commit.murvel-user) (husky's " +
                                              (repo.root() / ".husky/_").string() + " runs it)");
  EXPECT_EQ(commit(), "user\nmurvel\n");
  remove_hooks(repo.root());
  EXPECT_EQ(repo.read(".husky/pre-commit"), user);
  EXPECT_FALSE(repo.exists(".husky/pre-commit.murvel-user"));
}

// A hooks folder committed with murvel's blocks, which core.hooksPath named
// at setup and names no more: removal takes murvel out of it too and gives
// the user's hooks there back, for the clones whose setting still names it.
TEST_F(GitHooksTest, RemovalTakesMurvelOutOfATrackedHooksFolderNamedNoMore) {
  const std::string user = "#!/bin/sh\necho user >> .trace\n";
  const std::string program = "#!/usr/bin/perl\nexit 0;\n";
  repo.write(".githooks/pre-commit", user);
  repo.write(".githooks/post-commit", program);
  for (const char* hook : {"pre-commit", "post-commit"}) ::chmod((repo.root() / ".githooks" / hook).c_str(), 0755);
  repo.git({"config", "core.hooksPath", ".githooks"});
  install();
  ASSERT_TRUE(repo.exists(".githooks/post-commit.murvel-user"));
  repo.commit_all("hooks");
  stdfs::remove(repo.root() / ".trace");
  repo.git({"config", "core.hooksPath", ".hooks"});
  install();
  EXPECT_FALSE(remove_hooks(repo.root()).empty());
  EXPECT_EQ(repo.read(".githooks/pre-commit"), user);
  EXPECT_EQ(repo.read(".githooks/post-commit"), program);
  EXPECT_FALSE(repo.exists(".githooks/post-commit.murvel-user"));
  EXPECT_FALSE(repo.exists(".hooks/pre-commit"));
  repo.git({"config", "core.hooksPath", ".githooks"});
  EXPECT_EQ(commit(), "user\n");
}

TEST_F(GitHooksTest, LinkedWorktreeUsesTheMainRepositorysHooks) {
  const stdfs::path worktree = repo.root().parent_path() / "wt";
  repo.git({"worktree", "add", "-q", worktree.string()});
  EXPECT_EQ(resolve_hooks_dir(worktree), repo.root() / ".git" / "hooks");
}

// Inside the repository: the checkout, its git folders and, for a linked
// worktree, its main checkout; links are followed to where they lead.
TEST_F(GitHooksTest, WhatCountsAsInsideTheRepository) {
  const stdfs::path worktree = repo.root().parent_path() / "wt-inside";
  repo.git({"worktree", "add", "-q", worktree.string()});
  testing::TempDir elsewhere;
  stdfs::create_directory_symlink(elsewhere.path(), repo.root() / "linked-hooks");
  const struct {
    stdfs::path checkout;
    stdfs::path dir;
    bool inside;
  } cases[] = {
      {repo.root(), repo.root() / ".git/hooks", true},
      {repo.root(), repo.root() / ".husky", true},
      {repo.root(), elsewhere.path(), false},
      {repo.root(), repo.root() / "linked-hooks", false},
      {repo.root(), repo.root().parent_path(), false},
      {worktree, repo.root() / ".git/hooks", true},
      {worktree, worktree / "githooks", true},
      {worktree, repo.root() / "githooks", true},
      {worktree, elsewhere.path(), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hooks_dir_inside_repository(c.checkout, c.dir), c.inside) << c.checkout << " " << c.dir;
}

TEST_F(GitHooksTest, SharedHooksDirectorySkipsRepositoriesWithoutTheScript) {
  install();
  stdfs::remove(repo.root() / "scripts/check.sh");
  EXPECT_EQ(commit(), "");  // the commit still goes through
}

TEST_F(GitHooksTest, NotARepositoryIsReportedNotFailed) {
  testing::TempDir dir;
  InstallResult r = install_hooks(dir.path(), kCheck, "bash scripts/post.sh", {});
  EXPECT_EQ(status_value(r.pre_commit.status), "skipped");
  EXPECT_NE(r.pre_commit.message.find("not a git repository"), std::string::npos);
}

TEST_F(GitHooksTest, CleanupEntireRemovesOnlyItsLines) {
  repo.write(".git/hooks/post-commit", "#!/bin/sh\nentire hooks git post-commit\necho mine\n");
  repo.write(".git/hooks/pre-push", "#!/bin/sh\nexec entire hooks git pre-push \"$@\"\n");
  cleanup_entire(repo.root());
  EXPECT_EQ(repo.read(".git/hooks/post-commit"), "#!/bin/sh\necho mine\n");
  EXPECT_FALSE(repo.exists(".git/hooks/pre-push"));
}

TEST(ShellScripts, WriteThenMakeExecutable) {
  testing::TempDir dir;
  const stdfs::path p = dir / "x.sh";
  write_file(p, "old");
  ::chmod(p.c_str(), 0640);
  write_shell_script(p, "echo new\n");
  make_executable(p);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_EQ(read_file(p), "echo new\n");
}

// A hook script that is a link leading out of the repository is not made
// executable through the link: the file it names keeps its mode.
TEST(ShellScripts, MakeExecutableRefusesALinkLeadingOutside) {
  testing::TempDir dir;
  stdfs::create_directories(dir / "repo/scripts");
  fs::add_root(dir / "repo");
  write_file(dir / "outside.sh", "echo outside\n");
  ::chmod((dir / "outside.sh").c_str(), 0644);
  stdfs::create_symlink(dir / "outside.sh", dir / "repo/scripts/hook.sh");
  EXPECT_THROW(make_executable(dir / "repo/scripts/hook.sh"), std::system_error);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "outside.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// --- agent hook rows ---------------------------------------------------------

class AgentHooksTest : public ::testing::Test {
 protected:
  Value doc(const std::string& rel) { return json::parse(repo.read(rel)); }
  GitRepo repo;
};

void strip_tags(Value& v) {
  if (v.is_dict()) {
    v.as_dict().erase("murvelPhase");
    for (auto& [k, child] : v.as_dict()) strip_tags(child);
  } else if (v.is_list()) {
    for (auto& child : v.as_list()) strip_tags(child);
  }
}

const std::set<std::string> kClaudeEvents = {"SessionStart", "PreToolUse", "PostToolUse", "Stop", "Notification"};

TEST_F(AgentHooksTest, ClaudeCodeFileFollowsItsSchema) {
  install_agent_hooks(repo.root(), std::vector<std::string>{"claude-code"});
  const Value d = doc(".claude/settings.json");
  ASSERT_TRUE(d.is_dict());
  std::size_t handlers = 0;
  for (const auto& [event, groups] : d.get("hooks")->as_dict()) {
    EXPECT_TRUE(kClaudeEvents.count(event.as_str())) << event.as_str();
    for (const Value& group : groups.as_list()) {
      for (const auto& [k, v] : group.as_dict()) EXPECT_TRUE(k.as_str() == "matcher" || k.as_str() == "hooks");
      for (const Value& h : group.get("hooks")->as_list()) {
        ++handlers;
        EXPECT_EQ(h.get("type")->as_str(), "command");
        for (const auto& [k, v] : h.as_dict())
          EXPECT_TRUE(k.as_str() == "type" || k.as_str() == "command" || k.as_str() == "if") << k.as_str();
      }
    }
  }
  EXPECT_EQ(handlers, 9u);  // the session-start row and the eight hook rows
  const Value& pre = d.get("hooks")->get("PreToolUse")->as_list()[0];
  EXPECT_EQ(pre.get("matcher")->as_str(), "Bash");
  EXPECT_EQ(pre.get("hooks")->as_list()[0].get("if")->as_str(), "Bash(git *)");
}

struct ShapeCase {
  std::string agent;
  std::string file;
  bool flat;
  std::string event;  // an event where murvel has one row
  std::string command;
};

TEST_F(AgentHooksTest, EachAgentGetsItsShapeIdempotentlyAndKeepsUserRows) {
  const std::vector<ShapeCase> cases = {
      {"claude-code", ".claude/settings.json", false, "Stop", "murvel loop gate --agent claude-code"},
      {"codex", ".codex/hooks.json", false, "Stop", "murvel loop gate --agent codex-cli"},
      {"gemini-cli", ".gemini/settings.json", false, "SessionStart",
       "murvel rules context --phase session_start --event SessionStart --agent gemini-cli"},
      {"cursor", ".cursor/hooks.json", true, "stop", "murvel loop gate --agent cursor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    const std::string user_stop = c.flat
                                      ? R"([{"command": "./mine.sh"}])"
                                      : R"([{"matcher": "", "hooks": [{"type": "command", "command": "./mine.sh"}]}])";
    repo.write(c.file, std::string(R"({"theme": "dark", "hooks": {"enabled": true, ")") + c.event + "\": " + user_stop +
                           "}}\n");
    install_agent_hooks(repo.root(), std::vector<std::string>{c.agent});
    const std::string first = repo.read(c.file);
    const Value d = json::parse(first);
    EXPECT_EQ(d.get("theme")->as_str(), "dark");
    EXPECT_EQ(*d.get("hooks")->get("enabled"), Value(true));
    EXPECT_NE(first.find("./mine.sh"), std::string::npos);
    if (c.flat) {
      EXPECT_EQ(json::compact(*d.get("version")), "1");
    }
    const List& at_event = d.get("hooks")->get(c.event)->as_list();
    ASSERT_GE(at_event.size(), 2u);  // the user's row first, then murvel's
    EXPECT_NE(json::compact(at_event[0]).find("./mine.sh"), std::string::npos);
    const Value& ours = c.flat ? at_event[1] : at_event[1].get("hooks")->as_list()[0];
    EXPECT_EQ(ours.get("command")->as_str(), c.command);
    EXPECT_EQ(ours.get("murvelPhase") != nullptr, c.agent != "claude-code");

    install_agent_hooks(repo.root(), std::vector<std::string>{c.agent});
    EXPECT_EQ(repo.read(c.file), first);  // byte-identical

    // Without their tags the rows are still found: no duplicates.
    Value untagged = json::parse(first);
    strip_tags(untagged);
    repo.write(c.file, settings_file::render(untagged.as_dict()));
    install_agent_hooks(repo.root(), std::vector<std::string>{c.agent});
    EXPECT_EQ(repo.read(c.file), first);
  }
}

TEST_F(AgentHooksTest, SessionStartOnlyAndRemoval) {
  install_session_start_hooks(repo.root(), std::vector<std::string>{"cursor"});
  Value d = doc(".cursor/hooks.json");
  EXPECT_TRUE(d.get("hooks")->get("sessionStart"));
  EXPECT_FALSE(d.get("hooks")->get("stop"));

  install_agent_hooks(repo.root(), std::vector<std::string>{"cursor"});
  remove_session_start_hooks(repo.root(), std::nullopt);
  EXPECT_FALSE(repo.exists(".cursor/hooks.json"));  // nothing of the user's was left
}

TEST_F(AgentHooksTest, RetiredAndDroppedStagesAreTakenOut) {
  repo.write(".cursor/hooks.json",
             R"({"version": 1, "hooks": {"postToolUse": [{"command": "old", "murvelPhase": "auto_mark_tests_run"}],)"
             R"( "stop": [{"command": "mine", "murvelPhase": "my-own"}]}})");
  install_agent_hooks(repo.root(), std::vector<std::string>{"cursor"});
  Value d = doc(".cursor/hooks.json");
  EXPECT_FALSE(d.get("hooks")->get("postToolUse"));
  EXPECT_EQ(d.get("hooks")->get("stop")->as_list().size(), 2u);  // an unknown tag is the user's
}

TEST_F(AgentHooksTest, InvalidJsonIsLeftUntouchedAndReported) {
  const std::vector<std::string> bad = {"{\"hooks\": ", "[1, 2]", "{\"hooks\": []}"};
  for (const auto& content : bad) {
    SCOPED_TRACE(content);
    repo.write(".codex/hooks.json", content);
    EXPECT_THROW(install_agent_hooks(repo.root(), std::vector<std::string>{"codex", "cursor"}), SettingsFileError);
    EXPECT_EQ(repo.read(".codex/hooks.json"), content);
    EXPECT_TRUE(repo.exists(".cursor/hooks.json"));  // the other agents are still served
    InstallResult r = install_hooks(repo.root(), kCheck, "bash scripts/post.sh", {"codex"});
    ASSERT_EQ(r.agent_problems.size(), 1u);
    EXPECT_NE(r.agent_problems[0].find(".codex/hooks.json"), std::string::npos);
  }
}

TEST_F(AgentHooksTest, AgentsWithoutAdapterGetNothing) {
  install_agent_hooks(repo.root(), std::vector<std::string>{"opencode", "windsurf", "copilot"});
  EXPECT_FALSE(repo.exists(".claude"));
  EXPECT_FALSE(repo.exists(".codex"));
}

// Only a checkout murvel set up (its configuration and its gate script)
// expects the blocks: elsewhere nothing is said, whatever the hooks hold;
// where it did, each hook whose block git does not reach is named.
TEST_F(GitHooksTest, GoneBlocksAreNamedOnlyWhereMurvelSetUpTheGate) {
  const stdfs::path pre = repo.root() / ".git/hooks/pre-commit";
  const stdfs::path post = repo.root() / ".git/hooks/post-commit";
  EXPECT_FALSE(gone_blocks(repo.root()).any());
  repo.write(".murvel/.platform/config.yaml", "project_name: demo\n");
  EXPECT_FALSE(gone_blocks(repo.root()).any()) << "no gate script: not set up";
  repo.write("scripts/murvel-attestation-check.sh", "#!/bin/sh\n");
  GoneBlocks none = gone_blocks(repo.root());
  EXPECT_EQ(none.pre_commit, pre);
  EXPECT_EQ(none.post_commit, post);
  ASSERT_EQ(status_value(install().pre_commit.status), "installed");
  EXPECT_FALSE(gone_blocks(repo.root()).any());
  EXPECT_EQ(gone_blocks_line(repo.root()), std::nullopt);
  EXPECT_EQ(ungated_commit_line(repo.root()), std::nullopt);

  stdfs::permissions(post, stdfs::perms::owner_read | stdfs::perms::owner_write);
  GoneBlocks skipped = gone_blocks(repo.root());
  EXPECT_FALSE(skipped.pre_commit);
  EXPECT_EQ(skipped.post_commit, post) << "git skips a hook that is not executable";
  EXPECT_EQ(ungated_commit_line(repo.root()), std::nullopt);

  write_file(pre, "#!/bin/sh\necho mine\n");
  EXPECT_EQ(gone_blocks(repo.root()).pre_commit, pre);
  EXPECT_EQ(gone_blocks_line(repo.root()),
            "[murvel] Commits not gated or recorded: the pre-commit hook git runs (.git/hooks/pre-commit) no longer "
            "holds murvel's block, and the post-commit hook that holds murvel's block (.git/hooks/post-commit) is not "
            "executable, so git skips it — run murvel setup hooks");
  EXPECT_EQ(ungated_commit_line(repo.root()),
            "[murvel] Commit not gated: the pre-commit hook git runs (.git/hooks/pre-commit) no longer holds "
            "murvel's block — run murvel setup hooks");
}

// --- murvel's commands in lefthook's configuration ----------------------------------

// lefthook as far as murvel meets it: the hook it writes hands the hook to
// `lefthook run <hook>`, which here runs murvel's command of that hook from
// lefthook.yml (its block scalar, as lefthook hands it to sh), after noting
// that lefthook ran.
class LefthookTest : public GitHooksTest {
 protected:
  void SetUp() override {
    GitHooksTest::SetUp();
    write_file(tools / "lefthook",
               "#!/bin/sh\n[ \"$1\" = run ] || exit 0\necho \"lefthook $2\" >> .trace\n"
               "run=\"$(awk -v hook=\"$2:\" '\n"
               "  /^[^ #]/ { inhook = index($0, hook) == 1; entry = 0; body = 0; next }\n"
               "  inhook && /\"~murvel\":/ { entry = 1; next }\n"
               "  entry && /run: [|]/ { body = 1; match($0, /^ */); indent = RLENGTH + 2; next }\n"
               "  body { match($0, /^ */); if (RLENGTH < indent) { body = 0; entry = 0; next } "
               "print substr($0, indent + 1) }\n"
               "' lefthook.yml)\"\n"
               "[ -z \"$run\" ] || sh -c \"$run\"\n");
    ::chmod((tools / "lefthook").c_str(), 0755);
    repo.write("lefthook.yml", user_config);
    repo.write("scripts/post.sh", "echo post >> \"$(git rev-parse --show-toplevel)/.trace\"\n");
    repo.commit_all("lefthook");
  }
  // What `lefthook install` writes over each hook.
  void lefthook_install() {
    for (const char* hook : {"pre-commit", "commit-msg", "post-commit"}) {
      repo.write(std::string(".git/hooks/") + hook, "#!/bin/sh\nif [ \"$LEFTHOOK\" = \"0\" ]; then\n  exit 0\nfi\n\"" +
                                                        (tools / "lefthook").string() + "\" run \"" + hook +
                                                        "\" \"$@\"\n");
      ::chmod((repo.root() / ".git/hooks" / hook).c_str(), 0755);
    }
  }
  // murvel's commands as an older murvel wrote them into the keys it added:
  // without the lines that run a hook lefthook set aside.
  static std::string older_commands() {
    const std::string added(lefthook_config::ADDED_NOTE);
    auto command = [&](const std::string& hook, const std::string& run) {
      return hook + ": " + added + "\n  commands: " + added + "\n    \"~murvel\":\n      run: |\n        " + run + "\n";
    };
    return command("commit-msg", "murvel check --commit-msg-hook s.sh") +
           command("post-commit", "murvel sync --git-hook s.sh");
  }
  const std::string user_config = "# the team's hooks\npre-commit:\n  commands:\n    lint:\n      run: make lint\n";
  testing::TempDir tools;
};

// Whether murvel's blocks are in lefthook's hooks or lefthook wrote them
// again, murvel's check runs after lefthook's pre-commit run (and its
// staging): the block last in the pre-commit hook, murvel's command at
// commit-msg (which murvel's own gate skips when the block let the same
// index through; the check here is a plain script). The post-commit step
// runs once.
TEST_F(LefthookTest, MurvelsCheckRunsAfterLefthooksPreCommitRunWithOrWithoutTheBlocks) {
  lefthook_install();
  InstallResult r = install();
  ASSERT_TRUE(r.lefthook);
  EXPECT_EQ(status_value(r.lefthook->status), "added_to_existing");
  EXPECT_NE(r.lefthook->message.find("commit-msg and post-commit commands added to lefthook.yml"), std::string::npos)
      << r.lefthook->message;
  EXPECT_EQ(repo.read("lefthook.yml").rfind(user_config, 0), 0u);  // the user's lines first, as they were
  EXPECT_EQ(commit(), "lefthook pre-commit\nmurvel\nlefthook commit-msg\nmurvel\npost\nlefthook post-commit\n");

  lefthook_install();  // murvel's blocks gone
  EXPECT_EQ(commit(), "lefthook pre-commit\nlefthook commit-msg\nmurvel\nlefthook post-commit\npost\n");

  const std::string edited = repo.read("lefthook.yml");
  InstallResult again = install();
  EXPECT_EQ(status_value(again.lefthook->status), "updated");
  EXPECT_EQ(repo.read("lefthook.yml"), edited);

  EXPECT_EQ(remove_lefthook_commands(repo.root()), repo.root() / "lefthook.yml");
  EXPECT_EQ(repo.read("lefthook.yml"), user_config);
  EXPECT_FALSE(remove_lefthook_commands(repo.root()));
}

// The team put its own keys under a key murvel added for its command: the
// key stays with them at removal, and murvel's note on it goes with murvel's
// command.
TEST(LefthookRemoval, AKeyMurvelAddedKeepsTheTeamsKeysWithoutMurvelsNote) {
  const std::string user = "pre-commit:\n  commands:\n    lint:\n      run: make lint\n";
  const std::string run = "murvel sync --git-hook s || true\n";
  struct Case {
    const char* name;
    std::string config;  // murvel's command with the team's keys after it
    std::string removed;
  };
  const std::vector<Case> cases = {
      {"a command of the team's under the commands murvel added",
       lefthook_config::with_command(user, "commit-msg", run) + "    check-msg:\n      run: make msg\n",
       user + "commit-msg:\n  commands:\n    check-msg:\n      run: make msg\n"},
      {"a setting of the team's beside the commands murvel added, CRLF",
       lefthook_config::with_command(text::replace_all(user, "\n", "\r\n"), "post-commit", run) +
           "  parallel: true\r\n",
       text::replace_all(user + "post-commit:\n  parallel: true\n", "\n", "\r\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GitRepo repo;
    repo.write("lefthook.yml", c.config);
    EXPECT_EQ(remove_lefthook_commands(repo.root()), repo.root() / "lefthook.yml");
    EXPECT_EQ(repo.read("lefthook.yml"), c.removed);
  }
}

// The configuration is written only where it is a plain YAML file of the
// repository's; otherwise murvel's blocks stay as they are, and that is said.
TEST_F(LefthookTest, AConfigurationItMayNotOrCannotEditIsLeftAsItIs) {
  testing::TempDir outside;
  write_file(outside / "lefthook.yml", user_config);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* status;
    const char* said;
  };
  const std::vector<Case> cases = {
      {"a link to a file elsewhere",
       [&] {
         stdfs::remove(repo.root() / "lefthook.yml");
         stdfs::create_symlink(outside / "lefthook.yml", repo.root() / "lefthook.yml");
       },
       "skipped", "it is a link"},
      {"a folder linked elsewhere",
       [&] {
         stdfs::remove(repo.root() / "lefthook.yml");
         stdfs::create_symlink(outside.path(), repo.root() / ".config");
       },
       "skipped", "murvel's commands not added to .config/lefthook.yml: .config is a symbolic link"},
      {"TOML", [&] { stdfs::rename(repo.root() / "lefthook.yml", repo.root() / "lefthook.toml"); }, "skipped",
       "only a YAML configuration"},
      {"flow style", [&] { repo.write("lefthook.yml", "commit-msg: {commands: {}}\n"); }, "skipped",
       "not written as a block of keys"},
      {"a folder",
       [&] {
         stdfs::remove(repo.root() / "lefthook.yml");
         stdfs::create_directory(repo.root() / "lefthook.yml");
       },
       "skipped", "murvel's commands not added to lefthook.yml: it is a folder, not a file"},
      {"a FIFO",
       [&] {
         stdfs::remove(repo.root() / "lefthook.yml");
         ASSERT_EQ(::mkfifo((repo.root() / "lefthook.yml").c_str(), 0644), 0);
       },
       "skipped", "murvel's commands not added to lefthook.yml: it is a FIFO, not a file"},
      {"larger than a configuration",
       [&] { stdfs::resize_file(repo.root() / "lefthook.yml", std::uintmax_t{1} << 30); }, "skipped",
       "murvel's commands not added to lefthook.yml: it is larger than 4 MB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"lefthook.yml", "lefthook.toml", ".config"}) {
      std::error_code ec;
      stdfs::remove(repo.root() / name, ec);
    }
    repo.write("lefthook.yml", user_config);
    c.arrange();
    InstallResult r = install();
    ASSERT_TRUE(r.lefthook);
    EXPECT_EQ(status_value(r.lefthook->status), c.status);
    EXPECT_NE(r.lefthook->message.find(c.said), std::string::npos) << r.lefthook->message;
    EXPECT_EQ(r.lefthook->message.find("Refusing to"), std::string::npos) << r.lefthook->message;
    EXPECT_EQ(status_value(r.pre_commit.status), "installed");  // the blocks go in as before
    EXPECT_EQ(read_file(outside / "lefthook.yml"), user_config);
    stdfs::remove(repo.root() / ".git/hooks/pre-commit");
    stdfs::remove(repo.root() / ".git/hooks/post-commit");
  }
}

// An older murvel's gate at pre-commit moves to commit-msg, and says so.
TEST_F(LefthookTest, AnOlderGateAtPreCommitMovesToCommitMsg) {
  repo.write("lefthook.yml", lefthook_config::with_command(user_config, "pre-commit", "murvel check --git-hook old\n"));
  InstallResult r = install();
  ASSERT_TRUE(r.lefthook);
  EXPECT_NE(r.lefthook->message.find("murvel's gate moved from pre-commit to commit-msg in lefthook.yml"),
            std::string::npos)
      << r.lefthook->message;
  const Value doc = yaml::load(repo.read("lefthook.yml"));
  EXPECT_FALSE(doc.get("pre-commit")->get("commands")->get("~murvel"));
  EXPECT_TRUE(lefthook_config::runs_command(doc, "commit-msg", "bash scripts/check.sh"));
  EXPECT_EQ(status_value(install().lefthook->status), "updated");
}

// lefthook moves a hook that is not its own aside as "<hook>.old", and never
// runs it, when it installs a hook its configuration newly lists: setup names
// each such hook of the user's (murvel's block alone, lefthook's own hooks and
// a hook the configuration listed already are not), which murvel's command
// runs from there, and leaves it where it is.
TEST_F(LefthookTest, NamesTheUsersHooksLefthookWillMoveAside) {
  const std::string users_hook = "#!/bin/sh\necho change id\n";
  auto write_hook = [&](const char* hook, const std::string& text) {
    repo.write(std::string(".git/hooks/") + hook, text);
    ::chmod((repo.root() / ".git/hooks" / hook).c_str(), 0755);
  };
  auto moved = [](const char* hook) {
    return std::string(".git/hooks/") + hook + " is not lefthook's, so lefthook will move it aside as " + hook +
           ".old when it next installs its hooks; murvel's command in lefthook.yml's " + hook + " runs it from there";
  };
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> said;
  };
  const std::vector<Case> cases = {
      {"a commit-msg hook of the user's", [&] { write_hook("commit-msg", users_hook); }, {moved("commit-msg")}},
      {"a commit-msg hook git does not run", [&] { repo.write(".git/hooks/commit-msg", users_hook); }, {}},
      {"a post-commit hook of the user's, murvel's block added to it",
       [&] { write_hook("post-commit", users_hook); },
       {moved("post-commit")}},
      {"a post-commit program murvel's block runs",
       [&] { write_hook("post-commit", "#!/usr/bin/env python3\nprint('x')\n"); },
       {moved("post-commit")}},
      {"no hooks: murvel's post-commit block alone", [] {}, {}},
      {"lefthook's own hooks", [&] { lefthook_install(); }, {}},
      {"commit-msg listed already",
       [&] {
         repo.write("lefthook.yml", user_config + "commit-msg:\n  commands:\n    id:\n      run: echo id\n");
         write_hook("commit-msg", users_hook);
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* hook : {"pre-commit", "commit-msg", "post-commit", "post-commit.murvel-user"}) {
      std::error_code ec;
      stdfs::remove(repo.root() / ".git/hooks" / hook, ec);
    }
    repo.write("lefthook.yml", user_config);
    c.arrange();
    const std::string commit_msg = repo.exists(".git/hooks/commit-msg") ? repo.read(".git/hooks/commit-msg") : "";
    InstallResult r = install();
    ASSERT_TRUE(r.lefthook);
    EXPECT_EQ(r.lefthook_moves, c.said);
    EXPECT_EQ(repo.exists(".git/hooks/commit-msg") ? repo.read(".git/hooks/commit-msg") : "", commit_msg);
    EXPECT_TRUE(install().lefthook_moves.empty()) << "listed now";
  }
}

// setup remove leaves alone a configuration murvel never wrote into, even
// one it could not edit, and says nothing of it.
TEST_F(LefthookTest, RemovalLeavesAConfigurationWithoutMurvelsCommandsAlone) {
  for (const std::string& text :
       {user_config, std::string("pre-commit:\n\tcommands:\n"), std::string("pre-commit: [\n"), std::string("- a\n")}) {
    SCOPED_TRACE(text);
    repo.write("lefthook.yml", text);
    EXPECT_EQ(remove_lefthook_commands(repo.root()), std::nullopt);
    EXPECT_EQ(repo.read("lefthook.yml"), text);
  }
}

// The user's own commit-msg hook that lefthook set aside for murvel's command
// runs from that command, once, with the message file git gave, before
// murvel's check: its failure refuses the commit. A merge `git merge` makes
// by itself runs it and passes murvel's check as plain hooks let it pass.
TEST_F(LefthookTest, MurvelsCommandRunsTheHookLefthookSetAsideAndLetsAMergeThrough) {
  lefthook_install();
  install();
  lefthook_install();  // lefthook writes its hooks again: murvel's blocks gone
  const stdfs::path old = repo.root() / ".git/hooks/commit-msg.old";
  write_file(old, "#!/bin/sh\necho \"old $1\" >> .trace\n! grep -q refuse \"$1\"\n");
  ::chmod(old.c_str(), 0755);
  EXPECT_EQ(commit(),
            "lefthook pre-commit\nlefthook commit-msg\nold .git/COMMIT_EDITMSG\nmurvel\nlefthook post-commit\npost\n");

  const std::string head = repo.git({"rev-parse", "HEAD"});
  repo.write("a.txt", "refused\n");
  repo.git({"commit", "-qam", "refuse"}, /*allow_fail=*/true);
  EXPECT_EQ(repo.read(".trace"), "lefthook pre-commit\nlefthook commit-msg\nold .git/COMMIT_EDITMSG\n");
  EXPECT_EQ(repo.git({"rev-parse", "HEAD"}), head);
  repo.git({"reset", "-q", "--hard"});
  stdfs::remove(repo.root() / ".trace");

  repo.git({"checkout", "-qb", "side"});
  repo.write("b.txt", "b\n");
  repo.git({"add", "b.txt"});
  repo.git({"commit", "-qm", "side"});
  repo.git({"checkout", "-q", "-"});
  commit();  // the branches diverge
  repo.git({"merge", "-q", "--no-ff", "side", "-m", "merge"});
  EXPECT_EQ(repo.read(".trace"), "lefthook commit-msg\nold .git/MERGE_MSG\n");
  EXPECT_FALSE(repo.exists(".git/MERGE_HEAD"));
}

// murvel's post-commit hook from before lefthook, set aside by lefthook
// with a line of the user's in it, and `setup hooks` run after
// `lefthook install`: murvel's block there goes, the user's line still
// runs, and the post-commit step runs once.
TEST_F(LefthookTest, SetupAfterLefthookInstallLeavesOnePostCommitStep) {
  repo.write(".git/hooks/post-commit", "#!/bin/sh\necho user-post >> .trace\n");
  ::chmod((repo.root() / ".git/hooks/post-commit").c_str(), 0755);
  install();  // murvel's block joins the user's post-commit hook
  stdfs::rename(repo.root() / ".git/hooks/post-commit", repo.root() / ".git/hooks/post-commit.old");
  lefthook_install();
  install();  // blocks into lefthook's hooks
  const std::string old = repo.read(".git/hooks/post-commit.old");
  EXPECT_EQ(old.find("murvel"), std::string::npos) << old;
  const std::string trace = commit();
  const std::vector<std::string> lines = text::splitlines(trace);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "post"), 1) << trace;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "user-post"), 1) << trace;
}

// Where a hook of the user's sits set aside for a hook murvel's command added
// to lefthook's configuration and that command does not run it (an older
// murvel's text), or the configuration no longer lists that hook (murvel's
// key taken out by hand), it is named; nowhere else. murvel's own
// post-commit block alone, set aside, is not the user's.
TEST_F(LefthookTest, NamesAHookLefthookSetAsideThatNothingRuns) {
  const std::string added(lefthook_config::ADDED_NOTE);
  const std::string older = older_commands();
  const std::string users = "#!/bin/sh\necho mine\n";
  const std::string murvels_alone = "#!/bin/sh\n" + std::string(MURVEL_POST_COMMIT_MARKER) + "\nbash s.sh\n" +
                                    std::string(MURVEL_POST_COMMIT_END_MARKER) + "\n";
  struct Case {
    const char* name;
    const char* hook;
    const std::string& content;
    std::function<void(const stdfs::path&)> arrange;
    bool silenced;
    bool key_gone = false;
  };
  const std::vector<Case> cases = {
      {"murvel's command runs it", "commit-msg", users, [&](const stdfs::path&) { install(); }, false},
      {"an older murvel's command", "commit-msg", users,
       [&](const stdfs::path&) { repo.write("lefthook.yml", user_config + older); }, true},
      {"a hook git would not run", "commit-msg", users,
       [&](const stdfs::path& old) {
         repo.write("lefthook.yml", user_config + older);
         ::chmod(old.c_str(), 0644);
       },
       false},
      {"a commit-msg hook the user's configuration had", "commit-msg", users,
       [&](const stdfs::path&) { repo.write("lefthook.yml", user_config + text::replace_all(older, " " + added, "")); },
       false},
      {"the user's post-commit hook, an older murvel's command", "post-commit", users,
       [&](const stdfs::path&) { repo.write("lefthook.yml", user_config + older); }, true},
      {"murvel's post-commit block alone, an older murvel's command", "post-commit", murvels_alone,
       [&](const stdfs::path&) { repo.write("lefthook.yml", user_config + older); }, false},
      {"murvel's post-commit key taken out by hand", "post-commit", users,
       [&](const stdfs::path&) {
         install();
         const std::string text = repo.read("lefthook.yml");
         repo.write("lefthook.yml", text.substr(0, text.find("post-commit: " + added)));
       },
       true, true},
      {"murvel's commit-msg key taken out by hand", "commit-msg", users,
       [&](const stdfs::path&) {
         install();
         const std::string text = repo.read("lefthook.yml");
         const std::size_t from = text.find("commit-msg: " + added), to = text.find("post-commit: " + added);
         repo.write("lefthook.yml", text.substr(0, from) + text.substr(to));
       },
       true, true},
      {"murvel's post-commit block alone, its key taken out", "post-commit", murvels_alone,
       [&](const stdfs::path&) { repo.write("lefthook.yml", user_config); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    repo.write("lefthook.yml", user_config);
    lefthook_install();
    const stdfs::path old = repo.root() / ".git/hooks" / (std::string(c.hook) + ".old");
    write_file(old, c.content);
    ::chmod(old.c_str(), 0755);
    c.arrange(old);
    const std::vector<SilencedHook> silenced = silenced_hooks(repo.root());
    ASSERT_EQ(silenced.size(), c.silenced ? 1u : 0u);
    if (c.silenced) {
      EXPECT_EQ(silenced[0].path, old);
      EXPECT_EQ(silenced[0].key_gone, c.key_gone);
    }
    EXPECT_EQ(silenced_hooks_line(repo.root()),
              c.silenced ? std::optional<std::string>("[murvel] Your own hook .git/hooks/" + std::string(c.hook) +
                                                      ".old no longer runs: lefthook set it aside for the hook "
                                                      "murvel's command added to lefthook.yml, and " +
                                                      (c.key_gone ? "lefthook.yml no longer lists that hook"
                                                                  : "that command does not run it") +
                                                      " — run murvel setup hooks, then commit lefthook.yml")
                         : std::nullopt);
    stdfs::remove(old);
  }
}

// setup hooks over an older murvel's commands replaces them, and says so:
// "updated", naming the hooks lefthook set aside that they run again.
TEST_F(LefthookTest, ReplacingAnOlderCommandSaysUpdatedAndWhatRunsAgain) {
  const std::string commit_it =
      " — commit it: every clone and worktree then runs them, also after lefthook writes its hooks again";
  const stdfs::path old = repo.root() / ".git/hooks/commit-msg.old";
  for (const bool set_aside : {true, false}) {
    SCOPED_TRACE(set_aside ? "a hook set aside" : "none");
    lefthook_install();
    if (set_aside) {
      write_file(old, "#!/bin/sh\necho mine\n");
      ::chmod(old.c_str(), 0755);
    }
    repo.write("lefthook.yml", user_config + older_commands());
    const InstallResult r = install();
    ASSERT_TRUE(r.lefthook);
    EXPECT_EQ(status_value(r.lefthook->status), "updated");
    EXPECT_EQ(r.lefthook->message,
              "murvel's commit-msg and post-commit commands updated in lefthook.yml" +
                  std::string(set_aside ? ": they run your own hook .git/hooks/commit-msg.old again" : "") + commit_it);
    EXPECT_TRUE(silenced_hooks(repo.root()).empty());
    std::error_code ec;
    stdfs::remove(old, ec);
  }
}

// Removal gives back a hook of the user's that lefthook set aside for a key
// murvel's command added, by a rename over lefthook's own hook; where it
// cannot, the hook stays and is named with the command that puts it back.
// What is not the user's, or was set aside for a key of theirs, is left
// unsaid.
TEST_F(LefthookTest, RemovalGivesBackTheUsersHooksLefthookSetAside) {
  const std::string users = "#!/bin/sh\necho mine\n";
  const std::string put_back = " — mv -i .git/hooks/commit-msg.old .git/hooks/commit-msg puts it back";
  const stdfs::path hooks = repo.root() / ".git/hooks";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool noted;
    std::optional<std::string> left;  // none: given back (when noted)
  };
  const std::vector<Case> cases = {
      {"set aside over lefthook's hook", [] {}, true, std::nullopt},
      {"lefthook's local settings still list the hook",
       [&] { repo.write("lefthook-local.yml", "commit-msg:\n  commands:\n    id:\n      run: echo id\n"); }, true,
       "left where lefthook set it aside: lefthook-local.yml still lists commit-msg, so lefthook would set it aside "
       "again" +
           put_back},
      {"a hook of the user's at the name", [&] { write_file(hooks / "commit-msg", "#!/bin/sh\necho other\n"); }, true,
       "left where lefthook set it aside: .git/hooks/commit-msg is there, and it is not lefthook's hook" + put_back},
      {"a link set aside",
       [&] {
         write_file(tools / "hook", users);
         ::chmod((tools / "hook").c_str(), 0755);
         stdfs::remove(hooks / "commit-msg.old");
         stdfs::create_symlink(tools / "hook", hooks / "commit-msg.old");
       },
       true, "left where lefthook set it aside: it is a link" + put_back},
      {"a hooks folder the user's repositories share",
       [&] {
         repo.git({"config", "--global", "core.hooksPath", hooks.string()});
       },
       true,
       "left where lefthook set it aside: the folder is shared by your repositories (core.hooksPath in your global "
       "git configuration)" +
           put_back},
      {"a hook git would not run, given back as it is", [&] { ::chmod((hooks / "commit-msg.old").c_str(), 0604); },
       true, std::nullopt},
      {"a hook beyond 4 MB", [&] { stdfs::resize_file(hooks / "commit-msg.old", (std::uintmax_t{4} << 20) + 1); }, true,
       "left where lefthook set it aside: it is not a file murvel reads" + put_back},
      {"lefthook's own hook set aside",
       [&] {
         stdfs::remove(hooks / "commit-msg.old");
         stdfs::copy_file(hooks / "commit-msg", hooks / "commit-msg.old");
       },
       false, std::nullopt},
      {"a key of the user's configuration",
       [&] {
         repo.write("lefthook.yml", lefthook_config::with_command(
                                        user_config + "commit-msg:\n  commands:\n    id:\n      run: echo id\n",
                                        "commit-msg", "murvel check --commit-msg-hook s.sh\n"));
       },
       false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"lefthook.yml", "lefthook-local.yml", ".git/hooks/commit-msg.old"}) {
      std::error_code ec;
      stdfs::remove(repo.root() / name, ec);
    }
    repo.git({"config", "--global", "--unset", "core.hooksPath"}, /*allow_fail=*/true);
    repo.write("lefthook.yml", user_config);
    lefthook_install();
    install();
    write_file(hooks / "commit-msg.old", users);
    ::chmod((hooks / "commit-msg.old").c_str(), 0755);
    c.arrange();
    const std::string at_name = read_file(hooks / "commit-msg");
    const bool old_is_link = stdfs::is_symlink(hooks / "commit-msg.old");
    const std::string set_aside = read_file(hooks / "commit-msg.old");
    const stdfs::perms mode = stdfs::status(hooks / "commit-msg.old").permissions();
    std::vector<SetAsideHook> noted;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(remove_lefthook_commands(repo.root(), nullptr, &noted));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("Refusing"), std::string::npos) << err;
    ASSERT_EQ(noted.size(), c.noted ? 1u : 0u);
    const bool given_back = c.noted && !c.left;
    if (c.noted) {
      EXPECT_EQ(noted[0].old, hooks / "commit-msg.old");
      EXPECT_EQ(noted[0].hook, hooks / "commit-msg");
      EXPECT_EQ(noted[0].left, c.left);
    }
    EXPECT_EQ(read_file(hooks / "commit-msg"), given_back ? set_aside : at_name);
    if (given_back) {
      EXPECT_EQ(stdfs::status(hooks / "commit-msg").permissions(), mode);
    }
    EXPECT_EQ(stdfs::exists(stdfs::symlink_status(hooks / "commit-msg.old")), !given_back);
    if (!given_back) {
      EXPECT_EQ(read_file(hooks / "commit-msg.old"), set_aside);
      EXPECT_EQ(stdfs::is_symlink(hooks / "commit-msg.old"), old_is_link);
    }
  }
}

// A post-commit hook of the user's that git did not run, which murvel set
// aside as switched off before lefthook set murvel's hook aside in its turn,
// is back at its name after removal, as it was and still switched off.
TEST_F(LefthookTest, RemovalGivesBackASwitchedOffHookSetAsideBeforeLefthookInstalled) {
  const stdfs::path hooks = repo.root() / ".git/hooks";
  const std::string mine = "#!/bin/sh\necho mine >> .trace\nexit 1\n";
  write_file(hooks / "post-commit", mine);
  ::chmod((hooks / "post-commit").c_str(), 0640);
  install();
  stdfs::rename(hooks / "post-commit", hooks / "post-commit.old");  // what lefthook does with murvel's hook
  lefthook_install();
  EXPECT_EQ(commit(), "lefthook pre-commit\nlefthook commit-msg\nmurvel\nlefthook post-commit\npost\n");

  remove_hooks(repo.root());
  std::vector<SetAsideHook> noted;
  ASSERT_TRUE(remove_lefthook_commands(repo.root(), nullptr, &noted));
  ASSERT_EQ(noted.size(), 1u);
  EXPECT_EQ(noted[0].hook, hooks / "post-commit");
  EXPECT_EQ(noted[0].left, std::nullopt);
  EXPECT_EQ(read_file(hooks / "post-commit"), mine);
  EXPECT_EQ(stdfs::status(hooks / "post-commit").permissions(),
            stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read);
  EXPECT_FALSE(repo.exists(".git/hooks/post-commit.old"));
  EXPECT_FALSE(repo.exists(".git/hooks/post-commit.murvel-off"));
}

// A configuration murvel does not read (a link out of the repository, a
// FIFO, one beyond murvel's bound) is left as it is on removal, and the
// caller is told which and why; murvel's door never speaks in its stead.
TEST_F(LefthookTest, RemovalNamesAConfigurationItLeavesUnread) {
  testing::TempDir outside;
  write_file(outside / "lefthook.yml", user_config);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string left;
  };
  const std::vector<Case> cases = {
      {"a link out of the repository",
       [&] {
         stdfs::remove(repo.root() / "lefthook.yml");
         stdfs::create_symlink(outside / "lefthook.yml", repo.root() / "lefthook.yml");
       },
       "lefthook.yml left as it is: it is a link"},
      {"a FIFO",
       [&] {
         stdfs::remove(repo.root() / "lefthook.yml");
         ASSERT_EQ(::mkfifo((repo.root() / "lefthook.yml").c_str(), 0644), 0);
       },
       "lefthook.yml left as it is: it is a FIFO, not a file"},
      {"1 GB", [&] { stdfs::resize_file(repo.root() / "lefthook.yml", std::uintmax_t{1} << 30); },
       "lefthook.yml left as it is: it is larger than 4 MB, more than a configuration murvel reads"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove(repo.root() / "lefthook.yml");
    repo.write("lefthook.yml", user_config);
    c.arrange();
    ::testing::internal::CaptureStderr();
    std::string left;
    EXPECT_EQ(remove_lefthook_commands(repo.root(), &left), std::nullopt);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(err.find("Refusing"), std::string::npos) << err;
    EXPECT_EQ(read_file(outside / "lefthook.yml"), user_config);
  }
}

// Where lefthook's configuration or its local settings skip murvel's
// command, setup says so in the place of "added", on every run, naming the
// file and the key; a skip on some commits only is said the same way.
TEST_F(LefthookTest, SetupSaysWhereLefthookSkipsMurvelsCommand) {
  struct Case {
    const char* name;
    std::string local;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"skip: true in the local settings", "commit-msg:\n  skip: true\n",
       "but lefthook-local.yml sets skip: true on commit-msg, so lefthook never runs murvel's gate — take that key "
       "out of lefthook-local.yml (or set it false)"},
      {"only on another branch", "post-commit:\n  only:\n    - ref: release/*\n",
       "but lefthook-local.yml sets only: [ref: release/*] on post-commit, so lefthook never runs murvel's "
       "post-commit command on this branch (main): murvel's block in .git/hooks/post-commit takes the post-commit "
       "step until lefthook writes its hooks again"},
      {"skip during a rebase", "commit-msg:\n  skip:\n    - rebase\n",
       "but lefthook-local.yml sets skip: [rebase] on commit-msg, so lefthook skips murvel's gate during a rebase"},
  };
  repo.git({"checkout", "-q", "-B", "main"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    repo.write("lefthook.yml", user_config);
    repo.write("lefthook-local.yml", c.local);
    for (int run = 0; run < 2; ++run) {
      InstallResult r = install();
      ASSERT_TRUE(r.lefthook);
      EXPECT_EQ(status_value(r.lefthook->status), "skipped");
      EXPECT_NE(r.lefthook->message.find(c.said), std::string::npos) << r.lefthook->message;
    }
  }
  stdfs::remove(repo.root() / "lefthook-local.yml");
  EXPECT_EQ(status_value(install().lefthook->status), "updated");
}

// lefthook moves a hook that is not its own aside as "<hook>.old" and puts
// it back on `lefthook uninstall`: removal takes murvel's block from there
// too, keeping the user's lines.
TEST_F(GitHooksTest, RemovalTakesTheBlockOutOfHooksLefthookMovedAside) {
  const std::string mine = "#!/bin/sh\necho mine\n";
  repo.write(".git/hooks/pre-commit", mine);
  ::chmod((repo.root() / ".git/hooks/pre-commit").c_str(), 0755);
  ASSERT_EQ(status_value(install().pre_commit.status), "added_to_existing");
  for (const char* hook : {"pre-commit", "post-commit"})
    stdfs::rename(repo.root() / ".git/hooks" / hook, repo.root() / ".git/hooks" / (std::string(hook) + ".old"));
  remove_hooks(repo.root());
  EXPECT_FALSE(repo.exists(".git/hooks/post-commit.old")) << "nothing but murvel's block: gone";
  EXPECT_EQ(repo.read(".git/hooks/pre-commit.old"), mine);
}

// A copy lefthook moved aside that murvel cannot read is left, named with
// the reason, while the hooks themselves lose murvel's blocks.
TEST_F(GitHooksTest, RemovalLeavesACopyMovedAsideThatItCannotReadAndSaysSo) {
  install();
  repo.write(".git/hooks/post-commit.old", "#!/bin/sh\n");
  stdfs::resize_file(repo.root() / ".git/hooks/post-commit.old", std::uintmax_t{1} << 30);
  ::testing::internal::CaptureStderr();
  std::vector<std::string> left;
  const std::vector<stdfs::path> changed = remove_hooks(repo.root(), &left);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(changed.size(), 2u);
  EXPECT_FALSE(repo.exists(".git/hooks/pre-commit"));
  EXPECT_EQ(left, std::vector<std::string>{".git/hooks/post-commit.old left as it is (murvel's block may still be "
                                           "in it): it is larger than 64 MB, more than a hook murvel reads"});
  EXPECT_EQ(err.find("Refusing"), std::string::npos) << err;
  EXPECT_EQ(stdfs::file_size(repo.root() / ".git/hooks/post-commit.old"), std::uintmax_t{1} << 30);
}

// lefthook's hooks that cannot find lefthook let commits through running
// nothing: murvel's commands in lefthook.yml count only while they find it.
TEST_F(LefthookTest, HooksThatCannotFindLefthookDoNotCountAsTheGate) {
  repo.write(".murvel/.platform/config.yaml", "project_name: demo\n");
  repo.write("scripts/murvel-attestation-check.sh", "#!/bin/sh\n");
  install_hooks(repo.root(), "bash scripts/murvel-attestation-check.sh", "bash scripts/murvel-post-commit-upload.sh",
                {});
  testing::TempDir modules;
  const stdfs::path program = modules / "lefthook-linux-x64/bin/lefthook";
  write_file(program, "#!/bin/sh\n");
  ::chmod(program.c_str(), 0755);
  // As lefthook 2 writes its hooks: the places it looks, then its fallback.
  for (const char* hook : {"pre-commit", "commit-msg", "post-commit"}) {
    repo.write(std::string(".git/hooks/") + hook,
               std::string("#!/bin/sh\ncall_lefthook()\n{\n  if test -n \"$LEFTHOOK_BIN\"\n  then\n"
                           "    \"$LEFTHOOK_BIN\" \"$@\"\n  elif ") +
                   program.string() + " -h >/dev/null 2>&1\n  then\n    " + program.string() +
                   " \"$@\"\n  else\n    echo \"Can't find lefthook in PATH\"\n  fi\n}\n\ncall_lefthook run \"" + hook +
                   "\" \"$@\"\n");
    ::chmod((repo.root() / ".git/hooks" / hook).c_str(), 0755);
  }
  EXPECT_FALSE(gone_blocks(repo.root()).any());
  EXPECT_EQ(ungated_commit_line(repo.root()), std::nullopt);

  stdfs::remove(program);
  GoneBlocks gone = gone_blocks(repo.root());
  EXPECT_EQ(gone.pre_commit, repo.root() / ".git/hooks/commit-msg");
  EXPECT_TRUE(gone.pre_commit_lefthook && gone.post_commit_lefthook);
  EXPECT_EQ(gone_blocks_line(repo.root()),
            "[murvel] Commits not gated or recorded: lefthook's hooks (.git/hooks/commit-msg, .git/hooks/post-commit) "
            "cannot find lefthook, so they let commits through without running murvel's commands — install "
            "lefthook where they look for it (npm ci, for an npm project)");
  EXPECT_NE(ungated_commit_line(repo.root()).value_or("").find("lefthook's hook (.git/hooks/commit-msg) cannot find"),
            std::string::npos);
}

// lefthook's configuration skipping murvel's gate on every commit, in the
// files lefthook lays over it (the local settings, the files either extends,
// named from the checkout), is named where commits are said to be ungated,
// with the fix.
TEST_F(LefthookTest, ASkipOfMurvelsGateIsNamedWhereCommitsAreSaidUngated) {
  repo.write(".murvel/.platform/config.yaml", "project_name: demo\n");
  repo.write("scripts/murvel-attestation-check.sh", "#!/bin/sh\n");
  install_hooks(repo.root(), "bash scripts/murvel-attestation-check.sh", "bash scripts/murvel-post-commit-upload.sh",
                {});
  lefthook_install();
  EXPECT_EQ(ungated_commit_line(repo.root()), std::nullopt);
  EXPECT_EQ(gate_hook_words(repo.root()), "lefthook's commit-msg hook");
  const std::string config = repo.read("lefthook.yml");
  struct Case {
    const char* name;
    std::string extends;  // put first in lefthook.yml
    std::vector<std::pair<std::string, std::string>> files;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"skip: true in the local settings",
       "",
       {{"lefthook-local.yml", "commit-msg:\n  skip: true\n"}},
       "lefthook-local.yml sets skip: true on commit-msg, so lefthook never runs murvel's gate — take that key out of "
       "lefthook-local.yml (or set it false)"},
      {"skip: true in a file the configuration extends",
       "extends:\n  - ci/hooks.yml\n",
       {{"ci/hooks.yml", "commit-msg:\n  skip: true\n"}},
       "ci/hooks.yml sets skip: true on commit-msg, so lefthook never runs murvel's gate — take that key out of "
       "ci/hooks.yml (or set it false)"},
      {"a file the configuration extends, whose skip the local settings end",
       "extends:\n  - ci/hooks.yml\n",
       {{"ci/hooks.yml", "commit-msg:\n  skip: true\n"}, {"lefthook-local.yml", "commit-msg:\n  skip: false\n"}},
       ""},
      {"murvel's run replaced in a file the local settings extend",
       "",
       {{"lefthook-local.yml", "extends:\n  - mine.yml\n"},
        {"mine.yml", "commit-msg:\n  commands:\n    \"~murvel\":\n      run: echo mine\n"}},
       "mine.yml replaces the run of commit-msg's ~murvel command, so lefthook never runs murvel's gate — take that "
       "key out of mine.yml"},
      {"exclude_tags naming murvel's command in the local settings",
       "",
       {{"lefthook-local.yml", "commit-msg:\n  exclude_tags: [\"~murvel\"]\n"}},
       "lefthook-local.yml sets exclude_tags: [~murvel] on commit-msg, which names its ~murvel command, so lefthook "
       "never runs murvel's gate — take that key out of lefthook-local.yml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    repo.write("lefthook.yml", c.extends + config);
    for (const auto& [file, text] : c.files) repo.write(file, text);
    if (c.said.empty()) {
      EXPECT_EQ(ungated_commit_line(repo.root()), std::nullopt);
    } else {
      EXPECT_EQ(ungated_commit_line(repo.root()), "[murvel] Commit not gated: " + c.said);
      EXPECT_EQ(gone_blocks_line(repo.root()), "[murvel] Commits not gated: " + c.said);
    }
    for (const auto& [file, text] : c.files) stdfs::remove(repo.root() / file);
  }
}

// Where lefthook's hooks run murvel's gate, the line for a commit it did
// not gate names lefthook's commit-msg hook; plain hooks keep theirs.
TEST_F(LefthookTest, TheUngatedLineNamesTheHookThatCarriesTheGate) {
  repo.write(".murvel/.platform/config.yaml", "project_name: demo\n");
  repo.write("scripts/murvel-attestation-check.sh", "#!/bin/sh\n");
  install_hooks(repo.root(), "bash scripts/murvel-attestation-check.sh", "bash scripts/murvel-post-commit-upload.sh",
                {});
  ::chmod((repo.root() / ".git/hooks/pre-commit").c_str(), 0644);
  const std::string plain =
      "the pre-commit hook that holds murvel's block (.git/hooks/pre-commit) is not executable, so git skips it";
  EXPECT_EQ(ungated_commit_line(repo.root()), "[murvel] Commit not gated: " + plain + " — run murvel setup hooks");

  lefthook_install();
  ::chmod((repo.root() / ".git/hooks/commit-msg").c_str(), 0644);
  const std::string lefthook =
      "lefthook's commit-msg hook (.git/hooks/commit-msg), which runs murvel's gate, is not executable";
  EXPECT_EQ(ungated_commit_line(repo.root()), "[murvel] Commit not gated: " + lefthook + " — run murvel setup hooks");
  EXPECT_EQ(gone_blocks_line(repo.root()), "[murvel] Commits not gated: " + lefthook + " — run murvel setup hooks");
}

// Another tool's hook written over lefthook's commit-msg hook (a review
// system's, say) takes murvel's gate with it: the line names that hook and
// what brings the gate back. `lefthook install` sets the other hook aside
// as commit-msg.old, where murvel's command runs it; where lefthook cannot
// (a commit-msg.old is there) or murvel's command would not run it, its step
// goes into lefthook.yml first.
TEST_F(LefthookTest, AnotherHookOverLefthooksCommitMsgHookIsNamedWithWhatBringsTheGateBack) {
  repo.write(".murvel/.platform/config.yaml", "project_name: demo\n");
  repo.write("scripts/murvel-attestation-check.sh", "#!/bin/sh\n");
  install_hooks(repo.root(), "bash scripts/murvel-attestation-check.sh", "bash scripts/murvel-post-commit-upload.sh",
                {});
  const std::string config = repo.read("lefthook.yml");
  const std::string named =
      "lefthook's commit-msg hook (.git/hooks/commit-msg), which runs murvel's gate, was replaced by another hook — ";
  const std::string in_config =
      "move that hook's step into lefthook.yml's commit-msg commands and delete it, then run lefthook install";
  struct Case {
    const char* name;
    std::string config;
    bool old_there;
    bool lefthooks_others;  // lefthook's pre-commit and post-commit hooks are there
    std::string said;
  };
  const std::vector<Case> cases = {
      {"lefthook install sets it aside for murvel's command", config, false, true,
       named + "run lefthook install (it sets that hook aside as commit-msg.old, where murvel's command runs it)"},
      {"a commit-msg.old is there already", config, true, true, named + in_config},
      {"murvel's command does not run a hook set aside", user_config + older_commands(), false, true,
       named + in_config},
      {"lefthook's other hooks are gone too", config, false, false,
       "the pre-commit hook git runs (.git/hooks/pre-commit) no longer holds murvel's block — run murvel setup "
       "hooks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    repo.write("lefthook.yml", c.config);
    lefthook_install();
    EXPECT_EQ(ungated_commit_line(repo.root()), std::nullopt);
    repo.write(".git/hooks/commit-msg", "#!/bin/sh\necho Change-Id >> \"$1\"\n");
    ::chmod((repo.root() / ".git/hooks/commit-msg").c_str(), 0755);
    if (c.old_there) repo.write(".git/hooks/commit-msg.old", "#!/bin/sh\n");
    if (!c.lefthooks_others)
      for (const char* hook : {"pre-commit", "post-commit"})
        repo.write(std::string(".git/hooks/") + hook, "#!/bin/sh\n");
    EXPECT_EQ(ungated_commit_line(repo.root()), "[murvel] Commit not gated: " + c.said);
    if (c.lefthooks_others) {
      EXPECT_EQ(gone_blocks_line(repo.root()).value_or("").rfind("[murvel] Commits not gated: " + c.said, 0), 0u)
          << gone_blocks_line(repo.root()).value_or("");
    }
    EXPECT_EQ(gate_hook_words(repo.root()), "the pre-commit hook");
    stdfs::remove(repo.root() / ".git/hooks/commit-msg.old");
  }
}

}  // namespace
}  // namespace murvel::installer
