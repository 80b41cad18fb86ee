/*
 * Runs the Gemini CLI adapter against throwaway homes and repositories and checks what it reports,
 * reads and writes. Session data is reached by two separate routes: an id taken from the telemetry
 * outfile that GEMINI_TELEMETRY_OUTFILE names, and a digest taken from chat files under
 * .gemini/tmp in the home. The tests place files, links and variables first and call the adapter
 * afterwards, so the order of the setup lines decides what each call sees. Expected values are
 * often compact JSON text, which pins key order as well as content.
 */
#include "murvel/agents/gemini.hpp"

#include <gtest/gtest.h>

#include "agents/agent_home.hpp"
#include "murvel/core/json.hpp"
#include "murvel/hooks/agent_briefing.hpp"

using namespace murvel;
using namespace murvel::agent_test;
using gemini::GeminiAdapter;

TEST(GeminiAdapter, IdentityAndRows) {
  GeminiAdapter adapter;
  EXPECT_EQ(adapter.name(), "gemini-cli");
  EXPECT_EQ(adapter.provider(), "google");
  EXPECT_EQ(json::compact(Value(adapter.session_context_capabilities())),
            R"({"tokens":false,"trace":false,"writes":false,"steps":false,"makeup":false})");
  // The whole text is compared, so the order of the rows matters too. Both rows hang on
  // SessionStart and are told apart by their phase.
  EXPECT_EQ(
      json::compact(adapter.get_hook_configs()),
      R"([{"type":"gemini-hook","event":"SessionStart","matcher":"","command":"murvel rules context --phase session_start --event SessionStart --agent gemini-cli","phase":"session_start"},)"
      R"({"type":"gemini-hook","event":"SessionStart","matcher":"","command":"murvel loop status --brief --from-hook --agent gemini-cli","phase":"loop_status"}])");
}

TEST(GeminiAdapter, Detect) {
  AgentHome h;
  GeminiAdapter adapter;
  stdfs::path deep = h.outside() / "a" / "b" / "c";
  stdfs::create_directories(deep);
  // The working directory is a/b/c while the settings file appears later in a, two levels up. The
  // last check can therefore pass only if detection walks up through the parent folders.
  murvel::testing::ScopedCwd cwd(deep);
  EXPECT_FALSE(adapter.detect());
  {
    // The two variables are set together, so this shows that the pair is enough, not which of them
    // decides. The inner block drops both before the file checks, which would otherwise be true
    // whatever the files were.
    ScopedEnv key("GEMINI_API_KEY", "");
    ScopedEnv outfile("GEMINI_TELEMETRY_OUTFILE", "/x");
    EXPECT_TRUE(adapter.detect());
  }
  stdfs::create_directories(h.outside() / "a" / ".gemini" / "settings.json");  // a folder, not a file
  EXPECT_FALSE(adapter.detect());
  // The folder has to go first, because a regular file cannot be written at a path that a
  // directory occupies.
  stdfs::remove(h.outside() / "a" / ".gemini" / "settings.json");
  write_file(h.outside() / "a" / ".gemini" / "settings.json", "{}");
  EXPECT_TRUE(adapter.detect());
}

TEST(GeminiAdapter, DetectInARemovedWorkingDirectory) {
  AgentHome h;
  stdfs::path gone = h.outside() / "gone";
  stdfs::create_directories(gone);
  murvel::testing::ScopedCwd cwd(gone);
  // On POSIX the process keeps running inside the deleted folder, but asking for the current path
  // now fails. Detection has to turn that failure into a plain false instead of letting an
  // exception out.
  stdfs::remove(gone);
  EXPECT_FALSE(GeminiAdapter().detect());
}

TEST(GeminiAdapter, OutfileMustLieUnderTheHome) {
  AgentHome h;
  // The sibling's path starts with the very text of the home path: a home of /t/home gives
  // /t/home-alice. A bare string prefix test would accept it, so the comparison must respect whole
  // path components.
  stdfs::path sibling = h.home().string() + "-alice";
  stdfs::create_directories(sibling);
  write_file(h.outside() / "log.json", "{}");
  write_file(h.home() / "log.json", "{}");
  // The two links cross the border in opposite directions. The one inside the home points out and
  // is refused, the one outside points in and is accepted, so the verdict follows the resolved
  // target and not the place of the link.
  stdfs::create_symlink(h.outside() / "log.json", h.home() / "out-link.json");
  stdfs::create_symlink(h.home() / "log.json", h.outside() / "in-link.json");
  struct {
    stdfs::path path;
    bool ok;
  } cases[] = {
      {h.home(), true},
      {h.home() / "log.json", true},
      {sibling / "x", false},
      {h.home() / "out-link.json", false},
      {h.outside() / "in-link.json", true},
  };
  for (const auto& c : cases) EXPECT_EQ(GeminiAdapter::validate_outfile_path(c.path), c.ok) << c.path;
}

TEST(GeminiAdapter, WriteSkillsStaysInItsFolder) {
  AgentHome h;
  GeminiAdapter adapter;
  List skills;
  skills.push_back(json::parse(
      R"({"contextType":"skill","content":"Body","metadata":{"slug":"lint","name":"Lint"},"source":"project"})"));
  // The slug "lint" becomes the folder murvel-lint, and the skill text goes into SKILL.md inside
  // it.
  adapter.write_skills(h.repo(), skills, murvel::agent_briefing::skill_writer());
  EXPECT_TRUE(stdfs::is_regular_file(h.repo() / ".gemini" / "skills" / "murvel-lint" / "SKILL.md"));
  EXPECT_FALSE(stdfs::exists(h.repo() / ".agents"));

  // A repository that ships .gemini as a link to a folder elsewhere: nothing
  // is written there, and nothing is raised.
  AgentHome other;
  // The link leads to the outside folder, so a writer that followed it would create
  // outside/skills, which is the path checked below.
  stdfs::create_directory_symlink(other.outside(), other.repo() / ".gemini");
  DebugLines debug(gemini::LOGGER_NAME);
  adapter.write_skills(other.repo(), skills, murvel::agent_briefing::skill_writer());
  EXPECT_FALSE(stdfs::exists(other.outside() / "skills"));
  EXPECT_TRUE(debug.has_prefix("Skill distribution to Gemini CLI failed (best-effort)"));
}

namespace {

// Indenting spreads one record over several lines, so a reader that took the outfile line by line
// would fail on these inputs.
std::string pretty(const std::string& compact_json) { return json::indented(json::parse(compact_json), 2) + "\n"; }

}  // namespace

// A complete value is consumed whole: [{"x":1}] is dropped together with the object inside it. A
// record that never closes fails at its own brace, and the scan then resumes further in, so
// {"r":{"x":1},"s":{"y":2} still yields {"x":1} and {"y":2}.
TEST(GeminiOutfile, ConcatenatedObjects) {
  // Strictness is uneven on purpose in these rows. A trailing comma, an unknown escape, a raw
  // control character or a leading zero as in 01 loses the whole object, while NaN and -Infinity
  // are accepted and 1e5 comes back as the float 100000.0.
  struct {
    const char* name;
    std::string text;
    std::vector<std::string> objects;  // compact forms
  } cases[] = {
      {"pretty records and blank lines",
       pretty(R"({"a":1})") + "\n\n" + pretty(R"({"b":[1,{"c":2}]})"),
       {R"({"a":1})", R"({"b":[1,{"c":2}]})"}},
      {"two on one line, other values dropped", R"({"a":1}{"b":2} [3] "s" 4 null)", {R"({"a":1})", R"({"b":2})"}},
      {"stray letters between", R"({"a":1} garbage here {"b":2})", {R"({"a":1})", R"({"b":2})"}},
      {"cut-off record yields its nested objects",
       R"({"a":1} {"r":{"x":1},"s":{"y":2})",
       {R"({"a":1})", R"({"x":1})", R"({"y":2})"}},
      {"an array's objects stay inside it", R"([{"x":1}] {"y":2})", {R"({"y":2})"}},
      {"broken escapes and control characters",
       "{\"a\":\"\\q\"}\n{\"b\":\"\x01\"}\n{\"c\":\"\\u00e9\"}",
       {R"({"c":"\u00e9"})"}},
      {"trailing commas refused", R"({"a":1,} [1,] {"b":2})", {R"({"b":2})"}},
      {"non-standard numbers",
       R"({"n":NaN,"i":-Infinity,"e":1e5,"z":0} {"d":01})",
       {R"({"n":NaN,"i":-Infinity,"e":100000.0,"z":0})"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const Value& v : gemini::parse_concatenated_objects(c.text)) got.push_back(json::compact(v));
    EXPECT_EQ(got, c.objects) << c.name;
  }
}

TEST(GeminiOutfile, PathologicalInputEndsQuickly) {
  // Deep unterminated nesting: every start position fails deep inside; the
  // work budget stops the scan long before it turns quadratic.
  std::string text = std::string(2'000'000, '[') + R"({"late":1})";
  // Either outcome is accepted: the scan may give up before the late object, giving 0, or still
  // reach it, giving 1.
  EXPECT_LE(gemini::parse_concatenated_objects(text).size(), 1u);
  // Here each brace is followed by another brace where a key should stand, so no object can ever
  // be completed.
  std::string braces(2'000'000, '{');
  EXPECT_TRUE(gemini::parse_concatenated_objects(braces).empty());
}

// The first record with a usable id wins, and within a record the resource attributes come before
// the record's own. An empty id is passed over and the number 12345 becomes text, but a resource
// that is a list ends the search, so the "D" in the record after it is not returned.
TEST(GeminiSession, IdFromTheOutfile) {
  struct {
    const char* name;
    std::string content;
    std::optional<std::string> id;
  } cases[] = {
      {"resource attribute of the second record",
       pretty(R"({"resource":{"attributes":{"service.name":"gemini"}},"attributes":{}})") +
           pretty(R"({"resource":{"attributes":{"session.id":"A"}}})") + pretty(R"({"attributes":{"session.id":"B"}})"),
       "A"},
      {"resource before the record's own",
       pretty(R"({"resource":{"attributes":{"session.id":"A"}},"attributes":{"session.id":"B"}})"), "A"},
      {"empty id skipped",
       pretty(R"({"attributes":{"session.id":""}})") + pretty(R"({"attributes":{"session.id":"B"}})"), "B"},
      {"a number in text form", pretty(R"({"attributes":{"session.id":12345}})"), "12345"},
      {"garbage and a cut-off tail", "xx " + pretty(R"({"attributes":{"session.id":"C"}})") + R"({"attributes":{"sess)",
       "C"},
      {"resource that is not a mapping stops the scan",
       pretty(R"({"resource":[1]})") + pretty(R"({"attributes":{"session.id":"D"}})"), std::nullopt},
      {"nothing", pretty(R"({"x":1})"), std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case gets its own home and variable, so no outfile from an earlier row can supply the
    // id.
    AgentHome h;
    write_file(h.home() / "otel.json", c.content);
    ScopedEnv outfile("GEMINI_TELEMETRY_OUTFILE", (h.home() / "otel.json").string());
    EXPECT_EQ(GeminiAdapter().get_session_id(h.repo()), c.id) << c.name;
  }
}

TEST(GeminiSession, OutfileGuards) {
  AgentHome h;
  GeminiAdapter adapter;
  DebugLines debug(gemini::LOGGER_NAME);
  EXPECT_EQ(adapter.get_session_id(h.repo()), std::nullopt);  // unset
  // Each later ScopedEnv in this test overrides the one before it and stays in force until the
  // test ends. An empty value behaves like an unset one.
  ScopedEnv empty("GEMINI_TELEMETRY_OUTFILE", "");
  EXPECT_EQ(adapter.get_session_id(h.repo()), std::nullopt);
  // This must come before the cases below, since those are expected to log.
  EXPECT_TRUE(debug.lines.empty());

  const std::string record = R"({"attributes":{"session.id":"S"}})";
  write_file(h.outside() / "otel.json", record);
  // The linked record is valid and holds the id "S", so an empty result can only come from where
  // the file lies, not from its content.
  stdfs::create_symlink(h.outside() / "otel.json", h.home() / "link.json");
  ScopedEnv linked("GEMINI_TELEMETRY_OUTFILE", (h.home() / "link.json").string());
  EXPECT_EQ(adapter.get_session_id(h.repo()), std::nullopt);
  EXPECT_TRUE(debug.has_prefix("Gemini telemetry outfile outside home directory: "));

  // Exactly the ceiling is read; one byte more is refused.
  std::string at_cap = record + std::string(gemini::MAX_FILE_BYTES - record.size(), ' ');
  write_file(h.home() / "big.json", at_cap);
  ScopedEnv big("GEMINI_TELEMETRY_OUTFILE", (h.home() / "big.json").string());
  EXPECT_EQ(adapter.get_session_id(h.repo()), "S");
  write_file(h.home() / "big.json", at_cap + " ");
  EXPECT_EQ(adapter.get_session_id(h.repo()), std::nullopt);
  EXPECT_TRUE(debug.has_prefix("Gemini telemetry outfile exceeds 50 MB ceiling"));
}

namespace {

// ~/.gemini/tmp/<project>/.project_root and chats/<file>.
void project(const AgentHome& h, const std::string& name, const std::string& root) {
  // The root is written with two leading spaces and a newline, so it matches the repository path
  // only if the reader trims it.
  write_file(h.home() / ".gemini" / "tmp" / name / ".project_root", "  " + root + "\n");
}
void chat(const AgentHome& h, const std::string& project_name, const std::string& file, const std::string& text) {
  write_file(h.home() / ".gemini" / "tmp" / project_name / "chats" / file, text);
}

}  // namespace

// The digest looks up a chat file by id and gives facts or nothing. The failure reason is a second
// call that explains an empty digest, so both must agree on which file they find.
TEST(GeminiSession, ChatFilesFactsAndReasons) {
  struct {
    const char* name;
    std::optional<std::string> id;
    bool facts;
    const char* reason;
  } cases[] = {
      {"found in the second covering project", "sess-1", true, nullptr},
      {"messages not a list", "sess-2", false, "parse-error"},
      {"named with the id but not JSON", "sess-3", false, "parse-error"},
      {"case differs", "SESS-1", false, "session-missing"},
      {"only in a project that does not cover the repository", "sess-4", false, "session-missing"},
      {"chat file linked from outside the home", "sess-5", false, "session-missing"},
      {"unsafe id", "../sess-1", false, "session-missing"},
      {"no id", std::nullopt, false, "session-missing"},
  };
  AgentHome h;
  // A project covers the repository when its root is the repository or a folder above it. The
  // roots of p-sub and p-other are neither, so sess-4 counts as missing although both hold a
  // well-formed chat for it.
  project(h, "p-parent", h.home().string());
  project(h, "p-exact", h.repo().string());
  project(h, "p-sub", (h.repo() / "src").string());
  project(h, "p-other", "/somewhere/else");
  chat(h, "p-parent", "session-a.json", R"({"sessionId":"other","messages":[]})");
  chat(h, "p-exact", "session-b.json", R"({"sessionId":"sess-1","messages":[]})");
  chat(h, "p-exact", "session-c.json", R"({"sessionId":"sess-2","messages":{}})");
  // The content cannot be parsed, so only the file name ties it to sess-3. That tie is what makes
  // the reason parse-error instead of session-missing.
  chat(h, "p-exact", "session-sess-3.json", "{not json");
  chat(h, "p-sub", "session-d.json", R"({"sessionId":"sess-4","messages":[]})");
  chat(h, "p-other", "session-e.json", R"({"sessionId":"sess-4","messages":[]})");
  write_file(h.outside() / "chat.json", R"({"sessionId":"sess-5","messages":[]})");
  // The link sits in a covering project and its target is well formed, which leaves the target's
  // place outside the home as the ground for ignoring it.
  stdfs::create_symlink(h.outside() / "chat.json",
                        h.home() / ".gemini" / "tmp" / "p-exact" / "chats" / "session-f.json");

  GeminiAdapter adapter;
  for (const auto& c : cases) {
    auto facts = adapter.get_session_digest(h.repo(), c.id);
    EXPECT_EQ(facts.has_value(), c.facts) << c.name;
    if (facts) {
      EXPECT_EQ(facts->session_id, c.id);
      EXPECT_FALSE(facts->trace_supported);
      EXPECT_TRUE(facts->tokens.is_none());
      EXPECT_EQ(json::compact(Value(facts->context_window)), R"({"used":null,"window":null})");
    } else {
      // The found case has a null reason and never gets here, so the null is not compared.
      EXPECT_EQ(adapter.session_digest_failure_reason(h.repo(), c.id), c.reason) << c.name;
    }
  }
  // 128 characters is the longest id the pattern allows, so this one passes the id check and fails
  // only in the lookup.
  EXPECT_EQ(adapter.chat_path(h.repo(), std::string(128, 'a')), std::nullopt);  // valid but unknown
  // Nothing was written to this home, so there is no chat store at all. That is reported
  // differently from a store that lacks the id.
  AgentHome empty;
  EXPECT_EQ(adapter.session_digest_failure_reason(empty.repo(), "sess-1"), "store-missing");
}

TEST(GeminiSession, SessionIdPattern) {
  // Dots, underscores and hyphens are accepted after the first character but not as the first.
  // Refusing the slash keeps an id from naming another folder.
  for (const char* ok : {"a", "0.b_c-d", "Z9"}) EXPECT_TRUE(gemini::is_chat_session_id(ok)) << ok;
  for (const char* bad : {"", "-a", "a/b", ".a", "a b"}) EXPECT_FALSE(gemini::is_chat_session_id(bad)) << bad;
  EXPECT_TRUE(gemini::is_chat_session_id(std::string(128, 'x')));
  EXPECT_FALSE(gemini::is_chat_session_id(std::string(129, 'x')));
}
