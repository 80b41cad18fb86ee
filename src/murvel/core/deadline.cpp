#include "murvel/core/deadline.hpp"

#include <algorithm>
#include <atomic>

namespace murvel::deadline {

namespace {

// Monotonic nanoseconds of the deadline; 0 when no budget applies. Atomic:
// the context refresh reads it from its worker threads.
std::atomic<long long> g_deadline{0};

long long now_ns() {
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

}  // namespace murvel::deadline
