// `murvel loop start|advance|status|release|report` end to end with real
// ledger and loop-state files.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "murvel/commands/loop.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/services/ledger_chain.hpp"
#include "murvel/services/loop.hpp"
#include "support/testing.hpp"

namespace stdfs = std::filesystem;
using murvel::Dict;
using murvel::Value;
using murvel::testing::GitRepo;
using murvel::testing::run_murvel;
using murvel::testing::RunOptions;
using murvel::testing::ScopedCwd;

namespace {

bool loop_has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// GoogleTest builds a new fixture object for each test, so each one works in a repository of its
// own. Tests drive the command through `run`, or call the services in-process to prepare state
// that the command then reads back.
class LoopCli : public ::testing::Test {
 protected:
  GitRepo repo;

  murvel::process::Result run(std::vector<std::string> args, const std::string& input = "",
                              std::map<std::string, std::string> env = {}) {
    // `args` is taken by value so that the subcommand can be put in front: {"status", "--json"}
    // runs as `loop status --json` in the repository root. Commands outside `loop` therefore can't
    // go through this helper.
    args.insert(args.begin(), "loop");
    RunOptions options;
    options.cwd = repo.root();
    options.input = input;
    options.env = std::move(env);
    return run_murvel(args, options);
  }
};

const std::string kFixedTail =
    "workflow: use `murvel loop` to start, move, or inspect work; use `murvel ledger mark` to record completed "
    "evidence.\n"
    "resume: continue the current loop. Record each milestone WHEN it happens, not batched at the end:\n"
    "  `murvel ledger mark <kind> --evidence k=v` \u2014 the timestamps are the process evidence a human reviews.\n"
    "Before committing: a clean review round, tests-run, and dod-checked are expected in this ledger.\n";

}  // namespace

TEST_F(LoopCli, StartAndAdvanceThroughTheStages) {
  // Besides creating the state in the spec phase, this binds the change: the later `advance` calls
  // that give no --slug resolve to my-change.
  auto started = run({"start", "my-change"});
  EXPECT_EQ(started.exit_code, 0);
  EXPECT_TRUE(loop_has(started.out, "loop started: my-change (phase: spec)")) << started.out;

  auto invalid = run({"start", "My Change"});
  EXPECT_EQ(invalid.exit_code, 1);
  EXPECT_TRUE(loop_has(invalid.err, "invalid slug: 'My Change'")) << invalid.err;
  EXPECT_FALSE(repo.exists(".murvel/.platform/loop/My Change.yaml"));

  // The count is of task lines, not of waves or open tasks: W1-T1 (ticked), W1-T2 and W2-T1 give
  // waves=3, though there are two wave prefixes and two open boxes.
  repo.write("tasks.md", "- [x] **W1-T1** login form\n- [ ] **W1-T2** session cookie\n- [ ] **W2-T1** logout\n");
  auto waves = run({"advance", "--to", "implement", "--waves-from", "tasks.md"});
  EXPECT_EQ(waves.exit_code, 0) << waves.err;
  EXPECT_TRUE(loop_has(waves.out, "[my-change] loop=implement waves=3")) << waves.out;

  // The file exists but lists no tasks, which is a failure (exit 1) rather than a count of zero.
  // The total stored before survives it: the later advance to review still prints waves=3.
  repo.write("empty.md", "nothing here\n");
  auto none = run({"advance", "--to", "review", "--waves-from", "empty.md"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_TRUE(loop_has(none.err, "no wave tasks found in empty.md")) << none.err;

  // Exit 2 marks arguments that can't be accepted, here an unknown stage and a file that isn't
  // there; exit 1 marks a well-formed request that the present state can't satisfy, such as a slug
  // without loop state.
  EXPECT_EQ(run({"advance", "--to", "deploy"}).exit_code, 2);
  EXPECT_EQ(run({"advance", "--waves-from", "missing.md"}).exit_code, 2);
  auto no_state = run({"advance", "--slug", "x", "--to", "implement"});
  EXPECT_EQ(no_state.exit_code, 1);
  EXPECT_TRUE(loop_has(no_state.err, "no loop state for 'x' \u2014 run `murvel loop start x` first")) << no_state.err;

  EXPECT_TRUE(loop_has(run({"advance", "--to", "review"}).out, "[my-change] loop=review waves=3"));
  // Starting an existing change resumes it without a reset: the phase printed is review, where the
  // previous line left it, not spec.
  EXPECT_TRUE(loop_has(run({"start", "my-change"}).out, "loop started: my-change (phase: review)"));
}

TEST_F(LoopCli, StatusBriefAndJson) {
  {
    ScopedCwd cwd(repo.root());
    murvel::loop::start(repo.root(), "fix");
    murvel::loop::advance(repo.root(), "fix", {.to = "implement"});
    repo.write("tasks.md", "- [x] **W1-T1** a\n- [ ] **W1-T2** b\n- [ ] **W2-T1** c\n");
    // Only the wave source is given, so the stage must stay where it was: the brief below still
    // says loop=implement.
    murvel::loop::advance(repo.root(), "fix", {.waves_from = repo.root() / "tasks.md"});
    murvel::ledger::mark_milestone(repo.root(), "fix", "tests-run",
                                   {.evidence = Dict{{"cmd", "make test"}, {"exit", 0}}});
    murvel::ledger::mark_milestone(repo.root(), "fix", "spec-approved");
    murvel::ledger::mark_milestone(repo.root(), "fix", "dod-checked");
  }
  repo.write(".murvel/changes/fix/proposal.md", "x\n");
  // The whole text is compared, not fragments. One of the three task lines is ticked, hence 1/3,
  // and the next task is the first unticked one in file order, W1-T2. No review round was
  // recorded, hence round 0.
  const std::string brief =
      "[murvel loop] slug=fix loop=implement\n"
      "milestones: spec-approved \u2713  review-clean \u00b7  tests-run \u2713(exit 0)  dod-checked \u2713  sealed "
      "\u00b7\n"
      "waves: 1/3 verified (next: W1-T2)\n"
      "review: round 0, not clean\n"
      "spec: .murvel/changes/fix/\n" +
      kFixedTail;
  EXPECT_EQ(run({"status"}).out, brief);
  EXPECT_EQ(run({"status", "--brief", "--json"}).out, brief);  // --brief wins over --json

  Value status = murvel::json::parse(run({"status", "--json"}).out);
  // The kinds come back sorted by name, not in the order recorded above (tests-run, spec-approved,
  // dod-checked).
  EXPECT_EQ(murvel::json::compact(*status.get("milestone_kinds")), "[\"dod-checked\",\"spec-approved\",\"tests-run\"]");
  EXPECT_EQ(status.get("waves_total")->as_i64(), 3);

  // From the hook: only the session's own binding counts.
  EXPECT_EQ(run({"status", "--brief", "--from-hook", "--agent", "claude-code"}, "{\"session_id\": \"s9\"}").out, "");
  {
    ScopedCwd cwd(repo.root());
    // The first `start` had no session, so the hook query for s9 was silent. This second start of
    // the same change adds the binding under agent claude-code and session s9 that the same query
    // then finds.
    murvel::loop::start(repo.root(), "fix", {.session_id = "s9", .agent = "claude-code"});
  }
  auto hook = run({"status", "--brief", "--from-hook", "--agent", "claude-code"}, "{\"session_id\": \"s9\"}");
  // In hook mode the brief is wrapped in a JSON envelope instead of being printed bare. The
  // context string lacks the final line feed, so the comparison adds it back.
  Value answer = murvel::json::parse(hook.out);
  EXPECT_EQ(answer.get("hookSpecificOutput")->get("hookEventName")->as_str(), "SessionStart");
  EXPECT_EQ(answer.get("hookSpecificOutput")->get("additionalContext")->as_str() + "\n", brief);
  // The session variable takes precedence over the id in the payload: s9 has a binding, but the
  // variable says "other", which has none, and the hook prints nothing.
  EXPECT_EQ(run({"status", "--brief", "--from-hook", "--agent", "claude-code"}, "{\"session_id\": \"s9\"}",
                {{"MURVEL_LOOP_SESSION_ID", "other"}})
                .out,
            "");

  // Only a real YAML boolean switches the loop off. The quoted 'false' is a string, so with the
  // second config the brief comes back in full.
  repo.write(".murvel/.platform/config.yaml", "harness:\n  loops: false\n");
  EXPECT_EQ(run({"status", "--brief"}).out, "");
  repo.write(".murvel/.platform/config.yaml", "harness:\n  loops: 'false'\n");
  EXPECT_EQ(run({"status", "--brief"}).out, brief);
}

TEST_F(LoopCli, StatusWithoutABinding) {
  for (const char* slug : {"a", "b"}) {
    ScopedCwd cwd(repo.root());
    // Ledger records alone put a change in flight without binding it to a session. Two are used so
    // that there is no single change to fall back on.
    murvel::ledger::append(repo.root(), slug, "milestone", Value(Dict{{"kind", "spec-approved"}}));
  }
  auto r = run({"status"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(loop_has(r.err, "no active binding \u2014 in flight: a, b (use --slug or `murvel loop start`)")) << r.err;
  // A change with records but no loop state.
  EXPECT_TRUE(loop_has(run({"status", "--slug", "a"}).out, "[murvel loop] slug=a loop=unstarted\n"));
  // For the brief, having nothing to show is not an error: it prints nothing here and exits 0
  // outside a repository, where the plain form of the same command exits 1 with a message.
  EXPECT_EQ(run({"status", "--brief"}).out, "");

  murvel::testing::TempDir outside;
  RunOptions options;
  options.cwd = outside.path();
  EXPECT_EQ(run_murvel({"loop", "status", "--brief"}, options).exit_code, 0);
  auto human = run_murvel({"loop", "status"}, options);
  EXPECT_EQ(human.exit_code, 1);
  EXPECT_TRUE(loop_has(human.err, "Not in a git repository"));
}

TEST_F(LoopCli, ReleaseWritesTheMarker) {
  auto r = run({"release", "--slug", "fix-login", "--by", "qa-team"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(loop_has(r.out, "loop gate released for 'fix-login' (by: qa-team) \u2014 recorded on next gate check"));
  // The marker is one line: the slug, a blank and the releasing name. Each release replaces the
  // line before it, and a missing --by is written as `human`; an empty --by is kept as given,
  // which leaves the trailing blank in "fix \n".
  EXPECT_EQ(repo.read(".murvel/.loop-override"), "fix-login qa-team\n");
  run({"release", "--slug", "other"});
  EXPECT_EQ(repo.read(".murvel/.loop-override"), "other human\n");
  EXPECT_EQ(run({"release", "--slug", "fix", "--by", ""}).exit_code, 0);
  EXPECT_EQ(repo.read(".murvel/.loop-override"), "fix \n");

  // A crafted value can neither name another change nor add a line.
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"release", "--slug", "fix other"},
                                             {"release", "--slug", "Fix"},
                                             {"release", "--slug", "fix\nother"},
                                             {"release", "--slug", "fix", "--by", "qa\nother x"},
                                             {"release", "--slug", "fix", "--by", "qa\rx"},
                                             {"release", "--slug", "fix", "--by", "qa\u2029x"}}) {
    // A line feed, a carriage return or U+2029 in the name would start a new line for a reader
    // that splits on them, and a blank in the slug would move its tail into the name. Such values
    // are refused with exit 2, and the marker stays as the last accepted call left it.
    auto refused = run(args);
    EXPECT_EQ(refused.exit_code, 2) << args[2];
  }
  EXPECT_EQ(repo.read(".murvel/.loop-override"), "fix \n");
  // Inner blanks are read back as they stand.
  EXPECT_EQ(run({"release", "--slug", "fix", "--by", "qa team"}).exit_code, 0);
  EXPECT_EQ(repo.read(".murvel/.loop-override"), "fix qa team\n");

  murvel::testing::write_file(repo.root() / ".murvel/.loop-override", "x\n");
  // The marker has to be gone before the next call, or the closing check would see the one left by
  // the releases above.
  stdfs::remove(repo.root() / ".murvel/.loop-override");
  auto no_binding = run({"release"});
  EXPECT_EQ(no_binding.exit_code, 1);
  EXPECT_TRUE(loop_has(no_binding.err, "no active binding \u2014 pass --slug or run `murvel loop start <slug>`"));
  EXPECT_FALSE(repo.exists(".murvel/.loop-override"));
}

TEST_F(LoopCli, ReportForAChangeWithSeveralRounds) {
  {
    ScopedCwd cwd(repo.root());
    murvel::loop::start(repo.root(), "fix");
    murvel::loop::advance(repo.root(), "fix", {.to = "review"});
    repo.write("spec.md", "spec\n");
    murvel::ledger::mark_milestone(repo.root(), "fix", "spec-approved",
                                   {.ref = "spec.md", .evidence = Dict{{"source", "cli"}}});
    // The note holds what looks like a terminal style tag. It is data and must appear literally
    // both in the Markdown and in the rendered report.
    murvel::ledger::mark_milestone(repo.root(), "fix", "review-round",
                                   {.round = 1, .evidence = Dict{{"source", "cli"}, {"note", "[red]two findings"}}});
    murvel::ledger::mark_milestone(repo.root(), "fix", "review-round",
                                   {.round = 2, .evidence = Dict{{"source", "cli"}}});
    murvel::ledger::mark_milestone(repo.root(), "fix", "tests-run", {.evidence = Dict{{"cmd", "pytest"}, {"exit", 0}}});
    // This second run has no `cmd`, and the report quotes the latest run, so the command is
    // printed as `?` although the first run named pytest.
    murvel::ledger::mark_milestone(repo.root(), "fix", "tests-run", {.evidence = Dict{{"exit", 0}}});
  }
  std::string doc;
  {
    ScopedCwd cwd(repo.root());
    doc = murvel::commands::loop::detail::report_markdown(repo.root(), "fix");
  }
  std::vector<std::string> lines = murvel::text::split(doc, "\n");
  // An ASSERT, because the fixed indexes below would read past the end of a shorter vector.
  ASSERT_GE(lines.size(), 12u);
  EXPECT_EQ(lines[0], "# Change report \u2014 fix");
  // Five records are one spec approval, two review rounds and two test runs; starting and
  // advancing the loop add nothing to the ledger.
  EXPECT_TRUE(
      loop_has(lines[2], "loop: **review** \u00b7 5 ledger records \u00b7 chain verified \u00b7 observation tier"));
  EXPECT_EQ(lines[4], "## Process timeline");
  EXPECT_TRUE(loop_has(lines[5], "**spec-approved** \u2014 ref `spec.md` \u2014 source: cli")) << lines[5];
  EXPECT_TRUE(loop_has(lines[6], "**review-round** \u2014 round 1 \u2014 source: cli \u2014 [red]two findings"))
      << lines[6];
  EXPECT_TRUE(loop_has(doc, "## Tests\n2 run(s) recorded \u2014 last: `?` exit=0 at ")) << doc;
  EXPECT_TRUE(loop_has(doc, "## Review\n2 recorded round(s) \u2014 not yet clean\n"));
  EXPECT_TRUE(murvel::text::ends_with(doc, "## Staged impact\n_nothing staged_"));

  // Staged files: the statistics block holds the last lines of git's output.
  for (int i = 0; i < 12; ++i) repo.write("f" + std::to_string(i) + ".txt", "x\n");
  repo.git({"add", "f*.txt"});
  murvel::testing::write_file(murvel::paths::resolve(repo.root(), "murvelmap.yaml"),
                              "metadata: {version: 1}\narchitecture.auth: [f0.txt]\n");
  {
    ScopedCwd cwd(repo.root());
    doc = murvel::commands::loop::detail::report_markdown(repo.root(), "fix");
  }
  // f0.txt is mapped, so eleven files are unmapped; they are listed in name order and cut after
  // ten, which drops f9.txt. git's statistics have thirteen lines, twelve files and a total. The
  // block opens at f5.txt, so it holds the last six: f5 to f9 and the total.
  EXPECT_TRUE(loop_has(doc,
                       "## Staged impact\nelements: architecture.auth\nunmapped files: f1.txt, f10.txt, f11.txt, "
                       "f2.txt, f3.txt, f4.txt, f5.txt, f6.txt, f7.txt, f8.txt\n```\n f5.txt "))
      << doc;
  EXPECT_TRUE(murvel::text::ends_with(doc, " 12 files changed, 12 insertions(+)\n```")) << doc;

  // The command renders the Markdown: data never styles the terminal.
  auto printed = run({"report"});
  EXPECT_EQ(printed.exit_code, 0) << printed.err;
  EXPECT_TRUE(loop_has(printed.out, "Change report \u2014 fix")) << printed.out;
  EXPECT_TRUE(loop_has(printed.out, "[red]two findings"));
  EXPECT_FALSE(loop_has(printed.out, "\x1b"));
}

// Inside an agent, a binding under the default key is one the agent's hooks
// never read: `loop start` and a minting `ledger mark` say what to export.
TEST_F(LoopCli, BindingInsideAnAgentWithoutASessionWarns) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string warning;  // empty: no warning
  };
  const std::string ensure = "(`murvel setup ensure --agent ";
  // Each row is the environment the command sees. Where the agent supplies a session id (Claude
  // Code, Codex), only its name has to be exported; for Gemini and Cursor the warning asks for
  // both name and session in front of the start command. Once both are known, no warning is
  // expected.
  const std::vector<Case> cases = {
      {"a human's own shell", {}, ""},
      {"claude code without MURVEL_AGENT",
       {{"CLAUDECODE", "1"}, {"CLAUDE_CODE_SESSION_ID", "c1"}},
       "Export MURVEL_AGENT=claude-code in the shell you start the agent from " + ensure + "claude-code`"},
      {"claude code with its name and own session",
       {{"CLAUDECODE", "1"}, {"MURVEL_AGENT", "claude-code"}, {"CLAUDE_CODE_SESSION_ID", "c1"}},
       ""},
      {"claude code named, no session id",
       {{"CLAUDECODE", "1"}, {"MURVEL_AGENT", "claude-code"}},
       "Export MURVEL_LOOP_SESSION_ID=<any id> in the shell"},
      {"codex",
       {{"CODEX_THREAD_ID", "t1"}},
       "Export MURVEL_AGENT=codex-cli in the shell you start the agent from " + ensure + "codex-cli`"},
      {"gemini",
       {{"GEMINI_CLI", "1"}},
       "inside an agent (gemini-cli) that names no session, so the change is bound to the default key, which the "
       "agent's hooks never read (no stop gate, no session brief, no plan mark). Start the agent with "
       "MURVEL_AGENT=gemini-cli MURVEL_LOOP_SESSION_ID=<any id> in front of the command that starts it, not exported "
       "(an exported MURVEL_AGENT names the commits you make yourself in that shell the agent's); see"},
      {"cursor's agent", {{"CURSOR_AGENT", "1"}}, "Start the agent with MURVEL_AGENT=cursor MURVEL_LOOP_SESSION_ID="},
      {"cursor", {{"CURSOR_TRACE_ID", "t1"}}, "MURVEL_LOOP_SESSION_ID=<any id> in front of the command that starts it"},
      {"the recipe: name and session exported",
       {{"GEMINI_CLI", "1"}, {"MURVEL_AGENT", "gemini-cli"}, {"MURVEL_LOOP_SESSION_ID", "term-1"}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows start the same change in one repository. That works because starting an existing
    // change succeeds, and the warning depends on the environment of the call.
    auto started = run({"start", "fix"}, "", c.env);
    EXPECT_EQ(started.exit_code, 0) << started.err;
    EXPECT_TRUE(loop_has(started.out, "loop started: fix")) << started.out;
    if (c.warning.empty()) {
      EXPECT_EQ(started.err, "");
    } else {
      EXPECT_TRUE(loop_has(started.err, c.warning)) << started.err;
    }
    // An agent whose session needs both variables is never told to export
    // its name: that would name the user's own commits the agent's.
    if (c.env.count("GEMINI_CLI") || c.env.count("CURSOR_AGENT") || c.env.count("CURSOR_TRACE_ID")) {
      EXPECT_FALSE(loop_has(started.err, "Export MURVEL_AGENT")) << started.err;
    }
  }
  // A mark that mints a change binds it as well.
  GitRepo fresh;
  RunOptions options;
  options.cwd = fresh.root();
  options.env = {{"CODEX_THREAD_ID", "t1"}};
  // The new repository has no change, so the mark has to mint one and bind it. Codex gives a
  // thread id but no name is exported, hence the same warning; it goes to stderr and the mark
  // still succeeds.
  auto marked = run_murvel({"ledger", "mark", "tests-run"}, options);
  EXPECT_EQ(marked.exit_code, 0) << marked.err;
  EXPECT_TRUE(loop_has(marked.err, "Export MURVEL_AGENT=codex-cli")) << marked.err;
}

// One agent session is bound to the only change in flight. A human at the
// terminal (no session identity) still reads it and releases its gate without
// --slug, and marks on it; another agent session never takes it for its own.
TEST_F(LoopCli, AHumanGetsTheOnlyChangeBoundToAnAgentSession) {
  const std::map<std::string, std::string> agent_b = {{"MURVEL_AGENT", "claude-code"},
                                                      {"MURVEL_LOOP_SESSION_ID", "bbb"}};
  const std::map<std::string, std::string> agent_a = {{"MURVEL_AGENT", "claude-code"},
                                                      {"MURVEL_LOOP_SESSION_ID", "aaa"}};
  // The fixture's `run` puts `loop` in front of its arguments; these checks need `ledger` commands
  // too, and an environment for each caller.
  auto murvel = [&](const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    RunOptions options;
    options.cwd = repo.root();
    options.env = env;
    return run_murvel(args, options);
  };
  ASSERT_EQ(murvel({"loop", "start", "chg-a"}, agent_b).exit_code, 0);
  ASSERT_EQ(murvel({"ledger", "mark", "tests-run"}, agent_b).exit_code, 0);
  const std::string ledger = repo.read(".murvel/.platform/ledgers/chg-a.jsonl");

  struct Case {
    std::vector<std::string> args;
    std::string shows;
  };
  for (const Case& c :
       std::vector<Case>{{{"loop", "status"}, "slug=chg-a"},
                         {{"loop", "report"}, "Change report \u2014 chg-a"},
                         {{"ledger", "show"}, "tests-run"},
                         {{"loop", "release", "--by", "alice"}, "loop gate released for 'chg-a' (by: alice)"}}) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    // The empty environment is what makes the caller a human here: without agent name and session
    // id, the lookup falls back to the only change in flight, chg-a.
    auto human = murvel(c.args, {});
    EXPECT_EQ(human.exit_code, 0) << human.out << human.err;
    EXPECT_TRUE(loop_has(human.out, c.shows)) << human.out;
    EXPECT_FALSE(loop_has(human.err, "no active")) << human.err;
  }
  EXPECT_EQ(repo.read(".murvel/.loop-override"), "chg-a alice\n");

  // Another agent session's mark is refused and nothing is recorded.
  auto other = murvel({"ledger", "mark", "tests-run"}, agent_a);
  EXPECT_EQ(other.exit_code, 1) << other.out << other.err;
  EXPECT_TRUE(loop_has(other.out + other.err, "bound to another live session")) << other.err;
  EXPECT_EQ(repo.read(".murvel/.platform/ledgers/chg-a.jsonl"), ledger);
  // The other session is told which change is in flight but isn't given it, although it is the
  // only one; the fallback is for callers without a session identity.
  auto other_status = murvel({"loop", "status"}, agent_a);
  EXPECT_EQ(other_status.exit_code, 1);
  EXPECT_TRUE(loop_has(other_status.err, "no active binding \u2014 in flight: chg-a")) << other_status.err;

  // The human's mark lands on the only change in flight.
  auto human_mark = murvel({"ledger", "mark", "dod-checked"}, {});
  EXPECT_EQ(human_mark.exit_code, 0) << human_mark.err;
  EXPECT_TRUE(loop_has(human_mark.out, "[chg-a] dod-checked recorded")) << human_mark.out;
  // The mark reached chg-a through the fallback alone, so it must not leave a binding under the
  // default key behind.
  EXPECT_FALSE(repo.exists(".murvel/.platform/loop/.active-default"));
}
