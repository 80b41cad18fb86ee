/*
 * Checks the Cursor adapter against chat folders built below a temporary home. A session is a
 * folder holding a meta.json, which ties it to a working directory and a time, and a store.db,
 * whose blobs table holds the messages. The first tests cover identity, detection and the choice
 * of a session from meta.json alone. The later ones write real SQLite stores and follow them
 * through telemetry and digest to the reason given when no session can be read.
 */
#include "murvel/agents/cursor.hpp"

#include <gtest/gtest.h>

#include "agents/agent_home.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/sqlite.hpp"

using namespace murvel;
using namespace murvel::agent_test;

namespace {

// ~/.cursor/chats/<hash>/<session>/meta.json
void cursor_meta(const AgentHome& h, const std::string& hash, const std::string& session, const std::string& text) {
  write_file(h.home() / ".cursor" / "chats" / hash / session / "meta.json", text);
}

// stamps is the raw text of further members, such as "updatedAtMs": 3, and is joined on with a
// comma. Left empty, it gives a file with a cwd only.
std::string meta_json(const std::string& cwd, const std::string& stamps) {
  return R"({"cwd": ")" + cwd + "\"" + (stamps.empty() ? "" : ", " + stamps) + "}";
}

}  // namespace

TEST(CursorAdapter, Identity) {
  cursor::CursorAdapter adapter;
  EXPECT_EQ(adapter.name(), "cursor");
  EXPECT_EQ(adapter.provider(), "anysphere");
  // No environment variable names a session, so without a given id the adapter has to search the
  // chat folders.
  EXPECT_TRUE(adapter.session_id_env_vars().empty());
  EXPECT_EQ(json::compact(Value(adapter.session_context_capabilities())),
            R"({"tokens":false,"trace":true,"writes":false,"steps":true,"makeup":false})");
  // The command constant is spliced in unescaped, so this comparison holds only while it has no
  // characters that JSON would escape.
  EXPECT_EQ(
      json::compact(adapter.get_hook_configs()),
      "[{\"type\":\"cursor-hook\",\"event\":\"sessionStart\",\"command\":\"" +
          std::string(cursor::SESSION_START_COMMAND) +
          "\",\"phase\":\"session_start\"},"
          R"({"type":"cursor-hook","event":"stop","command":"murvel loop gate --agent cursor","phase":"stop_gate"}])");
}

TEST(CursorAdapter, Detect) {
  AgentHome h;
  cursor::CursorAdapter adapter;
  EXPECT_FALSE(adapter.detect());
  // An empty value counts as not set.
  ScopedEnv empty("CURSOR_TRACE_ID", "");
  EXPECT_FALSE(adapter.detect());
  ScopedEnv set("CURSOR_TRACE_ID", "t");
  EXPECT_TRUE(adapter.detect());
}

// A session qualifies if its cwd is the repository or a folder above it, and among those the
// latest time wins. A zero update time gives way to the creation time: with 0 and 5 the session
// counts as 5 and beats one without times. Text that is not JSON is skipped, but a text time
// beside a number leaves the lookup without a result.
TEST(CursorAdapter, SessionIdLookup) {
  struct Session {
    std::string hash, id, text;
  };
  struct {
    const char* name;
    std::vector<Session> sessions;  // cwd "REPO" / "PARENT" are replaced
    std::optional<std::string> expected;
  } cases[] = {
      {"newest update wins",
       {{"h1", "s-new", meta_json("REPO", R"("updatedAtMs": 2000)")},
        {"h2", "s-old", meta_json("REPO", R"("updatedAtMs": 1000)")}},
       "s-new"},
      {"created counts when updated is zero",
       {{"h1", "s-none", meta_json("REPO", "")},
        {"h1", "s-created", meta_json("REPO", R"("updatedAtMs": 0, "createdAtMs": 5)")}},
       "s-created"},
      {"parent and trailing slash qualify",
       {{"h1", "s-parent", meta_json("PARENT/", R"("updatedAtMs": 3)")}},
       "s-parent"},
      {"root qualifies", {{"h1", "s-root", meta_json("/", R"("updatedAtMs": 3)")}}, "s-root"},
      {"subfolder and prefix sibling do not",
       {{"h1", "s-sub", meta_json("REPO/src", R"("updatedAtMs": 9)")},
        {"h1", "s-sib", meta_json("PARENT/pro", R"("updatedAtMs": 9)")}},
       std::nullopt},
      {"bad files are skipped",
       {{"h1", "s-bad", "{not json"},
        {"h1", "s-num", R"({"cwd": 5, "updatedAtMs": 9})"},
        {"h1", "s-ok", meta_json("REPO", R"("updatedAtMs": 1)")}},
       "s-ok"},
      {"a list ends the lookup", {{"h1", "s-list", "[1]"}}, std::nullopt},
      {"text and number stamps cannot be ordered",
       {{"h1", "s-a", meta_json("REPO", R"("updatedAtMs": "9")")},
        {"h2", "s-b", meta_json("REPO", R"("updatedAtMs": 5)")}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    AgentHome h;
    cursor::CursorAdapter adapter;
    // Runs before any chat folder exists: a missing store gives no session and no error.
    EXPECT_EQ(adapter.get_session_id(h.repo()), std::nullopt) << "no store";
    for (const auto& s : c.sessions) {
      std::string text = s.text;
      // Replaces only the first match, so each placeholder may appear once in a text.
      auto put = [&](const std::string& from, const std::string& to) {
        if (auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
      };
      put("REPO", h.repo().string());
      put("PARENT", h.home().string());
      cursor_meta(h, s.hash, s.id, text);
    }
    // A session folder without meta.json must not disturb the lookup, so each case gets one.
    stdfs::create_directories(h.home() / ".cursor" / "chats" / "h1" / "no-meta");
    EXPECT_EQ(adapter.get_session_id(h.repo()), c.expected) << c.name;
  }
}

namespace {

constexpr const char* kId = "0badc0de-0000-4000-8000-00000000000a";

// A row of the blobs table: a blob, a text value or a null.
struct Row {
  // The kind decides how the value is bound, and so its storage type in SQLite. The reader makes a
  // difference: the same JSON counts as a blob but not as text.
  enum Kind { Blob, Text, Null } kind;
  std::string data;
};

// blocks is the inside of the content array, so callers put the commas between blocks themselves.
Row message(const std::string& blocks) { return {Row::Blob, R"({"role":"assistant","content":[)" + blocks + "]}"}; }
std::string call(const std::string& name) { return R"({"type":"tool-call","toolName":")" + name + R"("})"; }

// A Cursor session with meta.json and a store.db built by SQLite itself.
stdfs::path make_store(const AgentHome& h, const std::string& id, const std::vector<Row>& rows,
                       const std::string& cwd = "") {
  // Each store goes under the same hash folder, so stores in one home differ only by id.
  const stdfs::path dir = h.home() / ".cursor" / "chats" / "hash1" / id;
  stdfs::create_directories(dir);
  write_file(dir / "meta.json", meta_json(cwd.empty() ? h.repo().string() : cwd, R"("updatedAtMs": 7)"));
  auto db = sqlite::Database::open_read_write(dir / "store.db");
  db.exec("CREATE TABLE blobs (id TEXT PRIMARY KEY, data BLOB); CREATE TABLE meta (key TEXT, value TEXT);");
  // One transaction for all rows. Otherwise SQLite would commit each insert by itself, which is
  // slow for the 20000 rows of the limit test.
  db.exec("BEGIN");
  auto insert = db.prepare("INSERT INTO blobs (id, data) VALUES (?, ?)");
  int n = 0;
  for (const auto& row : rows) {
    // The running number keeps the primary key unique even when rows hold equal data.
    insert.bind_text(1, "b" + std::to_string(n++));
    if (row.kind == Row::Blob) insert.bind_blob(2, row.data);
    if (row.kind == Row::Text) insert.bind_text(2, row.data);
    if (row.kind == Row::Null) insert.bind_null(2);
    insert.run();
  }
  db.exec("COMMIT");
  return dir / "store.db";
}

}  // namespace

TEST(CursorStore, TelemetryAndFacts) {
  AgentHome h;
  // Only tool-call blocks with a non-empty text name count, so the tool-result and the empty,
  // missing and numeric names drop out. Hidden is missed because its blob starts with a space and
  // not with the JSON object. The binary row gives its length, 14, because a plain C string would
  // end at the zero byte, and its literal is split so that the b of "binary" is not read as part
  // of the hex escape.
  make_store(h, kId,
             {message(call("Read") + R"(,{"type":"tool-result","toolName":"Read"},)" + call("Shell") +
                      R"(,{"type":"text","text":"hi"})"),
              message(call("") + R"(,{"type":"tool-call"},{"type":"tool-call","toolName":5},)" + call("Skill") + "," +
                      call("mcp__murvel__get_context")),
              {Row::Blob, " " + message(call("Hidden")).data},
              {Row::Text, message(call("AsText")).data},
              {Row::Null, ""},
              {Row::Blob, std::string("\x00\x01"
                                      "binary index",
                                      14)},
              {Row::Blob,
               std::string(R"({"role":"user","content":[{"type":"tool-call","toolName":"Bad)") + "\xff" + R"("}]})"},
              {Row::Blob, R"({"content":"not a list"})"}});
  cursor::CursorAdapter adapter;
  // Runs once with the id and once without. Both must find the same session, and only
  // session_id_match tells them apart.
  for (const std::optional<std::string>& id : {std::optional<std::string>(kId), std::optional<std::string>()}) {
    auto telemetry = adapter.get_telemetry_for_session(h.repo(), id);
    ASSERT_TRUE(telemetry) << id.value_or("none");
    Dict d = telemetry->to_dict();
    // Bad was called in a user message, so the role does not matter. Its invalid byte is replaced
    // by U+FFFD.
    EXPECT_EQ(json::compact(*d.get("tool_breakdown")),
              "{\"Read\":1,\"Shell\":1,\"Skill\":1,\"murvel:mcp:get_context\":1,\"Bad\\ufffd\":1}");
    EXPECT_TRUE(d.get("tokens")->is_none());
    EXPECT_TRUE(d.get("murvel_tool_usage")->is_none());
    // Complete although there are no token counts: the store was read to its end.
    EXPECT_EQ(d.get("completeness")->as_str(), "complete");
    EXPECT_EQ(d.get("session_id_match")->as_str(), id ? "explicit" : "heuristic");
  }
  auto facts = adapter.get_session_digest(h.repo());
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->session_id, kId);  // looked up again
  EXPECT_TRUE(facts->trace_supported);
  std::vector<std::string> tools;
  for (const Value& row : facts->trace) tools.push_back(row.as_dict().get("tool")->as_str());
  // The rows keep the order of the calls, and the MCP tool appears under murvel.
  EXPECT_EQ(tools, (std::vector<std::string>{"Read", "Shell", "Skill", "murvel", "Bad\xef\xbf\xbd"}));
  EXPECT_FALSE(facts->steps.empty());
  EXPECT_TRUE(facts->written_files.empty());
  EXPECT_TRUE(facts->tokens.is_none());
}

// A readable store without tool calls gives no telemetry, but it still gives a digest, with an
// empty trace that is marked as not supported.
TEST(CursorStore, SessionWithoutToolCalls) {
  AgentHome h;
  make_store(h, kId, {{Row::Blob, R"({"role":"user","content":[{"type":"text","text":"hi"}]})"}});
  cursor::CursorAdapter adapter;
  EXPECT_FALSE(adapter.get_telemetry_for_session(h.repo(), std::string(kId)));
  auto facts = adapter.get_session_digest(h.repo(), std::string(kId));
  ASSERT_TRUE(facts);
  EXPECT_TRUE(facts->trace.empty());
  EXPECT_FALSE(facts->trace_supported);
}

// The filler rows and Last fill the limit exactly, which still counts as complete. One more row is
// not read, so Beyond is missing from the counts, and that alone turns the result partial and logs
// the truncation.
TEST(CursorStore, RowLimitMakesTelemetryPartial) {
  for (std::size_t extra : {0, 1}) {
    AgentHome h;
    // The fillers hold no tool call, yet each uses up one row of the limit.
    std::vector<Row> rows(cursor::MAX_BLOB_ROWS - 1, Row{Row::Blob, "{}"});
    rows.push_back(message(call("Last")));
    for (std::size_t i = 0; i < extra; ++i) rows.push_back(message(call("Beyond")));
    make_store(h, kId, rows);
    DebugLines debug(cursor::LOGGER_NAME);
    auto telemetry = cursor::CursorAdapter().get_telemetry_for_session(h.repo(), std::string(kId));
    ASSERT_TRUE(telemetry);
    EXPECT_EQ(json::compact(telemetry->tool_breakdown), R"({"Last":1})");
    EXPECT_EQ(telemetry->completeness, extra ? "partial" : "complete");
    EXPECT_EQ(debug.has_prefix("Cursor store.db blob scan truncated at 20000 rows"), extra == 1);
  }
}

// Each case must fail in both digest and telemetry. An id that is no UUID, the empty one included,
// is refused with a debug line, while a well-formed id that matches nothing is not. An upper-case
// id is accepted: its junk store is reached, so the reason is parse-error.
TEST(CursorStore, FailureReasons) {
  struct {
    const char* name;
    bool chats;
    std::optional<std::string> id;
    const char* store;  // "db", "junk", "outside" or "" for none
    const char* reason;
    bool rejected;  // the id is refused with a debug line
  } cases[] = {
      {"no chats root", false, kId, "", "store-missing", false},
      {"not a uuid", true, "not-a-uuid", "", "session-missing", true},
      {"empty id", true, "", "", "session-missing", true},
      {"no store for the id", true, "0badc0de-0000-4000-8000-0000000000ff", "db", "session-missing", false},
      {"no session of the repository", true, std::nullopt, "", "session-missing", false},
      {"not a database", true, kId, "junk", "parse-error", false},
      {"upper-case id", true, "0BADC0DE-0000-4000-8000-00000000000A", "upper", "parse-error", false},
      {"store linked from outside the home", true, kId, "outside", "session-missing", false},
  };
  for (const auto& c : cases) {
    AgentHome h;
    if (c.chats) stdfs::create_directories(h.home() / ".cursor" / "chats");
    std::string store = c.store;
    if (store == "db") make_store(h, kId, {message(call("Read"))});
    if (store == "junk" || store == "upper") {
      // The folder takes the id exactly as the case spells it, so the upper-case id meets a folder
      // of the same spelling.
      std::string id = store == "upper" ? *c.id : kId;
      write_file(h.home() / ".cursor" / "chats" / "hash1" / id / "store.db", "this is not a database, just text");
    }
    if (store == "outside") {
      // Builds a valid store, moves it out of the home and links it back under kId. The content is
      // readable, so only its place outside the home can be the reason for the failure.
      stdfs::path real = make_store(h, "elsewhere", {message(call("Read"))});
      stdfs::path moved = h.outside() / "store.db";
      stdfs::rename(real, moved);
      stdfs::create_directories(h.home() / ".cursor" / "chats" / "hash1" / kId);
      stdfs::create_symlink(moved, h.home() / ".cursor" / "chats" / "hash1" / kId / "store.db");
    }
    cursor::CursorAdapter adapter;
    // Created anew for each case, so a rejection logged by an earlier case cannot satisfy a later
    // one.
    DebugLines debug(cursor::LOGGER_NAME);
    EXPECT_FALSE(adapter.get_session_digest(h.repo(), c.id)) << c.name;
    EXPECT_FALSE(adapter.get_telemetry_for_session(h.repo(), c.id)) << c.name;
    EXPECT_EQ(adapter.session_digest_failure_reason(h.repo(), c.id), c.reason) << c.name;
    EXPECT_EQ(debug.has_prefix("Rejecting non-UUID cursor session_id: '"), c.rejected) << c.name;
  }
}

TEST(CursorStore, AListedFolderNameIsCheckedLikeAGivenId) {
  AgentHome h;
  make_store(h, "..", {message(call("Read"))});  // lands in hash1/.. = chats/
  // This folder carries the repository's cwd, so the lookup without an id can come upon it, but
  // its name x is no UUID. The result is a missing session and not a parse error.
  write_file(h.home() / ".cursor" / "chats" / "hash1" / "x" / "meta.json", meta_json(h.repo().string(), ""));
  EXPECT_EQ(cursor::CursorAdapter().session_digest_failure_reason(h.repo(), std::nullopt), "session-missing");
}
