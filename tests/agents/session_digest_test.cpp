/*
 * Pins how a session's tool calls, shell commands and written files become counted trace rows,
 * readable activity steps and one digest record. classify_tool picks a row and a child label for a
 * call and adds them to a TraceAgg; rows shaped like those from finalize() then go into
 * derive_activity_steps together with written files and commands, which it sorts into kinds such
 * as test, commit or migration. Most tests are tables of inputs and wanted results. Many results
 * are compared as JSON text, so key order and row order count as much as the values. A TraceAgg
 * keeps counting across calls, so cases that must not mix each get their own.
 */
#include "murvel/agents/session_digest.hpp"
#include "murvel/core/cli_errors.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "murvel/core/json.hpp"
#include "murvel/core/text.hpp"
#include "support/testing.hpp"

namespace murvel::session_digest {
namespace {

using namespace std::string_view_literals;

// "<prefix><i>", for generating many distinct names.
std::string nth(std::string_view prefix, int i) {
  std::string s(prefix);
  s += std::to_string(i);
  return s;
}

// UTF-8 JSON, so the step texts read as they are shown.
std::string to_json(const Value& v) {
  json::WriteOptions o;
  o.ensure_ascii = false;
  return json::dump(v, o);
}

// The text must hold a JSON list. The list is moved out of the local value, which is dropped right
// after, so the parsed tree is not copied.
List parse_list(std::string_view text) {
  Value v = json::parse(text);
  return std::move(v.as_list());
}

// Builds a tool call's input. The elements of an initializer list are const, so the values are
// copied into the Dict, not moved.
Dict args(std::initializer_list<std::pair<const char*, Value>> items) {
  Dict d;
  for (const auto& [k, v] : items) d.set(std::string_view(k), v);
  return d;
}

// ---------------------------------------------------------------------------
// Shell-command and written-file classifiers

TEST(StripLeadingCd, RemovesOneChangeDirectoryPrefix) {
  // The prefix needs a directory, plain or quoted, followed by "&&"; ";" and a single "&" leave
  // the command whole, and so does "CD". One prefix goes at most: "cd a && cd b && x" keeps "cd b
  // && x". Outer blanks are trimmed even when nothing is stripped, and a value that is not a
  // string gives an empty text.
  const std::pair<Value, std::string> cases[] = {
      {"cd /repo && murvel sync", "murvel sync"},
      {"  cd '/my repo'  &&  murvel sync  ", "murvel sync"},
      {"cd \"/a b\"&& ls", "ls"},
      {"cd a && cd b && x", "cd b && x"},
      {"cd a &&", ""},
      {"cd a&&b", "b"},
      {"cd && x", "cd && x"},
      {"cd a; ls", "cd a; ls"},
      {"cd a & b", "cd a & b"},
      {"CD a && b", "CD a && b"},
      {"  ls -la  ", "ls -la"},
      {"echo x && cd a && y", "echo x && cd a && y"},
      {Value(), ""},
      {Value(3), ""},
  };
  for (const auto& [cmd, want] : cases) EXPECT_EQ(strip_leading_cd(cmd), want) << cmd.repr();
}

TEST(BashFirstTokens, GivesTheProgramOrTheRunScript) {
  // The result is the first blank-separated word, except that npm, pnpm or yarn followed by "run"
  // and a script name gives all three words joined by single blanks: "npm  run   dev" becomes "npm
  // run dev". "npm run" has no script and falls back to "npm". Case matters, and neither "sudo"
  // nor a leading assignment such as "FOO=1" is skipped.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"   ", ""},
      {"git status", "git"},
      {"npm run build --prod", "npm run build"},
      {"npm  run   dev", "npm run dev"},
      {"pnpm run lint", "pnpm run lint"},
      {"yarn run test", "yarn run test"},
      {"npm run", "npm"},
      {"pnpm run", "pnpm"},
      {"yarn test", "yarn"},
      {"NPM run x", "NPM"},
      {"npx vitest", "npx"},
      {"/usr/bin/git log", "/usr/bin/git"},
      {"FOO=1 make", "FOO=1"},
      {"sudo apt install x", "sudo"},
      {"  ls\t-la", "ls"},
  };
  for (const auto& [cmd, want] : cases) EXPECT_EQ(bash_first_tokens(cmd), want) << cmd;
}

TEST(ClassifyMilestoneCommand, TestThenCommitPushInstallLint) {
  // Test words win wherever they stand, so "git commit -m 'run pytest first'" is a test. Commit
  // and push count only at the start after blanks, which is why "eslint . && git commit" is lint
  // and "cd x && git commit" is nothing. A hyphen or colon ends a word: "git commit-tree" counts
  // as a commit and "npm run test:unit" as a test, while "git pushx" and "npm run tests" do not
  // count. For tsc the flag must belong to the same command, so "tsc && echo --noemit" fails.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"npm test", "test"},
      {"npm run test:unit", "test"},
      {"uv run pytest", "test"},
      {"pytest-xdist", "test"},
      {"jest", "test"},
      {"vitest run", "test"},
      {"npx tsc --noEmit", "test"},
      {"tsc --noEmit | tee log", "test"},
      {"TSC --NOEMIT", "test"},
      {"tsc && echo --noemit", std::nullopt},
      {"tsc --noEmitOnError", std::nullopt},
      {"npm run tests", std::nullopt},
      {"pnpm test", std::nullopt},
      {"yarn test", std::nullopt},
      {"my_pytest", std::nullopt},
      {"git commit -m 'run pytest first'", "test"},
      {"git commit -m x", "commit"},
      {"GIT COMMIT -m x", "commit"},
      {"  git commit", "commit"},
      {"git commit-tree x", "commit"},
      {"git -C x commit", std::nullopt},
      {"cd x && git commit", std::nullopt},
      {"git push origin main", "push"},
      {"git pushx", std::nullopt},
      {"npm install", "install"},
      {"pnpm install", "install"},
      {"yarn install --frozen-lockfile", "install"},
      {"pip install -r requirements.txt", "install"},
      {"uv add x", "install"},
      {"uv pip install x", "install"},
      {"npm i", std::nullopt},
      {"yarn add x", std::nullopt},
      {"pip3 install x", std::nullopt},
      {"eslint . && git commit", "lint"},
      {"ruff check && pytest", "test"},
      {"npx prettier --write .", "lint"},
      {"npm run lint", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"ls", std::nullopt},
  };
  for (const auto& [cmd, want] : cases) EXPECT_EQ(classify_milestone_command(cmd), want) << cmd;
}

TEST(ClassifyMilestoneCommand, WordBoundariesAreUnicodeAware) {
  // Read byte by byte, the two bytes of "é" would look like a word boundary and "jest" would
  // match. As a letter it joins the word, before or behind.
  EXPECT_EQ(classify_milestone_command("\xC3\xA9jest"), std::nullopt);  // "éjest"
  EXPECT_EQ(classify_milestone_command("run jest\xC3\xA9"), std::nullopt);
}

TEST(ClassifyMilestoneCommand, SurvivesHostileInput) {
  // One word of a mebibyte without a match. It must come back as no milestone, not exhaust the
  // stack or throw.
  std::string huge(1 << 20, 'a');
  EXPECT_EQ(classify_milestone_command(huge), std::nullopt);
  // Each of the 100000 "tsc" words could begin a match that needs a later "--noEmit", and none
  // ever comes. That is the costly shape for a backtracking matcher.
  std::string many_tsc;
  for (int i = 0; i < 100000; ++i) many_tsc += "tsc ";
  classify_milestone_command(many_tsc);                                  // no crash, no exception
  EXPECT_EQ(classify_milestone_command("pytest \xED\xA0\x80"), "test");  // a lone surrogate
  // The three bytes encode a surrogate, which UTF-8 does not allow. The returned token must be
  // valid UTF-8 all the same, since it serves as a label in JSON output.
  EXPECT_TRUE(text::valid_utf8(bash_first_tokens("\xED\xA0\x80 x")));
}

TEST(ClassifyWrittenFileKind, TestFilesWinOverMigrations) {
  // A test file has .test. or .spec. before ts, tsx, js or jsx, or lies below a __tests__ folder;
  // the bare path "x/__tests__" has nothing below it and does not count. "migrations" must be a
  // whole folder name between forward slashes, so "mymigrations/x" and backslash paths give
  // nothing. "a/migrations/b/x.spec.js" fits both kinds and comes out as test. Matching is
  // case-sensitive.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"src/foo.test.ts", "test"},
      {"src/foo.spec.jsx", "test"},
      {"src/foo.test.js", "test"},
      {"src/foo.spec.tsx", "test"},
      {"app/__tests__/x.js", "test"},
      {"__tests__/x.js", "test"},
      {"db/migrations/001.sql", "migration"},
      {"migrations/001.sql", "migration"},
      {"a/migrations/b/x.spec.js", "test"},
      {"src/Foo.Test.ts", std::nullopt},
      {"tests/foo_test", std::nullopt},
      {"foo.test.mjs", std::nullopt},
      {"x/__tests__", std::nullopt},
      {"mymigrations/x", std::nullopt},
      {"db\\migrations\\001.sql", std::nullopt},
      {"src/app.ts", std::nullopt},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(classify_written_file_kind(path), want) << path;
}

// ---------------------------------------------------------------------------
// TraceAgg

TEST(TraceAgg, EmptyFinalisesToAnEmptyList) { EXPECT_TRUE(TraceAgg().finalize().empty()); }

TEST(TraceAgg, ToolRowsInFirstUseOrderChildrenByCount) {
  TraceAgg agg;
  agg.add("Read", "a.ts", "/r/a.ts");
  agg.add("Bash", "git");
  agg.add("Bash", "npm");
  agg.add("Bash", "npm");
  agg.add("Bash", "ls");
  agg.add("Bash", "git");
  agg.add("Bash", "git");
  // Read stays first with 1 call against 6 for Bash, because rows are not sorted by count. Inside
  // Bash the children are: git 3, npm 2, ls 1, which add up to the row's 6.
  EXPECT_EQ(to_json(Value(agg.finalize())),
            R"j([{"tool":"Read","count":1,"children":[{"label":"a.ts","count":1,"fullPath":"/r/a.ts"}]},)j"
            R"j({"tool":"Bash","count":6,"children":[{"label":"git","count":3},{"label":"npm","count":2},)j"
            R"j({"label":"ls","count":1}]}])j");
}

TEST(TraceAgg, FullPathIsFixedByTheFirstCall) {
  TraceAgg agg;
  agg.add("Read", "x.ts", "/a/x.ts");
  agg.add("Read", "x.ts", "/b/x.ts");
  // Children are merged by label alone, so a first call without a path settles that the child has
  // none, and the path in the next call is not taken up. An empty path, as for z.ts below, is
  // treated like a missing one.
  agg.add("Edit", "y.ts");
  agg.add("Edit", "y.ts", "/a/y.ts");
  agg.add("Write", "z.ts", "");
  EXPECT_EQ(to_json(Value(agg.finalize())),
            R"j([{"tool":"Read","count":2,"children":[{"label":"x.ts","count":2,"fullPath":"/a/x.ts"}]},)j"
            R"j({"tool":"Edit","count":2,"children":[{"label":"y.ts","count":2}]},)j"
            R"j({"tool":"Write","count":1,"children":[{"label":"z.ts","count":1}]}])j");
}

TEST(TraceAgg, FiftyToolsAtMost) {
  TraceAgg agg;
  // These fill the table to its limit of 50. After that a new tool is dropped on each call, while
  // a known one still counts: "t0" reaches 2 and "late" never gets a row.
  for (int i = 0; i < 50; ++i) agg.add(nth("t", i), "c");
  agg.add("late", "c");
  agg.add("late", "c");
  agg.add("t0", "c");
  List rows = agg.finalize();
  ASSERT_EQ(rows.size(), MAX_TRACE_ENTRIES);
  EXPECT_EQ(rows[0].get("count")->as_i64(), 2);
  for (const Value& row : rows) EXPECT_NE(row.get("tool")->as_str(), "late");
}

TEST(TraceAgg, FifteenChildrenPerToolTheToolStillCounts) {
  TraceAgg agg;
  // The first fifteen labels fill the child list. Both "f15" calls are refused as children but
  // still raise the tool's count, 15 + 2 + 1 = 18, so the children's counts add up to just 16. The
  // second "f3" lifts that child to 2 and to the top.
  for (int i = 0; i < 15; ++i) agg.add("Read", nth("f", i));
  agg.add("Read", "f15");
  agg.add("Read", "f15");
  agg.add("Read", "f3");
  List rows = agg.finalize();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].get("count")->as_i64(), 18);
  const List& children = rows[0].get("children")->as_list();
  ASSERT_EQ(children.size(), MAX_CHILDREN_PER_TOOL);
  EXPECT_EQ(children[0].get("label")->as_str(), "f3");
  EXPECT_EQ(children[0].get("count")->as_i64(), 2);
  EXPECT_EQ(children[1].get("label")->as_str(), "f0");  // ties keep first-recorded order
  for (const Value& c : children) EXPECT_NE(c.get("label")->as_str(), "f15");
}

TEST(TraceAgg, FinalizeBuildsFreshRows) {
  TraceAgg agg;
  agg.add("Read", "a");
  List first = agg.finalize();
  // Both the changed count and the cleared list belong to the caller's copy. The next finalize()
  // must still report 1, which shows that the rows are not kept inside the aggregate.
  first[0].as_dict().set("count"sv, Value(99));
  first.clear();
  EXPECT_EQ(to_json(Value(agg.finalize())), R"j([{"tool":"Read","count":1,"children":[{"label":"a","count":1}]}])j");
  EXPECT_EQ(to_json(Value(agg.finalize())), to_json(Value(agg.finalize())));
  // finalize() does not close the aggregate: counting goes on from where it stood.
  agg.add("Read", "a");
  EXPECT_EQ(agg.finalize()[0].get("count")->as_i64(), 2);
}

// ---------------------------------------------------------------------------
// Tool-call classifiers

struct ToolCase {
  // Passed to the classifier as the tool name and also used to label a failed check.
  std::string name;
  Dict input;
  // The tool row the call must land in, which can differ from the name: "Task" is counted under
  // "Agent", and unknown tools under "Other".
  std::string row;
  std::string child;
  // nullopt means the child must have no "fullPath" key at all, not an empty one.
  std::optional<std::string> full_path;
};

// Wants exactly one row with exactly one child, so the aggregate must have seen a single call. A
// failed ASSERT leaves this helper only; the loop in the calling test goes on with its next case.
void expect_single_entry(const TraceAgg& agg, const ToolCase& c) {
  List rows = agg.finalize();
  ASSERT_EQ(rows.size(), 1u) << c.name;
  EXPECT_EQ(rows[0].get("tool")->as_str(), c.row) << c.name << " " << Value(c.input).repr();
  const List& children = rows[0].get("children")->as_list();
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].get("label")->as_str(), c.child) << c.name << " " << Value(c.input).repr();
  // A missing key gives a null pointer, which is turned into nullopt here so that absence can be
  // compared like a value.
  const Value* fp = children[0].get("fullPath");
  EXPECT_EQ(fp ? std::optional<std::string>(fp->as_str()) : std::nullopt, c.full_path) << c.name;
}

TEST(ClassifyTool, RoutesEachCallByRole) {
  // An argument that is empty or not a string is passed over for the next key, and when none is
  // left the tool's own name becomes the label. For Grep and Glob a path beats the pattern, and
  // "src/app/" stays whole because of its trailing slash. A shell command moves to the murvel row
  // only when a subcommand follows: "murvel" alone stays under Bash. With this vocabulary a
  // leading cd is kept, so "cd repo && murvel sync" is filed as "cd".
  const ToolCase cases[] = {
      {"Read", args({{"file_path", "/repo/src/app.ts"}}), "Read", "app.ts", "/repo/src/app.ts"},
      {"Read", args({{"file_path", ""}, {"path", "/repo/lib"}}), "Read", "lib", "/repo/lib"},
      {"Read", args({{"file_path", Value(5)}}), "Read", "Read", std::nullopt},
      {"Read", {}, "Read", "Read", std::nullopt},
      {"Read", args({{"file_path", "C:\\a\\b.txt"}}), "Read", "C:\\a\\b.txt", "C:\\a\\b.txt"},
      {"Grep", args({{"pattern", "TODO"}}), "Grep", "TODO", std::nullopt},
      {"Grep", args({{"pattern", " "}}), "Grep", " ", std::nullopt},
      {"Grep", args({{"pattern", "x"}, {"path", "src/app/"}}), "Grep", "src/app/", "src/app/"},
      {"Glob", args({{"path", Value()}, {"pattern", "*.ts"}}), "Glob", "*.ts", std::nullopt},
      {"Edit", args({{"file_path", "/r/x.py"}}), "Edit", "x.py", "/r/x.py"},
      {"NotebookEdit", args({{"notebook_path", "/n/a.ipynb"}}), "NotebookEdit", "a.ipynb", "/n/a.ipynb"},
      {"Write", {}, "Write", "Write", std::nullopt},
      {"Task", args({{"description", "Find callers"}}), "Agent", "Find callers", std::nullopt},
      {"Task", {}, "Agent", "Task", std::nullopt},
      {"Agent", {}, "Agent", "Agent", std::nullopt},
      {"WebSearch", args({{"query", "q"}, {"url", "u"}}), "WebSearch", "q", std::nullopt},
      {"WebFetch", args({{"url", "https://x.test/a"}}), "WebFetch", "https://x.test/a", std::nullopt},
      {"WebFetch", {}, "WebFetch", "WebFetch", std::nullopt},
      {"mcp__murvel__get_context", args({{"file_path", "/x"}}), "murvel", "get_context", std::nullopt},
      {"Bash", args({{"command", "npm run build"}}), "Bash", "npm run build", std::nullopt},
      {"Bash", args({{"command", "npm  run   dev"}}), "Bash", "npm run dev", std::nullopt},
      {"Bash", {}, "Bash", "Bash", std::nullopt},
      {"Bash", args({{"command", "   "}}), "Bash", "Bash", std::nullopt},
      {"Bash", args({{"command", "murvel"}}), "Bash", "murvel", std::nullopt},
      {"Bash", args({{"command", "MURVEL sync"}}), "Bash", "MURVEL", std::nullopt},
      {"Bash", args({{"command", "  murvel   sync  --json "}}), "murvel", "sync", std::nullopt},
      {"Bash", args({{"command", "murvel rules context --event PreToolUse"}}), "murvel", "rules", std::nullopt},
      {"Bash", args({{"command", "cd repo && murvel sync"}}), "Bash", "cd", std::nullopt},
      {"mcp__github__create_issue", {}, "Other", "mcp__github__create_issue", std::nullopt},
      {"ExitPlanMode", {}, "Other", "ExitPlanMode", std::nullopt},
      {"MultiEdit", args({{"file_path", "/x"}}), "Other", "MultiEdit", std::nullopt},
      {"bash", args({{"command", "ls"}}), "Other", "bash", std::nullopt},
      {"Skill", args({{"skill", "pdf"}}), "Other", "Skill", std::nullopt},
  };
  for (const auto& c : cases) {
    TraceAgg agg;
    classify_tool(c.name, c.input, agg);
    expect_single_entry(agg, c);
  }
}

TEST(ClassifyTool, VocabularyChangesRolesAndCdStripping) {
  // Names outside these sets lose their role, so "Read" and "Bash" fall to "Other" below. A
  // command is looked up under "cmd" or "command". With strip_cd on, "cd repo && murvel sync"
  // reaches the murvel row, but one prefix is the limit: "cd a && cd b && make" still gives "cd".
  ToolVocabulary vocab{.name = "test-agent",
                       .read_tools = {"read_file"},
                       .write_tools = {"apply_patch"},
                       .delete_tools = {"Delete"},
                       .shell_tools = {"Shell"},
                       .read_path_keys = {"target"},
                       .write_path_keys = {"target"},
                       .command_keys = {"cmd", "command"},
                       .strip_cd = true};
  const ToolCase cases[] = {
      {"read_file", args({{"target", "/a/b.md"}}), "read_file", "b.md", "/a/b.md"},
      {"Read", args({{"file_path", "/a/b.md"}}), "Other", "Read", std::nullopt},
      {"Delete", args({{"target", "/a/gone.txt"}}), "Delete", "gone.txt", "/a/gone.txt"},
      {"Shell", args({{"command", "cd repo && murvel sync"}}), "murvel", "sync", std::nullopt},
      {"Shell", args({{"cmd", " cd 'a b' && npm run test "}}), "Shell", "npm run test", std::nullopt},
      {"Shell", args({{"cmd", "cd a && cd b && make"}}), "Shell", "cd", std::nullopt},
      {"Bash", args({{"command", "ls"}}), "Other", "Bash", std::nullopt},
  };
  for (const auto& c : cases) {
    // A new aggregate for each case, since expect_single_entry would fail on rows left over from
    // the one before.
    TraceAgg agg;
    classify_tool(c.name, c.input, agg, vocab);
    expect_single_entry(agg, c);
  }
}

TEST(ClassifyTool, ClaudeVocabularyDefaults) {
  const ToolVocabulary& v = CLAUDE_VOCAB();
  EXPECT_EQ(v.name, "claude");
  EXPECT_EQ(v.read_tools, (NameSet{"Read", "Grep", "Glob"}));
  EXPECT_EQ(v.write_tools, (NameSet{"Edit", "Write", "NotebookEdit"}));
  EXPECT_TRUE(v.delete_tools.empty());
  EXPECT_EQ(v.agent_tools, (NameSet{"Task", "Agent"}));
  EXPECT_EQ(v.web_tools, (NameSet{"WebSearch", "WebFetch"}));
  EXPECT_EQ(v.shell_tools, (NameSet{"Bash"}));
  EXPECT_FALSE(v.strip_cd);
  // A vocabulary with just a name set equals the Claude one. Tests that fill in a few fields
  // therefore keep Claude's sets for the others; the classify_write case with only delete_tools
  // depends on the same defaults.
  EXPECT_EQ(v, (ToolVocabulary{.name = "claude"}));
  EXPECT_NE(v, (ToolVocabulary{.name = "claude", .strip_cd = true}));
}

TEST(ClassifyGenericTool, NameOnly) {
  TraceAgg a;
  classify_generic_tool("mcp__murvel__get_context", a);
  expect_single_entry(a, {"mcp__murvel__get_context", {}, "murvel", "get_context", std::nullopt});
  TraceAgg b;
  // Unlike classify_tool, which files unknown names under "Other", this one gives a plain name its
  // own row and repeats it as the child. Names of murvel's own MCP tools are still split into row
  // and tool.
  classify_generic_tool("Shell", b);
  expect_single_entry(b, {"Shell", {}, "Shell", "Shell", std::nullopt});
}

TEST(FirstStrAndBasename, Basics) {
  // The order of the keys asked for decides, not the order in the Dict. An empty string and the
  // number 3 are skipped, but two blanks count as a text, so "c" wins over "d".
  Dict in = args({{"a", ""}, {"b", Value(3)}, {"c", "  "}, {"d", "x"}});
  EXPECT_EQ(detail::first_str(in, {"a", "b", "c", "d"}), "  ");
  EXPECT_EQ(detail::first_str(in, {"missing", "d"}), "x");
  EXPECT_EQ(detail::first_str(in, {"a", "b"}), std::nullopt);
  EXPECT_EQ(basename("/a/b/c.txt"), "c.txt");
  EXPECT_EQ(basename("c.txt"), "c.txt");
  // A trailing slash would leave nothing after the last separator, so the whole path is returned.
  // Backslashes are not separators.
  EXPECT_EQ(basename("src/app/"), "src/app/");
  EXPECT_EQ(basename(""), "");
  EXPECT_EQ(basename("a\\b"), "a\\b");
}

TEST(ClassifyWrite, OnlyAnExistingWriteIsAdded) {
  testing::TempDir dir;
  testing::write_file(dir / "here.txt", "x");
  const std::string here = (dir / "here.txt").string();
  const std::string gone = (dir / "gone.txt").string();
  // Edit tools give "modified" without regard to the disk, even for a missing file. For Write the
  // disk decides: an existing path, a folder included, is "added", and a missing or empty one is
  // "deleted".
  EXPECT_EQ(classify_write("Edit", gone), "modified");
  EXPECT_EQ(classify_write("NotebookEdit", here), "modified");
  EXPECT_EQ(classify_write("MultiEdit", gone), "modified");
  EXPECT_EQ(classify_write("Write", here), "added");
  EXPECT_EQ(classify_write("Write", dir.path().string()), "added");
  EXPECT_EQ(classify_write("Write", gone), "deleted");
  EXPECT_EQ(classify_write("Write", ""), "deleted");
  // Cut at the NUL byte the path would name an existing file.
  EXPECT_EQ(classify_write("Write", here + std::string("\0.bak", 5)), "deleted");
  // A delete tool gives "deleted" even though the file still exists, so its role comes before any
  // look at the disk.
  ToolVocabulary vocab{.name = "x", .delete_tools = {"Delete"}};
  EXPECT_EQ(classify_write("Delete", here, vocab), "deleted");
}

// ---------------------------------------------------------------------------
// Activity steps

struct StepsCase {
  // Names the case in a failure message.
  const char* what;
  // JSON texts, parsed just before the call. Trace rows have the form finalize() gives, without
  // children, as the steps need just the tool and its count.
  const char* trace;
  const char* written;
  const char* commands;  // null: not given
  const char* summary;   // null: not given
  const char* want;
};

// Steps come out in the order their categories are first met: trace rows, then commands or the
// summary, then test files and migrations. The last table case shows all three groups. Its three
// written files split by kind, so the edit step says 1 file, not 3.
TEST(DeriveActivitySteps, TextsAndOrder) {
  // A row without a count adds nothing: 2 + 1 + none gives 3 reads. For edits the write row fixes
  // only the place, and the number comes from the written files, so 5 Edit calls on two files read
  // "Edited 2 files". The test step keeps the last known outcome: a failure followed by a run
  // without one stays failed. A summary replaces what the commands gave, outcome included, and is
  // sorted by first_sequence, so 2 comes before 5; kinds it does not know, such as "build", are
  // dropped.
  const StepsCase cases[] = {
      {"nothing", "[]", "[]", nullptr, nullptr, "[]"},
      {"null commands and summary", "[]", "[]", "null", "null", "[]"},
      {"one read", R"j([{"tool":"Read","count":1}])j", "[]", nullptr, nullptr,
       R"j([{"kind":"explore","text":"Explored the codebase (1 read)"}])j"},
      {"read rows add up", R"j([{"tool":"Read","count":2},{"tool":"Grep","count":1},{"tool":"Glob"}])j", "[]", nullptr,
       nullptr, R"j([{"kind":"explore","text":"Explored the codebase (3 reads)"}])j"},
      {"edit placed by the first write row", R"j([{"tool":"Edit","count":5},{"tool":"Read","count":1}])j",
       R"j([{"path":"a.py","change":"modified"},{"path":"b.py","change":"added"}])j", nullptr, nullptr,
       R"j([{"kind":"edit","text":"Edited 2 files"},{"kind":"explore","text":"Explored the codebase (1 read)"}])j"},
      {"write rows without written files", R"j([{"tool":"Write","count":3}])j", "[]", nullptr, nullptr, "[]"},
      {"one plain file", "[]", R"j([{"path":"a.py"}])j", nullptr, nullptr,
       R"j([{"kind":"edit","text":"Edited 1 file"}])j"},
      {"only test files", R"j([{"tool":"Write","count":1}])j", R"j([{"path":"src/a.test.ts"}])j", nullptr, nullptr,
       R"j([{"kind":"wrote-tests","text":"Wrote tests (1 file)"}])j"},
      {"two test files and a migration", "[]",
       R"j([{"path":"a.spec.js"},{"path":"__tests__/b.js"},{"path":"db/migrations/1.sql"}])j", nullptr, nullptr,
       R"j([{"kind":"wrote-tests","text":"Wrote tests (2 files)"},{"kind":"migrations","text":"Edited migrations"}])j"},
      {"agents count only the Agent row", R"j([{"tool":"Agent","count":2},{"tool":"Task","count":4}])j", "[]", nullptr,
       nullptr, R"j([{"kind":"agent","text":"Delegated to 2 subagents"}])j"},
      {"one agent", R"j([{"tool":"Agent","count":1}])j", "[]", nullptr, nullptr,
       R"j([{"kind":"agent","text":"Delegated to 1 subagent"}])j"},
      {"web and murvel",
       R"j([{"tool":"WebFetch","count":1},{"tool":"murvel","count":3},{"tool":"WebSearch","count":1}])j", "[]", nullptr,
       nullptr,
       R"j([{"kind":"web","text":"Searched the web (2×)"},{"kind":"murvel","text":"Checked murvel rules/context (3×)"}])j"},
      {"rows without a category", R"j([{"tool":"Other","count":4},{"tool":"Bash","count":2},{"count":1}])j", "[]",
       nullptr, nullptr, "[]"},
      {"zero-count read row", R"j([{"tool":"Read","count":0}])j", "[]", nullptr, nullptr, "[]"},
      {"last test run passed", "[]", "[]",
       R"j([{"command":"pytest","failed":true},{"command":"npm test","failed":false}])j", nullptr,
       R"j([{"kind":"test","text":"Ran tests/checks (2×)","failed":false}])j"},
      {"unknown outcome keeps the earlier failure", "[]", "[]",
       R"j([{"command":"pytest","failed":true},{"command":"npm test"}])j", nullptr,
       R"j([{"kind":"test","text":"Ran tests/checks (2×, last failed)","failed":true}])j"},
      {"test outcome never known", "[]", "[]", R"j([{"command":"jest","failed":null}])j", nullptr,
       R"j([{"kind":"test","text":"Ran tests/checks (1×)"}])j"},
      {"other milestone kinds", "[]", "[]",
       R"j([{"command":"git commit -m x","failed":true},{"command":"git push"},{"command":"npm install"},)j"
       R"j({"command":"eslint ."},{"command":"git commit --amend"},{"command":"ls"},{}])j",
       nullptr,
       R"j([{"kind":"commit","text":"Committed (2×)"},{"kind":"push","text":"Pushed"},)j"
       R"j({"kind":"install","text":"Installed dependencies"},{"kind":"lint","text":"Linted"}])j"},
      {"summary sorted by first sequence", "[]", "[]", nullptr,
       R"j({"commit":{"count":2,"first_sequence":5},"test":{"count":1,"first_sequence":2,"last_failed":true}})j",
       R"j([{"kind":"test","text":"Ran tests/checks (1×, last failed)","failed":true},{"kind":"commit","text":"Committed (2×)"}])j"},
      {"summary with unknown outcome", "[]", "[]", nullptr, R"j({"test":{"count":3,"last_failed":null}})j",
       R"j([{"kind":"test","text":"Ran tests/checks (3×)"}])j"},
      {"summary count zero marks but emits nothing", "[]", "[]", nullptr,
       R"j({"push":{"count":0},"build":{"count":4}})j", "[]"},
      {"summary replaces command counts and outcome", "[]", "[]", R"j([{"command":"pytest","failed":true}])j",
       R"j({"test":{"count":5}})j", R"j([{"kind":"test","text":"Ran tests/checks (5×)"}])j"},
      {"categories in first-met order",
       R"j([{"tool":"murvel","count":1},{"tool":"Read","count":2},{"tool":"Edit","count":1}])j",
       R"j([{"path":"a.py"},{"path":"t.test.ts"},{"path":"migrations/x.sql"}])j",
       R"j([{"command":"git commit -m x"},{"command":"pytest","failed":false}])j", nullptr,
       R"j([{"kind":"murvel","text":"Checked murvel rules/context (1×)"},)j"
       R"j({"kind":"explore","text":"Explored the codebase (2 reads)"},{"kind":"edit","text":"Edited 1 file"},)j"
       R"j({"kind":"commit","text":"Committed (1×)"},{"kind":"test","text":"Ran tests/checks (1×)","failed":false},)j"
       R"j({"kind":"wrote-tests","text":"Wrote tests (1 file)"},{"kind":"migrations","text":"Edited migrations"}])j"},
  };
  for (const auto& c : cases) {
    // A null pointer becomes a default Value, while the text "null" goes through the parser. The
    // first two cases want the same empty result from both.
    Value commands = c.commands ? json::parse(c.commands) : Value();
    Value summary = c.summary ? json::parse(c.summary) : Value();
    List steps = derive_activity_steps(parse_list(c.trace), parse_list(c.written), commands, summary);
    EXPECT_EQ(to_json(Value(steps)), c.want) << c.what;
  }
}

TEST(DeriveActivitySteps, StepTextsCarryTheMultiplicationSign) {
  List steps = derive_activity_steps(parse_list(R"j([{"tool":"WebSearch","count":2}])j"), {});
  ASSERT_EQ(steps.size(), 1u);
  // The sign is spelled out as its two UTF-8 bytes here, so this check does not depend on how the
  // compiler reads the source file, as the table's literal signs do.
  EXPECT_EQ(steps[0].get("text")->as_str(), "Searched the web (2\xC3\x97)");
}

TEST(DeriveActivitySteps, VocabularyDecidesReadWriteAndWebRows) {
  // With no write tools at all, the delete tool "rm" still places the edit step first. "Read" is
  // not in this vocabulary, so its call is left out and the step says 2 reads, not 3.
  ToolVocabulary vocab{
      .name = "x", .read_tools = {"read_file"}, .write_tools = {}, .delete_tools = {"rm"}, .web_tools = {"search"}};
  List steps = derive_activity_steps(
      parse_list(R"j([{"tool":"rm","count":1},{"tool":"Read","count":1},{"tool":"read_file","count":2},)j"
                 R"j({"tool":"search","count":1}])j"),
      parse_list(R"j([{"path":"a"}])j"), Value(), Value(), vocab);
  EXPECT_EQ(to_json(Value(steps)),
            R"j([{"kind":"edit","text":"Edited 1 file"},{"kind":"explore","text":"Explored the codebase (2 reads)"},)j"
            R"j({"kind":"web","text":"Searched the web (1×)"}])j");
}

TEST(DeriveActivitySteps, MalformedRecordsAreErrors) {
  // A record of the wrong type, or a written file without a path, is refused instead of skipped.
  // The table above marks the limit: a trace row without "tool" and a command record without
  // "command" are accepted and give no step.
  EXPECT_THROW(derive_activity_steps(parse_list(R"j(["Read"])j"), {}), murvel::cli::DamagedData);
  EXPECT_THROW(derive_activity_steps({}, parse_list(R"j([{"change":"added"}])j")), murvel::cli::DamagedData);
  EXPECT_THROW(derive_activity_steps({}, parse_list(R"j(["a.py"])j")), murvel::cli::DamagedData);
  EXPECT_THROW(derive_activity_steps({}, {}, json::parse(R"j(["pytest"])j")), murvel::cli::DamagedData);
  EXPECT_THROW(derive_activity_steps({}, {}, Value(), json::parse(R"j({"test":3})j")), murvel::cli::DamagedData);
}

// ---------------------------------------------------------------------------
// Session facts record

TEST(SessionDigestRecord, EmptyRecordJson) {
  // Unset fields are written out as null, false or an empty list, not left out, so a reader can
  // count on the full set of keys. Compact text pins their order too.
  EXPECT_EQ(json::compact(Value(SessionDigest::empty().to_dict())),
            R"j({"version":1,"session_id":null,"context_window":{"used":null,"window":null},"trace":[],)j"
            R"j("trace_supported":false,"written_files":[],"writes_in_trace":false,"first_stable_tokens":null,)j"
            R"j("steps":[],"tokens":null,"murvel_usage":null,"context_makeup":null,"context_sources":null})j");
  const Dict named = SessionDigest::empty("abc").to_dict();
  EXPECT_EQ(named.get("session_id"sv)->as_str(), "abc");
}

TEST(SessionDigestRecord, FieldsAreCopiedOutInOrder) {
  SessionDigest d;
  d.session_id = "s1";
  d.trace = parse_list(R"j([{"tool":"Read","count":1,"children":[]}])j");
  d.trace_supported = true;
  d.written_files = parse_list(R"j([{"path":"/a","change":"added"}])j");
  d.writes_in_trace = true;
  d.first_stable_tokens = 1200;
  d.tokens = json::parse(R"j({"input":1,"output":2})j");
  d.murvel_usage = json::parse(R"j({"skills":["murvel-x"]})j");
  // "used" exists already and keeps its place ahead of "window"; "segments" is new and goes to the
  // end. The fields not set here must still show their empty values.
  d.context_window.set("used"sv, Value(10));
  d.context_window.set("segments"sv, json::parse(R"j([{"kind":"a","label":"b","tokens":3}])j"));
  EXPECT_EQ(json::compact(Value(d.to_dict())),
            R"j({"version":1,"session_id":"s1","context_window":{"used":10,"window":null,)j"
            R"j("segments":[{"kind":"a","label":"b","tokens":3}]},"trace":[{"tool":"Read","count":1,"children":[]}],)j"
            R"j("trace_supported":true,"written_files":[{"path":"/a","change":"added"}],"writes_in_trace":true,)j"
            R"j("first_stable_tokens":1200,"steps":[],"tokens":{"input":1,"output":2},)j"
            R"j("murvel_usage":{"skills":["murvel-x"]},"context_makeup":null,"context_sources":null})j");
}

TEST(SessionDigestRecord, RecordsShareNothing) {
  // Two default records side by side: a change to one must not show in the other, not even in the
  // nested context window.
  SessionDigest a, b;
  a.trace.push_back(Value("x"));
  a.context_window.set("used"sv, Value(1));
  EXPECT_TRUE(b.trace.empty());
  EXPECT_TRUE(b.context_window.get("used"sv)->is_none());

  Dict out = a.to_dict();
  // The lists and dicts inside the output must be copies as well. If they shared storage with the
  // record, clearing the trace here would empty a.trace.
  out.get("trace"sv)->as_list().clear();
  out.get("context_window"sv)->as_dict().set("window"sv, Value(5));
  EXPECT_EQ(a.trace.size(), 1u);
  EXPECT_TRUE(a.context_window.get("window"sv)->is_none());
}

TEST(ClaudeWindowFor, PatternsAtTheStartOfTheModelId) {
  // A pattern must start at the first character and end at the end of the id or before a hyphen:
  // "claude-haiku-4-5-20251001" gets 200000, while "claude-haiku-4-50" gets nothing. A provider
  // prefix or capital letters also prevent a match. An unknown model gives nullopt, not a default
  // size, so callers have to handle a missing window.
  const std::pair<std::optional<std::string>, std::optional<std::int64_t>> cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"claude-haiku-4-5", 200000},
      {"claude-haiku-4-5-20251001", 200000},
      {"claude-haiku-4-50", std::nullopt},
      {"claude-opus-4-7", 1000000},
      {"claude-opus-4-7-20260101", 1000000},
      {"claude-opus-4-6", 1000000},
      {"claude-opus-4-9", 1000000},
      {"claude-opus-4-10", std::nullopt},
      {"claude-opus-4-5", std::nullopt},
      {"claude-sonnet-4-5", std::nullopt},
      {"claude-sonnet-4-6", 1000000},
      {"claude-sonnet-4-6-x", 1000000},
      {"claude-opus-5", 1000000},
      {"claude-sonnet-5-20260101", 1000000},
      {"claude-fable-5", 1000000},
      {"claude-mythos-5-preview", 1000000},
      {"claude-mythos-50", std::nullopt},
      {"claude-haiku-5", std::nullopt},
      {"CLAUDE-OPUS-4-7", std::nullopt},
      {"anthropic/claude-opus-4-7", std::nullopt},
  };
  for (const auto& [model, want] : cases) EXPECT_EQ(claude_window_for(model), want) << model.value_or("<null>");
}

}  // namespace
}  // namespace murvel::session_digest
