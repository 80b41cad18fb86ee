/*
 * Runs small command trees through the framework and compares exit status, stdout and stderr with
 * expected values. The builder functions assemble the tree for the golden cases, and later tests
 * build their own to look at lazy construction, option routing and contexts. Tests that run a
 * command line go through run_captured, which turns the framework's exceptions into text and a
 * status. Other tests call wrapping, prompting, interrupt and styling functions directly. Stdin,
 * the environment and the build counter are process-wide, so tests set them before use, and scoped
 * objects put stdin back.
 */
#include "murvel/core/cli.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "core/golden_vectors.hpp"
#include "support/testing.hpp"

namespace murvel::cli {
namespace {

using testing::ScopedEnv;

// The tree of tests/data/cli/generate.py, built with our framework.
Command loop_group() {
  Command g = group("loop",
                    "Per-change process loop.\n\nStart, advance and inspect the loop of a change; agents call the gate "
                    "from their Stop hook, humans release it.\n");
  g.add(
      command("start",
              "Bind this session to a change and create its loop state when there is none.\n\n"
              "The slug names the change; it must match the change-slug pattern. Re-running start for the same "
              "change is harmless: the existing state is kept and only the binding is refreshed.\n\n"
              "\b\nExamples:\n"
              "    murvel loop start fix-login          # bind and start\n"
              "    murvel loop start fix-login --json   # machine output\n\n"
              "Provenance is recorded automatically.")
          .epilog("See also: murvel loop status.")
          .argument(Argument("slug"))
          .option(Option({"--agent", "-a"})
                      .choices({"claude-code", "codex-cli", "cursor"})
                      .help("Agent whose session is bound."))
          .option(Option({"--tag", "-t"}).multiple().help("Tag for the change (repeatable)."))
          .option(flag_pair("--verify/--no-verify", true, "Verify the ledger chain first.").show_default_value())
          .option(Option({"--json", "as_json"}).flag().help("Print the result as JSON."))
          .option(Option({"--limit"}).integer().default_("20").show_default_value().help("Most records to show."))
          .option(Option({"--interval"}).number().default_("0.5").help("Poll interval in seconds."))
          .option(Option({"--secret"}).hidden().help("Not shown."))
          .option(
              Option({"--note"})
                  .default_("")
                  .help(
                      "A note stored with the binding; long help text that needs wrapping inside the option column of "
                      "the help screen."))
          .run([](Context& ctx) {
            const Args& a = ctx.args;
            char interval[32];
            // The dereference relies on the option's default, which supplies a value when
            // --interval is left out. "%g" drops trailing zeros, so 0.5 prints as "0.5" and not
            // "0.500000".
            std::snprintf(interval, sizeof interval, "%g", *a.number("interval"));
            std::string tags;
            for (const auto& t : a.list("tag")) tags += (tags.empty() ? "" : ",") + t;
            // Prints each parsed value, so one line of output shows how the whole command line was
            // read. The JSON flag is looked up as "as_json", the extra name given in its
            // declaration. The text is compared byte for byte with the golden data, so a change to
            // a key or separator here needs matching vectors.
            echo("slug=" + a.str("slug") + "|agent=" + a.str("agent") + "|tags=" + tags +
                 "|verify=" + (a.flag("verify") ? "1" : "0") + "|json=" + (a.flag("as_json") ? "1" : "0") +
                 "|limit=" + std::to_string(*a.integer("limit")) + "|interval=" + interval + "|note=" + a.str("note"));
            return 0;
          }));
  g.add(command("mark", "Record a milestone for the change.")
            .argument(Argument("kind").choices({"spec-approved", "tests-pass", "review-round"}))
            .argument(Argument("files").variadic())
            .option(Option({"--round", "round_"}).integer().help("Review round."))
            .run([](Context& ctx) {
              std::string files;
              for (const auto& f : ctx.args.list("files")) files += (files.empty() ? "" : ",") + f;
              // --round has no default, so the result may be empty; it is tested before the
              // dereference and prints as "round=" with nothing after it.
              auto round = ctx.args.integer("round_");
              echo("kind=" + ctx.args.str("kind") + "|files=" + files +
                   "|round=" + (round ? std::to_string(*round) : std::string()));
              return 0;
            }));
  g.add(command("release",
                "Release the stop gate of a change so the agent may end its turn even though milestones are "
                "missing.")
            .option(Option({"--mode"}).choices({"soft"}).default_("soft"))
            .run([](Context& ctx) {
              echo("mode=" + ctx.args.str("mode"));
              return 0;
            }));
  return g;
}

Command memory_group() {
  Command g = group("memory",
                    "View and manage memories.\n\n\b\nMemories are durable, non-obvious facts shared across agents. "
                    "Personal\nmemory stays local; team and project memory is hosted.\n");
  g.without_command();
  g.option(Option({"--json", "as_json"}).flag().help("Print JSON."));
  // The group has its own callback besides its subcommands. It prints the subcommand's name, or
  // nothing after "sub=" when the group was called alone, which makes both cases visible in the
  // output.
  g.run([](Context& ctx) {
    echo("memory group: sub=" + ctx.invoked_subcommand.value_or("") +
         " json=" + (ctx.args.flag("as_json") ? "1" : "0"));
    return 0;
  });
  g.add(command("show", "Show memories.").run([](Context&) {
    echo("memory show");
    return 0;
  }));
  g.add(command("add", "Add a single durable, non-obvious fact to shared memory.")
            .alias("save")
            .argument(Argument("content"))
            .option(Option({"--name", "-n"}).required().help("Short name."))
            .run([](Context& ctx) {
              echo("add content=" + ctx.args.str("content") + " name=" + ctx.args.str("name"));
              return 0;
            }));
  return g;
}

Command test_root() {
  Command root = group("murvel",
                       "murvel test tree.\n\nA second paragraph that is long enough to be re-wrapped by the help "
                       "formatter at the usual width.");
  root.option(flag("--version", "Show the version and exit.").on_use([] {
    echo("murvel, version 0.1.0");
    return 0;
  }));
  root.add(loop_group());
  root.add(memory_group());
  root.add(command("internal", "Internal.").hidden().run([](Context&) {
    echo("internal ran");
    return 0;
  }));
  root.add(group("show", "Read-only views of cached project context.")
               .deprecated()
               .add(command("rules", "Display project rules from the local cache.")
                        .option(Option({"--verbose", "-v"}).flag().hidden().help("Deprecated."))
                        .run([](Context&) {
                          echo("rules shown");
                          return 0;
                        })));
  // A lone negative flag is stored under its full name with the inner dash turned into an
  // underscore, hence "no_verify" below. The --verify/--no-verify pair of the loop group is
  // instead read as the single value "verify".
  root.add(command("check", "Check the attestation.")
               .option(flag("--no-verify", "Skip verification."))
               .run([](Context& ctx) {
                 // Leaves the callback as an exception; run_captured prints it as "Error:
                 // Attestation missing" and takes the status from its exit_code.
                 if (ctx.args.flag("no_verify")) throw UserError("Attestation missing");
                 echo("check ok");
                 return 0;
               }));
  return root;
}

struct Outcome {
  int status = 0;
  std::string out, err;
};

// Runs the command line the way main() does: the framework's exceptions
// become messages on stderr and exit statuses.
Outcome run_captured(const Command& root, const std::vector<std::string>& argv) {
  Outcome o;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  try {
    // Without an exception the status is whatever run returns, which is how a callback's own
    // return value reaches the tests.
    o.status = run(root, argv, "murvel");
  } catch (const UsageError& e) {
    std::fputs(format_usage_error(e).c_str(), stderr);
    o.status = 2;
  } catch (const UserError& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    o.status = e.exit_code;
  } catch (const Abort&) {
    std::fputs("Aborted!\n", stderr);
    o.status = 1;
  }
  // Pushes out what stdio still buffers before the captures are ended and read, so each text lands
  // in this outcome and not in a later one.
  std::fflush(stdout);
  std::fflush(stderr);
  o.out = ::testing::internal::GetCapturedStdout();
  o.err = ::testing::internal::GetCapturedStderr();
  return o;
}

TEST(CliGolden, MatchesClickBehaviour) {
  // Help text is wrapped to the terminal width and compared exactly, so the width is pinned and
  // not taken from the caller's environment. Both objects must live until the loop has ended.
  ScopedEnv columns("COLUMNS", "80");
  ScopedEnv no_color("NO_COLOR", std::nullopt);
  Command root = test_root();
  auto cases = golden::load_raw("cli/click.txt");
  // A vector file that is empty or cut short would let the loop pass after checking little or
  // nothing.
  ASSERT_GT(cases.size(), 40u);
  for (const auto& c : cases) {
    // The fields of a case are the argument list in hex, the exit status in decimal, then the
    // expected stdout and stderr in hex. The loop indexes all four, so the count is asserted
    // first.
    ASSERT_EQ(c.size(), 4u);
    std::vector<std::string> argv = golden::unhex_list(c[0]);
    // Brackets around each argument keep empty ones and those with spaces readable in a failure
    // message.
    std::string label;
    for (const auto& a : argv) label += "[" + a + "] ";
    Outcome o = run_captured(root, argv);
    EXPECT_EQ(o.status, std::stoi(c[1])) << label << "\n" << o.err;
    EXPECT_EQ(o.out, golden::unhex(c[2])) << label;
    EXPECT_EQ(o.err, golden::unhex(c[3])) << label;
  }
}

// ------------------------------------------------------------ wrapping ---

TEST(CliWrap, ParagraphsAreRewrappedAndVerbatimBlocksKept) {
  struct Case {
    std::string text;
    int width;
    std::string expected;
  };
  // The width is the longest line allowed. In the first case "one two three" would take 13 columns
  // against a limit of 12, so the line breaks after "two"; "three four" takes 10 and "five" no
  // longer fits.
  const Case cases[] = {
      {"one two three four five six", 12, "one two\nthree four\nfive six"},
      // Lines of one paragraph are joined before wrapping.
      {"one\ntwo three\nfour", 40, "one two three four"},
      // A hyphenated word may break after its hyphen.
      {"keep the tamper-evident ledger", 20, "keep the tamper-\nevident ledger"},
      // Words longer than the line are cut.
      {"abcdefghijkl", 5, "abcde\nfghij\nkl"},
      // "\b" keeps the paragraph's line breaks and indentation.
      {"Intro text here.\n\n\b\nmurvel a   # first\n  murvel b   # second\n\nTail words wrap here.", 12,
       "Intro text\nhere.\n\nmurvel a   # first\n  murvel b   # second\n\nTail words\nwrap here."},
      // An indented paragraph keeps its indentation when re-wrapped.
      {"  indented words that wrap", 14, "  indented\n  words that\n  wrap"},
  };
  for (const auto& c : cases) EXPECT_EQ(wrap_text(c.text, c.width, "", "", true), c.expected) << c.text;
  // The first prefix goes on the first line and the second on the lines after it, and both count
  // towards the width. With width 3, "> a" is already full, so each line holds one letter.
  EXPECT_EQ(wrap_text("a b c", 3, "> ", "  "), "> a\n  b\n  c");
}

// --------------------------------------------------------------- lazy ---

int g_builds = 0;
// Counts its calls, so a test can tell whether a lazy row was built. The callback returns 7
// because a default status of 0 would not prove that it ran.
Command build_counted() {
  ++g_builds;
  return command("counted", "Counted command.").run([](Context&) { return 7; });
}
Command build_other() {
  ++g_builds;
  return command("other", "Other command.").run([](Context&) { return 0; });
}

TEST(CliLazy, OnlyTheNamedRowIsBuilt) {
  Command root = group("murvel", "Root.");
  root.lazy.push_back({"counted", "", false, &build_counted});
  root.lazy.push_back({"other", "", false, &build_other});
  // Shares its builder with the row above but brings its own short help. If the help screen built
  // this row too, the count below would be 3 instead of 2.
  root.lazy.push_back({"quiet", "Listed from the table.", false, &build_other});
  // The counter is a global shared by the steps of this test, so it is reset before each run.
  g_builds = 0;
  EXPECT_EQ(run_captured(root, {"counted"}).status, 7);
  EXPECT_EQ(g_builds, 1);

  g_builds = 0;
  Outcome help = run_captured(root, {"--help"});
  EXPECT_EQ(g_builds, 2);  // the rows without a short help
  EXPECT_NE(help.out.find("  counted  Counted command.\n"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("  quiet    Listed from the table.\n"), std::string::npos) << help.out;

  g_builds = 0;
  Outcome bad = run_captured(root, {"countd"});
  EXPECT_EQ(bad.status, 2);
  // The suggestion must come from the names in the table alone, since a mistyped command builds no
  // row.
  EXPECT_EQ(g_builds, 0);
  EXPECT_NE(bad.err.find("Error: No such command 'countd'. Did you mean 'counted'?"), std::string::npos) << bad.err;
}

// A start builds the options of the commands on its route only; a word
// taken for a command name that is an option's value still reaches the right
// command (or the whole tree is built and parsed again).
TEST(CliLazy, OnlyTheRoutesLevelsGetTheirOptions) {
  Command g = group("grp", "Group.");
  g.option(Option({"--opt"}).help("Takes a value."));
  g.option(Option({"--mode"}).value_optional("auto").help("Takes a value or none."));
  for (const char* name : {"a", "b"}) {
    // The callback runs after this iteration is over, so it keeps its own copy of the name.
    std::string me = name;
    g.add(command(name, "Sub.").option(Option({"--x"}).help("Own option.")).run([me](Context& ctx) {
      // Options written before the subcommand belong to the group and are found in the parent's
      // arguments; ctx.args holds only what the subcommand itself declares.
      const Context* group_ctx = ctx.parent;
      echo(me + " x=" + ctx.args.str("x") + " opt=" + group_ctx->args.str("opt") +
           " mode=" + group_ctx->args.str("mode"));
      return 0;
    }));
  }
  // A group's own argument before the command: the route stops at it, the
  // parse picks a command built bare, and the whole tree is parsed again.
  Command p = group("pos", "Group with an argument.");
  p.argument(Argument("where"));
  p.add(command("a", "Sub.").option(Option({"--x"}).help("Own option.")).run([](Context& ctx) {
    echo("a x=" + ctx.args.str("x") + " where=" + ctx.parent->args.str("where"));
    return 0;
  }));
  Command root = group("murvel", "Root.");
  // The groups are moved into the root, so g and p must not be used after this.
  root.add(std::move(g));
  root.add(std::move(p));
  struct Case {
    std::vector<std::string> argv;
    std::string out;
  };
  // Both subcommand names also appear as option values. In "--opt a b" the option needs a value
  // and takes "a", so the command is "b". In "--mode a" the value is optional and a separate word
  // is not taken, so the mode becomes "auto" and "a" is the command. Only the "--mode=b" form
  // gives it a value.
  const Case cases[] = {
      {{"grp", "b", "--x", "1"}, "b x=1 opt= mode=\n"},
      {{"grp", "--opt", "a", "b", "--x", "2"}, "b x=2 opt=a mode=\n"},
      {{"grp", "--opt=b", "a", "--x", "3"}, "a x=3 opt=b mode=\n"},
      {{"grp", "--mode", "a", "--x", "4"}, "a x=4 opt= mode=auto\n"},
      {{"grp", "--mode=b", "a", "--x", "5"}, "a x=5 opt= mode=b\n"},
      {{"pos", "here", "a", "--x", "6"}, "a x=6 where=here\n"},
  };
  for (const auto& c : cases) {
    Outcome o = run_captured(root, c.argv);
    EXPECT_EQ(o.status, 0) << o.err;
    // The second word labels a failure, so every case needs at least two arguments.
    EXPECT_EQ(o.out, c.out) << c.argv[1];
  }
  Outcome bad = run_captured(root, {"grp", "a", "--y", "1"});
  EXPECT_EQ(bad.status, 2);
  // The usage line must name the full route down to the subcommand, although the bad option is
  // found at the deepest level.
  EXPECT_NE(bad.err.find("Usage: murvel grp a [OPTIONS]"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("No such option '--y'"), std::string::npos) << bad.err;
}

// ------------------------------------------------------------ context ---

TEST(CliContext, GroupCanRunASubcommandWithItsDefaults) {
  Command g = group("memory", "Memories.");
  g.without_command();
  // With no subcommand given, the group runs "show" itself and passes its status on. The expected
  // 3 shows that the status survives, and "limit=5" that the defaults of "show" are filled in
  // although its options were never parsed from the command line.
  g.run([](Context& ctx) { return ctx.invoked_subcommand ? 0 : ctx.invoke("show"); });
  g.add(command("show", "Show.").option(Option({"--limit"}).integer().default_("5")).run([](Context& ctx) {
    echo("limit=" + ctx.args.str("limit") + " path=" + ctx.command_path);
    return 3;
  }));
  Command root = group("murvel", "Root.");
  root.add(std::move(g));
  Outcome o = run_captured(root, {"memory"});
  EXPECT_EQ(o.status, 3);
  EXPECT_EQ(o.out, "limit=5 path=murvel memory show\n");
}

TEST(CliContext, UsageErrorsFromCallbacksGetTheCommandsUsage) {
  Command root = group("murvel", "Root.");
  // The body only throws, so the return type is spelled out; otherwise it would be deduced as void
  // and not match a callback that returns a status.
  root.add(command("ledger", "Ledger.").option(Option({"--evidence"}).multiple()).run([](Context&) -> int {
    // The exception is created without any context, yet the expected text starts with the usage of
    // "murvel ledger". The framework has to attach the command while the exception passes through
    // it, because format_usage_error receives nothing but the exception.
    throw BadParameter("expected key=value", "'--evidence'");
  }));
  Outcome o = run_captured(root, {"ledger", "--evidence", "x"});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err,
            "Usage: murvel ledger [OPTIONS]\nTry 'murvel ledger --help' for help.\n\n"
            "Error: Invalid value for '--evidence': expected key=value\n");
}

// ------------------------------------------------------------ prompts ---

// Feeds `input` to stdin for the lifetime of the object.
class StdinFeed {
 public:
  // The order matters: the file must exist before it is opened, and the original descriptor must
  // be duplicated before freopen closes it. The duplicate belongs to this object until the
  // destructor.
  explicit StdinFeed(const std::string& input) {
    testing::write_file(dir_ / "in", input);
    saved_ = dup(STDIN_FILENO);
    std::FILE* f = std::freopen((dir_ / "in").c_str(), "r", stdin);
    EXPECT_NE(f, nullptr);
  }
  // Puts the original input back on the standard descriptor and closes the duplicate. Clearing the
  // stream state drops an end-of-file mark left by the feed, which could otherwise stop later
  // reads. The temporary directory is a member, so it outlives this body.
  ~StdinFeed() {
    dup2(saved_, STDIN_FILENO);
    close(saved_);
    std::clearerr(stdin);
  }

 private:
  testing::TempDir dir_;
  int saved_ = -1;
};

TEST(CliPrompt, ConfirmTakesYesNoAndDefault) {
  struct Case {
    std::string input;
    bool default_value;
    bool expected;
  };
  // Answers are accepted in either case, and an empty line takes the default. "maybe" is neither
  // yes nor no, so the question is asked again and the following "y" decides.
  const Case cases[] = {{"y\n", false, true}, {"YES\n", false, true}, {"n\n", true, false},
                        {"\n", true, true},   {"\n", false, false},   {"maybe\ny\n", false, true}};
  for (const auto& c : cases) {
    StdinFeed feed(c.input);
    ::testing::internal::CaptureStdout();
    bool got = confirm("Continue?", c.default_value);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, c.expected) << c.input;
    // Only the start of the output is compared, since a repeated question adds more text after it.
    // The capital letter marks the default.
    EXPECT_EQ(out.rfind(c.default_value ? "Continue? [Y/n]: " : "Continue? [y/N]: ", 0), 0u) << out;
  }
  {
    StdinFeed feed("n\n");
    ::testing::internal::CaptureStdout();
    // With abort set, a "no" throws instead of returning false. EXPECT_THROW catches the exception
    // here, so the capture is still ended on the next line.
    EXPECT_THROW(confirm("Really?", false, /*abort=*/true), Abort);
    ::testing::internal::GetCapturedStdout();
  }
  {
    StdinFeed feed("");
    ::testing::internal::CaptureStdout();
    // An empty file means end of input before any answer. That aborts and does not fall back to
    // the default, unlike an empty line.
    EXPECT_THROW(confirm("Really?"), Abort);
    ::testing::internal::GetCapturedStdout();
  }
}

TEST(CliPrompt, PromptUsesDefaultAndOptionsPromptWhenMissing) {
  {
    StdinFeed feed("\n");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(prompt("Project", {.default_value = "p1"}), "p1");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Project [p1]: ");
  }
  {
    // An empty answer without a default asks again; the option's type is checked.
    StdinFeed feed("\nabc\n42\n");
    Command root = group("murvel", "Root.");
    root.add(command("setup", "Setup.").option(Option({"--port"}).integer().prompt("Port")).run([](Context& ctx) {
      // Returning the parsed port as the exit status lets the test see that the prompted text went
      // through the integer conversion.
      return static_cast<int>(*ctx.args.integer("port"));
    }));
    Outcome o = run_captured(root, {"setup"});
    EXPECT_EQ(o.status, 42);
    // Traces three reads: the empty line repeats the prompt, "abc" prints the error and prompts
    // again, and "42" is accepted. No newline follows the first prompt because the answers come
    // from a file and are not echoed.
    EXPECT_EQ(o.out, "Port: Port: Error: 'abc' is not a valid integer.\nPort: ");
  }
}

// ---------------------------------------------------------- interrupts ---

TEST(CliInterrupt, SigintInsideAScopeBecomesInterrupted) {
  // The scope must exist before the signal is raised; under the default action SIGINT would end
  // the test process.
  InterruptScope scope;
  EXPECT_FALSE(interrupt_pending());
  raise(SIGINT);
  EXPECT_TRUE(interrupt_pending());
  // The pending signal turns the sleep into an exception, and delivering it clears the flag, as
  // the next check shows. A second sleep would not be interrupted by the same signal.
  EXPECT_THROW(sleep_for(5.0), Interrupted);
  EXPECT_FALSE(interrupt_pending());
}

// --------------------------------------------------------------- echo ---

TEST(CliEcho, StylingIsRemovedOffTerminal) {
  ::testing::internal::CaptureStdout();
  // Captured stdout is not a terminal, so the colour and bold codes are left out and only the text
  // and its newline remain.
  secho("done", "green", true);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "done\n");
  // style adds the codes whatever the output is: 31 for red, 1 for bold and 0 to reset. Removing
  // them is therefore up to the printing side.
  EXPECT_EQ(style("x", "red", true), "\033[31m\033[1mx\033[0m");
}

}  // namespace
}  // namespace murvel::cli
