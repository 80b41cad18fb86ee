/*
 * Runs the doctor's checks on temporary repositories and compares the status, detail and fix of
 * the records they return. The table tests build a new repository for each row, so no damage
 * carries over, while the longer ones change a single repository step by step and depend on that
 * order. Records are told apart by position: git configuration, git hooks, project configuration,
 * rules, agent hooks. Every comparison of a whole record goes through expect_record(), whose stars
 * stand for text that varies between runs. Where a fix names the installer, some tests run it
 * again and require the row to pass.
 */
#include "murvel/services/health_probe.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "murvel/agents/registry.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/text.hpp"
#include "murvel/hooks/installer.hpp"
#include "murvel/hooks/scripts.hpp"
#include "support/testing.hpp"

namespace murvel::health_probe {
namespace {

// The star stands for the paths inside the mv command, which differ in each run; expect_record()
// lets it match any text. An unparsable config and one that is not a mapping share this fix.
constexpr const char* kHealthConfigFix = "repair it, or move it aside (mv *) and run murvel setup to write a new one";

using testing::GitRepo;

// These commands name the same two script paths that scripts_in_place() writes, so the two places
// must change together.
constexpr const char* kPre = "bash scripts/murvel-attestation-check.sh";
constexpr const char* kPost = "bash scripts/murvel-post-commit-upload.sh";

struct Expect {
  CheckStatus status;
  std::string detail;  // the whole detail; "x*" its start, "*x" its end
  // An expectation that leaves this out demands an empty fix; it does not mean that any fix will
  // do.
  std::string fix = "";
};

// A star in front with text after it compares the end of the detail, and otherwise a star at the
// back compares the start. A lone "*" is too short for the first case, falls to the second with an
// empty prefix, and so accepts any detail. With stars at both ends the last one would be taken
// literally.
void expect_record(const DoctorCheck& check, const Expect& e) {
  SCOPED_TRACE(check.id);
  EXPECT_EQ(status_value(check.status), status_value(e.status)) << check.detail;
  if (e.detail.size() > 1 && e.detail.front() == '*') {
    const std::string tail = e.detail.substr(1);
    // The size is tested first because the subtraction would wrap around for a detail shorter than
    // the tail, and compare() would then throw.
    EXPECT_TRUE(check.detail.size() >= tail.size() &&
                check.detail.compare(check.detail.size() - tail.size(), tail.size(), tail) == 0)
        << check.detail;
  } else if (!e.detail.empty() && e.detail.back() == '*') {
    // Searching backwards from position 0 can match only at the start, so 0 means the prefix is
    // there and any other result means it is not.
    EXPECT_EQ(check.detail.rfind(e.detail.substr(0, e.detail.size() - 1), 0), 0u) << check.detail;
  } else {
    EXPECT_EQ(check.detail, e.detail);
  }
  // A fix with one "*" matches any text in its place (a path of the run).
  if (const std::size_t star = e.fix.find('*'); star != std::string::npos) {
    const std::string head = e.fix.substr(0, star), tail = e.fix.substr(star + 1);
    // The length test keeps head and tail from sharing characters: for "ab*bc" the text "abc"
    // starts and ends correctly but is shorter than the four characters required.
    EXPECT_TRUE(check.fix.size() >= head.size() + tail.size() && check.fix.rfind(head, 0) == 0 &&
                check.fix.compare(check.fix.size() - tail.size(), tail.size(), tail) == 0)
        << check.fix;
  } else {
    EXPECT_EQ(check.fix, e.fix);
  }
}

// The scripts murvel's hook blocks run.
void scripts_in_place(const GitRepo& repo) {
  // The check script gets its real text; for the upload script a bare shebang line is enough in
  // the rows that pass.
  repo.write("scripts/murvel-attestation-check.sh", scripts::attestation_pre_commit_script());
  repo.write("scripts/murvel-post-commit-upload.sh", "#!/usr/bin/env bash\n");
}

// The installer is given four agents while the config lists five, and the healthy row still
// expects opencode among the verified ones. The project_id makes this a linked project, so the
// rules file has to be written as well.
void installed(const GitRepo& repo) {
  installer::install_hooks(repo.root(), kPre, kPost, {"claude-code", "codex", "gemini-cli", "cursor"});
  scripts_in_place(repo);
  repo.write(".murvel/.platform/config.yaml",
             "agents: [claude-code, codex, gemini-cli, cursor, opencode]\nproject_id: 42\n");
  repo.write(".murvel/.platform/murvelrules.yaml", "{}\n");
}

struct Case {
  std::string name;
  std::function<void(const GitRepo&)> setup;
  // The loop reads entries 0 to 4 without checking the size, so each case must list all five.
  std::vector<Expect> expected;  // the five records in order
};

TEST(Doctor, RecordsForTypicalSetups) {
  // Accepts any detail: the case that uses it is about agent settings and the config, and pins
  // only the status and fix of the git hooks record.
  const std::string hooks = "*";
  const std::vector<Case> cases = {
      {"healthy",
       installed,
       {{CheckStatus::PASS, "default .git/hooks"},
        {CheckStatus::PASS, "*"},
        {CheckStatus::PASS, "project_id=42"},
        {CheckStatus::PASS, ".murvel/.platform/murvelrules.yaml"},
        {CheckStatus::PASS, "verified for claude-code, codex, gemini-cli, cursor, opencode"}}},
      {"missing",
       [](const GitRepo&) {},
       {{CheckStatus::PASS, "default .git/hooks"},
        {CheckStatus::FAIL, "*: pre-commit hook missing; post-commit hook missing", "murvel setup hooks"},
        {CheckStatus::FAIL, "no .murvel/.platform/config.yaml — murvel's hooks let every commit through ungated",
         "murvel setup"},
        {CheckStatus::PASS, "local workspace (no linked project): 0 personal rules apply"},
        {CheckStatus::WARN, "no agents configured — phase injection hooks not verified",
         "murvel setup hooks (wires the agents it detects, or all of them)"}}},
      {"malformed",
       [](const GitRepo& repo) {
         // The file mentions murvel but lacks the command, so the report must speak of a missing
         // command and not of a missing hook.
         repo.write(".git/hooks/pre-commit", "#!/bin/sh\nmurvel-precommit\n");
         repo.write(".git/hooks/post-commit",
                    std::string("#!/bin/sh\n") + std::string(installer::MURVEL_POST_COMMIT_MARKER) + "\n");
         // The open bracket makes the config unparsable, and two other records follow from that:
         // no agents can be read, and without a project_id the rules row treats the repository as
         // a local workspace.
         repo.write(".murvel/.platform/config.yaml", "agents: [claude-code\n");
         // A file with only a comment holds no value. In a local workspace that is no failure, and
         // the detail does not name the file, unlike the "[]" and "{}" files in other cases.
         repo.write(".murvel/.platform/murvelrules.yaml", "# only a comment\n");
       },
       {{CheckStatus::PASS, "default .git/hooks"},
        {CheckStatus::FAIL, "*: pre-commit missing attestation check command; post-commit missing upload command",
         "murvel setup hooks"},
        {CheckStatus::FAIL, "config.yaml unreadable or invalid YAML: *", kHealthConfigFix},
        {CheckStatus::PASS, "local workspace (no linked project): 0 personal rules apply"},
        {CheckStatus::WARN, "no agents configured — phase injection hooks not verified",
         "murvel setup hooks (wires the agents it detects, or all of them)"}}},
      {"partly installed",
       [](const GitRepo& repo) {
         installed(repo);
         // Replaces the installed hook with one of the user's own, so the hook exists and only
         // murvel's block is missing.
         repo.write(".git/hooks/post-commit", "#!/bin/sh\necho mine\n");
         std::string settings = repo.read(".claude/settings.json");
         std::size_t at = settings.find("murvel loop gate --agent claude-code");
         // Overwrites the six letters of "murvel" inside the Stop command. The file stays valid
         // JSON with a Stop handler in it, yet the handler no longer runs murvel, so Stop is
         // reported as missing.
         repo.write(".claude/settings.json", settings.replace(at, 6, "xurvel"));
         // Of the four names only cloud-code is reported as unknown; the empty string and the null
         // are passed over. A project_id of 0 counts as no project, which makes the rules row the
         // local one.
         repo.write(".murvel/.platform/config.yaml", "agents: [claude-code, cloud-code, '', null]\nproject_id: 0\n");
       },
       {{CheckStatus::PASS, "default .git/hooks"},
        {CheckStatus::FAIL, "*: post-commit: murvel's block is missing", "murvel setup hooks"},
        {CheckStatus::PASS, "readable config, no project_id (harness-only / team-scoped rules)"},
        {CheckStatus::PASS,
         "local workspace (no linked project): 0 personal rules apply, with .murvel/.platform/murvelrules.yaml"},
        {CheckStatus::FAIL, "claude-code: missing Stop; cloud-code: unknown agent name (no adapter)",
         "murvel setup hooks"}}},
      {"handlers the agents cannot run",
       [](const GitRepo& repo) {
         installed(repo);
         // A Stop handler of Claude Code without its type, a Cursor file without its version.
         Value settings = json::parse(repo.read(".claude/settings.json"));
         // The loops hold references into settings, so erasing here changes the value written back
         // below. The commands themselves stay, which shows that the check looks at a handler's
         // form and not only at its command.
         for (Value& group : settings.as_dict()["hooks"].as_dict()["Stop"].as_list())
           for (Value& handler : group.as_dict()["hooks"].as_list()) handler.as_dict().erase("type");
         repo.write(".claude/settings.json", json::indented(settings));
         Value cursor = json::parse(repo.read(".cursor/hooks.json"));
         cursor.as_dict().erase("version");
         repo.write(".cursor/hooks.json", json::indented(cursor));
       },
       {{CheckStatus::PASS, "default .git/hooks"},
        {CheckStatus::PASS, "*"},
        {CheckStatus::PASS, "project_id=42"},
        {CheckStatus::PASS, ".murvel/.platform/murvelrules.yaml"},
        {CheckStatus::FAIL,
         "claude-code: .claude/settings.json: Stop handler lacks \"type\": \"command\"; cursor: .cursor/hooks.json "
         "lacks \"version\": 1",
         "murvel setup hooks"}}},
      {"empty agent settings and an empty config",
       [](const GitRepo& repo) {
         repo.write(".claude/settings.json", "{}");
         // An empty file parses, but not to a mapping, so it gets its own message and not the one
         // for a missing or unparsable config.
         repo.write(".murvel/.platform/config.yaml", "");
         repo.write(".murvel/.platform/murvelrules.yaml", "[]\n");
       },
       {{CheckStatus::PASS, "default .git/hooks"},
        {CheckStatus::FAIL, hooks, "murvel setup hooks"},
        {CheckStatus::FAIL, "config.yaml must be a YAML mapping", kHealthConfigFix},
        {CheckStatus::PASS,
         "local workspace (no linked project): 0 personal rules apply, with .murvel/.platform/murvelrules.yaml"},
        {CheckStatus::WARN, "no agents configured — phase injection hooks not verified",
         "murvel setup hooks (wires the agents it detects, or all of them)"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GitRepo repo;
    c.setup(repo);
    std::vector<DoctorCheck> checks = run_doctor_checks(repo.root());
    // Must stop the test on a wrong count, because the loop below indexes the records.
    ASSERT_EQ(checks.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) expect_record(checks[i], c.expected[i]);
  }
}

// The rules row: a linked project needs its synced cache; a local workspace
// answers from the personal rules and is told so, with a fix only where one
// helps.
TEST(Doctor, RulesRowPerMode) {
  const std::string linked = "project_id: 42\n";
  const std::string cache = ".murvel/.platform/murvelrules.yaml";
  const std::string personal = ".murvel/user/rules.yaml";
  struct Row {
    std::string name;
    std::string config;
    // An empty optional leaves the file absent, which the check has to tell from a file that
    // exists but holds nothing.
    std::optional<std::string> cache, personal;
    Expect expected;
  };
  // In the row with two sections, a and c count and the deprecated b does not, which gives 2; a
  // rule without a status therefore applies. An invalid cache gets a different fix in each mode: a
  // linked project can sync it again, while a local workspace is told to repair or remove it.
  const std::vector<Row> rows = {
      {"linked, no cache", linked, {}, {}, {CheckStatus::FAIL, "murvelrules.yaml not found", "murvel sync"}},
      {"linked, empty cache", linked, "# none\n", {}, {CheckStatus::FAIL, "murvelrules.yaml is empty", "murvel sync"}},
      {"linked, invalid cache",
       linked,
       "a: [\n",
       {},
       {CheckStatus::FAIL, "murvelrules.yaml invalid: *", "murvel sync"}},
      {"linked, personal rules too", linked, "{}\n", "process: {a: {name: A}}\n", {CheckStatus::PASS, cache}},
      {"local, personal rules",
       "agents: []\n",
       {},
       "process: {a: {name: A}, b: {status: deprecated}}\nadrs: {c: {}}\n",
       {CheckStatus::PASS, "local workspace (no linked project): 2 personal rules apply"}},
      {"local, one rule",
       "",
       {},
       "checks: {a: {status: active}}\n",
       {CheckStatus::PASS, "local workspace (no linked project): 1 personal rule applies"}},
      {"local, damaged personal rules",
       "",
       {},
       "process: [\n",
       {CheckStatus::FAIL, "Your personal rules file *", "fix or remove *"}},
      {"local, invalid cache",
       "",
       "a: [\n",
       {},
       {CheckStatus::FAIL, "murvelrules.yaml invalid: *", "fix or remove " + cache}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    GitRepo repo;
    repo.write(".murvel/.platform/config.yaml", row.config);
    if (row.cache) repo.write(cache, *row.cache);
    // Personal rules live under the temporary HOME and not in the repository.
    if (row.personal) testing::write_file(repo.home() / personal, *row.personal);
    DoctorCheck check = check_rules_cache(repo.root());
    Expect e = row.expected;
    // The path depends on this run's HOME, so the table can hold only a star. The exact path is
    // checked here, and copying it into e then lets the shared comparison pass on that field.
    if (e.fix == "fix or remove *") {
      EXPECT_EQ(check.fix, "fix or remove " + (repo.home() / personal).string());
      e.fix = check.fix;
    }
    expect_record(check, e);
  }
}

// The settings parse but hold no hooks, so every expected handler is missing. The list has one
// entry for each handler and not for each event, hence the repeated names, and SessionStart
// returning after PreToolUse shows that it is neither sorted nor grouped.
TEST(Doctor, MissingRowsAreListedInAdapterOrder) {
  GitRepo repo;
  repo.write(".claude/settings.json", "{}");
  repo.write(".murvel/.platform/config.yaml", "agents: [claude-code]\n");
  expect_record(check_agent_hooks(repo.root()),
                {CheckStatus::FAIL,
                 "claude-code: missing SessionStart, SessionStart, PreToolUse, PreToolUse, PreToolUse, SessionStart, "
                 "Stop, PostToolUse, Notification",
                 "murvel setup hooks"});
  // Nested entries are not read from Cursor's flat file, nor flat ones from a nested file.
  repo.write(".claude/settings.json", R"({"hooks": {"Stop": [{"command": "murvel loop gate --agent claude-code"}]}})");
  // The command sits directly in the Stop entry, without the inner hooks list that Claude Code's
  // format has, so it must not be found.
  EXPECT_FALSE(
      detail::commands_at_event(repo.root(), "claude-code-hook", "Stop").count("murvel loop gate --agent claude-code"));
  // The reverse case: Cursor keeps the command in the entry itself, so one nested a level deeper
  // does not count.
  repo.write(".cursor/hooks.json", R"({"hooks": {"stop": [{"hooks": [{"command": "x"}]}]}})");
  EXPECT_TRUE(detail::commands_at_event(repo.root(), "cursor-hook", "stop").empty());
  // An unknown agent hook name gives an empty result and no exception.
  EXPECT_TRUE(detail::commands_at_event(repo.root(), "unknown-hook", "stop").empty());
}

TEST(Doctor, GitConfiguration) {
  GitRepo repo;
  // Git expands the tilde in this setting itself, so the check has to resolve it against HOME too;
  // the detail shows both the configured and the resolved path.
  repo.git({"config", "core.hooksPath", "~/githooks"});
  expect_record(check_git_config(repo.root()),
                {CheckStatus::FAIL,
                 "core.hooksPath='~/githooks' but directory missing (" + (repo.home() / "githooks").string() +
                     ") — git runs no hooks at all",
                 "git config --unset core.hooksPath  or  mkdir the directory and run murvel setup hooks"});
  // Creating the directory is all that changes, and the same setting now passes.
  stdfs::create_directories(repo.home() / "githooks");
  expect_record(check_git_config(repo.root()),
                {CheckStatus::PASS, "core.hooksPath → " + (repo.home() / "githooks").string()});
  // The installer follows core.hooksPath as well: the hooks row passes and names githooks, not the
  // default directory.
  installer::install_hooks(repo.root(), kPre, kPost, {});
  scripts_in_place(repo);
  expect_record(check_git_hooks(repo.root()), {CheckStatus::PASS, (repo.home() / "githooks").string()});

  // Git reads booleans without regard to case, so the capitals must count as true. The hooks path
  // is still valid at this point, which shows that a bare repository fails the row even so.
  repo.git({"config", "core.bare", "TRUE"});
  expect_record(check_git_config(repo.root()),
                {CheckStatus::FAIL, "core.bare is true — murvel hooks require a normal working tree",
                 "use a non-bare clone for development"});
}

// The git hooks row passes only a hook that reaches murvel's block, with the
// pre-commit check after every line of the user's; `murvel setup hooks`
// mends each case.
TEST(Doctor, HookThatNeverReachesTheBlockFails) {
  struct Case {
    std::string name, hook, edit_from, edit_to, detail;
  };
  const std::string pre = ".git/hooks/pre-commit", post = ".git/hooks/post-commit";
  const std::vector<Case> cases = {
      {"exit after the first line", pre, "#!/bin/sh\n", "#!/bin/sh\nexit 0\n",
       "pre-commit: murvel's block is never reached — line 2 (`exit 0`) ends the hook before it"},
      {"exec before the block", post, "#!/bin/sh\n", "#!/bin/sh\nexec true\n",
       "post-commit: murvel's block is never reached — line 2 (`exec true`) ends the hook before it"},
      {"a step after the check", pre, "# <<< murvel pre-commit <<<\n", "# <<< murvel pre-commit <<<\nnpx lint-staged\n",
       "pre-commit: murvel's check runs before the hook's own lines after it (`npx lint-staged`), which can change "
       "what is staged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GitRepo repo;
    installer::install_hooks(repo.root(), kPre, kPost, {});
    scripts_in_place(repo);
    const std::string passing = repo.read(c.hook);
    std::string edited = passing;
    const std::size_t at = edited.find(c.edit_from);
    // Stops here if the installer's text no longer has the anchor, since replace() would throw on
    // npos.
    ASSERT_NE(at, std::string::npos);
    edited.replace(at, c.edit_from.size(), c.edit_to);
    repo.write(c.hook, edited);
    expect_record(check_git_hooks(repo.root()),
                  {CheckStatus::FAIL, (repo.root() / ".git/hooks").string() + ": " + c.detail, "murvel setup hooks"});
    // The installer runs over the damaged hook in the same repository, which is the remedy the fix
    // names, and must bring the row back to passing.
    installer::install_hooks(repo.root(), kPre, kPost, {});
    expect_record(check_git_hooks(repo.root()), {CheckStatus::PASS, (repo.root() / ".git/hooks").string()});
  }
}

// Hooks lefthook wrote again pass while lefthook.yml runs murvel's steps
// (the gate at commit-msg) and the hooks find lefthook; a hook whose program
// is gone lets commits through running nothing, and fails, named as the hook
// that runs murvel's step.
TEST(Doctor, LefthooksHooksPassOnlyWhileTheyFindLefthook) {
  GitRepo repo;
  testing::TempDir modules;
  const stdfs::path program = modules.path() / "lefthook";
  // An empty script exits with 0 for any arguments, so the "-h" test in the hooks written below
  // succeeds while this file exists and can be executed.
  testing::write_file(program, "#!/bin/sh\n");
  stdfs::permissions(program, stdfs::perms::owner_all);
  // Written before the install, so that murvel's steps go into this configuration, which is read
  // back and edited further down.
  repo.write("lefthook.yml", "pre-commit:\n  commands:\n    lint:\n      run: make lint\n");
  installer::install_hooks(repo.root(), kPre, kPost, {});
  scripts_in_place(repo);
  // Overwrites whatever the installer left with hooks that contain nothing of murvel's; the link
  // to murvel now runs only through lefthook.yml.
  for (const char* hook : {"pre-commit", "commit-msg", "post-commit"}) {
    repo.write(std::string(".git/hooks/") + hook,
               "#!/bin/sh\ncall_lefthook()\n{\n  if " + program.string() + " -h >/dev/null 2>&1\n  then\n    " +
                   program.string() +
                   " \"$@\"\n  else\n    echo \"Can't find lefthook in PATH\"\n  fi\n}\n"
                   "call_lefthook run \"" +
                   hook + "\" \"$@\"\n");
    stdfs::permissions(repo.root() / ".git/hooks" / hook, stdfs::perms::owner_all);
  }
  const std::string dir = (repo.root() / ".git/hooks").string();
  expect_record(check_git_hooks(repo.root()), {CheckStatus::PASS, dir});
  // The user's hook lefthook set aside for murvel's command: it passes while
  // that command runs it, and fails where the command (an older murvel's)
  // does not.
  const stdfs::path old = repo.root() / ".git/hooks/commit-msg.old";
  testing::write_file(old, "#!/bin/sh\n");
  stdfs::permissions(old, stdfs::perms::owner_all);
  expect_record(check_git_hooks(repo.root()), {CheckStatus::PASS, dir});
  const std::string config = repo.read("lefthook.yml");
  // Murvel's command stays in the configuration but names another file, so the hook that was set
  // aside exists and nothing runs it.
  repo.write("lefthook.yml", text::replace_all(config, "commit-msg.old", "commit-msg.gone"));
  expect_record(check_git_hooks(repo.root()),
                {CheckStatus::FAIL,
                 dir + ": commit-msg.old: your own hook, set aside by lefthook, no longer runs (murvel's command in "
                       "lefthook's configuration does not run it)",
                 "murvel setup hooks, then commit lefthook's configuration"});
  // Both the configuration and the set-aside hook go back to how they were, so that the next
  // failure has a single cause.
  repo.write("lefthook.yml", config);
  stdfs::remove(old);
  // Another tool's hook over lefthook's commit-msg hook: named with what
  // brings the gate back, not as a pre-commit hook without murvel's block.
  const std::string lefthooks = repo.read(".git/hooks/commit-msg");
  repo.write(".git/hooks/commit-msg", "#!/bin/sh\necho Change-Id >> \"$1\"\n");
  expect_record(check_git_hooks(repo.root()),
                {CheckStatus::FAIL,
                 dir + ": commit-msg: lefthook's commit-msg hook, which runs murvel's gate, was replaced by another "
                       "hook",
                 "run lefthook install (it sets that hook aside as commit-msg.old, where murvel's command runs it)"});
  // The hook is restored before the program is removed; otherwise the replaced commit-msg hook
  // would be reported instead. The pre-commit hook cannot find lefthook either, but the detail
  // leaves it out because murvel's gate runs at commit-msg.
  repo.write(".git/hooks/commit-msg", lefthooks);
  stdfs::remove(program);
  expect_record(check_git_hooks(repo.root()),
                {CheckStatus::FAIL,
                 dir + ": commit-msg: lefthook's commit-msg hook cannot find lefthook, so it lets commits through "
                       "running nothing (\"Can't find lefthook in PATH\"); post-commit: lefthook's post-commit hook "
                       "cannot find lefthook, so it lets commits through running nothing (\"Can't find lefthook in "
                       "PATH\")",
                 "install lefthook where its hooks look for it (npm ci, for an npm project)"});
}

// husky's runner skips a hook that is a link whose target is gone: so does
// murvel's block that runs it, set aside, and the row says so; an older
// murvel's block, which runs it through sh, fails until setup hooks mends it.
TEST(Doctor, AHuskyLinkWhoseTargetIsGoneIsSkippedAndNamed) {
  GitRepo repo;
  for (const char* hook : {"pre-commit", "post-commit"}) {
    // Husky has git run the files in .husky/_, which source the shared runner h, while the user's
    // own hooks lie one level up in .husky.
    repo.write(std::string(".husky/_/") + hook, "#!/usr/bin/env sh\n. \"$(dirname \"$0\")/h\"\n");
    stdfs::permissions(repo.root() / ".husky/_" / hook, stdfs::perms::owner_all);
    // The target is resolved from the link's own directory, so it means a file under tools in the
    // repository root, which this test does not create; a link can be made without its target.
    stdfs::create_symlink(std::string("../tools/") + hook + ".gone", repo.root() / ".husky" / hook);
  }
  repo.write(".husky/_/h", "#!/usr/bin/env sh\n");
  // Set before the install, so that the installer meets a husky repository and puts its blocks
  // into .husky.
  repo.git({"config", "core.hooksPath", ".husky/_"});
  installer::install_hooks(repo.root(), kPre, kPost, {});
  scripts_in_place(repo);
  const std::string dir = (repo.root() / ".husky").string();
  const std::string skipped = " is a link whose target is gone: murvel's block skips it, as husky would)";
  // The row passes, yet its detail names both links under the new names the installer gave them,
  // so the user learns that those hooks do nothing.
  expect_record(check_git_hooks(repo.root()), {CheckStatus::PASS, dir + " (your hook pre-commit.murvel-user" + skipped +
                                                                      " (your hook post-commit.murvel-user" + skipped});
  // The test -f follows a link and is false when the target is gone, so the present block skips
  // the hook. The older one hands the path to sh, which exits with an error because it cannot open
  // it: before a commit that refuses the commit, after one it is only a failure that comes too
  // late to stop it.
  const struct {
    const char* hook;
    const char* now;
    const char* older;
  } blocks[] = {
      {"pre-commit", "if [ -f \"$_murvel_user\" ]; then sh -e \"$_murvel_user\" \"$@\" || exit $?; fi\n",
       "sh -e \"$(dirname \"$0\")/pre-commit.murvel-user\" \"$@\" || exit $?\n"},
      {"post-commit", "if [ -f \"$_murvel_user\" ]; then exec sh -e \"$_murvel_user\" \"$@\"; fi\n",
       "exec sh -e \"$(dirname \"$0\")/post-commit.murvel-user\" \"$@\"\n"},
  };
  for (const auto& b : blocks) {
    const std::string path = std::string(".husky/") + b.hook;
    const std::string now = repo.read(path);
    // Without this, a changed block text would make the replacement do nothing, and the failure
    // expected below would be missed for an unclear reason.
    ASSERT_NE(now.find(b.now), std::string::npos) << now;
    repo.write(path, text::replace_all(now, b.now, b.older));
  }
  const std::string fails =
      ": your own hook, a link whose target is gone, which husky would skip — murvel's block "
      "runs it through sh, which fails";
  expect_record(check_git_hooks(repo.root()),
                {CheckStatus::FAIL,
                 dir + ": pre-commit.murvel-user" + fails + ": every commit is refused; post-commit.murvel-user" +
                     fails + " after every commit",
                 "murvel setup hooks"});
  installer::install_hooks(repo.root(), kPre, kPost, {});
  // Only the end of the detail is compared, which is the note on the post-commit link.
  expect_record(check_git_hooks(repo.root()), {CheckStatus::PASS, "*" + skipped});
}

TEST(Doctor, NotARepositoryAndCrashRecords) {
  // A plain directory without a repository. Only the two git rows are compared; they warn and do
  // not fail, since there is nothing for them to check.
  testing::TempDir dir;
  std::vector<DoctorCheck> checks = run_doctor_checks(dir.path());
  expect_record(checks[0], {CheckStatus::WARN, "not a git repository — hook checks may not apply"});
  expect_record(checks[1], {CheckStatus::WARN, "not a git repository — skipped"});

  GitRepo repo;
  // These two bytes are not valid UTF-8, so reading the hook as text raises an error inside the
  // git hooks check.
  repo.write(".git/hooks/pre-commit", "#!/bin/sh\n\xff\xfe\n");
  checks = run_doctor_checks(repo.root());
  ASSERT_EQ(checks.size(), 5u);
  // The error becomes a failing record in that check's own place, so the list keeps its five
  // entries and their order.
  expect_record(checks[1], {CheckStatus::FAIL, "check crashed: UnicodeDecodeError: *"});
  EXPECT_EQ(checks[2].id, "project_config");  // the others still ran
}

}  // namespace
}  // namespace murvel::health_probe
