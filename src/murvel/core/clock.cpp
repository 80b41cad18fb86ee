#include "murvel/core/clock.hpp"

#include <chrono>
#include <cmath>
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

std::string utc_format(std::time_t t, const char* fmt) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[256];
  std::size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

std::string utc_iso_now() { return utc_format(static_cast<std::time_t>(std::floor(now())), "%Y-%m-%dT%H:%M:%SZ"); }

void set_fake_now(std::function<double()> fn) {
  std::lock_guard lock(fake_mutex());
  fake_now() = std::move(fn);
}

}  // namespace murvel::clock
