// The `context` group: the cached agent instructions, the context mode with
// the personal counts, and the one-time import of the personal context into
// the user's personal team.
#pragma once

#include <string>

#include "murvel/core/cli.hpp"

// Design name: situation_cli (this is murvel::commands::context).
namespace murvel::commands::context {

// ISO 8601 in UTC with "+00:00", microseconds unless they are zero.
std::string import_time(double epoch_seconds);

cli::Command build_context_group();

}  // namespace murvel::commands::context
