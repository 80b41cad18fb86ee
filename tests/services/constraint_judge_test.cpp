/*
 * Tests the judging of project rules against a diff, a list of changed files and a directory tree,
 * from the single check up to the whole rule list. A parameterised table sends one JSON
 * configuration per row through evaluate_check, and further tests call single checks with patterns
 * that are too long, too costly or run on a large diff. The evaluate_guardrails tests cover which
 * rules are judged, where their configuration comes from and what a spent time budget does.
 * Throughout, a rule that could not be judged must come out as unevaluated and not as passed.
 */
#include "murvel/services/constraint_judge.hpp"

#include <gtest/gtest.h>

#include "murvel/core/deadline.hpp"

#include <string>
#include <vector>

#include "murvel/core/json.hpp"
#include "support/testing.hpp"

using murvel::Dict;
using murvel::List;
using murvel::Value;
using murvel::testing::TempDir;
using murvel::testing::write_file;

namespace {

// The text must hold a JSON object, because the result is taken through as_dict. Moving out is
// fine here, as parsed is a local that ends with the call.
Dict cfg(const std::string& json_text) {
  Value parsed = murvel::json::parse(json_text);
  return std::move(parsed.as_dict());
}

// A pattern that backtracks exponentially on a run of "a" that ends in "!".
const std::string kCostly = "(a+)+$";
// A run of 40 letters can be split into groups in 2^39 ways, and the final "!" keeps "$" from
// matching after any of them, so a backtracking search has to give up on its limits.
const std::string kCostlyText = std::string(40, 'a') + "!";

// Builds one file's section of a unified diff, which callers may join to others. The hunk header
// says one added line however many are passed, so the checks have to find added lines by their "+"
// and not by that count.
std::string diff_adding(const std::string& file, const std::vector<std::string>& lines) {
  std::string d = "diff --git a/" + file + " b/" + file + "\n--- a/" + file + "\n+++ b/" + file + "\n@@ -0,0 +1 @@\n";
  for (const auto& l : lines) d += "+" + l + "\n";
  return d;
}

}  // namespace

// --- the six checks: pass, fail and not-checked cases -------------------------

struct CheckCase {
  // Also becomes the test's name through the generator at the end of the table, so it must be
  // unique and hold only letters, digits and underscores.
  const char* name;
  const char* config;                                     // JSON of the check configuration
  // When this is empty the diff is an empty string, without even a file header. Lines that hold
  // only blanks count as no added lines, so an empty pattern has nothing to match.
  std::vector<std::string> added;                         // lines added to src/app.ts
  std::vector<std::string> changed;                       // changed files
  // Paths are relative to the temporary root. For the line limit, "1\r\n2\r3" is three lines,
  // since CRLF and a lone CR each end one. A changed file that is missing here or is not UTF-8 is
  // passed over and does not fail the check.
  std::vector<std::pair<std::string, std::string>> tree;  // files on disk
  bool passed;
  bool unevaluated;
  // Compared in full, but only for evaluated rows; unevaluated ones leave it empty, because there
  // the test looks just for the phrase that the constraint is not checked.
  std::string message;
};

// The instantiated rows register under SixChecks/CheckTable, so the plain TESTs that use the name
// CheckTable form a separate suite and do not use this fixture.
class CheckTable : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckTable, Outcome) {
  const CheckCase& c = GetParam();
  TempDir dir;
  for (const auto& [rel, content] : c.tree) write_file(dir / rel, content);
  Dict config = cfg(c.config);
  std::string diff = c.added.empty() ? "" : diff_adding("src/app.ts", c.added);
  // check_type is dereferenced without a test, so each row's JSON has to name one.
  Dict out = murvel::constraint_judge::detail::evaluate_check(*config.get("check_type"), config, diff, c.changed,
                                                              dir.path().string());
  EXPECT_EQ(out.get("passed")->as_bool(), c.passed);
  const Value* unevaluated = out.get("unevaluated");
  // A missing key and a false value both mean that the check was evaluated, as a single check may
  // leave the key out.
  EXPECT_EQ(unevaluated != nullptr && unevaluated->truthy(), c.unevaluated);
  if (c.unevaluated) {
    EXPECT_NE(out.get("message")->as_str().find("this constraint is not checked"), std::string::npos)
        << out.get("message")->as_str();
  } else {
    EXPECT_EQ(out.get("message")->as_str(), c.message);
  }
}

// Some messages follow from rules the rows rely on. In sibling_fail_first_five the pattern is
// resolved from the source's own directory, so a/3.py finds tests/test_3.py; six of the seven
// sources lack a sibling and only the first five are listed. Triggers and required entries pair up
// by index: web/package.json fires the trigger at index 1 by its base name, and with a single
// required entry that is a misconfiguration, not a pass.
INSTANTIATE_TEST_SUITE_P(
    SixChecks, CheckTable,
    ::testing::Values(
        // diff_must_not_contain
        CheckCase{"forbid_pass",
                  R"({"check_type":"diff_must_not_contain","patterns":["console\\.log"]})",
                  {"let x = 1;"},
                  {"src/app.ts"},
                  {},
                  true,
                  false,
                  "No forbidden patterns found"},
        CheckCase{"forbid_blank_only",
                  R"({"check_type":"diff_must_not_contain","patterns":[""]})",
                  {"", "   "},
                  {"src/app.ts"},
                  {},
                  true,
                  false,
                  "No added lines"},
        CheckCase{"forbid_fail",
                  R"({"check_type":"diff_must_not_contain","patterns":["^debugger","TODO","TODO"]})",
                  {"ok", "debugger;", "// TODO"},
                  {"src/app.ts"},
                  {},
                  false,
                  false,
                  "Found forbidden patterns: ^debugger, TODO, TODO"},
        CheckCase{"forbid_invalid_regex_literal",
                  R"({"check_type":"diff_must_not_contain","patterns":["f(x"]})",
                  {"call f(x"},
                  {"src/app.ts"},
                  {},
                  false,
                  false,
                  "Found forbidden patterns: f(x"},
        CheckCase{"forbid_file_patterns_outside",
                  R"({"check_type":"diff_must_not_contain","patterns":["x"],"file_patterns":["*.py"]})",
                  {"x"},
                  {"src/app.ts"},
                  {},
                  true,
                  false,
                  "No added lines"},
        CheckCase{"forbid_costly",
                  R"({"check_type":"diff_must_not_contain","patterns":["(a+)+$"]})",
                  {kCostlyText},
                  {"src/app.ts"},
                  {},
                  false,
                  true,
                  ""},
        CheckCase{"forbid_malformed",
                  R"({"check_type":"diff_must_not_contain","patterns":"TODO"})",
                  {"TODO"},
                  {"src/app.ts"},
                  {},
                  false,
                  true,
                  ""},
        // diff_must_contain
        CheckCase{"require_pass",
                  R"({"check_type":"diff_must_contain","patterns":["(?i)license"]})",
                  {"// LICENSE: MIT"},
                  {"src/app.ts"},
                  {},
                  true,
                  false,
                  "All required patterns found"},
        CheckCase{"require_fail_empty_diff",
                  R"({"check_type":"diff_must_contain","patterns":["a","","^"]})",
                  {},
                  {},
                  {},
                  false,
                  false,
                  "Missing required patterns: a"},
        CheckCase{"require_costly",
                  R"({"check_type":"diff_must_contain","patterns":["(a+)+$"]})",
                  {kCostlyText},
                  {"src/app.ts"},
                  {},
                  false,
                  true,
                  ""},
        // paths_must_exist
        CheckCase{"paths_pass_second_alt",
                  R"({"check_type":"paths_must_exist","paths":["docs/a.md | docs/b.md"]})",
                  {},
                  {},
                  {{"docs/b.md", "x"}},
                  true,
                  false,
                  "All required paths exist"},
        CheckCase{"paths_fail",
                  R"({"check_type":"paths_must_exist","paths":["README.md","docs/a.md|docs/b.md"]})",
                  {},
                  {},
                  {{"README.md", "x"}},
                  false,
                  false,
                  "Required path not found: docs/a.md|docs/b.md"},
        CheckCase{"paths_trailing_bar",
                  R"({"check_type":"paths_must_exist","paths":["nothing|"]})",
                  {},
                  {},
                  {},
                  true,
                  false,
                  "All required paths exist"},
        CheckCase{"paths_malformed", R"({"check_type":"paths_must_exist","paths":[1]})", {}, {}, {}, false, true, ""},
        // sibling_file_required
        CheckCase{
            "sibling_pass_changed",
            R"({"check_type":"sibling_file_required","source_pattern":"src/*[!t].ts","sibling_pattern":"{name}.test.{ext}"})",
            {},
            {"src/ui/button.ts", "src/ui/button.test.ts"},
            {},
            true,
            false,
            "All source files have siblings"},
        CheckCase{
            "sibling_pass_on_disk",
            R"({"check_type":"sibling_file_required","source_pattern":"src/*.ts","sibling_pattern":"{name}.test.{ext}"})",
            {},
            {"src/ui/button.ts"},
            {{"src/ui/button.test.ts", ""}},
            true,
            false,
            "All source files have siblings"},
        CheckCase{
            "sibling_fail_first_five",
            R"({"check_type":"sibling_file_required","source_pattern":"*.py","sibling_pattern":"../tests/test_{name}.py"})",
            {},
            {"a/1.py", "a/2.py", "a/3.py", "a/4.py", "a/5.py", "a/6.py", "a/7.py"},
            {{"a/3.py", ""}, {"tests/test_3.py", ""}},
            false,
            false,
            "Missing sibling files for: a/1.py, a/2.py, a/4.py, a/5.py, a/6.py"},
        CheckCase{
            "sibling_top_level_on_disk",
            R"({"check_type":"sibling_file_required","source_pattern":"*.ts","sibling_pattern":"{name}.test.{ext}"})",
            {},
            {"button.ts"},
            {{"button.test.ts", ""}},
            true,
            false,
            "All source files have siblings"},
        CheckCase{
            "sibling_top_level_changed",
            R"({"check_type":"sibling_file_required","source_pattern":"*.ts","sibling_pattern":"{name}.test.{ext}"})",
            {},
            {"button.ts", "button.test.ts"},
            {},
            false,
            false,
            "Missing sibling files for: button.test.ts"},
        CheckCase{"sibling_unconfigured",
                  R"({"check_type":"sibling_file_required","source_pattern":"*.ts","sibling_pattern":""})",
                  {},
                  {"x.ts"},
                  {},
                  true,
                  false,
                  "No patterns configured"},
        CheckCase{"sibling_malformed",
                  R"({"check_type":"sibling_file_required","source_pattern":["*.ts"],"sibling_pattern":"{name}.t"})",
                  {},
                  {"x.ts"},
                  {},
                  false,
                  true,
                  ""},
        // max_file_lines
        CheckCase{"lines_pass_at_limit",
                  R"({"check_type":"max_file_lines","max_lines":3})",
                  {},
                  {"a.txt", "gone.txt"},
                  {{"a.txt", "1\r\n2\r3"}},
                  true,
                  false,
                  "All files under 3 lines"},
        CheckCase{"lines_fail_default",
                  R"({"check_type":"max_file_lines"})",
                  {},
                  {"big.txt", "small.txt"},
                  {{"big.txt", std::string(501, '\n')}, {"small.txt", "x"}},
                  false,
                  false,
                  "Files exceed 500 lines: big.txt (501 lines)"},
        CheckCase{"lines_skips_bad_utf8_and_unmatched",
                  R"({"check_type":"max_file_lines","max_lines":1.0,"file_patterns":["*.bin"]})",
                  {},
                  {"a.bin", "b.txt"},
                  {{"a.bin", "\xff\n\n\n"}, {"b.txt", "\n\n\n"}},
                  true,
                  false,
                  "All files under 1.0 lines"},
        CheckCase{"lines_malformed",
                  R"({"check_type":"max_file_lines","max_lines":"many"})",
                  {},
                  {"a.txt"},
                  {{"a.txt", "x"}},
                  false,
                  true,
                  ""},
        // file_must_exist_when
        CheckCase{
            "when_pass",
            R"({"check_type":"file_must_exist_when","trigger":["migrations/*.sql"],"required":["docs/schema.md"]})",
            {},
            {"migrations/001.sql"},
            {{"docs/schema.md", ""}},
            true,
            false,
            "All trigger conditions met"},
        CheckCase{
            "when_fail",
            R"({"check_type":"file_must_exist_when","trigger":["migrations/*.sql"],"required":["docs/schema.md"]})",
            {},
            {"migrations/001.sql"},
            {},
            false,
            false,
            "Changed migrations/*.sql but missing required: docs/schema.md"},
        CheckCase{"when_basename_fires",
                  R"({"check_type":"file_must_exist_when","trigger":["x.md","package.json"],"required":["a"]})",
                  {},
                  {"web/package.json"},
                  {},
                  false,
                  false,
                  "Constraint misconfigured: trigger 'package.json' (index 1) has no corresponding required entry"},
        CheckCase{"when_unconfigured",
                  R"({"check_type":"file_must_exist_when","trigger":["*"],"required":[]})",
                  {},
                  {"a"},
                  {},
                  true,
                  false,
                  "No trigger/required configured"},
        CheckCase{"when_malformed",
                  R"({"check_type":"file_must_exist_when","trigger":"package.json","required":["a"]})",
                  {},
                  {"package.json"},
                  {},
                  false,
                  true,
                  ""}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

// The added line of 1001 letters would match both patterns, yet only the one of 1000 characters is
// reported. The length limit therefore lies between the two, and a longer pattern is skipped
// without stopping those after it.
TEST(CheckTable, LongForbiddenPatternsAreNeverSearched) {
  std::string p1000(1000, 'a'), p1001(1001, 'a');
  Dict config;
  config.set("patterns", List{Value(p1001), Value(p1000)});
  Dict out = murvel::constraint_judge::detail::check_diff_must_not_contain(
      config, diff_adding("f", {std::string(1001, 'a')}), {"f"});
  EXPECT_EQ(out.get("message")->as_str(), "Found forbidden patterns: " + p1000);
}

// The costly pattern comes first, so the check has to go on after giving up on it. Finding "!"
// already settles the failure, and the result then carries no unevaluated key at all.
TEST(CheckTable, AFoundPatternDecidesDespiteACostlyOne) {
  Dict config;
  config.set("patterns", List{Value(kCostly), Value("!")});
  Dict out =
      murvel::constraint_judge::detail::check_diff_must_not_contain(config, diff_adding("f", {kCostlyText}), {"f"});
  EXPECT_FALSE(out.contains("unevaluated"));
  EXPECT_EQ(out.get("message")->as_str(), "Found forbidden patterns: !");
}

// --- the evaluation loop ---------------------------------------------------------

// The patterns of one evaluation share one budget: with none left, a pattern
// is not run and its constraint is not passed.
TEST(EvaluateGuardrails, PatternsPastTheOverallBudgetAreNotRun) {
  const Value parsed = murvel::json::parse(R"([{"ruleType":"constraint","name":"c",
      "checkCondition":{"check_type":"diff_must_not_contain","patterns":["secret"]}}])");
  const List& rules = parsed.as_list();
  const std::string diff = diff_adding("f", {"nothing to see"});
  // The control run: with time left the same rule passes, so the failure further down can only
  // come from the spent budget.
  EXPECT_TRUE(murvel::constraint_judge::evaluate_guardrails(rules, diff, {"f"}, ".")[0].get("passed")->as_bool());
  // A named local, so that the scope is still open during the second evaluation; a temporary would
  // close at once.
  murvel::deadline::Scope spent(std::chrono::milliseconds(1));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Spins until the millisecond is over. The 30 second cap lets a deadline that does not expire
  // end in failed expectations instead of a hanging test.
  while (!murvel::deadline::expired() && std::chrono::steady_clock::now() < give_up) {
  }
  // Held by value because the returned list is a temporary; a reference into it would dangle after
  // this statement.
  const Value result = murvel::constraint_judge::evaluate_guardrails(rules, diff, {"f"}, ".")[0];
  EXPECT_FALSE(result.get("passed")->as_bool());
  EXPECT_TRUE(result.get("unevaluated")->as_bool());
}

// Of the twelve rules the first four give no result: a wrong or missing ruleType, a deprecated
// status and a null status. For the other eight the source of the configuration matters. An empty
// string falls back to defaultConfig and an empty object to invariantCondition, but the string
// "{}" does not fall back and stays unevaluated. A severity inside checkCondition beats
// defaultSeverity, and checkType fills in for a missing check_type. A rule without a name gets the
// slug "unknown".
TEST(EvaluateGuardrails, FiltersDefaultsAndUnevaluatedResults) {
  Value parsed = murvel::json::parse(R"([
    {"ruleType":"principle","name":"p"},
    {"name":"no-type"},
    {"ruleType":"constraint","status":"deprecated","name":"old"},
    {"ruleType":"constraint","status":null,"name":"null-status"},
    {"ruleType":"guardrail","checkCondition":"{not json"},
    {"ruleType":"constraint","name":"empty-obj","checkCondition":"{}","defaultConfig":{"check_type":"paths_must_exist"}},
    {"ruleType":"constraint","name":"default-used","checkCondition":"","defaultConfig":{"check_type":"paths_must_exist"}},
    {"ruleType":"constraint","name":"legacy","checkCondition":{},"invariantCondition":{"check_type":"paths_must_exist"}},
    {"ruleType":"constraint","name":"no-type","defaultSeverity":"info","checkCondition":{"severity":"error","x":1}},
    {"ruleType":"constraint","name":"rule-type","checkType":"paths_must_exist","checkCondition":{"paths":[]}},
    {"ruleType":"constraint","name":"case","status":"accepted","checkCondition":{"check_type":"Max_File_Lines"}},
    {"ruleType":"constraint","name":"numeric","checkCondition":{"check_type":7}}
  ])");
  const List& rules = parsed.as_list();
  // The root does not exist, yet the paths_must_exist rules pass, because none of them lists a
  // path to look for.
  List results = murvel::constraint_judge::evaluate_guardrails(rules, "", {}, "/nonexistent");
  struct Expect {
    const char* slug;
    bool passed, unevaluated;
    const char* severity;
    const char* message;
  };
  // In the order of the rules, with no gaps for those left out, since the comparison goes by
  // index.
  std::vector<Expect> expected = {
      {"unknown", false, true, "warning", "no evaluable config — this constraint is not checked"},
      {"empty-obj", false, true, "warning", "no evaluable config — this constraint is not checked"},
      {"default-used", true, false, "warning", "All required paths exist"},
      {"legacy", true, false, "warning", "All required paths exist"},
      {"no-type", false, true, "error", "missing check_type — this constraint is not checked"},
      {"rule-type", true, false, "warning", "All required paths exist"},
      {"case", false, true, "warning", "unknown check_type 'Max_File_Lines' — this constraint is not checked"},
      {"numeric", false, true, "warning", "unknown check_type '7' — this constraint is not checked"},
  };
  ASSERT_EQ(results.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Dict& r = results[i].as_dict();
    SCOPED_TRACE(expected[i].slug);
    std::vector<std::string> keys;
    for (const auto& [k, v] : r) keys.push_back(k.as_str());
    // Comparing vectors fixes the order of the keys as well. Unlike the result of a single check,
    // unevaluated is present here even when it is false.
    EXPECT_EQ(keys, (std::vector<std::string>{"slug", "passed", "unevaluated", "severity", "message"}));
    EXPECT_EQ(r.get("slug")->as_str(), expected[i].slug);
    EXPECT_EQ(r.get("passed")->as_bool(), expected[i].passed);
    EXPECT_EQ(r.get("unevaluated")->as_bool(), expected[i].unevaluated);
    EXPECT_EQ(r.get("severity")->as_str(), expected[i].severity);
    EXPECT_EQ(r.get("message")->as_str(), expected[i].message);
  }
  EXPECT_TRUE(murvel::constraint_judge::evaluate_guardrails({}, "", {}, ".").empty());
}

// --- added lines and wildcards ------------------------------------------------------

TEST(AddedLines, HeadersPlusPlusContentAndLineBoundaries) {
  // Three plus signs mark a header even with no space after them, so neither line counts as added.
  EXPECT_EQ(murvel::constraint_judge::detail::added_lines("+++ b/x\n+++content\n"), "");
  // The result is joined by line breaks, not ended by one: "a" and the empty added line give
  // "a\n", with the carriage returns gone.
  EXPECT_EQ(murvel::constraint_judge::detail::added_lines("+++ b/x\r\n+a\r\n+\r\n"), "a\n");
  // A form feed ends a line: the part after it is not an added line.
  EXPECT_EQ(murvel::constraint_judge::detail::added_lines("+a\fb\n-c\n+d"), "a\nd");
}

TEST(AddedLines, OnlyFilesMatchingThePatterns) {
  // The deleted file in the middle has /dev/null as its new name and adds nothing; the sections
  // after it must still be credited to their own files.
  std::string diff = diff_adding("a.py", {"p1"}) + "--- a/gone.py\n+++ /dev/null\n" + diff_adding("b.ts", {"t1"}) +
                     diff_adding("c.py", {"p2"});
  EXPECT_EQ(murvel::constraint_judge::detail::added_lines_for_files(diff, {"a.py", "b.ts", "c.py"}, {"*.py"}),
            "p1\np2");
  EXPECT_EQ(murvel::constraint_judge::detail::added_lines_for_files(diff, {"a.py", "b.ts", "c.py"}, {"*.rs"}), "");
  // The diff does hold Python files, but the list of changed files names only b.ts, so nothing is
  // selected.
  EXPECT_EQ(murvel::constraint_judge::detail::added_lines_for_files(diff, {"b.ts"}, {"*.py"}), "");
}

TEST(Wildcards, AnyPatternOfTheListMatches) {
  // An empty list matches nothing, whereas a check configured without file_patterns still looks at
  // src/app.ts in the table above.
  EXPECT_FALSE(murvel::constraint_judge::detail::file_matches_patterns("a", {}));
  EXPECT_TRUE(murvel::constraint_judge::detail::file_matches_patterns("src/a.ts", {"*.py", "src/*"}));
  EXPECT_FALSE(murvel::constraint_judge::detail::file_matches_patterns("src/a.ts", {"*.py", "lib/*"}));
}

TEST(CheckTable, UsualPatternsStayWithinTheLimitsOnALargeDiff) {
  std::vector<std::string> lines;
  // At about 56 bytes a line, with the plus sign and line break, this gives roughly 5.3 million
  // bytes, just above the 5,242,880 asserted below. Shortening the text or the loop soon breaks
  // that assertion.
  for (int i = 0; i < 95000; ++i)
    lines.push_back("    const value_" + std::to_string(i) + " = compute(a, b, c) + 42; // note");
  std::string diff = diff_adding("big.ts", lines);
  ASSERT_GT(diff.size(), 5u << 20);
  Dict config;
  // None of these may match the generated lines: the blanks, for example, keep any run of letters
  // and digits far below 40. The check must therefore search the whole diff for each pattern
  // without reaching a limit.
  config.set("patterns", List{Value("[A-Za-z0-9+/]{40,}"), Value("(?i)api[_-]?key\\s*[:=]"), Value("\\d{30}"),
                              Value("^\\s*debugger\\b"), Value("(?m)^\\+.*password")});
  Dict out = murvel::constraint_judge::detail::check_diff_must_not_contain(config, diff, {"big.ts"});
  EXPECT_FALSE(out.contains("unevaluated")) << out.get("message")->as_str();
  EXPECT_EQ(out.get("message")->as_str(), "No forbidden patterns found");

  // Nested repeats exceed the match limit at one start position; a bounded
  // scan from every position stays under it but runs out of time. Either
  // way the rule is reported as not checked.
  for (const char* costly : {"(\\w+\\s*)+;\\s*$", "(\\w+)(?s:.){0,3000}\\1\\1\\1[QZ]"}) {
    // Replaces the earlier list so that each costly pattern runs alone; a match by another pattern
    // would decide the rule and hide the unevaluated result.
    config.set("patterns", List{Value(costly)});
    out = murvel::constraint_judge::detail::check_diff_must_not_contain(config, diff, {"big.ts"});
    EXPECT_TRUE(out.contains("unevaluated")) << costly;
  }
}
