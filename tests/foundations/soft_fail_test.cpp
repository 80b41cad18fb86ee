/*
 * Runs small blocks through soft_fail and checks which log records an exception inside them leaves
 * behind. The fixture replaces the global log sink with one that fills records_, and captures
 * standard output as well. Each test then compares the collected records by count, level and text,
 * or expects an exception to come through. Sink, level and capture are shared by the whole
 * process, so TearDown has to undo what SetUp did.
 */
#include "murvel/foundations/soft_fail.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "murvel/core/cli_errors.hpp"
#include "murvel/core/log.hpp"

namespace {

// Derives from a standard exception so that a log text naming the base class instead of the thrown
// type would be noticed.
class LoopError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct Record {
  std::string logger;
  murvel::log::Level level;
  std::string msg;
};

class SoftFail : public ::testing::Test {
 protected:
  void SetUp() override {
    old_level_ = murvel::log::level();
    murvel::log::set_level(murvel::log::Level::Debug);
    old_sink_ =
        murvel::log::set_sink([this](const std::string& logger, murvel::log::Level level, std::string_view msg) {
          // The message arrives as a string_view, so it is copied into the record that outlives
          // the call.
          records_.push_back({logger, level, std::string(msg)});
        });
    ::testing::internal::CaptureStdout();
  }
  void TearDown() override {
    // Ends the capture begun in SetUp and makes silence on standard output a condition of every
    // test here.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    murvel::log::set_sink(old_sink_);
    murvel::log::set_level(old_level_);
  }
  std::vector<Record> records_;
  murvel::log::Sink old_sink_;
  murvel::log::Level old_level_{};
};

}  // namespace

TEST_F(SoftFail, CompletingBlockLogsNothing) {
  bool ran = false;
  murvel::soft_fail::soft_fail("loop state for this session", [&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(records_.empty());
}

TEST_F(SoftFail, FailureGivesWarningThenDebugRecord) {
  bool second_step = false;
  murvel::soft_fail::soft_fail("Y", [&] {
    throw LoopError("X");
    second_step = true;
  });
  EXPECT_FALSE(second_step);
  ASSERT_EQ(records_.size(), 2u);
  EXPECT_EQ(records_[0].logger, "murvel.foundations.soft_fail");
  EXPECT_EQ(records_[0].level, murvel::log::Level::Warning);
  EXPECT_EQ(records_[0].msg, "Y did not complete (LoopError: X)");
  EXPECT_EQ(records_[1].level, murvel::log::Level::Debug);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(records_[1].msg.rfind("Y failed", 0), 0u);
  EXPECT_NE(records_[1].msg.find("LoopError: X"), std::string::npos);
}

TEST_F(SoftFail, EmptyMessageAndSilentSpans) {
  murvel::soft_fail::soft_fail("Y", [] { throw LoopError(""); });
  ASSERT_EQ(records_.size(), 2u);
  EXPECT_EQ(records_[0].msg, "Y did not complete (LoopError: )");
  records_.clear();
  murvel::soft_fail::soft_fail("Y", [] { throw std::runtime_error("X"); }, {.audible = false});
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].level, murvel::log::Level::Debug);
}

TEST_F(SoftFail, ExitRequestsAndInterruptsPassThroughUnlogged) {
  EXPECT_THROW(murvel::soft_fail::soft_fail("Y", [] { throw murvel::cli::Exit{2}; }), murvel::cli::Exit);
  EXPECT_THROW(murvel::soft_fail::soft_fail("Y", [] { throw murvel::cli::Interrupted{}; }), murvel::cli::Interrupted);
  EXPECT_TRUE(records_.empty());
}

TEST_F(SoftFail, AnErrorRaisedWithItsCauseIsNamedByItsOwnType) {
  murvel::soft_fail::soft_fail("Y", [] {
    try {
      throw std::invalid_argument("cause");
    } catch (const std::invalid_argument&) {
      // The object thrown here has a library-made type derived from both LoopError and
      // std::nested_exception; the log must still say LoopError.
      std::throw_with_nested(LoopError("X"));
    }
  });
  ASSERT_EQ(records_.size(), 2u);
  EXPECT_EQ(records_[0].msg, "Y did not complete (LoopError: X)");
}

TEST_F(SoftFail, InnerSpanAbsorbsSoOuterSeesSuccess) {
  murvel::soft_fail::soft_fail("outer",
                               [] { murvel::soft_fail::soft_fail("inner", [] { throw std::runtime_error("boom"); }); });
  // Both records come from the inner span; a failure seen by the outer one would have added more.
  ASSERT_EQ(records_.size(), 2u);
  EXPECT_EQ(records_[0].msg, "inner did not complete (runtime_error: boom)");
}
