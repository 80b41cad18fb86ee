/*
 * Checks how tool calls turn into histogram keys and how a tally counts and bounds them. A call's
 * name, and for shell tools its command, is mapped to a key; command words enter a key only as a
 * path from the allowlist, which is built from a command tree source or, failing that, a static
 * fallback. ToolTally counts these keys along with skill calls and reads of governed memories, and
 * cuts each report to a fixed size. The tree source is shared by the process, so tests that change
 * it hold a guard that resets it.
 */
#include "murvel/agents/tool_tally.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "murvel/commands/command_paths.hpp"
#include "murvel/commands/command_table.hpp"
#include "murvel/core/cli.hpp"
#include "murvel/core/json.hpp"
#include "murvel/foundations/paths.hpp"
#include "support/testing.hpp"

namespace murvel::tool_tally {
namespace {

using namespace std::string_view_literals;

// "<prefix><i>", for generating many distinct names.
std::string nth(std::string_view prefix, int i) {
  std::string s(prefix);
  s += std::to_string(i);
  return s;
}

std::string compact(const Value& v) { return json::compact(v); }

// Restores the default command tree after a test that swaps it.
struct CommandTreeGuard {
  // Runs even when an ASSERT leaves the test early. Without it the next test would see this test's
  // tree; the empty source leads back to the static fallback.
  ~CommandTreeGuard() { set_command_tree_source({}); }
};

cli::Command group_of(const char* name, std::initializer_list<const char*> subs) {
  cli::Command g = cli::group(name);
  for (const char* sub : subs) g.add(cli::command(sub));
  return g;
}

// A small command tree, so the key rules are tested independently of which
// commands the real table holds at the moment.
cli::Command fixture_tree() {
  // Paths of one and two words, so tests can tell a full match such as "rules context" from one
  // that stops at "rules". There is no top-level "status", which the static fallback does have.
  cli::Command root = cli::group("murvel");
  root.add(cli::command("sync"));
  root.add(group_of("setup", {"hooks"}));
  root.add(group_of("spec", {"new"}));
  root.add(group_of("memory", {"show"}));
  root.add(group_of("state", {"show"}));
  root.add(group_of("rules", {"context", "check"}));
  root.add(group_of("loop", {"gate", "status"}));
  root.add(group_of("ledger", {"mark"}));
  return root;
}

// Runs a test against fixture_tree().
struct FixtureTree : CommandTreeGuard {
  FixtureTree() {
    // The tree is built when the source is called, not here. The base class takes the source out
    // again when the test ends.
    set_command_tree_source([] { return commands::command_paths::walk(fixture_tree()); });
  }
};

// ---------------------------------------------------------------------------
// murvel MCP tool names

struct McpCase {
  // A Value and not a string, so that none, numbers and lists can be passed as a tool name too.
  Value name;
  std::optional<std::string> tool;
};

TEST(MurvelMcpTool, RecognisesOnlyWellFormedNamesOfTheOwnServer) {
  // The server part ignores case, takes one or two underscores on either side and may carry
  // hyphenated suffixes: "mcp__murvel-a1-b2__x" gives "x". The tool part keeps its case, must not
  // be empty and can't start with an underscore left over from the separator, so "mcp__murvel___x"
  // fails while "mcp__murvel__a__b" gives "a__b". A trailing newline spoils the match.
  const McpCase cases[] = {
      {"mcp__murvel__get_context", "get_context"},
      {"mcp_murvel__get_context", "get_context"},
      {"mcp__murvel_get_context", "get_context"},
      {"mcp_murvel_get_context", "get_context"},
      {"mcp__murvel-alt__get_context", "get_context"},
      {"mcp__murvel-a1-b2__x", "x"},
      {"MCP__MURVEL__Get_Context", "Get_Context"},
      {"mcp__Murvel-ALT__t", "t"},
      {"mcp__murvel__a__b", "a__b"},
      {"mcp__murvel__", std::nullopt},
      {"mcp__murvel___x", std::nullopt},
      {"mcp__murvel-__x", std::nullopt},
      {"mcp__murvelx__tool", std::nullopt},
      {"mcp__murvel", std::nullopt},
      {"mcp__github__create_issue", std::nullopt},
      {"xmcp__murvel__t", std::nullopt},
      {"mcp__murvel__t\n", std::nullopt},
      {"", std::nullopt},
      {Value(), std::nullopt},
      {Value(3), std::nullopt},
      {Value(List{Value("mcp__murvel__t")}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(murvel_mcp_tool(c.name), c.tool) << c.name.repr();
}

TEST(MurvelMcpTool, MemoryReadToolIsCaseSensitiveOnTheToolPart) {
  EXPECT_TRUE(is_murvel_memory_tool("mcp__murvel__get_memories"));
  EXPECT_TRUE(is_murvel_memory_tool("mcp__murvel-alt__get_memories"));
  EXPECT_FALSE(is_murvel_memory_tool("mcp__murvel__GET_MEMORIES"));
  // GET_MEMORIES is still a tool of the own server and gets a key under its own spelling; it just
  // isn't the memory read tool.
  EXPECT_EQ(histogram_key_for_tool_call("mcp__murvel__GET_MEMORIES"), "murvel:mcp:GET_MEMORIES");
  EXPECT_FALSE(is_murvel_memory_tool("mcp__other__get_memories"));
  EXPECT_FALSE(is_murvel_memory_tool("get_memories"));
  EXPECT_FALSE(is_murvel_memory_tool(Value()));
}

// ---------------------------------------------------------------------------
// Histogram keys

struct KeyCase {
  Value name;
  Value command;
  // Nothing means that the call gets no key and is left out of the breakdown.
  std::optional<std::string> key;
};

TEST(HistogramKey, FirstMatchingRuleDecides) {
  FixtureTree tree;
  // A command must start with "murvel" and a space; after that, runs of blanks separate words, and
  // the longest listed path wins. "murvel setup /private/path" has "setup" listed but not both
  // words, so it gives "setup". In "murvel sync; ls" the word is "sync;", which is not listed, so
  // the key stays "Bash"; with a blank before the semicolon it is "sync".
  const KeyCase cases[] = {
      // "Skill" exactly; the skill's name never enters the key.
      {"Skill", Value(), "Skill"},
      {"skill", Value(), "skill"},
      // murvel MCP tools, and malformed names of the own server.
      {"mcp__murvel__get_context", Value(), "murvel:mcp:get_context"},
      {"mcp_murvel_get_context", Value(), "murvel:mcp:get_context"},
      {"MCP__MURVEL-ALT__Tool", Value(), "murvel:mcp:Tool"},
      {"mcp__murvel__", Value(), std::nullopt},
      {"mcp__murvel___secret", Value(), std::nullopt},
      {"mcp__murvel-__secret", Value(), std::nullopt},
      {"mcp__murvel-x-__secret", Value(), std::nullopt},
      // Other servers and near misses keep their raw names.
      {"mcp__murvelx__tool", Value(), "mcp__murvelx__tool"},
      {"mcp__murvel", Value(), "mcp__murvel"},
      {"mcp__github__create_issue", Value(), "mcp__github__create_issue"},
      // The pattern ignores case; the test for malformed own-server names does not.
      {"mcp__Murvel-__x", Value(), "mcp__Murvel-__x"},
      // Shell calls.
      {"Bash", "murvel rules context --event PreToolUse", "murvel:cli:rules context"},
      {"Bash", "murvel sync --session-start", "murvel:cli:sync"},
      {"Bash", "murvel loop gate --agent cursor", "murvel:cli:loop gate"},
      {"Bash", "murvel ledger mark spec-approved --from-hook", "murvel:cli:ledger mark"},
      {"Bash", "murvel   loop    status --brief", "murvel:cli:loop status"},
      {"Bash", "murvel sync && git push", "murvel:cli:sync"},
      {"Bash", "murvel state show | head -5", "murvel:cli:state show"},
      {"Bash", "murvel sync; ls", "Bash"},
      {"Bash", "murvel sync ; ls", "murvel:cli:sync"},
      {"Bash", "murvel setup /private/path", "murvel:cli:setup"},
      {"Bash", "murvel rules sk-live-TOKEN", "murvel:cli:rules"},
      {"Bash", "murvel nonexistent thing", "Bash"},
      {"Bash", "murvel --version", "Bash"},
      {"Bash", "murvel - sync", "Bash"},
      {"Bash", "murvel", "Bash"},
      {"Bash", "murvel ", "Bash"},
      {"Bash", " murvel sync", "Bash"},
      {"Bash", "cd /repo && murvel sync", "Bash"},
      {"Bash", "MURVEL sync", "Bash"},
      {"Bash", "murvel\tsync", "Bash"},
      {"Bash", "git status", "Bash"},
      {"Bash", Value(), "Bash"},
      {"Bash", Value(7), "Bash"},
      // Not a shell tool of the default set: the command is not looked at.
      {"bash", "murvel sync", "bash"},
      {"Read", "murvel sync", "Read"},
      // Nothing to key.
      {"", Value(), std::nullopt},
      {Value(), Value(), std::nullopt},
      {Value(3), "murvel sync", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(histogram_key_for_tool_call(c.name, c.command), c.key) << c.name.repr() << " " << c.command.repr();
}

TEST(HistogramKey, SkillArgumentNeverChangesTheKey) {
  EXPECT_EQ(histogram_key_for_tool_call("Skill", Value(), "murvel-review"), "Skill");
  EXPECT_EQ(histogram_key_for_tool_call("Read", Value(), "murvel-review"), "Read");
}

// The caller's set takes the place of the default and doesn't extend it, so "Bash" becomes an
// ordinary tool here and its command is ignored.
TEST(HistogramKey, CallerShellToolsReplaceTheDefault) {
  FixtureTree tree;
  const NameSet shell{"Shell", "exec_command"};
  EXPECT_EQ(histogram_key_for_tool_call("Shell", "murvel sync", Value(), shell), "murvel:cli:sync");
  EXPECT_EQ(histogram_key_for_tool_call("exec_command", "murvel rules check", Value(), shell),
            "murvel:cli:rules check");
  EXPECT_EQ(histogram_key_for_tool_call("Bash", "murvel sync", Value(), shell), "Bash");
}

TEST(HistogramKey, NoCommandFragmentBeyondAnAllowlistedPathBecomesAKey) {
  FixtureTree tree;
  const std::string secrets[] = {"/home/alice/private", "sk-live-0123", "feature/secret-branch", "hunter2"};
  const std::string shapes[] = {
      "murvel setup {}",       "murvel rules context {}", "murvel {}",
      "murvel {} sync",        "{} murvel sync",          "murvel spec new {}",
      "murvel memory show {}", "cd {} && murvel sync",    "murvel ledger mark {} --from-hook",
  };
  auto allowlist = detail::known_murvel_subcommands();
  for (const auto& shape : shapes) {
    for (const auto& secret : secrets) {
      std::string command = shape;
      // Each of the 9 shapes is tried with each of the 4 fragments, 36 commands in all; the two
      // characters of "{}" make way for the fragment.
      command.replace(command.find("{}"), 2, secret);
      auto key = histogram_key_for_tool_call("Bash", command);
      // Fatal, since the key is dereferenced below. A shell call always has a key here, at worst
      // the tool's own name.
      ASSERT_TRUE(key) << command;
      EXPECT_EQ(key->find(secret), std::string::npos) << command;
      if (*key != "Bash") {
        ASSERT_TRUE(key->starts_with(MURVEL_CLI_PREFIX)) << *key;
        // What follows the prefix must be a listed path as a whole: "murvel setup hunter2" gives
        // "murvel:cli:setup", and "setup" is in the list.
        EXPECT_TRUE(allowlist->count(key->substr(MURVEL_CLI_PREFIX.size()))) << *key;
      }
    }
  }
}

TEST(HistogramKey, StaticFallbackHoldsOnlyOneWordPaths) {
  CommandTreeGuard guard;
  // A source that throws must not disturb the tally; the fallback steps in. With one-word paths
  // "rules context" shrinks to "rules", and "loop gate" finds nothing, as the fallback has no
  // "loop".
  set_command_tree_source([]() -> std::vector<std::string> { throw std::runtime_error("no tree"); });
  EXPECT_EQ(histogram_key_for_tool_call("Bash", "murvel rules context --event PreToolUse"), "murvel:cli:rules");
  EXPECT_EQ(histogram_key_for_tool_call("Bash", "murvel status"), "murvel:cli:status");
  EXPECT_EQ(histogram_key_for_tool_call("Bash", "murvel loop gate"), "Bash");
  EXPECT_EQ(detail::known_murvel_subcommands()->size(), STATIC_SUBCOMMAND_FALLBACK.size());

  // An empty list counts as a failed source, or no murvel command would be recognised at all.
  set_command_tree_source([] { return std::vector<std::string>{}; });
  EXPECT_EQ(detail::known_murvel_subcommands()->size(), STATIC_SUBCOMMAND_FALLBACK.size());

  // A list with entries replaces the fallback completely, so "sync" is unknown now. That the new
  // list is seen at all shows that setting a source drops the allowlist computed before.
  set_command_tree_source([] { return std::vector<std::string>{" foo ", "foo bar"}; });
  EXPECT_EQ(histogram_key_for_tool_call("Bash", "murvel foo bar baz"), "murvel:cli:foo bar");
  EXPECT_EQ(histogram_key_for_tool_call("Bash", "murvel sync"), "Bash");
}

TEST(HistogramKey, AllowlistIsComputedOncePerProcess) {
  CommandTreeGuard guard;
  int calls = 0;
  set_command_tree_source([&calls] {
    ++calls;
    return std::vector<std::string>{"sync"};
  });
  for (int i = 0; i < 3; ++i) histogram_key_for_tool_call("Bash", "murvel sync");
  // Three lookups, one call: the list is kept after the first lookup until a new source is set.
  EXPECT_EQ(calls, 1);
}

TEST(CommandPaths, WalkTakesEveryDepthHiddenCommandsAliasesAndOnDemandRows) {
  cli::Command root = cli::group("murvel");
  cli::Command loop = group_of("loop", {"gate"});
  // Done while "gate" is the sole subcommand and before loop is moved into root; after the move
  // this variable no longer holds the tree.
  loop.subcommands[0].alias("check-gate");
  cli::Command deep = group_of("admin", {"purge"});
  deep.hidden();
  loop.add(std::move(deep));
  root.add(std::move(loop));
  root.add(cli::command("sync").hidden());
  root.lazy.push_back({"rules", "", false, [] { return group_of("rules", {"context"}); }});
  root.lazy.push_back({"secret", "", true, [] { return cli::command("secret"); }});
  // Parents come before their children, an alias right after its command, and on-demand rows after
  // the ordinary commands of the same level. The root's own name is not part of a path, which is
  // why a root without commands gives an empty list below.
  EXPECT_EQ(commands::command_paths::walk(root),
            (std::vector<std::string>{"loop", "loop gate", "loop check-gate", "loop admin", "loop admin purge", "sync",
                                      "rules", "rules context", "secret"}));
  EXPECT_TRUE(commands::command_paths::walk(cli::group("murvel")).empty());
}

TEST(CommandPaths, WithoutASourceTheStaticFallbackServes) {
  CommandTreeGuard guard;
  set_command_tree_source({});
  EXPECT_EQ(*detail::known_murvel_subcommands(),
            NameSet(STATIC_SUBCOMMAND_FALLBACK.begin(), STATIC_SUBCOMMAND_FALLBACK.end()));
}

TEST(CommandPaths, TheEntryPointsSourceIsItsWholeCommandTree) {
  CommandTreeGuard guard;
  set_command_tree_source(&commands::command_paths::all);  // what main hands down
  std::vector<std::string> walked = commands::command_paths::walk(commands::root_command());
  NameSet expected(walked.begin(), walked.end());
  // Mirrors the lookup, which also turns an empty walk into the fallback.
  if (expected.empty()) expected = NameSet(STATIC_SUBCOMMAND_FALLBACK.begin(), STATIC_SUBCOMMAND_FALLBACK.end());
  EXPECT_EQ(*detail::known_murvel_subcommands(), expected);
  // The set above comes from the same walk as the allowlist, so both would lack a table row that
  // never reached the tree. Checking against the table itself catches that.
  for (const commands::TableRow& row : commands::command_table())
    EXPECT_TRUE(detail::known_murvel_subcommands()->count(row.name)) << row.name;
}

TEST(CommandPaths, ABuilderThatFailsSelectsTheStaticFallback) {
  CommandTreeGuard guard;
  set_command_tree_source([] {
    cli::Command root = cli::group("murvel");
    root.add(group_of("loop", {"gate"}));
    // One failing builder ends the whole walk, so the paths found before it are lost too: "loop
    // gate" is in this tree and still gives "Bash".
    root.lazy.push_back({"broken", "", false, []() -> cli::Command { throw std::runtime_error("no"); }});
    return commands::command_paths::walk(root);
  });
  EXPECT_EQ(detail::known_murvel_subcommands()->size(), STATIC_SUBCOMMAND_FALLBACK.size());
  EXPECT_EQ(histogram_key_for_tool_call("Bash", "murvel loop gate"), "Bash");
}

// ---------------------------------------------------------------------------
// Governed memory keys

struct MemoryCase {
  std::optional<std::string> file;  // nothing: no cache file
  // Nothing, and not an empty set, when the file yields no usable key.
  std::optional<NameSet> keys;
};

TEST(GovernedMemoryKeys, TakesTheTextKeysOfMappingRecords) {
  // One bad record doesn't spoil the rest: the last case skips the number, the null, the list and
  // the empty key, and merges the second "a". A file whose top level is a mapping is refused even
  // though it has a "key".
  const MemoryCase cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"[]", std::nullopt},
      {"not json", std::nullopt},
      {R"({"key": "a"})", std::nullopt},
      {R"([{"key": 1}, "x", {"name": "n"}, {"key": ""}])", std::nullopt},
      {R"([{"key": "a"}, 3, null, ["key"], {"key": "b"}, {"key": ""}, {"key": "a"}])", NameSet{"a", "b"}},
  };
  for (const auto& c : cases) {
    testing::TempDir repo;
    if (c.file) testing::write_file(paths::memories_file(repo.path()), *c.file);
    EXPECT_EQ(governed_memory_keys(repo.path()), c.keys) << c.file.value_or("<missing>");
  }
}

// ---------------------------------------------------------------------------
// ToolTally

TEST(ToolTally, EmptyTallyReportsNothing) {
  ToolTally tally;
  // An empty tally answers with none and not with empty containers, so a reader has to test for
  // none before asking for a dict.
  auto [breakdown, usage] = tally.result();
  EXPECT_TRUE(breakdown.is_none());
  EXPECT_TRUE(usage.is_none());
  EXPECT_TRUE(tally.skill_calls().is_none());
  EXPECT_TRUE(tally.memory_reads().is_none());
}

TEST(ToolTally, CountsCallsUnderTheirKeys) {
  FixtureTree tree;
  ToolTally tally;
  tally.observe("Read");
  tally.observe("Bash", "murvel rules context --event PreToolUse /secret/path");
  tally.observe("Bash", "ls /secret/path");
  tally.observe("Read");
  tally.observe("mcp__murvel__");  // no key: not counted
  tally.observe(Value());
  // Entries stand in order of first appearance, and the counts add up to 4 of the 6 calls. The
  // arguments with /secret/path leave no trace.
  EXPECT_EQ(compact(tally.result().first), R"({"Read":2,"murvel:cli:rules context":1,"Bash":1})");
}

TEST(ToolTally, BreakdownAdmitsFortyNineKeysByFirstAppearance) {
  ToolTally tally;
  for (int i = 0; i < 60; ++i) tally.observe(nth("tool", i));
  for (int i = 0; i < 100; ++i) tally.observe("tool59");  // late and frequent: still "other"
  // Held in a variable because d below refers into it.
  Value breakdown = tally.result().first;
  const Dict& d = breakdown.as_dict();
  ASSERT_EQ(d.size(), 50u);
  EXPECT_EQ(d.get("tool48"sv)->as_i64(), 1);
  EXPECT_EQ(d.get("tool49"sv), nullptr);
  // tool0 to tool48 take the 49 places. The other 11 names add 11, and the 100 late calls of
  // tool59 add the rest: 111. Nothing gets lost, so the sum is 60 + 100.
  EXPECT_EQ(d.get("other"sv)->as_i64(), 111);
  std::int64_t sum = 0;
  for (const auto& [k, v] : d) sum += v.as_i64();
  EXPECT_EQ(sum, 160);
}

TEST(ToolTally, ToolNamedOtherSharesTheOverflowEntry) {
  ToolTally tally;
  tally.observe("other");
  for (int i = 0; i < 50; ++i) tally.observe(nth("t", i));
  const auto result = tally.result();
  // "other" takes one of the 49 places itself and t0 to t47 the remaining 48. t48 and t49 overflow
  // into the same entry: 1 + 2 = 3.
  EXPECT_EQ(result.first.as_dict().get("other"sv)->as_i64(), 3);
}

TEST(ToolTally, SkillCallsAndOwnSkills) {
  ToolTally tally;
  tally.observe("Skill");  // no skill name: only the breakdown
  tally.observe("Skill", Value(), "");
  tally.observe("Skill", Value(), Value(3));
  EXPECT_TRUE(tally.skill_calls().is_none());
  tally.observe("Skill", Value(), "murvel-review");
  tally.observe("Skill", Value(), "murvel-review");
  tally.observe("Skill", Value(), "pdf");
  tally.observe("Skill", Value(), "Murvel-upper");
  tally.observe("Read", Value(), "murvel-ignored");  // not a Skill call
  // All seven Skill calls count here, including the three without a usable skill name.
  EXPECT_EQ(compact(tally.result().first), R"({"Skill":7,"Read":1})");
  // Own skills are those starting with "murvel-" in lower case, each listed once however often it
  // was called. "pdf" and "Murvel-upper" appear just in the call counts below.
  EXPECT_EQ(compact(tally.result().second), R"({"skills":["murvel-review"]})");
  EXPECT_EQ(compact(tally.skill_calls()), R"({"murvel-review":2,"pdf":1,"Murvel-upper":1})");
}

TEST(ToolTally, OwnSkillListStopsAtFiftyNamesButCountsGoOn) {
  ToolTally tally;
  for (int i = 0; i < 51; ++i) tally.observe("Skill", Value(), nth("murvel-s", i));
  Value usage = tally.result().second;
  ASSERT_EQ(usage.get("skills")->as_list().size(), 50u);
  // The 51st name is missing from the list but still counted, so the limit must not sit in front
  // of the counting.
  EXPECT_EQ(tally.skill_call_counts.get("murvel-s50"), 1);
}

TEST(ToolTally, SkillCallsKeepTheThirtyMostCalledFirstCountedWinsTies) {
  ToolTally tally;
  for (int i = 0; i < 31; ++i) tally.observe("Skill", Value(), nth("s", i));
  tally.observe("Skill", Value(), "s30");
  Value calls = tally.skill_calls();
  const Dict& d = calls.as_dict();
  // s30 leads with 2 calls; the 29 places left go to s0 to s28.
  ASSERT_EQ(d.size(), 30u);
  EXPECT_EQ(d.items()[0].first.as_str(), "s30");
  EXPECT_TRUE(d.contains("s28"sv));
  EXPECT_FALSE(d.contains("s29"sv));  // tied at 1, counted after s0..s28
}

TEST(ToolTally, MemoryReadsOnlyForGovernedKeys) {
  ToolTally without;
  without.observe("mcp__murvel__get_memories", Value(), Value(), "team-conventions");
  EXPECT_TRUE(without.memory_reads().is_none());

  // A missing and an empty allowlist both mean that no memory key may be reported.
  ToolTally empty_allowlist(NameSet{});
  empty_allowlist.observe("mcp__murvel__get_memories", Value(), Value(), "team-conventions");
  EXPECT_TRUE(empty_allowlist.memory_reads().is_none());

  ToolTally tally(NameSet{"team-conventions", "db-gotchas"});
  tally.observe("mcp__murvel__get_memories", Value(), Value(), "team-conventions");
  tally.observe("mcp__murvel__get_memories", Value(), Value(), "alice-personal-diary");
  tally.observe("mcp__murvel__", Value(), Value(), "db-gotchas");  // no breakdown key, still a read
  tally.observe("mcp__murvel__get_memories", Value(), Value(), Value(5));
  // A key outside the allowlist and one that isn't text are dropped here, but their calls still
  // count in the breakdown, which is why get_memories stands at 3 there.
  EXPECT_EQ(compact(tally.memory_reads()), R"({"team-conventions":1,"db-gotchas":1})");
  EXPECT_EQ(compact(tally.result().first), R"({"murvel:mcp:get_memories":3})");
}

TEST(ToolTally, MemoryReadsKeepTheFortyMostRead) {
  NameSet keys;
  for (int i = 0; i < 45; ++i) keys.insert(nth("k", i));
  ToolTally tally(keys);
  for (int i = 0; i < 45; ++i) tally.observe("mcp__murvel__get_memories", Value(), Value(), nth("k", i));
  tally.observe("mcp__murvel__get_memories", Value(), Value(), "k44");
  Value reads = tally.memory_reads();
  const Dict& d = reads.as_dict();
  // k44 leads with 2 reads, and the 39 places left go to k0 to k38 in order of counting.
  ASSERT_EQ(d.size(), 40u);
  EXPECT_EQ(d.items()[0].first.as_str(), "k44");
  EXPECT_TRUE(d.contains("k38"sv));
  EXPECT_FALSE(d.contains("k39"sv));
}

TEST(CapHistogram, KeepsTheFiftyMostFrequentAndFoldsTheTail) {
  Counter c;
  for (int i = 0; i < 51; ++i) c.add(nth("k", i), i == 0 ? 1 : 2);
  Dict d = detail::cap_histogram(c);
  // 50 kept keys plus "other". k0 was counted first but has 1 against 2 for the rest, so frequency
  // comes before order and k0 becomes the tail.
  ASSERT_EQ(d.size(), 51u);
  EXPECT_FALSE(d.contains("k0"sv));
  EXPECT_EQ(d.items().back().first.as_str(), "other");
  EXPECT_EQ(d.get("other"sv)->as_i64(), 1);

  // Ties on the 50th place: the key counted first wins.
  Counter ties;
  for (int i = 0; i < 51; ++i) ties.add(nth("t", i));
  Dict t = detail::cap_histogram(ties);
  EXPECT_TRUE(t.contains("t49"sv));
  EXPECT_FALSE(t.contains("t50"sv));
  EXPECT_EQ(t.get("other"sv)->as_i64(), 1);

  // "other" among the kept entries absorbs the tail.
  Counter with_other;
  with_other.add("other", 5);
  for (int i = 0; i < 52; ++i) with_other.add(nth("w", i));
  Dict w = detail::cap_histogram(with_other);
  EXPECT_EQ(w.size(), 50u);
  EXPECT_EQ(w.items()[0].first.as_str(), "other");
  // Of 53 keys, "other" and w0 to w48 are kept. The tail w49 to w51 adds 3 to the 5 already there,
  // and since no new entry is needed the size stays at 50.
  EXPECT_EQ(w.get("other"sv)->as_i64(), 8);

  Counter small;
  small.add("b");
  small.add("a", 3);
  // Below the limit nothing is ranked: "b" stays ahead of the more frequent "a".
  EXPECT_EQ(compact(Value(detail::cap_histogram(small))), R"({"b":1,"a":3})");
}

TEST(ToolTally, MergedBreakdownIsStillBoundedAndKeepsItsTotal) {
  ToolTally tally;
  for (int i = 0; i < 40; ++i) tally.observe(nth("main", i));
  // A sub-agent merge writes past the limits of observe.
  for (int i = 0; i < 40; ++i) tally.breakdown.add(nth("sub", i), 2);
  // There are 80 names now, more than observe would let in, so result() has to cut them itself.
  // The cut may merge names into "other" but must not drop calls.
  Value breakdown = tally.result().first;
  const Dict& d = breakdown.as_dict();
  // At most 50 names and one "other" entry.
  EXPECT_LE(d.size(), 51u);
  std::int64_t sum = 0;
  for (const auto& [k, v] : d) sum += v.as_i64();
  // 40 single calls plus 40 merged names at 2 each.
  EXPECT_EQ(sum, 40 + 80);
}

}  // namespace
}  // namespace murvel::tool_tally
