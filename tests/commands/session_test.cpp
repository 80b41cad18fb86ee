/*
 * Exercises the session subcommands context, ids, list, status and show in two ways. Some tests
 * write agent stores, ledgers or archives under temporary directories, run the binary through
 * run_murvel and check its output and exit code. Others swap in a FakeAdapter through FakeRegistry
 * and call the functions behind the commands directly, because the swapped registry lives in this
 * process and does not reach the binary. Much of the expected text is whole JSON lines, so key
 * order, nulls and the final newline are part of what is tested.
 */
#include "murvel/commands/session.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "agents/agent_home.hpp"
#include "murvel/agents/claude_code.hpp"
#include "murvel/agents/registry.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/sha256.hpp"
#include "murvel/core/sqlite.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/services/ledger_chain.hpp"
#include "murvel/services/loop.hpp"
#include "support/testing.hpp"

using namespace murvel;
using namespace murvel::agent_test;
using murvel::testing::run_murvel;
using murvel::testing::RunOptions;

namespace {

// The two ids differ in their last two characters alone, so a lookup that compares a prefix would
// take one session for the other.
constexpr const char* kUuid = "0badc0de-0000-4000-8000-00000000000a";
constexpr const char* kOtherUuid = "0badc0de-0000-4000-8000-0000000000ff";

// Asks the adapter in this process for its capabilities, so the matrix checks that the command
// passes them on, not which values they have. The adapter is dereferenced at once: give it a
// canonical name that the registry knows.
std::string caps_of(const std::string& agent) {
  return json::compact(Value(agents::registry::get_adapter_by_name(agent)->session_context_capabilities()));
}

// Builds the complete line expected when there are no facts. caps is JSON already and goes in
// unquoted; status and reason are put between quotes without escaping, so they must be plain text.
std::string unavailable(const std::string& caps, const std::string& status, const std::string& reason) {
  return R"({"version":2,"status":")" + status + R"(","capabilities":)" + caps + R"(,"facts":null,"reason":")" +
         reason + "\"}\n";
}

// ---- fixture stores, one writer per agent -------------------------------------------

void claude_session(const AgentHome& h, const std::string& id, const std::string& body) {
  // The directory name comes from the adapter's own project_key, so the fixture follows the
  // adapter if the rule for turning a path into a name changes.
  write_file(h.home() / ".claude" / "projects" / claude_code::detail::project_key(h.repo().string()) / (id + ".jsonl"),
             body);
}
std::string claude_found(const AgentHome& h) {
  // Two records: a user line that ties the session to the repository through cwd, and an assistant
  // line with a model, token usage and one Bash call for the digest to work on.
  return R"({"type":"user","cwd":")" + h.repo().string() + "\"}\n" +
         R"({"type":"assistant","message":{"model":"claude-opus-4-7","usage":{"input_tokens":3,"output_tokens":7},"content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"pytest -q"}}]}})" +
         "\n";
}

void codex_rollout(const AgentHome& h, const std::string& id, const std::string& cwd) {
  write_file(
      h.home() / ".codex" / "sessions" / "2026" / "01" / "02" / ("rollout-2026-01-02T10-00-00-" + id + ".jsonl"),
      R"({"timestamp":"2026-01-02T10:00:00Z","type":"session_meta","payload":{"id":")" + id + R"(","cwd":")" + cwd +
          "\"}}\n" +
          R"({"timestamp":"2026-01-02T10:00:01Z","type":"response_item","payload":{"type":"function_call","name":"exec_command","call_id":"c1","arguments":"{\"cmd\":\"ls \u00e9\"}"}})" +
          "\n");
}

void gemini_chat(const AgentHome& h, const std::string& file, const std::string& text) {
  // The .project_root file records which repository the p1 directory belongs to; the directory
  // name itself says nothing about it.
  write_file(h.home() / ".gemini" / "tmp" / "p1" / ".project_root", h.repo().string() + "\n");
  // The caller picks the file name because it can matter: in the parse error case the content is
  // unreadable, and the name session-sess-1.json is the one place where the id appears.
  write_file(h.home() / ".gemini" / "tmp" / "p1" / "chats" / file, text);
}

// With valid false, meta.json is still correct and store.db is plain text. The session can thus be
// located, and the failure comes from reading the database.
void cursor_store(const AgentHome& h, const std::string& id, bool valid) {
  const stdfs::path dir = h.home() / ".cursor" / "chats" / "hash1" / id;
  stdfs::create_directories(dir);
  write_file(dir / "meta.json", R"({"cwd": ")" + h.repo().string() + R"(", "updatedAtMs": 7})");
  if (!valid) {
    write_file(dir / "store.db", "this is not a database");
    return;
  }
  auto db = sqlite::Database::open_read_write(dir / "store.db");
  db.exec("CREATE TABLE blobs (id TEXT PRIMARY KEY, data BLOB); CREATE TABLE meta (key TEXT, value TEXT);");
  auto insert = db.prepare("INSERT INTO blobs (id, data) VALUES (?, ?)");
  // SQLite numbers bound parameters from 1, so these two calls fill id and data in that order.
  insert.bind_text(1, "b0");
  insert.bind_blob(2, R"({"role":"assistant","content":[{"type":"tool-call","toolName":"Read"}]})");
  insert.run();
}

}  // namespace

// The status x reason matrix of `session context`, per adapter, against the
// real binary and fixture stores under a temporary home.
TEST(SessionContext, StatusReasonMatrix) {
  // One row of the matrix. reason selects how the expected line is built: a string means no facts,
  // and nullptr means the facts are taken from the adapter and status is the one given here.
  struct Case {
    const char* name;
    const char* agent;
    std::function<void(const AgentHome&)> setup;
    std::string session;
    const char* status;  // for found sessions: "ready" or "partial"
    const char* reason;  // nullptr: facts expected
  };
  // An empty setup leaves no store at all and must give store-missing, while a store that holds
  // just another id must give session-missing. In the claude parse error row the first line is not
  // JSON and the second is an array, so neither line is a usable record.
  const Case cases[] = {
      {"claude found", "claude-code", [](const AgentHome& h) { claude_session(h, kUuid, claude_found(h)); }, kUuid,
       "ready", nullptr},
      {"claude store missing", "claude-code", [](const AgentHome&) {}, kUuid, "unavailable", "store-missing"},
      {"claude no session", "claude-code", [](const AgentHome& h) { claude_session(h, kOtherUuid, claude_found(h)); },
       kUuid, "unavailable", "session-missing"},
      {"claude parse error", "claude-code", [](const AgentHome& h) { claude_session(h, kUuid, "not json\n[1]\n"); },
       kUuid, "failed", "parse-error"},
      {"codex found", "codex-cli", [](const AgentHome& h) { codex_rollout(h, kUuid, h.repo().string()); }, kUuid,
       "partial", nullptr},
      {"codex by its slug", "codex", [](const AgentHome& h) { codex_rollout(h, kUuid, h.repo().string()); }, kUuid,
       "partial", nullptr},
      {"codex store missing", "codex-cli", [](const AgentHome&) {}, kUuid, "unavailable", "store-missing"},
      {"codex no session", "codex-cli", [](const AgentHome& h) { codex_rollout(h, kOtherUuid, h.repo().string()); },
       kUuid, "unavailable", "session-missing"},
      {"gemini found", "gemini-cli",
       [](const AgentHome& h) { gemini_chat(h, "session-a.json", R"({"sessionId":"sess-1","messages":[]})"); },
       "sess-1", "partial", nullptr},
      {"gemini store missing", "gemini-cli", [](const AgentHome&) {}, "sess-1", "unavailable", "store-missing"},
      {"gemini no session", "gemini-cli",
       [](const AgentHome& h) { gemini_chat(h, "session-a.json", R"({"sessionId":"other","messages":[]})"); }, "sess-1",
       "unavailable", "session-missing"},
      {"gemini parse error", "gemini-cli",
       [](const AgentHome& h) { gemini_chat(h, "session-sess-1.json", "{not json"); }, "sess-1", "failed",
       "parse-error"},
      {"cursor found", "cursor", [](const AgentHome& h) { cursor_store(h, kUuid, true); }, kUuid, "partial", nullptr},
      {"cursor store missing", "cursor", [](const AgentHome&) {}, kUuid, "unavailable", "store-missing"},
      {"cursor no session", "cursor", [](const AgentHome& h) { cursor_store(h, kOtherUuid, true); }, kUuid,
       "unavailable", "session-missing"},
      {"cursor parse error", "cursor", [](const AgentHome& h) { cursor_store(h, kUuid, false); }, kUuid, "failed",
       "parse-error"},
  };
  for (const auto& c : cases) {
    // A new home for each row keeps one row's store from turning the next row's store-missing into
    // session-missing.
    AgentHome h;
    c.setup(h);
    // Only the expected side uses the normalised name. The command gets c.agent as written, so the
    // row with "codex" shows that the command itself turns it into "codex-cli".
    std::string canonical = agents::registry::normalize_agent_name(c.agent);
    std::string expected;
    if (c.reason) {
      expected = unavailable(caps_of(canonical), c.status, c.reason);
    } else {
      // The facts come from the same adapter code reading the same store, so this compares the
      // command's envelope and serialisation with the adapter's answer; it does not prove the
      // facts themselves right.
      auto result = agents::registry::get_adapter_by_name(canonical)->get_session_digest_result(h.repo(), c.session);
      // Stops before the dereference below when the fixture yields no facts.
      ASSERT_TRUE(result.facts) << c.name;
      expected = R"({"version":2,"status":")" + std::string(c.status) + R"(","capabilities":)" + caps_of(canonical) +
                 R"(,"facts":)" + json::compact(Value(result.facts->to_dict())) + ",\"reason\":null}\n";
    }
    auto r = run_murvel({"session", "context", "--agent", c.agent, "--session", c.session, "--cwd", h.repo().string()});
    // Failed and unavailable answers also exit 0 with nothing on standard error, so a caller has
    // to read status to tell them apart.
    EXPECT_EQ(r.exit_code, 0) << c.name;
    EXPECT_EQ(r.out, expected) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
}

TEST(SessionContext, UnknownAgentOutsideRepositoryAndCwdDefault) {
  AgentHome h;
  // The recorded cwd is the directory outside any repository, so the later lookup succeeds only if
  // that directory is taken as the workspace.
  codex_rollout(h, kUuid, h.outside().string());
  // Written out instead of read through caps_of, since "vim" has no adapter to ask; a changed
  // default in the base class shows up here.
  const std::string base_caps = R"({"tokens":false,"trace":false,"writes":false,"steps":false,"makeup":false})";
  // Unknown agent: the base class's capabilities, whatever the options.
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--json"}, {"--cwd", ""}}) {
    std::vector<std::string> args = {"session", "context", "--agent", "vim", "--session", "x"};
    // The extra options are none, --json, and --cwd with an empty value. The three runs must print
    // the same line.
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = run_murvel(args, RunOptions{.cwd = h.outside()});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, unavailable(base_caps, "unavailable", "unsupported"));
  }
  // Outside any repository, without --cwd: the current directory is the
  // workspace.
  auto r =
      run_murvel({"session", "context", "--agent", "codex-cli", "--session", kUuid}, RunOptions{.cwd = h.outside()});
  EXPECT_EQ(r.exit_code, 0);
  auto facts = agents::registry::get_adapter_by_name("codex-cli")->get_session_digest_result(h.outside(), kUuid).facts;
  ASSERT_TRUE(facts);
  EXPECT_EQ(r.out, R"({"version":2,"status":"partial","capabilities":)" + caps_of("codex-cli") + R"(,"facts":)" +
                       json::compact(Value(facts->to_dict())) + ",\"reason\":null}\n");
  // The first newline is also the last character, so a caller can read the answer as a single
  // line.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
  // A missing --session is a usage error, before the command runs.
  EXPECT_EQ(run_murvel({"session", "context", "--agent", "codex-cli"}).exit_code, 2);
}

namespace {

// An adapter whose answers the test sets.
class FakeAdapter : public agents::AgentAdapter {
 public:
  // The fields are public and the overrides read them at call time, so a test can change the
  // answers after the adapter has been registered.
  std::string agent_name = "fake";
  // One true and one false capability: with facts present, this declaration leads to "partial".
  Dict caps = Dict{{"tokens", Value(true)}, {"trace", Value(false)}};
  std::optional<session_digest::SessionDigest> digest;
  std::optional<std::string> reason;
  // Makes get_session_digest and get_session_id throw before they look at digest or session. The
  // failure reason and the capabilities can still be asked for.
  bool throws = false;
  std::optional<std::string> session;

  std::string name() const override { return agent_name; }
  std::string provider() const override { return "test"; }
  Dict session_context_capabilities() const override { return caps; }
  std::optional<session_digest::SessionDigest> get_session_digest(const stdfs::path&,
                                                                  const std::optional<std::string>&) const override {
    if (throws) throw std::runtime_error("store exploded");
    return digest;
  }
  std::optional<std::string> session_digest_failure_reason(const stdfs::path&,
                                                           const std::optional<std::string>&) const override {
    // Handed back whatever the workspace, the session or the digest, so a test can set a reason
    // next to facts and see which of them wins.
    return reason;
  }
  std::optional<std::string> get_session_id(const stdfs::path&) const override {
    if (throws) throw std::runtime_error("store exploded");
    return session;
  }
};

// Puts the fake adapter in the registry for the lifetime of the object. The registry receives a
// pointer to const while the test keeps the mutable one to the same object. Keep it as a named
// local: a temporary would undo the swap at the end of its statement.
struct FakeRegistry {
  std::shared_ptr<FakeAdapter> adapter = std::make_shared<FakeAdapter>();
  FakeRegistry() {
    agents::registry::set_adapters_for_testing(std::vector<std::shared_ptr<const agents::AgentAdapter>>{adapter});
  }
  // Runs also when a failed ASSERT returns early, so the fake does not stay registered for the
  // tests that follow in this process.
  ~FakeRegistry() { agents::registry::set_adapters_for_testing(std::nullopt); }
};

}  // namespace

TEST(SessionContext, AdapterAnswersInProcess) {
  FakeRegistry reg;
  auto& a = *reg.adapter;
  const std::string caps = R"({"tokens":true,"trace":false})";
  // The rows share one adapter and their setups add up, so their order matters. "gone" is set
  // while throws is already false, and the digest set in the fourth row is replaced in the fifth.
  // Moving or inserting a row can change what the later ones see.
  struct {
    const char* name;
    std::function<void()> setup;
    std::string expected;
  } cases[] = {
      {"raises", [&] { a.throws = true; }, unavailable(caps, "failed", "parse-error")},
      {"no facts, no reason",
       [&] {
         // Undoes the row before it; otherwise the exception would still decide the answer.
         a.throws = false;
         a.reason.reset();
       },
       R"({"version":2,"status":"unavailable","capabilities":{"tokens":true,"trace":false},"facts":null,"reason":null})"
       "\n"},
      {"no facts, odd reason passed through", [&] { a.reason = "gone"; }, unavailable(caps, "unavailable", "gone")},
      {"facts with a partial declaration",
       [&] {
         a.digest = session_digest::SessionDigest::empty("s\u00e9");
         // The reason is set although facts exist, and the expected line still has a null reason:
         // facts win.
         a.reason = "ignored";
       },
       R"({"version":2,"status":"partial","capabilities":{"tokens":true,"trace":false},"facts":)" +
           json::compact(Value(session_digest::SessionDigest::empty("s\u00e9").to_dict())) + ",\"reason\":null}\n"},
      {"facts with an empty declaration",
       [&] {
         // An empty declaration contains no false capability, so the status is "ready", whereas
         // the trace:false of the row before gave "partial".
         a.digest = session_digest::SessionDigest::empty();
         a.caps = Dict{};
       },
       R"({"version":2,"status":"ready","capabilities":{},"facts":)" +
           json::compact(Value(session_digest::SessionDigest::empty().to_dict())) + ",\"reason\":null}\n"},
  };
  for (const auto& c : cases) {
    c.setup();
    // context_line returns the text with its newline and turns the adapter's exception into a
    // "failed" line, so nothing has to be caught here.
    EXPECT_EQ(murvel::commands::session::context_line("fake", std::string("s1"), std::nullopt), c.expected) << c.name;
  }
}

// An unknown agent, an adapter without a session and an adapter that throws must give the same
// empty line, so a caller cannot tell these cases apart.
TEST(SessionIds, NeverFails) {
  FakeRegistry reg;
  auto& a = *reg.adapter;
  EXPECT_EQ(murvel::commands::session::ids_line("nobody", "/tmp"),
            "{\"version\":1,\"session_ids\":[],\"sessions\":[]}\n");
  EXPECT_EQ(murvel::commands::session::ids_line("fake", "/tmp"),
            "{\"version\":1,\"session_ids\":[],\"sessions\":[]}\n");
  // A single id appears twice in the answer: as a plain string in session_ids and as an object in
  // sessions.
  a.session = "abc";
  EXPECT_EQ(murvel::commands::session::ids_line("fake", "/tmp"),
            R"({"version":1,"session_ids":["abc"],"sessions":[{"id":"abc"}]})"
            "\n");
  // session still holds "abc", so the empty answer comes from the exception alone.
  a.throws = true;
  EXPECT_EQ(murvel::commands::session::ids_line("fake", "/tmp"),
            "{\"version\":1,\"session_ids\":[],\"sessions\":[]}\n");
}

TEST(SessionIds, Cli) {
  AgentHome h;
  auto r =
      run_murvel({"session", "ids", "--agent", "no-such", "--cwd", "/nonexistent"}, RunOptions{.cwd = h.outside()});
  // Neither the unknown agent nor the directory that does not exist turns into an error.
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{\"version\":1,\"session_ids\":[],\"sessions\":[]}\n");
  // Without --cwd this is a usage error, unlike `session context`, which falls back to the current
  // directory.
  EXPECT_EQ(run_murvel({"session", "ids", "--agent", "cursor"}).exit_code, 2);
}

// ---- session list ----------------------------------------------------------------------

TEST(SessionList, TextAndJson) {
  murvel::testing::GitRepo repo;
  auto r = run_murvel({"session", "list"}, RunOptions{.cwd = repo.root()});
  EXPECT_EQ(r.out, "No in-flight sessions.\n");
  EXPECT_EQ(run_murvel({"session", "list", "--json"}, RunOptions{.cwd = repo.root()}).out,
            "{\"v\":1,\"data\":{\"sessions\":[]}}\n");

  // A change directory without a ledger is enough to be listed: no agent, no head and no time are
  // known for it.
  stdfs::create_directories(repo.root() / ".murvel" / "changes" / "b-proposal");
  ledger::AppendOptions who{.agent = "codex-cli", .session_id = "s1"};
  // The returned record is kept because its ts and hash are generated at the time of the call and
  // are needed in the expected output.
  Dict last = ledger::append(repo.root(), "a-live", "note", Dict{{"x", Value(1)}}, who);
  ledger::append(repo.root(), "c-broken", "note", Dict{}, who);
  ledger::append(repo.root(), "c-broken", "note", Dict{}, who);
  // The sealed milestone ends the session, so this slug must be missing from a list of sessions in
  // flight.
  ledger::append(repo.root(), "d-sealed", "milestone", Dict{{"kind", Value("sealed")}}, who);
  // Break the chain of c-broken by editing its first record.
  stdfs::path ledger;
  for (const auto& e : stdfs::directory_iterator(paths::ledger_dir(repo.root())))
    if (e.path().filename() == "c-broken.jsonl") ledger = e.path();
  // Without this check, a ledger stored under another name would surface as a confusing failure in
  // the edit below.
  ASSERT_FALSE(ledger.empty());
  std::string text = murvel::testing::read_file(ledger);
  // Both strings are six characters with their quotes, so the record stays valid JSON of the same
  // length and just its content stops matching the chain.
  text.replace(text.find("\"note\""), 6, "\"edit\"");
  write_file(ledger, text);

  r = run_murvel({"session", "list"}, RunOptions{.cwd = repo.root()});
  const std::string ts = last.get("ts")->as_str();
  // Cuts the output at the line break before the first cross, which leaves the two verified
  // sessions in slug order. The b-proposal line has a question mark for the agent and ends in two
  // spaces, where the time would stand.
  EXPECT_EQ(r.out.substr(0, r.out.find("\n  \u2717")),
            "  \u2713 a-live  codex-cli  " + ts + "\n  \u2713 b-proposal  ?  ");
  EXPECT_NE(r.out.find("  \u2717 c-broken  codex-cli  "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("d-sealed"), std::string::npos);

  r = run_murvel({"session", "list", "--json"}, RunOptions{.cwd = repo.root()});
  // head is the hash of the last ledger record, and updated_at is that record's ts.
  EXPECT_NE(r.out.find(R"({"slug":"a-live","agent":"codex-cli","session_id":"s1","head":")" +
                       last.get("hash")->as_str() + R"(","chain_verified":true,"updated_at":")" + ts + "\"}"),
            std::string::npos)
      << r.out;
  // Having no ledger counts as verified: chain_verified is true while the other fields are null.
  EXPECT_NE(
      r.out.find(
          R"({"slug":"b-proposal","agent":null,"session_id":null,"head":null,"chain_verified":true,"updated_at":null})"),
      std::string::npos);

  AgentHome outside;
  r = run_murvel({"session", "list", "--json"}, RunOptions{.cwd = outside.outside()});
  // Listing needs a repository and fails with 1 outside one, whereas `session context` accepts a
  // plain directory.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: Not in a git repository\n");
}

// ---- session status -----------------------------------------------------------------------

TEST(SessionStatus, Sanitisers) {
  // Unsafe characters become a dash, and dashes at the ends are dropped. "../x" keeps its dots and
  // loses the separator, giving "..-x"; "/ /" has nothing left after trimming and gives no value.
  // The two UTF-8 bytes of é give one dash, not two.
  struct {
    std::optional<std::string> raw, part;
  } parts[] = {
      {std::nullopt, std::nullopt}, {"  s1 ", "s1"}, {"../x", "..-x"}, {"/ /", std::nullopt},
      {"a\u00e9b", "a-b"},          {"-x-", "x"},    {"a b", "a-b"},
  };
  for (const auto& p : parts)
    EXPECT_EQ(murvel::commands::session::detail::sanitize_filename_part(p.raw), p.part) << p.raw.value_or("<none>");

  // Control characters are removed and not replaced, so "line one\nline two" closes up to "line
  // oneline two". A missing note stays missing, while an empty one stays empty. The last row fixes
  // the order: cleaning comes before the cut at 500. Cutting first would keep ten newlines and 490
  // y, and leave 490 characters instead of 500.
  struct {
    std::optional<std::string> raw, note;
  } notes[] = {
      {std::nullopt, std::nullopt},
      {"", ""},
      {"\n\t\x01", ""},
      {"line one\nline two", "line oneline two"},
      {"a\u0085b\u00e9", "ab\u00e9"},
      {std::string(600, 'x'), std::string(500, 'x')},
      {std::string(10, '\n') + std::string(500, 'y') + "z", std::string(500, 'y')},
  };
  for (const auto& n : notes) EXPECT_EQ(murvel::commands::session::detail::sanitize_note(n.raw), n.note);
}

TEST(SessionStatus, FileNamesAndLines) {
  AgentHome h;
  const stdfs::path dir = h.home() / ".murvel" / "user" / "session-status";
  // Unbound files are told apart by the first 12 hex digits of the SHA-256 of the working
  // directory. The path is made canonical because a temporary directory may be reached through a
  // symbolic link, which would give another hash.
  const std::string hash = sha256::hex(stdfs::canonical(h.outside()).string()).substr(0, 12);
  // The file is named after the session only when both the agent and the session come from the
  // MURVEL variables and the id survives sanitising. Otherwise the name is agent, "unbound" and
  // the directory hash. With CURSOR_TRACE_ID the agent is detected, yet "s1" is still left out of
  // the name.
  struct {
    const char* name;
    std::map<std::string, std::string> env;
    std::string file;
  } cases[] = {
      {"bound", {{"MURVEL_SESSION_ID", "s1"}, {"MURVEL_AGENT", "codex"}}, "codex-cli-s1.jsonl"},
      {"path separator kept inside",
       {{"MURVEL_SESSION_ID", "../x"}, {"MURVEL_AGENT", "claude-code"}},
       "claude-code-..-x.jsonl"},
      {"session without agent", {{"MURVEL_SESSION_ID", "s1"}}, "unknown-unbound-" + hash + ".jsonl"},
      {"session without agent, detected",
       {{"MURVEL_SESSION_ID", "s1"}, {"CURSOR_TRACE_ID", "t"}},
       "cursor-unbound-" + hash + ".jsonl"},
      {"agent without session", {{"MURVEL_AGENT", "gemini"}}, "gemini-cli-unbound-" + hash + ".jsonl"},
      {"blank session",
       {{"MURVEL_SESSION_ID", " / "}, {"MURVEL_AGENT", "cursor"}},
       "cursor-unbound-" + hash + ".jsonl"},
      {"agent that normalises to nothing safe",
       {{"MURVEL_AGENT", "../.."}, {"MURVEL_SESSION_ID", "s2"}},
       "..-..-s2.jsonl"},
  };
  for (const auto& c : cases) {
    // Starting from an empty directory lets the listing below be compared as a whole, so a second
    // file written by mistake fails too.
    stdfs::remove_all(dir);
    auto r = run_murvel({"session", "status", "done"}, RunOptions{.cwd = h.outside(), .env = c.env});
    EXPECT_EQ(r.exit_code, 0) << c.name << r.err;
    EXPECT_NE(r.out.find("status recorded: done"), std::string::npos) << c.name;
    std::vector<std::string> files;
    // This constructor throws if the directory was not created, so a command that wrote nothing
    // also fails the test.
    for (const auto& e : stdfs::directory_iterator(dir)) files.push_back(e.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{c.file}) << c.name;
  }

  // Lines accumulate; the note is cleaned; non-ASCII is escaped.
  stdfs::remove_all(dir);
  std::map<std::string, std::string> env = {{"MURVEL_SESSION_ID", "s1"}, {"MURVEL_AGENT", "cursor"}};
  run_murvel({"session", "status", "needs-human", "--note", "call me\n\u00e9"},
             RunOptions{.cwd = h.outside(), .env = env});
  run_murvel({"session", "status", "done", "--note", ""}, RunOptions{.cwd = h.outside(), .env = env});
  std::string lines = murvel::testing::read_file(dir / "cursor-s1.jsonl");
  auto first = lines.substr(0, lines.find('\n'));
  // The opening {"ts":" takes 7 characters and a time such as 2026-01-02T10:00:00 takes 19, so
  // offset 26 is the Z. Fractions of a second would shift it and fail the next check.
  EXPECT_EQ(first.substr(0, 7), R"({"ts":")");
  EXPECT_EQ(first.substr(26), R"(Z","status":"needs-human","note":"call me\u00e9"})");
  auto second = lines.substr(first.size() + 1);
  // An empty note leaves out the key altogether. Comparing to the end of the file also shows that
  // no third line follows.
  EXPECT_EQ(second.substr(26), "Z\",\"status\":\"done\"}\n");
}

TEST(SessionStatus, InvalidStatusWritesNothing) {
  AgentHome h;
  // "Done" is there to show that the match is case sensitive.
  for (const char* bad : {"later", "Done"}) {
    auto r = run_murvel({"session", "status", bad}, RunOptions{.cwd = h.outside()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(std::string("invalid status '") + bad +
                         "' \u2014 must be one of: done, needs-human, needs-another-agent"),
              std::string::npos)
        << r.err;
  }
  // Even the parent directory must be absent, so the status has to be checked before anything is
  // created.
  EXPECT_FALSE(stdfs::exists(h.home() / ".murvel"));
}

// ---- session show -----------------------------------------------------------------------

namespace {

// The name comes with its extension because the suffix is part of what decides whether a file
// counts; the part before .yaml is reported as the sha.
void archive(const stdfs::path& root, const std::string& name, const std::string& text) {
  write_file(paths::attestations_dir(root) / name, text);
}

// Joins the shas in list order, so that one string comparison covers both which commits were found
// and how they are sorted.
std::string shas(const List& shipped) {
  std::string out;
  for (const Value& e : shipped) out += (out.empty() ? "" : ",") + e.get("sha")->as_str();
  return out;
}

}  // namespace

TEST(SessionShow, ShippedCommits) {
  AgentHome h;
  const stdfs::path root = h.repo();
  EXPECT_TRUE(murvel::commands::session::detail::shipped_commits(root, std::string("s1")).empty());  // no archive
  archive(root, "aaa.yaml", "slug: one\nsummary: First\ntimestamp: '2026-01-01T10:00:00Z'\nagent_session_id: s1\n");
  // The id is matched as text on its line: indentation, trailing spaces and a carriage return are
  // tolerated, but quotes are not. A nested key therefore counts here.
  archive(root, "bbb.yaml", "summary: Later\ntimestamp: '2026-02-01T10:00:00Z'\nnested:\n  agent_session_id: s1  \n");
  archive(root, "ccc.yaml", "agent_session_id: s1\r\nsummary: ''\n");       // no timestamp: sorts last
  archive(root, "ddd.yaml", "agent_session_id: 's1'\n");                    // quoted: no match
  archive(root, "eee.yaml", "agent_session_id: s12\n");                     // another id
  archive(root, "fff.loop.yaml", "agent_session_id: s1\n");                 // a loop state
  archive(root, "ggg.yaml", "agent_session_id: s1\nsummary: [unclosed\n");  // YAML error
  archive(root, "hhh.yaml", "- agent_session_id: s1\n");                    // a list, not a mapping
  archive(root, "iii.yaml", "agent_session_id: s1\nsummary: x\xff\n");      // not UTF-8
  archive(root, "jjj.txt", "agent_session_id: s1\n");
  List shipped = murvel::commands::session::detail::shipped_commits(root, std::string("s1"));
  // Newest first: February, then January, then the entry with an empty timestamp.
  EXPECT_EQ(shas(shipped), "bbb,aaa,ccc");
  EXPECT_EQ(json::compact(shipped[1]),
            R"({"sha":"aaa","slug":"one","summary":"First","timestamp":"2026-01-01T10:00:00Z"})");
  // A missing slug becomes null, but a missing timestamp becomes an empty string, the same as the
  // empty summary.
  EXPECT_EQ(json::compact(shipped[2]), R"({"sha":"ccc","slug":null,"summary":"","timestamp":""})");
  // No id and an empty id match nothing, even with archives present.
  EXPECT_TRUE(murvel::commands::session::detail::shipped_commits(root, std::nullopt).empty());
  EXPECT_TRUE(murvel::commands::session::detail::shipped_commits(root, std::string("")).empty());
}

TEST(SessionShow, GatherAndProcess) {
  murvel::testing::GitRepo repo;
  FakeRegistry reg;
  auto& a = *reg.adapter;
  using session_finder::ResolvedSession;

  // A null adapter is a valid argument and stands for "no agent"; the panel then carries a reason
  // in place of facts.
  Value none =
      murvel::commands::session::detail::gather_session_panel(nullptr, repo.root(), {std::nullopt, "unresolved"})
          .to_value();
  EXPECT_EQ(
      json::compact(none),
      R"({"available":false,"agent":null,"session_id":null,"session_source":"unresolved","facts":null,"process":null,"shipped":[],"impact":null,"reason":"no-agent"})");
  // The fake gives neither a digest nor a reason, and the panel supplies "session-missing" itself,
  // where context_line leaves the reason null.
  Value missing =
      murvel::commands::session::detail::gather_session_panel(&a, repo.root(), {std::string("s1"), "bound"}).to_value();
  EXPECT_EQ(
      json::compact(missing),
      R"({"available":false,"agent":"fake","session_id":"s1","session_source":"bound","facts":null,"process":null,"shipped":[],"impact":null,"reason":"session-missing"})");

  // Facts without an id: the resolved id drives the process and shipped lookups.
  a.digest = session_digest::SessionDigest::empty("");
  // The loop state, the milestone and the archive refer to the same slug and session s1, which is
  // what lets the panel join them into process and shipped.
  loop::start(repo.root(), "feat-x", {.session_id = "s1", .agent = "fake"});
  ledger::mark_milestone(repo.root(), "feat-x", "spec-approved", {.agent = "fake", .session_id = "s1"});
  archive(repo.root(), "abcdef1234.yaml", "slug: feat-x\nsummary: Done\nagent_session_id: s1\n");
  repo.write("staged.txt", "x");
  repo.git({"add", "staged.txt"});
  Dict data =
      murvel::commands::session::detail::gather_session_panel(&a, repo.root(), {std::string("s1"), "agent-env"}).dump();
  EXPECT_EQ(data.get("session_id")->as_str(), "s1");
  EXPECT_EQ(data.get("process")->get("slug")->as_str(), "feat-x");
  EXPECT_EQ(json::compact(*data.get("process")->get("milestone_kinds")), R"(["spec-approved"])");
  EXPECT_EQ(shas(data.get("shipped")->as_list()), "abcdef1234");
  EXPECT_EQ(json::compact(*data.get("impact")->get("staged_files")), R"(["staged.txt"])");

  // Another session's pointer is not this session's process.
  data = murvel::commands::session::detail::gather_session_panel(&a, repo.root(), {std::string("s2"), "bound"}).dump();
  EXPECT_TRUE(data.get("process")->is_none());
  EXPECT_TRUE(data.get("shipped")->as_list().empty());
}

TEST(SessionShow, NoAgentCli) {
  murvel::testing::GitRepo repo;
  // Finding no agent is an answer and not an error: the exit code is 0 and the reason is in the
  // data.
  auto r = run_murvel({"session", "show", "--json"}, RunOptions{.cwd = repo.root()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(
      r.out,
      R"({"v":1,"data":{"available":false,"agent":null,"session_id":null,"session_source":"unresolved","facts":null,"process":null,"shipped":[],"impact":null,"reason":"no-agent"}})"
      "\n");
  // The bare group runs `show`.
  r = run_murvel({"session"}, RunOptions{.cwd = repo.root()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "No coding agent detected \u2014 run this from inside an agent session.\n");
}
