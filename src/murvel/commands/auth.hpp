// `murvel auth login`: sign-in by device authorisation from any terminal.
#pragma once

#include "murvel/core/cli.hpp"

// Design name: signin_cli (this is murvel::commands::auth).
namespace murvel::commands::auth {

// "murvel-cli/<version>": how the approval page names this program.
std::string client_name();

// The whole sign-in; returns the exit status (0, 1, or 130 when interrupted
// while waiting for approval). The setup wizard calls it too.
int login(bool no_browser, bool force);

cli::Command build_auth_group();

}  // namespace murvel::commands::auth
