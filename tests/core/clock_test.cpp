/*
 * Checks the clock's ISO text in three forms: whole seconds, microseconds with an offset, and a
 * file time. Whole-second stamps are compared with strftime-style output, and the current-time
 * variant runs under a scoped fake clock; the other cases use fixed strings.
 */
#include "murvel/core/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace murvel {
namespace {

class ClockTestFake {
 public:
  explicit ClockTestFake(double t) {
    clock::set_fake_now([t] { return t; });
  }
  // Passing an empty function drops the lambda at scope end. Copying is deleted because a copy's
  // destructor would do this while the first object still needs its time.
  ~ClockTestFake() { clock::set_fake_now({}); }
  ClockTestFake(const ClockTestFake&) = delete;
  ClockTestFake& operator=(const ClockTestFake&) = delete;
};

// The UTC stamp is built without strftime; it must give strftime's text.
TEST(ClockUtcIso, SameTextAsStrftime) {
  for (double t : {0.0, 951782400.0 /* 2000-02-29 */, 1772366400.5, 1798761599.0 /* 2026-12-31T23:59:59 */,
                   4102444800.0 /* 2100-01-01 */, 253402300799.0 /* 9999-12-31T23:59:59 */}) {
    // Drops the fraction, so 1772366400.5 expects the stamp of 1772366400 from utc_iso_now too.
    const auto whole = static_cast<std::int64_t>(t);
    const std::string expected = clock::utc_format(static_cast<std::time_t>(whole), "%Y-%m-%dT%H:%M:%SZ");
    EXPECT_EQ(clock::utc_iso(whole), expected) << t;
    ClockTestFake fake(t);
    EXPECT_EQ(clock::utc_iso_now(), expected) << t;
  }
}

TEST(ClockUtcIso, MicrosecondsRoundedAndCarried) {
  const struct {
    double seconds;
    const char* text;
  } cases[] = {
      {1741083630.0, "2025-03-04T10:20:30+00:00"},
      {1741083630.123456, "2025-03-04T10:20:30.123456+00:00"},
      {1741083630.9999996, "2025-03-04T10:20:31+00:00"},  // rounds up into the next second
      {0.5, "1970-01-01T00:00:00.500000+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(clock::utc_iso_micros(c.seconds), c.text) << c.seconds;
}

TEST(ClockUtcIso, FileTimeCutToWholeSeconds) {
  namespace chr = std::chrono;
  // At 999 ms past noon, rounding would give 12:00:01Z; the test requires 12:00:00Z.
  const auto at = chr::sys_seconds{chr::seconds{1772366400}} + chr::milliseconds{999};
  const auto when = chr::file_clock::from_sys(at);
  EXPECT_EQ(clock::utc_iso(std::filesystem::file_time_type(when)), "2026-03-01T12:00:00Z");
}

}  // namespace
}  // namespace murvel
