#include "murvel/core/deadline.hpp"

#include <algorithm>
#include <atomic>

namespace murvel::deadline {

namespace {

// Monotonic nanoseconds of the deadline; 0 when no budget applies. Atomic:
// the context refresh reads it from its worker threads.
std::atomic<long long> g_deadline{0};

// The tests' clock, in monotonic nanoseconds; 0 when the steady clock runs.
std::atomic<long long> g_test_now{0};

long long now_ns() {
  if (long long now = g_test_now.load(std::memory_order_relaxed)) return now;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Scope::Scope(milliseconds budget) : previous_(g_deadline.load()) {
  long long mine = now_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(budget).count();
  g_deadline.store(previous_ != 0 ? std::min(previous_, mine) : mine);
}

Scope::~Scope() { g_deadline.store(previous_); }

std::optional<milliseconds> remaining() {
  long long d = g_deadline.load();
  if (d == 0) return std::nullopt;
  long long left = d - now_ns();
  return milliseconds(left > 0 ? left / 1000000 : 0);
}

bool expired() {
  std::optional<milliseconds> left = remaining();
  return left && left->count() <= 0;
}

milliseconds clamp(milliseconds limit) {
  std::optional<milliseconds> left = remaining();
  return left ? std::min(limit, *left) : limit;
}

void set_clock_for_testing(std::optional<std::chrono::nanoseconds> now) {
  g_test_now.store(now ? now->count() : 0, std::memory_order_relaxed);
}

}  // namespace murvel::deadline
