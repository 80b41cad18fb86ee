/*
 * Checks what a hook answers for a command or a phase, given rules written inline as YAML. The
 * enforcement half merges cached rules over the built-in ones, takes the first rule that matches
 * and renders its decision as JSON text; small helpers reduce that to a slug or a string, with ""
 * standing for no answer. The phase half flattens cached sections into records and renders them
 * within a character budget. The last test covers the literal text that lets a command skip a
 * pattern's search. Rule order matters throughout, because the first match decides.
 */
#include "murvel/core/cli_errors.hpp"
#include "murvel/services/hook_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "murvel/core/json.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/regex.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"

using murvel::Dict;
using murvel::List;
using murvel::Value;

namespace {

Value cache_from(const std::string& yaml_text) { return murvel::yaml::load(yaml_text); }

// The parsed value must be a mapping, since its dictionary is moved out; an empty configuration is
// therefore written "{}" and not "".
Dict answers_yaml(const std::string& yaml_text) {
  Value v = murvel::yaml::load(yaml_text);
  return std::move(v.as_dict());
}

// Merges the cache over the defaults and matches directly, without the payload step, so it names a
// rule even when that rule's enforcement would give no answer. Rule keys are Values, hence
// to_text().
std::string matched_slug(const std::string& command, const Value& cache = Value()) {
  auto m =
      murvel::hook_rules::matched_enforcement_rule(command, murvel::hook_rules::effective_enforcement_rules(cache));
  return m ? m->first.to_text() : "";
}

// Runs the whole enforcement path and returns its JSON text, or "" when the command passes without
// a word. The agent comes before the config here, the reverse of enforcement_payload, so that
// tests can leave the config out.
std::string answer(const std::string& command, const Value& cache, const std::string& agent = "claude-code",
                   const Dict& config = {}) {
  auto a = murvel::hook_rules::enforcement_payload(command, cache, config, agent);
  return a ? murvel::json::spaced(Value(*a)) : "";
}

// Builds a record with the same four keys that flatten_cached_rules produces, so rendering can be
// tested without a cache. The phase list stays empty because render_phase_context is handed rules
// already chosen.
Dict flat(const std::string& name, const std::string& type, const std::string& description) {
  return Dict{{"name", Value(name)},
              {"rule_type", Value(type)},
              {"description", Value(description)},
              {"applies_at", Value(List{})}};
}

}  // namespace

// --- enforcement ------------------------------------------------------------------

TEST(Enforcement, BuiltInPatterns) {
  struct Case {
    const char* command;
    // Must not be null: the loop reads its first character to tell a match from none.
    const char* slug;  // "" for no match
  };
  // The near misses fix the edges of the two patterns: the flag must belong to the same command,
  // so one after ";" does not count; it must be a whole word; the variable needs a value and must
  // not be the tail of a longer name; and SKIP= before "npm run build" is no match, while before
  // "git commit" it is.
  const Case cases[] = {
      {"git commit --no-verify -m wip", "no-verify"},
      {"git push origin main --no-verify", "no-verify"},
      {"git commit -m x; echo --no-verify", ""},
      {"git commit --no-verifying", ""},
      {"git commit -n", ""},
      {"SKIP_TESTS=1 npm test", "skip-tests"},
      {"make && SKIP_TESTS=1 make check", "skip-tests"},
      {"SKIP_TESTS= npm test", ""},
      {"MYSKIP_TESTS=1 make", ""},
      {"SKIP=lint git commit -m x", "skip-tests"},
      {"SKIP=lint npm run build", ""},
  };
  for (const Case& c : cases) {
    // Both paths must agree. For a row with no slug the text looked for is "[]", which must be
    // absent, and *c.slug != 0 is false, so both sides are false.
    EXPECT_EQ(matched_slug(c.command), c.slug) << c.command;
    // The hook's own path, which passes over commands without the text a
    // built-in pattern needs.
    EXPECT_EQ(answer(c.command, Value()).find(std::string("[") + c.slug + "]") != std::string::npos, *c.slug != 0)
        << c.command;
  }
}

TEST(Enforcement, DefaultMapWithoutProcessSection) {
  // No cache at all, a cache without the section, and a section that is a list instead of a
  // mapping must all leave the defaults as they are.
  for (const Value& cache : {Value(), cache_from("principles: {a: {}}"), cache_from("process: [1, 2]")}) {
    Dict rules = murvel::hook_rules::effective_enforcement_rules(cache);
    // Stops the test on a wrong size, because the next lines index both entries. Their order is
    // checked too, since it decides which rule wins when both match.
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules.items()[0].first, Value("no-verify"));
    EXPECT_EQ(rules.items()[1].first, Value("skip-tests"));
  }
}

TEST(Enforcement, CacheOverridesRetiresAndAdds) {
  const std::string cmd = "git commit --no-verify -m wip";
  struct Case {
    const char* cache;
    // Matched as a substring of the JSON, so a row can pin just the decision or just the reason.
    const char* expected_fragment;  // "" for no answer
  };
  // An override may give a single key: {enforcement: block} still matches the command, so the
  // built-in pattern stays in force. The rows also show that a retired rule drops out, that
  // enforcement is read in any letter case, that an added rule with no enforcement or a boolean
  // one answers nothing, and that a pattern that does not compile is passed over in favour of the
  // next rule.
  const Case cases[] = {
      {"process: {no-verify: {enforcement: block}}", "\"permissionDecision\": \"deny\""},
      {"process: {no-verify: {enforcement: inject}}", ""},
      {"process: {no-verify: {status: Deprecated}}", ""},
      {"process: {no-verify: {description: Team reason}}", "\"murvel rule [no-verify]: Team reason\""},
      {"process: {no-verify: {enforcement: BLOCK}}", "\"deny\""},
      {"process: {no-verify: {status: Deprecated}, mine: {enforcement: ask, command_pattern: 'wip'}}",
       "murvel rule [mine]: \""},
      {"process: {mine: {command_pattern: 'wip'}, no-verify: {status: rejected}}", ""},
      {"process: {no-verify: {status: rejected}, mine: {enforcement: true, command_pattern: 'wip'}}", ""},
      {"process: {no-verify: {status: rejected}, bad: {enforcement: ask, command_pattern: '(['},"
       " good: {enforcement: block, command_pattern: commit}}",
       "murvel rule [good]"},
      // A pattern that backtracks without end hits its work limits: a rule
      // that blocks still blocks, and says its check did not end; one that
      // would answer nothing is passed over.
      {"process: {no-verify: {status: rejected}, slow: {enforcement: block, command_pattern: '(a+)+$'},"
       " next: {enforcement: ask, command_pattern: wip}}",
       "\"deny\", \"permissionDecisionReason\": \"murvel rule [slow]: (The command could not be checked against "
       "this rule to the end: its pattern is too costly to search in this command; the rule applies as if it "
       "matched.)\""},
      {"process: {no-verify: {status: rejected}, slow: {enforcement: inject, command_pattern: '(a+)+$'},"
       " next: {enforcement: ask, command_pattern: wip}}",
       "murvel rule [next]"},
  };
  for (const Case& c : cases) {
    std::string command = cmd;
    // The 40 letters can be split between the nested repeats in 2^39 ways, and the "!" keeps "$"
    // from matching after any of them, so the search runs into its limits. The trailing "wip" lets
    // the next rule match. The command is chosen by the word "slow" in the cache text, so a new
    // row containing that word gets it as well.
    if (std::string(c.cache).find("slow") != std::string::npos) command = std::string(40, 'a') + "! wip";
    std::string got = answer(command, cache_from(c.cache));
    if (std::string(c.expected_fragment).empty()) {
      // Needs its own branch: find("") succeeds on any string, so the fragment check below would
      // pass whatever the answer was.
      EXPECT_EQ(got, "") << c.cache;
    } else {
      EXPECT_NE(got.find(c.expected_fragment), std::string::npos) << c.cache << "\n" << got;
    }
  }
}

// Once the processor time of the call is spent (a clock made to run out),
// the rules left are not searched, yet a rule that could match never lets the
// command through without a word: the first one that answers counts as found
// and its reason says why; a rule whose required text the command lacks
// cannot match, and one that answers nothing is passed over.
TEST(Enforcement, ASpentPatternBudgetNeverLetsAnAnsweringRuleThroughUnsaid) {
  // Starts with a space because it is appended straight to the description, or to the bare "murvel
  // rule [slug]:" when the rule has none.
  const std::string spent =
      " (The command could not be checked against this rule to the end: the processor time murvel gives the rules of "
      "one command was spent before this rule; the rule applies as if it matched.)";
  struct Case {
    const char* name;
    // Points into the string declared below, which therefore has to outlive the table.
    const char* cache;
    const char* command;
    int checked;  // patterns searched before the clock runs out
    const char* agent;
    std::string expected;  // the decision and reason, or "" for no answer
  };
  // Both defaults are retired, so just these four rules run, in this order. For "git push --force"
  // three of them have their required text in the command (first, quiet, force); "other" needs "rm
  // -rf" and is never searched.
  const std::string rules =
      "process: {no-verify: {status: rejected}, skip-tests: {status: rejected}, "
      "first: {description: Commit with care., enforcement: ask, command_pattern: 'git\\s+commit'}, "
      "quiet: {enforcement: inject, command_pattern: 'push\\s+--dry-run'}, "
      "other: {enforcement: block, command_pattern: 'rm -rf'}, "
      "force: {description: Never force-push., enforcement: block, command_pattern: 'push\\s.*--force'}}";
  // With one search allowed, "first" is searched and does not match, then the time is gone:
  // "quiet" answers nothing and is passed over, "other" cannot match, and "force" is the first
  // that answers, so it denies. With three searches allowed, "force" is really found and its
  // reason carries no addition.
  const std::vector<Case> cases = {
      // The first rule that could match and answers, though a later one would be found.
      {"spent from the start", rules.c_str(), "git push --force", 0, "claude-code",
       "ask|murvel rule [first]: Commit with care." + spent},
      {"spent after the first search", rules.c_str(), "git push --force", 1, "claude-code",
       "deny|murvel rule [force]: Never force-push." + spent},
      {"Codex is denied too", rules.c_str(), "git push --force", 1, "codex-cli",
       "deny|murvel rule [force]: Never force-push." + spent},
      {"time enough: found as written", rules.c_str(), "git push --force", 3, "claude-code",
       "deny|murvel rule [force]: Never force-push."},
      {"time enough: not found", rules.c_str(), "git status", 3, "claude-code", ""},
      {"an asking rule asks", "process: {ask-first: {enforcement: ask, command_pattern: 'deploy'}}", "make deploy", 0,
       "claude-code", "ask|murvel rule [ask-first]:" + spent},
      {"without the text it needs", "process: {ask-first: {enforcement: block, command_pattern: 'deploy\\b'}}",
       "make build", 0, "claude-code", ""},
      {"a rule that answers nothing", "process: {quiet: {enforcement: inject, command_pattern: 'deploy'}}",
       "make deploy", 0, "claude-code", ""},
  };
  for (const Case& c : cases) {
    // Counts clock readings from zero for each case. With checked = 1, readings 0 and 1 return 0.0
    // and the next returns 3600.0, so the second search finds the time spent.
    int reads = 0;
    // The first reading starts the call; each pattern searched takes one more.
    murvel::hook_rules::set_pattern_clock_for_testing([&] { return reads++ <= c.checked ? 0.0 : 3600.0; });
    std::vector<std::string> warnings;
    // Collects warnings for this one call; the previous sink is kept so that it can be put back.
    // The message arrives as a view and is copied into the vector.
    murvel::log::Sink before =
        murvel::log::set_sink([&](const std::string&, murvel::log::Level level, std::string_view msg) {
          if (level >= murvel::log::Level::Warning) warnings.emplace_back(msg);
        });
    auto a = murvel::hook_rules::enforcement_payload(c.command, cache_from(c.cache), {}, c.agent);
    murvel::log::set_sink(before);
    // The clock holds references to this iteration's locals, so it has to be removed before they
    // go out of scope.
    murvel::hook_rules::set_pattern_clock_for_testing(nullptr);
    std::string got;
    if (a) {
      const Value answered(std::move(*a));
      const Value* inner = answered.get("hookSpecificOutput");
      // Expects both permission keys, so each answering row must lead to an ask or a deny. The
      // Codex advisory for "ask" has neither key, which is why the Codex row ends in a blocking
      // rule.
      got = inner->get("permissionDecision")->to_text() + "|" + inner->get("permissionDecisionReason")->to_text();
    }
    EXPECT_EQ(got, c.expected) << c.name;
    // The log says it too.
    const bool unchecked = got.find(spent) != std::string::npos;
    // One warning per call at most, and only for the rule that answers: "quiet", passed over after
    // the time ran out, adds none.
    EXPECT_EQ(warnings.size(), unchecked ? 1u : 0u) << c.name;
    if (unchecked && !warnings.empty()) {
      EXPECT_NE(warnings[0].find("was spent before this rule"), std::string::npos) << warnings[0];
    }
  }
}

TEST(Enforcement, AddedRulesComeAfterTheDefaults) {
  Value cache = cache_from("process: {mine: {enforcement: block, command_pattern: 'git'}}");
  // Both rules match this command, and the default wins by coming first; "git status" matches just
  // the added one.
  EXPECT_EQ(matched_slug("git commit --no-verify", cache), "no-verify");
  EXPECT_EQ(matched_slug("git status", cache), "mine");
}

TEST(Enforcement, KillSwitchOnlyForBooleanFalse) {
  const std::string cmd = "git commit --no-verify";
  EXPECT_EQ(answer(cmd, Value(), "claude-code", answers_yaml("harness: {enforcement: false}")), "");
  // An unquoted off is a YAML boolean, so it counts as false. The quoted 'false', the number 0, an
  // empty section and a missing one below are not booleans and leave enforcement on.
  EXPECT_EQ(answer(cmd, Value(), "claude-code", answers_yaml("harness: {enforcement: off}")), "");
  for (const char* config : {"harness: {enforcement: 'false'}", "harness: {enforcement: 0}", "harness:", "{}"}) {
    EXPECT_NE(answer(cmd, Value(), "claude-code", answers_yaml(config)), "") << config;
  }
}

TEST(Enforcement, AnswerShapesPerAgent) {
  // Codex gets the reason as context, with no decision key, since it cannot ask. The agent name is
  // compared exactly: "Codex-CLI" below gets the ordinary shape. A deny keeps its decision for
  // Codex.
  EXPECT_EQ(murvel::json::spaced(Value(murvel::hook_rules::render_enforcement_decision("ask", "R", "codex-cli"))),
            "{\"hookSpecificOutput\": {\"hookEventName\": \"PreToolUse\", \"additionalContext\": \"Murvel advisory "
            "(Codex PreToolUse cannot request confirmation): R\"}}");
  for (const char* agent : {"Codex-CLI", "claude-code", "cursor", ""}) {
    EXPECT_EQ(murvel::json::spaced(Value(murvel::hook_rules::render_enforcement_decision("ask", "R", agent))),
              "{\"hookSpecificOutput\": {\"hookEventName\": \"PreToolUse\", \"permissionDecision\": \"ask\", "
              "\"permissionDecisionReason\": \"R\"}}")
        << agent;
  }
  EXPECT_NE(murvel::json::spaced(Value(murvel::hook_rules::render_enforcement_decision("deny", "R", "codex-cli")))
                .find("\"permissionDecision\": \"deny\""),
            std::string::npos);
}

// --- phase context ------------------------------------------------------------------

TEST(PhaseContext, IntroHeadingAndEntries) {
  // Pins the intro's length in characters, so a change to its wording has to be made here too.
  EXPECT_EQ(murvel::text::length(murvel::hook_rules::SESSION_START_CONTEXT_INTRO), 386u);
  EXPECT_EQ(murvel::hook_rules::render_phase_context({}, true),
            std::string(murvel::hook_rules::SESSION_START_CONTEXT_INTRO));
  EXPECT_EQ(
      murvel::hook_rules::render_phase_context({Value(flat("Review before merge", "process", "Ask for review."))}),
      "murvel \u2014 rules that apply at this point:\n\n[PROCESS] Review before merge\nAsk for review.");
  // An empty type falls back to RULE, and an empty name still keeps its line.
  EXPECT_EQ(murvel::hook_rules::render_phase_context({Value(flat("", "", "d"))}),
            "murvel \u2014 rules that apply at this point:\n\n[RULE] \nd");
  EXPECT_EQ(
      murvel::hook_rules::render_phase_context({Value(flat("n", "process", "d"))}, true),
      std::string(murvel::hook_rules::SESSION_START_CONTEXT_INTRO) + "\n\nRules that apply now:\n\n[PROCESS] n\nd");
  // A record that is not a mapping is reported as damaged data and not skipped.
  EXPECT_THROW(murvel::hook_rules::render_phase_context({Value(1)}), murvel::cli::DamagedData);
}

TEST(PhaseContext, BudgetCutsAtAWholeRule) {
  const std::string heading = "murvel \u2014 rules that apply at this point:";  // 40 characters
  // 49 characters, which the cut case below adds to its total. The entry helper's name is one
  // character, so its overhead is 8, and n must be at least 8 or the unsigned subtraction wraps.
  const std::string omission = "\n\n\u2026 more rules omitted \u2014 run `murvel rules show`.";
  // Entry overhead: "\n\n[P] " + name + "\n" + description = 7 + len(name) + len(description).
  auto entry_of_length = [](std::size_t n) { return Value(flat("n", "p", std::string(n - 8, 'x'))); };
  // 40 + 2 * 4480 = 9000: both entries fit, no omission line.
  std::string exact = murvel::hook_rules::render_phase_context({entry_of_length(4480), entry_of_length(4480)});
  // The limit is inclusive: exactly 9000 characters still fit.
  EXPECT_EQ(murvel::text::length(exact), 9000u);
  EXPECT_EQ(exact.find("omitted"), std::string::npos);
  // One character more cuts the last entry (and a shorter later one is not tried).
  std::string cut =
      murvel::hook_rules::render_phase_context({entry_of_length(4480), entry_of_length(4481), entry_of_length(10)});
  // The second entry would bring the text to 40 + 4480 + 4481 = 9001. The third, 10 long, would
  // have fitted, but output stops at the first entry that does not.
  EXPECT_EQ(murvel::text::length(cut), 40u + 4480u + 49u);
  EXPECT_TRUE(murvel::text::ends_with(cut, omission));
  // Non-ASCII counts in characters, not bytes.
  std::string accents;
  // 4472 letters plus 8 of overhead make 4480 characters, though 8952 bytes. Two such entries
  // reach exactly 9000 with the heading, where a count in bytes would cut them.
  for (int i = 0; i < 4472; ++i) accents += "\u00e9";
  Value wide(flat("n", "p", accents));
  EXPECT_EQ(murvel::hook_rules::render_phase_context({wide, wide}).find("omitted"), std::string::npos);
  // A first entry longer than the budget leaves the heading and the omission line.
  EXPECT_EQ(murvel::hook_rules::render_phase_context({entry_of_length(9000)}), heading + omission);
}

TEST(PhaseContext, FlattenCachedRules) {
  // One slug in several sections shows what hides what. A rule in constraints hides the same slug
  // in guardrails, and a rejected check hides the same slug in invariants; the deprecated
  // principle does not hide the guardrail called "shared".
  Value cache = cache_from(R"(
constraints: {c1: {title: C}}
process:
  pr-review: {title: Review before merge, description: Ask for review., applies_at: [pre_commit]}
  untitled: {name: Has a name}
  old: {status: Superseded}
  numeric: {status: 7}
principles:
  shared: {status: deprecated}
guardrails:
  shared: {title: from guardrails}
  c1: {title: hidden by constraints}
checks:
  shared: {status: rejected}
invariants:
  shared: {title: hidden by the rejected check}
)");
  List records = murvel::hook_rules::flatten_cached_rules(cache.as_dict());
  std::vector<std::string> got;
  for (const Value& r : records) got.push_back(r.get("rule_type")->to_text() + ":" + r.get("name")->to_text());
  // Process rules come first although the file starts with constraints, and guardrails are
  // reported as constraints. A missing title falls back to the slug, not to the name key, and a
  // status that is not text does not retire a rule.
  EXPECT_EQ(got, (std::vector<std::string>{"process:Review before merge", "process:untitled", "process:numeric",
                                           "constraint:C", "constraint:from guardrails"}));
  EXPECT_EQ(murvel::json::spaced(records[0]),
            "{\"name\": \"Review before merge\", \"rule_type\": \"process\", \"description\": \"Ask for review.\", "
            "\"applies_at\": [\"pre_commit\"]}");
}

// The text a pattern's every match must contain, which lets a hook skip
// compiling patterns a command cannot match. Each pattern is also checked
// against every command: wherever the text is missing, the pattern truly
// does not match.
TEST(RequiredLiteral, IsTextEveryMatchContains) {
  struct Case {
    std::string pattern;
    std::string literal;
  };
  // Only the run of plain characters at the start counts, after assertions that take no width. A
  // quantifier that allows zero drops the character before it, so "colou?r" gives "colo", while
  // "+" keeps one and ends the run, so "go+gle" gives "go". A group ends the run, and a "|"
  // outside groups and classes leaves nothing.
  const Case cases[] = {
      {R"(git\s([^;&|]*\s)?push\s([^;&|]*\s)?--force)", "git"},
      {R"(^git push --force)", "git push --force"},
      {R"(\bdeploy-3\b.*--prod)", "deploy-3"},  // zero-width assertions first
      {R"(^\Bgit)", "git"},
      {R"(\d+ files)", ""},
      {R"(rm -rf /)", "rm -rf /"},
      {R"(git commit.*--no-verify)", "git commit"},
      {R"(npm run deploy\b)", "npm run deploy"},
      {R"(terraform apply)", "terraform apply"},
      {R"(dockerr?)", "docker"},  // the optional "r" is not required
      {R"(colou?r)", "colo"},
      {R"(ab*c)", ""},  // "a" alone is too short
      {R"(go+gle)", "go"},
      {R"(x{2}yz)", ""},
      {R"(git push|rm -rf)", ""},  // an alternative outside any group
      {R"(git (push|pull) origin)", "git "},
      {R"(git [|] x)", "git "},  // "|" in a class is plain
      {R"([]|] git)", ""},
      {R"((?i)git push)", ""},  // inline options change the reading
      {R"((?x)git push)", ""},
      {R"((*UTF)git push)", ""},
      {R"(\Qgit push\E)", ""},
      {R"(git[[:space:]]+push|rm)", ""},
      {R"(git\.push)", "git"},
      {R"(.*git push)", ""},
      {R"(git (push)", ""},  // unbalanced: no literal
      {R"(git push))", ""},
      {R"(café au lait)", "caf"},  // the scan stops at non-ASCII
      {"", ""},
  };
  const std::vector<std::string> commands = {
      "git push --force origin main",
      "git push origin main",
      "GIT PUSH --FORCE",
      "rm -rf /",
      "git commit -m x --no-verify",
      "npm run deploy",
      "terraform apply -auto-approve",
      "docker ps",
      "dockerr",
      "color",
      "colour",
      "google",
      "gogle",
      "ac",
      "xxyz",
      "git pull origin",
      "git | x",
      "] git",
      "git.push",
      "café au lait",
      "echo hi",
      "deploy-3 --prod",
      "xdeploy-3 --prod",
      "deploy-30 --prod",
      "agit",
      "12 files",
  };
  for (const auto& c : cases) {
    EXPECT_EQ(murvel::hook_rules::required_literal(c.pattern), c.literal) << c.pattern;
    const std::string_view literal = murvel::hook_rules::required_literal(c.pattern);
    // An empty literal promises nothing to check. Leaving here also keeps unbalanced patterns such
    // as "git (push" from being compiled.
    if (literal.empty()) continue;
    murvel::regex::Regex re(c.pattern);
    for (const auto& command : commands) {
      // The promise runs one way: a command without the literal must not match, but one that has
      // it may still fail, as "git push origin main" does for the --force pattern.
      if (command.find(literal) == std::string::npos) {
        EXPECT_FALSE(re.search(command)) << c.pattern << " ~ " << command;
      }
    }
  }
}
