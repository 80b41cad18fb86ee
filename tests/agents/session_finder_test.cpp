/*
 * Checks how a session id is found for an agent: from its adapter's own variables, and in the full
 * resolution also from MURVEL_SESSION_ID and the adapter's detection. The order under test is
 * MURVEL_SESSION_ID, then the adapter's variables, then detection, and a source label tells which
 * tier answered. Fake adapters throw or count their calls, and scoped variables set the
 * environment. Log sink and level are shared by the process, so the tests that swap them put the
 * old ones back before they read the records.
 */
#include "murvel/agents/session_finder.hpp"

#include <gtest/gtest.h>

#include "murvel/agents/registry.hpp"
#include "murvel/core/log.hpp"
#include "services/ledger_fixtures.hpp"

using namespace murvel;
using namespace murvel::testing;

namespace {

class BrokenAdapter : public FakeAdapter {
 public:
  BrokenAdapter() : FakeAdapter("broken", {}) {}
  std::string name() const override { throw std::runtime_error("cannot load"); }
};

}  // namespace

// FAKE_B answers while FAKE_A is unset or blank, and FAKE_A takes over once it holds text, so the
// order of declaration decides and not the order of setting. The id comes back trimmed: "\t
// thread-b \n" gives "thread-b".
TEST(NativeSessionId, ReadsTheAdaptersVariablesInOrder) {
  LedgerRepo repo;  // scrubbed environment
  ScopedAdapters adapters({std::make_shared<FakeAdapter>("codex-cli", std::vector<std::string>{"FAKE_A", "FAKE_B"})});
  EXPECT_EQ(session_finder::native_session_id("codex-cli"), std::nullopt);
  EXPECT_EQ(session_finder::native_session_id("gemini-cli"), std::nullopt);  // no adapter
  ScopedEnv b("FAKE_B", "\t thread-b \n");
  EXPECT_EQ(session_finder::native_session_id("codex-cli"), "thread-b");
  ScopedEnv a("FAKE_A", "   ");  // blank: skipped
  EXPECT_EQ(session_finder::native_session_id("codex-cli"), "thread-b");
  ScopedEnv a2("FAKE_A", "thread-a");
  EXPECT_EQ(session_finder::native_session_id("codex-cli"), "thread-a");
}

TEST(NativeSessionId, AFailingLookupIsLoggedAndAnswersNone) {
  LedgerRepo repo;
  ScopedAdapters adapters({std::make_shared<BrokenAdapter>()});
  std::vector<std::pair<std::string, std::string>> records;
  log::Level old_level = log::level();
  // The level goes down to Debug so that a record of low severity reaches the sink too.
  log::set_level(log::Level::Debug);
  log::Sink old = log::set_sink([&](const std::string& logger, log::Level, std::string_view msg) {
    records.emplace_back(logger, std::string(msg));
  });
  EXPECT_EQ(session_finder::native_session_id("broken"), std::nullopt);
  // The sink holds a reference to records, so it is taken out before the ASSERT below, which can
  // leave the test early.
  log::set_sink(old);
  log::set_level(old_level);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].first, "murvel.agents.session_finder");
  EXPECT_EQ(records[0].second.rfind("Could not load adapter broken for a native session id", 0), 0u);
}

namespace {

class DetectingAdapter : public FakeAdapter {
 public:
  DetectingAdapter(std::vector<std::string> vars, std::optional<std::string> detected, bool throws = false)
      : FakeAdapter("detecting", std::move(vars)), detected_(std::move(detected)), throws_(throws) {}
  std::optional<std::string> get_session_id(const std::filesystem::path&) const override {
    // Counted before the throw, so a failed detection still shows up as one call.
    ++calls;
    if (throws_) throw std::runtime_error("store unreadable");
    return detected_;
  }
  mutable int calls = 0;

 private:
  std::optional<std::string> detected_;
  bool throws_;
};

}  // namespace

TEST(ResolveSession, Tiers) {
  using session_finder::ResolvedSession;
  struct {
    const char* name;
    std::optional<std::string> harness, first, second;
    std::vector<std::string> vars;
    std::optional<std::string> detected;
    bool throws;
    ResolvedSession expected;
    // How often get_session_id must have run: 0 when the environment answers, since detection may
    // be asked only after both variable tiers came up empty.
    int detections;
  } cases[] = {
      {"bound wins", " h-1 ", std::nullopt, "a-2", {"FAKE_A", "FAKE_B"}, "d", false, {"h-1", "bound"}, 0},
      {"blank bound falls through", "  ", "  ", " a-2\n", {"FAKE_A", "FAKE_B"}, "d", false, {"a-2", "agent-env"}, 0},
      {"no variables goes to detection", std::nullopt, "x", "y", {}, " d-3 ", false, {" d-3 ", "detected"}, 1},
      {"detection empty",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {"FAKE_A"},
       "",
       false,
       {std::nullopt, "unresolved"},
       1},
      {"detection none",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {"FAKE_A"},
       std::nullopt,
       false,
       {std::nullopt, "unresolved"},
       1},
      {"detection throws", std::nullopt, std::nullopt, std::nullopt, {}, "d", true, {std::nullopt, "unresolved"}, 1},
  };
  // A nullopt leaves the variable unset. In "no variables goes to detection" FAKE_A and FAKE_B are
  // set but the adapter doesn't list them, so they don't count, and the detected " d-3 " keeps its
  // blanks, unlike ids from variables.
  for (const auto& c : cases) {
    LedgerRepo repo;
    ScopedEnv harness("MURVEL_SESSION_ID", c.harness);
    ScopedEnv a("FAKE_A", c.first);
    ScopedEnv b("FAKE_B", c.second);
    DetectingAdapter adapter(c.vars, c.detected, c.throws);
    std::vector<std::string> records;
    log::Level old_level = log::level();
    log::set_level(log::Level::Debug);
    log::Sink old =
        log::set_sink([&](const std::string&, log::Level, std::string_view msg) { records.emplace_back(msg); });
    EXPECT_EQ(session_finder::resolve_session(&adapter, repo.root()), c.expected) << c.name;
    log::set_sink(old);
    log::set_level(old_level);
    EXPECT_EQ(adapter.calls, c.detections) << c.name;
    EXPECT_EQ(records.size(), c.throws ? 1u : 0u) << c.name;
    if (c.throws) {
      EXPECT_EQ(records[0].rfind("Adapter detecting failed to detect a session id", 0), 0u);
    }
    // The session the environment tells: the same id from a variable, none
    // where only the store would guess one (never asked).
    const bool told = c.expected.source == "bound" || c.expected.source == "agent-env";
    EXPECT_EQ(session_finder::told_session_id(&adapter), told ? c.expected.session_id : std::nullopt) << c.name;
    // The count hasn't moved since resolve_session, which proves that told_session_id never asked
    // the adapter's detection.
    EXPECT_EQ(adapter.calls, c.detections) << c.name;
  }
}

TEST(ResolveSession, NoAdapterIsUnresolvedWhateverTheEnvironment) {
  ScopedEnv harness("MURVEL_SESSION_ID", "h-1");
  EXPECT_EQ(session_finder::resolve_session(nullptr, "/"),
            (session_finder::ResolvedSession{std::nullopt, "unresolved"}));
  EXPECT_EQ(session_finder::told_session_id(nullptr), std::nullopt);
}

// MURVEL_SESSION_ID belongs to resolve_session alone. Here it must neither replace the agent's own
// "c-1" nor fill in for an agent without a variable.
TEST(NativeSessionId, IgnoresTheHarnessVariable) {
  ScopedEnv harness("MURVEL_SESSION_ID", "h-1");
  ScopedEnv own("CLAUDE_CODE_SESSION_ID", "  c-1 ");
  EXPECT_EQ(session_finder::native_session_id("claude-code"), "c-1");
  EXPECT_EQ(session_finder::native_session_id("cursor"), std::nullopt);  // declares no variable
}
