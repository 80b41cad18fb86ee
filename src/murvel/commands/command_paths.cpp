#include "murvel/commands/command_paths.hpp"

#include "murvel/commands/command_table.hpp"
#include "murvel/core/text.hpp"

namespace murvel::commands::command_paths {

namespace {

void walk_into(std::vector<std::string>& out, const std::string& prefix, const cli::Command& cmd);

void add_entry(std::vector<std::string>& out, const std::string& prefix, const std::string& name,
               const cli::Command& sub) {
  std::string path = text::strip(prefix + " " + name);
  out.push_back(path);
  walk_into(out, path, sub);
}

// Each entry of a command's table of subcommands: its name, then each alias
// (an alias is listed and run as a command of its own), then the on-demand
// rows, which only the root has.
void walk_into(std::vector<std::string>& out, const std::string& prefix, const cli::Command& cmd) {
  for (const cli::Command& sub : cmd.subcommands) {
    add_entry(out, prefix, sub.name, sub);
    for (const std::string& alias : sub.alias_names) add_entry(out, prefix, alias, sub);
  }
  for (const cli::LazyCommand& row : cmd.lazy) {
    if (row.build) {
      add_entry(out, prefix, row.name, row.build());
    } else {
      out.push_back(text::strip(prefix + " " + row.name));
    }
  }
}

}  // namespace

std::vector<std::string> walk(const cli::Command& root) {
  std::vector<std::string> out;
  walk_into(out, "", root);
  return out;
}

std::vector<std::string> all() { return walk(commands::root_command()); }

}  // namespace murvel::commands::command_paths
