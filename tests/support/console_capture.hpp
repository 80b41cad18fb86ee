// What `f` prints on the shared console, styling off.
#pragma once

#include <string>

#include "murvel/display/output.hpp"

namespace murvel::testing {

template <typename F>
std::string printed(F f) {
  std::string sink;
  output::console().capture_to(&sink);
  f();
  output::console().capture_to(nullptr);
  return sink;
}

}  // namespace murvel::testing
