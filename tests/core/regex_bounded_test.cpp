#include <gtest/gtest.h>

#include <string>

#include "murvel/core/regex.hpp"

namespace murvel {
namespace {

TEST(RegexBounded, KeepsTheFlagsAndAppliesTheLimits) {
  const regex::Limits tight{.match = 1000, .depth = 1000, .seconds = 2.0};
  // The base flags still apply.
  EXPECT_TRUE(regex::bounded("^abc$", tight, {.ignore_case = true, .multiline = true}).found("x\nABC\ny"));
  EXPECT_FALSE(regex::bounded("^abc$", tight).found("x\nabc\ny"));
  // A catastrophic pattern stops at the match limit instead of running on.
  const std::string subject = std::string(40, 'a') + "b";
  EXPECT_THROW(regex::bounded("(a+)+$", tight).search(subject), regex::LimitError);
  EXPECT_FALSE(regex::bounded("(a+)+$", {}).search("aaab").has_value());
}

TEST(RegexBounded, RefusesAPatternThatDoesNotCompile) {
  EXPECT_THROW(regex::bounded("(unclosed", {.match = 10}), regex::Error);
}

}  // namespace
}  // namespace murvel
