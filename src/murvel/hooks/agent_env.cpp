/*
 * Puts the MURVEL_AGENT variable into an agent's project settings and takes it out again. Both
 * directions go through one edit function, which looks up the agent's table row and picks the JSON
 * or the TOML editor. The TOML work is done by two functions from text to text, where an empty
 * result means the file must not be touched. Removal recognises murvel's entry by the exact value
 * that setup writes, so both must use the same canonical name and the same quoting.
 */
#include "murvel/hooks/agent_env.hpp"

#include <system_error>
#include <vector>

#include "murvel/agents/registry.hpp"
#include "murvel/agents/table.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/value.hpp"
#include "murvel/hooks/mcp_config.hpp"
#include "murvel/hooks/settings_file.hpp"

namespace murvel::agent_env {

namespace {

constexpr std::string_view kPolicy = "shell_environment_policy";
constexpr std::string_view kPolicySet = "shell_environment_policy.set";

using agents::table::AgentVariable;

// --- The "env" map of a JSON settings file (Claude Code's .claude/settings.json)

void edit_settings_env(const stdfs::path& path, const std::string& agent, bool present) {
  std::error_code ec;
  // Removal must not bring a settings file into being.
  if (!present && !stdfs::exists(path, ec)) return;
  if (present) fs::create_directories(path.parent_path(), ec);
  // An unreadable file is the hook installer's to report; it is left as it is.
  settings_file::edit_json_object(path, [&](Dict& document) {
    Value* env = document.get("env");
    if (present) {
      if (!env) {
        document.set("env", Value(Dict{}));
        // Looked up again to get a pointer to the map now stored in the document.
        env = document.get("env");
      }
      // An existing value is kept, whatever it is, and an "env" that is not a mapping is left
      // alone.
      if (env->is_dict() && !env->as_dict().contains(VARIABLE)) env->as_dict().set(VARIABLE, Value(agent));
      return true;
    }
    if (!env || !env->is_dict()) return true;
    const Value* value = env->as_dict().get(VARIABLE);
    // Only the value murvel would have written is removed; a changed one stays.
    if (!value || *value != Value(agent)) return true;
    env->as_dict().erase(VARIABLE);
    if (env->as_dict().empty()) document.erase("env");
    // False only when the removal has emptied the whole document.
    return !document.empty();
  });
}

// --- [shell_environment_policy.set] of Codex's .codex/config.toml ------------

// The key of a "key = value" line (quotes and blanks around dots dropped), or
// nothing for a blank line, a comment or a table header.
std::optional<std::string> key_of(std::string_view line) {
  std::string s = text::strip(line);
  if (s.empty() || s.front() == '#' || s.front() == '[') return std::nullopt;
  std::size_t eq = s.find('=');
  if (eq == std::string::npos) return std::nullopt;
  std::string key;
  // Brings spellings of one key to a single form: `shell_environment_policy . "set"` becomes
  // `shell_environment_policy.set`.
  for (char c : s.substr(0, eq))
    if (c != ' ' && c != '\t' && c != '"' && c != '\'') key += c;
  return key;
}

// Expects a line for which key_of found a key, so an "=" is there. A comment after the value stays
// part of the result, so such a line does not match in toml_without_variable.
std::string value_of(std::string_view line) {
  std::string s(line);
  return text::strip(s.substr(s.find('=') + 1));
}

// Escapes quotes and backslashes, so a"b is written as "a\"b" and cannot end the string early.
std::string quoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string variable_line(std::string_view agent) { return std::string(VARIABLE) + " = " + quoted(agent) + "\n"; }

void edit_shell_policy(const stdfs::path& path, const std::string& agent, bool present) {
  std::error_code ec;
  const bool exists = stdfs::exists(path, ec);
  if (!present && !exists) return;
  std::string content = exists ? fs::read(path) : std::string();
  if (!text::valid_utf8(content)) return;  // not a file murvel edits
  std::optional<std::string> updated =
      present ? detail::toml_with_variable(content, agent) : detail::toml_without_variable(content, agent);
  if (!updated) return;
  // For a linked file, the write or deletion below goes to the resolved file, not to the link.
  const stdfs::path target = exists && fs::is_symlink(path) ? fs::resolve_inside(path) : path;
  // Only a removal may delete the file, and only when nothing but whitespace is left.
  if (!present && text::strip(*updated).empty()) {
    fs::remove(target);
    return;
  }
  if (!exists) fs::create_directories(path.parent_path());
  fs::write_atomic(target, *updated);
}

void edit(const stdfs::path& repo_root, std::string_view agent, bool present) {
  fs::add_root(repo_root);  // an agent folder linked outside is refused, never written through
  // Setup and removal store and compare the registry's form, so an alias given to one still
  // matches the other.
  const std::string canonical = agents::registry::normalize_agent_name(agent);
  const agents::table::Agent* row = agents::table::find(canonical);
  if (!row) return;
  const stdfs::path path = repo_root / row->agent_variable_file;
  switch (row->agent_variable) {
    case AgentVariable::SettingsEnv:
      edit_settings_env(path, canonical, present);
      break;
    case AgentVariable::ShellPolicy:
      edit_shell_policy(path, canonical, present);
      break;
    case AgentVariable::None:
      break;
  }
}

}  // namespace

// Scans everything before changing anything, because a conflicting key may stand after the table
// header.
std::optional<std::string> detail::toml_with_variable(std::string_view toml, std::string_view agent) {
  const std::vector<std::string> lines = text::splitlines(toml, /*keepends=*/true);
  std::string table;
  std::optional<std::size_t> set_header;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string name;
    if (mcp_config::toml_table_header(lines[i], &name)) {
      table = name;
      if (name == kPolicySet) set_header = i;
      continue;
    }
    auto key = key_of(lines[i]);
    if (!key) continue;
    // Gives the full key path: `set = {}` under [shell_environment_policy] becomes
    // "shell_environment_policy.set", the same as the top-level dotted form.
    const std::string dotted = table.empty() ? *key : table + "." + *key;
    // The policy's "set" written inline or as dotted keys: the user's form.
    if (dotted == kPolicy || dotted == kPolicySet) return std::nullopt;
    // Keys inside the table itself also start with this prefix, so that table is exempt here.
    if (table != kPolicySet && text::starts_with(dotted, std::string(kPolicySet) + ".")) return std::nullopt;
    if (table == kPolicySet && *key == VARIABLE) return std::nullopt;
  }
  std::string out;
  if (set_header) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      out += lines[i];
      if (i == *set_header) {
        // A header on the last line may lack a newline, and the variable would then join the
        // header line.
        if (out.back() != '\n') out += '\n';
        out += variable_line(agent);
      }
    }
    return out;
  }
  out = std::string(toml);
  if (!out.empty() && out.back() != '\n') out += '\n';
  // Sets the new table off with a blank line, except in an empty file.
  if (!out.empty()) out += '\n';
  return out + "[" + std::string(kPolicySet) + "]\n" + variable_line(agent);
}

std::optional<std::string> detail::toml_without_variable(std::string_view toml, std::string_view agent) {
  std::vector<std::string> lines = text::splitlines(toml, /*keepends=*/true);
  std::string table;
  std::optional<std::size_t> header, line;
  for (std::size_t i = 0; i < lines.size() && !line; ++i) {
    std::string name;
    if (mcp_config::toml_table_header(lines[i], &name)) {
      table = name;
      if (name == kPolicySet) header = i;
      continue;
    }
    // A match needs the set table to be current, so `header` is filled whenever `line` is.
    if (table == kPolicySet && key_of(lines[i]) == std::string(VARIABLE) && value_of(lines[i]) == quoted(agent))
      line = i;
  }
  if (!line) return std::nullopt;
  // The header stands before the removed line, so its index stays right.
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*line));
  // The table goes when nothing but blank lines is left in it.
  std::size_t end = *header + 1;
  // Another key or even a comment in the table keeps the table in place.
  bool empty = true;
  for (; end < lines.size() && !mcp_config::toml_table_header(lines[end]); ++end)
    if (!text::strip(lines[end]).empty()) empty = false;
  if (empty) {
    // At the end of the file the blank line murvel put before it goes too;
    // before another table, that table keeps it.
    std::size_t begin = *header;
    // With "a = 1", a blank line, the header and the variable, `begin` moves from 2 to 1 and only
    // "a = 1" remains.
    if (end == lines.size() && begin > 0 && text::strip(lines[begin - 1]).empty()) --begin;
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(begin), lines.begin() + static_cast<std::ptrdiff_t>(end));
  }
  std::string out;
  for (const auto& l : lines) out += l;
  return out;
}

void install(const stdfs::path& repo_root, std::string_view agent) { edit(repo_root, agent, true); }

void remove(const stdfs::path& repo_root, std::string_view agent) { edit(repo_root, agent, false); }

}  // namespace murvel::agent_env
