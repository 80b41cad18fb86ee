// The command paths of the murvel command line: every group and command of
// the entry point's tree, hidden ones and aliases included, with its words
// joined by single spaces ("sync", "rules context"). The telemetry that
// recognises murvel's own subcommands in shell calls reads them from here, so
// that a command added to the table is recognised without a second list.
#pragma once

#include <string>
#include <vector>

#include "murvel/core/cli.hpp"

namespace murvel::commands::command_paths {

// Every command path below `root`, at every depth, parents before their
// subcommands. The root's on-demand rows are built to be walked. Throws what a
// row's builder throws.
std::vector<std::string> walk(const cli::Command& root);

// The paths of the `murvel` root group of the entry point.
std::vector<std::string> all();

}  // namespace murvel::commands::command_paths
