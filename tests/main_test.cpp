/*
 * Runs murvel through run_murvel and checks its exit code, stdout and stderr, mostly against exact
 * text. The first two tests need only arguments and an environment: version and help go to stdout
 * with 0, usage errors to stderr with 2. The last one stages and attests a change in a fixture
 * repository, plants a session transcript, commits, runs the post-commit sync and looks for the
 * counted command in the archived attestation.
 */
#include <gtest/gtest.h>

#include "commands/gate_fixtures.hpp"
#include "murvel/agents/claude_code.hpp"
#include "murvel/commands/command_table.hpp"
#include "murvel/core/text.hpp"
#include "support/testing.hpp"

namespace murvel {
namespace {

using testing::run_murvel;

TEST(Main, VersionAndHelp) {
  auto version = run_murvel({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, std::string("murvel, version ") + MURVEL_VERSION + "\n");
  EXPECT_EQ(version.err, "");

  auto help = run_murvel({"--help"}, {.env = {{"COLUMNS", "80"}}});
  EXPECT_EQ(help.exit_code, 0);
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(help.out.rfind("Usage: murvel [OPTIONS] COMMAND [ARGS]...\n\n", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("  --version  Show the version and exit.\n"), std::string::npos) << help.out;
  // Every listed row of the command table appears, hidden ones do not.
  for (const auto& row : commands::command_table()) {
    // The newline, indent and trailing space match a whole name at the start of a row, so a longer
    // name or a mention in a description does not count.
    bool listed = help.out.find("\n  " + std::string(row.name) + " ") != std::string::npos;
    EXPECT_EQ(listed, !row.hidden) << row.name;
  }
}

TEST(Main, UsageErrorsExitTwo) {
  struct Case {
    std::vector<std::string> argv;
    std::string err;
  };
  const Case cases[] = {
      {{"no-such-command"},
       "Usage: murvel [OPTIONS] COMMAND [ARGS]...\nTry 'murvel --help' for help.\n\n"
       "Error: No such command 'no-such-command'.\n"},
      {{"--verison"},
       "Usage: murvel [OPTIONS] COMMAND [ARGS]...\nTry 'murvel --help' for help.\n\n"
       "Error: No such option '--verison'. Did you mean '--version'?\n"},
      {{"--version=2"}, "Error: Option '--version' does not take a value.\n"},
  };
  for (const auto& c : cases) {
    auto r = run_murvel(c.argv);
    EXPECT_EQ(r.exit_code, 2) << c.argv[0];
    EXPECT_EQ(r.out, "") << c.argv[0];
    EXPECT_EQ(r.err, c.err) << c.argv[0];
  }
  // Without any argument the help goes to stderr.
  auto bare = run_murvel({});
  EXPECT_EQ(bare.exit_code, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_EQ(bare.err.rfind("Usage: murvel [OPTIONS] COMMAND [ARGS]...\n", 0), 0u) << bare.err;
}

}  // namespace
// The entry point hands the agents' telemetry its whole command tree: a
// session's call of `murvel loop gate` is counted under that path, which the
// static fallback list (top-level names, no "loop") does not know.
TEST(Main, TelemetryKnowsEveryCommandPath) {
  testing::GateRepo g;
  const std::string session = "0badc0de-0000-4000-8000-00000000000a";
  const std::string project = claude_code::detail::project_key(g.root().string());
  // The assistant line holds a single Bash call, which is the 1 expected in the archive.
  testing::write_file(
      g.repo.home() / ".claude" / "projects" / project / (session + ".jsonl"),
      R"({"type":"user","cwd":")" + g.root().string() + "\"}\n" +
          R"({"type":"assistant","message":{"model":"m","usage":{"input_tokens":3,"output_tokens":7},)"
          R"("content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"murvel loop gate"}}]}})"
          "\n");
  g.stage("a.txt", "a\n");
  // Staging comes first because the attestation carries the hash of what is staged.
  g.write_attestation(g.staged_hash());
  // The attestation must name the same session as the transcript's file name and MURVEL_SESSION_ID
  // below.
  g.repo.write(".murvel/.commit-attestation.yaml",
               text::replace_all(g.repo.read(".murvel/.commit-attestation.yaml"), "session-1", session));
  // With this hooksPath git finds no hooks, so the sync runs only by the explicit call that
  // follows.
  g.repo.git({"-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", "change"});
  auto r = g.murvel({"sync", "--hook-post-commit"}, {{"MURVEL_AGENT", "claude-code"}, {"MURVEL_SESSION_ID", session}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string archived = g.repo.read(".murvel/.platform/attestations/" + text::strip(g.head()) + ".yaml");
  EXPECT_NE(archived.find("murvel:cli:loop gate: 1"), std::string::npos) << archived;
}

}  // namespace murvel
