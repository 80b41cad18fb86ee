/*
 * Adds and removes murvel's MCP server entry in the agents' own configuration files under a
 * repository root. The install and remove calls for agents run through for_agents, which finds
 * each agent's file and format with target_for and hands them to install_into or remove_from. JSON
 * files are changed as a parsed object inside settings_file::edit_json_object, while TOML files
 * are edited as text, line by line. A settings file that cannot be edited raises
 * installer::SettingsFileError, which for_agents holds back until the remaining agents have had
 * their turn.
 */
#include "murvel/hooks/mcp_config.hpp"

#include <functional>
#include <set>
#include <system_error>

#include "murvel/agents/table.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/hooks/agent_briefing.hpp"
#include "murvel/hooks/installer.hpp"
#include "murvel/hooks/settings_file.hpp"

namespace murvel::mcp_config {

namespace {

const log::Logger& logger() {
  static const log::Logger instance("murvel.hooks.mcp_config");
  return instance;
}

using Kind = agents::table::McpKind;

std::optional<std::pair<stdfs::path, Kind>> target_for(const stdfs::path& repo_root, std::string_view agent) {
  const agents::table::Agent* row = agents::table::resolve(agent);
  // An unknown agent and one without an MCP file look the same to callers: for_agents passes over
  // both without an error.
  if (!row || row->mcp_kind == Kind::None) return std::nullopt;
  return std::pair{repo_root / row->mcp_file, row->mcp_kind};
}

// The entry an earlier murvel wrote for Gemini CLI: it said "trust": true,
// which let Gemini call every tool of the server, the write tools included,
// without asking.
Dict trusted_entry() {
  // Built on murvel_entry, so a change to the command or arguments there also changes which old
  // entry add_entry recognises; one written with the former values would then count as the user's
  // and keep its "trust".
  Dict entry = murvel_entry();
  entry.set("trust", Value(true));
  return entry;
}

// True when a "murvel" entry is (now) in the document; `wrote` tells whether
// this call added it. An entry exactly as an earlier murvel wrote it (with
// "trust": true) is brought up to date; any other is the user's.
bool add_entry(Dict& document, bool& wrote) {
  Value* servers = document.get("mcpServers");
  if (!servers) {
    document.set("mcpServers", Value(Dict{}));
    servers = document.get("mcpServers");
  }
  // Thrown before anything is set, so a "mcpServers" that is null, a list or text stays as it is.
  // install_into puts the path in front of this message.
  if (!servers->is_dict()) throw installer::SettingsFileError("\"mcpServers\" is not an object");
  const Dict wanted = murvel_entry();
  if (const Value* present = servers->as_dict().get(SERVER_NAME)) {
    // An entry that is already up to date leaves here too, with `wrote` still false, so a second
    // install reports that it wrote nothing.
    if (*present != Value(trusted_entry())) return true;
  }
  servers->as_dict().set(SERVER_NAME, Value(wanted));
  wrote = true;
  return true;
}

std::string read_text(const stdfs::path& path, bool& exists) {
  std::error_code ec;
  exists = stdfs::exists(path, ec);
  if (!exists) return {};
  std::string content = fs::read(path);
  if (!text::valid_utf8(content)) throw installer::SettingsFileError(path.string() + " is not valid UTF-8");
  return content;
}

void write_text(const stdfs::path& path, std::string_view content) {
  fs::write_atomic(fs::resolve_inside(path), content);
}

// Codex's TOML: the text with the [mcp_servers.murvel] table added (nothing
// when the table is there already), and the text without it.
std::optional<std::string> toml_with_entry(std::string_view toml) {
  // Every header is looked at first because TOML does not allow the same table twice. Quoted
  // spellings such as [mcp_servers."murvel"] count as present too, since toml_table_header drops
  // the quotes.
  for (const auto& line : text::splitlines(toml)) {
    std::string name;
    if (toml_table_header(line, &name) && name == "mcp_servers.murvel") return std::nullopt;
  }
  // The table has to go at the end: a TOML table runs until the next header, so keys that followed
  // it would become part of it. "a = 1" without a line end becomes "a =
  // 1\n\n[mcp_servers.murvel]\n...", while an empty text starts directly with the header.
  std::string out(toml);
  if (!out.empty() && out.back() != '\n') out += '\n';
  if (!out.empty()) out += '\n';
  out += "[mcp_servers.murvel]\ncommand = \"murvel\"\nargs = [\"mcp\", \"serve\"]\n";
  return out;
}

std::optional<std::string> toml_without_entry(std::string_view toml) {
  // Line ends are kept so that the lines outside the table are put together again exactly as they
  // were.
  std::vector<std::string> lines = text::splitlines(toml, /*keepends=*/true);
  std::string out;
  bool inside = false, found = false;
  for (const auto& line : lines) {
    std::string name;
    // The state changes only at a header: murvel's own turns skipping on, and the next table with
    // another name turns it off, so that header is kept.
    if (toml_table_header(line, &name)) inside = name == "mcp_servers.murvel";
    if (inside) {
      found = true;
      continue;
    }
    out += line;
  }
  // No result, rather than an equal text, lets remove_from leave a file without the table
  // unwritten, even when that file is empty.
  if (!found) return std::nullopt;
  // The blank line murvel put before its table goes with it.
  while (out.size() >= 2 && out.compare(out.size() - 2, 2, "\n\n") == 0) out.pop_back();
  return out;
}

// Answers true when it wrote the entry.
bool install_into(const stdfs::path& path, Kind kind) {
  if (kind == Kind::Toml) {
    bool exists = false;
    std::string content = read_text(path, exists);
    std::optional<std::string> updated = toml_with_entry(content);
    if (!updated) return false;
    write_text(path, *updated);
    return true;
  }
  bool wrote = false;
  settings_file::EditResult r;
  try {
    r = settings_file::edit_json_object(path, [&](Dict& d) { return add_entry(d, wrote); });
  } catch (const installer::SettingsFileError& e) {
    // An exception from the edit is turned into the same Invalid result that edit_json_object can
    // return itself, so both kinds of failure leave through the one throw below.
    r = {settings_file::Outcome::Invalid, path.string() + ": " + e.what()};
  }
  if (r.outcome == settings_file::Outcome::Invalid) throw installer::SettingsFileError(r.problem);
  return wrote;
}

void remove_from(const stdfs::path& path, Kind kind) {
  std::error_code ec;
  if (!stdfs::exists(path, ec)) return;
  if (kind == Kind::Toml) {
    bool exists = false;
    std::string content = read_text(path, exists);
    std::optional<std::string> updated = toml_without_entry(content);
    if (!updated) return;
    // Only a text from which the table was really taken gets here, so a file is deleted when
    // nothing but blanks remains beside murvel's table.
    if (text::strip(*updated).empty()) {
      fs::remove(fs::resolve_inside(path));
    } else {
      write_text(path, *updated);
    }
    return;
  }
  settings_file::EditResult r;
  try {
    r = settings_file::edit_json_object(path, [&](Dict& d) {
      // Without an entry to take out the answer is true, even for an empty object; false is given
      // only when this removal emptied the document. The entry goes by its name alone, so one the
      // user has changed is removed as well.
      Value* servers = d.get("mcpServers");
      if (!servers || !servers->is_dict()) return true;
      if (!servers->as_dict().erase(SERVER_NAME)) return true;
      // An emptied "mcpServers" goes too, so {"mcpServers": {"murvel": ...}} ends as an empty
      // document, while another server in it keeps both the key and the file.
      if (servers->as_dict().empty()) d.erase("mcpServers");
      return !d.empty();
    });
  } catch (const installer::SettingsFileError& e) {
    r = {settings_file::Outcome::Invalid, path.string() + ": " + e.what()};
  }
  if (r.outcome == settings_file::Outcome::Invalid) throw installer::SettingsFileError(r.problem);
}

void for_agents(const stdfs::path& repo_root, const std::vector<std::string>& agents,
                const std::function<void(const stdfs::path&, Kind)>& action) {
  fs::add_root(repo_root);  // an agent folder linked outside is refused, never written through
  std::vector<std::string> problems;
  std::set<stdfs::path> done;
  for (const auto& agent : agents) {
    auto target = target_for(repo_root, agent);
    // Agents that share one file have it handled once, so a problem in it is also reported once.
    if (!target || !done.insert(target->first).second) continue;
    try {
      // Only the two exceptions caught below let the loop go on; any other ends it at once, and
      // the agents after it are not handled.
      action(target->first, target->second);
    } catch (const installer::SettingsFileError& e) {
      problems.push_back(std::string(e.what()) + "; left untouched");
      logger().warning(std::string(e.what()) + "; murvel left it untouched. Fix it, then run murvel setup mcp.");
    } catch (const fs::RefusedError& e) {
      problems.push_back(std::string(e.what()) + "; left untouched");  // told once already
    }
  }
  // Thrown after the loop, so the files of the other agents are already changed when the caller
  // sees this error.
  if (!problems.empty()) throw installer::SettingsFileError(text::join(problems, "; "));
}

}  // namespace

bool toml_table_header(std::string_view line, std::string* name) {
  std::string s = text::strip(line);
  // The shortest header is three characters, as in "[a]"; the size test comes first so that s[1]
  // exists when it is read.
  if (s.size() < 3 || s.front() != '[' || s[1] == '[') return false;
  std::size_t close = s.find(']');
  if (close == std::string::npos) return false;
  std::string rest = text::strip(s.substr(close + 1));
  // Only a comment may follow the bracket: "[a] # note" is a header, "[1, 2]," is not.
  if (!rest.empty() && rest.front() != '#') return false;
  if (name) {
    // Blanks and quotes are dropped wherever they stand: [ mcp_servers . "murvel" ] gives
    // mcp_servers.murvel. `name` is set only when the answer is true, so callers test the result
    // before they read it.
    std::string inner = text::strip(s.substr(1, close - 1));
    std::string normalised;
    for (char c : inner)
      if (c != ' ' && c != '\t' && c != '"' && c != '\'') normalised += c;
    *name = normalised;
  }
  return true;
}

Dict murvel_entry() {
  Dict entry;
  entry.set("command", Value("murvel"));
  entry.set("args", Value(List{Value("mcp"), Value("serve")}));
  return entry;
}

std::optional<stdfs::path> mcp_file_for(const stdfs::path& repo_root, std::string_view agent) {
  auto target = target_for(repo_root, agent);
  if (!target) return std::nullopt;
  return target->first;
}

void install_mcp_for_agents(const stdfs::path& repo_root, const std::optional<std::vector<std::string>>& agents) {
  // An empty list is not the same as none: it handles no agent, while none asks detect_agents.
  std::vector<std::string> names = agents ? *agents : agent_briefing::detect_agents(repo_root);
  for_agents(repo_root, names, [](const stdfs::path& path, Kind kind) { install_into(path, kind); });
}

void install_mcp_for_agent(std::string_view agent, const stdfs::path& repo_root) {
  install_mcp_for_agents(repo_root, std::vector<std::string>{std::string(agent)});
}

bool install_murvel_entry(const stdfs::path& repo_root, const Value&, std::string_view, std::string_view) {
  // Goes to install_into directly, so a SettingsFileError reaches the caller at once, without the
  // log record for_agents writes. The unnamed parameters are ignored.
  return install_into(paths::mcp_json(repo_root), Kind::Json);
}

void remove_mcp_for_agents(const stdfs::path& repo_root, const std::optional<std::vector<std::string>>& agents) {
  // Without a list this goes through all the agent keys instead of the detected agents, so an
  // entry is also found where the agent's instruction file is gone.
  std::vector<std::string> names = agents ? *agents : agent_briefing::agent_keys();
  for_agents(repo_root, names, [](const stdfs::path& path, Kind kind) { remove_from(path, kind); });
}

}  // namespace murvel::mcp_config
