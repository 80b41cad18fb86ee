// The wall clock and the monotonic clock behind one seam tests can fake.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>

namespace murvel::clock {

// Seconds since the epoch (float), like time.time().
double now();
// Monotonic seconds.
double monotonic();
// Seconds of processor time the calling thread has used: the work it did,
// which a busy machine does not stretch by keeping the thread waiting.
double thread_processor_time();
// "%Y-%m-%dT%H:%M:%SZ" in UTC, whole seconds: now (the fake clock when set),
// or `seconds` since the epoch. Never reads the local time zone.
std::string utc_iso_now();
std::string utc_iso(std::int64_t seconds);
// The same for a file time (a modification time), cut to whole seconds.
std::string utc_iso(std::filesystem::file_time_type when);
std::string utc_format(std::time_t t, const char* fmt);  // strftime in UTC
// "%Y-%m-%dT%H:%M:%S.ffffff+00:00" in UTC, to the nearest microsecond, the
// fraction left out when it is zero: `seconds` since the epoch (clock::now()
// and what is reckoned from it).
std::string utc_iso_micros(double seconds);

// Replaces the wall clock (tests); an empty function restores the real one.
void set_fake_now(std::function<double()> fn);

}  // namespace murvel::clock
