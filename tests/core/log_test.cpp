/*
 * Checks level filtering, sink replacement, the debug environment variable, stderr output and the
 * clock. Level, sink and fake clock are shared by the whole process, so tests put back what they
 * change. The LogTest fixture does this for level and sink, and collects what passes the filter as
 * records.
 */
#include "murvel/core/log.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "murvel/core/clock.hpp"
#include "support/testing.hpp"

namespace murvel {
namespace {

// The defaulted comparison lets whole vectors of records be compared at once.
struct Record {
  std::string logger;
  log::Level level;
  std::string msg;
  bool operator==(const Record&) const = default;
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = log::level();
    // set_sink returns the sink it replaces, which TearDown needs. The lambda holds this, so it
    // must be uninstalled before the fixture is destroyed.
    previous_ = log::set_sink([this](const std::string& name, log::Level lvl, std::string_view msg) {
      records_.push_back({name, lvl, std::string(msg)});
    });
  }
  void TearDown() override {
    log::set_sink(previous_);
    log::set_level(saved_level_);
  }
  std::vector<Record> records_;
  log::Sink previous_;
  log::Level saved_level_{};
};

TEST_F(LogTest, ThresholdFiltersRecords) {
  log::set_level(log::Level::Warning);
  log::Logger logger("murvel.foundations.soft_fail");
  logger.debug("d");
  logger.info("i");
  logger.warning("w");
  logger.error("e");
  EXPECT_EQ(records_, (std::vector<Record>{{"murvel.foundations.soft_fail", log::Level::Warning, "w"},
                                           {"murvel.foundations.soft_fail", log::Level::Error, "e"}}));
  EXPECT_FALSE(logger.enabled(log::Level::Debug));

  log::set_level(log::Level::Debug);
  // The logger was made before the level changed, so the threshold must be looked up at the call.
  logger.debug("now");
  EXPECT_EQ(records_.back(), (Record{"murvel.foundations.soft_fail", log::Level::Debug, "now"}));
}

TEST_F(LogTest, SinkMayLogItself) {
  log::set_level(log::Level::Warning);
  log::Logger logger("x");
  // Passing nullptr here serves to get hold of the recording sink, which the next one wraps.
  log::Sink inner = log::set_sink(nullptr);
  log::set_sink([&](const std::string& name, log::Level lvl, std::string_view msg) {
    inner(name, lvl, msg);
    // The nested text is not "outer", so the recursion stops after one step. A lock held while the
    // sink runs could hang here.
    if (msg == "outer") logger.warning("nested");
  });
  logger.warning("outer");
  log::set_sink(inner);
  ASSERT_EQ(records_.size(), 2u);
  EXPECT_EQ(records_[1].msg, "nested");
}

TEST(LogEnv, DebugValues) {
  // Case and surrounding white space do not matter, and "2" shows that not just any nonzero number
  // counts.
  const std::pair<const char*, bool> cases[] = {
      {"1", true},      {" TRUE \n", true}, {"Yes", true},  {"on", true}, {"0", false},
      {"false", false}, {"no", false},      {"off", false}, {"2", false}, {"", false},
  };
  for (const auto& [value, want] : cases) {
    testing::ScopedEnv env("MURVEL_DEBUG", value);
    EXPECT_EQ(log::debug_enabled_from_env(), want) << "'" << value << "'";
  }
  testing::ScopedEnv unset("MURVEL_DEBUG", std::nullopt);
  EXPECT_FALSE(log::debug_enabled_from_env());
}

TEST(LogStderr, WarningsReachStderrAsTheBareMessage) {
  ::testing::internal::CaptureStderr();
  // There is no fixture here, so the level is saved by hand.
  log::Level saved = log::level();
  log::set_level(log::Level::Warning);
  log::Logger("murvel_precommit.x").warning("did not complete (OSError: boom)");
  log::Logger("murvel_precommit.x").info("hidden");
  log::set_level(saved);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "did not complete (OSError: boom)\n");
}

TEST(Clock, FakeNowAndFormats) {
  // The fraction .75 shows that the formatted time is cut to whole seconds; rounding would give
  // 21.
  clock::set_fake_now([] { return 1700000000.75; });
  EXPECT_DOUBLE_EQ(clock::now(), 1700000000.75);
  EXPECT_EQ(clock::utc_iso_now(), "2023-11-14T22:13:20Z");
  clock::set_fake_now(nullptr);
  EXPECT_GT(clock::now(), 1700000000.0);
  EXPECT_EQ(clock::utc_format(0, "%Y-%m-%d %H:%M:%S"), "1970-01-01 00:00:00");
  double a = clock::monotonic();
  EXPECT_GE(clock::monotonic(), a);
}

}  // namespace
}  // namespace murvel
