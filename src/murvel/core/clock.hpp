// The wall clock and the monotonic clock behind one seam tests can fake.
#pragma once

#include <ctime>
#include <functional>
#include <string>

namespace murvel::clock {

// Seconds since the epoch (float), like time.time().
double now();
// Monotonic seconds.
double monotonic();
// "%Y-%m-%dT%H:%M:%SZ" in UTC, whole seconds.
std::string utc_iso_now();
std::string utc_format(std::time_t t, const char* fmt);  // strftime in UTC

// Replaces the wall clock (tests); an empty function restores the real one.
void set_fake_now(std::function<double()> fn);

}  // namespace murvel::clock
