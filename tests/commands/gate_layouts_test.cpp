// Setup tells the truth in every hook layout: husky's generated wrappers
// missing, a hook murvel cannot chain, husky in a linked worktree, the second
// worktree of a bare repository, a global hooks folder, a gate script that is
// not murvel's and a damaged configuration. Each scenario runs the shipped
// binary and real git, and asserts what the user is told and whether the
// next commit was gated.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "commands/user_shell.hpp"
#include "murvel/core/process.hpp"
#include "murvel/core/text.hpp"
#include "murvel/hooks/scripts.hpp"
#include "support/testing.hpp"

namespace murvel {
namespace {

namespace stdfs = std::filesystem;
using testing::GitRepo;
using testing::TempDir;

// The needle is matched as one plain run of characters, so an expected message has to match the
// binary's wording exactly, down to its arrows, quotes and spacing. An empty needle is found in
// any text, which is why optional expectations below are tested with empty() first.
bool layouts_has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// The user's shell, with the doctor's table never wrapped.
class LayoutShell : public testing::UserShell {
 public:
  // The doctor's messages carry full temporary paths, so at a narrow width a line break could fall
  // inside an expected sentence and layouts_has() would miss it. A width of 1000 columns keeps
  // each message in one piece.
  LayoutShell() : UserShell(std::map<std::string, std::string>{{"COLUMNS", "1000"}}) {}
};

// Checks that something is not said need both streams, since a message that moved from stderr to
// stdout would slip past a check of one. Where the stream itself matters, the tests read out or
// err directly.
std::string all_of(const process::Result& r) { return r.out + r.err; }

// stdfs::permissions() replaces the whole mode here, so the file ends at 0744 whatever the umask
// gave it. The owner's execute bit is the part that matters: git skips a hook without it.
void layouts_write_exec(const stdfs::path& p, const std::string& body) {
  testing::write_file(p, body);
  stdfs::permissions(p, stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::others_read);
}

// What husky v9 generates in .husky/_ (`npx husky`): the runner "h" and one
// wrapper per git hook that runs .husky/<hook> through it; the folder ignores
// itself. The fake `npx husky` writes the same files again.
constexpr const char* kHuskyWrapper = "#!/usr/bin/env sh\n. \"$(dirname \"$0\")/h\"\n";
// The wrapper sources this file, so $0 is still the wrapper's path. For .husky/_/pre-commit, n
// becomes pre-commit and the two dirname calls climb to .husky, giving s=.husky/pre-commit. If
// that file is missing the hook succeeds at once; otherwise sh -e runs it, so it needs no execute
// bit, and its exit code is handed back to git.
constexpr const char* kHuskyRunner =
    "#!/usr/bin/env sh\nn=$(basename \"$0\")\ns=$(dirname \"$(dirname \"$0\")\")/$n\n[ ! -f \"$s\" ] && exit 0\n"
    "sh -e \"$s\" \"$@\"\nc=$?\n[ $c != 0 ] && echo \"husky - $n script failed (code $c)\"\nexit $c\n";

// Both halves are needed for a hook to run: the wrapper git starts and the runner "h" it sources.
// The "*" in .gitignore keeps the whole folder, itself included, out of git add -A, so a linked
// worktree starts without it.
void husky_generate(const stdfs::path& root) {
  for (const char* hook : {"pre-commit", "post-commit", "commit-msg"})
    layouts_write_exec(root / ".husky/_" / hook, kHuskyWrapper);
  layouts_write_exec(root / ".husky/_/h", kHuskyRunner);
  testing::write_file(root / ".husky/_/.gitignore", "*\n");
}

// `npx husky` as husky v9 runs it: regenerates .husky/_ in the working tree
// and points core.hooksPath at it.
void add_fake_npx(const LayoutShell& sh) {
  // The script works on paths relative to the directory it is started in, so it rebuilds .husky/_
  // for whichever worktree the test runs it from. A first argument other than husky ends it with
  // 1, before anything is written.
  std::string body = "[ \"$1\" = husky ] || exit 1\nmkdir -p .husky/_\n";
  // The wrapper text goes between single quotes in the generated script, which works because it
  // holds none itself; its $0 and $(...) reach the file unexpanded.
  for (const char* hook : {"pre-commit", "post-commit", "commit-msg"})
    body +=
        "printf '%s' '" + std::string(kHuskyWrapper) + "' > .husky/_/" + hook + "\nchmod 755 .husky/_/" + hook + "\n";
  // Quoting 'EOF' stops the shell from expanding the runner's $0, $n and $(...) while it writes
  // the file. The runner's text ends in a newline, so the closing EOF stands on a line of its own
  // as a here-document requires.
  body += "cat > .husky/_/h <<'EOF'\n" + std::string(kHuskyRunner) + "EOF\nchmod 755 .husky/_/h\n";
  // The hooks path is relative, and git resolves it against the directory the hook runs in. One
  // value in the repository's shared configuration therefore points each linked worktree at its
  // own .husky/_ folder.
  body += "echo '*' > .husky/_/.gitignore\ngit config core.hooksPath .husky/_\n";
  sh.add_tool("npx", body);
}

// The user's script is written without setting an execute bit, because husky's runner passes it to
// sh. The wrappers are in place before core.hooksPath names their folder, so the project starts in
// the state a working husky leaves.
void husky_project(const GitRepo& repo) {
  repo.write(".husky/pre-commit", "echo lint-ran\n");
  husky_generate(repo.root());
  repo.git({"config", "core.hooksPath", ".husky/_"});
  testing::seed_commit(repo);
}

// --- husky: the wrappers are gone --------------------------------------------------------

TEST(GateLayouts, HuskyWithoutItsWrappersIsNeverReportedAsInstalled) {
  GitRepo repo;
  LayoutShell sh;
  add_fake_npx(sh);
  husky_project(repo);
  ASSERT_EQ(sh.murvel({"setup", "hooks"}, repo.root()).exit_code, 0);
  // This is the baseline: with the wrappers present, the commit is gated. The lost gate further
  // down can then be put down to the removed folder.
  ASSERT_TRUE(sh.commit(repo.root(), "a.txt").gated());

  // Only the generated folder goes. murvel's block stays in .husky/pre-commit and core.hooksPath
  // still names .husky/_, so the block is intact but no longer reachable from git.
  stdfs::remove_all(repo.root() / ".husky/_");
  const std::string doctor = sh.doctor(repo.root());
  EXPECT_TRUE(layouts_has(doctor, "npx husky (regenerates husky's wrappers in")) << doctor;
  EXPECT_FALSE(layouts_has(doctor, "mkdir the directory")) << doctor;
  auto c = sh.commit(repo.root(), "b.txt");
  EXPECT_TRUE(c.recorded) << c.all();  // git runs no hook at all

  // What the old fix led to: an empty folder, and setup claiming the gate.
  stdfs::create_directories(repo.root() / ".husky/_");
  // The folder exists again but is empty, so a check that the hooks directory is there would pass.
  // Setup has to look for the wrapper itself, and must exit with 1 although its block is in
  // .husky/pre-commit.
  auto setup = sh.murvel({"setup", "hooks"}, repo.root());
  EXPECT_EQ(setup.exit_code, 1) << all_of(setup);
  const std::string wrapper = (repo.root() / ".husky/_/pre-commit").string();
  EXPECT_TRUE(layouts_has(setup.err, "Pre-commit hook: murvel's block is in " +
                                         (repo.root() / ".husky/pre-commit").string() +
                                         ", but nothing runs it: husky's " + wrapper +
                                         " is missing — run npx husky (it regenerates husky's wrappers)"))
      << all_of(setup);
  // These two phrases belong to the success report, as the last lines of this test show, so
  // neither may appear on either stream while the wrapper is missing.
  EXPECT_FALSE(layouts_has(all_of(setup), "runs it)")) << all_of(setup);
  EXPECT_FALSE(layouts_has(all_of(setup), "✓ Hooks installed")) << all_of(setup);
  EXPECT_TRUE(layouts_has(setup.err, "Hooks not installed: the warning above says why and what to do"))
      << all_of(setup);
  const std::string row = sh.doctor(repo.root());
  EXPECT_TRUE(layouts_has(row, "pre-commit: nothing runs it — husky's " + wrapper + " is missing")) << row;
  EXPECT_TRUE(layouts_has(row, "→ npx husky (regenerates husky's wrappers)")) << row;
  c = sh.commit(repo.root(), "c.txt");
  EXPECT_TRUE(c.recorded) << c.all();

  // Only a runner without wrappers (or the reverse) is not enough either.
  layouts_write_exec(repo.root() / ".husky/_/pre-commit", kHuskyWrapper);
  // Both wrappers that murvel depends on are back but "h", which they source, is not. The
  // complaint must move on from the wrapper to the runner, which shows that setup checks the two
  // separately.
  layouts_write_exec(repo.root() / ".husky/_/post-commit", kHuskyWrapper);
  setup = sh.murvel({"setup", "hooks"}, repo.root());
  EXPECT_EQ(setup.exit_code, 1) << all_of(setup);
  EXPECT_TRUE(layouts_has(setup.err, "husky's runner " + (repo.root() / ".husky/_/h").string() + " is missing"))
      << all_of(setup);

  // The fix named works.
  ASSERT_EQ(sh.run({"npx", "husky"}, repo.root()).exit_code, 0);
  // Regenerating the wrappers is enough to bring the gate back before setup runs again, because
  // murvel's block stayed in .husky/pre-commit all along. The setup after it confirms that the
  // report turns to success as well.
  EXPECT_TRUE(sh.commit(repo.root(), "d.txt").gated());
  setup = sh.murvel({"setup", "hooks"}, repo.root());
  EXPECT_EQ(setup.exit_code, 0) << all_of(setup);
  EXPECT_TRUE(layouts_has(setup.out, "(husky's " + (repo.root() / ".husky/_").string() + " runs it)")) << all_of(setup);
  EXPECT_TRUE(layouts_has(setup.out, "✓ Hooks installed")) << all_of(setup);
}

// --- a hook murvel cannot chain --------------------------------------------------------------

TEST(GateLayouts, AHookMurvelCannotChainFailsSetupAndNamesTheWayOut) {
  GitRepo repo;
  LayoutShell sh;
  testing::seed_commit(repo);
  const stdfs::path hook = repo.root() / ".git/hooks/pre-commit";
  // Setup moves a hook it cannot extend to this name and lets murvel's block run it from there.
  // There is one such name per hook, so a second foreign launcher has nowhere to go while the
  // first is still kept.
  const stdfs::path kept = repo.root() / ".git/hooks/pre-commit.murvel-user";
  // A Python hook cannot take murvel's shell lines into its own text, so setup has to set the file
  // aside and chain it, which the check for the kept file confirms.
  layouts_write_exec(hook, "#!/usr/bin/env python3\nprint('first-tool')\n");
  ASSERT_EQ(sh.murvel({"setup", "hooks"}, repo.root()).exit_code, 0);
  ASSERT_TRUE(stdfs::exists(kept));
  ASSERT_TRUE(sh.commit(repo.root(), "a.txt").gated());

  // Another tool writes its launcher over murvel's hook (as
  // `pre-commit install --overwrite` does).
  layouts_write_exec(hook, "#!/usr/bin/env python3\nprint('second-tool')\n");
  // Doctor and setup must give the same explanation and the same way out, so the text is built
  // once and each check adds its own prefix. It names both files by full path, since the user has
  // to choose between them.
  const std::string conflict = "cannot chain " + hook.string() +
                               ": pre-commit.murvel-user (a hook murvel set aside earlier) already exists — delete "
                               "whichever of " +
                               hook.string() + " and " + kept.string() +
                               " you no longer need (or rename pre-commit.murvel-user), then run murvel setup hooks";
  const std::string doctor = sh.doctor(repo.root());
  EXPECT_TRUE(layouts_has(doctor, "pre-commit: murvel's block is missing → " + conflict)) << doctor;
  auto setup = sh.murvel({"setup", "hooks"}, repo.root());
  EXPECT_EQ(setup.exit_code, 1) << all_of(setup);
  EXPECT_TRUE(layouts_has(setup.err, "Pre-commit hook: " + conflict)) << all_of(setup);
  EXPECT_FALSE(layouts_has(all_of(setup), "Hooks installed")) << all_of(setup);
  // The refused setup must leave the other tool's launcher as it is: the commit lands ungated, and
  // the launcher's output shows that git still runs it.
  auto c = sh.commit(repo.root(), "b.txt");
  EXPECT_TRUE(c.recorded) << c.all();
  EXPECT_TRUE(layouts_has(c.all(), "second-tool")) << c.all();

  // Following it: the old hook goes, the new launcher is chained.
  stdfs::remove(kept);
  setup = sh.murvel({"setup", "hooks"}, repo.root());
  EXPECT_EQ(setup.exit_code, 0) << all_of(setup);
  EXPECT_TRUE(layouts_has(setup.out, "✓ Hooks installed")) << all_of(setup);
  c = sh.commit(repo.root(), "c.txt");
  EXPECT_TRUE(c.gated()) << c.all();
  // The commit before this one shows the gate is back. With the gate skipped the commit goes
  // through, and second-tool in the output proves that the new launcher is chained and was not
  // dropped.
  c = sh.commit(repo.root(), "d.txt", {{"SKIP_ATTESTATION", "1"}});
  EXPECT_TRUE(c.recorded && layouts_has(c.all(), "second-tool")) << c.all();
}

// --- a hook the user switched off --------------------------------------------------------------

// git skips a hook that is not executable: setup keeps it switched off and
// says where it put it, commits land, and removal gives the file back with
// its mode, still switched off.
TEST(GateLayouts, AHookTheUserSwitchedOffStaysOffAndComesBackAsItWas) {
  GitRepo repo;
  LayoutShell sh;
  testing::seed_commit(repo);
  const stdfs::path hook = repo.root() / ".git/hooks/pre-commit";
  const stdfs::path off = repo.root() / ".git/hooks/pre-commit.murvel-off";
  // The script is made to be noticed: it would print "old lint" and end with 1. Its silence and
  // the recorded commits below therefore show that nothing started it.
  const std::string lint = "echo \"old lint: 3 errors\"; exit 1\n";
  testing::write_file(hook, lint);
  // The mode is 0640, with no execute bit. It also differs from the usual 0644 of a new file, so
  // the comparison after removal tells a restored mode from a freshly created file.
  stdfs::permissions(hook, stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read);

  auto setup = sh.murvel({"setup", "hooks"}, repo.root());
  EXPECT_EQ(setup.exit_code, 0) << all_of(setup);
  EXPECT_TRUE(layouts_has(setup.out, "Pre-commit hook: installed " + hook.string() +
                                         " (your hook there was not executable, so git did not run it: set aside, "
                                         "still switched off, as " +
                                         off.string() + "; murvel setup remove puts it back)\n"))
      << all_of(setup);
  EXPECT_TRUE(layouts_has(setup.out, "✓ Hooks installed")) << all_of(setup);
  // The expected line ends right after the path, so a repeated notice about the hook set aside
  // would break the match. The notice is due on the run that moves the file, not on later ones.
  setup = sh.murvel({"setup", "hooks"}, repo.root());
  EXPECT_TRUE(layouts_has(setup.out, "Pre-commit hook: up to date in " + hook.string() + "\n")) << all_of(setup);
  EXPECT_FALSE(layouts_has(all_of(setup), "switched off")) << all_of(setup);

  auto c = sh.commit(repo.root(), "a.txt");
  EXPECT_TRUE(c.gated()) << c.all();
  EXPECT_FALSE(layouts_has(c.all(), "old lint")) << c.all();
  // A gated commit stops early and says little about what would have run next. Skipping the
  // attestation lets the commit go through to its end, where a run of the old hook would show in
  // the output.
  for (const char* file : {"b.txt", "c.txt"}) {
    c = sh.commit(repo.root(), file, {{"SKIP_ATTESTATION", "1"}});
    EXPECT_TRUE(c.recorded) << c.all();
    EXPECT_FALSE(layouts_has(c.all(), "old lint")) << c.all();
  }

  auto removed = sh.murvel({"setup", "remove", "--yes"}, repo.root());
  EXPECT_EQ(removed.exit_code, 0) << all_of(removed);
  EXPECT_EQ(testing::read_file(hook), lint);
  EXPECT_EQ(stdfs::status(hook).permissions(),
            stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read);
  EXPECT_FALSE(stdfs::exists(off));
  // The file is back under the hook's own name but still without an execute bit, so git skips it.
  // Had removal switched it on, its exit 1 would have stopped this commit.
  c = sh.commit(repo.root(), "d.txt");
  EXPECT_TRUE(c.recorded) << c.all();
  EXPECT_FALSE(layouts_has(c.all(), "old lint")) << c.all();

  // The promptless setup an agent runs says it too, once.
  GitRepo other;
  testing::seed_commit(other);
  // The second half uses the other hook and the other command, so the notice is checked for
  // post-commit and setup ensure too. As above, the second run must not repeat it.
  const stdfs::path post = other.root() / ".git/hooks/post-commit";
  testing::write_file(post, lint);
  stdfs::permissions(post, stdfs::perms::owner_read | stdfs::perms::owner_write);
  const std::string said = "Post-commit hook: installed " + post.string() +
                           " (your hook there was not executable, so git did not run it: set aside, still switched "
                           "off, as " +
                           post.string() + ".murvel-off; murvel setup remove puts it back)\n";
  auto ensured = sh.murvel({"setup", "ensure", "--agent", "claude-code"}, other.root());
  EXPECT_EQ(ensured.exit_code, 0) << all_of(ensured);
  EXPECT_TRUE(layouts_has(ensured.out, said)) << all_of(ensured);
  ensured = sh.murvel({"setup", "ensure", "--agent", "claude-code"}, other.root());
  EXPECT_FALSE(layouts_has(all_of(ensured), "switched off")) << all_of(ensured);
}

// A hook of the user's that murvel's block runs (set aside as
// <hook>.murvel-user) keeps git's rule: once not executable, the block skips
// it without a word and the commit goes on, gated as before; executable
// again, it runs again.
TEST(GateLayouts, AChainedHookTheUserSwitchedOffIsSkippedAsGitWould) {
  struct Case {
    const char* hook;
    bool link;  // a link is chained whichever hook it is; a shell pre-commit that ends early is too
  };
  for (const Case& c : {Case{"pre-commit", false}, Case{"post-commit", true}}) {
    SCOPED_TRACE(c.hook);
    GitRepo repo;
    LayoutShell sh;
    testing::seed_commit(repo);
    const stdfs::path hook = repo.root() / ".git/hooks" / c.hook;
    const stdfs::path chained = repo.root() / ".git/hooks" / (std::string(c.hook) + ".murvel-user");
    // In the link case the real script lives outside the checkout and the hook is a symbolic link
    // to it. In the plain case the hook file is the script itself.
    const stdfs::path file = c.link ? repo.home() / "lint.sh" : hook;
    layouts_write_exec(file, "#!/bin/sh\necho my-lint-ran\nexit 0\n");
    if (c.link) stdfs::create_symlink(file, hook);
    ASSERT_EQ(sh.murvel({"setup", "hooks"}, repo.root()).exit_code, 0);
    // symlink_status() looks at the link itself, while a plain exists() on the path would follow
    // it. The check is thus about the name murvel set aside, whatever it points to.
    ASSERT_TRUE(stdfs::exists(stdfs::symlink_status(chained)));
    repo.write(".murvel/.platform/murvelrules.yaml", "{}\n");
    auto on = sh.commit(repo.root(), "a.txt", {{"SKIP_ATTESTATION", "1"}});
    ASSERT_TRUE(on.recorded && layouts_has(on.all(), "my-lint-ran")) << on.all();

    // Removing the three execute bits leaves the others alone, so 0744 becomes 0644. The call
    // follows symbolic links: for a linked hook the change lands on the script outside the
    // repository, as a user's chmod would.
    stdfs::permissions(chained, stdfs::perms::owner_exec | stdfs::perms::group_exec | stdfs::perms::others_exec,
                       stdfs::perm_options::remove);
    for (const char* name : {"b.txt", "c.txt"}) {
      auto off = sh.commit(repo.root(), name, {{"SKIP_ATTESTATION", "1"}});
      EXPECT_TRUE(off.recorded) << off.all();
      // Each phrase rules out a different failure: that the hook ran, that murvel's block spoke of
      // it, and that the shell tried to start it and was refused.
      for (const char* unsaid : {"my-lint-ran", "murvel-user", "Permission denied"})
        EXPECT_FALSE(layouts_has(off.all(), unsaid)) << off.all();
    }
    auto gated = sh.commit(repo.root(), "d.txt");
    EXPECT_TRUE(gated.gated()) << gated.all();
    EXPECT_FALSE(layouts_has(gated.all(), "my-lint-ran")) << gated.all();
    // The refused commit leaves its change staged. Clearing the index first keeps that leftover
    // out of what the doctor looks at, so its rows are about the hooks.
    sh.git({"reset", "-q"}, repo.root());
    const std::string doctor = sh.doctor(repo.root());
    EXPECT_TRUE(layouts_has(doctor, "5/5 passed")) << doctor;
    EXPECT_TRUE(layouts_has(doctor, "(your hook " + chained.filename().string() +
                                        " is not executable: switched off, murvel's block skips it)"))
        << doctor;

    // Giving back the owner's bit alone is enough to switch the hook on, and no setup runs in
    // between: the block has to look at the mode at each commit and not remember it.
    stdfs::permissions(chained, stdfs::perms::owner_exec, stdfs::perm_options::add);
    auto back = sh.commit(repo.root(), "e.txt", {{"SKIP_ATTESTATION", "1"}});
    EXPECT_TRUE(back.recorded && layouts_has(back.all(), "my-lint-ran")) << back.all();
  }
}

// A hook murvel set aside because git did not run it, which the user then
// makes executable, is chained by the next setup like any executable hook
// of theirs: the doctor names it until then, setup says so, and removal
// gives it back at its name.
TEST(GateLayouts, AHookTheUserSwitchesBackOnIsChainedBySetup) {
  struct Case {
    const char* name;
    const char* hook;
    const char* label;  // setup's line for the hook
    bool lefthook;      // the repository has lefthook's configuration
  };
  const std::vector<Case> cases = {
      {"plain hooks", "pre-commit", "Pre-commit hook", false},
      {"with lefthook's configuration", "post-commit", "Post-commit hook", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GitRepo repo;
    LayoutShell sh;
    if (c.lefthook) repo.write("lefthook.yml", "pre-commit:\n  commands:\n    lint:\n      run: echo lint-ran\n");
    testing::seed_commit(repo);
    const stdfs::path hook = repo.root() / ".git/hooks" / c.hook;
    // The suffix carries the state: a .murvel-off file is kept but not run, a .murvel-user file is
    // run by murvel's block. Switching a hook back on therefore takes a rename by setup as well as
    // the execute bit.
    const std::string off = std::string(c.hook) + ".murvel-off", chained = std::string(c.hook) + ".murvel-user";
    const std::string mine = "#!/bin/sh\necho my-hook-ran\n";
    testing::write_file(hook, mine);
    stdfs::permissions(hook, stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read);
    ASSERT_EQ(sh.murvel({"setup", "hooks"}, repo.root()).exit_code, 0);
    ASSERT_TRUE(stdfs::exists(hook.parent_path() / off));
    repo.write(".murvel/.platform/murvelrules.yaml", "{}\n");

    // The bits are added to the set-aside copy, not to the hook git starts, so 0640 becomes 0750.
    // The commit that follows shows that this alone does not make the hook run.
    stdfs::permissions(hook.parent_path() / off, stdfs::perms::owner_exec | stdfs::perms::group_exec,
                       stdfs::perm_options::add);
    auto before = sh.commit(repo.root(), "a.txt", {{"SKIP_ATTESTATION", "1"}});
    EXPECT_FALSE(layouts_has(before.all(), "my-hook-ran")) << before.all();
    std::string doctor = sh.doctor(repo.root());
    EXPECT_TRUE(layouts_has(doctor, off + ": your own hook, set aside while git did not run it, is executable now, yet "
                                          "nothing runs it → murvel setup hooks runs it"))
        << doctor;

    auto setup = sh.murvel({"setup", "hooks"}, repo.root());
    EXPECT_EQ(setup.exit_code, 0) << all_of(setup);
    EXPECT_TRUE(layouts_has(setup.out, std::string(c.label) + ": updated in " + hook.string() + " (your hook " + off +
                                           " is executable now: kept as " + chained + ", which murvel's block runs)\n"))
        << all_of(setup);
    // The old name must be gone once the hook is chained. A copy left there would be executable
    // and not run, which is the very state the doctor complains about above.
    EXPECT_FALSE(stdfs::exists(hook.parent_path() / off));
    auto after = sh.commit(repo.root(), "b.txt", {{"SKIP_ATTESTATION", "1"}});
    EXPECT_TRUE(after.recorded && layouts_has(after.all(), "my-hook-ran")) << after.all();
    doctor = sh.doctor(repo.root());
    EXPECT_FALSE(layouts_has(doctor, "FAIL")) << doctor;
    setup = sh.murvel({"setup", "hooks"}, repo.root());
    EXPECT_TRUE(layouts_has(setup.out, std::string(c.label) + ": up to date in " + hook.string() + "\n"))
        << all_of(setup);

    // Removal has to give back the user's latest choice: the original text under the hook's own
    // name, now executable, and no chained copy beside it.
    ASSERT_EQ(sh.murvel({"setup", "remove", "--yes"}, repo.root()).exit_code, 0);
    EXPECT_EQ(testing::read_file(hook), mine);
    EXPECT_EQ(::access(hook.c_str(), X_OK), 0);
    EXPECT_FALSE(stdfs::exists(hook.parent_path() / chained));
  }
}

// --- husky in a linked worktree --------------------------------------------------------------

TEST(GateLayouts, HuskyLinkedWorktreeWithoutWrappersIsNotReportedAsGated) {
  GitRepo repo;
  LayoutShell sh;
  add_fake_npx(sh);
  husky_project(repo);
  repo.write("CLAUDE.md", "# notes\n");
  ASSERT_EQ(sh.murvel({"setup", "hooks"}, repo.root()).exit_code, 0);
  // The team commits murvel's files (husky's .husky/_ ignores itself).
  sh.git({"add", "-A"}, repo.root());
  // The attestation is skipped because this commit just has to land: the new worktree gets its
  // scripts and its .husky/pre-commit from it.
  ASSERT_EQ(sh.git({"commit", "-q", "-m", "murvel"}, repo.root(), {{"SKIP_ATTESTATION", "1"}}).exit_code, 0);

  const stdfs::path wt = repo.home() / "feature";
  ASSERT_EQ(sh.git({"worktree", "add", "-q", wt.string(), "-b", "feature"}, repo.root()).exit_code, 0);
  // A new worktree holds tracked files, and .husky/_ is ignored. The shared core.hooksPath thus
  // names a folder that does not exist here, git finds no hook, and the next commit lands ungated
  // without a word.
  ASSERT_FALSE(stdfs::exists(wt / ".husky/_"));
  auto c = sh.commit(wt, "a.txt");
  EXPECT_TRUE(c.recorded) << c.all();

  auto setup = sh.murvel({"setup"}, wt);
  EXPECT_EQ(setup.exit_code, 1) << all_of(setup);
  EXPECT_TRUE(layouts_has(setup.err, "husky's " + (wt / ".husky/_/pre-commit").string() +
                                         " is missing — run npx husky (it regenerates husky's wrappers)"))
      << all_of(setup);
  // Setup fails as a whole but still does what it can: the agent's instructions and mcp entries
  // are written and reported, while "hooks" is left out of the list because no gate would run.
  EXPECT_TRUE(layouts_has(setup.out, "✓ claude-code: instructions (local), mcp")) << all_of(setup);
  EXPECT_FALSE(layouts_has(setup.out, "hooks, mcp")) << all_of(setup);
  EXPECT_TRUE(layouts_has(setup.err, "Commit gate not installed: the warning above says why and what to do"))
      << all_of(setup);
  EXPECT_TRUE(layouts_has(sh.doctor(wt), "→ npx husky")) << sh.doctor(wt);

  // The generated folder is all that was missing. The hook file with murvel's block and the gate
  // script came with the team's commit, so the next commit is gated before setup runs again.
  ASSERT_EQ(sh.run({"npx", "husky"}, wt).exit_code, 0);
  EXPECT_TRUE(sh.commit(wt, "b.txt").gated());
  setup = sh.murvel({"setup"}, wt);
  EXPECT_EQ(setup.exit_code, 0) << all_of(setup);
  EXPECT_TRUE(layouts_has(setup.out, "✓ claude-code: instructions (local), hooks, mcp")) << all_of(setup);
}

// --- the second worktree of a bare repository ----------------------------------------------

TEST(GateLayouts, SecondWorktreeOfABareRepositorySaysItIsNotGated) {
  GitRepo seed;
  LayoutShell sh;
  testing::seed_commit(seed);
  const stdfs::path bare = seed.home() / "project.git";
  ASSERT_EQ(sh.git({"clone", "-q", "--bare", seed.root().string(), bare.string()}, seed.home()).exit_code, 0);
  const stdfs::path first = seed.home() / "first", second = seed.home() / "second";
  ASSERT_EQ(sh.git({"worktree", "add", "-q", first.string()}, bare).exit_code, 0);
  ASSERT_EQ(sh.git({"worktree", "add", "-q", second.string(), "-b", "other"}, bare).exit_code, 0);
  // The worktrees share the hooks folder of the bare repository, but setup writes the gate script
  // into the working tree it is run in. After this, the second worktree has the hook without the
  // script it calls.
  ASSERT_EQ(sh.murvel({"setup", "hooks"}, first).exit_code, 0);
  ASSERT_TRUE(sh.commit(first, "a.txt").gated());

  // The shared hook does run here and finds no script. It lets the commit land, but says on stderr
  // that it was not gated and which command to run in this checkout.
  auto c = sh.commit(second, "b.txt");
  EXPECT_TRUE(c.recorded) << c.all();
  EXPECT_TRUE(layouts_has(c.result.err,
                          "[murvel] Commit not gated: this checkout has no scripts/murvel-attestation-check.sh — run "
                          "murvel setup hooks here"))
      << c.all();
  EXPECT_TRUE(layouts_has(sh.doctor(second), "scripts/murvel-attestation-check.sh missing")) << sh.doctor(second);

  ASSERT_EQ(sh.murvel({"setup", "hooks"}, second).exit_code, 0);
  EXPECT_TRUE(sh.commit(second, "c.txt").gated());
}

// --- a global core.hooksPath ----------------------------------------------------------------------

TEST(GateLayouts, PromptlessSetupNamesAGlobalHooksFolderAsSharedAndOthersStayQuiet) {
  GitRepo repo;
  LayoutShell sh;
  const stdfs::path shared = repo.home() / ".githooks";
  // The path is set in the global configuration, so the repository created further down uses the
  // same folder without any setup of its own.
  ASSERT_EQ(sh.git({"config", "--global", "core.hooksPath", shared.string()}, repo.root()).exit_code, 0);
  testing::seed_commit(repo);
  auto setup = sh.murvel({"setup"}, repo.root());
  ASSERT_EQ(setup.exit_code, 0) << all_of(setup);
  EXPECT_TRUE(layouts_has(setup.err, "Git hooks: the folder " + shared.string() +
                                         " is shared by all your repositories: core.hooksPath in your global git "
                                         "configuration makes each of them run it"))
      << all_of(setup);
  EXPECT_TRUE(sh.commit(repo.root(), "a.txt").gated());

  // A repository murvel does not govern runs the same folder, quietly.
  const stdfs::path other = repo.home() / "other";
  ASSERT_EQ(sh.git({"init", "-q", other.string()}, repo.home()).exit_code, 0);
  auto c = sh.commit(other, "b.txt");
  EXPECT_TRUE(c.recorded) << c.all();
  EXPECT_FALSE(layouts_has(c.all(), "murvel")) << c.all();
}

// --- a gate script that is not murvel's -------------------------------------------------------------

TEST(GateLayouts, AGateScriptThatIsNotMurvelsIsNamedByTheDoctorAndTheCommit) {
  struct Case {
    std::string name;
    std::function<void(const GitRepo&, const TempDir&)> change;
    // When this is true the loop checks for a passing doctor and a gated commit, then moves on, so
    // the text fields after it are not read.
    bool murvels;             // still murvel's gate
    // An empty string would match any output, so it may stand here just for a case whose murvels
    // is true.
    std::string doctor_says;  // "" when the row passes
    std::string fix;
    // What the commit says: "" for the line of a script that is none of murvel's.
    std::string commit_says = "";
  };
  const std::string own = scripts::attestation_pre_commit_script();
  const std::vector<Case> cases = {
      {"replaced by exit 0",
       [](const GitRepo& r, const TempDir&) { r.write("scripts/murvel-attestation-check.sh", "exit 0\n"); }, false,
       "scripts/murvel-attestation-check.sh is not murvel's gate script (edited or replaced) — its own checks decide "
       "each commit, not murvel's",
       "murvel setup hooks writes murvel's back (keep a copy first if you want yours)"},
      {"edited by hand (its version line is this build's)",
       [&](const GitRepo& r, const TempDir&) {
         // The swap keeps the line with the version but makes the script succeed as soon as it
         // gets to that point. It must be caught by its text, since its version still claims to be
         // this build's.
         r.write("scripts/murvel-attestation-check.sh", text::replace_all(own, "set -euo pipefail\n", "exit 0\n"));
       },
       false,
       "scripts/murvel-attestation-check.sh is not this murvel's gate script (an earlier build's, or edited by "
       "hand) — its own lines decide each commit",
       "murvel setup hooks writes this build's",
       "[murvel] scripts/murvel-attestation-check.sh is not this murvel's gate script (an earlier build's, or edited "
       "by hand), so its own lines decide this commit — murvel setup hooks writes this build's"},
      // An earlier build of this version: its lines still run murvel's gate,
      // and nothing calls it none of murvel's.
      {"written by an earlier build of this version",
       [&](const GitRepo& r, const TempDir&) {
         // The added line is a shell comment, so the file no longer matches this build's text yet
         // behaves the same. The doctor must object while the commit is still gated.
         r.write("scripts/murvel-attestation-check.sh", own + "# an earlier build's text\n");
       },
       false, "(an earlier build's, or edited by hand)", "murvel setup hooks writes this build's",
       "[murvel] scripts/murvel-attestation-check.sh is not this murvel's gate script (an earlier build's, or edited "
       "by hand), so its own lines decide this commit"},
      {"scripts is a link to another folder",
       [](const GitRepo& r, const TempDir& outside) {
         testing::write_file(outside.path() / "murvel-attestation-check.sh", "exit 0\n");
         // The post-commit script is copied across before the scripts folder is deleted, since
         // afterwards there would be nothing to read. The gate script is then the one file that
         // differs behind the link.
         testing::write_file(outside.path() / "murvel-post-commit-upload.sh",
                             r.read("scripts/murvel-post-commit-upload.sh"));
         stdfs::remove_all(r.root() / "scripts");
         stdfs::create_directory_symlink(outside.path(), r.root() / "scripts");
       },
       false, "scripts/murvel-attestation-check.sh is not murvel's gate script (scripts is a link to ",
       "replace the link scripts with a folder of your own, then run murvel setup hooks"},
      {"written by another murvel version",
       [&](const GitRepo& r, const TempDir&) {
         const std::string key = "MURVEL_HOOK_VERSION=\"";
         // The search ends just past the opening quote: for MURVEL_HOOK_VERSION="1.4.0" the value
         // runs from the 1 up to the closing quote and gives 1.4.0. The key must be in the script,
         // as a failed search is not handled here.
         const std::size_t at = own.find(key) + key.size();
         const std::string version = own.substr(at, own.find('"', at) - at);
         // Its text differs from this build's beyond the version.
         r.write("scripts/murvel-attestation-check.sh",
                 text::replace_all(own, version, "0.1.2") + "# an older murvel's text\n");
       },
       true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GitRepo repo;
    LayoutShell sh;
    TempDir outside;
    ASSERT_EQ(sh.seed_with_hooks(repo).exit_code, 0);
    repo.write(".murvel/.platform/murvelrules.yaml", "{}\n");
    // A full pass before the change means that a lower count afterwards comes from the changed
    // script and not from the way the repository was set up.
    ASSERT_TRUE(layouts_has(sh.doctor(repo.root()), "5/5 passed")) << sh.doctor(repo.root());

    c.change(repo, outside);
    const std::string doctor = sh.doctor(repo.root());
    auto commit = sh.commit(repo.root(), "x.txt");
    const std::string line =
        "[murvel] Commit not gated by murvel: scripts/murvel-attestation-check.sh is not murvel's gate script, so "
        "its own checks decide this commit — murvel setup hooks puts murvel's back";
    if (c.murvels) {
      EXPECT_TRUE(layouts_has(doctor, "5/5 passed")) << doctor;
      EXPECT_TRUE(commit.gated()) << commit.all();
      EXPECT_FALSE(layouts_has(commit.all(), "Commit not gated")) << commit.all();
      continue;
    }
    EXPECT_FALSE(layouts_has(doctor, "5/5 passed")) << doctor;
    EXPECT_TRUE(layouts_has(doctor, c.doctor_says)) << doctor;
    EXPECT_TRUE(layouts_has(doctor, "→ " + c.fix)) << doctor;
    // The milder wording reads "is not this murvel's gate script", which does not contain the
    // phrase searched for here. A script that may come from an earlier build must not be called
    // foreign.
    if (!c.commit_says.empty()) {
      EXPECT_FALSE(layouts_has(doctor, "is not murvel's gate script")) << doctor;
    }
    EXPECT_TRUE(layouts_has(commit.result.err, c.commit_says.empty() ? line : c.commit_says)) << commit.all();
    // The case is picked by its name, so renaming it in the table sends it to the last check,
    // which expects a recorded commit, and the test fails.
    if (c.name == "written by an earlier build of this version") {
      // Its own lines ran murvel's gate: refused, and said to be none of murvel's nowhere.
      EXPECT_TRUE(commit.gated()) << commit.all();
      EXPECT_FALSE(layouts_has(commit.all(), "is not murvel's gate script")) << commit.all();
      continue;
    }
    // The cases that get here have a script that ends with 0 before any gate, so the commit lands.
    // That is why the warning on stderr matters: nothing else tells the user.
    EXPECT_TRUE(commit.recorded) << commit.all();
  }
}

// --- a damaged configuration --------------------------------------------------------------------------

TEST(GateLayouts, ADamagedConfigurationGetsAFixThatWorks) {
  GitRepo repo;
  LayoutShell sh;
  ASSERT_EQ(sh.seed_with_hooks(repo).exit_code, 0);
  // YAML does not allow a tab as indentation. The tab stands on the second line, which is the line
  // the doctor's message is expected to name.
  repo.write(".murvel/.platform/config.yaml", "agents:\n\t- claude-code\n");
  const std::string file = (repo.root() / ".murvel/.platform/config.yaml").string();

  const std::string doctor = sh.doctor(repo.root());
  EXPECT_TRUE(layouts_has(doctor, "line 2")) << doctor;
  EXPECT_TRUE(layouts_has(doctor, "→ repair it, or move it aside (mv " + file + " " + file +
                                      ".damaged) and run murvel setup to write a new one"))
      << doctor;
  auto setup = sh.murvel({"setup"}, repo.root());
  EXPECT_EQ(setup.exit_code, 1) << all_of(setup);
  EXPECT_TRUE(layouts_has(all_of(setup), "Repair it, or move it aside (mv " + file + " " + file +
                                             ".damaged) and run the command again to write a new one; it was "
                                             "left unchanged."))
      << all_of(setup);
  // A failed setup must not write defaults over the damaged file, since the user may still want to
  // rescue settings from it.
  EXPECT_EQ(repo.read(".murvel/.platform/config.yaml"), "agents:\n\t- claude-code\n");

  // Following it.
  ASSERT_EQ(sh.run({"mv", file, file + ".damaged"}, repo.root()).exit_code, 0);
  setup = sh.murvel({"setup"}, repo.root());
  EXPECT_EQ(setup.exit_code, 0) << all_of(setup);
  // Moving the file aside did not touch the hooks installed at the start. With a configuration
  // that can be read again, the advice ends in a gated commit and not just in a setup that reports
  // success.
  EXPECT_TRUE(sh.commit(repo.root(), "x.txt").gated());
  EXPECT_FALSE(layouts_has(sh.doctor(repo.root()), "config.yaml unreadable")) << sh.doctor(repo.root());
}

}  // namespace
}  // namespace murvel
