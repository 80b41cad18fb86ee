// The command paths of the murvel command line: every group and command of
// the tree, hidden ones included, with its words joined by single spaces
// ("sync", "rules context"). The entry point and the telemetry that recognises
// murvel's own subcommands in shell calls read the same list.
#pragma once

#include <span>
#include <string_view>

namespace murvel::command_paths {

// Top-level names first, each followed by the paths of its subcommands, in the
// order the groups declare them.
std::span<const std::string_view> all();

}  // namespace murvel::command_paths
