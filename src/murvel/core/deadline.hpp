// A process-wide time budget.
//
// Work that may wait on the network or on other processes (HTTP requests,
// child processes such as npx, lock waits) asks how much of the budget is
// left and shortens its own limit to fit. No budget applies unless a caller
// opens a Scope; the syncs that git and agent hooks run do, so that a slow or
// silent cloud can never hold a commit or a session start for long.
#pragma once

#include <chrono>
#include <optional>

namespace murvel::deadline {

using std::chrono::milliseconds;

// Sets the budget for the lifetime of the object (the shorter of this one and
// an enclosing one wins); the previous budget returns when it ends.
class Scope {
 public:
  explicit Scope(milliseconds budget);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  long long previous_;
};

// Time left, never negative; none when no budget applies.
std::optional<milliseconds> remaining();

// True when a budget applies and it is spent.
bool expired();

// `limit`, shortened to the time left when a budget applies (0 when spent).
milliseconds clamp(milliseconds limit);

// Tests only: budgets are opened and read against `now` (a positive monotonic
// time), which stands still until called again; none puts the steady clock
// back. A budget opened on one clock means nothing on the other.
void set_clock_for_testing(std::optional<std::chrono::nanoseconds> now);

}  // namespace murvel::deadline
