#include "murvel/services/phases.hpp"

#include "murvel/core/regex.hpp"
#include "murvel/core/text.hpp"

namespace murvel::phases {

namespace {

// git, then any of its global options (with their separate values for -C and
// -c), then the subcommand. `git` must start a word that begins the command
// or follows a separator, a blank or a path ("/usr/bin/git").
constexpr std::string_view kGitPrefix = R"((?:^|[\s;&|(/])git(?:\s+(?:-[Cc]\s+\S+|--?[A-Za-z][\w-]*(?:=\S*)?))*\s+)";

bool git_subcommand(std::string_view command, std::string_view subcommands) {
  regex::Flags flags;
  flags.jit = false;  // searched once per hook call
  regex::Regex re(std::string(kGitPrefix) + "(?:" + std::string(subcommands) + R"()(?![\w-]))", flags);
  return re.search(command).has_value();
}

}  // namespace

std::string fold_phase(std::string_view phase) {
  std::string stripped = text::strip(phase);
  std::string out;
  for (std::size_t i = 0; i < stripped.size(); ++i) {
    char c = stripped[i];
    if (c >= 'A' && c <= 'Z') {
      // "SessionStart": an upper-case letter after a lower-case one starts a word.
      if (i > 0 && stripped[i - 1] >= 'a' && stripped[i - 1] <= 'z') out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else if (c == '-' || c == ' ') {
      out += '_';
    } else {
      out += c;
    }
  }
  return out;
}

bool is_gate_phase(std::string_view phase) {
  std::string key = fold_phase(phase);
  return key == "pre_commit" || key == "pre_push";
}

bool command_matches_gate(std::string_view command, std::string_view phase) {
  std::string key = fold_phase(phase);
  if (key == "pre_commit") return git_subcommand(command, "commit|add");
  if (key == "pre_push") return git_subcommand(command, "push");
  return false;
}

List filter_by_phase(const List& records, std::string_view key) {
  List out;
  for (const Value& record : records) {
    if (!record.is_dict()) continue;
    const Value* applies = record.get("applies_at");
    if (!applies || !applies->is_list()) continue;
    for (const Value& phase : applies->as_list()) {
      if (phase.is_str() && fold_phase(phase.as_str()) == key) {
        out.push_back(record);
        break;
      }
    }
  }
  return out;
}

}  // namespace murvel::phases
