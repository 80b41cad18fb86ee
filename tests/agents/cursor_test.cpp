#include "murvel/agents/cursor.hpp"

#include <gtest/gtest.h>

#include "agents/agent_home.hpp"
#include "murvel/core/json.hpp"

using namespace murvel;
using namespace murvel::agent_test;

namespace {

// ~/.cursor/chats/<hash>/<session>/meta.json
void meta(const AgentHome& h, const std::string& hash, const std::string& session, const std::string& text) {
  write_file(h.home() / ".cursor" / "chats" / hash / session / "meta.json", text);
}

std::string meta_json(const std::string& cwd, const std::string& stamps) {
  return R"({"cwd": ")" + cwd + "\"" + (stamps.empty() ? "" : ", " + stamps) + "}";
}

}  // namespace

TEST(CursorAdapter, Identity) {
  cursor::CursorAdapter adapter;
  EXPECT_EQ(adapter.name(), "cursor");
  EXPECT_EQ(adapter.provider(), "anysphere");
  EXPECT_TRUE(adapter.session_id_env_vars().empty());
  EXPECT_EQ(json::compact(Value(adapter.session_context_capabilities())),
            R"({"tokens":false,"trace":true,"writes":false,"steps":true,"makeup":false})");
  EXPECT_EQ(json::compact(adapter.get_hook_configs()),
            "[{\"type\":\"cursor-hook\",\"event\":\"sessionStart\",\"command\":\"" +
                std::string(cursor::SESSION_START_COMMAND) +
                "\",\"phase\":\"session_start\"},"
                R"({"type":"cursor-hook","event":"stop","command":"murvel loop gate --agent cursor","phase":"stop_gate"}])");
}

TEST(CursorAdapter, Detect) {
  AgentHome h;
  cursor::CursorAdapter adapter;
  EXPECT_FALSE(adapter.detect());
  ScopedEnv empty("CURSOR_TRACE_ID", "");
  EXPECT_FALSE(adapter.detect());
  ScopedEnv set("CURSOR_TRACE_ID", "t");
  EXPECT_TRUE(adapter.detect());
}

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
       {{"h1", "s-none", meta_json("REPO", "")}, {"h1", "s-created", meta_json("REPO", R"("updatedAtMs": 0, "createdAtMs": 5)")}},
       "s-created"},
      {"parent and trailing slash qualify",
       {{"h1", "s-parent", meta_json("PARENT/", R"("updatedAtMs": 3)")}}, "s-parent"},
      {"root qualifies", {{"h1", "s-root", meta_json("/", R"("updatedAtMs": 3)")}}, "s-root"},
      {"subfolder and prefix sibling do not",
       {{"h1", "s-sub", meta_json("REPO/src", R"("updatedAtMs": 9)")},
        {"h1", "s-sib", meta_json("PARENT/pro", R"("updatedAtMs": 9)")}},
       std::nullopt},
      {"bad files are skipped",
       {{"h1", "s-bad", "{not json"}, {"h1", "s-num", R"({"cwd": 5, "updatedAtMs": 9})"},
        {"h1", "s-ok", meta_json("REPO", R"("updatedAtMs": 1)")}},
       "s-ok"},
      {"a list ends the lookup", {{"h1", "s-list", "[1]"}}, std::nullopt},
      {"text and number stamps cannot be ordered",
       {{"h1", "s-a", meta_json("REPO", R"("updatedAtMs": "9")")}, {"h2", "s-b", meta_json("REPO", R"("updatedAtMs": 5)")}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    AgentHome h;
    cursor::CursorAdapter adapter;
    EXPECT_EQ(adapter.get_session_id(h.repo()), std::nullopt) << "no store";
    for (const auto& s : c.sessions) {
      std::string text = s.text;
      auto put = [&](const std::string& from, const std::string& to) {
        if (auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
      };
      put("REPO", h.repo().string());
      put("PARENT", h.home().string());
      meta(h, s.hash, s.id, text);
    }
    stdfs::create_directories(h.home() / ".cursor" / "chats" / "h1" / "no-meta");
    EXPECT_EQ(adapter.get_session_id(h.repo()), c.expected) << c.name;
  }
}
