// Named loggers. Nothing goes to stdout. WARNING and above reach stderr as the
// bare message; MURVEL_DEBUG (1, true, yes, on) lowers the threshold to DEBUG.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace murvel::log {

enum class Level { Debug = 10, Info = 20, Warning = 30, Error = 40 };

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  void debug(std::string_view msg) const { emit(Level::Debug, msg); }
  void info(std::string_view msg) const { emit(Level::Info, msg); }
  void warning(std::string_view msg) const { emit(Level::Warning, msg); }
  void error(std::string_view msg) const { emit(Level::Error, msg); }
  void emit(Level level, std::string_view msg) const;
  bool enabled(Level level) const;

 private:
  std::string name_;
};

// A sink receives every record at or above its level (tests, file logs).
using Sink = std::function<void(const std::string& logger, Level, std::string_view msg)>;
// Replaces the sink; returns the previous one. An empty sink restores stderr.
Sink set_sink(Sink sink);
void set_level(Level level);
Level level();
// True for MURVEL_DEBUG values 1, true, yes, on (any case).
bool debug_enabled_from_env();

}  // namespace murvel::log
