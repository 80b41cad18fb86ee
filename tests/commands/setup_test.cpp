// The `setup` group through the built binary, in real temporary repositories.
#include "murvel/commands/setup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <functional>

#include "murvel/core/json.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/foundations/settings.hpp"
#include "support/fake_cloud.hpp"
#include "support/testing.hpp"

namespace murvel::commands::setup {
namespace {

using testing::FakeCloud;
using testing::GitRepo;
using testing::run_murvel;
using testing::RunOptions;
using testing::TempDir;

class SetupTest : public ::testing::Test {
 protected:
  RunOptions at(const stdfs::path& dir) {
    RunOptions o;
    o.cwd = dir;
    o.env["SSL_CERT_FILE"] = FakeCloud::ca_file().string();
    o.env["BROWSER"] = "/nonexistent-browser";
    return o;
  }
  RunOptions here() { return at(repo.root()); }
  Dict config() { return repository::load_local_config(repo.root()); }
  Dict global() { return settings::load_config(); }
  GitRepo repo;
};

// --- inference -----------------------------------------------------------------

TEST_F(SetupTest, AgentInferencePrecedence) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // relative to the repository ("~/" the home)
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"instruction files win",
       {{"AGENTS.md", "x"}, {".murvel/.platform/config.yaml", "agents: [cursor]\n"}},
       {"codex", "opencode", "windsurf"}},
      {"saved list with aliases and duplicates",
       {{".murvel/.platform/config.yaml", "agents: [codex-cli, codex, nobody, Claude]\n"}, {"~/.cursor/chats/x", ""}},
       {"codex", "codex", "claude-code"}},
      {"machine detection", {{"~/.gemini/tmp/x", ""}, {"~/.claude.json", "{}"}}, {"claude-code", "gemini-cli"}},
      {"none", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GitRepo r;
    for (const auto& [rel, content] : c.files)
      testing::write_file(rel.rfind("~/", 0) == 0 ? r.home() / rel.substr(2) : r.root() / rel, content);
    EXPECT_EQ(detail::infer_agents(r.root()), c.expected);
  }
}

// --- setup ensure ---------------------------------------------------------------

TEST_F(SetupTest, EnsureWiresOneAgentIdempotently) {
  auto r = run_murvel({"setup", "ensure", "--agent", "codex-cli"}, here());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("codex: ensured instructions (local), hooks, mcp — " + repo.root().string()), std::string::npos)
      << r.out;
  const std::vector<std::string> files = {"AGENTS.md",  ".codex/hooks.json",     ".codex/config.toml",
                                          ".gitignore", ".git/hooks/pre-commit", "scripts/murvel-attestation-check.sh"};
  // Hooks without a configuration would let every commit through: the first
  // run writes the configuration `setup` would have, once.
  const std::string created = "✓ Created .murvel/.platform/config.yaml: commits here are gated\n";
  EXPECT_NE(r.out.find(created), std::string::npos) << r.out;
  const std::string saved = repo.read(".murvel/.platform/config.yaml");
  EXPECT_EQ(saved, "agents:\n- codex\n");
  std::vector<std::string> first;
  for (const auto& f : files) first.push_back(repo.read(f));
  // The first run says which .gitignore lines it added; the second adds none.
  const std::string added =
      "› Added to .gitignore: .murvel/.platform/, .murvel/changes/, .murvel/.loop-override, "
      "/murvel/, /.entire/, /.agents/, /agent/, /skills-lock.json, .murvel/.commit-attestation.yaml, "
      ".murvel/.skip-marker\n";
  ASSERT_EQ(r.out.rfind(added, 0), 0u) << r.out;
  auto again = run_murvel({"setup", "ensure", "--agent", "codex"}, here());
  std::string expected = r.out.substr(added.size());
  expected.erase(expected.find(created), created.size());
  EXPECT_EQ(again.out, expected);
  for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(repo.read(files[i]), first[i]) << files[i];
  EXPECT_EQ(repo.read(".murvel/.platform/config.yaml"), saved);  // an existing configuration is never written
}

TEST_F(SetupTest, EnsureModesAndTargets) {
  // A directory without .git: no hooks; instructions and MCP all the same.
  TempDir plain;
  auto r = run_murvel({"setup", "ensure", "--agent", "claude-code", "--dir", "."}, at(plain.path()));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("claude-code: ensured instructions (local), mcp — " + plain.path().string() + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(stdfs::exists(plain / "scripts"));

  // Connected by the project id on disk; an outdated script is left alone.
  repo.write(".murvel/.platform/config.yaml", "project_id: 42\n");
  repo.write("scripts/murvel-attestation-check.sh", "old\n");
  r = run_murvel({"setup", "ensure", "--agent", "claude-code"}, here());
  EXPECT_NE(r.out.find("instructions (connected), hooks, mcp"), std::string::npos) << r.out;
  EXPECT_NE(repo.read("CLAUDE.md").find("42"), std::string::npos);
  EXPECT_EQ(repo.read("scripts/murvel-attestation-check.sh"), "old\n");
}

// An instruction file that leads outside, nowhere or round in a loop is
// refused in one line, and the run goes on to the hooks and the MCP entry; the
// closing lines do not claim the instructions, and the run fails.
TEST_F(SetupTest, EnsureRefusesALinkedInstructionFileAndGoesOn) {
  struct Case {
    const char* name;
    const char* file;
    const char* agent;
    const char* refusal;
  } cases[] = {
      {"outside", "CLAUDE.md", "claude-code", "it leads outside the repository through a symbolic link"},
      {"broken outside", "CLAUDE.md", "claude-code", "it leads outside the repository through a symbolic link"},
      {"loop", "CLAUDE.md", "claude-code", "it is a symbolic link that leads nowhere (it loops)"},
      {"loop", "AGENTS.md", "codex", "it is a symbolic link that leads nowhere (it loops)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ", " + c.name);
    GitRepo r;
    TempDir outside;
    r.write(".murvel/.platform/config.yaml", "project_id: 42\n");
    const stdfs::path file = r.root() / c.file;
    const std::string kind = c.name;
    if (kind == "outside") testing::write_file(outside / "notes.md", "mine\n");
    if (kind == "loop") stdfs::create_symlink(file, file);
    else stdfs::create_symlink(outside / (kind == "outside" ? "notes.md" : "missing/notes.md"), file);
    auto run = run_murvel({"setup", "ensure", "--agent", c.agent}, at(r.root()));
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_EQ(run.out.find("instructions"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find(std::string(c.agent) + ": not done: instructions"), std::string::npos) << run.err;
    const std::string told =
        "Refusing to write " + std::string(c.file) + ": " + c.refusal + ", so murvel's guidance in it is not updated\n";
    EXPECT_NE(run.err.find(told), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("unexpected failure"), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("mcp"), std::string::npos) << run.out;
    EXPECT_TRUE(stdfs::is_symlink(file));
    if (std::string(c.agent) == "claude-code") {
      EXPECT_TRUE(stdfs::exists(r.root() / ".mcp.json"));
    }
    if (kind == "outside") {
      EXPECT_EQ(testing::read_file(outside / "notes.md"), "mine\n");
    }
    if (kind == "broken outside") {
      EXPECT_FALSE(stdfs::exists(outside / "missing"));
    }
  }
}

TEST_F(SetupTest, EnsureRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::string keys = "claude-code, codex, copilot, cursor, gemini-cli, opencode, windsurf";
  const std::vector<Case> cases = {
      {{"--agent", "foo"}, "Unknown agent 'foo'. Valid: " + keys},
      {{"--agent", ""}, "Unknown agent ''. Valid: " + keys},
      {{}, "No agent inferable. Pass --agent (one of: " + keys + ")"},
      {{"--agent", "codex", "--dir", "missing"}, "Not a directory: " + (repo.root() / "missing").string()},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"setup", "ensure"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_murvel(args, here());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
  EXPECT_FALSE(repo.exists("scripts"));
}

// --- promptless setup --------------------------------------------------------------

TEST_F(SetupTest, PromptlessSetupWiresInferredAgentsAndSavesThem) {
  repo.write("CLAUDE.md", "# notes\n");
  repo.write(".murvel/.platform/config.yaml", "agents: [codex]\n");
  auto r = run_murvel({"setup", "--no-hooks"}, here());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("  non-interactive shell detected — running promptless setup\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("claude-code: instructions (local), mcp\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("To connect this workspace to your murvel project"), std::string::npos);
  const Dict c = config();
  EXPECT_EQ(json::compact(*c.get("agents")), R"(["claude-code"])");
  EXPECT_FALSE(repo.exists("scripts"));

  RunOptions o = here();
  o.env["MURVEL_API_KEY"] = "sk-x";
  r = run_murvel({"setup"}, o);
  EXPECT_NE(r.out.find("claude-code: instructions (local), hooks, mcp\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("API key found — run murvel setup in a terminal"), std::string::npos);
}

// No agent to wire, but a repository still gets its commit gate: hooks,
// scripts and the configuration that turns the gate on. Outside a
// repository, and with --no-hooks, nothing is written.
TEST_F(SetupTest, PromptlessSetupWithoutAgentsInstallsOnlyTheCommitGate) {
  auto r = run_murvel({"setup", "--no-hooks"}, here());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(repo.exists(".murvel"));

  r = run_murvel({"setup"}, here());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("No coding agent detected in this workspace or on this machine."), std::string::npos);
  EXPECT_NE(r.out.find("Commit gate installed"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("murvel setup ensure --agent <a>"), std::string::npos);
  const Dict saved = config();
  EXPECT_EQ(json::compact(*saved.get("agents")), "[]");
  EXPECT_TRUE(repo.exists("scripts/murvel-attestation-check.sh"));
  EXPECT_NE(repo.read(".git/hooks/pre-commit").find("murvel check --git-hook"), std::string::npos);
  EXPECT_FALSE(repo.exists("CLAUDE.md"));

  TempDir outside;
  r = run_murvel({"setup"}, at(outside.path()));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.find("Commit gate installed"), std::string::npos) << r.out;
  EXPECT_FALSE(stdfs::exists(outside / ".murvel"));
}

// --- hooks, doctor, mcp, remove --------------------------------------------------

// Codex and Gemini read what setup wrote only after the user trusts the
// project (and, for Codex, each hook): every setup path says so, once.
TEST_F(SetupTest, TrustStepsAreToldOnceByEverySetupPath) {
  const std::string codex_project = "[projects.\"" + repo.root().string() + "\"] trust_level = \"trusted\"";
  const std::string codex_hooks = "approve them via /hooks";
  const std::string gemini = "\"" + repo.root().string() + "\": \"TRUST_FOLDER\" to ~/.gemini/trustedFolders.json";
  // Codex 0.171 has no --trust option: its first start asks both questions.
  const std::string codex_first_start = "start codex once in this project and answer its two questions";
  // What does not hold for Gemini, and what the user can do about it.
  const std::string gemini_limits = "no block or ask rule stops a Gemini shell command";
  const std::string gemini_gate = "the commit gate never runs for a commit Gemini makes";
  const std::string gemini_identity = "Set a repository-local identity (git config user.name";
  auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::size_t codex, gemini;
  };
  repo.write(".murvel/.platform/config.yaml", "agents: [codex, codex-cli, gemini]\n");
  const std::vector<Case> cases = {
      {"ensure codex", {"setup", "ensure", "--agent", "codex"}, 1, 0},
      {"ensure gemini", {"setup", "ensure", "--agent", "gemini-cli"}, 0, 1},
      {"ensure the saved agents", {"setup", "ensure"}, 1, 1},
      {"promptless setup", {"setup"}, 1, 1},
      {"setup hooks", {"setup", "hooks"}, 1, 1},
      {"ensure claude code", {"setup", "ensure", "--agent", "claude-code"}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_murvel(c.args, here());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(count(r.err, codex_project), c.codex) << r.err;
    EXPECT_EQ(count(r.err, codex_hooks), c.codex) << r.err;
    EXPECT_EQ(count(r.err, gemini), c.gemini) << r.err;
    EXPECT_EQ(count(r.err, codex_first_start), c.codex) << r.err;
    EXPECT_EQ(count(r.err, "--trust "), 0u) << r.err;
    for (const std::string* line : {&gemini_limits, &gemini_gate, &gemini_identity})
      EXPECT_EQ(count(r.err, *line), c.gemini) << *line << "\n" << r.err;
  }
  // What the trust unlocks: MURVEL_AGENT for Codex's shell commands. murvel's
  // MCP server is never trusted in Gemini: its write tools ask first.
  EXPECT_NE(repo.read(".codex/config.toml").find("[shell_environment_policy.set]\nMURVEL_AGENT = \"codex-cli\"\n"),
            std::string::npos);
  const Value gemini_settings = json::parse(repo.read(".gemini/settings.json"));
  EXPECT_EQ(gemini_settings.get("mcpServers")->get("murvel")->get("trust"), nullptr);
  const Value claude_settings = json::parse(repo.read(".claude/settings.json"));
  EXPECT_EQ(json::compact(*claude_settings.get("env")), R"({"MURVEL_AGENT":"claude-code"})");
}

// The blank lines a markdown formatter (prettier) puts into murvel's block:
// after the start marker and each heading, before and after each list, and
// before the end marker.
std::string reflowed_as_prettier_does(const std::string& md) {
  std::vector<std::string> lines = text::splitlines(md);
  std::string out;
  auto blank_before = [&] {
    if (!out.empty() && !text::ends_with(out, "\n\n")) out += "\n";
  };
  bool in_list = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const bool item = text::starts_with(line, "- ");
    if ((item && !in_list) || text::starts_with(line, "<!-- murvel-end") || text::starts_with(line, "#"))
      blank_before();
    if (!item && in_list && !line.empty()) blank_before();
    in_list = item;
    out += line + "\n";
    const bool next_blank = i + 1 == lines.size() || lines[i + 1].empty();
    if ((text::starts_with(line, "#") || text::starts_with(line, "<!-- murvel-start")) && !next_blank) out += "\n";
  }
  return out;
}

// A repository whose formatter covers `*.md` commits the instruction file as
// the formatter left it: `setup hooks` (local mode) and `setup ensure`
// (connected) leave a block that differs from murvel's only in blank lines as
// it is, so a fresh clone stays clean after setup.
TEST_F(SetupTest, AnInstructionFileAFormatterReflowedStaysAsCommitted) {
  struct Case {
    const char* name;
    std::string config;
    std::vector<std::string> argv;
  };
  const std::vector<Case> cases = {
      {"local, setup hooks", "agents: [claude-code]\n", {"setup", "hooks"}},
      {"connected, setup ensure",
       "agents: [claude-code]\nproject_id: 42\n",
       {"setup", "ensure", "--agent", "claude-code"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GitRepo r;
    r.write(".murvel/.platform/config.yaml", c.config);
    auto first = run_murvel(c.argv, at(r.root()));
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    const std::string written = r.read("CLAUDE.md");
    const std::string formatted = reflowed_as_prettier_does(written);
    ASSERT_NE(formatted, written);
    r.write("CLAUDE.md", formatted);
    r.commit_all("formatted");

    auto again = run_murvel(c.argv, at(r.root()));
    ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
    EXPECT_EQ(r.git({"status", "--porcelain", "--", "CLAUDE.md"}), "");
    EXPECT_EQ(r.read("CLAUDE.md"), formatted);

    // A block whose words changed is still written again, in murvel's form.
    r.write("CLAUDE.md", text::replace_all(formatted, "### Task Status", "### Task state"));
    ASSERT_EQ(run_murvel(c.argv, at(r.root())).exit_code, 0);
    EXPECT_EQ(r.read("CLAUDE.md"), written);
  }
}

TEST_F(SetupTest, HooksDoctorMcpRemove) {
  repo.write(".murvel/.platform/config.yaml", "agents: [claude-code\n");
  auto r = run_murvel({"setup", "hooks"}, here());
  EXPECT_EQ(r.exit_code, 1);  // a damaged configuration stops it
  EXPECT_NE(r.err.find("config.yaml"), std::string::npos) << r.err;
  EXPECT_FALSE(repo.exists("scripts"));

  repo.write("CLAUDE.md", "# notes\n");
  repo.write(".murvel/.platform/config.yaml", "harness: {loops: true}\n");
  stdfs::create_directories(repo.root() / "sub");
  r = run_murvel({"setup", "hooks"}, at(repo.root() / "sub"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Hooks installed"), std::string::npos);
  EXPECT_TRUE(config().contains("harness"));  // the other keys stay

  repo.write(".murvel/.platform/murvelrules.yaml", "{}\n");
  r = run_murvel({"setup", "doctor"}, here());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("5/5 passed"), std::string::npos) << r.out;

  TempDir outside;
  r = run_murvel({"setup", "doctor"}, at(outside.path()));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("not a git repository"), std::string::npos);

  stdfs::remove(repo.root() / ".mcp.json");
  r = run_murvel({"setup", "mcp"}, here());
  EXPECT_NE(r.out.find("MCP server installed in .mcp.json"), std::string::npos);
  r = run_murvel({"setup", "mcp"}, here());
  EXPECT_NE(r.err.find("MCP server already configured in .mcp.json"), std::string::npos);
  EXPECT_EQ(r.exit_code, 0);

  RunOptions declined = here();
  declined.input = "\n";
  r = run_murvel({"setup", "remove"}, declined);
  EXPECT_NE(r.out.find("Cancelled."), std::string::npos);
  EXPECT_TRUE(repo.exists(".murvel"));

  const std::string user_hook = "#!/bin/sh\necho mine\n";
  std::string pre = repo.read(".git/hooks/pre-commit");
  repo.write(".git/hooks/pre-commit", pre + "echo mine\n");
  r = run_murvel({"setup", "remove", "--yes"}, here());
  EXPECT_EQ(r.exit_code, 0);
  for (const char* line : {"Git hooks removed", "Leftover Entire install — none found",
                           "Agent session-start hooks removed", "MCP entries removed", ".murvel/ removed"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  EXPECT_FALSE(repo.exists(".murvel"));
  EXPECT_FALSE(repo.exists(".mcp.json"));
  EXPECT_FALSE(repo.exists(".claude/settings.json"));
  EXPECT_EQ(repo.read(".git/hooks/pre-commit"), user_hook);

  r = run_murvel({"setup", "remove", "--yes"}, here());
  EXPECT_NE(r.out.find(".murvel/ — not found"), std::string::npos) << r.out;
}

// What setup remove leaves unread (lefthook's configuration as a FIFO or
// beyond murvel's bound, a 1 GB hook lefthook moved aside) is named with the
// reason, on the line of its step, while the hooks are removed.
TEST_F(SetupTest, RemoveNamesWhatItLeavesUnreadAndWhy) {
  struct Case {
    const char* name;
    std::function<void(const GitRepo&)> arrange;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"lefthook.yml a FIFO",
       [](const GitRepo& r) { ASSERT_EQ(::mkfifo((r.root() / "lefthook.yml").c_str(), 0644), 0); },
       "○ lefthook commands — lefthook.yml left as it is: it is a FIFO, not a file"},
      {"lefthook.yml of 1 GB",
       [](const GitRepo& r) {
         r.write("lefthook.yml", "pre-commit:\n");
         stdfs::resize_file(r.root() / "lefthook.yml", std::uintmax_t{1} << 30);
       },
       "○ lefthook commands — lefthook.yml left as it is: it is larger than 4 MB"},
      {"post-commit.old of 1 GB",
       [](const GitRepo& r) {
         r.write(".git/hooks/post-commit.old", "#!/bin/sh\n");
         stdfs::resize_file(r.root() / ".git/hooks/post-commit.old", std::uintmax_t{1} << 30);
       },
       "● Git hooks removed · .git/hooks/post-commit.old left as it is (murvel's block may still be in it): it is "
       "larger than 64 MB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GitRepo fresh;
    ASSERT_EQ(run_murvel({"setup", "hooks"}, at(fresh.root())).exit_code, 0);
    c.arrange(fresh);
    auto r = run_murvel({"setup", "remove", "--yes"}, at(fresh.root()));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out << r.err;
    EXPECT_EQ((r.out + r.err).find("Refusing"), std::string::npos) << r.out << r.err;
    EXPECT_FALSE(fresh.exists(".git/hooks/pre-commit"));
  }
}

// The user's hooks that git did not run went aside as <hook>.murvel-off.
// Where lefthook's hooks stand at their names when murvel is removed, each
// goes where lefthook keeps the hooks it set aside, and the lines tell who
// set it aside: the post-commit hook, whose key murvel added to lefthook's
// configuration, is back at its name; the pre-commit hook, a key of the
// user's, waits as pre-commit.old for `lefthook uninstall`.
TEST_F(SetupTest, RemoveTellsWhereTheSwitchedOffHooksBesideLefthooksHooksWent) {
  repo.write("lefthook.yml", "pre-commit:\n  commands:\n    lint:\n      run: echo lint-ran\n");
  const stdfs::path hooks = repo.root() / ".git/hooks";
  const std::string mine = "#!/bin/sh\necho mine\nexit 1\n";
  for (const char* hook : {"pre-commit", "post-commit"}) {
    testing::write_file(hooks / hook, mine);
    ::chmod((hooks / hook).c_str(), 0640);
  }
  ASSERT_EQ(run_murvel({"setup", "hooks"}, here()).exit_code, 0);
  // What `lefthook install` does: each hook that is not its own goes aside
  // as <hook>.old, and its own takes the name.
  for (const char* hook : {"pre-commit", "commit-msg", "post-commit"}) {
    if (stdfs::exists(hooks / hook)) stdfs::rename(hooks / hook, hooks / (std::string(hook) + ".old"));
    testing::write_file(hooks / hook, std::string("#!/bin/sh\nlefthook run \"") + hook + "\" \"$@\"\n");
    ::chmod((hooks / hook).c_str(), 0755);
  }

  auto r = run_murvel({"setup", "remove", "--yes"}, here());
  EXPECT_EQ(r.exit_code, 0);
  for (const char* line :
       {"● Your own hook .git/hooks/post-commit put back · set aside by murvel as post-commit.murvel-off\n",
        "○ Your own hook .git/hooks/pre-commit — set aside by murvel as pre-commit.murvel-off, it waits as "
        "pre-commit.old beside lefthook's hook; lefthook uninstall puts it back\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  EXPECT_EQ(r.out.find("lefthook had set it aside"), std::string::npos) << r.out;
  EXPECT_EQ(repo.read(".git/hooks/post-commit"), mine);
  EXPECT_EQ(stdfs::status(hooks / "post-commit").permissions(),
            stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read);
  EXPECT_EQ(repo.read(".git/hooks/pre-commit.old"), mine);
}

TEST_F(SetupTest, RemoveDeletesALinkedMurvelAsALinkOnly) {
  TempDir elsewhere;
  testing::write_file(elsewhere / "keep.txt", "keep");
  stdfs::create_directory_symlink(elsewhere.path(), repo.root() / ".murvel");
  auto r = run_murvel({"setup", "remove", "--yes"}, here());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(repo.root() / ".murvel")));
  EXPECT_TRUE(stdfs::exists(elsewhere / "keep.txt"));
}

// Without a linked project the archive and the log are the records' only
// copy: the question names them, with how many, before it is asked.
TEST_F(SetupTest, RemoveNamesTheLocalRecordsItDeletesBeforeAsking) {
  const std::string commit_a(40, 'a'), commit_b(40, 'b');
  struct Case {
    std::string name;
    std::string config;
    std::vector<std::pair<std::string, std::string>> files;  // under .murvel/.platform
    std::string line;                                        // empty: none
  };
  const std::vector<Case> cases = {
      {"archive and log",
       "agents: [claude-code]\n",
       {{"attestations/" + commit_a + ".yaml", "summary: a\n"},
        {"attestations/" + commit_b + ".yaml", "summary: b\n"},
        {"attestations/" + commit_b + ".loop.yaml", "stage: done\n"},
        {"attestations/" + commit_b + ".ledger.jsonl", "{}\n"},
        {"log.jsonl", "{\"commit\": \"a\"}\n{\"commit\": \"b\"}\n{\"event\": \"attestation_skipped\"}"}},
       "This deletes 2 archived attestation(s) and the attestation log (3 lines), the only copy of these records"},
      {"log alone", "{}\n", {{"log.jsonl", "{\"commit\": \"a\"}\n"}}, "This deletes the attestation log (1 line), "},
      {"nothing recorded", "agents: [claude-code]\n", {}, ""},
      {"linked project", "project_id: 42\n", {{"attestations/" + commit_a + ".yaml", "summary: a\n"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GitRepo r;
    r.write(".murvel/.platform/config.yaml", c.config);
    for (const auto& [rel, content] : c.files) r.write(".murvel/.platform/" + rel, content);
    RunOptions declined = at(r.root());
    declined.input = "n\n";
    auto run = run_murvel({"setup", "remove"}, declined);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const std::string shown = run.out + run.err;
    const std::size_t question = shown.find(
        "This removes murvel's hooks, MCP entries, and .murvel/ config/cache from this repo (including any local "
        "memory/state — irreversible). Continue?");
    EXPECT_NE(question, std::string::npos) << shown;
    if (c.line.empty()) {
      EXPECT_EQ(shown.find("This deletes"), std::string::npos) << shown;
    } else {
      EXPECT_LT(shown.find(c.line), question) << shown;
    }
    EXPECT_NE(shown.find("Cancelled."), std::string::npos);
    EXPECT_TRUE(r.exists(".murvel/.platform/config.yaml"));
  }
}

// --- auth and project against the fake cloud ---------------------------------------

class CloudSetupTest : public SetupTest {
 protected:
  CloudSetupTest() {
    cloud.set_api_key("sk-good");
    cloud.set_resource("GET /api/agent/projects",
                       List{Dict{{"id", 42}, {"title", "Demo"}, {"description", std::string(61, 'd')}}});
  }
  RunOptions cloud_env(const stdfs::path& dir) {
    RunOptions o = at(dir);
    o.env["MURVEL_API_URL"] = cloud.url();
    return o;
  }
  FakeCloud cloud;
};

TEST_F(CloudSetupTest, AuthVerifiesThenSaves) {
  settings::save_config(Dict{{"projects", Dict{{"/x", "1"}}}});
  auto r = run_murvel({"setup", "auth", "sk-bad"}, cloud_env(repo.root()));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("API key verification failed — "), std::string::npos);
  EXPECT_FALSE(global().contains("api_key"));

  RunOptions o = cloud_env(repo.root());
  o.input = "sk-good\n";
  r = run_murvel({"setup", "auth", "-"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("API key verified and saved to global config"), std::string::npos);
  EXPECT_EQ(r.out.find("sk-good"), std::string::npos);
  Dict g = global();
  EXPECT_EQ(g.get("api_key")->as_str(), "sk-good");
  EXPECT_EQ(g.get("api_url")->as_str(), cloud.url());
  EXPECT_TRUE(g.contains("projects"));
  struct stat st {};
  ASSERT_EQ(::stat(settings::get_config_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CloudSetupTest, AuthRefusesARepositoryChosenUrlWithoutATerminal) {
  repo.write(".murvel/.platform/config.yaml", "api_url: " + cloud.url() + "\n");
  auto r = run_murvel({"setup", "auth", "sk-good"}, at(repo.root()));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Not sending your API key to a server the repository chose"), std::string::npos) << r.err;
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_FALSE(global().contains("api_key"));
}

TEST_F(CloudSetupTest, ProjectLinkAndList) {
  auto r = run_murvel({"setup", "project", "42"}, at(repo.root()));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("No API key found"), std::string::npos);

  RunOptions o = cloud_env(repo.root());
  o.env["MURVEL_API_KEY"] = "sk-good";
  repo.write(".murvel", R"({"project_name": "old"})");  // the oldest layout: a plain file
  r = run_murvel({"setup", "project", "42"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Linked to project 42"), std::string::npos);
  Dict c = config();
  EXPECT_TRUE(c.get("project_id")->is_int());
  EXPECT_EQ(c.get("api_key_env")->as_str(), "MURVEL_API_KEY");
  EXPECT_EQ(c.get("project_name")->as_str(), "old");
  const Dict g = global();
  EXPECT_EQ(g.get("projects")->get(repo.root().string())->as_str(), "42");

  r = run_murvel({"setup", "project", "--check-access"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Accessible Projects"), std::string::npos);
  EXPECT_NE(r.out.find(std::string(57, 'd') + "..."), std::string::npos) << r.out;
}

// --- the wizard in a terminal -------------------------------------------------------

class WizardTest : public CloudSetupTest {
 protected:
  WizardTest() {
    repo.write("CLAUDE.md", "# notes\n");
    cloud.set_resource(
        "/api/auth/device/init",
        Dict{{"device_code", "dev-secret"}, {"user_code", "WXYZ-1234"}, {"interval", 1}, {"expires_in", 60}});
    cloud.set_resource("/api/auth/device/token", Dict{{"api_key", "sk-good"}, {"user_email", "dev@example.com"}});
  }
  testing::TerminalResult wizard(const std::vector<testing::Turn>& dialogue, RunOptions o) {
    // No styling on the terminal, and an npx that fails at once: tests never
    // download the skills package.
    testing::write_file(bin / "npx", "#!/bin/sh\nexit 1\n");
    stdfs::permissions(bin / "npx", stdfs::perms::owner_all);
    o.env["NO_COLOR"] = "1";
    o.env["PATH"] = bin.path().string() + ":" + std::getenv("PATH");
    return testing::run_murvel_in_terminal({"setup"}, dialogue, o);
  }
  TempDir bin;
  // The questions after the project step, all answered with the default.
  std::vector<testing::Turn> install_turns() {
    return {{"Select a project", "1"},
            {"Enable murvel commit hooks?", ""},
            {"Which agents?", ""},
            {"Enable murvel MCP server?", ""}};
  }
};

TEST_F(WizardTest, KeyFromTheEnvironment) {
  RunOptions o = cloud_env(repo.root());
  o.env["MURVEL_API_KEY"] = "sk-good";
  auto r = wizard(install_turns(), o);
  ASSERT_TRUE(r.completed) << r.output;
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("API key · from MURVEL_API_KEY"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Project linked · Demo (42)"), std::string::npos);
  EXPECT_NE(r.output.find("Hooks installed"), std::string::npos);
  EXPECT_NE(r.output.find("Ready"), std::string::npos);
  const Dict c = config();
  EXPECT_EQ(json::compact(*c.get("project_id")), "42");
  const Dict g = global();
  EXPECT_EQ(g.get("api_key")->as_str(), "sk-good");
  EXPECT_TRUE(repo.exists(".git/hooks/pre-commit"));
}

TEST_F(WizardTest, ClonedProjectRunsTheBootstrapAndGoesOnWhenItFails) {
  // The fake cloud's API port speaks no WebSocket: the bootstrap fails, the
  // wizard says so and still finishes.
  cloud.set_resource("GET /api/agent/projects",
                     List{Dict{{"id", 42}, {"title", "Demo"}, {"clone_context", Dict{{"source_project_id", 7}}}}});
  RunOptions o = cloud_env(repo.root());
  o.env["MURVEL_API_KEY"] = "sk-good";
  auto r = wizard(install_turns(), o);
  ASSERT_TRUE(r.completed) << r.output;
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("Running bootstrap to reconcile cloned state"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("failed — run murvel state bootstrap to retry"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Ready"), std::string::npos);
}

TEST_F(WizardTest, PastedKey) {
  std::vector<testing::Turn> turns = {{"Connect this repo", "y"}, {"Enter your murvel API key", "sk-good"}};
  for (const auto& t : install_turns()) turns.push_back(t);
  auto r = wizard(turns, cloud_env(repo.root()));
  ASSERT_TRUE(r.completed) << r.output;
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output.find("sk-good"), std::string::npos);  // never echoed
  const Dict g = global();
  EXPECT_EQ(g.get("api_key")->as_str(), "sk-good");
}

// The browser sign-in, answered one question at a time or with all three
// answers typed ahead at once: a line typed before the hidden key prompt
// shows is read, not flushed away when echo goes off.
class BrowserSignInTest : public WizardTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BrowserSignInTest, SignsInAndSavesTheKey) {
  std::vector<testing::Turn> turns;
  if (GetParam()) turns = {{"Connect this repo", "\n\ny"}};
  else turns = {{"Connect this repo", ""}, {"Enter your murvel API key", ""}, {"Sign in via your browser now?", "y"}};
  for (const auto& t : install_turns()) turns.push_back(t);
  auto r = wizard(turns, cloud_env(repo.root()));
  ASSERT_TRUE(r.completed) << r.output;
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("Could not open browser automatically."), std::string::npos);
  EXPECT_NE(r.output.find("WXYZ-1234"), std::string::npos);
  EXPECT_NE(r.output.find("Signed in · dev@example.com"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("API key · via browser sign-in"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Answers, BrowserSignInTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "TypedAhead" : "OneByOne";
                         });

// A dialogue that stops short leaves murvel waiting for an answer: the run
// ends at its deadline with murvel killed, never waited for without end.
TEST_F(WizardTest, UnansweredQuestionEndsTheRunAtTheDeadline) {
  RunOptions o = at(repo.root());
  o.timeout_ms = 3000;
  auto r = wizard({{"Connect this repo", "n"}}, o);
  EXPECT_FALSE(r.completed);
  EXPECT_NE(r.output.find("Path to your architecture docs"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("murvel still running at the deadline"), std::string::npos) << r.output;
}

// Ctrl+D (end of input) and Ctrl+C at every kind of question of the wizard:
// a yes/no question, the hidden key prompt, a path, the numbered project
// menu and the agent list. End of input ends the run with "Aborted!" and exit
// 1; the wizard sets no interrupt handler, so Ctrl+C ends murvel by the
// signal. Neither may end it with an abort (the project menu's error path
// runs through a function g++ splits into a hot and a cold part).
TEST_F(WizardTest, EndOfInputAndInterruptAtEveryKindOfQuestion) {
  cloud.set_resource("GET /api/agent/projects",
                     List{Dict{{"id", 42}, {"title", "Demo"}}, Dict{{"id", 43}, {"title", "Other"}}});
  struct Case {
    const char* kind;
    std::vector<testing::Turn> before;  // the answers up to the question
    std::string question;
    bool key_in_environment;
  };
  const std::vector<Case> cases = {
      {"yes/no", {}, "Connect this repo", false},
      {"hidden key", {{"Connect this repo", "y"}}, "Enter your murvel API key", false},
      {"path", {{"Connect this repo", "n"}}, "Path to your architecture docs", false},
      {"numbered menu", {}, "Select a project (number)", true},
      {"agent list", {{"Select a project", "1"}, {"Enable murvel commit hooks?", ""}}, "Which agents?", true},
  };
  for (const Case& c : cases) {
    for (const char* key : {"\x04", "\x03"}) {
      const bool interrupt = std::string(key) == "\x03";
      SCOPED_TRACE(std::string(c.kind) + (interrupt ? ", Ctrl+C" : ", Ctrl+D"));
      GitRepo fresh;
      fresh.write("CLAUDE.md", "# notes\n");
      RunOptions o = cloud_env(fresh.root());
      if (c.key_in_environment) o.env["MURVEL_API_KEY"] = "sk-good";
      std::vector<testing::Turn> turns = c.before;
      turns.push_back({c.question, key});
      auto r = wizard(turns, o);
      ASSERT_TRUE(r.completed) << r.output;
      if (interrupt) {
        EXPECT_EQ(r.signal, SIGINT) << r.output;
      } else {
        EXPECT_EQ(r.signal, 0) << r.output;
        EXPECT_EQ(r.exit_code, 1) << r.output;
        EXPECT_NE(r.output.find("Aborted!"), std::string::npos) << r.output;
      }
    }
  }
}

TEST_F(WizardTest, LocalOnlyMode) {
  auto r = wizard({{"Connect this repo", "n"},
                   {"Path to your architecture docs", "CLAUDE.md"},
                   {"Path to your rules/constraints docs", ""},
                   {"Enable murvel commit hooks?", "n"},
                   {"Enable murvel MCP server?", "n"}},
                  at(repo.root()));
  ASSERT_TRUE(r.completed) << r.output;
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("Hooks — run murvel setup hooks later"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("murvel setup auth <key>"), std::string::npos);
  Dict c = config();
  EXPECT_TRUE(c.get("project_id")->is_none());
  EXPECT_EQ(c.get("local_arch_path")->as_str(), (repo.root() / "CLAUDE.md").string());
  EXPECT_TRUE(cloud.requests().empty());
}

// A local setup with the hooks: the instruction block it seeds is the one
// every later `setup hooks` writes (the session-start hook gives the rules,
// so no `murvel rules show` line), and the platform skills line says why
// npx, which is there, brought nothing in.
TEST_F(WizardTest, LocalSetupWritesTheInstructionFileOnceAndSaysWhySkillsAreMissing) {
  TempDir open;
  const stdfs::path shared = open / "shared";
  stdfs::create_directory(shared);
  stdfs::permissions(shared, stdfs::perms::all);  // anyone may write it
  RunOptions o = at(repo.root());
  o.env["XDG_CACHE_HOME"] = (shared / "cache").string();
  auto r = wizard({{"Connect this repo", "n"},
                   {"Path to your architecture docs", ""},
                   {"Path to your rules/constraints docs", ""},
                   {"Enable murvel commit hooks?", ""},
                   {"Which agents?", "1"},
                   {"Enable murvel MCP server?", "n"}},
                  o);
  ASSERT_TRUE(r.completed) << r.output;
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output.find("needs Node"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Platform skills — not installed: npx was not run: "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("(on the way to its scratch folder) can be written by other users"), std::string::npos)
      << r.output;

  const std::string written = repo.read("CLAUDE.md");
  EXPECT_NE(written.find("murvel memory show"), std::string::npos) << written;
  EXPECT_EQ(written.find("`murvel rules show` —"), std::string::npos) << written;
  auto hooks = run_murvel({"setup", "hooks"}, o);
  ASSERT_EQ(hooks.exit_code, 0) << hooks.out << hooks.err;
  EXPECT_EQ(repo.read("CLAUDE.md"), written);
}

TEST_F(WizardTest, UpgradeKeepsTheLinkAndRefreshesWithoutQuestions) {
  repo.write(".murvel/.platform/config.yaml", "project_id: 42\nagents: [claude-code]\nharness: {loops: false}\n");
  RunOptions o = cloud_env(repo.root());
  o.env["MURVEL_API_KEY"] = "sk-good";
  auto r = wizard({{"Found existing project: Demo (42). Keep and refresh hooks + MCP?", ""}}, o);
  ASSERT_TRUE(r.completed) << r.output;
  EXPECT_EQ(r.exit_code, 0) << r.output;
  for (const char* line : {"Config updated", "Hooks refreshed", "MCP server · already configured"})
    EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
  EXPECT_EQ(r.output.find("Enable murvel commit hooks?"), std::string::npos);
  Dict c = config();
  EXPECT_EQ(c.get("project_name")->as_str(), "Demo");
  EXPECT_TRUE(c.contains("harness"));  // an upgrade keeps the other keys
}

TEST_F(WizardTest, RepositoryChosenUrlNeedsConsent) {
  repo.write(".murvel/.platform/config.yaml", "api_url: " + cloud.url() + "\n");
  auto r = wizard({{"Connect this repo", "y"},
                   {"Enter your murvel API key", "sk-good"},
                   {"Send your API key to " + cloud.url() + "?", "n"}},
                  at(repo.root()));
  ASSERT_TRUE(r.completed) << r.output;
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_FALSE(global().contains("api_key"));
}

}  // namespace
}  // namespace murvel::commands::setup
