// A temporary home and repository with a scrubbed environment, for the
// adapters that read the agents' stores under the home directory.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "murvel/core/log.hpp"
#include "support/testing.hpp"

namespace murvel::agent_test {

namespace stdfs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

class AgentHome {
 public:
  AgentHome() {
    for (const auto& var : testing::scrubbed_env_vars()) env_.push_back(std::make_unique<ScopedEnv>(var, std::nullopt));
    stdfs::create_directories(home());
    stdfs::create_directories(repo() / ".git");
    env_.push_back(std::make_unique<ScopedEnv>("HOME", home().string()));
  }
  stdfs::path home() const { return dir_.path() / "home"; }
  stdfs::path repo() const { return dir_.path() / "home" / "proj"; }
  // A folder outside the home directory.
  stdfs::path outside() const {
    stdfs::create_directories(dir_.path() / "outside");
    return dir_.path() / "outside";
  }

 private:
  TempDir dir_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// Collects the debug lines of one logger while alive.
class DebugLines {
 public:
  explicit DebugLines(std::string logger) : logger_(std::move(logger)), old_level_(log::level()) {
    log::set_level(log::Level::Debug);
    old_ = log::set_sink([this](const std::string& name, log::Level, std::string_view msg) {
      if (name == logger_) lines.emplace_back(msg);
    });
  }
  ~DebugLines() {
    log::set_sink(old_);
    log::set_level(old_level_);
  }
  bool has_prefix(std::string_view prefix) const {
    for (const auto& line : lines)
      if (line.rfind(prefix, 0) == 0) return true;
    return false;
  }
  std::vector<std::string> lines;

 private:
  std::string logger_;
  log::Level old_level_;
  log::Sink old_;
};

}  // namespace murvel::agent_test
