// Claude Code adapter: uploaded telemetry (main session and sub-agents), local
// session facts with their failure reasons, and skills.
#include <gtest/gtest.h>

#include <stdexcept>

#include "agents/claude_fixtures.hpp"
#include "murvel/agents/claude_code.hpp"
#include "murvel/agents/context_makeup.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/hooks/agent_briefing.hpp"

namespace murvel::claude_code {
namespace {

using namespace claude_test;

// Shared by the tests and const, so they reach only its const methods; what differs between tests
// is the files each one lays out.
const ClaudeCodeAdapter session_adapter;

// Replaces the makeup computation for the lifetime of the object.
struct ScopedMakeup {
  explicit ScopedMakeup(context_makeup::MakeupFunction fn) {
    context_makeup::set_context_makeup_for_testing(std::move(fn));
  }
  // Ends the replacement instead of putting back an earlier one, so two of these must not be
  // nested. As a destructor it also runs when a failed ASSERT leaves the test early, which keeps
  // the replacement out of later tests.
  ~ScopedMakeup() { context_makeup::set_context_makeup_for_testing(nullptr); }
};

// Ignores its arguments and always throws, to show how each caller copes when the makeup cannot be
// computed.
Value throwing_makeup(const stdfs::path&, std::optional<std::int64_t>, std::string_view) {
  throw std::runtime_error("makeup broke");
}

// The tool id is the same for every call built here. Tests that expect a count of 2 or more
// therefore also show that calls are counted one by one and not merged by id.
Value bash(const std::string& command) { return tool_use("b", "Bash", Dict{{Value("command"), Value(command)}}); }
Value skill(const std::string& name) { return tool_use("s", "Skill", Dict{{Value("skill"), Value(name)}}); }

// --- telemetry --------------------------------------------------------------------

TEST(ClaudeTelemetry, MainSessionTotals) {
  Store store;
  std::string id = uuid(1);
  // The `usage` arguments are uncached input, cache write, cache read and output, in that order.
  store.transcript(id, cwd_line(store.repo().string()) +
                           assistant(Value(usage(4, 200, 1000, 15)), {bash("git status")}) +
                           assistant(Value(usage(6, 0, 2000, 25)), {bash("git status")}));
  // Without an id the adapter picks the session itself; here there is only one to find.
  auto telemetry = session_adapter.get_telemetry_for_session(store.repo());
  ASSERT_TRUE(telemetry);
  Dict d = telemetry->to_dict();
  // Input is the sum of all three input kinds over both calls: 10 uncached + 200 written + 3000
  // read = 3210. Output is 15 + 25 = 40.
  EXPECT_EQ(json::compact(*d.get("tokens")),
            R"j({"input":3210,"output":40,"cache_read":3000,"cache_creation":200,"input_uncached":10})j");
  EXPECT_EQ(telemetry->api_call_count, 2);
  EXPECT_EQ(telemetry->completeness, "complete");
  // What did not occur is null, not zero or an empty mapping.
  EXPECT_TRUE(telemetry->subagent_tokens.is_none());
  EXPECT_EQ(json::compact(telemetry->tool_breakdown), R"j({"Bash":2})j");
  EXPECT_TRUE(telemetry->skill_calls.is_none());
  EXPECT_TRUE(telemetry->skills_used.is_none());
  EXPECT_TRUE(telemetry->session_id_match.is_none());
  // The makeup is anchored by the first cache write; the upload holds no path or command.
  ASSERT_TRUE(telemetry->context_makeup.is_dict());
  // The first call wrote 200 tokens to the cache, and that figure is the anchor, not the 3210
  // total.
  EXPECT_EQ(json::compact(*telemetry->context_makeup.get("anchor_tokens")), "200");
  // The whole serialised record is searched, so a command or path that leaked into any field would
  // be caught.
  std::string uploaded = json::compact(Value(d));
  EXPECT_EQ(uploaded.find("git status"), std::string::npos);
  EXPECT_EQ(uploaded.find(store.repo().string()), std::string::npos);
}

TEST(ClaudeTelemetry, NoUsageMeansNoTelemetry) {
  Store store;
  std::string id = uuid(1);
  // An assistant line built with an empty Value carries no usage. The main session decides alone:
  // the sub-agent below does have usage, yet the result stays empty.
  store.transcript(id, cwd_line(store.repo().string()) + assistant(Value(), {bash("ls")}));
  store.subagent(id, "agent-a.jsonl", assistant(Value(usage(1, 1, 1, 1))));
  EXPECT_FALSE(session_adapter.get_telemetry_for_session(store.repo()));
  EXPECT_FALSE(session_adapter.get_telemetry_for_session(store.repo(), std::string("not-a-uuid")));
  // A well-formed id without a transcript. Answering with another session's numbers would credit
  // them to the wrong session.
  EXPECT_FALSE(session_adapter.get_telemetry_for_session(store.repo(), uuid(2)))
      << "no fall-back to the newest session";
}

// Token totals of sub-agents go into a field of their own, while tool calls, skill calls and
// skills used are merged with those of the main session. Powers of ten in the usage figures make
// it visible which file a wrong total came from.
TEST(ClaudeTelemetry, SubAgentsMergedAndKeptApart) {
  Store store;
  std::string id = uuid(1);
  store.transcript(id, cwd_line(store.repo().string()) +
                           assistant(Value(usage(1, 2, 3, 4)), {skill("murvel-review"), skill("pdf")}));
  store.subagent(id, "agent-one.jsonl",
                 assistant(Value(usage(10, 20, 30, 40)), {tool_use("g", "Grep", Dict{{Value("pattern"), Value("x")}}),
                                                          skill("murvel-review"), skill("murvel-plan")}));
  store.subagent(id, "agent-two.jsonl", assistant(Value(usage(100, 200, 300, 400)), {bash("ls")}));
  // Has no `agent-` prefix, so it must not be read; its 9999 would stand out in the totals.
  store.subagent(id, "notes.jsonl", assistant(Value(usage(9999, 0, 0, 0)), {bash("ls")}));
  // Only blank lines: the file matches the name pattern but must add nothing and break nothing.
  store.subagent(id, "agent-big.jsonl", std::string(10, '\n'));
  // Following this link would count agent-two twice, making Bash 2 and the sub-agent input 1260.
  stdfs::create_symlink(store.projects() / store.key() / id / "subagents" / "agent-two.jsonl",
                        store.projects() / store.key() / id / "subagents" / "agent-link.jsonl");

  auto telemetry = session_adapter.get_telemetry_for_session(store.repo(), id);
  ASSERT_TRUE(telemetry);
  EXPECT_EQ(json::compact(telemetry->tokens),
            R"j({"input":6,"output":4,"cache_read":3,"cache_creation":2,"input_uncached":1})j");
  // Counts the main session's calls only; the two sub-agent calls are left out.
  EXPECT_EQ(telemetry->api_call_count, 1);
  // Both agent files added up: (10 + 20 + 30) + (100 + 200 + 300) = 660 input, and 40 + 400 = 440
  // output.
  EXPECT_EQ(json::compact(telemetry->subagent_tokens),
            R"j({"input":660,"output":440,"cache_read":330,"cache_creation":220,"input_uncached":110})j");
  Dict breakdown = telemetry->tool_breakdown.as_dict();
  // Two skill calls in the main session plus two in agent-one.
  EXPECT_EQ(json::compact(*breakdown.get("Skill")), "4");
  EXPECT_EQ(json::compact(*breakdown.get("Grep")), "1");
  EXPECT_EQ(json::compact(*breakdown.get("Bash")), "1") << "the link and the non-agent file are ignored";
  // Keys stand in order of first use, main session first, which is why murvel-plan comes last.
  EXPECT_EQ(json::compact(telemetry->skill_calls), R"j({"murvel-review":2,"pdf":1,"murvel-plan":1})j");
  EXPECT_EQ(json::compact(telemetry->skills_used), R"j(["murvel-review","pdf","murvel-plan"])j");
  // Unlike `skill_calls`, this list leaves out "pdf" and holds each name once, although
  // murvel-review was called twice.
  List own = telemetry->murvel_tool_usage.get("skills")->as_list();
  std::vector<std::string> names;
  for (const Value& v : own) names.push_back(v.as_str());
  // Sorted first, so the check does not depend on the order in which the adapter lists them.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"murvel-plan", "murvel-review"})) << "listed once";
}

TEST(ClaudeTelemetry, MemoryReadsOfGovernedKeysOnlyAcrossSubAgents) {
  Store store;
  std::string id = uuid(1);
  // Makes "team-style" a key the project knows. The other key read below is missing from this file
  // and so must not be reported.
  write_file(paths::memories_file(store.repo()), R"j([{"key":"team-style","content":"Tabs."}])j");
  auto read = [](const char* key) {
    return tool_use("m", "mcp__murvel__get_memories", Dict{{Value("key"), Value(key)}});
  };
  store.transcript(id, cwd_line(store.repo().string()) +
                           assistant(Value(usage(1, 0, 0, 1)), {read("team-style"), read("someones-diary")}));
  // This sub-agent has no usage, yet its memory reads still count.
  store.subagent(id, "agent-a.jsonl", assistant(Value(), {read("team-style"), read("someones-diary")}));
  auto telemetry = session_adapter.get_telemetry_for_session(store.repo());
  ASSERT_TRUE(telemetry);
  // One read in the main session and one in the sub-agent.
  EXPECT_EQ(json::compact(telemetry->memory_reads), R"j({"team-style":2})j");
  // Checks the complete record, since the tool arguments could surface in a field other than
  // `memory_reads`.
  EXPECT_EQ(json::compact(Value(telemetry->to_dict())).find("someones-diary"), std::string::npos);
}

TEST(ClaudeTelemetry, SubAgentsWithoutUsageStillMergeTools) {
  Store store;
  std::string id = uuid(1);
  store.transcript(id, cwd_line(store.repo().string()) + assistant(Value(usage(1, 0, 0, 1))));
  // No usage but a skill call: the token field stays null while the call still reaches the merged
  // counts.
  store.subagent(id, "agent-a.jsonl", assistant(Value(), {skill("murvel-x")}));
  auto telemetry = session_adapter.get_telemetry_for_session(store.repo());
  ASSERT_TRUE(telemetry);
  EXPECT_TRUE(telemetry->subagent_tokens.is_none());
  EXPECT_EQ(json::compact(telemetry->skill_calls), R"j({"murvel-x":1})j");
}

TEST(ClaudeTelemetry, SubagentsFolderThatIsALinkIsIgnored) {
  Store store;
  std::string id = uuid(1);
  store.transcript(id, cwd_line(store.repo().string()) + assistant(Value(usage(1, 0, 0, 1))));
  TempDir elsewhere;
  // The file would qualify by name and content, so only the linked folder can be the reason for
  // skipping it.
  write_file(elsewhere / "agent-a.jsonl", assistant(Value(usage(5, 5, 5, 5)), {bash("ls")}));
  // The parent has to exist first, because creating a symlink does not create missing folders.
  stdfs::create_directories(store.projects() / store.key() / id);
  stdfs::create_directory_symlink(elsewhere.path(), store.projects() / store.key() / id / "subagents");
  auto telemetry = session_adapter.get_telemetry_for_session(store.repo());
  ASSERT_TRUE(telemetry);
  EXPECT_TRUE(telemetry->subagent_tokens.is_none());
  EXPECT_TRUE(telemetry->tool_breakdown.is_none());
}

// Here a failing makeup costs the whole telemetry record: the exception is caught and logged, and
// the caller gets nothing. The session digest treats the same failure more mildly and loses one
// field.
TEST(ClaudeTelemetry, MakeupFailureFailsTheExtraction) {
  Store store;
  store.transcript(uuid(1), cwd_line(store.repo().string()) + assistant(Value(usage(1, 0, 0, 1))));
  ScopedMakeup makeup(throwing_makeup);
  LogCapture log;
  EXPECT_FALSE(session_adapter.get_telemetry_for_session(store.repo()));
  EXPECT_TRUE(log.has_prefix("Claude Code session telemetry extraction failed"));
}

// --- session facts -----------------------------------------------------------------

TEST(ClaudeFacts, FullDigest) {
  // Two assistant calls with four tools between them feed every part of the digest. Window figures
  // come from the last call alone, token totals from both.
  Store store;
  std::string id = uuid(1);
  // The edited file exists in the repository; the path that is only read lies elsewhere and must
  // not appear among the written files.
  write_file(store.repo() / "src" / "a.py", "x");
  std::string content =
      cwd_line(store.repo().string()) +
      assistant(Value(usage(3, 500, 0, 7)),
                {tool_use("r1", "Read", Dict{{Value("file_path"), Value("/r/src/a.py")}}),
                 tool_use("e1", "Edit", Dict{{Value("file_path"), Value((store.repo() / "src" / "a.py").string())}}),
                 tool_use("t1", "Bash", Dict{{Value("command"), Value("pytest -q")}}),
                 tool_use("m1", "Bash", Dict{{Value("command"), Value("murvel sync")}})}) +
      tool_result("t1", Value(true)) + assistant(Value(usage(2, 40, 500, 9)), {}, "claude-sonnet-4-6");
  store.transcript(id, content);
  auto facts = session_adapter.get_session_digest(store.repo());
  ASSERT_TRUE(facts);
  Dict d = facts->to_dict();
  EXPECT_EQ(json::compact(*d.get("session_id")), "\"" + id + "\"");
  // Only the last call counts: 500 cache read + 40 cache write + 2 new input = 542. Its 9 output
  // tokens are not part of it.
  EXPECT_EQ(
      json::compact(*d.get("context_window")),
      R"j({"used":542,"window":1000000,"segments":[{"kind":"stable","label":"Cached context (system, tools, conversation)","tokens":500},{"kind":"cache-write","label":"Newly cached this turn","tokens":40},{"kind":"conversation","label":"New input this turn","tokens":2}]})j");
  // Sums over both calls: 5 uncached + 540 written + 500 read = 1045 input, and 7 + 9 = 16 output.
  EXPECT_EQ(json::compact(*d.get("tokens")),
            R"j({"input":1045,"output":16,"cache_read":500,"cache_creation":540,"input_uncached":5})j");
  // Taken from the cache write of the first call, not from the last call's cache read, which
  // happens to be 500 as well.
  EXPECT_EQ(json::compact(*d.get("first_stable_tokens")), "500");
  EXPECT_TRUE(facts->trace_supported);
  EXPECT_TRUE(facts->writes_in_trace);
  EXPECT_EQ(json::compact(*d.get("written_files")),
            "[{\"path\":\"" + (store.repo() / "src" / "a.py").string() + "\",\"change\":\"modified\"}]");
  EXPECT_EQ(
      json::compact(*d.get("steps")),
      R"j([{"kind":"explore","text":"Explored the codebase (1 read)"},{"kind":"edit","text":"Edited 1 file"},{"kind":"murvel","text":"Checked murvel rules/context (1\u00d7)"},{"kind":"test","text":"Ran tests/checks (1\u00d7, last failed)","failed":true}])j");
  EXPECT_TRUE(d.get("murvel_usage")->is_none());
  EXPECT_TRUE(d.get("context_makeup")->is_dict());
}

// Tells zero from unknown. A last call without input gives 0 used and an empty segment list; a
// transcript without usage gives null for all three. A part of size 0 gets no segment, and an
// unknown model leaves only the window null.
TEST(ClaudeFacts, ContextWindowEdges) {
  struct Case {
    std::string last_line;
    const char* window;
  } cases[] = {
      {assistant(Value(usage(0, 0, 0, 5)), {}, "claude-haiku-4-5"), R"j({"used":0,"window":200000,"segments":[]})j"},
      {assistant(Value(usage(0, 0, 700, 5)), {}, "unknown-model"),
       R"j({"used":700,"window":null,"segments":[{"kind":"stable","label":"Cached context (system, tools, conversation)","tokens":700}]})j"},
      {"", R"j({"used":null,"window":null,"segments":null})j"},
  };
  for (const auto& c : cases) {
    Store store;
    store.transcript(uuid(1), cwd_line(store.repo().string()) + c.last_line);
    auto facts = session_adapter.get_session_digest(store.repo());
    ASSERT_TRUE(facts);
    EXPECT_EQ(json::compact(Value(facts->context_window)), c.window);
  }
}

// An empty transcript is still a found session, so facts come back with empty lists, nulls and the
// id. That differs from a transcript with nothing but malformed lines, which gives no facts.
TEST(ClaudeFacts, EmptyTranscriptGivesEmptyFacts) {
  Store store;
  store.transcript(uuid(4), "");
  auto facts = session_adapter.get_session_digest(store.repo());
  ASSERT_TRUE(facts);
  EXPECT_EQ(
      json::compact(Value(facts->to_dict())),
      "{\"version\":1,\"session_id\":\"" + uuid(4) +
          R"j(","context_window":{"used":null,"window":null,"segments":null},"trace":[],"trace_supported":true,"written_files":[],"writes_in_trace":true,"first_stable_tokens":null,"steps":[],"tokens":null,"murvel_usage":null,"context_makeup":null,"context_sources":null})j");
}

TEST(ClaudeFacts, ValidityGuardAndFailureReasons) {
  Store store;
  // Nothing but malformed lines: no facts, "parse-error".
  store.transcript(uuid(1), "not json\n[1]\n\"text\"\n");
  // A usable line must be a JSON object: `[1]` and `"text"` parse as JSON but count as malformed
  // all the same.
  EXPECT_FALSE(session_adapter.get_session_digest(store.repo(), uuid(1)));
  auto result = session_adapter.get_session_digest_result(store.repo(), uuid(1));
  EXPECT_FALSE(result.facts);
  EXPECT_EQ(result.reason, "parse-error");

  // One valid line among malformed ones is enough.
  store.transcript(uuid(2), "not json\n{}\n[1]\n");
  // An empty object is enough to pass the guard, even with nothing in it to report.
  result = session_adapter.get_session_digest_result(store.repo(), uuid(2));
  ASSERT_TRUE(result.facts);
  EXPECT_EQ(result.reason, std::nullopt);

  // The reason is worked out afresh: a transcript that is found answers "parse-error".
  EXPECT_EQ(session_adapter.session_digest_failure_reason(store.repo(), uuid(2)), "parse-error");

  EXPECT_EQ(session_adapter.get_session_digest_result(store.repo(), uuid(9)).reason, "session-missing");
  // An id that is not a UUID gets the same answer as an unknown one; the path steps in it lead to
  // no file.
  EXPECT_EQ(session_adapter.get_session_digest_result(store.repo(), std::string("../../etc/passwd")).reason,
            "session-missing");

  // From here on the steps build on each other: the store is removed and put back piece by piece,
  // and the reason changes with it.
  stdfs::remove_all(store.home() / ".claude");
  EXPECT_EQ(session_adapter.get_session_digest_result(store.repo(), uuid(2)).reason, "store-missing");
  // Another project's folder is not enough: "store-missing" refers to the folder belonging to this
  // repository.
  stdfs::create_directories(store.projects() / "-some-other-project");
  EXPECT_EQ(session_adapter.get_session_digest_result(store.repo(), std::nullopt).reason, "store-missing");
  // With its own folder present but empty, the store exists and only the session is lacking.
  stdfs::create_directories(store.projects() / store.key());
  EXPECT_EQ(session_adapter.get_session_digest_result(store.repo(), std::nullopt).reason, "session-missing");
}

// Transcripts are filed under a key made from the repository root, so a lookup keyed by `pkg/web`
// would find none.
TEST(ClaudeFacts, ResultFromASubdirectoryUsesTheRepositoryRoot) {
  Store store;
  stdfs::create_directories(store.repo() / "pkg" / "web");
  store.transcript(uuid(3), cwd_line(store.repo().string()) + assistant(Value(usage(1, 0, 0, 1))));
  auto result = session_adapter.get_session_digest_result(store.repo() / "pkg" / "web", std::nullopt);
  ASSERT_TRUE(result.facts);
  EXPECT_EQ(result.facts->session_id, uuid(3));
  List sessions = session_adapter.list_sessions(store.repo() / "pkg");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(json::compact(sessions[0]), "{\"id\":\"" + uuid(3) + "\"}");
}

// The failure is caught closer to its source than in telemetry: one field turns null, a log line
// is written, and the other facts survive.
TEST(ClaudeFacts, MakeupFailureCostsOnlyTheMakeup) {
  Store store;
  store.transcript(uuid(1), cwd_line(store.repo().string()) + assistant(Value(usage(1, 50, 0, 1))));
  ScopedMakeup makeup(throwing_makeup);
  LogCapture log;
  auto facts = session_adapter.get_session_digest(store.repo());
  ASSERT_TRUE(facts);
  EXPECT_TRUE(facts->context_makeup.is_none());
  // Shows that the anchor value is still reported although the makeup built on it failed.
  EXPECT_EQ(facts->first_stable_tokens, 50);
  EXPECT_TRUE(log.has_prefix("context_makeup computation failed"));
}

// --- skills ------------------------------------------------------------------------

Value skill_record(const std::string& slug, const std::string& content) {
  // The part after "skill:" becomes the folder name with "murvel-" in front: "review" ends up in
  // `murvel-review`.
  return Value(
      Dict{{Value("contextType"), Value("skill:" + slug)},
           {Value("content"), Value(content)},
           {Value("metadata"), Value(Dict{{Value("name"), Value(slug)}, {Value("description"), Value("d")}})}});
}

TEST(ClaudeSkills, WritesSkillFoldersBestEffort) {
  TempDir dir;
  // Even an empty list creates the skills folder.
  session_adapter.write_skills(dir.path(), {}, murvel::agent_briefing::skill_writer());
  EXPECT_TRUE(stdfs::is_directory(dir / ".claude/skills"));

  LogCapture log;
  // The unusable slug stands between two good ones, so the plan folder proves that a rejected
  // record does not stop those after it.
  session_adapter.write_skills(
      dir.path(),
      {skill_record("review", "Review well."), skill_record("../evil", "x"), skill_record("plan", "Plan first.")},
      murvel::agent_briefing::skill_writer());
  EXPECT_TRUE(stdfs::is_regular_file(dir / ".claude/skills/murvel-review/SKILL.md"));
  EXPECT_TRUE(stdfs::is_regular_file(dir / ".claude/skills/murvel-plan/SKILL.md"));
  // The place "../evil" would lead to when taken as a path from the skills folder.
  EXPECT_FALSE(stdfs::exists(dir / ".claude/evil"));
  auto before = stdfs::last_write_time(dir / ".claude/skills/murvel-review/SKILL.md");
  // Moves the file's time far into the past, so that a rewrite would show even on a file system
  // with coarse timestamps. The time is then read back to compare against the value as actually
  // stored.
  set_mtime(dir / ".claude/skills/murvel-review/SKILL.md", 100);
  before = stdfs::last_write_time(dir / ".claude/skills/murvel-review/SKILL.md");
  session_adapter.write_skills(dir.path(), {skill_record("review", "Review well.")},
                               murvel::agent_briefing::skill_writer());
  EXPECT_EQ(stdfs::last_write_time(dir / ".claude/skills/murvel-review/SKILL.md"), before)
      << "unchanged file untouched";

  // A file where the folder belongs: logged at debug level, nothing raised.
  TempDir blocked;
  // A regular file named `.claude` makes it impossible to create the skills folder beneath it.
  write_file(blocked / ".claude", "in the way");
  // Drops earlier messages, so the check below can only be met by this failure.
  log.messages.clear();
  EXPECT_NO_THROW(session_adapter.write_skills(blocked.path(), {skill_record("review", "x")},
                                               murvel::agent_briefing::skill_writer()));
  EXPECT_TRUE(log.has_prefix("Skill distribution to Claude Code failed (best-effort)"));
}

}  // namespace
}  // namespace murvel::claude_code
