// Who made a commit, as its record names it: the step that wrote or gated its
// attestation knows the session it runs in; a sync that files it later, from
// another agent's session, does not. Through real git, with git's hooks off
// for the agent's commits (as an agent whose shell runs none), and the
// shipped murvel.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "commands/gate_fixtures.hpp"
#include "murvel/agents/claude_code.hpp"
#include "murvel/core/yaml.hpp"

using murvel::Value;
using murvel::testing::archive_of;
using murvel::testing::GateRepo;
using murvel::testing::head_of;
using murvel::testing::TempDir;
using murvel::testing::ToolPath;

namespace {

bool maker_has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// An attestation as an agent writes the file itself: no field names who
// makes the commit.
void write_unnamed_attestation(const GateRepo& g, const std::string& hash) {
  g.repo.write(".murvel/.commit-attestation.yaml",
               "---\nstaged_diff_hash: " + hash +
                   "\ntimestamp: \"2026-02-11T12:00:00Z\"\nagent_model: gemini-2.5-pro\nprovenance:\n  type: ad-hoc\n"
                   "task_type: feature\nrules:\n  checked: true\nchanges:\n  architecture: {changed: false}\n"
                   "  data_model: {changed: false}\n  data_flows: {changed: false}\n  rules: {changed: false}\n"
                   "  capabilities: {changed: false}\n  surface_area: {changed: false}\n"
                   "  external_services: {changed: false}\n  tech_stack: {changed: false}\nsummary: By the agent.\n"
                   "---\n");
}

std::string maker_field(const Value& archive, const char* key) {
  const Value* v = archive.get(key);
  return v ? v->to_text() : "(none)";
}

}  // namespace

// A Gemini CLI session (its shells carry GEMINI_CLI=1, its git runs no
// hooks) commits and leaves the sync out; Claude Code's next session start
// files the commit. The record names Gemini CLI where the attestation's
// writer or gate knew it, and no agent where neither ran in Gemini's
// session: never the session that filed it.
TEST(MakerRecords, AGeminiCommitFiledByAClaudeSessionStartIsNeverNamedClaudeCode) {
  struct Case {
    const char* name;
    // Writes the attestation of what is staged, in Gemini's session.
    void (*attest)(const GateRepo&, const std::map<std::string, std::string>& gemini);
    const char* agent;
    const char* provider;
  };
  const std::vector<Case> cases = {
      {"written with murvel attest",
       [](const GateRepo& g, const std::map<std::string, std::string>& gemini) {
         auto r = g.murvel({"attest", "--staged-diff-hash", g.staged_hash(), "--model", "gemini-2.5-pro", "--summary",
                            "By the agent.", "--no-verify"},
                           gemini);
         ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
       },
       "gemini-cli", "google"},
      {"written by the agent, gated by murvel check",
       [](const GateRepo& g, const std::map<std::string, std::string>& gemini) {
         write_unnamed_attestation(g, g.staged_hash());
         auto r = g.murvel({"check"}, gemini);
         ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
       },
       "gemini-cli", "google"},
      {"written by the agent, never gated",
       [](const GateRepo& g, const std::map<std::string, std::string>&) {
         write_unnamed_attestation(g, g.staged_hash());
       },
       "(none)", "(none)"},
  };
  const std::map<std::string, std::string> gemini = {{"GEMINI_CLI", "1"}};
  const std::map<std::string, std::string> claude = {{"CLAUDECODE", "1"},
                                                     {"CLAUDE_CODE_SESSION_ID", "claude-session-1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GateRepo g;
    g.install_hooks();
    ToolPath path(true);
    TempDir no_hooks;
    g.stage("notes.txt", "by the agent\n");
    c.attest(g, gemini);
    if (::testing::Test::HasFatalFailure()) return;
    auto made =
        g.run({"git", "-c", "core.hooksPath=" + no_hooks.path().string(), "commit", "-q", "-m", "notes"}, path, gemini);
    ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
    const std::string commit = head_of(g);
    ASSERT_FALSE(g.repo.exists(archive_of(commit))) << "a hook ran";

    auto start = g.murvel({"sync", "--session-start"}, claude);
    ASSERT_EQ(start.exit_code, 0) << start.out << start.err;
    ASSERT_TRUE(g.repo.exists(archive_of(commit))) << start.out << start.err;
    const Value archive = murvel::yaml::load(g.repo.read(archive_of(commit)));
    ASSERT_TRUE(archive.is_dict());
    EXPECT_EQ(maker_field(archive, "agent"), c.agent);
    EXPECT_EQ(maker_field(archive, "agent_provider"), c.provider);
    // Nothing of the filing session's either.
    EXPECT_FALSE(maker_has(g.repo.read(archive_of(commit)), "claude")) << g.repo.read(archive_of(commit));
    EXPECT_EQ(archive.get("telemetry"), nullptr);
    // The git identity still names the developer.
    EXPECT_EQ(maker_field(*archive.get("developer"), "git_author_name"), "Test User");
  }
}

// Through the installed hooks, the gate names the agent of the session that
// commits in what it lets through, so that the record names it whoever files
// it; a commit made outside any agent's session names none.
TEST(MakerRecords, TheGateNamesTheCommittingSessionsAgent) {
  for (const bool in_gemini : {true, false}) {
    SCOPED_TRACE(in_gemini ? "in Gemini CLI's session" : "in a terminal");
    GateRepo g;
    g.install_hooks();
    ToolPath path(true);
    g.stage("notes.txt", "by the agent\n");
    write_unnamed_attestation(g, g.staged_hash());
    std::map<std::string, std::string> env;
    if (in_gemini) env["GEMINI_CLI"] = "1";
    auto made = g.commit(path, env);
    ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
    const std::string commit = head_of(g);
    ASSERT_TRUE(g.repo.exists(archive_of(commit))) << made.out << made.err;
    const Value archive = murvel::yaml::load(g.repo.read(archive_of(commit)));
    EXPECT_EQ(maker_field(archive, "agent"), in_gemini ? "gemini-cli" : "(none)");
    EXPECT_FALSE(g.repo.exists(".murvel/.commit-attestation.yaml"));
  }
}

namespace {

// Two sessions of one agent open in the repository, each with its own store
// file: `older` the session that commits, `newer` the busier one. Each is
// told apart in the record by its token count.
struct TwoSessions {
  const char* agent;
  std::map<std::string, std::string> shell;  // the variables its shells carry, without the session id
  const char* session_variable;
  const char* older;
  const char* newer;
  // Writes the session `id` of the repository at `root` with `output` tokens, `age` seconds old.
  void (*write)(const std::filesystem::path& home, const std::filesystem::path& root, const std::string& id, int output,
                int age);
};

void age(const std::filesystem::path& path, int seconds) {
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(seconds));
}

void write_claude_session(const std::filesystem::path& home, const std::filesystem::path& root, const std::string& id,
                          int output, int seconds) {
  const std::filesystem::path path =
      home / ".claude" / "projects" / murvel::claude_code::detail::project_key(root.string()) / (id + ".jsonl");
  murvel::testing::write_file(
      path, "{\"type\":\"user\",\"cwd\":\"" + root.string() +
                "\"}\n{\"type\":\"assistant\",\"message\":{\"model\":\"claude-opus-4-7\",\"usage\":{\"input_tokens\":1,"
                "\"cache_creation_input_tokens\":0,\"cache_read_input_tokens\":0,\"output_tokens\":" +
                std::to_string(output) + "},\"content\":[]}}\n");
  age(path, seconds);
}

void write_codex_session(const std::filesystem::path& home, const std::filesystem::path& root, const std::string& id,
                         int output, int seconds) {
  murvel::testing::write_file(home / ".codex" / "config.toml", "");
  const std::filesystem::path path =
      home / ".codex" / "sessions" / "2026" / "01" / "02" / ("rollout-2026-01-02T10-00-00-" + id + ".jsonl");
  murvel::testing::write_file(
      path, "{\"timestamp\":\"2026-01-02T10:00:00Z\",\"type\":\"session_meta\",\"payload\":{\"id\":\"" + id +
                "\",\"cwd\":\"" + root.string() +
                "\",\"cli_version\":\"0.50.0\"}}\n{\"timestamp\":\"2026-01-02T10:00:01Z\",\"type\":\"event_msg\","
                "\"payload\":{\"type\":\"token_count\",\"info\":{\"total_token_usage\":{\"input_tokens\":10,"
                "\"cached_input_tokens\":0,\"output_tokens\":" +
                std::to_string(output) + "}}}}\n");
  age(path, seconds);
}

std::string output_tokens(const Value& archive) {
  const Value* telemetry = archive.get("telemetry");
  if (!telemetry || !telemetry->get("tokens")) return "(none)";
  const Value* output = telemetry->get("tokens")->get("output");
  return output ? output->to_text() : "(none)";
}

}  // namespace

// Two sessions of one agent in one repository: the one that commits is the
// older; the newer is busier. The record names the committing session, as
// its shell's own variable says, with that session's telemetry; a shell that
// names no session gives a record naming none (not the other session's).
TEST(MakerRecords, TheSessionIsTheOneWhoseShellCommits) {
  const std::vector<TwoSessions> agents = {
      {"claude-code",
       {{"CLAUDECODE", "1"}},
       "CLAUDE_CODE_SESSION_ID",
       "00000000-0000-4000-8000-00000000000a",
       "00000000-0000-4000-8000-00000000000b",
       write_claude_session},
      {"codex-cli",
       {{"CODEX_CLI_SESSION", "1"}},
       "CODEX_THREAD_ID",
       "019a0000-0000-7000-8000-00000000000a",
       "019a0000-0000-7000-8000-00000000000b",
       write_codex_session},
  };
  for (const TwoSessions& a : agents) {
    for (const bool named : {true, false}) {
      SCOPED_TRACE(std::string(a.agent) + (named ? ", the shell names its session" : ", the shell names none"));
      GateRepo g;
      g.install_hooks();
      ToolPath path(true);
      const std::filesystem::path home = std::getenv("HOME");
      const std::filesystem::path root = std::filesystem::canonical(g.root());
      a.write(home, root, a.older, 7, 600);
      a.write(home, root, a.newer, 99, 0);
      g.stage("notes.txt", "by the agent\n");
      write_unnamed_attestation(g, g.staged_hash());
      std::map<std::string, std::string> env = a.shell;
      if (named) env[a.session_variable] = a.older;
      auto made = g.commit(path, env);
      ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
      const std::string commit = head_of(g);
      ASSERT_TRUE(g.repo.exists(archive_of(commit))) << made.out << made.err;
      const std::string text = g.repo.read(archive_of(commit));
      const Value archive = murvel::yaml::load(text);
      EXPECT_EQ(maker_field(archive, "agent"), a.agent);
      EXPECT_EQ(maker_field(archive, "agent_session_id"), named ? a.older : "(none)") << text;
      EXPECT_EQ(output_tokens(archive), named ? "7" : "(none)") << text;
      EXPECT_FALSE(maker_has(text, a.newer)) << text;
    }
  }
}
