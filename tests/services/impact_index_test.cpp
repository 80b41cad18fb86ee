/*
 * Exercises the functions that tie source paths to design elements and to the rules that govern
 * them, mostly through tables of small YAML fixtures and exact expected results. An element map
 * goes through build_file_to_elements into an ElementIndex, whose keys are then the known paths
 * that build_file_to_rules matches scopes and patterns against. The lookups and
 * analyze_plan_impact read those finished indexes, so several tests fill an index by hand with add
 * or set to reach one case. Other groups cover paths found in plan text, the token and fact
 * filters, names and parents, and suggestions for unmapped files. Result order is part of most
 * expectations, so a change of iteration order shows up here.
 */
#include "murvel/services/impact_index.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "murvel/core/regex.hpp"
#include "murvel/core/yaml.hpp"
#include "support/testing.hpp"

using murvel::Dict;
using murvel::Value;
using murvel::testing::TempDir;
using murvel::testing::write_file;

namespace {

using Strings = std::vector<std::string>;

// A fixture whose top level is not a mapping turns into an empty Dict instead of failing here, so
// a mistyped fixture appears later as missing entries in an assertion.
Dict yaml_dict(const std::string& text) {
  Value v = murvel::yaml::load(text);
  return v.is_dict() ? v.as_dict() : Dict{};
}

// The index as (path, dot paths) pairs, in index order.
std::vector<std::pair<std::string, Strings>> entries(const murvel::impact_index::ElementIndex& index) {
  std::vector<std::pair<std::string, Strings>> out;
  // keys and elements are parallel: position i in one belongs to position i in the other.
  for (std::size_t i = 0; i < index.size(); ++i) out.emplace_back(index.keys[i], index.elements[i]);
  return out;
}

// "slug/type/label" of each record.
Strings records(const std::vector<murvel::impact_index::RuleRecord>& list) {
  Strings out;
  for (const auto& r : list) out.push_back(r.slug.to_text() + "/" + r.type + "/" + r.label);
  return out;
}

// --- loading -----------------------------------------------------------------

TEST(LoadYamlSafe, EmptyMappingNothingOrTheMapping) {
  TempDir dir;
  struct Case {
    std::string content;
    std::optional<std::size_t> keys;  // nothing: no value
  };
  // A file with no content, a bare document marker or just a comment counts as an empty mapping. A
  // list, plain text, broken syntax, a second document or bytes that are not UTF-8 give no value,
  // so a caller can tell "nothing mapped" from "unusable".
  for (const Case& c : std::vector<Case>{
           {"", 0},
           {"---\n", 0},
           {"# only a comment\n", 0},
           {"a: 1\nb: [x]\n", 2},
           {"- a\n- b\n", std::nullopt},
           {"just text\n", std::nullopt},
           {"a: [\n", std::nullopt},
           {"a: 1\n---\nb: 2\n", std::nullopt},
           {"a: \xff\xfe\n", std::nullopt},
       }) {
    write_file(dir / "f.yaml", c.content);
    auto got = murvel::impact_index::load_yaml_safe(dir / "f.yaml");
    // Presence is compared before size because *c.keys may be read only when the case expects a
    // mapping.
    ASSERT_EQ(got.has_value(), c.keys.has_value()) << c.content;
    if (got) {
      EXPECT_EQ(got->size(), *c.keys) << c.content;
    }
  }
  EXPECT_FALSE(murvel::impact_index::load_yaml_safe(dir / "missing.yaml"));
  // A directory in place of a file is also reported as no value, not as an exception.
  EXPECT_FALSE(murvel::impact_index::load_yaml_safe(dir.path()));
}

// --- element index -----------------------------------------------------------------

TEST(BuildFileToElements, PassesOverWhatIsNotAnElementOrAPath) {
  // The metadata key is passed over, and so is a key with "relationships" between two other
  // components; the same word as first or last component is kept. A value that is not a list adds
  // nothing, even if it is a mapping with a file. Inside a list, an item counts if it is text or a
  // mapping whose file is non-empty text.
  Dict map = yaml_dict(R"(
metadata: {files: [m.py]}
architecture.relationships.calls: [r.py]
relationships.first: [a.py]
architecture.last.relationships: [b.py]
architecture.mapping: {file: c.py}
architecture.mixed:
  - 7
  - null
  - {role: x}
  - {file: ""}
  - {file: 3}
  - {file: src/a.py, role: main}
  - src/b.py
  - src/cmd/
architecture.other: [src/a.py, src/a.py]
)");
  murvel::impact_index::ElementIndex index = murvel::impact_index::build_file_to_elements(map);
  // Repeats survive the build: architecture.other names src/a.py twice and so appears twice under
  // it. Removing duplicates is left to the lookups.
  std::vector<std::pair<std::string, Strings>> want{
      {"a.py", {"relationships.first"}},
      {"b.py", {"architecture.last.relationships"}},
      {"src/a.py", {"architecture.mixed", "architecture.other", "architecture.other"}},
      {"src/b.py", {"architecture.mixed"}},
      {"src/cmd/", {"architecture.mixed"}},
  };
  EXPECT_EQ(entries(index), want);
  EXPECT_TRUE(murvel::impact_index::build_file_to_elements(yaml_dict("metadata: {a: 1}\n")).empty());
}

// YAML reads these unquoted keys as a number, a boolean and null. Unlike a bad list item, which is
// passed over, a bad key stops the build.
TEST(BuildFileToElements, KeyThatIsNotTextIsATypeError) {
  for (const char* map : {"2024: [a.py]\n", "yes: [a.py]\n", "~: [a.py]\n"}) {
    EXPECT_THROW(murvel::impact_index::build_file_to_elements(yaml_dict(map)), murvel::impact_index::TypeError) << map;
  }
}

// The tiers are asked in order and the first that finds anything answers alone. Suffix matches
// must start at a "/", so "auth.ts" finds src/auth.ts but "uth.ts" finds nothing.
TEST(LookupElements, ExactThenSuffixThenDirectory) {
  // src/view.ts is also a suffix of x/src/view.ts, which lets one fixture show both tiers: the
  // full path returns e.exact twice, from its own key, while "view.ts" meets both keys and returns
  // e.exact once. a/commands/foo.ts and b/commands/foo.ts share e.shared, which must keep its
  // first position when the two lists are merged.
  murvel::impact_index::ElementIndex index = murvel::impact_index::build_file_to_elements(yaml_dict(R"(
e.exact: [src/view.ts, src/view.ts, x/src/view.ts]
e.a: [a/commands/foo.ts]
e.shared: [a/commands/foo.ts, b/commands/foo.ts]
e.b: [b/commands/foo.ts]
e.cmd: [src/cmd/]
e.cmd2: [src/cmd/]
e.sub: [src/cmd/known.ts, other/]
e.auth: [src/auth.ts, src/oauth.ts]
)"));
  struct Case {
    std::string query;
    Strings want;
  };
  for (const Case& c : std::vector<Case>{
           // an exact key wins alone, repeats included
           {"src/view.ts", {"e.exact", "e.exact"}},
           // suffix: every key ending with "/" + query, each element once
           {"commands/foo.ts", {"e.a", "e.shared", "e.b"}},
           {"view.ts", {"e.exact"}},
           // a query with more leading directories, or a partial component
           {"pkg/src/auth.ts", {}},
           {"auth.ts", {"e.auth"}},
           {"uth.ts", {}},
           // directory entries hold new files at any depth
           {"src/cmd/new.ts", {"e.cmd", "e.cmd2"}},
           {"src/cmd/sub/x.ts", {"e.cmd", "e.cmd2"}},
           // the suffix tier found something: the directory tier is not asked
           {"cmd/known.ts", {"e.sub"}},
           // an empty query ends every directory key after its "/"
           {"", {"e.cmd", "e.cmd2", "e.sub"}},
           {"nothing.py", {}},
           {"SRC/VIEW.TS", {}},
       }) {
    EXPECT_EQ(murvel::impact_index::lookup_elements(c.query, index), c.want) << c.query;
  }
}

// Paths are added directly, so YAML quoting plays no part in what the keys contain.
TEST(LookupElements, UnusualCharactersAreOrdinaryPathCharacters) {
  murvel::impact_index::ElementIndex index;
  index.add("src/café.py", "e.cafe");
  index.add("src/back\\slash.py", "e.back");
  index.add("src/with space.py", "e.space");
  EXPECT_EQ(murvel::impact_index::lookup_elements("café.py", index), Strings{"e.cafe"});
  EXPECT_EQ(murvel::impact_index::lookup_elements("src/back\\slash.py", index), Strings{"e.back"});
  // A backslash does not separate components: the key ends with "\slash.py", not "/slash.py", so
  // the suffix tier finds nothing.
  EXPECT_EQ(murvel::impact_index::lookup_elements("slash.py", index), Strings{});
  EXPECT_EQ(murvel::impact_index::lookup_elements("with space.py", index), Strings{"e.space"});
}

TEST(ResolveDotPath, WalksMappingsOnly) {
  Value state = murvel::yaml::load(R"(
architecture:
  auth: {description: Auth, facts: [a]}
  name: text
  gone: null
  list: [1, 2]
"": {"": deep}
)");
  // The result is a pointer into the state and is dereferenced without a check, so a path that
  // stops resolving crashes the test instead of failing an expectation.
  EXPECT_EQ(murvel::impact_index::resolve_dot_path(state, "architecture.auth")->as_dict().size(), 2u);
  EXPECT_EQ(murvel::impact_index::resolve_dot_path(state, "architecture.name")->as_str(), "text");
  // "." splits into two empty components, and each is looked up as the key "" like any other name.
  EXPECT_EQ(murvel::impact_index::resolve_dot_path(state, ".")->as_str(), "deep");
  // A key that holds null gives nullptr just like an absent key. Lists are not indexed, so
  // "architecture.list.0" ends at the list, and "architecture..auth" looks for a key "" under
  // architecture instead of skipping the gap.
  for (const char* path : {"missing.auth", "architecture.name.more", "architecture.gone", "architecture.list.0",
                           "architecture..auth", "architecture.auth.facts.0"}) {
    EXPECT_EQ(murvel::impact_index::resolve_dot_path(state, path), nullptr) << path;
  }
  EXPECT_EQ(murvel::impact_index::resolve_dot_path(Value(), "a"), nullptr);
}

// --- rule index -----------------------------------------------------------------

TEST(BuildFileToRules, ScopesAndPatternsOverKnownPaths) {
  // Patterns and scopes are tried only against the paths in this index. The key "web/[x].ts"
  // contains glob characters on purpose, so that a pattern equal to it matches as plain text
  // although the glob reading of [x] would want a single x.
  murvel::impact_index::ElementIndex index = murvel::impact_index::build_file_to_elements(yaml_dict(R"(
architecture.auth: [src/oauth/client.ts, src/auth.py]
architecture.cmd: [src/cmd/, src/cmd/run.ts]
architecture.ui: [web/a/b.ts, "web/[x].ts"]
)"));
  // The two lengths sit on either side of the label limit: 80 characters stay whole, 81 are
  // shortened.
  std::string eighty(80, 'e'), eighty_one(81, 'f');
  // Sections and entries of the wrong shape (process, adrs as a list, not-a-rule) are passed over
  // without an error. So are the unusable patterns '' and 7; an empty pattern would otherwise be
  // contained in every path.
  Dict rules = yaml_dict(
      "process: {required_milestones: [tests-run]}\n"
      "principles:\n"
      "  p-none: {description: governs nothing}\n"
      "  p-scope: {description: by scope, scope: [architecture.auth, architecture.nope]}\n"
      "  p-both: {description: scope and pattern, scope: [architecture.auth], applicable_files: ['*.py']}\n"
      "  p-text-scope: {title: single text scope, scope: architecture.ui, applicable_files: [web/]}\n"
      "  not-a-rule: [1, 2]\n"
      "adrs: [not, a, mapping]\n"
      "checks:\n"
      "  same: {description: " +
      eighty +
      ", applicable_files: ['*.ts', '', 7]}\n"
      "  label-81: {description: " +
      eighty_one +
      ", applicable_files: ['[!s]*']}\n"
      "  empty-desc: {description: '', title: from title, applicable_files: [auth]}\n"
      "  no-label: {description: '', applicable_files: ['web/[x].ts']}\n"
      "constraints:\n"
      "  same: {description: constraint twin, applicable_files: [src/cmd/]}\n"
      "guardrails:\n"
      "  unclosed: {applicable_files: ['web/[x']}\n");
  murvel::impact_index::RuleIndex got = murvel::impact_index::build_file_to_rules(rules, index);
  // The cut keeps 77 characters and adds three dots, so a shortened label is again 80 long.
  std::string label81 = std::string(77, 'f') + "...";
  // A pattern matches as a glob over the whole path, where * also crosses "/", or as plain
  // contained text: "auth" hits src/oauth/client.ts, and the unclosed 'web/[x' still hits
  // web/[x].ts. p-both reaches src/auth.py by scope and by pattern yet is recorded once. The two
  // rules named "same" both stay on src/cmd/run.ts because their types differ. An empty
  // description falls back to the title, then to the slug.
  std::map<std::string, Strings> want{
      {"src/oauth/client.ts",
       {"p-scope/principle/by scope", "p-both/principle/scope and pattern", "same/check/" + eighty,
        "empty-desc/check/from title"}},
      {"src/auth.py",
       {"p-scope/principle/by scope", "p-both/principle/scope and pattern", "empty-desc/check/from title"}},
      {"src/cmd/", {"same/constraint/constraint twin"}},
      {"src/cmd/run.ts", {"same/check/" + eighty, "same/constraint/constraint twin"}},
      {"web/a/b.ts", {"p-text-scope/principle/single text scope", "same/check/" + eighty, "label-81/check/" + label81}},
      {"web/[x].ts",
       {"p-text-scope/principle/single text scope", "same/check/" + eighty, "label-81/check/" + label81,
        "no-label/check/no-label", "unclosed/guardrail/unclosed"}},
  };
  // Collecting into a map drops the order of the files from the comparison, while the order of the
  // records within each file still counts.
  std::map<std::string, Strings> have;
  for (std::size_t i = 0; i < got.size(); ++i) have[got.keys[i]] = records(got.records(i));
  EXPECT_EQ(have, want);
}

// The first and last cases have neither scope nor patterns and still throw, so labels are checked
// even for a rule that governs no file. The rule named 7 has no description or title, which leaves
// a number as its label.
TEST(BuildFileToRules, LabelOrScopeOfTheWrongKindIsATypeError) {
  murvel::impact_index::ElementIndex index;
  index.add("a.py", "e.a");
  for (const char* rules : {"checks: {c: {description: 5}}\n", "checks: {7: {scope: [e.a]}}\n",
                            "checks: {c: {scope: [[e.a]]}}\n", "checks: {c: {title: true}}\n"}) {
    EXPECT_THROW(murvel::impact_index::build_file_to_rules(yaml_dict(rules), index), murvel::impact_index::TypeError)
        << rules;
  }
  EXPECT_TRUE(murvel::impact_index::build_file_to_rules(yaml_dict("process: {a: 1}\n"), index).empty());
}

// --- names and tree -----------------------------------------------------------------

TEST(ElementNames, DisplayNameIsTheTitledSlug) {
  // The text after the last dot is used, with "-" and "_" turned into spaces. Each run of letters
  // gets a capital first and small letters after, and a digit starts a new run: "v2gateway"
  // becomes "V2Gateway", while "OAuth" loses its inner capital.
  for (auto [dot_path, want] : std::vector<std::pair<std::string, std::string>>{
           {"architecture.auth-service", "Auth Service"},
           {"architecture.api_v2gateway", "Api V2Gateway"},
           {"architecture.OAuth", "Oauth"},
           {"plain_name", "Plain Name"},
           {"architecture.", ""},
           {"data_model.entities.ärger-straße", "Ärger Straße"},
       }) {
    EXPECT_EQ(murvel::impact_index::get_element_display_name(dot_path), want) << dot_path;
  }
}

TEST(ElementNames, ParentFromTheStateEntry) {
  // The quoted values are text, not YAML null. "null" as text still means no parent, but the
  // comparison is by exact case, so "Null" is taken as a name.
  Value state = murvel::yaml::load(R"(
architecture:
  gateway: {parent: platform}
  quoted: {parent: "Null"}
  nulled: {parent: null}
  empty: {parent: ""}
  text-null: {parent: "null"}
  numeric: {parent: 5}
  listed: [parent]
  texted: just text
data_model:
  entities:
    order: {parent: user}
)");
  struct Case {
    std::string dot_path;
    std::optional<std::string> want;
  };
  // The parent name replaces the last component of the element's own path, so order under
  // data_model.entities gets data_model.entities.user. The parent need not exist: platform and
  // user have no entry in this state.
  for (const Case& c : std::vector<Case>{
           {"architecture.gateway", "architecture.platform"},
           {"data_model.entities.order", "data_model.entities.user"},
           {"architecture.quoted", "architecture.Null"},
           {"architecture.nulled", std::nullopt},
           {"architecture.empty", std::nullopt},
           {"architecture.text-null", std::nullopt},
           {"architecture.numeric", std::nullopt},
           {"architecture.listed", std::nullopt},
           {"architecture.texted", std::nullopt},
           {"architecture.absent", std::nullopt},
           {"architecture", std::nullopt},
       }) {
    EXPECT_EQ(murvel::impact_index::get_element_parent(c.dot_path, state), c.want) << c.dot_path;
  }
  EXPECT_EQ(murvel::impact_index::get_element_parent("architecture.gateway", Value()), std::nullopt);
  EXPECT_EQ(murvel::impact_index::get_element_parent("architecture.gateway", Value(Dict{})), std::nullopt);
}

// Each row is a path and its depth. An element is a root when it has no parent or when its parent
// is not among the given paths; children are then placed beneath, sorted at each level.
TEST(ElementTree, ParentsFirstSiblingsSortedLoopsLeftOut) {
  Value state = murvel::yaml::load(R"(
a:
  gateway: {parent: platform}
  leaf: {parent: gateway}
  z-api: {parent: platform}
  a-api: {parent: platform}
  orphan: {parent: outside}
  ping: {parent: pong}
  pong: {parent: ping}
  self: {parent: self}
  below-loop: {parent: ping}
)");
  using Rows = std::vector<std::pair<std::string, int>>;
  struct Case {
    Strings given;
    Rows want;
  };
  // Sorting puts capitals first, so a.Zed precedes a.platform. In the loop case ping, pong and
  // self wait for each other or themselves, and below-loop hangs from ping, so no root leads to
  // them; gateway becomes a root since platform is not given. A root given twice prints its whole
  // subtree twice.
  for (const Case& c : std::vector<Case>{
           {{}, {}},
           {{"a.leaf", "a.gateway", "a.platform"}, {{"a.platform", 0}, {"a.gateway", 1}, {"a.leaf", 2}}},
           {{"a.platform", "a.z-api", "a.a-api", "a.Zed"},
            {{"a.Zed", 0}, {"a.platform", 0}, {"a.a-api", 1}, {"a.z-api", 1}}},
           {{"a.orphan", "a.leaf"}, {{"a.leaf", 0}, {"a.orphan", 0}}},
           {{"a.ping", "a.pong", "a.self", "a.below-loop", "a.gateway"}, {{"a.gateway", 0}}},
           {{"a.gateway", "a.platform", "a.platform"},
            {{"a.platform", 0}, {"a.gateway", 1}, {"a.platform", 0}, {"a.gateway", 1}}},
       }) {
    EXPECT_EQ(murvel::impact_index::build_element_tree(c.given, state), c.want) << testing::PrintToString(c.given);
  }
  // With a null state no parent can be found, so every given element is a root.
  EXPECT_EQ(murvel::impact_index::build_element_tree({"b.x", "a.y"}, Value()), (Rows{{"a.y", 0}, {"b.x", 0}}));
}

// --- plan paths -----------------------------------------------------------------

TEST(PlanPaths, ExtractionTable) {
  struct Case {
    std::string plan;
    Strings want;
  };
  for (const Case& c : std::vector<Case>{
           {"", {}},
           {"see view.ts and commands/view.ts and src/cli/commands/view.ts", {"src/cli/commands/view.ts"}},
           {"src/a.py tests/a.py a.py", {"src/a.py", "tests/a.py"}},
           {"auth.py myauth.py", {"auth.py", "myauth.py"}},
           {"run setup.py; edit the config.json file", {"config.json", "setup.py"}},
           {"notes.md image.png SETUP.PY", {}},
           {"a.py.bak component.tsx data.json", {"a.py", "component.tsx", "data.json"}},
           {"https://example.com/src/app.py and example.com/src/app.py", {"example.com/src/app.py"}},
           {"ftp://h/b.py file:///x/a.py http:// c.py", {"c.py"}},
           {"src\\app.py", {"app.py"}},
           {"..py", {}},
           {"z/b.py a/c.py", {"a/c.py", "z/b.py"}},
           {".github/workflows/ci.yml ../src/a.py ./src/b.py /abs/c.ts",
            {"abs/c.ts", "github/workflows/ci.yml", "src/a.py", "src/b.py"}},
           {"| `x.json` | y.js | [a/b.jsx](a/b.jsx) |", {"a/b.jsx", "x.json", "y.js"}},
           {"café/über.py and naïve-name.rs", {"café/über.py", "naïve-name.rs"}},
           {"x/y.py/z.ts and a/b/c.d.py.e.ts", {"a/b/c.d.py.e.ts", "x/y.py/z.ts"}},
       }) {
    EXPECT_EQ(murvel::impact_index::extract_file_paths_from_plan(c.plan), c.want) << c.plan;
  }
}

// The extraction scans in linear time instead of running the backtracking
// pattern; on random text it must find exactly what the pattern finds.
TEST(PlanPaths, SameAsThePatternOnRandomText) {
  std::string exts;
  // Escaping keeps regex metacharacters in an extension literal; an unescaped dot would accept any
  // character.
  for (std::string_view e : murvel::impact_index::FILE_EXTENSIONS)
    exts += (exts.empty() ? "" : "|") + murvel::regex::escape(e);
  // This is the reference the scanner is compared with. The first alternative needs a slash and is
  // tried before the plain file name, and \b makes the engine back off from an extension that is
  // followed by another word character.
  murvel::regex::Regex path("(?:[\\w./-]+/[\\w./-]+|[\\w.-]+)(?:" + exts + ")\\b");
  // The removals run one after the other, each on what the previous one left, and \S+ needs at
  // least one character after the scheme.
  murvel::regex::Regex urls[] = {murvel::regex::Regex("https?://\\S+"), murvel::regex::Regex("ftp://\\S+"),
                                 murvel::regex::Regex("file://\\S+")};
  // "/" and "." are listed twice so that they come up more often and build nested paths. Pairs
  // such as .ts and .tsx, .js and .json, or .h and .hpp test extensions that begin alike, and "é"
  // tests a letter of more than one byte.
  const std::vector<std::string> pieces{"a",  "b",    "x",  "py",      "ts",  "/",   "/",    ".",   ".",
                                        "-",  "_",    " ",  "é",       ".py", ".ts", ".tsx", ".js", ".json",
                                        ".h", ".hpp", "..", "http://", "`",   "|",   "\\",   "7",   "\n"};
  // The seed is fixed, and the numbers are reduced with % instead of a library distribution, whose
  // output may differ between standard libraries, so a failing round can be repeated.
  std::mt19937 rng(20260101);
  for (int round = 0; round < 4000; ++round) {
    std::string plan;
    int n = 1 + static_cast<int>(rng() % 24);
    for (int k = 0; k < n; ++k) plan += pieces[rng() % pieces.size()];
    std::string cleaned = plan;
    for (const auto& re : urls) cleaned = re.sub(cleaned, "");
    std::vector<std::string> found;
    for (const auto& m : path.find_all(cleaned)) {
      std::string p = m.str();
      // Text made up of nothing but dots and slashes has no first other character; npos is then
      // replaced by the full length so that the whole string is erased.
      p.erase(0, p.find_first_not_of("./") == std::string::npos ? p.size() : p.find_first_not_of("./"));
      if (!p.empty() && p.find_first_of("/.") != std::string::npos) found.push_back(p);
    }
    // The set sorts the matches and removes repeats. Because the expected side uses the real
    // deduplicate_paths, this test compares the scanning alone; deduplication has its own test.
    std::set<std::string> distinct(found.begin(), found.end());
    ASSERT_EQ(murvel::impact_index::extract_file_paths_from_plan(plan),
              murvel::impact_index::detail::deduplicate_paths({distinct.begin(), distinct.end()}))
        << plan;
  }
}

TEST(PlanPaths, DeduplicateKeepsOnlyPathsNoLongerPathEndsWith) {
  // a.py goes because src/a.py ends with it after a "/", and both longer paths stay since neither
  // ends with the other. auth.py stays beside myauth.py, where the match would start inside a
  // name. The result is sorted although the input is not.
  EXPECT_EQ(murvel::impact_index::detail::deduplicate_paths(
                {"a.py", "src/a.py", "tests/a.py", "myauth.py", "auth.py", "b/c.py", "c.py"}),
            (Strings{"auth.py", "b/c.py", "myauth.py", "src/a.py", "tests/a.py"}));
  EXPECT_EQ(murvel::impact_index::detail::deduplicate_paths({}), Strings{});
}

// --- tokens and facts -----------------------------------------------------------------

TEST(Tokens, StemTable) {
  // A suffix is removed only if at least four letters remain. "relation" cannot lose "ation",
  // which would leave "rel", so it loses "tion" and gives "rela"; "station" would keep just "sta"
  // and stays whole. A plain final s is not a suffix, hence "tokens".
  for (auto [word, want] : std::vector<std::pair<std::string, std::string>>{
           {"validation", "valid"},
           {"relation", "rela"},
           {"payment", "paym"},
           {"station", "station"},
           {"agent", "agent"},
           {"processing", "process"},
           {"services", "servic"},
           {"handler", "handl"},
           {"tokens", "tokens"},
           {"loaded", "load"},
           {"ably", "ably"},
           {"quickly", "quick"},
       }) {
    EXPECT_EQ(murvel::impact_index::detail::stem(word), want) << word;
  }
}

TEST(Tokens, TokenizeTable) {
  using Set = std::set<std::string>;
  struct Case {
    std::string text;
    Set want;
  };
  // Text is lower-cased, split at anything but ASCII letters and digits, then stemmed.
  // Two-character pieces such as "au", "v2" and "42" are dropped, as are common words like "each"
  // and "using". The é ends a token, which leaves "caf".
  for (const Case& c : std::vector<Case>{
           {"", {}},
           {"the and of to a it is", {}},
           {"The Session-Handler validates JWT tokens for each API request!",
            {"api", "handl", "jwt", "request", "session", "tokens", "validat"}},
           {"surface_area", {"area", "surface"}},
           {"café au lait", {"caf", "lait"}},
           // full lower-casing: the dotted capital I becomes i and a combining dot
           {"İstanbul", {"stanbul"}},
           {"using loaded", {"load"}},
           {"v2 abc123 42", {"abc123"}},
       }) {
    EXPECT_EQ(murvel::impact_index::tokenize(c.text), c.want) << c.text;
  }
}

TEST(Facts, CollectComparableElements) {
  // Elements come from the children of a section, and for data_model from the children of
  // entities. tech_stack is passed over although it is a mapping, services because it is a list.
  // The number key 1.5 is written as text in the dot path.
  Dict state = yaml_dict(R"(
architecture:
  auth: {description: Handles auth, facts: [one, 2, two]}
  numeric: {description: 7, facts: text}
  skipped: not a mapping
services: [a, list]
tech_stack:
  python: {description: never collected}
capabilities:
  1.5: {facts: [f]}
data_model:
  entities:
    user: {description: A user}
)");
  auto got = murvel::impact_index::collect_state_elements(state);
  // An assertion, not an expectation, because the lines below index four elements.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].first, "architecture.auth");
  EXPECT_EQ(got[0].second.description, "Handles auth");
  EXPECT_EQ(got[0].second.facts, (Strings{"one", "two"}));
  EXPECT_EQ(got[1].first, "architecture.numeric");
  // Fields of the wrong kind are emptied and the element itself is kept.
  EXPECT_EQ(got[1].second.description, "");
  EXPECT_TRUE(got[1].second.facts.empty());
  EXPECT_EQ(got[2].first, "capabilities.1.5");
  EXPECT_EQ(got[3].first, "data_model.entities.user");
}

TEST(Facts, KeepFactsSharingThreeTokens) {
  // Against the source sentence the first fact shares session, tokens, validat and request.
  // "Session tokens expire" shares two tokens and is dropped, and "sessions" is not stemmed to
  // "session", so the Redis fact does not match. An element with no fact left is missing from the
  // result.
  Value state = murvel::yaml::load(R"(
architecture:
  session:
    facts:
      - Validates session tokens on every request
      - Stores user sessions in Redis
      - Session tokens expire
      - 42
  nofacts: {description: x}
  badfacts: {facts: text}
  irrelevant: {facts: [Nothing in common here]}
)");
  auto source = murvel::impact_index::tokenize("The session handler validates tokens on every request");
  auto got = murvel::impact_index::filter_facts_by_tokens(
      source,
      {"architecture.irrelevant", "architecture.session", "architecture.nofacts", "architecture.badfacts",
       "architecture.missing"},
      state);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "architecture.session");
  EXPECT_EQ(got[0].second, Strings{"Validates session tokens on every request"});
  // exactly three shared tokens is enough
  auto three = murvel::impact_index::filter_facts_by_tokens(murvel::impact_index::tokenize("session tokens expire"),
                                                            {"architecture.session"}, state);
  // The first fact now shares only session and tokens, so the threshold keeps the short fact
  // alone.
  ASSERT_EQ(three.size(), 1u);
  EXPECT_EQ(three[0].second, (Strings{"Session tokens expire"}));
  EXPECT_TRUE(murvel::impact_index::filter_facts_by_tokens(murvel::impact_index::tokenize("session tokens"),
                                                           {"architecture.session"}, state)
                  .empty());
  EXPECT_TRUE(murvel::impact_index::filter_facts_by_tokens({}, {"architecture.session"}, state).empty());
  EXPECT_TRUE(murvel::impact_index::filter_facts_by_tokens(source, {"architecture.session"}, Value()).empty());
}

// --- suggestions -----------------------------------------------------------------

TEST(Suggestions, ImmediateDirectoryCensus) {
  // For each file the elements of entries in the same immediate directory are counted. Up to five
  // elements are all suggested, as in five/; with more, only the one with the most entries is. A
  // directory entry counts as lying in itself, so src/api/admin/x.py gets architecture.auth and
  // not architecture.api.
  murvel::impact_index::ElementIndex index = murvel::impact_index::build_file_to_elements(yaml_dict(R"(
architecture.api: [src/api/users.py, src/api/auth.py]
architecture.auth: [src/api/auth.py, src/api/admin/]
e.a: [cli/a1.py, cli/a2.py]
e.b: [cli/b1.py, cli/b2.py]
e.c: [cli/c.py]
e.d: [cli/d.py]
e.e: [cli/e.py]
e.k: [cli/k.py]
e.f: [five/f.py]
e.g: [five/g.py]
e.h: [five/h.py]
e.i: [five/i.py]
e.j: [five/j.py]
root: [top.py]
)"));
  murvel::impact_index::Suggestions got = murvel::impact_index::suggest_elements_for_unmapped(
      {"src/api/new_route.py", "src/api/zz.py", "src/api/admin/x.py", "cli/new.py", "five/new.py", "loose.py",
       "nowhere/x.py"},
      index);
  std::map<std::string, Strings> want{
      {"architecture.api", {"src/api/new_route.py", "src/api/zz.py"}},
      {"architecture.auth", {"src/api/admin/x.py", "src/api/new_route.py", "src/api/zz.py"}},
      {"e.f", {"five/new.py"}},
      {"e.g", {"five/new.py"}},
      {"e.h", {"five/new.py"}},
      {"e.i", {"five/new.py"}},
      {"e.j", {"five/new.py"}},
  };
  // cli/ has six elements where e.a and e.b tie at two entries: only e.b
  want["e.b"] = {"cli/new.py"};
  EXPECT_EQ(got.suggested, want);
  // loose.py has no directory, and the root entry top.py does not help it; nowhere/ has no indexed
  // entry.
  EXPECT_EQ(got.remaining, (std::set<std::string>{"loose.py", "nowhere/x.py"}));

  murvel::impact_index::Suggestions none =
      murvel::impact_index::suggest_elements_for_unmapped({"a/b.py"}, murvel::impact_index::ElementIndex{});
  EXPECT_TRUE(none.suggested.empty());
  EXPECT_EQ(none.remaining, std::set<std::string>{"a/b.py"});
  EXPECT_TRUE(murvel::impact_index::suggest_elements_for_unmapped({}, index).remaining.empty());
}

// --- impact against built indexes -----------------------------------------------------

TEST(PlanImpact, ElementsRulesAndUnmapped) {
  // commands/run.py matches two keys that both name architecture.shared, so the fixture also shows
  // that a file is listed once per element.
  murvel::impact_index::ElementIndex elements = murvel::impact_index::build_file_to_elements(yaml_dict(R"(
architecture.auth: [lib/src/auth.py, lib/src/token.py]
architecture.shared: [x/commands/run.py, y/commands/run.py]
architecture.other: [y/commands/run.py]
)"));
  murvel::impact_index::RuleIndex rules;
  rules.set("lib/src/auth.py", {{"r1", "check", "first"}});
  rules.set("lib/src/token.py", {{"r1", "check", "again"}, {"r2", "adr", "second"}});
  rules.set("exact.py", {{"dup", "check", "a"}, {"dup", "check", "a"}});
  rules.set("x/exact.py", {{"other", "check", "suffix"}});
  // An exact key with an empty list does not end the search: the suffix match z/empty.py is used.
  // A non-empty exact key does, so the record of x/exact.py stays out.
  rules.set("empty.py", {});
  rules.set("z/empty.py", {{"via-suffix", "check", "s"}});
  rules.set("myauth.py", {{"never", "check", "n"}});

  EXPECT_EQ(records(murvel::impact_index::lookup_rules_suffix("exact.py", rules)),
            (Strings{"dup/check/a", "dup/check/a"}));
  EXPECT_EQ(records(murvel::impact_index::lookup_rules_suffix("empty.py", rules)), (Strings{"via-suffix/check/s"}));
  EXPECT_EQ(records(murvel::impact_index::lookup_rules_suffix("auth.py", rules)), (Strings{"r1/check/first"}));
  EXPECT_EQ(records(murvel::impact_index::lookup_rules_suffix("src/auth.py", rules)), (Strings{"r1/check/first"}));

  // The paths are out of order and c.py is repeated. Files within an element and the unmapped
  // files come back sorted and without repeats, while the rules keep the place where their slug
  // was first met.
  murvel::impact_index::Impact got = murvel::impact_index::analyze_plan_impact(
      {"src/token.py", "c.py", "src/auth.py", "commands/run.py", "b.py", "c.py", "exact.py"}, elements, rules);
  using Affected = std::vector<std::pair<std::string, Strings>>;
  EXPECT_EQ(got.affected_elements, (Affected{{"architecture.auth", {"src/auth.py", "src/token.py"}},
                                             {"architecture.shared", {"commands/run.py"}},
                                             {"architecture.other", {"commands/run.py"}}}));
  // r1 first met through token.py, replaced by the later record of auth.py
  EXPECT_EQ(records(got.applicable_rules), (Strings{"r1/check/first", "r2/adr/second", "dup/check/a"}));
  // exact.py counts as unmapped because no element holds it, even though its rule is among the
  // applicable ones.
  EXPECT_EQ(got.unmapped_files, (Strings{"b.py", "c.py", "exact.py"}));
  EXPECT_FALSE(got.has_map);
}

}  // namespace
