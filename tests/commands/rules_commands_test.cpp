// `murvel rules show`, `rules add` and `rules check` end to end, against the
// personal store, the rules cache and the fake cloud.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "murvel/core/json.hpp"
#include "murvel/core/value.hpp"
#include "support/fake_cloud.hpp"
#include "support/testing.hpp"

using murvel::Dict;
using murvel::List;
using murvel::Value;
using murvel::testing::FakeCloud;
using murvel::testing::GitRepo;
using murvel::testing::run_murvel;
using murvel::testing::RunOptions;
using murvel::testing::TempDir;
namespace stdfs = std::filesystem;

namespace {

// A plain, case-sensitive substring search. An empty needle is found in every string and so proves
// nothing, which is why the refusal cases further down branch on the empty text before they call
// it.
bool rules_has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// Runs the program inside a repository and reads back what it printed. GoogleTest builds a new
// fixture for each test, so each starts from its own GitRepo and sets its situation by choosing
// among link(), cache() and personal(); calling none of them gives an unlinked workspace without
// rules.
class RulesCli : public ::testing::Test {
 protected:
  GitRepo repo;

  // Puts "rules" in front, so callers start with the subcommand, and fixes the working directory
  // to the repository root. A test that needs another directory has to call run_murvel itself.
  murvel::process::Result run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), "rules");
    RunOptions options;
    options.cwd = repo.root();
    options.env = std::move(env);
    return run_murvel(args, options);
  }
  // The number 42 comes back in assertions below, as a scopeId and as the project id of a cloud
  // request. The extra text is appended after a line break, so it must be whole YAML lines
  // starting at the left margin.
  void link(const std::string& extra = "") { repo.write(".murvel/.platform/config.yaml", "project_id: 42\n" + extra); }
  // Fills the rules cache directly, without a sync. It does not link the project: the check tests
  // use a cache in an unlinked repository.
  void cache(const std::string& yaml) { repo.write(".murvel/.platform/murvelrules.yaml", yaml); }
  // This store lies under the repository's separate home directory, not in the work tree. A test
  // may mix it with `rules add`, which writes the same file.
  void personal(const std::string& yaml) { murvel::testing::write_file(repo.home() / ".murvel/user/rules.yaml", yaml); }
  Value json_of(const std::string& out) { return murvel::json::parse(out); }
  // Keeps the order of the output, so comparing the result with a vector checks the sorting of
  // rules as well as their presence. It follows the pointers from get() unchecked and therefore
  // needs the output of a successful `show --json`; an empty rules list gives an empty vector.
  std::vector<std::string> ids(const murvel::process::Result& r) {
    std::vector<std::string> out;
    // Named so that the parsed tree outlives the loop. Iterating over a list inside a temporary
    // would leave the loop with a dangling reference once the range expression had been evaluated.
    Value doc = json_of(r.out);
    for (const Value& item : doc.get("data")->get("rules")->as_list()) out.push_back(item.get("id")->as_str());
    return out;
  }
};

}  // namespace

// --- rules show --------------------------------------------------------------------

TEST_F(RulesCli, ShowUsageAndEmptyStates) {
  // A contradiction in the arguments ends with 2, whereas a request that is well formed but cannot
  // be met, such as an unknown rule id, ends with 1.
  auto both = run({"show", "x", "-c", "adr"});
  EXPECT_EQ(both.exit_code, 2);
  EXPECT_TRUE(rules_has(both.err, "Cannot combine a rule id with --category.")) << both.err;

  // Called without the fixture's run(), which would put the process back into the repository.
  // Outside one, JSON mode still succeeds with an empty list and a silent stderr, so a script
  // needs no special case.
  TempDir outside;
  RunOptions options;
  options.cwd = outside.path();
  auto json_outside = run_murvel({"rules", "show", "--json"}, options);
  EXPECT_EQ(json_outside.exit_code, 0);
  EXPECT_EQ(json_outside.out, "{\"v\":1,\"data\":{\"rules\":[]}}\n");
  EXPECT_EQ(json_outside.err, "");

  // The order matters here: the first call must run before a personal file exists. A file that is
  // present but holds no rules is a separate state, with its own message that suggests the command
  // for adding one.
  EXPECT_TRUE(rules_has(run({"show"}).out, "No rules configured"));
  personal("principles: {}\n");
  EXPECT_TRUE(rules_has(run({"show"}).out, "No rules yet. Add one: murvel rules add -n \"...\" -d \"...\""));

  auto local = run({"show", "--local"});
  EXPECT_EQ(local.exit_code, 0);
  EXPECT_TRUE(rules_has(local.out, "No rules found."));
}

TEST_F(RulesCli, ShowLinkedProjectWithoutCacheFails) {
  link();
  // Both formats fail alike. With --json, stdout stays empty instead of carrying an empty list, so
  // a reader can tell "not synced" from "no rules", which an unlinked workspace reports with exit
  // code 0.
  for (bool json : {false, true}) {
    auto r = json ? run({"show", "--json"}) : run({"show"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(rules_has(r.err, "No rules cached. Run murvel sync.")) << r.err;
  }
}

TEST_F(RulesCli, ShowMergesPersonalAndCachedRules) {
  link();
  // The rule says of itself that its source is project. The JSON list below must still leave it
  // out: where a rule is stored decides whose it is, not the field in the file.
  personal("principles:\n  mine: {title: Mine, source: project}\n");
  cache(
      "principles:\n  shared: {title: Shared}\nadrs:\n  adr-1: {title: 'Use [bold]SQL'}\n"
      "guardrails:\n  g: {title: G}\nconstraints:\n  c: {title: C, source: system, scopeId: 9}\n");

  // JSON with a linked project: the project's rules only, cached scope kept.
  auto json = run({"show", "--json"});
  // The cache lists guardrails before constraints, yet c comes before g here, and g is reported
  // under the type constraint. Its id starts with project because it names no source; c names
  // system and keeps it.
  EXPECT_EQ(ids(json), (std::vector<std::string>{"project:principle:shared", "project:adr:adr-1", "system:constraint:c",
                                                 "project:constraint:g"}));
  const Value listed = json_of(json.out);
  // Item 0 is `shared`, which has no scopeId in the cache and gets 42 from the project link. Item
  // 2 is `c`, whose cached 9 must not be overwritten by that default.
  Value items = *listed.get("data")->get("rules");
  EXPECT_EQ(murvel::json::compact(*items.as_list()[0].get("scopeId")), "42");
  EXPECT_EQ(murvel::json::compact(*items.as_list()[2].get("scopeId")), "9");

  // Human view: both sides, values printed as text (no styling from the data).
  auto human = run({"show"});
  EXPECT_EQ(human.exit_code, 0);
  EXPECT_TRUE(rules_has(human.out, "Project Rules"));
  EXPECT_TRUE(rules_has(human.out, "mine")) << human.out;
  EXPECT_TRUE(rules_has(human.out, "Use [bold]SQL")) << human.out;

  // One rule, by slug; the id finds it only in JSON.
  EXPECT_TRUE(rules_has(run({"show", "shared"}).out, "Rule: shared"));
  EXPECT_EQ(ids(run({"show", "project:adr:adr-1", "--json"})), (std::vector<std::string>{"project:adr:adr-1"}));
  auto missing = run({"show", "nope"});
  EXPECT_EQ(missing.exit_code, 1);
  // The error goes to stderr and the hint about listing rules to stdout, so the two streams are
  // checked separately.
  EXPECT_TRUE(rules_has(missing.err, "Rule not found: 'nope'")) << missing.err;
  EXPECT_TRUE(rules_has(missing.out, "Run murvel rules show to list available rules."));

  // Categories: aliases, case, the combined legacy sections, unknown ones.
  auto adr = run({"show", "-c", "ADR"});
  EXPECT_TRUE(rules_has(adr.out, "Rules: ADR")) << adr.out;
  auto guard = run({"show", "-c", "guardrail"});
  EXPECT_TRUE(rules_has(guard.out, "G") && rules_has(guard.out, "C")) << guard.out;
  // A known category without rules gets an ordinary message on stdout, unlike the unknown one
  // after it, which is an error with exit code 1.
  auto none = run({"show", "-c", "process"});
  EXPECT_TRUE(rules_has(none.out, "No process rules defined.")) << none.out;
  auto unknown = run({"show", "-c", "bogus"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_TRUE(rules_has(unknown.err, "Unknown category: bogus"));

  // --status filters JSON; the human view still shows the section.
  EXPECT_EQ(ids(run({"show", "--status", "draft", "--json"})), std::vector<std::string>{});
  EXPECT_TRUE(rules_has(run({"show", "--status", "draft"}).out, "Project Rules"));
}

TEST_F(RulesCli, ShowPersonalScopeFiltersByExactType) {
  personal("adrs:\n  a: {name: A}\n");
  // In the personal scope the category is compared with the rule's type, which is `adr` although
  // the section is called `adrs`. The plural therefore finds nothing, and the singular finds the
  // rule.
  EXPECT_TRUE(rules_has(run({"show", "--scope", "personal", "-c", "adrs"}).out, "No rules found."));
  EXPECT_EQ(ids(run({"show", "--scope", "personal", "-c", "adr", "--json"})),
            std::vector<std::string>{"personal:adr:a"});
  EXPECT_TRUE(rules_has(run({"show", "--local", "-c", "adr"}).out, "Rules: adr"));
}

TEST_F(RulesCli, ShowLocalDocsWithoutProject) {
  repo.write("docs/rules/a.md", "# Alpha rules\n");
  // Written without link(), because that would add a project_id. A path to local documents alone
  // leaves the workspace without a project, so asking for rule x prints an explanation followed by
  // the documents. JSON mode leaves the Markdown out and lists no rules.
  repo.write(".murvel/.platform/config.yaml", "local_rules_path: docs/rules\n");
  auto human = run({"show", "x"});
  EXPECT_TRUE(rules_has(human.out, "'rules show x' requires a synced project with declarative rules.")) << human.out;
  EXPECT_TRUE(rules_has(human.out, "Alpha rules"));
  EXPECT_EQ(run({"show", "--json"}).out, "{\"v\":1,\"data\":{\"rules\":[]}}\n");
}

TEST_F(RulesCli, ShowHostedScopeFromTheCloud) {
  FakeCloud cloud;
  // The two records name their fields differently: type and slug in one, ruleType and name in the
  // other. The second is a check rule, so it must be absent from the result of `-c adr`.
  cloud.set_resource("rules", Value(Dict{{"rules", Value(List{Value(Dict{{"type", "adr"}, {"slug", "a"}}),
                                                              Value(Dict{{"ruleType", "check"}, {"name", "B"}})})}}));
  link();
  std::map<std::string, std::string> env = {
      {"MURVEL_API_KEY", "k"}, {"MURVEL_API_URL", cloud.url()}, {"SSL_CERT_FILE", FakeCloud::ca_file().string()}};
  auto r = run({"show", "--scope", "project", "-c", "adr", "--json"}, env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ids(r), std::vector<std::string>{"project:adr:a"});
  auto seen = cloud.requests_for("rules");
  // An ASSERT, not an EXPECT, since the next lines index the first request. The project id in it
  // comes from link(), and the category travels as the query type=adr.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].project_id, "42");
  EXPECT_EQ(seen[0].query, "type=adr");
}

// --- rules add ---------------------------------------------------------------------

TEST_F(RulesCli, AddToThePersonalStore) {
  // Without -t the rule becomes a check, as the id below shows, and its slug is the name in lower
  // case with a hyphen for the space. Repeated --applies-at options add up in the order given, and
  // an empty rationale is stored as an empty string, not dropped.
  auto created = run({"add", "-n", "No ORM", "-d", "Use raw SQL", "--applies-at", "pre_commit", "--applies-at",
                      "session_start", "--rationale", "", "--json"});
  ASSERT_EQ(created.exit_code, 0) << created.err;
  EXPECT_EQ(created.err, "");
  Value record = json_of(created.out);
  EXPECT_EQ(record.get("data")->get("operation")->as_str(), "created");
  const Value& item = *record.get("data")->get("item");
  EXPECT_EQ(item.get("id")->as_str(), "personal:check:no-orm");
  EXPECT_EQ(murvel::json::compact(*item.get("appliesAt")), "[\"pre_commit\",\"session_start\"]");
  EXPECT_EQ(murvel::json::compact(*item.get("rationale")), "\"\"");

  auto refused = run({"add", "-n", "No ORM", "-d", "again"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(rules_has(refused.err, "already exists")) << refused.err;

  // With --force the existing rule is replaced and the operation reads "updated". The following
  // add needs no --force despite the same name: the type is part of a rule's identity, so the adr
  // and the check exist side by side.
  const Value forced = json_of(run({"add", "-n", "No ORM", "-d", "again", "--force", "--json"}).out);
  EXPECT_EQ(forced.get("data")->get("operation")->as_str(), "updated");
  const Value again_adr = json_of(run({"add", "-t", "adr", "-n", "No ORM", "-d", "x", "--json"}).out);
  EXPECT_EQ(again_adr.get("data")->get("operation")->as_str(), "created");

  // Square brackets in a name must appear as typed, not act as colour markup. The slug drops them
  // and joins the words: "Tiny [red]PRs" becomes tiny-red-prs.
  auto human = run({"add", "-t", "principle", "-n", "Tiny [red]PRs", "-d", "x"});
  EXPECT_TRUE(rules_has(human.out, "Rule saved: Tiny [red]PRs (tiny-red-prs)")) << human.out;
  EXPECT_TRUE(rules_has(human.out, "saved to your personal (local) context"));
  EXPECT_TRUE(rules_has(run({"show", "--local"}).out, "Tiny [red]PRs"));
}

TEST_F(RulesCli, AddNoticesGoToStderrInJsonMode) {
  link();  // linked, but no key: "auto" falls back to the personal store
  // Two notices arise at once, one about the missing config and one about the missing key. Neither
  // stops the save, and both must stay off stdout, which is parsed as JSON below.
  auto r = run({"add", "-t", "constraint", "-n", "Small files", "-d", "x", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(rules_has(r.err, "constraint rules need an evaluable config"));
  EXPECT_TRUE(rules_has(r.err, "No API key found \u2014 saved to your personal (local) context only."));
  const Value local = json_of(r.out);
  EXPECT_EQ(local.get("data")->get("primitive")->as_str(), "rule");
  // Asking for the personal store with --local is no fallback, so the notice about the key must
  // not appear.
  EXPECT_FALSE(rules_has(run({"add", "-n", "Other", "-d", "x", "--local"}).err, "No API key found"));
}

TEST_F(RulesCli, AddToTheCloud) {
  FakeCloud cloud;
  link();
  std::map<std::string, std::string> env = {
      {"MURVEL_API_KEY", "k"}, {"MURVEL_API_URL", cloud.url()}, {"SSL_CERT_FILE", FakeCloud::ca_file().string()}};
  cloud.set_resource("rules", Value(Dict{{"id", "r-1"}, {"ruleType", "process"}, {"name", "Gate"}}));
  auto r = run({"add", "-t", "process", "-n", "Gate", "-d", "D", "--command-pattern", "", "--enforcement", "inject",
                "--applies-at", "b", "--applies-at", "a", "--force", "--json"},
               env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto seen = cloud.requests_for("rules");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  // Compared as text, so the order of keys counts too. The empty command pattern is left out of
  // the body, the appliesAt values keep the order b, a, and the status "active" is added without
  // an option for it.
  EXPECT_EQ(seen[0].body,
            "{\"ruleType\":\"process\",\"name\":\"Gate\",\"description\":\"D\",\"status\":\"active\","
            "\"enforcement\":\"inject\",\"appliesAt\":[\"b\",\"a\"],\"force\":true}");
  const Value saved = json_of(r.out);
  Value data = *saved.get("data");
  // The service's answer names neither an operation nor an owning scope, so "created" and
  // "project" are supplied by the client. The next answer does state "updated", and that value is
  // passed on.
  EXPECT_EQ(data.get("operation")->as_str(), "created");
  EXPECT_EQ(data.get("item")->get("id")->as_str(), "r-1");
  EXPECT_EQ(data.get("item")->get("owningScope")->as_str(), "project");

  cloud.set_resource("rules", Value(Dict{{"name", "Gate"}, {"operation", "updated"}}));
  const Value gate = json_of(run({"add", "-n", "Gate", "-d", "D", "--json"}, env).out);
  EXPECT_EQ(gate.get("data")->get("operation")->as_str(), "updated");

  cloud.fail("rules", 500);
  auto failed = run({"add", "-n", "Gate", "-d", "D"}, env);
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_TRUE(rules_has(failed.err, "Failed to create rule: ")) << failed.err;
}

// A rule is refused only where it could never act as asked, and the refusal
// says why; anything refused leaves the personal store untouched.
TEST_F(RulesCli, AddRefusesOnlyARuleThatCouldNeverAct) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string refusal;  // empty: saved
  };
  // Blocking is refused for a process rule without a command pattern, and an empty pattern counts
  // as none. Asking and injecting need no pattern, and neither does a blocking check. The row with
  // "rm" gives no -t, so it makes a check, where a command pattern has no effect.
  const std::vector<Case> cases = {
      {"process block without pattern", {"-t", "process", "--enforcement", "block"}, "needs a command pattern"},
      {"process block, empty pattern",
       {"-t", "process", "--command-pattern", "", "--enforcement", "block"},
       "needs a command pattern"},
      {"process ask without pattern", {"-t", "process", "--enforcement", "ask"}, ""},
      {"process inject without pattern", {"-t", "process", "--enforcement", "inject"}, ""},
      {"process block with pattern", {"-t", "process", "--command-pattern", "rm\\s+-rf", "--enforcement", "block"}, ""},
      {"check block", {"-t", "check", "--enforcement", "block"}, ""},
      {"check with a command pattern", {"--command-pattern", "rm"}, "takes effect only in a process rule"},
      {"process pattern that does not compile",
       {"-t", "process", "--command-pattern", "([", "--enforcement", "ask"},
       "is not a valid regular expression"},
  };
  // The cases share one store, which grows with each rule saved. Their names must differ in slug,
  // or a later case would be turned down as already existing instead of for the reason under test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"add", "-n", c.name, "-d", "x"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const stdfs::path store = repo.home() / ".murvel/user/rules.yaml";
    // Taken anew in each round, because earlier cases may have saved rules. The first two are
    // refused while no file exists yet; a missing file is treated as empty text before and after.
    const std::string before = stdfs::exists(store) ? murvel::testing::read_file(store) : "";
    auto r = run(args);
    if (c.refusal.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
      EXPECT_TRUE(rules_has(r.out, "Rule saved: " + c.name)) << r.out;
    } else {
      EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
      EXPECT_TRUE(rules_has(r.err, "Rule not saved: ")) << r.err;
      EXPECT_TRUE(rules_has(r.err, c.refusal)) << r.err;
      EXPECT_EQ(stdfs::exists(store) ? murvel::testing::read_file(store) : "", before);
    }
  }

  // A hosted rule's request goes to the service, which judges it.
  FakeCloud cloud;
  // Linked here and given a key, so the add goes to the cloud. The same combination, a process
  // block without a pattern, was refused in the first case above; now it has to reach the request
  // body unchanged.
  link();
  cloud.set_resource("rules", Value(Dict{{"id", "r-1"}, {"ruleType", "process"}, {"name", "Gate"}}));
  auto hosted =
      run({"add", "-t", "process", "-n", "Gate", "-d", "D", "--enforcement", "block"},
          {{"MURVEL_API_KEY", "k"}, {"MURVEL_API_URL", cloud.url()}, {"SSL_CERT_FILE", FakeCloud::ca_file().string()}});
  EXPECT_EQ(hosted.exit_code, 0) << hosted.out << hosted.err;
  EXPECT_TRUE(rules_has(hosted.out, "Rule created: Gate")) << hosted.out;
  ASSERT_EQ(cloud.requests_for("rules").size(), 1u);
  EXPECT_TRUE(rules_has(cloud.requests_for("rules")[0].body, "\"enforcement\":\"block\""));
}

// --- rules check -------------------------------------------------------------------

TEST_F(RulesCli, CheckWithoutRulesOrConstraints) {
  auto none = run({"check"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_TRUE(rules_has(none.err, "No rules cached. Run murvel sync first, or add one with murvel rules add."));

  // Nine principles are one more than the reminder prints: p1 to p8 appear and the ninth is folded
  // into "1 more". The heading goes to stderr and the list to stdout, and with no constraint to
  // fail the exit code is 0.
  std::string principles = "principles:\n";
  for (int i = 1; i <= 9; ++i)
    principles += "  p" + std::to_string(i) + ": {title: Principle " + std::to_string(i) + "}\n";
  cache(principles);
  auto reminder = run({"check"});
  EXPECT_EQ(reminder.exit_code, 0);
  EXPECT_TRUE(rules_has(reminder.out, "No constraints configured."));
  EXPECT_TRUE(rules_has(reminder.err, "These rules need judgment in your attestation"));
  EXPECT_TRUE(rules_has(reminder.out, "p8 (principle) \u00b7 Principle 8"));
  EXPECT_FALSE(rules_has(reminder.out, "p9 (principle)"));
  EXPECT_TRUE(rules_has(reminder.out, "\u2026 and 1 more (murvel rules show)"));
}

TEST_F(RulesCli, CheckEvaluatesStagedChanges) {
  cache(R"(constraints:
  no-todo:
    condition: {check_type: diff_must_not_contain, patterns: [TODO], severity: error}
  soft:
    condition: {check_type: diff_must_not_contain, patterns: [FIXME]}
  loose: {description: nothing to evaluate}
)");
  auto nothing = run({"check"});
  EXPECT_EQ(nothing.exit_code, 0);
  EXPECT_TRUE(rules_has(nothing.out, "No staged changes to check."));

  repo.write("a.txt", "FIXME later\n");
  repo.git({"add", "a.txt"});
  auto warned = run({"check"});
  EXPECT_EQ(warned.exit_code, 0);
  EXPECT_TRUE(rules_has(warned.err, "loose \u00b7 unevaluated \u00b7 no evaluable config")) << warned.err;
  EXPECT_TRUE(rules_has(warned.out, "1 warning(s) \u00b7 1 passed")) << warned.out;

  repo.write("b.txt", "TODO now\n");
  repo.git({"add", "b.txt"});
  auto failed = run({"check"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_TRUE(rules_has(failed.err, "no-todo \u00b7 Found forbidden patterns: TODO")) << failed.err;
  EXPECT_TRUE(rules_has(failed.out, "1 error(s) \u00b7 1 warning(s) \u00b7 0 passed")) << failed.out;
}

TEST_F(RulesCli, CheckReportsAFailingGit) {
  cache("constraints:\n  c: {condition: {check_type: diff_must_not_contain, patterns: [x]}}\n");
  // Git cannot read an index with this content, so asking for the staged diff fails. That must not
  // pass for an empty diff, which would let the check succeed.
  repo.write(".git/index", "not an index");
  auto r = run({"check"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(rules_has(r.err, "Failed to get staged diff.")) << r.err;
  EXPECT_FALSE(rules_has(r.out, "No staged changes"));
}
