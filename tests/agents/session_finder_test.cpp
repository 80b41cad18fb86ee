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
  log::set_level(log::Level::Debug);
  log::Sink old = log::set_sink([&](const std::string& logger, log::Level, std::string_view msg) {
    records.emplace_back(logger, std::string(msg));
  });
  EXPECT_EQ(session_finder::native_session_id("broken"), std::nullopt);
  log::set_sink(old);
  log::set_level(old_level);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].first, "murvel_precommit.agents.session_finder");
  EXPECT_EQ(records[0].second.rfind("Could not load adapter broken for a native session id", 0), 0u);
}
