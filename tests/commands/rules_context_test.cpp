// `murvel rules context` end to end: the exact line each agent receives.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <string>
#include <vector>

#include "murvel/core/json.hpp"
#include "murvel/services/hook_rules.hpp"
#include "support/testing.hpp"

using murvel::testing::GitRepo;
using murvel::testing::run_murvel;
using murvel::testing::RunOptions;
using murvel::testing::TempDir;

namespace {

const std::string kNoVerifyReason =
    "murvel rule [no-verify]: `--no-verify` skips the attestation/rules gate \\u2014 confirm this is intentional "
    "before bypassing it.";

// One process rule for each way of being chosen: pr-review by the commit gate, boot by the session
// start, force-push by its command pattern. The principle `small` is also scoped to pre_commit,
// but must not show up in the gate's answer, which lists process rules.
const std::string kRulesCache = R"(process:
  pr-review:
    title: Review before merge
    description: "Ask for review \u2014 always."
    applies_at: [pre_commit]
  boot:
    title: Read the brief
    description: Start here.
    applies_at: [session_start]
  force-push:
    description: Never force-push.
    enforcement: block
    command_pattern: 'git push\s.*--force'
principles:
  small:
    title: Small changes
    applies_at: [pre_commit]
)";

// Builds the expected introduction from the program's own constant, so a change of its wording
// needs no change here. It escapes line breaks and one dash; a quote, a backslash or a second dash
// in the constant would need handling of its own.
std::string json_escaped_intro() {
  std::string out;
  for (char c : std::string(murvel::hook_rules::SESSION_START_CONTEXT_INTRO)) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  // The one non-ASCII character of the introduction: an em dash.
  std::string::size_type pos = out.find("\u2014");
  // The dash is three bytes in UTF-8 and becomes six ASCII characters. If the introduction lost
  // its dash, find() would return npos and replace() would throw std::out_of_range.
  out.replace(pos, std::string("\u2014").size(), "\\u2014");
  return out;
}

// The text is pasted between quotes as it stands, so it must already be escaped for JSON. Cursor
// gets a flat object without the event name. The spaces after the colons and the final line break
// count, since answers are compared character by character.
std::string context_answer(const std::string& agent, const std::string& event, const std::string& text) {
  if (agent == "cursor") return "{\"additional_context\": \"" + text + "\"}\n";
  return "{\"hookSpecificOutput\": {\"hookEventName\": \"" + event + "\", \"additionalContext\": \"" + text + "\"}}\n";
}

// Codex cannot ask for confirmation in this hook, so for it an "ask" turns into advisory context
// and the command is not held up. A "deny" has the same form for all four agents.
std::string decision(const std::string& agent, const std::string& kind, const std::string& reason) {
  if (agent == "codex-cli" && kind == "ask") {
    return "{\"hookSpecificOutput\": {\"hookEventName\": \"PreToolUse\", \"additionalContext\": \"Murvel advisory "
           "(Codex PreToolUse cannot request confirmation): " +
           reason + "\"}}\n";
  }
  return "{\"hookSpecificOutput\": {\"hookEventName\": \"PreToolUse\", \"permissionDecision\": \"" + kind +
         "\", \"permissionDecisionReason\": \"" + reason + "\"}}\n";
}

// Inserts the command without escaping, so it must not contain quotes or backslashes, which would
// change or break the JSON.
std::string payload(const std::string& command) { return "{\"tool_input\": {\"command\": \"" + command + "\"}}"; }

// What is written to the cache file before the run. NoProcessForGate is a valid cache whose
// process rule belongs to pre_push, so the commit gate finds nothing to say; None writes no file.
enum class Cache { Rules, NoProcessForGate, None, Malformed };

// The name is also the key by which expected_for() finds the answer, so the two must be changed
// together: an unlisted name expects silence. The flags come last with defaults, which lets most
// rows leave them out.
struct Situation {
  std::string name;
  Cache cache;
  std::vector<std::string> args;  // after "rules context"
  std::string input;
  bool kill_switch = false;
  bool outside_repo = false;
};

std::string expected_for(const std::string& situation, const std::string& agent) {
  const std::string gate_text =
      "murvel \\u2014 rules that apply at this point:\\n\\n[PROCESS] Review before merge\\nAsk for review \\u2014 "
      "always.";
  const std::string start_text =
      json_escaped_intro() + "\\n\\nRules that apply now:\\n\\n[PROCESS] Read the brief\\nStart here.";
  if (situation == "session start") return context_answer(agent, "SessionStart", start_text);
  // Cursor receives context at the session start but none at the commit gate, so there it is
  // expected to get no output.
  if (situation == "gate with rules") return agent == "cursor" ? "" : context_answer(agent, "PreToolUse", gate_text);
  // Three situations share one answer, because the no-verify rule does not depend on the cache.
  if (situation == "ask rule" || situation == "no cache" || situation == "malformed cache")
    return decision(agent, "ask", kNoVerifyReason);
  if (situation == "deny rule") return decision(agent, "deny", "murvel rule [force-push]: Never force-push.");
  return "";  // gate without rules, unguarded command, kill switch, outside a repository
}

}  // namespace

// Runs ten situations for each of four agents, 40 runs in all. The exit code must be 0 and stderr
// empty each time, even with a malformed cache; whatever the hook has to say goes to stdout.
TEST(RulesContext, AnswerPerAgentAndSituation) {
  // In "gate with rules" the commit is the second half of a && chain and must still be recognised.
  // "Unguarded command" is a commit during the pre_push phase, which that phase does not concern.
  // The kill switch and the outside row use the command that otherwise leads to "ask", so their
  // silence has a single cause.
  const std::vector<Situation> situations = {
      {"session start", Cache::Rules, {"--phase", "session_start", "--event", "SessionStart"}, ""},
      {"gate with rules",
       Cache::Rules,
       {"--phase", "pre_commit", "--event", "PreToolUse"},
       payload("git add -A && git commit -m wip")},
      {"gate without rules",
       Cache::NoProcessForGate,
       {"--phase", "pre_commit", "--event", "PreToolUse"},
       payload("git commit -m wip")},
      {"unguarded command", Cache::Rules, {"--phase", "pre_push", "--event", "PreToolUse"}, payload("git commit -m x")},
      {"ask rule", Cache::Rules, {"--event", "PreToolUse"}, payload("git commit --no-verify -m wip")},
      {"deny rule", Cache::Rules, {"--event", "PreToolUse"}, payload("git push origin --force")},
      {"kill switch", Cache::Rules, {"--event", "PreToolUse"}, payload("git commit --no-verify -m wip"), true},
      {"no cache", Cache::None, {"--event", "PreToolUse"}, payload("git commit --no-verify -m wip")},
      {"malformed cache", Cache::Malformed, {"--event", "PreToolUse"}, payload("git commit --no-verify -m wip")},
      {"outside a repository",
       Cache::Rules,
       {"--event", "PreToolUse"},
       payload("git commit --no-verify -m wip"),
       false,
       true},
  };
  // The list holds C strings. Declaring the variable as std::string converts each one, so that it
  // fits the helpers and the argument vector.
  for (const std::string agent : {"claude-code", "codex-cli", "gemini-cli", "cursor"}) {
    for (const Situation& s : situations) {
      // A new repository for each run, so neither a cache nor the kill switch of one situation
      // carries over to the next.
      GitRepo repo;
      switch (s.cache) {
        case Cache::Rules:
          repo.write(".murvel/.platform/murvelrules.yaml", kRulesCache);
          break;
        case Cache::NoProcessForGate:
          repo.write(".murvel/.platform/murvelrules.yaml", "process: {x: {applies_at: [pre_push]}}\n");
          break;
        case Cache::Malformed:
          repo.write(".murvel/.platform/murvelrules.yaml", "process: [unclosed\n");
          break;
        case Cache::None:
          break;
      }
      // The rules cache stays in place beside this setting, which shows that the setting alone
      // silences the hook.
      if (s.kill_switch) repo.write(".murvel/.platform/config.yaml", "harness:\n  enforcement: false\n");
      TempDir elsewhere;
      std::vector<std::string> args = {"rules", "context"};
      args.insert(args.end(), s.args.begin(), s.args.end());
      args.insert(args.end(), {"--agent", agent});
      RunOptions options;
      // For the outside case the repository is still filled with rules; running from an unrelated
      // empty directory must not find them.
      options.cwd = s.outside_repo ? elsewhere.path() : repo.root();
      options.input = s.input;
      auto result = run_murvel(args, options);
      EXPECT_EQ(result.exit_code, 0) << agent << " / " << s.name;
      EXPECT_EQ(result.out, expected_for(s.name, agent)) << agent << " / " << s.name;
      EXPECT_EQ(result.err, "") << agent << " / " << s.name;
    }
  }
}

TEST(RulesContext, PayloadAndOptionEdges) {
  GitRepo repo;
  repo.write(".murvel/.platform/murvelrules.yaml", kRulesCache);
  const std::string no_verify = payload("git commit --no-verify -m x");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    std::string expected;
  };
  // Rows without --agent expect the claude-code form, which is therefore the default. Agent names
  // are trimmed and folded to lower case, but "pretooluse" does not match the event. Input without
  // a command string, whether empty, an array, a list or plain text, gives silence and exit code
  // 0. The --no-verify command brings "ask" with an empty phase, but with pre_commit it brings the
  // gate's context.
  const std::vector<Case> cases = {
      {"empty phase is enforcement mode",
       {"--phase", "", "--event", "PreToolUse"},
       no_verify,
       decision("claude-code", "ask", kNoVerifyReason)},
      {"agent trimmed and lower-cased",
       {"--event", "PreToolUse", "--agent", "  CODEX-CLI "},
       no_verify,
       decision("codex-cli", "ask", kNoVerifyReason)},
      {"event compared exactly", {"--event", "pretooluse"}, no_verify, ""},
      {"empty stdin", {"--event", "PreToolUse"}, "", ""},
      {"array payload", {"--event", "PreToolUse"}, "[1, 2]", ""},
      {"command is a list", {"--event", "PreToolUse"}, "{\"tool_input\": {\"command\": [\"git\"]}}", ""},
      {"tool_input not a mapping", {"--event", "PreToolUse"}, "{\"tool_input\": \"git commit --no-verify\"}", ""},
      {"phase never answers with a decision",
       {"--phase", "pre_commit", "--event", "PreToolUse"},
       no_verify,
       context_answer("claude-code", "PreToolUse",
                      "murvel \\u2014 rules that apply at this point:\\n\\n[PROCESS] Review before merge\\nAsk for "
                      "review \\u2014 always.")},
      {"gate phase at session start", {"--phase", "pre_commit", "--event", "SessionStart"}, no_verify, ""},
      {"phase that selects nothing", {"--phase", "implement"}, "", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"rules", "context"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunOptions options;
    options.cwd = repo.root();
    options.input = c.input;
    auto result = run_murvel(args, options);
    EXPECT_EQ(result.exit_code, 0) << c.name;
    EXPECT_EQ(result.out, c.expected) << c.name;
  }
}

TEST(RulesContext, SessionStartEdges) {
  GitRepo repo;
  RunOptions options;
  options.cwd = repo.root();
  // No cache: nothing.
  EXPECT_EQ(run_murvel({"rules", "context", "--phase", "session_start"}, options).out, "");
  // A cache without session-start process rules: the introduction alone. A
  // text applies_at and a principle scoped to the session start do not count.
  repo.write(".murvel/.platform/murvelrules.yaml",
             "process: {a: {applies_at: session_start}}\nprinciples: {b: {applies_at: [session_start]}}\n");
  // Neither the event nor the agent is given, yet the answer names SessionStart and has the
  // claude-code form.
  EXPECT_EQ(run_murvel({"rules", "context", "--phase", "session_start"}, options).out,
            context_answer("claude-code", "SessionStart", json_escaped_intro()));
}

// The personal rules reach every hook row, right after they are written, in a
// workspace linked to no project and in a linked one (where a project rule
// with the same slug wins). A damaged personal rules file leaves the hooks as
// they were.
TEST(RulesContext, PersonalRulesReachTheHooks) {
  // Each rule serves one kind of hook call. The slug, not the name or title, appears in the reason
  // of a decision, while the title heads the entry in a context answer. The push pattern wants the
  // flag directly after "git push", so a plain push to main passes.
  const std::string personal = R"(process:
  no-force-push:
    name: No force push
    description: Never force-push shared branches
    command_pattern: 'git push (-f|--force)'
    enforcement: block
  deploy-check:
    description: Confirm a deploy.
    command_pattern: '\bdeploy\b'
    enforcement: ask
  start-here:
    title: Read the brief
    description: Start here.
    applies_at: [session_start]
  small-commits:
    title: Small commits
    description: One change per commit.
    applies_at: [pre_commit]
)";
  const std::string deny =
      decision("claude-code", "deny", "murvel rule [no-force-push]: Never force-push shared branches");
  const std::string start =
      context_answer("claude-code", "SessionStart",
                     json_escaped_intro() + "\\n\\nRules that apply now:\\n\\n[PROCESS] Read the brief\\nStart here.");
  const std::string gate = context_answer(
      "claude-code", "PreToolUse",
      "murvel \\u2014 rules that apply at this point:\\n\\n[PROCESS] Small commits\\nOne change per commit.");
  // Without a phase the hook judges the command against the patterns. The rows about the session
  // start and the commit gate bring a phase of their own.
  const std::vector<std::string> enforce = {"--event", "PreToolUse", "--agent", "claude-code"};
  // An empty personal, cache or config text means that the file is not written at all, which
  // differs from a file without rules such as "process: {}".
  struct Case {
    std::string name;
    std::string personal, cache, config;
    std::vector<std::string> args;
    std::string input, expected;
  };
  // In the row where the project's rule wins, `git push -f origin main` matches both patterns. The
  // expected "ask" shows that the personal block rule with the same slug is left out entirely; if
  // the stricter of the two won, the answer would be "deny". The session start row has no cache,
  // so personal rules suffice to bring the introduction, while having neither gives nothing.
  const std::vector<Case> cases = {
      {"local: block rule denies", personal, "", "", enforce, payload("git push --force origin main"), deny},
      {"local: other push passes", personal, "", "", enforce, payload("git push origin main"), ""},
      {"local: ask rule asks", personal, "", "", enforce, payload("./deploy prod"),
       decision("claude-code", "ask", "murvel rule [deploy-check]: Confirm a deploy.")},
      {"local: session start", personal, "", "", {"--phase", "session_start", "--event", "SessionStart"}, "", start},
      {"local: pre-commit gate",
       personal,
       "",
       "",
       {"--phase", "pre_commit", "--event", "PreToolUse"},
       payload("git commit -m x"),
       gate},
      {"local: no personal rules, no cache", "", "", "", {"--phase", "session_start"}, "", ""},
      {"linked: personal rules apply", personal, "process: {}\n", "project_id: 7\n", enforce,
       payload("git push -f origin main"), deny},
      {"linked: the project's rule wins", personal,
       "process:\n  no-force-push: {description: Ask first., enforcement: ask, command_pattern: 'push -f'}\n",
       "project_id: 7\n", enforce, payload("git push -f origin main"),
       decision("claude-code", "ask", "murvel rule [no-force-push]: Ask first.")},
      {"damaged personal rules: the cache answers", "process: [\n", kRulesCache, "", enforce,
       payload("git push origin --force"),
       decision("claude-code", "deny", "murvel rule [force-push]: Never force-push.")},
  };
  for (const Case& c : cases) {
    GitRepo repo;
    // Goes to the home directory that belongs to this repository, where the program looks for
    // personal rules; the cache and the config lie in the work tree.
    if (!c.personal.empty()) murvel::testing::write_file(repo.home() / ".murvel/user/rules.yaml", c.personal);
    if (!c.cache.empty()) repo.write(".murvel/.platform/murvelrules.yaml", c.cache);
    if (!c.config.empty()) repo.write(".murvel/.platform/config.yaml", c.config);
    std::vector<std::string> args = {"rules", "context"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunOptions options;
    options.cwd = repo.root();
    options.input = c.input;
    auto result = run_murvel(args, options);
    EXPECT_EQ(result.exit_code, 0) << c.name;
    EXPECT_EQ(result.out, c.expected) << c.name;
    EXPECT_EQ(result.err, "") << c.name;
  }
}

// All patterns of a hook call share one budget of processor time: 200
// patterns that backtrack without end cost about that budget, not 200 times a
// pattern's limit. A costly pattern of a rule that answers counts as found,
// saying so; one of a rule that answers nothing is passed over, and a rule
// that answers after them is answered, found or (past the budget) counted as
// found.
namespace {

// The processor time of this process's children waited for so far.
std::chrono::microseconds children_cpu() {
  // RUSAGE_CHILDREN counts children that have ended and been waited for. The total only grows, so
  // the cost of one run is the difference between a reading before it and one after it, and the
  // second must follow the wait.
  struct rusage usage {};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  auto of = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  // User and system time together, so work done in the kernel for the child counts as well.
  return of(usage.ru_utime) + of(usage.ru_stime);
}

}  // namespace

TEST(RulesContext, OneTimeBudgetForAllPatterns) {
  // match_first puts a cheap matching rule before the costly ones, costly_kind is pasted into the
  // YAML as their enforcement, and expected_start names the rule that has to answer.
  struct Case {
    const char* name;
    bool match_first;
    const char* costly_kind;
    std::string expected_start;  // of the reason
  };
  // Costly inject rules give no decision, so the last rule answers. A cheap rule in front wins
  // before they matter. Costly blocking rules do decide, so the first of them, costly-0, answers
  // as if it had matched.
  const std::vector<Case> cases = {
      {"costly inject rules", false, "inject", "murvel rule [last]: Stop."},
      {"a rule found first", true, "inject", "murvel rule [first]: Stop."},
      {"costly blocking rules", false, "block",
       "murvel rule [costly-0]: (The command could not be checked against this rule to the end: its pattern is too "
       "costly to search in this command; the rule applies as if it matched.)"},
  };
  // With the "!" added below, `^(a+)+$` cannot match, but a backtracking search tries the ways to
  // split 40 letters into groups, 2^39 of them, before it gives up. The cheap pattern `a!$`
  // matches the end of the same command at once.
  const std::string command(40, 'a');
  for (const Case& c : cases) {
    std::string cache = "process:\n";
    if (c.match_first) cache += "  first: {description: Stop., enforcement: block, command_pattern: 'a!$'}\n";
    for (int i = 0; i < 200; ++i)
      cache += "  costly-" + std::to_string(i) + ": {enforcement: " + c.costly_kind + ", command_pattern: '^(a+)+$'}\n";
    // Stands after the 200 costly rules in the file, so by its turn the budget may be spent. It
    // must deny all the same.
    cache += "  last: {description: Stop., enforcement: block, command_pattern: 'a!$'}\n";
    GitRepo repo;
    repo.write(".murvel/.platform/murvelrules.yaml", cache);
    RunOptions options;
    options.cwd = repo.root();
    options.input = payload(command + "!");
    // Processor time, not time on the clock, which a loaded machine
    // stretches: murvel is the only child this process waits for meanwhile.
    const auto started = children_cpu();
    auto result = run_murvel({"rules", "context", "--event", "PreToolUse"}, options);
    const auto took = children_cpu() - started;
    EXPECT_EQ(result.exit_code, 0) << c.name;
    const murvel::Value answer = murvel::json::parse(result.out);
    const murvel::Value* inner = answer.get("hookSpecificOutput");
    // Stops this test if the program gave no decision, since the lines below follow the pointer.
    ASSERT_NE(inner, nullptr) << c.name << ": " << result.out;
    EXPECT_EQ(inner->get("permissionDecision")->to_text(), "deny") << c.name;
    // rfind() with position 0 tries the very beginning and nowhere else, so a result of 0 means
    // "starts with". The reason may go on after that, for instance to say that a pattern was too
    // costly to finish.
    EXPECT_EQ(inner->get("permissionDecisionReason")->to_text().rfind(c.expected_start, 0), 0u)
        << c.name << ": " << result.out;
    // Generous: without the shared budget the call takes several seconds.
    EXPECT_LT(took, std::chrono::milliseconds(2000)) << c.name;
  }
}

// The process-rule examples in the README catch every spelling a user would
// expect them to, and nothing else.
TEST(RulesContext, ReadmeRuleExamplesCatchEverySpelling) {
  // Reads the README from the source tree, so the patterns tested are the ones a user would copy,
  // not a second copy kept here.
  const std::string readme = murvel::testing::read_file(std::filesystem::path(MURVEL_SOURCE_DIR) / "README.md");
  murvel::Dict rules;
  const std::string option = "--command-pattern '";
  // Takes the text between the single quotes after each option. A pattern containing a single
  // quote would be cut short there, just as a shell would end it.
  for (std::size_t at = readme.find(option); at != std::string::npos; at = readme.find(option, at + 1)) {
    const std::size_t begin = at + option.size();
    const std::string pattern = readme.substr(begin, readme.find('\'', begin) - begin);
    // The number is the count of rules before this one is added, so the slugs follow the order in
    // the README: rule-0 is the forced push and rule-1 the hard reset.
    rules.set("rule-" + std::to_string(rules.size()),
              murvel::Value(murvel::Dict{{"command_pattern", murvel::Value(pattern)}}));
  }
  // A third example, or a change of their order, calls for new expectations below. The assertion
  // also stops the test if the search found no example at all.
  ASSERT_EQ(rules.size(), 2u);
  struct Case {
    std::string command;
    std::optional<std::string> rule;
  };
  // Git treats a leading + on a refspec as force, so `+main` is caught, while the plus inside
  // `fix+docs` is part of a name. In `-uf` the flag hides in a group of short options. What
  // follows && belongs to another command: neither `echo +1` nor the -rf of `rm` may count towards
  // the push.
  const std::vector<Case> cases = {
      {"git push --force origin main", "rule-0"},
      {"git push -f", "rule-0"},
      {"git push origin main -f", "rule-0"},
      {"git push -uf origin main", "rule-0"},
      {"git -C . push --force origin main", "rule-0"},
      {"cd app && git -C ../lib push --force-with-lease", "rule-0"},
      {"git push origin +main", "rule-0"},
      {"git push origin +HEAD:main", "rule-0"},
      {"git push +main", "rule-0"},
      {"git push --mirror backup", "rule-0"},
      {"git -C ../app push origin main +refs/tags/v1:refs/tags/v1", "rule-0"},
      // Quoted or escaped, the shell hands git the same forced push.
      {"git push origin '+main'", "rule-0"},
      {"git push origin \"+HEAD:main\"", "rule-0"},
      {"git push \"--force\" origin main", "rule-0"},
      {"git push origin main '-f'", "rule-0"},
      {"git push origin \\+main", "rule-0"},
      {"git push origin '--force-with-lease'", "rule-0"},
      {"git push origin 'fix+docs'", std::nullopt},
      {"git push \"--follow-tags\" origin main", std::nullopt},
      {"git push", std::nullopt},
      {"git push origin main", std::nullopt},
      {"git push --follow-tags origin main", std::nullopt},
      {"git push origin fix+docs", std::nullopt},
      {"git push origin fix+docs:fix+docs", std::nullopt},
      {"git push origin main && echo +1", std::nullopt},
      {"git push origin main && rm -rf build", std::nullopt},
      {"git reset --hard HEAD~1", "rule-1"},
      {"git -C sub reset -q --hard", "rule-1"},
      {"git reset --soft HEAD~1", std::nullopt},
  };
  for (const auto& c : cases) {
    // Calls the library directly, so the command is passed as typed and needs no JSON escaping.
    // The first half of the returned pair is the slug; no match becomes nullopt, which makes both
    // outcomes comparable in one line.
    auto matched = murvel::hook_rules::matched_enforcement_rule(c.command, rules);
    EXPECT_EQ(matched ? std::optional<std::string>(matched->first.as_str()) : std::nullopt, c.rule) << c.command;
  }
}
