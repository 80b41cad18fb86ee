/*
 * Checks how hook rows are built for each agent's settings file and how they are recognised there
 * later. In one direction make_row feeds installed_entry, which gives the JSON shape for that
 * agent. In the other, installed_handlers walks a parsed file, and find_stage_handlers and
 * is_murvel_handler pick out murvel's rows among the user's. Both directions hang on one rule: a
 * known phase tag decides, and without one the command must equal a legacy text.
 */
#include "murvel/agents/hook_stages.hpp"

#include <gtest/gtest.h>

#include <set>

#include "murvel/agents/registry.hpp"
#include "murvel/core/json.hpp"

using namespace murvel;
using namespace murvel::hook_stages;

namespace {

Value str(const char* s) { return Value(s); }

// The text stops inside the single quote that sh -c opened, so it is no complete command by
// itself. The cases append the agent flag, if there is one, and the closing || true'.
const std::string kTestsRunBase =
    "sh -c 'payload=$(cat); printf %s \"$payload\" | grep -qE \"(pytest|npm (run )?test|yarn test|pnpm test|go "
    "test|cargo test|make test|vitest|jest)\" && printf %s \"$payload\" | murvel ledger mark tests-run --from-hook";

}  // namespace

TEST(HookStages, StageLookup) {
  // Declared and retired exclude each other, and known is their union. A retired stage such as
  // auto_mark_tests_run is no longer declared but must still be recognised in old files. Names
  // match exactly: a capital letter or a leading space is enough to miss.
  struct {
    Value phase;
    bool declared, retired;
  } cases[] = {
      {str("session_sync"), true, false},
      {str("attention"), true, false},
      {str("auto_mark_tests_run"), false, true},
      {str("Session_sync"), false, false},
      {str(" session_sync"), false, false},
      {str("explore"), false, false},
      {Value(), false, false},
      {Value(3), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_declared(&c.phase), c.declared) << c.phase.repr();
    EXPECT_EQ(is_retired(&c.phase), c.retired) << c.phase.repr();
    EXPECT_EQ(is_known(&c.phase), c.declared || c.retired) << c.phase.repr();
  }
  // A null pointer stands for a row that has no phase key.
  EXPECT_FALSE(is_known(nullptr));
  // The count and both ends of the table are pinned, so adding a stage or moving the first or last
  // one has to be reflected here.
  EXPECT_EQ(HOOK_STAGES.size(), 9u);
  EXPECT_EQ(HOOK_STAGES.front().name, "session_sync");
  EXPECT_EQ(HOOK_STAGES.back().name, "attention");
}

TEST(HookStages, HookFileFor) {
  const stdfs::path root = "/repo";
  EXPECT_EQ(hook_file_for(root, "codex-hook"), stdfs::path("/repo/.codex/hooks.json"));
  EXPECT_EQ(hook_file_for(root, "claude-code-hook"), stdfs::path("/repo/.claude/settings.json"));
  EXPECT_EQ(hook_file_for(root, "gemini-hook"), stdfs::path("/repo/.gemini/settings.json"));
  EXPECT_EQ(hook_file_for(root, "cursor-hook"), stdfs::path("/repo/.cursor/hooks.json"));
  // The hook type is needed with its -hook ending. The bare agent names give no path.
  for (const char* none : {"", "codex", "claude-code"}) EXPECT_EQ(hook_file_for(root, none), std::nullopt) << none;
  Value number(1);
  EXPECT_EQ(hook_file_for(root, &number), std::nullopt);
  // The cast gives the null a type, so that the overload taking a Value pointer is chosen.
  EXPECT_EQ(hook_file_for(root, static_cast<const Value*>(nullptr)), std::nullopt);
}

TEST(HookStages, RowMatches) {
  const Value none;
  // The tag pre_push beats a command that speaks of pre_commit, so the text is not consulted once
  // a tag is known. An unknown tag such as my_own_stage, or the number 7, counts as no tag and the
  // text decides. Only the edges are stripped: a doubled space inside or an added --verbose breaks
  // the match.
  struct {
    Value tag;
    Value command;
    const char* phase;
    bool match;
  } cases[] = {
      // A known tag decides alone.
      {str("pre_commit"), str("anything at all"), "pre_commit", true},
      {str("pre_push"), str("murvel rules context --phase pre_commit --event PreToolUse"), "pre_commit", false},
      {str("auto_mark_tests_run"), str("x"), "auto_mark_tests_run", true},
      {str("auto_mark_tests_run"), str("x"), "stop_gate", false},
      // No usable tag: exact legacy text after stripping the edges.
      {none, str("  murvel loop gate --agent cursor\n"), "stop_gate", true},
      {none, str("murvel loop gate --agent cursor --verbose"), "stop_gate", false},
      {none, str("murvel loop gate  --agent cursor"), "stop_gate", false},
      {none, Value(5), "stop_gate", false},
      {none, none, "stop_gate", false},
      {none, str("murvel loop gate --agent cursor"), "explore", false},
      {str("my_own_stage"), str("murvel loop gate --agent cursor"), "stop_gate", true},
      {str("my_own_stage"), str("./my-script.sh"), "stop_gate", false},
      {Value(7), str("murvel attention record --from-hook --agent claude-code"), "attention", true},
      {none, Value(kTestsRunBase + " --agent codex-cli || true'"), "auto_mark_tests_run", true},
      {none, Value(kTestsRunBase + " || true'"), "auto_mark_tests_run", true},
      {none, Value(kTestsRunBase + " --agent gemini-cli || true'"), "auto_mark_tests_run", false},
      // Cursor's session-start line, old and new.
      {none,
       str("murvel sync --session-start >/dev/null 2>&1; murvel rules context --phase session_start --agent cursor"),
       "session_start", true},
      {none, str("murvel sync --session-start >/dev/null 2>&1; murvel rules context --phase session_start"),
       "session_start", true},
  };
  for (const auto& c : cases) {
    // A missing tag is passed as a null pointer, the way a row without the key looks, while a
    // missing command is passed as a none value.
    const Value* tag = c.tag.is_none() ? nullptr : &c.tag;
    EXPECT_EQ(row_matches(tag, &c.command, c.phase), c.match) << c.tag.repr() << " " << c.command.repr();
  }
}

// Every command any adapter installs today must stay recognisable once its
// tag is gone (Claude Code's file never carries one).
TEST(HookStages, EveryInstalledCommandIsALegacyText) {
  for (const auto& adapter : agents::registry::all_adapters()) {
    std::set<std::string> phases;
    Value configs = adapter->get_hook_configs();
    // The list is moved out of configs, which must not be read after this line.
    List rows = std::move(configs.as_list());
    // The session start row may come separately from the other hook rows, so it is added to the
    // list to go through the same checks.
    Value start = adapter->get_session_start_config();
    if (!start.is_none()) rows.push_back(start);
    ASSERT_FALSE(rows.empty()) << adapter->name();
    for (const Value& row : rows) {
      const Dict& r = row.as_dict();
      const std::string& phase = r.get("phase")->as_str();
      EXPECT_TRUE(is_declared(phase)) << adapter->name() << " " << phase;
      // The second member is false when the phase was already in the set. A repeated phase would
      // leave two rows of one agent that cannot be told apart by stage.
      EXPECT_TRUE(phases.insert(phase).second) << adapter->name() << " repeats " << phase;
      EXPECT_TRUE(hook_file_for("/r", r.get("type")).has_value()) << adapter->name();
      // The null tag forces recognition by text alone, so a new or changed command fails here
      // until its exact text is listed.
      EXPECT_TRUE(row_matches(nullptr, r.get("command"), phase))
          << adapter->name() << ": add \"" << r.get("command")->as_str() << "\" to LEGACY_COMMANDS";
    }
  }
}

TEST(HookStages, InstalledEntryShapes) {
  auto entry = [](const Value& row) { return json::compact(Value(installed_entry(row.as_dict()))); };
  // Claude Code's entry carries no murvelPhase, which is why its rows can later be found only by
  // their command text. The condition is written as "if" on the handler, not on the entry.
  EXPECT_EQ(entry(make_row("claude-code-hook", "PreToolUse", "Bash", "Bash(git *)", "murvel x", "pre_commit")),
            R"j({"matcher":"Bash","hooks":[{"type":"command","command":"murvel x","if":"Bash(git *)"}]})j");
  EXPECT_EQ(entry(make_row("claude-code-hook", "SessionStart", std::nullopt, std::nullopt, "murvel y", "session_sync")),
            R"j({"hooks":[{"type":"command","command":"murvel y"}]})j");
  EXPECT_EQ(entry(make_row("codex-hook", "PreToolUse", "^Bash$", std::nullopt, "murvel z", "enforcement")),
            R"j({"matcher":"^Bash$","hooks":[{"type":"command","command":"murvel z","murvelPhase":"enforcement"}]})j");
  // An empty matcher is still written out, whereas std::nullopt leaves the key away.
  EXPECT_EQ(entry(make_row("gemini-hook", "SessionStart", "", std::nullopt, "murvel w", "loop_status")),
            R"j({"matcher":"","hooks":[{"type":"command","command":"murvel w","murvelPhase":"loop_status"}]})j");
  // Cursor's entry is flat: the command and the tag sit directly in it, with no inner hooks list.
  EXPECT_EQ(entry(make_row("cursor-hook", "stop", std::nullopt, std::nullopt, "murvel v", "stop_gate")),
            R"j({"command":"murvel v","murvelPhase":"stop_gate"})j");
  EXPECT_EQ(json::compact(Value(empty_hook_file("cursor-hook"))), R"j({"version":1,"hooks":{}})j");
  EXPECT_EQ(json::compact(Value(empty_hook_file("codex-hook"))), R"j({"hooks":{}})j");
  // A hook type without a known file shape is refused with an exception, so no guessed layout can
  // reach a file.
  const Value windsurf = make_row("windsurf-hook", "x", std::nullopt, std::nullopt, "c", "p");
  EXPECT_THROW(installed_entry(windsurf.as_dict()), std::invalid_argument);
}

// Recognition across the four file shapes: tagged rows, untagged legacy rows,
// user rows beside murvel's, and keys that are not events.
TEST(HookStages, RecognitionInEachFileShape) {
  struct {
    const char* htype;
    const char* file;
    const char* phase;
    // The entry number is the zero-based place in the event's array with the user's entries
    // counted. In the first case the user's script is 0 and murvel's gate is 1.
    std::vector<std::pair<std::string, std::size_t>> found;  // (event, entry)
    // This counts the user's handlers too, so the codex case gives 2 although one matches. In the
    // gemini case it is 1: the flag, the disabled list, the notifications object, the stray string
    // and the entry whose hooks is text add nothing.
    std::size_t handlers;                                    // every handler walked
  } cases[] = {
      {"claude-code-hook",
       R"j({"permissions":{},"hooks":{"Stop":[
            {"hooks":[{"type":"command","command":"./my-stop.sh"}]},
            {"matcher":"","hooks":[{"type":"command","command":"murvel loop gate --agent claude-code"}]}]}})j",
       "stop_gate",
       {{"Stop", 1}},
       2},
      {"codex-hook",
       R"j({"description":"d","hooks":{"PreToolUse":[
            {"matcher":"^Bash$","hooks":[{"type":"command","command":"murvel rules context --agent codex-cli --new","murvelPhase":"enforcement"},
                                        {"type":"command","command":"lint.sh","murvelPhase":"not-ours"}]}]}})j",
       "enforcement",
       {{"PreToolUse", 0}},
       2},
      {"gemini-hook",
       R"j({"hooks":{"enabled":true,"disabled":["x"],"notifications":{"SessionStart":[{"hooks":[{"command":"murvel loop status --brief --from-hook --agent gemini-cli"}]}]},
            "SessionStart":[{"matcher":"","murvelPhase":"loop_status","hooks":[{"type":"command","command":"murvel loop status --brief"}]},
                            "stray",{"matcher":"","hooks":"nope"}]}})j",
       "loop_status",
       {{"SessionStart", 0}},
       1},
      {"cursor-hook",
       R"j({"version":1,"hooks":{"sessionStart":[{"command":"echo hi"},
            {"command":"murvel sync --session-start >/dev/null 2>&1; murvel rules context --phase session_start --agent cursor"}],
            "stop":[{"command":"murvel loop gate --agent cursor","murvelPhase":"stop_gate"}]}})j",
       "session_start",
       {{"sessionStart", 1}},
       3},
      {"cursor-hook", R"j([1,2])j", "stop_gate", {}, 0},
      {"codex-hook", R"j({"hooks":[]})j", "stop_gate", {}, 0},
  };
  for (const auto& c : cases) {
    Value doc = json::parse(c.file);
    // The last two files have a list where an object is expected. They must give zero handlers and
    // not raise.
    EXPECT_EQ(installed_handlers(doc, c.htype).size(), c.handlers) << c.htype;
    std::vector<std::pair<std::string, std::size_t>> got;
    for (const auto& h : find_stage_handlers(doc, c.htype, c.phase)) got.emplace_back(h.event, h.entry);
    EXPECT_EQ(got, c.found) << c.htype << " " << c.file;
  }
}

// A handler is murvel's if its tag is a known stage, retired ones included, or if its command is a
// legacy text. So ./tagged.sh counts because of its retired tag, while ./odd.sh has neither a
// known tag nor a known text.
TEST(HookStages, MurvelHandlersAmongTheUsers) {
  Value doc = json::parse(R"j({"hooks":{"Stop":[{"hooks":[
      {"command":"./mine.sh"},
      {"command":"murvel loop gate --agent codex-cli"},
      {"command":"./tagged.sh","murvelPhase":"auto_mark_tests_run"},
      {"command":"./odd.sh","murvelPhase":"odd"}]}]}})j");
  std::vector<bool> ours;
  // The handlers come back in file order, which is what lets the four flags be compared by
  // position.
  for (const auto& h : installed_handlers(doc, "codex-hook")) ours.push_back(is_murvel_handler(h));
  EXPECT_EQ(ours, (std::vector<bool>{false, true, true, false}));
}
