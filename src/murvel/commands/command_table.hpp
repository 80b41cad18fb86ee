// The top-level command table: one row per group or command of `murvel`.
//
// To add a group: write `cli::Command build_<name>_group()` in
// commands/<name>.cpp, named after the command (declare it in
// commands/<name>.hpp), include the header in command_table.cpp and add a row
//     {"loop", "", false, &commands::loop::build_loop_group},
// keeping the rows sorted by name and the empty row last. Leave the short help empty to show the
// first sentence of the command's own help in `murvel --help`; give one only
// to keep `murvel --help` from building that group. Set `hidden` for
// commands that run but are not listed.
//
// Only the row that the command line names is built; `murvel --help` builds
// the rows without a short help. The tool telemetry builds every row once, the
// first time it meets a murvel command in an agent's shell call, to learn the
// command paths (commands/command_paths.hpp): a builder must stay plain data.
#pragma once

#include <span>

#include "murvel/core/cli.hpp"

namespace murvel::commands {

struct TableRow {
  const char* name;
  const char* short_help;
  bool hidden;
  cli::Command (*build)();
};

std::span<const TableRow> command_table();

// The `murvel` root group: --version, --help and the table's rows.
cli::Command root_command();

// "murvel, version X"
std::string version_text();

}  // namespace murvel::commands
