// Small helpers shared by the benchmarks.
#pragma once

#include <chrono>

namespace murvel::bench {

// Wall-clock seconds one call of `f` takes.
template <class F>
double seconds(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace murvel::bench
