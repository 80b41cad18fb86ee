/*
 * Checks the Codex adapter from its fixed identity and hook rows through detection and skill
 * writing to the reading of rollout files. The rollout tests join JSON lines made by small
 * builders into a body, write it into a temporary store that CODEX_HOME points to, and compare
 * what the adapter returns, mostly as compact JSON, so key order counts too. Lookup tests depend
 * on file times and on the cwd in the meta record. Walk tests depend on the order of the lines,
 * because later records complete or replace what earlier ones began.
 */
#include "murvel/agents/codex.hpp"

#include <gtest/gtest.h>

#include "agents/agent_home.hpp"
#include "murvel/core/json.hpp"
#include "murvel/hooks/agent_briefing.hpp"

using namespace murvel;
using namespace murvel::agent_test;
using codex::CodexAdapter;

TEST(CodexAdapter, IdentityAndRows) {
  CodexAdapter adapter;
  EXPECT_EQ(adapter.name(), "codex-cli");
  EXPECT_EQ(adapter.provider(), "openai");
  EXPECT_EQ(adapter.session_id_env_vars(), std::vector<std::string>{"CODEX_THREAD_ID"});
  EXPECT_EQ(json::compact(Value(adapter.session_context_capabilities())),
            R"({"tokens":true,"trace":true,"writes":true,"steps":true,"makeup":false})");
  Value rows = adapter.get_hook_configs();
  // A fatal check, because the next one indexes the second row.
  ASSERT_EQ(rows.as_list().size(), 6u);
  EXPECT_EQ(
      json::compact(rows.as_list()[1]),
      R"({"type":"codex-hook","event":"PreToolUse","matcher":"^Bash$","command":"murvel rules context --phase pre_commit --event PreToolUse --agent codex-cli","phase":"pre_commit"})");
  std::vector<std::string> phases;
  for (const Value& row : rows.as_list()) {
    EXPECT_FALSE(row.as_dict().contains("if"));
    phases.push_back(row.as_dict().get("phase")->as_str());
  }
  // Compares the whole list, so the order of the rows is fixed as well as their phases.
  EXPECT_EQ(phases, (std::vector<std::string>{"session_start", "pre_commit", "pre_push", "enforcement", "loop_status",
                                              "stop_gate"}));
}

// Detection needs a config file in ~/.codex and, besides it, one sign of use: a session variable,
// a rollout, or a .codex folder in the working directory. The test adds and removes these one at a
// time, so the order of its steps matters.
TEST(CodexAdapter, Detect) {
  AgentHome h;
  CodexAdapter adapter;
  stdfs::path work = h.outside() / "work";
  stdfs::create_directories(work / "sub");
  // The working directory is the subfolder, which makes work the parent whose .codex must not be
  // taken for a sign of use.
  murvel::testing::ScopedCwd cwd(work / "sub");
  stdfs::create_directories(work / ".codex");  // the parent's folder does not count

  // No config: nothing else counts.
  ScopedEnv session("CODEX_CLI_SESSION", "1");
  // A config.toml in the folder CODEX_HOME names does not satisfy detect(), which still wants the
  // one below HOME.
  ScopedEnv codex_home("CODEX_HOME", (h.home() / "elsewhere").string());
  write_file(h.home() / "elsewhere" / "config.toml", "");
  EXPECT_FALSE(adapter.detect());
  stdfs::create_directories(h.home() / ".codex" / "config.toml");  // a folder
  EXPECT_FALSE(adapter.detect());
  // The folder has to go first, since a file of the same name cannot be written over it.
  stdfs::remove(h.home() / ".codex" / "config.toml");
  write_file(h.home() / ".codex" / "config.toml", "");
  EXPECT_TRUE(adapter.detect());

  // An empty value counts as not set. From here on the config file is there, but no sign of use
  // is.
  ScopedEnv no_session("CODEX_CLI_SESSION", "");
  EXPECT_FALSE(adapter.detect());
  // A .jsonl file in the store is not enough: its name must start like a rollout's, as the next
  // file's does.
  write_file(h.home() / ".codex" / "sessions" / "2026" / "01" / "02" / "notes.jsonl", "");
  EXPECT_FALSE(adapter.detect());
  write_file(h.home() / ".codex" / "sessions" / "2026" / "01" / "02" / "rollout-x.jsonl", "");
  EXPECT_TRUE(adapter.detect());
  // Removes the rollout, so the .codex folder in the working directory is the only sign left.
  stdfs::remove_all(h.home() / ".codex" / "sessions");
  stdfs::create_directories(work / "sub" / ".codex");
  EXPECT_TRUE(adapter.detect());
}

TEST(CodexAdapter, Skills) {
  AgentHome h;
  CodexAdapter adapter;
  // The slug after "skill:" gives the folder name: slug a ends up in murvel-a/SKILL.md.
  auto skill = [](const char* slug) {
    return json::parse(std::string(R"({"contextType":"skill:)") + slug +
                       R"(","content":"Body","metadata":{},"source":"project"})");
  };
  const stdfs::path dir = h.repo() / ".agents" / "skills";
  adapter.write_skills(h.repo(), List{skill("a"), skill("b")}, murvel::agent_briefing::skill_writer());
  EXPECT_TRUE(stdfs::is_regular_file(dir / "murvel-a" / "SKILL.md"));
  // Its own folders do not count as installed by npx.
  EXPECT_FALSE(adapter.npx_covers_skills(h.repo(), murvel::agent_briefing::skill_writer()));
  // Fewer skills later: nothing is pruned from the shared folder.
  adapter.write_skills(h.repo(), List{skill("a")}, murvel::agent_briefing::skill_writer());
  EXPECT_TRUE(stdfs::is_regular_file(dir / "murvel-b" / "SKILL.md"));
  // The lock file names only murvel-b, while murvel-a is on disk too. One entry is enough here for
  // the skills to count as covered.
  write_file(h.repo() / "skills-lock.json", R"({"skills":{"murvel-b":{}}})");
  EXPECT_TRUE(adapter.npx_covers_skills(h.repo(), murvel::agent_briefing::skill_writer()));

  AgentHome other;
  // A regular file where the .agents folder belongs makes it impossible to create the skill
  // folders. write_skills must report that as a debug line and not throw.
  write_file(other.repo() / ".agents", "a file");
  DebugLines debug(codex::LOGGER_NAME);
  adapter.write_skills(other.repo(), List{skill("a")}, murvel::agent_briefing::skill_writer());
  EXPECT_TRUE(debug.has_prefix("Skill distribution to Codex CLI failed (best-effort)"));
}

// ---------------------------------------------------------------------------
// Rollouts

namespace {

using codex::Change;

// The payload is spliced in as it stands, so callers pass finished JSON. An array such as [1]
// works too and gives a record whose payload is no object.
std::string rec(const char* type, const std::string& payload_json) {
  return std::string(R"({"timestamp":"2026-01-02T10:00:00Z","type":")") + type + R"(","payload":)" + payload_json +
         "}\n";
}
// Neither id nor cwd is escaped, so they must hold no quotes or backslashes.
std::string meta(const std::string& id, const std::string& cwd) {
  return rec("session_meta", R"({"id":")" + id + R"(","cwd":")" + cwd + R"(","cli_version":"0.50.0"})");
}
// The first three numbers are running totals for the session; the last two describe only the
// latest turn. The window size is the same in each event.
std::string token_count(int input, int cached, int output, int turn_input, int turn_cached) {
  return rec("event_msg",
             R"({"type":"token_count","info":{"total_token_usage":{"input_tokens":)" + std::to_string(input) +
                 R"(,"cached_input_tokens":)" + std::to_string(cached) + R"(,"output_tokens":)" +
                 std::to_string(output) + R"(},"last_token_usage":{"input_tokens":)" + std::to_string(turn_input) +
                 R"(,"cached_input_tokens":)" + std::to_string(turn_cached) + R"(},"model_context_window":272000}})");
}
// The arguments field is a string that itself holds JSON, so the inner object is encoded a second
// time: {"cmd":"ls"} is written as "{\"cmd\":\"ls\"}". cmd goes into the inner object unescaped
// and must hold no quotes or backslashes.
std::string shell(const std::string& call_id, const std::string& cmd) {
  return rec("response_item", R"({"type":"function_call","name":"exec_command","call_id":")" + call_id +
                                  R"(","arguments":)" + json::compact(Value(R"({"cmd":")" + cmd + R"("})")) + "}");
}
// The \n pairs stay as two characters in the raw string and become line breaks only when the JSON
// is decoded. The exit code is carried in the text and has no field of its own.
std::string shell_output(const std::string& call_id, int code) {
  return rec("response_item", R"({"type":"function_call_output","call_id":")" + call_id +
                                  R"(","output":"Chunk ID: 1\nProcess exited with code )" + std::to_string(code) +
                                  R"(\nOutput:\n..."})");
}

const char* kId1 = "019a0000-0000-7000-8000-000000000001";
const char* kId2 = "019a0000-0000-7000-8000-000000000002";
const char* kId3 = "019a0000-0000-7000-8000-000000000003";

// The members are initialised in the order they are declared, and each builds on an earlier one:
// the home, the store path in it, the variable naming that path, then the day folder. Keep this
// order when adding members.
struct CodexStore {
  AgentHome h;
  stdfs::path codex_home = h.home() / "codex";
  ScopedEnv env{"CODEX_HOME", codex_home.string()};
  stdfs::path day = codex_home / "sessions" / "2026" / "01" / "02";

  // The time in the file name is the same for each rollout, so only the modification time tells
  // newer from older. Writing an id again replaces its earlier file.
  stdfs::path rollout(const std::string& id, const std::string& body, int age_seconds) {
    stdfs::path path = day / ("rollout-2026-01-02T10-00-00-" + id + ".jsonl");
    write_file(path, body);
    stdfs::last_write_time(path, stdfs::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
    return path;
  }
};

}  // namespace

// Lookup by repository compares the cwd of the meta record, while lookup by id goes by the file
// name and ignores the cwd.
TEST(CodexRollout, Location) {
  CodexStore s;
  CodexAdapter adapter;
  const std::string repo = s.h.repo().string();
  // Older rollout of this repository; a newer one of another; a link to a
  // rollout outside the store, newest of all.
  s.rollout(kId1, "\n{broken\n" + meta(kId1, repo), 100);
  s.rollout(kId2, meta(kId2, "/elsewhere"), 10);
  write_file(s.h.outside() / "r.jsonl", meta(kId3, repo));
  stdfs::create_symlink(s.h.outside() / "r.jsonl", s.day / (std::string("rollout-x-") + kId3 + ".jsonl"));

  // The blank line and the broken one ahead of the meta record are passed over, and the newer
  // rollout loses because its cwd is another folder.
  EXPECT_EQ(adapter.get_session_id(s.h.repo()), kId1);
  // The cwd must equal the given path as text. Neither a subfolder nor the same path with a
  // trailing slash finds the rollout.
  EXPECT_EQ(adapter.get_session_id(s.h.repo() / "sub"), std::nullopt);
  EXPECT_EQ(adapter.get_session_id(repo + "/"), std::nullopt);
  EXPECT_EQ(adapter.resolve_session_file(s.h.repo(), std::string(kId2))->filename().string(),
            std::string("rollout-2026-01-02T10-00-00-") + kId2 + ".jsonl");
  // An empty id means the same as no id: the newest rollout of the repository.
  EXPECT_EQ(adapter.resolve_session_file(s.h.repo(), std::string("")),
            adapter.resolve_session_file(s.h.repo(), std::nullopt));
  EXPECT_EQ(adapter.resolve_session_file(s.h.repo(), std::string(kId3)), std::nullopt);  // link leaves the store

  DebugLines debug(codex::LOGGER_NAME);
  // The list holds a plain word, a path that climbs out of the store, a UUID with one character
  // too many and a wildcard. None of them may reach the file search.
  for (const char* bad : {"latest", "../../etc/passwd", "019a0000-0000-7000-8000-000000000001x", "*"})
    EXPECT_EQ(adapter.resolve_session_file(s.h.repo(), std::string(bad)), std::nullopt) << bad;
  EXPECT_TRUE(debug.has_prefix("Rejecting non-UUID codex session_id: 'latest'"));
}

// The 300 other rollouts are 0 to 299 seconds old and the repository's own is 5000, so it comes
// 301st by age and is never opened. With a limit of 301 it would be found and the test would fail.
TEST(CodexRollout, OnlyTheNewestThreeHundredAreOpened) {
  CodexStore s;
  CodexAdapter adapter;
  s.rollout(kId1, meta(kId1, s.h.repo().string()), 5000);
  for (int i = 0; i < 300; ++i) {
    char id[40];
    // The numbers run from 100 to 399, so no id collides with kId1 and each call adds a file.
    std::snprintf(id, sizeof id, "019a0000-0000-7000-8000-%012d", 100 + i);
    s.rollout(id, meta(id, "/other"), i);
  }
  EXPECT_EQ(adapter.get_session_id(s.h.repo()), std::nullopt);
}

// The two readers stop at different points. The cwd comes from the first JSON object or not at
// all, while the id reader goes on to later lines until a meta record gives it an id that is not
// empty. That is why the last case takes /r from the first record and kId2 from the second.
TEST(CodexRollout, MetaRecordReaders) {
  CodexStore s;
  struct {
    const char* name;
    std::string body;
    std::optional<std::string> cwd, id;
  } cases[] = {
      {"plain", meta(kId1, "/r"), "/r", kId1},
      {"first object not meta", rec("event_msg", "{}") + meta(kId1, "/r"), std::nullopt, kId1},
      {"payload not an object", rec("session_meta", "[1]"), std::nullopt, std::nullopt},
      {"numeric cwd and id", rec("session_meta", R"({"cwd":5,"id":123})"), std::nullopt, "123"},
      {"empty id reads on", rec("session_meta", R"({"cwd":"/r","id":""})") + meta(kId2, "/q"), "/r", kId2},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same file. Its name holds kId1 throughout, so an expected id of 123
    // or kId2 shows that the id is read from the content.
    stdfs::path path = s.rollout(kId1, c.body, 0);
    EXPECT_EQ(CodexAdapter::rollout_cwd(path), c.cwd) << c.name;
    EXPECT_EQ(CodexAdapter::extract_session_id_from_file(path), c.id) << c.name;
  }
}

// One long rollout is read through telemetry, the digest and the walk itself. The records build on
// each other, so moving or adding one changes the expected counts, sequences and file changes
// below.
TEST(CodexWalk, TokensToolsWritesAndMilestones) {
  CodexStore s;
  std::string body = meta(kId1, s.h.repo().string());
  // Context sizes are estimated from text length: the 400 characters here are expected as 100
  // tokens, and the 6 characters of "skills" as 2.
  body += rec("world_state", R"({"full":true,"state":{"agents_md":{"text":")" + std::string(400, 'a') +
                                 R"("},"host_skills":{"includeInstructions":true,"body":"skills"}}})");
  body += token_count(500, 100, 50, 500, 100);
  body += shell("c1", "npm test");  // test, sequence 1
  body += shell("c2", "npm test");  // test, sequence 2: c1's output no longer counts
  body += shell_output("c1", 1);
  body += shell_output("c2", 0);
  // The third milestone. Its exit code 1 makes the commit count as failed.
  body += shell("c3", "git commit -m x");
  body += shell_output("c3", 1);
  // A murvel command run in the shell is counted under its own name and not as Bash. It is no
  // milestone either.
  body += shell("c4", "murvel check --json");
  body += rec("response_item",
              R"({"type":"function_call","name":"mcp__murvel__get_context","call_id":"c5","arguments":"{}"})");
  body += rec("response_item", R"({"type":"local_shell_call","call_id":"c6","action":{}})");
  // A patch confirmed by its event (the later tool output is ignored), and
  // one confirmed only by its output.
  body += rec(
      "response_item",
      R"({"type":"custom_tool_call","name":"apply_patch","call_id":"p1","input":"*** Begin Patch\n*** Add File: ignored.txt\n*** End Patch"})");
  // The update with a move_path becomes two changes, a.txt deleted and b.txt added. The type
  // "rename" is not a known one, so c.txt is left out. d.txt is added here and deleted by the next
  // patch, and the last change wins.
  body += rec(
      "event_msg",
      R"({"type":"patch_apply_end","call_id":"p1","success":true,"changes":{"a.txt":{"type":"update","move_path":"b.txt"},"c.txt":{"type":"rename"},"d.txt":{"type":"add"}}})");
  body += rec("response_item", R"({"type":"custom_tool_call_output","call_id":"p1","output":"Exit code: 0\n"})");
  // The spaces around e.txt are trimmed, and the patch is read without its begin and end markers.
  body += rec(
      "response_item",
      R"({"type":"custom_tool_call","name":"apply_patch","call_id":"p2","input":"*** Update File:  e.txt \n*** Delete File: d.txt"})");
  body += rec("response_item", R"({"type":"custom_tool_call_output","call_id":"p2","output":"Exit code:0"})");
  body += rec("response_item",
              R"({"type":"custom_tool_call","name":"apply_patch","call_id":"p3","input":"*** Add File: never.txt"})");
  // Exit code 10 must not pass for 0, so never.txt is missing from the written files. The call
  // still counts as the third apply_patch.
  body += rec("response_item", R"({"type":"custom_tool_call_output","call_id":"p3","output":"Exit code: 10\n"})");
  // The turn's input count is the text "9" and not a number, so this event updates the totals but
  // not the context window.
  body += "not json\n\n" + std::string(
                               "{\"type\":\"event_msg\",\"payload\":{\"type\":\"token_count\",\"info\":{\"total_token_"
                               "usage\":{\"input_tokens\":1200,\"cached_input_tokens\":1000,\"output_tokens\":300},"
                               "\"last_token_usage\":{\"input_tokens\":\"9\"}}}}\n");
  // Has no turn usage at all and repeats the totals of the event before it.
  body +=
      "{\"type\":\"event_msg\",\"payload\":{\"type\":\"token_count\",\"info\":{\"total_token_usage\":{\"input_tokens\":"
      "1200,\"cached_input_tokens\":1000,\"output_tokens\":300}}}}\n";
  // The raw \xff byte is not valid UTF-8. Such a line must not stop the walk or cost the results
  // of the lines before it.
  body +=
      "{\"type\":\"response_item\",\"payload\":{\"type\":\"function_call\",\"name\":\"exec_command\",\"call_id\":"
      "\"c9\",\"arguments\":\"{\\\"cmd\\\":\\\"ls \xff\\\"}\"}}\n";
  s.rollout(kId1, body, 0);

  CodexAdapter adapter;
  auto telemetry = adapter.get_telemetry_for_session(s.h.repo());
  ASSERT_TRUE(telemetry);
  Dict t = telemetry->to_dict();
  // The totals are those of the last event and are not added up, as each event already carries the
  // running sum. Uncached input is 1200 - 1000 = 200.
  EXPECT_EQ(json::compact(*t.get("tokens")),
            R"({"input":1200,"output":300,"cache_read":1000,"cache_creation":0,"input_uncached":200})");
  // One call for each of the three token events, even though the last two report equal totals.
  EXPECT_EQ(t.get("api_call_count")->as_i64(), 3);
  EXPECT_EQ(t.get("completeness")->as_str(), "complete");
  EXPECT_EQ(json::compact(*t.get("tool_breakdown")),
            R"({"Bash":4,"murvel:cli:check":1,"murvel:mcp:get_context":1,"apply_patch":3})");

  auto facts = adapter.get_session_digest(s.h.repo());
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->session_id, kId1);
  // The last turn with a numeric input count is the first token event.
  EXPECT_EQ(
      json::compact(Value(facts->context_window)),
      R"({"used":500,"window":272000,"segments":[{"kind":"cache-read","label":"Cache read","tokens":100},{"kind":"uncached","label":"New input","tokens":400}]})");
  EXPECT_EQ(
      json::compact(facts->context_sources),
      R"({"rows":[{"kind":"instructions","label":"Instructions","tokens":100,"confidence":"approx"},{"kind":"skills","label":"Skills instructions & menu","tokens":2,"confidence":"approx"}]})");
  EXPECT_EQ(
      json::compact(Value(facts->written_files)),
      R"([{"path":"a.txt","change":"deleted"},{"path":"b.txt","change":"added"},{"path":"d.txt","change":"deleted"},{"path":"e.txt","change":"modified"}])");
  EXPECT_TRUE(facts->trace_supported);
  EXPECT_FALSE(facts->writes_in_trace);
  EXPECT_EQ(facts->first_stable_tokens, std::nullopt);
  // The trace groups calls more coarsely than the breakdown: the shell command check and the MCP
  // tool get_context both fall under murvel.
  std::string trace = json::compact(Value(facts->trace));
  EXPECT_NE(
      trace.find(
          R"({"tool":"murvel","count":2,"children":[{"label":"check","count":1},{"label":"get_context","count":1}]})"),
      std::string::npos)
      << trace;
  EXPECT_NE(trace.find(R"({"tool":"Other","count":1,"children":[{"label":"shell","count":1}]})"), std::string::npos)
      << trace;

  // The two test runs share one entry. The second run passed, so last_failed is false although the
  // first ended with 1.
  auto walk = CodexAdapter::walk_session(adapter.resolve_session_file(s.h.repo(), std::nullopt).value());
  ASSERT_TRUE(walk);
  EXPECT_EQ(
      json::compact(Value(walk->milestone_summary_dict())),
      R"({"test":{"count":2,"last_failed":false,"first_sequence":1,"last_sequence":2},"commit":{"count":1,"last_failed":true,"first_sequence":3,"last_sequence":3}})");
  // The custom delimiter j is needed because the text itself contains a closing parenthesis
  // followed by a quote, which would end a plain raw string. Compact JSON writes the
  // multiplication sign as an escape, so the expected text does too.
  std::string steps = json::compact(Value(facts->steps));
  EXPECT_NE(steps.find(R"j({"kind":"test","text":"Ran tests/checks (2\u00d7)","failed":false})j"), std::string::npos)
      << steps;
}

TEST(CodexWalk, PartialAndEmpty) {
  CodexStore s;
  CodexAdapter adapter;
  s.rollout(kId1, meta(kId1, s.h.repo().string()) + shell("c1", "ls"), 0);
  auto telemetry = adapter.get_telemetry_for_session(s.h.repo(), std::string(kId1));
  ASSERT_TRUE(telemetry);
  // Without any token event the telemetry is only partial, but the tool counts are still given.
  EXPECT_EQ(telemetry->completeness, "partial");
  EXPECT_TRUE(telemetry->tokens.is_none());
  EXPECT_EQ(json::compact(telemetry->tool_breakdown), R"({"Bash":1})");

  // Apart from the meta record nothing in this body is a usable record. Telemetry is then absent,
  // while the digest exists with its values empty.
  s.rollout(kId2, meta(kId2, "/x") + "\n  \nnot json\n[1]\n", 0);
  EXPECT_FALSE(adapter.get_telemetry_for_session(s.h.repo(), std::string(kId2)));
  auto facts = adapter.get_session_digest(s.h.repo(), std::string(kId2));
  ASSERT_TRUE(facts);
  EXPECT_EQ(json::compact(Value(facts->context_window)), R"({"used":null,"window":null,"segments":null})");
  EXPECT_TRUE(facts->context_sources.is_none());
  EXPECT_TRUE(facts->tokens.is_none());
  EXPECT_FALSE(facts->trace_supported);

  // An empty id finds the newest rollout of the repository but stays empty.
  facts = adapter.get_session_digest(s.h.repo(), std::string(""));
  // The newest rollout of the repository is kId1, since kId2 belongs to /x, yet the digest reports
  // the id it was asked for.
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->session_id, "");
}

// The input is split in two only if the cached count is a whole number from 0 up to the input:
// 4000 of 5000 leaves 1000 new. A count above the input, a boolean, a float or a negative number
// gives a single total.
TEST(CodexWalk, WindowSegments) {
  struct {
    // Kept as JSON text and not as a number, so that true and 4000.0 reach the reader unchanged.
    const char* cached;
    const char* segments;
  } cases[] = {
      {"4000",
       R"([{"kind":"cache-read","label":"Cache read","tokens":4000},{"kind":"uncached","label":"New input","tokens":1000}])"},
      {"6000", R"([{"kind":"total","label":"Current window usage","tokens":5000}])"},
      {"true", R"([{"kind":"total","label":"Current window usage","tokens":5000}])"},
      {"4000.0", R"([{"kind":"total","label":"Current window usage","tokens":5000}])"},
      {"-1", R"([{"kind":"total","label":"Current window usage","tokens":5000}])"},
  };
  for (const auto& c : cases) {
    CodexStore s;
    s.rollout(
        kId1,
        meta(kId1, "/r") +
            rec("event_msg",
                std::string(
                    R"({"type":"token_count","info":{"last_token_usage":{"input_tokens":5000,"cached_input_tokens":)") +
                    c.cached + R"(},"model_context_window":"big"}})"),
        0);
    // The rollout's cwd is /r and not the repository, so it can be found only by its id.
    auto facts = CodexAdapter().get_session_digest(s.h.repo(), std::string(kId1));
    ASSERT_TRUE(facts) << c.cached;
    EXPECT_EQ(json::compact(*facts->context_window.get("segments")), c.segments) << c.cached;
    // The window size in the record is the text "big", which is reported as null.
    EXPECT_TRUE(facts->context_window.get("window")->is_none());
  }
}

TEST(CodexWalk, Bounds) {
  CodexStore s;
  std::string body;
  // 201 pending milestones: the first is evicted, so its late output is lost.
  for (int i = 0; i <= 200; ++i) body += shell("m" + std::to_string(i), "npm test");
  body += shell_output("m0", 1);
  // 201 distinct written paths, then a change to the first.
  std::string changes;
  // Puts a comma before each entry but the first, which keeps the object valid JSON.
  for (int i = 0; i <= 200; ++i)
    changes += (i ? "," : "") + std::string(R"(")") + "f" + std::to_string(i) + R"(":{"type":"add"})";
  // Only 200 paths are kept, so f0 to f199 get in and f200 is dropped.
  body += rec("event_msg", R"({"type":"patch_apply_end","call_id":"p","success":true,"changes":{)" + changes + "}}");
  // A path already in the list can still change when the list is full: f0 becomes deleted and
  // keeps its place. f200 is not in the list and is refused again.
  body += rec(
      "event_msg",
      R"({"type":"patch_apply_end","call_id":"q","success":true,"changes":{"f0":{"type":"delete"},"f200":{"type":"add"}}})");
  auto path = s.rollout(kId1, body, 0);
  auto walk = CodexAdapter::walk_session(path);
  ASSERT_TRUE(walk);
  EXPECT_EQ(walk->pending_milestones.size(), 200u);
  // Only the latest run decides the result, and m200 never gets an output, so there is no value
  // here, neither passed nor failed.
  EXPECT_EQ(walk->milestone_summary.front().second.last_failed, std::nullopt);
  ASSERT_EQ(walk->written.size(), 200u);
  EXPECT_EQ(walk->written.front(), (Change{"f0", "deleted"}));
  EXPECT_EQ(walk->written.back().path, "f199");
  // Text without any file header line gives no changes.
  EXPECT_EQ(CodexAdapter::raw_patch_changes(Value(std::string(300, 'x'))).size(), 0u);

  DebugLines debug(codex::LOGGER_NAME);
  // A file that cannot be read gives no walk and a debug line, not an exception.
  EXPECT_FALSE(CodexAdapter::walk_session(s.day / "missing.jsonl"));
  EXPECT_TRUE(debug.has_prefix("Codex session JSONL read failed"));
}

// The reason follows from how far the lookup gets: no store, no rollout for the request, or a
// rollout that is there. It does not look at whether a digest succeeded, so the last case reports
// parse-error beside a good digest. Ask for it only after a digest has failed.
TEST(CodexWalk, FailureReasons) {
  struct {
    const char* name;
    bool sessions;
    std::optional<std::string> id;
    bool found;
    const char* reason;
  } cases[] = {
      {"no sessions folder", false, std::string(kId1), false, "store-missing"},
      {"id names no rollout", true, std::string(kId2), false, "session-missing"},
      {"malformed id", true, std::string("latest"), false, "session-missing"},
      {"no rollout of the repository", true, std::nullopt, false, "session-missing"},
      {"rollout found", true, std::string(kId1), true, "parse-error"},
  };
  for (const auto& c : cases) {
    CodexStore s;
    if (c.sessions) {
      // The cwd is another folder, so the case without an id finds nothing while the one with kId1
      // does. Without this call the sessions folder does not exist.
      s.rollout(kId1, meta(kId1, "/elsewhere"), 0);
    }
    CodexAdapter adapter;
    EXPECT_EQ(adapter.get_session_digest(s.h.repo(), c.id).has_value(), c.found) << c.name;
    EXPECT_EQ(adapter.session_digest_failure_reason(s.h.repo(), c.id), c.reason) << c.name;
  }
}

// Lines the walk passes over without decoding must be exactly those that
// cannot matter: duplicate keys, escaped keys and escaped type names are
// decoded and count like any other record.
TEST(CodexWalk, SkippedLinesAreExactlyTheIrrelevantOnes) {
  CodexStore s;
  std::string body;
  // For duplicate keys the last one counts, so this is a function_call: one Bash call and the
  // first test milestone.
  body +=
      R"({"type":"response_item","payload":{"type":"reasoning","type":"function_call","name":"exec_command","call_id":"d1","arguments":"{\"cmd\":\"npm test\"}"}})"
      "\n";
  body +=
      R"({"type":"response_item","payload":{"type":"function\u005fcall_output","call_id":"d1","output":"Process exited with code 3"}})"
      "\n";
  // The escaped key is "type", so this is the one token event in the body.
  body +=
      R"({"typ\u0065":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":7}}}})"
      "\n";
  // The names of relevant types appear only inside the message text, so the line adds nothing.
  body += R"({"type":"event_msg","payload":{"type":"agent_message","message":"token_count function_call"}})"
          "\n";
  // The last outer type is "other", so tool x is not counted.
  body += R"({"type":"response_item","type":"other","payload":{"type":"function_call","name":"x"}})"
          "\n";
  // The type comes after the payload. Keys may stand in any order, so the call is counted as
  // "late".
  body += R"({"payload":{"type":"function_call","name":"late"},"type":"response_item"})"
          "\n";
  // The closing braces are missing, so the line is no valid JSON and its call is not counted.
  body += R"({"type":"response_item","payload":{"type":"function_call","name":"truncated")"
          "\n";
  auto walk = CodexAdapter::walk_session(s.rollout(kId1, body, 0));
  ASSERT_TRUE(walk);
  EXPECT_EQ(walk->token_count_entries, 1);
  EXPECT_EQ(json::compact(walk->histogram.result().first), R"({"Bash":1,"late":1})");
  EXPECT_EQ(json::compact(Value(walk->milestone_summary_dict())),
            R"({"test":{"count":1,"last_failed":true,"first_sequence":1,"last_sequence":1}})");
}
