// The errors through which library code ends a command; exactly one place in
// main turns them into messages and exit codes.
//
// UserError and UsageError are ordinary errors (std::exception). Exit and
// Interrupted are deliberately not: best-effort spans and fail-open paths
// catch std::exception only, so an exit request or the user's interrupt is
// never absorbed by them.
#pragma once

#include <stdexcept>
#include <string>

namespace murvel::cli {

// A failure the user has to fix outside this invocation ("Not in a git
// repository", "API URL must use HTTPS: ..."). Printed as "Error: <message>"
// on stderr; exit status `exit_code` (1 unless given).
class UserError : public std::runtime_error {
 public:
  explicit UserError(const std::string& message, int exit_code = 1)
      : std::runtime_error(message), exit_code(exit_code) {}
  explicit UserError(const char* message, int exit_code = 1) : UserError(std::string(message), exit_code) {}
  int exit_code;
};

// A wrong invocation (bad option value or combination). Printed with the usage
// hint and "Error: <message>"; exit status 2. The framework fills `usage`
// ("Usage: murvel loop start [OPTIONS] SLUG") and `hint` ("Try 'murvel loop
// start --help' for help.") with those of the command being run.
class UsageError : public UserError {
 public:
  explicit UsageError(const std::string& message) : UserError(message, 2) {}
  explicit UsageError(const char* message) : UsageError(std::string(message)) {}
  std::string usage;
  std::string hint;
};

// A bad value of one parameter: "Invalid value for '--agent': <message>".
// `param_hint` is the quoted parameter, e.g. "'--agent'" or "'SLUG'".
class BadParameter : public UsageError {
 public:
  explicit BadParameter(const std::string& message, const std::string& param_hint = {})
      : UsageError(param_hint.empty() ? "Invalid value: " + message
                                      : "Invalid value for " + param_hint + ": " + message),
        message(message) {}
  std::string message;  // without the "Invalid value for ..." part
};

// A group called without any argument: its help goes to stderr, exit 2.
class NoArgsIsHelp : public UsageError {
 public:
  explicit NoArgsIsHelp(const std::string& help) : UsageError(help) {}
};

// The user declined, or input ended, at a prompt: "Aborted!", exit 1.
class Abort : public std::runtime_error {
 public:
  Abort() : std::runtime_error("Aborted!") {}
};

// A request to end the process with `code` (after output has been written).
struct Exit {
  int code = 0;
};

// The user interrupted the command (Ctrl+C inside a cli::InterruptScope);
// "Aborted!", exit status 130.
struct Interrupted {};

}  // namespace murvel::cli
