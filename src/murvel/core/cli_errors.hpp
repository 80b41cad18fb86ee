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
// on stderr; exit status 1.
class UserError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A wrong invocation (bad option value or combination). Printed with the usage
// hint and "Error: <message>"; exit status 2.
class UsageError : public UserError {
 public:
  using UserError::UserError;
};

// A request to end the process with `code` (after output has been written).
struct Exit {
  int code = 0;
};

// The user interrupted the command (Ctrl+C); exit status 130.
struct Interrupted {};

}  // namespace murvel::cli
