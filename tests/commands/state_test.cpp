// The `state` group end to end (show, lookup, context, diff, impact) on
// temporary repositories, and the cache readers the views rely on.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "murvel/commands/state.hpp"
#include "murvel/commands/state_diff.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/value.hpp"
#include "murvel/core/yaml.hpp"
#include "support/testing.hpp"

using murvel::Value;
using murvel::testing::GitRepo;
using murvel::testing::run_murvel;
using murvel::testing::RunOptions;
using murvel::testing::TempDir;
using murvel::testing::write_file;

namespace {

bool state_has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// Made to tempt wrong matches. api-serverless begins with the text api-server but is no child of
// it, while api-server.handlers is one. src/api/server.py is named exactly by one element and also
// lies in the directory claimed by another.
const char* const STATE_MAP = R"(metadata: {version: 1}
architecture.api-server:
  - {file: src/api/server.py, methods: [start, stop], role: entry}
  - src/api/routes.py
  - {file: src/other.py, role: elsewhere}
architecture.api-server.handlers: [src/api/]
architecture.api-serverless: [lambda.py]
architecture.store: [{file: src/store.py}]
)";

// The ADR applies through a file and the check through an element. The square brackets in the
// description look like terminal markup and must be printed as they stand.
const char* const STATE_RULES = R"(adrs:
  use-rest: {description: "Use REST [/dim] apis", applicable_files: ["src/api/server.py"]}
checks:
  a-check: {title: Check it, scope: [architecture.api-server]}
)";

// Holds one category of each shape the views must cope with: named entries, entities one level
// deeper, a list, plain text, an empty list and false. Facts appear both as a list and as a
// mapping.
const char* const STATE = R"(metadata: {version: 3, serial: 7, commit_sha: 0123456789abcdef0123456789abcdef01234567}
architecture:
  api-server: {type: service, description: "The API [bold]", facts: ["serves incoming http requests", "uses [red] tags"]}
  store: {facts: {engine: postgres, replicas: 2}}
data_model:
  entities:
    user: {type: entity}
tech_stack: [python, flask, redis]
surface_area: some text
empty_list: []
flag: false
)";

class StateCli : public ::testing::Test {
 protected:
  GitRepo repo;

  // Prepends the group name and runs the command in the repository root, so the tests write only
  // what follows "state".
  murvel::process::Result run(std::vector<std::string> args) {
    args.insert(args.begin(), "state");
    RunOptions options;
    options.cwd = repo.root();
    return run_murvel(args, options);
  }
  void cache(const std::string& name, const std::string& content) { repo.write(".murvel/.platform/" + name, content); }
  // Writes all three caches. Tests that need a missing or damaged file call cache() for single
  // files or overwrite one afterwards.
  void full_cache() {
    cache("murvelmap.yaml", STATE_MAP);
    cache("murvelrules.yaml", STATE_RULES);
    cache("murvelstate.yaml", STATE);
  }
};

}  // namespace

// --- cache readers -----------------------------------------------------------

TEST(StateCacheReaders, SystemNameLine) {
  struct Case {
    const char* content;
    std::optional<std::string> name;
  };
  // The line must start with "# System:" exactly: a space before the # or none after it rejects
  // it. Blanks around the name and a CR are dropped, and the first such line wins. A bare colon
  // gives no name, but blanks after it give an empty one. A file that is not valid UTF-8 gives
  // none.
  const Case cases[] = {
      {"# Title\n## Other\n# System:   Acme Corp  \n", "Acme Corp"},
      {"#System: Acme\n", std::nullopt},
      {" # System: Acme\n", std::nullopt},
      {"# System:\n", std::nullopt},
      {"# System:    \n", ""},
      {"# System: First\r\n# System: Second\n", "First"},
      {"\xff\xfe# System: x\n", std::nullopt},
  };
  for (const Case& c : cases) {
    // A new directory for each case, so no earlier file can answer for a later one.
    TempDir dir;
    write_file(dir / "system-context.md", c.content);
    EXPECT_EQ(murvel::commands::state::detail::extract_system_name(dir.path()), c.name) << c.content;
  }
  TempDir none;
  // A directory without the file gives no name either, and no exception.
  EXPECT_EQ(murvel::commands::state::detail::extract_system_name(none.path()), std::nullopt);
}

TEST(StateCacheReaders, LenientMapReader) {
  // Having no cache directory is an accepted input and simply yields no map.
  EXPECT_EQ(murvel::commands::state::detail::load_map_data(std::nullopt), std::nullopt);
  struct Case {
    const char* content;
    bool loaded;
  };
  // An empty file, a list and a plain number all parse as YAML but are no mapping, so they count
  // as not loaded, just like the syntax error in the fourth case.
  const Case cases[] = {{"", false}, {"- a\n", false}, {"42\n", false}, {"a: [\n", false}, {"a.b: [x]\n", true}};
  for (const Case& c : cases) {
    TempDir dir;
    write_file(dir / "murvelmap.yaml", c.content);
    EXPECT_EQ(murvel::commands::state::detail::load_map_data(dir.path()).has_value(), c.loaded) << c.content;
  }
}

// The loader's answers to each kind of damage, seen through `state lookup`
// (map) and `state context` (rules and state).
TEST_F(StateCli, LoaderDamageTable) {
  struct Case {
    const char* map;  // nullptr: no file
    int exit_code;
    const char* err;
  };
  // An empty map is valid and tracks nothing, so lookup succeeds. A missing file has its own
  // message, while a syntax error, a list at the top, bad UTF-8 and a key that is itself a list
  // all count as corrupt.
  const Case cases[] = {
      {nullptr, 1, "Error: murvelmap not found at "},
      {"", 0, ""},
      {"a: [\n", 1, "is corrupt or unparseable.\nRun 'murvel sync' to regenerate the cache."},
      {"- a\n- b\n", 1, "is corrupt or unparseable."},
      {"\xff\xfe: x\n", 1, "is corrupt or unparseable."},
      {"? [a, b]\n: [x.py]\n", 1, "is corrupt or unparseable."},
  };
  cache("murvelrules.yaml", STATE_RULES);
  cache("murvelstate.yaml", STATE);
  for (const Case& c : cases) {
    std::error_code ec;
    // Removed in each round so that the case without a file really has none.
    std::filesystem::remove(repo.root() / ".murvel/.platform/murvelmap.yaml", ec);
    if (c.map) cache("murvelmap.yaml", c.map);
    auto r = run({"lookup", "-f", "src/x.py"});
    EXPECT_EQ(r.exit_code, c.exit_code) << (c.map ? c.map : "(none)");
    EXPECT_TRUE(state_has(r.err, c.err)) << r.err;
    if (c.exit_code != 0) {
      // A failed lookup leaves stdout empty, so a script reading it cannot take an error text for
      // an element name.
      EXPECT_EQ(r.out, "");
    }
    if (c.exit_code != 0) {
      // The message gives the full path, which tells the user which repository's cache is meant.
      EXPECT_TRUE(state_has(r.err, (repo.root() / ".murvel/.platform/murvelmap.yaml").string()));
    }
  }

  // Broken, non-mapping or missing rules and state are silent: no facts, no rules.
  cache("murvelmap.yaml", STATE_MAP);
  // Proves that the facts and rules do appear with healthy files. Without this, their absence in
  // the loop below could have another cause.
  auto baseline = run({"context", "-f", "src/api/server.py"});
  EXPECT_TRUE(state_has(baseline.out, "serves incoming http requests"));
  EXPECT_TRUE(state_has(baseline.out, "Rules:"));
  for (const char* damage : {"a: [\n", "- a\n", "", "7\n"}) {
    cache("murvelrules.yaml", damage);
    cache("murvelstate.yaml", damage);
    auto r = run({"context", "-f", "src/api/server.py"});
    EXPECT_EQ(r.exit_code, 0) << damage << r.err;
    // The heading comes from the map, which stays intact, so the element is still shown without
    // its facts.
    EXPECT_TRUE(state_has(r.out, "Api Server (architecture.api-server)"));
    EXPECT_FALSE(state_has(r.out, "serves incoming http requests"));
    EXPECT_FALSE(state_has(r.out, "Rules:"));
    // No warning on stderr either, unlike damage to the map, which is an error.
    EXPECT_EQ(r.err, "");
  }
  std::filesystem::remove(repo.root() / ".murvel/.platform/murvelrules.yaml");
  std::filesystem::remove(repo.root() / ".murvel/.platform/murvelstate.yaml");
  EXPECT_EQ(run({"context", "-f", "src/api/server.py"}).exit_code, 0);
}

// --- show ------------------------------------------------------------------------

TEST_F(StateCli, ShowOverviewCountsAndSystemLine) {
  full_cache();
  auto r = run({"show"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // architecture holds api-server and store, so 2. data_model is counted by what lies inside
  // entities, here one user, with the word entity in the singular. The commit is cut to its first
  // eight characters.
  for (const char* line : {"Version: 3  Serial: 7  Commit: 01234567", "architecture (2 entries)",
                           "data_model (1 entity)", "tech_stack (3 entries)", "empty_list (0 entries)"}) {
    EXPECT_TRUE(state_has(r.out, line)) << line << "\n" << r.out;
  }
  EXPECT_TRUE(state_has(r.out, "surface_area "));
  // A category that is plain text is listed by name alone, since there is nothing to count.
  EXPECT_FALSE(state_has(r.out, "surface_area ("));
  EXPECT_FALSE(state_has(r.out, "Part of system"));

  cache("system-context.md", "# System: Acme\n");
  // This state has no metadata, so version, serial and commit each show a question mark instead of
  // failing.
  cache("murvelstate.yaml", "tech_stack: {py: {}}\n");
  auto with_system = run({"show"});
  EXPECT_TRUE(state_has(with_system.out, "Version: ?  Serial: ?  Commit: ?"));
  EXPECT_TRUE(state_has(with_system.out, "tech_stack (1 entry)"));
  EXPECT_TRUE(state_has(with_system.out, "Part of system: Acme"));
}

TEST_F(StateCli, ShowStateFileErrors) {
  struct Case {
    const char* state;  // nullptr: no file
    const char* err;
  };
  // Missing, unparseable and empty states have separate messages, because the first is cured by a
  // bootstrap and the others by a sync. A list at top level is reported together with an empty
  // file.
  const Case cases[] = {
      {nullptr, "No project state found. Run murvel state bootstrap --help to get started."},
      {"a: [\n", "State cache is corrupt. Run murvel sync to refresh."},
      {"", "State cache is empty or corrupt. Run murvel sync to refresh."},
      {"- a\n", "State cache is empty or corrupt."},
  };
  // The map keeps the cache directory in use, so a missing state file is told apart from a project
  // that was never synced, which is tested at the end.
  cache("murvelmap.yaml", STATE_MAP);
  for (const Case& c : cases) {
    std::error_code ec;
    std::filesystem::remove(repo.root() / ".murvel/.platform/murvelstate.yaml", ec);
    if (c.state) cache("murvelstate.yaml", c.state);
    auto r = run({"show"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(state_has(r.err, c.err)) << r.err;
  }
  // Without any synced cache the view says how to get one.
  std::filesystem::remove_all(repo.root() / ".murvel");
  auto none = run({"show"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_TRUE(state_has(none.err, "murvel sync")) << none.err;
}

TEST_F(StateCli, ShowCategoryAndEntryViews) {
  full_cache();
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::vector<std::string> out;  // expected in stdout (or stderr on failure)
    std::vector<std::string> absent;
  };
  // Several rows pin a choice. With both -c and -e the entry is shown and not the category. The
  // value false is a real entry, so presence decides and not truth. An empty name after the dot,
  // or a name inside a list, is not found. An empty list is still a known category.
  const std::vector<Case> cases = {
      {{"-c", "architecture"}, 0, {"State: architecture", "api-server (service) The API [bold]"}, {"evidence"}},
      {{"-c", "nope"}, 1, {"Unknown category: nope", "Available categories: architecture, data_model, tech_stack"}, {}},
      {{"-c", "empty_list"}, 0, {"State: empty_list"}, {"Unknown"}},
      {{"-e", "architecture.api-server"},
       0,
       {"Entry: architecture.api-server", "type: service", "- uses [red] tags"},
       {"evidence"}},
      {{"-c", "tech_stack", "-e", "architecture.store"}, 0, {"engine: postgres"}, {"State: tech_stack"}},
      {{"-e", "tech_stack"}, 0, {"\u2022 flask"}, {}},
      {{"-e", "surface_area"}, 0, {"  some text"}, {}},
      {{"-e", "flag"}, 0, {"  False"}, {"not found"}},
      {{"-e", "architecture."}, 1, {"Entry not found: architecture."}, {}},
      {{"-e", "tech_stack.x"}, 1, {"Entry not found: tech_stack.x"}, {}},
      {{"-s", "-v"}, 1, {"--system cannot be combined with -c, -e, or -v."}, {}},
  };
  for (const Case& c : cases) {
    auto r = run([&] {
      std::vector<std::string> a{"show"};
      a.insert(a.end(), c.args.begin(), c.args.end());
      return a;
    }());
    // The failure text uses the first and the last argument, so each case needs at least one.
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[0] << " " << c.args.back() << r.err;
    // Both streams are joined so that one list of expected texts serves for successes and failures
    // alike.
    std::string shown = r.out + r.err;
    for (const auto& s : c.out) EXPECT_TRUE(state_has(shown, s)) << s << "\n" << shown;
    for (const auto& s : c.absent) EXPECT_FALSE(state_has(shown, s)) << s << "\n" << shown;
  }
}

TEST_F(StateCli, ShowEntryEvidenceKeepsSiblingsOut) {
  full_cache();
  auto r = run({"show", "-e", "architecture.api-server", "-v"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::size_t evidence = r.out.find("evidence");
  // The element's own files must come under the evidence heading with their methods, and before
  // those of its child element; the positions are compared below.
  std::size_t direct = r.out.find("src/api/server.py  start, stop");
  std::size_t child = r.out.find("architecture.api-server.handlers");
  ASSERT_NE(evidence, std::string::npos) << r.out;
  // A text that is not found has the largest possible position, so a missing file line makes the
  // second of these comparisons fail.
  EXPECT_LT(evidence, direct);
  EXPECT_LT(direct, child);
  // lambda.py belongs to architecture.api-serverless. It would appear if children were chosen by a
  // bare text prefix instead of a prefix followed by a dot.
  EXPECT_FALSE(state_has(r.out, "lambda.py"));

  // The map has no element for tech_stack, so the view says so instead of leaving the section
  // blank.
  auto none = run({"show", "-e", "tech_stack", "-v"});
  EXPECT_TRUE(state_has(none.out, "No file evidence in map for this entry."));

  cache("murvelmap.yaml", "a: [\n");
  auto broken = run({"show", "-e", "tech_stack", "-v"});
  // The entry comes from the state file, so a broken map costs only the evidence: a warning on
  // stderr, and still status 0.
  EXPECT_EQ(broken.exit_code, 0);
  EXPECT_TRUE(state_has(broken.err, "Map cache is corrupt."));
  // A map that cannot be read must not be reported as a map without evidence.
  EXPECT_FALSE(state_has(broken.out, "No file evidence"));
}

TEST_F(StateCli, ShowJsonContract) {
  // Runs one refused combination. Usage errors give status 2 and print nothing on stdout, where a
  // caller expects either JSON or nothing.
  auto usage = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "show");
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(state_has(r.err, "--json requires -c/--category and is not combinable with -e, -v, or --system."));
  };
  usage({"--json"});
  // An empty category counts as no category at all, not as one that is unknown.
  usage({"--json", "-c", ""});
  usage({"--json", "-c", "architecture", "-v"});
  usage({"--json", "-c", "architecture", "-s"});
  usage({"--json", "-c", "architecture", "-e", "x"});

  // Never synced and no linked project: no analysis.
  EXPECT_EQ(run({"show", "--json", "-c", "architecture"}).out,
            "{\"v\":1,\"data\":{\"available\":false,\"category\":\"architecture\",\"data\":null,\"reason\":\"no_"
            "analysis\"}}\n");
  // The state is now present but has no architecture, so the reason for the same request changes
  // from no_analysis to unknown_category. The two dates prepare the checks below.
  cache("murvelstate.yaml", "tech_stack: [py]\nwhen: 2024-01-02\ndated: {at: 2024-01-02}\n");
  EXPECT_EQ(run({"show", "--json", "-c", "architecture"}).out,
            "{\"v\":1,\"data\":{\"available\":false,\"category\":\"architecture\",\"data\":null,\"reason\":\"unknown_"
            "category\"}}\n");
  EXPECT_EQ(run({"show", "--json", "-c", "tech_stack"}).out,
            "{\"v\":1,\"data\":{\"available\":true,\"category\":\"tech_stack\",\"data\":[\"py\"],\"reason\":null}}\n");
  // JSON has no date type, so a YAML date inside the category comes out as text.
  EXPECT_EQ(run({"show", "--json", "-c", "dated"}).out,
            "{\"v\":1,\"data\":{\"available\":true,\"category\":\"dated\",\"data\":{\"at\":\"2024-01-02\"},\"reason\":"
            "null}}\n");
  // A plain value is no category the contract can carry.
  EXPECT_EQ(
      run({"show", "--json", "-c", "when"}).out,
      "{\"v\":1,\"data\":{\"available\":false,\"category\":\"when\",\"data\":null,\"reason\":\"unknown_category\"}}\n");
}

TEST_F(StateCli, ShowSystemContext) {
  // With a map in the cache the project counts as synced, and only the system context is missing.
  cache("murvelmap.yaml", STATE_MAP);
  auto none = run({"show", "--system"});
  // Having no system context is a normal answer, not an error.
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_TRUE(state_has(none.out, "No system context cached."));
  // A file of blanks and line breaks counts as empty and gets a message of its own, different from
  // that for a missing file.
  cache("system-context.md", "  \n\n");
  EXPECT_TRUE(state_has(run({"show", "--system"}).out, "System context cache is empty."));
  cache("system-context.md", "# System: Acme\n\nShared [bold] services.\n");
  // A mappings file with only blanks hides the whole section, heading included.
  cache("system-mappings.yaml", "   \n");
  auto plain = run({"show", "--system"});
  // The brackets must reach the terminal unchanged and not be taken as markup.
  EXPECT_TRUE(state_has(plain.out, "Shared [bold] services.")) << plain.out;
  EXPECT_FALSE(state_has(plain.out, "Cross-Project Mappings"));
  cache("system-mappings.yaml", "svc-a: svc-b\n");
  auto both = run({"show", "--system"});
  EXPECT_TRUE(state_has(both.out, "Cross-Project Mappings"));
  EXPECT_TRUE(state_has(both.out, "svc-a: svc-b"));
}

// --- lookup and context ---------------------------------------------------------

TEST_F(StateCli, LookupForms) {
  full_cache();
  std::string abs = (repo.root() / "src/api/server.py").string();
  // Each spelling has to come down to the one key in the map: a leading dot, an absolute path, a
  // step up with two dots, and backslashes as separators.
  for (const std::string& spelling : {std::string("src/api/server.py"), std::string("./src/api/server.py"), abs,
                                      std::string("src/x/../api/server.py"), std::string("src\\api\\server.py")}) {
    auto r = run({"lookup", "-f", spelling});
    // The directory src/api/ of the handlers element also contains this file, but only the element
    // that names it exactly is printed: an exact match hides directory matches.
    EXPECT_EQ(r.out, "architecture.api-server\n") << spelling;
  }
  // Directory keys match by prefix; a tail matches every key ending in it.
  EXPECT_EQ(run({"lookup", "-f", "src/api/new.py"}).out, "architecture.api-server.handlers\n");
  EXPECT_EQ(run({"lookup", "-f", "store.py"}).out, "architecture.store\n");
  EXPECT_EQ(run({"lookup", "-f", "nope.py"}).out, "nope.py: not tracked in map\n");
  EXPECT_EQ(run({"lookup", "-f", "nope.py", "--format", "full"}).out, "nope.py: not tracked in map\n");
  // An unknown format is a usage error with status 2, while an untracked file is an ordinary
  // answer on stdout.
  EXPECT_EQ(run({"lookup", "-f", "x", "--format", "wide"}).exit_code, 2);

  // The readable title is made from the last part of the element name: api-server becomes Api
  // Server.
  EXPECT_EQ(run({"lookup", "-f", "src/api/server.py", "--format", "full"}).out,
            "\u2726 Api Server (architecture.api-server)\n  methods: start, stop\n  role: entry\n");
  // Only an item naming the file exactly prints its details.
  EXPECT_EQ(run({"lookup", "-f", "src/api/routes.py", "--format", "full"}).out,
            "\u2726 Api Server (architecture.api-server)\n");
  EXPECT_EQ(run({"lookup", "-f", "store.py", "--format", "full"}).out, "\u2726 Store (architecture.store)\n");
}

TEST_F(StateCli, ContextForms) {
  full_cache();
  // The check is printed before the ADR although STATE_RULES lists the ADR first, so the view has
  // an order of its own. The handlers element is absent, as in lookup, because the exact match
  // wins.
  EXPECT_EQ(run({"context", "-f", "src/api/server.py"}).out,
            "src/api/server.py\n\nElements:\n  \u2726 Api Server (architecture.api-server)\n    serves incoming http "
            "requests\n"
            "    uses [red] tags\n\nRules:\n  CHECK: Check it\n  ADR: Use REST [/dim] apis\n");
  // Facts given as a mapping are printed one per line as key and value. No rule reaches this
  // element, so the Rules heading is left out altogether.
  EXPECT_EQ(run({"context", "-f", "src/store.py"}).out,
            "src/store.py\n\nElements:\n  \u2726 Store (architecture.store)\n    engine: postgres\n    replicas: 2\n");
  // Rules reached only through a suffix of the path are not shown.
  EXPECT_EQ(
      run({"context", "-f", "api/server.py"}).out,
      "api/server.py\n\nElements:\n  \u2726 Api Server (architecture.api-server)\n    serves incoming http requests\n"
      "    uses [red] tags\n");
  // Only an untracked file gets this one-line answer, in the same words as lookup uses.
  EXPECT_EQ(run({"context", "-f", "lambda2.py"}).out, "lambda2.py: not tracked in map\n");
  // The file option is required, so leaving it out is a usage error.
  EXPECT_EQ(run({"context"}).exit_code, 2);

  // A temporary directory without a repository: the failure is one of the environment, so the
  // status is 1 and not 2.
  TempDir outside;
  RunOptions options;
  options.cwd = outside.path();
  auto r = run_murvel({"state", "context", "-f", "a.py"}, options);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(state_has(r.err, "Not in a git repository"));
}

// --- diff --------------------------------------------------------------------------

TEST(StateDiff, ComputesAddedRemovedModified) {
  Value old_state = murvel::yaml::load(
      "metadata: {serial: 1}\narchitecture: {a: {x: 1}, gone: {}}\ndata_model: {entities: {u: {t: 1}}}\n");
  Value new_state = murvel::yaml::load(
      "metadata: {serial: 2}\narchitecture: {a: {x: 2}, b: {}}\ndata_model: {entities: {u: {t: 1}, v: {}}}\n");
  // Added and removed entries are listed by name, modified ones show the old and new value of each
  // field. data_model is compared inside entities, so v is reported as added instead of entities
  // as changed. The unchanged u and the empty lists do not appear.
  EXPECT_EQ(
      murvel::json::compact(murvel::commands::state_diff::compute_state_diff(old_state, new_state)),
      "{\"metadata\":{\"serial\":{\"old\":1,\"new\":2}},\"architecture\":{\"added\":[\"b\"],\"removed\":[\"gone\"],"
      "\"modified\":{\"a\":{\"x\":{\"old\":1,\"new\":2}}}},\"data_model\":{\"added\":[\"v\"]}}");
  // Equal states give an empty result, which is false as a condition.
  EXPECT_FALSE(murvel::commands::state_diff::compute_state_diff(old_state, old_state).truthy());
}

TEST_F(StateCli, DiffBetweenCommits) {
  repo.write("README", "x\n");
  repo.commit_all("first");
  // Without options the diff runs from HEAD~1 to HEAD. There is only one commit so far, so the
  // older side does not exist.
  auto single = run({"diff"});
  EXPECT_EQ(single.exit_code, 1);
  EXPECT_TRUE(state_has(single.err, "No .murvelstate found at ref 'HEAD~1'")) << single.err;

  // The legacy location is read when .murvelstate is absent or empty.
  repo.write(".murvel/cache/state.yaml", "metadata: {serial: 1}\narchitecture: {a: {x: 1}}\n");
  // The empty file makes this commit test the fallback. The legacy file stays in the later commits
  // too, but there .murvelstate has content and takes precedence.
  repo.write(".murvelstate", "");
  repo.commit_all("legacy");
  // Adds a name outside ASCII and a date, to check how both output formats write them.
  repo.write(".murvelstate", "metadata: {serial: 2}\narchitecture: {a: {x: 2}, \u00e9: {}}\nwhen: 2024-01-01\n");
  repo.commit_all("new");
  auto yaml = run({"diff"});
  ASSERT_EQ(yaml.exit_code, 0) << yaml.err;
  // Keys come out sorted at each level, so new stands before old. The non-ASCII name is escaped,
  // and when, which exists on one side only, has null for the other.
  EXPECT_EQ(yaml.out,
            "architecture:\n  added:\n  - \"\\xE9\"\n  modified:\n    a:\n      x:\n        new: 2\n        old: 1\n"
            "metadata:\n  serial:\n    new: 2\n    old: 1\nwhen:\n  new: 2024-01-01\n  old: null\n\n");
  auto json = run({"diff", "--format", "json"});
  ASSERT_EQ(json.exit_code, 0);
  // The JSON form is indented and also keeps to ASCII, with its own style of escape.
  EXPECT_TRUE(state_has(json.out, "\"added\": [\n      \"\\u00e9\"\n    ]")) << json.out;
  EXPECT_TRUE(state_has(json.out, "\"new\": \"2024-01-01\""));
  EXPECT_EQ(json.out.back(), '\n');
  // Parsing the output proves that it is a whole JSON document and not just text with the right
  // pieces.
  const Value doc = murvel::json::parse(json.out);
  EXPECT_EQ(doc.get("metadata")->get("serial")->get("new")->as_i64(), 2);

  // From a subdirectory, the same answer.
  std::filesystem::create_directories(repo.root() / "sub");
  RunOptions sub;
  sub.cwd = repo.root() / "sub";
  // Compared with the full earlier output, so neither the reading of refs nor the paths may depend
  // on the current directory.
  EXPECT_EQ(run_murvel({"state", "diff"}, sub).out, yaml.out);

  // Both sides are the same commit, which is a success with a message and not an empty output.
  auto same = run({"diff", "--from", "HEAD", "--to", "HEAD"});
  EXPECT_EQ(same.exit_code, 0);
  EXPECT_TRUE(state_has(same.out, "No differences found."));

  auto both_missing = run({"diff", "--from", "nope1", "--to", "nope2"});
  EXPECT_EQ(both_missing.exit_code, 1);
  EXPECT_TRUE(state_has(both_missing.err, "'nope1'"));
  // The older side is read first and its failure ends the command, so the second bad ref is never
  // mentioned.
  EXPECT_FALSE(state_has(both_missing.err, "'nope2'"));

  repo.write(".murvelstate", "- a\n");
  repo.commit_all("list");
  auto list = run({"diff"});
  EXPECT_EQ(list.exit_code, 1);
  // The older commit is still a valid mapping, so the error has to name HEAD and the type that was
  // found there.
  EXPECT_TRUE(state_has(list.err, "Invalid state at ref 'HEAD': expected YAML mapping, got list")) << list.err;
}

TEST_F(StateCli, DiffRefusesOptionLikeRefs) {
  repo.write(".murvelstate", "a: 1\n");
  repo.commit_all();
  // Git would read such values as options; one of these would even make it write to a file. The
  // refusal must hold whether the value follows as a separate argument or after an equals sign.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"diff", "--from", "--output=/tmp/x"}, {"diff", "--to=-p"}, {"diff", "--from=-HEAD"}}) {
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 2) << args.back();
    EXPECT_TRUE(state_has(r.err, "a git ref cannot begin with '-'")) << r.err;
    // The refusal comes before any output.
    EXPECT_EQ(r.out, "");
  }
}

// --- impact ------------------------------------------------------------------------

TEST_F(StateCli, ImpactUsageErrorsInOrder) {
  repo.write("plan.md", "touch src/api/server.py\n");
  struct Case {
    std::vector<std::string> args;
    bool with_map;
    int exit_code;
    const char* err;
  };
  // Most rows break more than one rule, and the expected message shows which check comes first.
  // The pair with --file and --live gives the missing map without a map and the bad combination
  // with one, so the map is looked for before that combination is judged.
  const std::vector<Case> cases = {
      {{"--brief", "-v", "--staged", "--file", "plan.md"}, false, 2, "Cannot use --brief with --verbose."},
      {{"--staged", "--live", "--json"}, false, 2, "Cannot combine --staged with --file, --plan, or --live."},
      {{"--json", "--plan"}, false, 2, "--json emits working-tree impact; not combinable with --file/--plan/--live."},
      {{"--plan", "--file", "plan.md"}, false, 2, "Cannot use --plan with --file."},
      {{"--plan", "--live"}, true, 2, "No plan files found. Checked:"},
      {{"--file", "plan.md", "--live"}, false, 1, "murvelmap not found"},
      {{"--file", "plan.md", "--live"}, true, 2, "Cannot use --live with --file."},
      {{"--file", "missing.md"}, true, 2, "Path 'missing.md' does not exist."},
      {{}, false, 1, "murvelmap not found"},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    // Starts each round without a map, so that with_map alone decides whether there is one.
    std::filesystem::remove(repo.root() / ".murvel/.platform/murvelmap.yaml", ec);
    if (c.with_map) cache("murvelmap.yaml", STATE_MAP);
    std::vector<std::string> args{"impact"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.err << r.err;
    EXPECT_TRUE(state_has(r.err, c.err)) << r.err;
    EXPECT_EQ(r.out, "") << c.err;
  }
  // The first check runs before the repository is looked up.
  TempDir outside;
  RunOptions options;
  options.cwd = outside.path();
  auto r = run_murvel({"state", "impact", "--brief", "-v"}, options);
  // Outside a repository a later check would fail with status 1, so status 2 shows that the
  // options were judged first.
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(state_has(r.err, "Cannot use --brief with --verbose."));
}

TEST_F(StateCli, ImpactLatestPlan) {
  std::filesystem::path home = repo.home();
  cache("murvelmap.yaml", STATE_MAP);
  // A global plan is a fallback only.
  write_file(home / ".claude/plans/global.md", "src/store.py\n");
  // With no other plan present the global one is used.
  EXPECT_TRUE(state_has(run({"impact", "--plan"}).out, "plan: global.md"));
  // Builds the directory name for this project's plans: the absolute path with each slash turned
  // into a dash. For example /tmp/r becomes -tmp-r.
  std::string encoded = "-" + repo.root().string().substr(1);
  std::replace(encoded.begin(), encoded.end(), '/', '-');
  write_file(repo.root() / ".claude/plans/old.md", "src/store.py\n");
  write_file(home / ".claude/projects" / encoded / "plans/new.md", "nothing here\n");
  // Sets a time relative to now, in seconds. The files are written within moments of each other,
  // so their natural times would not give a reliable order.
  auto set_time = [](const std::filesystem::path& p, int offset) {
    std::filesystem::last_write_time(p, std::filesystem::file_time_type::clock::now() + std::chrono::seconds(offset));
  };
  // The global plan is made the newest of all on purpose. If age alone decided, it would win, but
  // new.md at 10 seconds is expected.
  set_time(home / ".claude/plans/global.md", 100);
  set_time(repo.root() / ".claude/plans/old.md", 0);
  set_time(home / ".claude/projects" / encoded / "plans/new.md", 10);
  auto r = run({"impact", "--plan"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // A plan that mentions no file is a normal result with status 0, and the output still names the
  // plan that was chosen.
  EXPECT_EQ(r.out, "\nmurvel \u00b7 state impact\n\n  plan: new.md\n\n  No file paths found in plan.\n");
  // Equal times: the repository's plan wins.
  auto same = std::filesystem::last_write_time(repo.root() / ".claude/plans/old.md");
  // Copies the exact time of the other file. Two calls of set_time would each read the clock and
  // could differ slightly.
  std::filesystem::last_write_time(home / ".claude/projects" / encoded / "plans/new.md", same);
  EXPECT_TRUE(state_has(run({"impact", "--plan"}).out, "plan: old.md"));
}

TEST_F(StateCli, ImpactPlanMode) {
  full_cache();
  // The plan names a mapped file, a new file and a web address. The path inside the address must
  // not be taken for a file of the project, or it would appear as unmapped.
  repo.write("plan.md", "Edit src/api/server.py and src/brand_new.py, see https://x.io/a/b.py\n");
  auto r = run({"impact", "-f", "plan.md"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(state_has(r.out, "murvel state impact\n"));
  EXPECT_TRUE(state_has(r.out, "Api Server (architecture.api-server)"));
  EXPECT_TRUE(state_has(r.out, "src/brand_new.py"));  // credited by directory proximity
  EXPECT_FALSE(state_has(r.out, "Unmapped files"));
  EXPECT_TRUE(state_has(r.out, "ADR: Use REST [/dim] apis (use-rest)"));
  EXPECT_TRUE(state_has(r.out, "plan: plan.md"));

  // The plan has a path, but none that fits the map, which leads to a warning and not to an error.
  repo.write("other.md", "Change lib/elsewhere/thing.go\n");
  auto foreign = run({"impact", "-f", "other.md"});
  EXPECT_EQ(foreign.exit_code, 0);
  EXPECT_TRUE(
      state_has(foreign.out,
                "\u26a0 No extracted paths match this project's map\n  This plan may be for a different project.\n"));

  std::filesystem::create_directories(repo.root() / "adir");
  auto dir = run({"impact", "-f", "adir"});
  // The directory exists, so it passes the existence check and fails only when it is read. That
  // gives status 1, whereas a path that does not exist gives 2.
  EXPECT_EQ(dir.exit_code, 1);
  EXPECT_TRUE(state_has(dir.err, "Cannot read plan file"));
}

TEST_F(StateCli, ImpactWorkingTreeAndJson) {
  repo.write("src/api/server.py", "v1\n");
  repo.write("README", "x\n");
  repo.commit_all();

  // Without a map the JSON form still succeeds with an empty result, while the readable form
  // refuses to run.
  auto no_map = run({"impact", "--json"});
  EXPECT_EQ(no_map.out,
            "{\"v\":1,\"data\":{\"affected_elements\":{},\"applicable_rules\":{},\"unmapped_files\":[],\"has_map\":"
            "false}}\n");
  full_cache();
  // The cache files are committed so that they are not themselves uncommitted changes and do not
  // show up in the lists below.
  repo.git({"add", ".murvel"});
  repo.git({"commit", "-qm", "cache"});
  // Differs from the earlier answer only in has_map, which lets a caller tell an unknown impact
  // from none.
  EXPECT_EQ(
      run({"impact", "--json"}).out,
      "{\"v\":1,\"data\":{\"affected_elements\":{},\"applicable_rules\":{},\"unmapped_files\":[],\"has_map\":true}}\n");
  auto clean = run({"impact"});
  EXPECT_EQ(clean.out, "\nmurvel \u00b7 state impact\n\n  No uncommitted changes.\n");
  EXPECT_TRUE(state_has(run({"impact", "--staged"}).out, "No staged changes."));

  // The new text shares words with a fact of the api-server element, which is what makes that fact
  // appear in the readable view below.
  repo.write("src/api/server.py", "serves incoming http requests now\n");
  repo.write("src/brand_new.py", "x\n");
  // Leaves three kinds of change: an edit that is not staged, a new file that is staged, and
  // notes.txt, which git does not track at all.
  repo.git({"add", "src/brand_new.py"});
  repo.write("notes.txt", "x\n");

  // The JSON lists src/brand_new.py as unmapped, because it takes only real matches with the map.
  // The readable view below credits the same file to a nearby element instead. Adding --brief is
  // accepted here.
  auto json = run({"impact", "--json", "--brief"});
  EXPECT_EQ(
      json.out,
      "{\"v\":1,\"data\":{\"affected_elements\":{\"architecture.api-server\":[\"src/api/server.py\"]},"
      "\"applicable_rules\":{\"use-rest\":{\"slug\":\"use-rest\",\"type\":\"adr\",\"label\":\"Use REST [/dim] apis\"},"
      "\"a-check\":{\"slug\":\"a-check\",\"type\":\"check\",\"label\":\"Check it\"}},"
      "\"unmapped_files\":[\"notes.txt\",\"src/brand_new.py\"],\"has_map\":true}}\n");
  // Only the staged file counts, so the edited server.py and the untracked notes disappear, and
  // with them the element and both rules.
  auto staged_json = run({"impact", "--json", "--staged"});
  EXPECT_EQ(
      staged_json.out,
      "{\"v\":1,\"data\":{\"affected_elements\":{},\"applicable_rules\":{},\"unmapped_files\":[\"src/brand_new.py\"],"
      "\"has_map\":true}}\n");

  auto human = run({"impact"});
  ASSERT_EQ(human.exit_code, 0) << human.err;
  EXPECT_TRUE(state_has(human.out, "touchpoints of uncommitted changes"));
  // The letter gives the kind of change: M for an edited file and A for a new one. The untracked
  // notes.txt is marked A as well.
  EXPECT_TRUE(state_has(human.out, "M src/api/server.py"));
  EXPECT_TRUE(state_has(human.out, "A src/brand_new.py"));  // credited to the element of its directory
  EXPECT_TRUE(state_has(human.out, "Unmapped files (1)\n      A notes.txt"));
  EXPECT_TRUE(state_has(human.out, "serves incoming http requests"))
      << human.out;  // a fact sharing words with the diff
  // The brief form leaves out the facts, although the same change is in the work tree.
  EXPECT_FALSE(state_has(run({"impact", "--brief"}).out, "serves incoming http requests"));

  auto staged = run({"impact", "--staged"});
  EXPECT_TRUE(state_has(staged.out, "touchpoints of staged changes"));
  // server.py was edited but not staged, so the staged view must not mention it.
  EXPECT_FALSE(state_has(staged.out, "server.py"));
}
