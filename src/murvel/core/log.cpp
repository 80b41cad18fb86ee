/*
 * Passes messages at or above a process-wide threshold to one replaceable sink, or to stderr while
 * no sink is set. The threshold is an atomic that the first query settles from the environment
 * unless it was set before; the sink sits behind a mutex. Loggers hold just a name and share both.
 */
#include "murvel/core/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace murvel::log {

namespace {

// 0 means "not decided yet": the threshold comes from the environment on first
// use, so nothing runs before main.
std::atomic<int> g_level{0};

// Built on first use, so logging also works while other static objects are still being
// constructed.
std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

Sink& current_sink() {
  static Sink sink;
  return sink;
}

void write_stderr(std::string_view msg) {
  std::string line(msg);
  line += '\n';
  const char* p = line.data();
  std::size_t left = line.size();
  // One write may take only part of the line, so the loop resumes at the first unsent byte.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a failing stderr
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

bool debug_enabled_from_env() {
  const char* raw = std::getenv("MURVEL_DEBUG");
  if (!raw) return false;
  std::string_view v(raw);
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!v.empty() && space(v.front())) v.remove_prefix(1);
  while (!v.empty() && space(v.back())) v.remove_suffix(1);
  std::string lower;
  for (char c : v) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return lower == "1" || lower == "true" || lower == "yes" || lower == "on";
}

Level level() {
  int current = g_level.load(std::memory_order_relaxed);
  if (current == 0) {
    int decided = static_cast<int>(debug_enabled_from_env() ? Level::Debug : Level::Warning);
    // Only an undecided 0 is replaced, so a set_level arriving after the load above wins, and the
    // reload returns its value.
    g_level.compare_exchange_strong(current, decided);
    current = g_level.load(std::memory_order_relaxed);
  }
  return static_cast<Level>(current);
}

void set_level(Level lvl) { g_level.store(static_cast<int>(lvl), std::memory_order_relaxed); }

Sink set_sink(Sink sink) {
  std::lock_guard lock(sink_mutex());
  Sink previous = std::move(current_sink());
  current_sink() = std::move(sink);
  return previous;
}

bool Logger::enabled(Level lvl) const { return static_cast<int>(lvl) >= static_cast<int>(level()); }

void Logger::emit(Level lvl, std::string_view msg) const {
  if (!enabled(lvl)) return;
  Sink sink;
  {
    std::lock_guard lock(sink_mutex());
    // The copy keeps the callable alive if another thread replaces the sink during the call.
    sink = current_sink();
  }
  // Called outside the lock, so a sink may log or replace the sink itself.
  if (sink) sink(name_, lvl, msg);
  else write_stderr(msg);
}

}  // namespace murvel::log
