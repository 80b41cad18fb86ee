// Best-effort spans: a side concern that fails must not take the user's work
// down with it, but it must not fail quietly either.
//
// A failing block (any exception derived from std::exception) is absorbed and
// reported through the logger "murvel.foundations.soft_fail":
//   WARNING  "<what> did not complete (<ErrorType>: <message>)"  (unless silent)
//   DEBUG    "<what> failed" followed by the error, for forensics
// Nothing ever goes to standard output. Exceptions that do not derive from
// std::exception -- cli::Interrupted and cli::Exit of the command layer --
// pass through unchanged and unlogged.
//
// `what` names what the user loses if the block fails ("loop state for this
// session"), not what the code was doing. Keep spans narrow: the rest of a
// block after its first failing statement is skipped.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace murvel::soft_fail {

inline constexpr const char* LOGGER_NAME = "murvel.foundations.soft_fail";

struct Options {
  // False leaves only the DEBUG record: right only when the user has lost
  // nothing they asked for (a probe that came up empty).
  bool audible = true;
};

// The class name of an exception's dynamic type, without namespaces
// ("murvel::loop::LoopError" -> "LoopError").
std::string error_type_name(const std::exception& error);

// Logs the records of one failure as described above.
void report(std::string_view what, const std::exception& error, const Options& options = {});

template <class Block>
void soft_fail(std::string_view what, Block&& block, const Options& options = {}) {
  try {
    std::forward<Block>(block)();
  } catch (const std::exception& error) {
    report(what, error, options);
  }
}

}  // namespace murvel::soft_fail
