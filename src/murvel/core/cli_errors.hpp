// The errors through which library code ends a command; exactly one place in
// main turns them into messages and exit codes (a command may instead print a
// message of its own form and return its status):
//
//   UsageError (and BadParameter)  a wrong invocation     usage + "Error: ..."   exit 2
//   UserError                      a failure to fix       "Error: ..."           exit 1 (or its own)
//   InvalidInput                   outside input breaks a rule  "Error: ..."     exit 1
//   DamagedData                    stored data is damaged        "Error: ..."     exit 1
//   Abort / Interrupted / Exit     the user stopped, or a requested status
//
// A module's own error types derive from InvalidInput or DamagedData (an
// unsafe slug, an unknown milestone kind, a loop state that is not UTF-8), so
// a caller can catch the module's type or the kind. Inside the core, a broken
// call contract (an empty separator, a bad base) stays std::invalid_argument:
// a programming error, reported as an unexpected failure.
//
// These are ordinary errors (std::exception). Exit and Interrupted are
// deliberately not: best-effort spans (soft_fail) catch std::exception only,
// so an exit request or the user's interrupt is never absorbed by them. The
// agent-hook commands are the exception: they catch everything, an
// interrupt included, and exit 0 without an answer (a hook fails open).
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

// Input from outside murvel's own code (an option value past the command
// line's checks, a slug, a scope, a field of an agent's payload or of a cloud
// answer) that breaks a rule. Printed as "Error: <message>"; exit status 1.
class InvalidInput : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Stored data that cannot be what it claims (a ledger record that is not a
// mapping, a loop state that is not UTF-8, a settings row without its
// command). Printed as "Error: <message>"; exit status 1. Fail-open paths
// absorb it like any other error.
class DamagedData : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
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
