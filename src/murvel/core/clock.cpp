#include "murvel/core/clock.hpp"

#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>

namespace murvel::clock {

namespace {

std::mutex& fake_mutex() {
  static std::mutex m;
  return m;
}

std::function<double()>& fake_now() {
  static std::function<double()> fn;
  return fn;
}

}  // namespace

double now() {
  {
    std::lock_guard lock(fake_mutex());
    if (fake_now()) return fake_now()();
  }
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(since).count();
}

double monotonic() {
  auto since = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration<double>(since).count();
}

double thread_processor_time() {
  timespec now{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return monotonic();
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::string utc_format(std::time_t t, const char* fmt) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[256];
  std::size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

// Formatted from the calendar arithmetic of <chrono> rather than with gmtime_r
// and strftime, whose first call loads the local time zone (a file read the
// stop gate would otherwise pay on every block for a UTC stamp); the text is
// the same.
std::string utc_iso(std::int64_t seconds) {
  namespace chr = std::chrono;
  const chr::sys_seconds at{chr::seconds{seconds}};
  const chr::sys_days day = chr::floor<chr::days>(at);
  const chr::year_month_day date{day};
  const chr::hh_mm_ss<chr::seconds> time{at - day};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%d-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<int>(date.year()),
                        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                        static_cast<long long>(time.hours().count()), static_cast<long long>(time.minutes().count()),
                        static_cast<long long>(time.seconds().count()));
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::string utc_iso(std::filesystem::file_time_type when) {
  namespace chr = std::chrono;
  return utc_iso(chr::duration_cast<chr::seconds>(chr::file_clock::to_sys(when).time_since_epoch()).count());
}

std::string utc_iso_micros(double seconds) {
  double whole = std::floor(seconds);
  long micros = std::lround((seconds - whole) * 1e6);
  if (micros >= 1000000) {
    whole += 1;
    micros -= 1000000;
  }
  std::string out = utc_iso(static_cast<std::int64_t>(whole));
  out.pop_back();  // the "Z"
  if (micros) {
    char frac[24];  // room for any long, though micros is below 1000000
    std::snprintf(frac, sizeof frac, ".%06ld", micros);
    out += frac;
  }
  return out + "+00:00";
}

std::string utc_iso_now() { return utc_iso(static_cast<std::int64_t>(std::floor(now()))); }

void set_fake_now(std::function<double()> fn) {
  std::lock_guard lock(fake_mutex());
  fake_now() = std::move(fn);
}

}  // namespace murvel::clock
