// A test's own set of agent adapters, served from the registry while it lives.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "murvel/agents/base.hpp"
#include "murvel/agents/registry.hpp"
#include "support/testing.hpp"

namespace murvel::testing {

// Serves the given adapters from the registry for the lifetime of the object.
class ScopedAdapters {
 public:
  // The first adapter that reports itself active stands for the agent whose
  // session the test runs in: MURVEL_AGENT names it, as the desktop app does
  // (the registry reads the session from the environment, never from detect()).
  explicit ScopedAdapters(std::vector<std::shared_ptr<const agents::AgentAdapter>> adapters) {
    for (const auto& adapter : adapters) {
      bool active = false;
      try {
        active = adapter->detect();
      } catch (const std::exception&) {
      }
      if (active) {
        session_.emplace("MURVEL_AGENT", adapter->name());
        break;
      }
    }
    agents::registry::set_adapters_for_testing(std::move(adapters));
  }
  ~ScopedAdapters() { agents::registry::set_adapters_for_testing(std::nullopt); }

 private:
  std::optional<ScopedEnv> session_;
};

}  // namespace murvel::testing
