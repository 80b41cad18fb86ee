// A gate that is gone is said: murvel's blocks taken out of the hooks git
// runs after setup (`git reset --hard` over a committed husky hook, another
// tool writing its own hook, a hook manager's install rewriting both), seen
// through real `git commit`s with the shipped murvel, with and without it on
// the PATH, and through the murvel steps that run next in the repository.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commands/hook_sequences.hpp"
#include "commands/user_shell.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/process.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/repository.hpp"
#include "support/testing.hpp"

namespace murvel {
namespace {

namespace stdfs = std::filesystem;
using testing::GitRepo;
using testing::UserShell;

bool gone_has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

std::string gone_all_of(const process::Result& r) { return r.out + r.err; }

void gone_write_exec(const stdfs::path& p, const std::string& body) {
  testing::write_file(p, body);
  stdfs::permissions(p, stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::others_read);
}

// The post-commit step's line for a commit whose pre-commit hook lost the block.
std::string gone_not_gated_line(const std::string& hook) {
  return "[murvel] Commit not gated: the pre-commit hook git runs (" + hook +
         ") no longer holds murvel's block — run murvel setup hooks";
}

// husky v9's generated folder: a wrapper per hook that runs .husky/<hook>
// through the runner "h".
void gone_husky_generate(const stdfs::path& root) {
  for (const char* hook : {"pre-commit", "post-commit"})
    gone_write_exec(root / ".husky/_" / hook, "#!/usr/bin/env sh\n. \"$(dirname \"$0\")/h\"\n");
  gone_write_exec(
      root / ".husky/_/h",
      "#!/usr/bin/env sh\nn=$(basename \"$0\")\ns=$(dirname \"$(dirname \"$0\")\")/$n\n[ ! -f \"$s\" ] && exit 0\n"
      "sh -e \"$s\" \"$@\"\n");
  testing::write_file(root / ".husky/_/.gitignore", "*\n");
}

// A hook as a hook manager's install writes it over whatever was there: it
// runs the manager's own tool, and nothing of murvel's.
std::string gone_manager_hook(const std::string& hook) {
  return "#!/bin/sh\n\nif [ \"$LEFTHOOK\" = \"0\" ]; then\n  exit 0\nfi\n\ncall_lefthook()\n{\n"
         "  if lefthook -h >/dev/null 2>&1\n  then\n    lefthook \"$@\"\n  else\n"
         "    echo \"Can't find lefthook in PATH\"\n  fi\n}\n\ncall_lefthook run \"" +
         hook + "\" \"$@\"\n";
}

// --- the pre-commit block gone: the commit it let through says so ----------------------

struct GoneGateCase {
  const char* name;
  bool husky;
  // What takes the block out after setup.
  std::function<void(const GitRepo&, const UserShell&)> take_out;
  std::string line;           // what the commit says
  bool chained_lint = false;  // a pre-commit of the user's that murvel's block runs
  std::string fixed;          // what setup hooks then says of the pre-commit hook ("": not looked at)
};

TEST(GoneBlocks, ACommitWhosePreCommitBlockIsGoneSaysItWasNotGatedWithOrWithoutMurvelOnThePath) {
  const std::vector<GoneGateCase> cases = {
      {"git reset --hard over the committed husky hook", true,
       [](const GitRepo& repo, const UserShell& sh) {
         ASSERT_EQ(sh.git({"reset", "-q", "--hard"}, repo.root()).exit_code, 0);
       },
       gone_not_gated_line(".husky/pre-commit")},
      {"another tool's hook written over murvel's", false,
       [](const GitRepo& repo, const UserShell&) {
         gone_write_exec(repo.root() / ".git/hooks/pre-commit", "#!/bin/sh\necho other-tool-ran\n");
       },
       gone_not_gated_line(".git/hooks/pre-commit")},
      // The block is there: git skips the hook, and the user's lint with it.
      {"murvel's hook no longer executable, which git skips", false,
       [](const GitRepo& repo, const UserShell&) {
         stdfs::permissions(repo.root() / ".git/hooks/pre-commit",
                            stdfs::perms::owner_read | stdfs::perms::owner_write);
       },
       "[murvel] Commit not gated: the pre-commit hook that holds murvel's block (.git/hooks/pre-commit) is not "
       "executable, so git skips it — run murvel setup hooks",
       true,
       "Pre-commit hook: updated in {hooks}/pre-commit (it was not executable, so git skipped it: made executable "
       "again, and with it your hook pre-commit.murvel-user runs again)\n"},
  };
  for (const GoneGateCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool murvel_on_path : {true, false}) {
      SCOPED_TRACE(murvel_on_path ? "murvel on the PATH" : "murvel not on the PATH");
      GitRepo repo;
      UserShell sh;
      if (c.husky) {
        repo.write(".husky/pre-commit", "echo lint-ran\n");
        gone_husky_generate(repo.root());
        repo.git({"config", "core.hooksPath", ".husky/_"});
      }
      if (c.chained_lint) gone_write_exec(repo.root() / ".git/hooks/pre-commit", "#!/bin/sh\necho lint-ran\nexit 0\n");
      testing::seed_commit(repo);
      auto setup = sh.murvel({"setup", "hooks"}, repo.root());
      ASSERT_EQ(setup.exit_code, 0) << gone_all_of(setup);
      auto gated = sh.commit(repo.root(), "gated.txt");
      ASSERT_TRUE(gated.gated()) << gated.all();
      ASSERT_FALSE(gone_has(gated.all(), "not gated")) << gated.all();
      sh.git({"reset", "-q"}, repo.root());

      c.take_out(repo, sh);
      testing::write_file(repo.root() / "ungated.txt", "ungated\n");
      sh.git({"add", "ungated.txt"}, repo.root());
      const std::string before = sh.head(repo.root());
      std::vector<std::string> argv{"git", "commit", "-q", "-m", "ungated"};
      if (!murvel_on_path) argv.insert(argv.begin(), {"env", "PATH=/usr/bin:/bin"});
      process::Result made = sh.run(argv, repo.root());
      EXPECT_EQ(made.exit_code, 0) << gone_all_of(made);
      EXPECT_NE(sh.head(repo.root()), before) << gone_all_of(made);
      EXPECT_TRUE(gone_has(gone_all_of(made), c.line)) << gone_all_of(made);
      EXPECT_EQ(gone_has(gone_all_of(made), "lint-ran"), c.husky) << gone_all_of(made);

      // The fix the line names puts the gate back, and says what it changed.
      auto fixed = sh.murvel({"setup", "hooks"}, repo.root());
      ASSERT_EQ(fixed.exit_code, 0) << gone_all_of(fixed);
      if (!c.fixed.empty()) {
        const std::string said = text::replace_all(c.fixed, "{hooks}", (repo.root() / ".git/hooks").string());
        EXPECT_TRUE(gone_has(fixed.out, said)) << gone_all_of(fixed);
      }
      auto again = sh.commit(repo.root(), "again.txt");
      EXPECT_TRUE(again.gated()) << again.all();
      EXPECT_FALSE(gone_has(again.all(), "not gated")) << again.all();
      EXPECT_EQ(gone_has(again.all(), "lint-ran"), c.husky || c.chained_lint) << again.all();
    }
  }
}

// The README's list of hook files to commit in a husky repository: once
// they are committed, `git status` shows none of them changed, and a
// `git reset --hard` keeps the gate.
TEST(GoneBlocks, TheHuskyHookFilesTheReadmeListsKeepTheGateThroughAHardReset) {
  const std::string readme = testing::read_file(stdfs::path(MURVEL_SOURCE_DIR) / "README.md");
  const std::size_t row = readme.find("\n| husky (`core.hooksPath=.husky/_`) | ");
  ASSERT_NE(row, std::string::npos) << "the README's row of hook files for husky";
  const std::size_t cell = readme.find(" | ", row + 1) + 3;
  const std::string listed = readme.substr(cell, readme.find_first_of("(|\n", cell) - cell);
  std::vector<std::string> files;
  for (std::size_t at = listed.find('`'); at != std::string::npos; at = listed.find('`', at)) {
    const std::size_t end = listed.find('`', at + 1);
    files.push_back(listed.substr(at + 1, end - at - 1));
    at = end + 1;
  }
  ASSERT_EQ(files, (std::vector<std::string>{".husky/pre-commit", ".husky/post-commit"}));

  GitRepo repo;
  UserShell sh;
  repo.write(".husky/pre-commit", "echo lint-ran\n");
  gone_husky_generate(repo.root());
  repo.git({"config", "core.hooksPath", ".husky/_"});
  testing::seed_commit(repo);
  ASSERT_EQ(sh.murvel({"setup", "hooks"}, repo.root()).exit_code, 0);
  std::vector<std::string> add{"add"};
  add.insert(add.end(), files.begin(), files.end());
  ASSERT_EQ(sh.git(add, repo.root()).exit_code, 0);
  EXPECT_EQ(sh.git({"status", "--porcelain", "--", ".husky"}, repo.root()).out,
            "A  .husky/post-commit\nM  .husky/pre-commit\n");
  ASSERT_EQ(sh.git({"commit", "-q", "--no-verify", "-m", "hooks"}, repo.root()).exit_code, 0);
  EXPECT_EQ(sh.git({"status", "--porcelain", "--", ".husky"}, repo.root()).out, "");

  ASSERT_EQ(sh.git({"reset", "-q", "--hard"}, repo.root()).exit_code, 0);
  auto c = sh.commit(repo.root(), "after-reset.txt");
  EXPECT_TRUE(c.gated()) << c.all();
  EXPECT_TRUE(gone_has(c.all(), "lint-ran")) << c.all();
}

// A commit that skips the hooks itself leaves murvel's blocks where they
// are: its step says only that no gate ran for it, never that a block is
// gone.
TEST(GoneBlocks, ANoVerifyCommitWithTheBlockInPlaceSaysNothingNew) {
  GitRepo repo;
  UserShell sh;
  ASSERT_EQ(sh.seed_with_hooks(repo).exit_code, 0);
  testing::write_file(repo.root() / "skipped.txt", "skipped\n");
  sh.git({"add", "skipped.txt"}, repo.root());
  const std::string before = sh.head(repo.root());
  process::Result made = sh.git({"commit", "-q", "--no-verify", "-m", "skipped"}, repo.root());
  EXPECT_EQ(made.exit_code, 0) << gone_all_of(made);
  EXPECT_NE(sh.head(repo.root()), before);
  EXPECT_TRUE(gone_has(gone_all_of(made), "[murvel] Commit not gated: no gate of murvel's ran for"))
      << gone_all_of(made);
  EXPECT_FALSE(gone_has(gone_all_of(made), "no longer hold")) << gone_all_of(made);
}

// --- both blocks rewritten by a hook manager's install ---------------------------------

TEST(GoneBlocks, BothBlocksRewrittenByAHookManagerAreSaidByTheNextMurvelStepAndSetupHooksMendsThem) {
  GitRepo repo;
  UserShell sh;
  sh.add_tool("lefthook", "[ \"$1\" = -h ] && exit 0\necho \"lefthook-ran $2\"\n");
  ASSERT_EQ(sh.seed_with_hooks(repo).exit_code, 0);
  const std::string both =
      "[murvel] Commits not gated or recorded: the hooks git runs (.git/hooks/pre-commit, .git/hooks/post-commit) "
      "no longer hold murvel's blocks — run murvel setup hooks";
  const std::string hash(64, 'a');
  const std::vector<std::string> attest{"attest", "--staged-diff-hash", hash, "--model", "human", "--summary", "s"};
  // The steps that run next in a repository: an agent's session start, a
  // sync, the check and the attestation.
  const std::vector<std::pair<std::string, std::vector<std::string>>> steps = {
      {"session start", {"rules", "context", "--phase", "session_start", "--event", "SessionStart"}},
      {"sync", {"sync"}},
      {"check", {"check"}},
      {"attest", attest},
  };
  for (const auto& [name, args] : steps) {
    SCOPED_TRACE(name + " with the blocks in place");
    process::Result r = sh.murvel(args, repo.root());
    EXPECT_FALSE(gone_has(gone_all_of(r), "no longer hold")) << gone_all_of(r);
  }
  std::filesystem::remove(repo.root() / ".murvel/.commit-attestation.yaml");

  for (const char* hook : {"pre-commit", "post-commit"})
    gone_write_exec(repo.root() / ".git/hooks" / hook, gone_manager_hook(hook));
  for (const auto& [name, args] : steps) {
    SCOPED_TRACE(name + " with both blocks gone");
    process::Result r = sh.murvel(args, repo.root());
    // Said once, on a line of its own; the session start says it to the
    // agent, first in the context it hands over.
    std::string said = r.err;
    if (name == "session start") {
      const Value answer = json::parse(r.out);
      const Value* hook = answer.get("hookSpecificOutput");
      const Value* context = hook ? hook->get("additionalContext") : nullptr;
      said = context && context->is_str() ? context->as_str() : r.out;
    }
    EXPECT_TRUE(gone_has(said, both + "\n")) << gone_all_of(r);
    EXPECT_EQ(said.find(both), said.rfind(both)) << gone_all_of(r);
  }
  std::filesystem::remove(repo.root() / ".murvel/.commit-attestation.yaml");
  auto ungated = sh.commit(repo.root(), "ungated.txt");
  EXPECT_TRUE(ungated.recorded) << ungated.all();
  EXPECT_TRUE(gone_has(ungated.all(), "lefthook-ran pre-commit")) << ungated.all();

  // The fix: the manager's hooks keep running, and murvel's blocks are back.
  auto fixed = sh.murvel({"setup", "hooks"}, repo.root());
  ASSERT_EQ(fixed.exit_code, 0) << gone_all_of(fixed);
  process::Result sync = sh.murvel({"sync"}, repo.root());
  EXPECT_FALSE(gone_has(gone_all_of(sync), "no longer hold")) << gone_all_of(sync);
  auto gated = sh.commit(repo.root(), "gated.txt");
  EXPECT_TRUE(gated.gated()) << gated.all();
  EXPECT_TRUE(gone_has(gated.all(), "lefthook-ran pre-commit")) << gated.all();
}

// Only the post-commit block gone: commits are gated, but nothing files
// their attestations when they are made.
TEST(GoneBlocks, OnlyThePostCommitBlockGoneIsSaidAsCommitsNotRecorded) {
  GitRepo repo;
  UserShell sh;
  ASSERT_EQ(sh.seed_with_hooks(repo).exit_code, 0);
  gone_write_exec(repo.root() / ".git/hooks/post-commit", gone_manager_hook("post-commit"));
  process::Result r = sh.murvel({"sync"}, repo.root());
  EXPECT_TRUE(gone_has(r.err,
                       "[murvel] Commits not recorded: the post-commit hook git runs (.git/hooks/post-commit) no "
                       "longer holds murvel's block — run murvel setup hooks\n"))
      << gone_all_of(r);
}

// murvel's own hooks switched off (`chmod -x`): the next step says they
// hold murvel's block, which git skips, as the doctor does.
TEST(GoneBlocks, MurvelsHooksSwitchedOffAreSaidAsNotExecutable) {
  struct Case {
    std::vector<const char*> off;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"post-commit"},
       "[murvel] Commits not recorded: the post-commit hook that holds murvel's block (.git/hooks/post-commit) is not "
       "executable, so git skips it — run murvel setup hooks\n"},
      {{"pre-commit", "post-commit"},
       "[murvel] Commits not gated or recorded: the hooks that hold murvel's blocks (.git/hooks/pre-commit, "
       ".git/hooks/post-commit) are not executable, so git skips them — run murvel setup hooks\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    GitRepo repo;
    UserShell sh;
    ASSERT_EQ(sh.seed_with_hooks(repo).exit_code, 0);
    for (const char* hook : c.off)
      stdfs::permissions(repo.root() / ".git/hooks" / hook, stdfs::perms::owner_read | stdfs::perms::owner_write);
    process::Result r = sh.murvel({"sync"}, repo.root());
    EXPECT_TRUE(gone_has(r.err, c.line)) << gone_all_of(r);
    EXPECT_FALSE(gone_has(r.err, "no longer hold")) << gone_all_of(r);
  }
}

// A hook file that is gone altogether (`lefthook uninstall` takes
// lefthook's out, murvel staying) is said to be missing, as the doctor says
// it, and one still there without murvel's block as before.
TEST(GoneBlocks, AHookFileThatIsGoneIsSaidToBeMissing) {
  struct Case {
    std::vector<const char*> deleted;
    std::vector<const char*> replaced;  // by a hook manager's own hook
    bool commit;                        // said by the commit's step, else by the next sync
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"pre-commit"},
       {},
       true,
       "[murvel] Commit not gated: the pre-commit hook git runs (.git/hooks/pre-commit) is missing — run murvel "
       "setup hooks"},
      {{"pre-commit", "post-commit"},
       {},
       false,
       "[murvel] Commits not gated or recorded: the hooks git runs (.git/hooks/pre-commit, .git/hooks/post-commit) "
       "are missing — run murvel setup hooks\n"},
      {{"pre-commit"},
       {"post-commit"},
       false,
       "[murvel] Commits not gated or recorded: the pre-commit hook git runs (.git/hooks/pre-commit) is missing, "
       "and the post-commit hook git runs (.git/hooks/post-commit) no longer holds murvel's block — run murvel "
       "setup hooks\n"},
      {{"post-commit"},
       {},
       false,
       "[murvel] Commits not recorded: the post-commit hook git runs (.git/hooks/post-commit) is missing — run "
       "murvel setup hooks\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    GitRepo repo;
    UserShell sh;
    ASSERT_EQ(sh.seed_with_hooks(repo).exit_code, 0);
    for (const char* hook : c.deleted) stdfs::remove(repo.root() / ".git/hooks" / hook);
    for (const char* hook : c.replaced) gone_write_exec(repo.root() / ".git/hooks" / hook, gone_manager_hook(hook));
    const std::string said =
        c.commit ? sh.commit(repo.root(), "ungated.txt").all() : gone_all_of(sh.murvel({"sync"}, repo.root()));
    EXPECT_TRUE(gone_has(said, c.line)) << said;
  }
}

// --- commits made while the blocks were away: named once ----------------------------

// A commit of `file`, attested with `murvel attest` (which files an
// attestation still waiting first): its gate lets it through and its step
// files it. What both said.
process::Result gone_attested_commit(const UserShell& sh, const stdfs::path& root, const std::string& file) {
  testing::write_file(root / file, file + "\n");
  sh.git({"add", file}, root);
  const std::string hash = repository::staged_diff_digest(sh.git({"diff", "--staged"}, root).out);
  const std::string unchanged =
      R"({"architecture": {"changed": false}, "data_model": {"changed": false}, "data_flows": {"changed": false}, )"
      R"("rules": {"changed": false}, "capabilities": {"changed": false}, "surface_area": {"changed": false}, )"
      R"("external_services": {"changed": false}, "tech_stack": {"changed": false}})";
  process::Result attest =
      sh.murvel({"attest", "--staged-diff-hash", hash, "--model", "m", "--summary", "s", "--provenance",
                 R"({"type": "ad-hoc"})", "--rules", R"({"checked": true})", "--arch-changes", unchanged},
                root);
  if (attest.exit_code != 0) return attest;
  process::Result made = sh.git({"commit", "-q", "-m", "add " + file}, root);
  made.out = attest.out + made.out;
  made.err = attest.err + made.err;
  return made;
}

// What a run off the commit road says of `commit`, which no step took:
// with no record, or (`attested`) with an attestation of its change waiting.
std::string gone_untaken_words(const std::string& commit) {
  return commit.substr(0, 12) +
         " was made while git ran none of murvel's blocks (the hooks it runs held none of them, or were switched "
         "off), or its post-commit step ended before it took it";
}
std::string gone_untaken_line(const std::string& commit, bool attested) {
  return attested ? "[murvel] Commit not gated: " + gone_untaken_words(commit) +
                        ": no gate of murvel's checked the attestation of its change\n"
                  : "[murvel] Commit not gated or recorded: " + gone_untaken_words(commit) + ": it has no record\n";
}

// A run of murvel's, or an attested commit, in a checkout.
struct GoneRun {
  std::string name;
  std::function<process::Result(const UserShell&)> run;
};
GoneRun gone_murvel(const std::string& name, const stdfs::path& root, std::vector<std::string> args) {
  return {name, [root, args](const UserShell& sh) { return sh.murvel(args, root); }};
}
GoneRun gone_attested(const std::string& name, const stdfs::path& root, const std::string& file) {
  return {name, [root, file](const UserShell& sh) { return gone_attested_commit(sh, root, file); }};
}

// Runs `runs` in order: `commit` is named once across them all, with
// `line`, by the first.
void gone_expect_named_once(const UserShell& sh, const std::vector<GoneRun>& runs, const std::string& commit,
                            const std::string& line) {
  std::vector<process::Result> said;
  std::string all;
  for (const GoneRun& run : runs) {
    said.push_back(run.run(sh));
    all += "--- " + run.name + "\n" + gone_all_of(said.back());
  }
  EXPECT_TRUE(gone_has(said.front().err, line)) << all;
  const std::string named = gone_untaken_words(commit);
  EXPECT_NE(all.find(named), std::string::npos) << all;
  EXPECT_EQ(all.find(named), all.rfind(named)) << all;
}

// What takes murvel's blocks away from the hooks git runs after setup.
using GoneTakeAway = std::function<void(const GitRepo&, const UserShell&)>;

// A commit murvel's step took; then `take_away`, and the team's commit,
// attested or not, which runs `team-hook-ran` and none of murvel's blocks;
// then `bring_back` (nothing when empty); then `runs` (given the root). The
// team's commit is named once, by the first of them. Its head.
std::string gone_named_once(const GoneTakeAway& take_away, bool attested, const GoneTakeAway& bring_back,
                            const std::function<std::vector<GoneRun>(const stdfs::path&)>& runs) {
  GitRepo repo;
  UserShell sh;
  EXPECT_EQ(sh.seed_with_hooks(repo).exit_code, 0);
  auto recorded = gone_attested_commit(sh, repo.root(), "recorded.txt");
  EXPECT_EQ(recorded.exit_code, 0) << gone_all_of(recorded);
  const std::string recorded_head = text::strip(sh.head(repo.root()));
  EXPECT_TRUE(stdfs::exists(repo.root() / ".murvel/.platform/attestations" / (recorded_head + ".yaml")))
      << gone_all_of(recorded);

  take_away(repo, sh);
  testing::write_file(repo.root() / "team.txt", "team\n");
  sh.git({"add", "team.txt"}, repo.root());
  if (attested) sh.attest_staged(repo.root());
  process::Result team = sh.git({"commit", "-q", "-m", "chore: add the team's hooks"}, repo.root());
  EXPECT_EQ(team.exit_code, 0) << gone_all_of(team);
  EXPECT_TRUE(gone_has(gone_all_of(team), "team-hook-ran")) << gone_all_of(team);
  EXPECT_FALSE(gone_has(gone_all_of(team), "[murvel]")) << gone_all_of(team);
  const std::string team_head = text::strip(sh.head(repo.root()));
  if (bring_back) bring_back(repo, sh);

  gone_expect_named_once(sh, runs(repo.root()), team_head, gone_untaken_line(team_head, attested));
  // The attestation that waited is the team's commit's record.
  EXPECT_EQ(stdfs::exists(repo.root() / ".murvel/.platform/attestations" / (team_head + ".yaml")), attested);
  return team_head;
}

// What takes murvel's blocks away and what brings them back (nothing, where
// a run of murvel's does).
struct GoneTrial {
  const char* name;
  GoneTakeAway take_away, bring_back;
};

// The team's own hooks folder, whose pre-commit runs none of murvel's.
void gone_team_folder(const GitRepo& repo, const UserShell&) {
  gone_write_exec(repo.root() / ".githooks/pre-commit", "#!/bin/sh\necho team-hook-ran\n");
  repo.git({"config", "core.hooksPath", ".githooks"});
}

// The team's lefthook.yml, without murvel's commands, and the pinned
// lefthook on the PATH.
void gone_team_lefthook(const GitRepo& repo, const UserShell& sh, const stdfs::path& lefthook) {
  sh.add_tool("lefthook", "exec '" + lefthook.string() + "' \"$@\"\n");
  repo.write("lefthook.yml",
             "pre-commit:\n  commands:\n    lint:\n      run: echo team-hook-ran\n"
             "post-commit:\n  commands:\n    note:\n      run: echo team-note\n");
}

// The runs after a commit made while the blocks were away: a sync when
// `sync_first`, `setup hooks` putting the blocks back, the next attested
// commit and a sync.
std::function<std::vector<GoneRun>(const stdfs::path&)> gone_setup_runs(bool sync_first) {
  return [sync_first](const stdfs::path& root) {
    std::vector<GoneRun> runs;
    if (sync_first) runs.push_back(gone_murvel("sync", root, {"sync"}));
    runs.push_back(gone_murvel("setup hooks", root, {"setup", "hooks"}));
    runs.push_back(gone_attested("next commit", root, "next.txt"));
    runs.push_back(gone_murvel("next sync", root, {"sync"}));
    return runs;
  };
}

// The team moves its hooks after murvel's setup, or a hook manager writes
// both over murvel's: a commit made then runs none of murvel's blocks, and
// no step takes it. It is named once, by whichever comes first of the next
// murvel step that says the blocks are gone (a sync) and `setup hooks`
// putting them back; the next commit's step and sync say nothing more of it.
TEST(GoneBlocks, ACommitMadeWhileTheBlocksWereAwayIsNamedOnceByTheFirstRunThatSeesIt) {
  struct Case {
    const char* name;
    GoneTakeAway take_away;
    bool attested;  // an attestation of the team's commit waited
  };
  const std::vector<Case> cases = {
      {"core.hooksPath set to the team's .githooks", gone_team_folder, false},
      {"husky set up over murvel's hooks",
       [](const GitRepo& repo, const UserShell&) {
         repo.write(".husky/pre-commit", "echo team-hook-ran\n");
         gone_husky_generate(repo.root());
         repo.git({"config", "core.hooksPath", ".husky/_"});
       },
       false},
      {"a hook manager's install writing both hooks over murvel's",
       [](const GitRepo& repo, const UserShell& sh) {
         sh.add_tool("lefthook", "[ \"$1\" = -h ] && exit 0\necho team-hook-ran\n");
         for (const char* hook : {"pre-commit", "post-commit"})
           gone_write_exec(repo.root() / ".git/hooks" / hook, gone_manager_hook(hook));
       },
       false},
      {"core.hooksPath set to the team's .githooks, an attestation waiting", gone_team_folder, true},
  };
  for (const Case& c : cases)
    for (const bool sync_first : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (sync_first ? ", a sync before setup hooks" : ", setup hooks first"));
      gone_named_once(c.take_away, c.attested, {}, gone_setup_runs(sync_first));
    }
}

// The same with the real lefthook: the team's lefthook.yml, without
// murvel's commands, and `lefthook install` writing its hooks over murvel's.
TEST(GoneBlocks, ACommitMadeWhileLefthooksHooksHeldNoneOfMurvelsIsNamedOnce) {
  const std::optional<stdfs::path> lefthook = testing::sequences::pinned_lefthook();
  if (!lefthook) GTEST_SKIP() << "lefthook is not installed (tests/conformance/lefthook: npm ci)";
  for (const bool sync_first : {false, true}) {
    SCOPED_TRACE(sync_first ? "a sync before setup hooks" : "setup hooks first");
    gone_named_once(
        [&lefthook](const GitRepo& repo, const UserShell& sh) {
          gone_team_lefthook(repo, sh, *lefthook);
          ASSERT_EQ(sh.run({"lefthook", "install"}, repo.root()).exit_code, 0);
        },
        false, {}, gone_setup_runs(sync_first));
  }
}

// The team tries its own hooks and drops them again before any murvel run:
// murvel's blocks run again, and nothing ever said they were gone. The
// commit made meanwhile is named once all the same, by the first run off
// the commit road (the attestation of the next commit), and by none after:
// not the sync, setup hooks, the doctor nor the next sync.
TEST(GoneBlocks, ACommitMadeWhileTheTeamTriedItsOwnHooksIsNamedOnceAfterTheyAreDropped) {
  std::vector<GoneTrial> cases = {
      {"core.hooksPath set to .githooks, then unset", gone_team_folder,
       [](const GitRepo& repo, const UserShell&) {
         repo.git({"config", "--unset", "core.hooksPath"});
       }},
  };
  const std::optional<stdfs::path> lefthook = testing::sequences::pinned_lefthook();
  if (lefthook)
    cases.push_back({"lefthook install, then lefthook uninstall",
                     [&lefthook](const GitRepo& repo, const UserShell& sh) {
                       gone_team_lefthook(repo, sh, *lefthook);
                       ASSERT_EQ(sh.run({"lefthook", "install"}, repo.root()).exit_code, 0);
                     },
                     [](const GitRepo& repo, const UserShell& sh) {
                       ASSERT_EQ(sh.run({"lefthook", "uninstall"}, repo.root()).exit_code, 0);
                       stdfs::remove(repo.root() / "lefthook.yml");
                     }});
  for (const GoneTrial& c : cases) {
    SCOPED_TRACE(c.name);
    gone_named_once(c.take_away, false, c.bring_back, [](const stdfs::path& root) {
      return std::vector<GoneRun>{
          gone_attested("an attested commit", root, "next.txt"), gone_murvel("sync", root, {"sync"}),
          gone_murvel("setup hooks", root, {"setup", "hooks"}), gone_murvel("doctor", root, {"setup", "doctor"}),
          gone_murvel("sync again", root, {"sync"})};
    });
  }
  if (!lefthook) GTEST_SKIP() << "lefthook is not installed (tests/conformance/lefthook: npm ci)";
}

// Hooks switched off for one commit, as Gemini CLI's shell does (an empty
// core.hooksPath): neither the gate nor the post-commit step runs, and the
// next runs name the commit once.
TEST(GoneBlocks, ACommitMadeWithHooksSwitchedOffIsNamedOnceByTheNextRuns) {
  GitRepo repo;
  UserShell sh;
  ASSERT_EQ(sh.seed_with_hooks(repo).exit_code, 0);
  auto recorded = gone_attested_commit(sh, repo.root(), "recorded.txt");
  ASSERT_EQ(recorded.exit_code, 0) << gone_all_of(recorded);
  testing::write_file(repo.root() / "off.txt", "off\n");
  sh.git({"add", "off.txt"}, repo.root());
  process::Result off = sh.git({"-c", "core.hooksPath=", "commit", "-q", "-m", "hooks off"}, repo.root());
  ASSERT_EQ(off.exit_code, 0) << gone_all_of(off);
  EXPECT_FALSE(gone_has(gone_all_of(off), "[murvel]")) << gone_all_of(off);
  const std::string made = text::strip(sh.head(repo.root()));
  gone_expect_named_once(
      sh,
      {gone_murvel("sync", repo.root(), {"sync"}), gone_murvel("setup hooks", repo.root(), {"setup", "hooks"}),
       gone_murvel("sync again", repo.root(), {"sync"})},
      made, gone_untaken_line(made, false));
}

// A linked worktree commits while the hooks every checkout runs hold none
// of murvel's blocks (the team's `lefthook install` in the main checkout,
// or an absolute core.hooksPath of the repository's); the blocks come back
// in the main checkout. The worktree's commit is named once across the runs
// of both checkouts.
TEST(GoneBlocks, ALinkedWorktreesCommitMadeWhileTheBlocksWereAwayIsNamedOnceAcrossBothCheckouts) {
  std::vector<GoneTrial> cases = {
      {"an absolute core.hooksPath, set then unset",
       [](const GitRepo& repo, const UserShell&) {
         const stdfs::path team = repo.home() / "team-hooks";
         gone_write_exec(team / "pre-commit", "#!/bin/sh\necho team-hook-ran\n");
         repo.git({"config", "core.hooksPath", team.string()});
       },
       [](const GitRepo& repo, const UserShell&) {
         repo.git({"config", "--unset", "core.hooksPath"});
       }},
  };
  const std::optional<stdfs::path> lefthook = testing::sequences::pinned_lefthook();
  if (lefthook)
    cases.push_back({"lefthook install in the main checkout, then murvel setup hooks there",
                     [&lefthook](const GitRepo& repo, const UserShell& sh) {
                       gone_team_lefthook(repo, sh, *lefthook);
                       ASSERT_EQ(sh.run({"lefthook", "install"}, repo.root()).exit_code, 0);
                     },
                     {}});
  for (const GoneTrial& c : cases) {
    SCOPED_TRACE(c.name);
    GitRepo repo;
    UserShell sh;
    ASSERT_EQ(sh.seed_with_hooks(repo).exit_code, 0);
    auto recorded = gone_attested_commit(sh, repo.root(), "recorded.txt");
    ASSERT_EQ(recorded.exit_code, 0) << gone_all_of(recorded);
    const stdfs::path tree = repo.home() / "tree";
    ASSERT_EQ(sh.git({"worktree", "add", "-q", tree.string()}, repo.root()).exit_code, 0);

    c.take_away(repo, sh);
    // The team's lefthook.yml is the worktree's too.
    if (stdfs::exists(repo.root() / "lefthook.yml"))
      stdfs::copy_file(repo.root() / "lefthook.yml", tree / "lefthook.yml");
    testing::write_file(tree / "w.txt", "w\n");
    sh.git({"add", "w.txt"}, tree);
    // Dated well after the commit murvel's step took, which the main
    // checkout's reflog dates in the same whole seconds.
    const std::string later = std::to_string(std::time(nullptr) + 120) + " +0000";
    process::Result w = sh.git({"commit", "-q", "-m", "w"}, tree, {{"GIT_COMMITTER_DATE", later}});
    ASSERT_EQ(w.exit_code, 0) << gone_all_of(w);
    EXPECT_TRUE(gone_has(gone_all_of(w), "team-hook-ran")) << gone_all_of(w);
    const std::string made = text::strip(sh.head(tree));
    if (c.bring_back) c.bring_back(repo, sh);

    gone_expect_named_once(sh,
                           {gone_murvel("setup hooks in the main checkout", repo.root(), {"setup", "hooks"}),
                            gone_murvel("sync in the worktree", tree, {"sync"}),
                            gone_murvel("sync in the main checkout", repo.root(), {"sync"}),
                            gone_attested("an attested commit in the worktree", tree, "next.txt"),
                            gone_murvel("sync in the worktree again", tree, {"sync"})},
                           made, gone_untaken_line(made, false));
  }
  if (!lefthook) GTEST_SKIP() << "lefthook is not installed (tests/conformance/lefthook: npm ci)";
}

}  // namespace
}  // namespace murvel
