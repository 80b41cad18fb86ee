// Instruction files, templates, local seeding and agent detection.
#include "murvel/hooks/agent_briefing.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include "murvel/agents/registry.hpp"
#include "murvel/agents/table.hpp"
#include "murvel/core/cli_errors.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/regex.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/personal_context.hpp"
#include "murvel/hooks/agent_briefing_io.hpp"

namespace murvel::agent_briefing {

// ---------------------------------------------------------------------------
// Shared file helpers

namespace detail {

const log::Logger& logger() {
  static const log::Logger instance("murvel.hooks.agent_briefing");
  return instance;
}

namespace {

struct Told {
  std::mutex mu;
  std::set<std::string> messages;
};

Told& told() {
  static Told instance;
  return instance;
}

}  // namespace

void warn_once(const std::string& message) {
  {
    std::lock_guard<std::mutex> lock(told().mu);
    if (!told().messages.insert(message).second) return;
  }
  logger().warning(message);
}

std::string read_text(const stdfs::path& path) {
  std::string bytes = fs::read(path);
  if (!text::valid_utf8(bytes)) throw DecodeError("'utf-8' codec can't decode " + path.string());
  return text::universal_newlines(bytes);
}

// The user's instruction files are edited around our block: the new text goes
// to a temporary file that replaces the file (its final link target, so a link
// such as AGENTS.md -> CLAUDE.md stays a link), so a failed write never leaves
// the user's text truncated. A file that does not exist yet is created the
// same way, so that a concurrent run never reads it half written. A file
// with several hard links is rewritten in place instead: a replacement would
// be a new file that the other names no longer share.
void replace_user_file(const stdfs::path& path, std::string_view data) {
  if (!stdfs::exists(path)) {
    stdfs::path target = path;
    if (fs::is_symlink(path)) {  // dangling: the caller checked it stays inside
      stdfs::path link = stdfs::read_symlink(path);
      target = (link.is_absolute() ? link : path.parent_path() / link).lexically_normal();
    }
    fs::write_atomic(target, data, {.make_parents = false});
    return;
  }
  const stdfs::path target = stdfs::canonical(path);
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1) {
    fs::write_in_place(target, data);
    return;
  }
  fs::write_atomic(target, data, {.make_parents = false});
}

// A link standing there is replaced by the file, never written through.
void write_owned_file(const stdfs::path& path, std::string_view data) {
  fs::write_atomic(path, data, {.make_parents = false});
}

std::string one_line(const Value& value) {
  if (value.is_none()) return {};
  return text::join(text::splitlines(value.is_str() ? value.as_str() : value.to_text()), " ");
}

std::string first_one_line(std::initializer_list<const Value*> candidates, std::string_view fallback) {
  for (const Value* v : candidates)
    if (v && v->truthy()) return one_line(*v);
  return std::string(fallback);
}

}  // namespace detail

void detail::forget_warnings_for_testing() {
  std::lock_guard<std::mutex> lock(detail::told().mu);
  detail::told().messages.clear();
}

using detail::first_one_line;
using detail::logger;
using detail::one_line;
using detail::read_text;

namespace {

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

std::string str(std::string_view s) { return std::string(s); }

// A managed block as the core writer finds it: markers in any letter case with
// any whitespace inside the comment, and at most one newline after the end
// marker. The body may not hold another start marker, so a stray start marker
// in front of a complete block stays the user's text instead of pulling
// everything between it and the block into the replacement.
constexpr std::string_view kLooseBlock =
    R"(<!--\s*murvel-start\s*-->(?:(?!<!--\s*murvel-start\s*-->).)*?<!--\s*murvel-end\s*-->\n?)";
// A managed block as the handed-in writer finds it: the exact markers, the body
// again free of a further start marker.
constexpr std::string_view kExactBlock =
    R"(\Q<!-- murvel-start -->\E(?:(?!\Q<!-- murvel-start -->\E).)*?\Q<!-- murvel-end -->\E)";
// A marker as either writer could take it, anywhere in a text.
constexpr std::string_view kAnyMarker = R"(<!--(\s*murvel)-(start|end)(\s*-->))";
// The legacy section: its heading up to the next level-2 heading that is not
// the product's own, or the end of the text.
constexpr std::string_view kLegacySection = R"(## [Mm]urvel System-level Version Control.*?(?=\n## (?![Mm]urvel)|\z))";

// Where a write to `path` lands: links at its last component are followed,
// dangling ones too (a write would create their target), and the folders
// above it are resolved by the file system. Nothing when a link on the way
// loops: a write there lands nowhere.
std::optional<stdfs::path> landing_place(const stdfs::path& path) {
  stdfs::path place = path;
  for (int hops = 0; fs::is_symlink(place); ++hops) {
    if (hops == 40) return std::nullopt;
    stdfs::path link = stdfs::read_symlink(place);
    place = link.is_absolute() ? link : place.parent_path() / link;
  }
  std::error_code ec;
  stdfs::path landed = stdfs::weakly_canonical(stdfs::absolute(place), ec);
  if (ec == std::errc::too_many_symbolic_link_levels) return std::nullopt;
  if (ec) throw stdfs::filesystem_error("cannot resolve", place, ec);
  return landed;
}

// Instruction files may be links (users link AGENTS.md to CLAUDE.md), and the
// writers follow them while they stay inside the repository. A file, or a
// folder above it, that leads outside or loops is refused before anything is
// created or written: a cloned repository must not be able to point the
// product's guidance at the user's other files. `follow_last` false is for the
// Cursor rule file, whose own link is replaced instead of followed.
// The refusal is told to the user (WARNING, once per run): the file silently
// stops receiving the guidance otherwise.
void require_inside_repository(const stdfs::path& repo_root, const stdfs::path& target, bool follow_last) {
  const std::string shown = target.lexically_relative(repo_root).string();
  auto refuse = [&](const std::string& why) {
    std::string message = "Refusing to write " + shown + ": " + why + ", so murvel's guidance in it is not updated";
    detail::warn_once(message);
    throw fs::LinkRefusedError(message);
  };
  std::optional<stdfs::path> root = landing_place(repo_root.empty() ? stdfs::path(".") : repo_root);
  std::optional<stdfs::path> place = follow_last ? landing_place(target) : landing_place(target.parent_path());
  if (!root || !place) refuse("it is a symbolic link that leads nowhere (it loops)");
  if (!follow_last) *place /= target.filename();
  stdfs::path relative = place->lexically_relative(*root);
  if (relative.empty() || *relative.begin() == "..") refuse("it leads outside the repository through a symbolic link");
}

// The folders above `target` with all missing parents (none for a file in the
// current directory).
void create_parents(const stdfs::path& target) {
  if (stdfs::path parent = target.parent_path(); !parent.empty()) fs::create_directories(parent);
}

// True for an agent whose instruction file is a rule file murvel writes whole
// (Cursor's), with the link standing at its place replaced, never followed.
bool owns_instruction_file(std::string_view agent) {
  const agents::table::Agent* row = agents::table::find_key(agent);
  return row && row->owns_instruction_file;
}

// Handed-in guidance (or a skill description in it) that quotes a marker
// would end or restart the block early: its tail would stand outside the block
// and be added again on every write. Inside the block such a marker loses the
// hyphen that makes it one and stays an inert comment.
std::string without_markers(const std::string& content) {
  static const regex::Regex marker(kAnyMarker, {.ignore_case = true});
  return marker.sub(content,
                    [](const regex::Match& m) { return "<!--" + *m.groups[1] + " " + *m.groups[2] + *m.groups[3]; });
}

// The lines of `text` that hold more than white space.
std::vector<std::string_view> filled_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (line.find_first_not_of(" \t\r") != std::string_view::npos) lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

// Writes `updated` over the user's file that holds `old`, unless the two
// differ only in blank lines. A markdown formatter (prettier over `*.md`)
// puts a blank line after each heading and around lists and the block's
// markers; a block it reflowed says what murvel's says, and writing murvel's
// form back would undo the formatter at every setup, leaving the committed
// file changed in every clone.
void replace_unless_reflowed(const stdfs::path& target, const std::string& old, const std::string& updated) {
  if (filled_lines(old) == filled_lines(updated) && text::ends_with(old, "\n") == text::ends_with(updated, "\n"))
    return;
  detail::replace_user_file(target, updated);
}

}  // namespace

// ---------------------------------------------------------------------------
// Agent table

std::optional<std::string_view> agent_file(std::string_view agent) {
  const agents::table::Agent* row = agents::table::find_key(agent);
  if (!row) return std::nullopt;
  return row->instruction_file;
}

bool is_file_map_agent(std::string_view agent) { return agent_file(agent).has_value(); }

std::vector<std::string> agent_keys() {
  std::vector<std::string> keys;
  for (const auto& row : agents::table::AGENTS) keys.emplace_back(row.key);
  return keys;
}

std::optional<std::string> resolve_file_map_agent(std::string_view raw) {
  const agents::table::Agent* row = agents::table::resolve(raw);
  if (!row) return std::nullopt;
  return str(row->key);
}

std::string detail::wrap_in_tags(std::string_view content) {
  return str(TAG_START) + "\n" + text::rstrip(content) + "\n" + str(TAG_END) + "\n";
}

// ---------------------------------------------------------------------------
// Writers

stdfs::path write_agent_briefing(const stdfs::path& repo_root, std::string_view agent, std::string_view project_id) {
  auto file = agent_file(agent);
  if (!file)
    throw cli::InvalidInput("Unknown agent " + text::quoted(agent) + ". Valid: " + text::join(agent_keys(), ", "));
  stdfs::path target = repo_root / *file;
  std::string content = generate_agent_briefing(agent, project_id, repo_root);

  const bool owned = owns_instruction_file(agent);
  require_inside_repository(repo_root, target, /*follow_last=*/!owned);
  if (owned) {
    create_parents(target);
    detail::write_owned_file(target, content);
    return target;
  }

  if (!stdfs::exists(target)) {
    create_parents(target);
    detail::replace_user_file(target, content);
    return target;
  }

  std::string old = read_text(target);
  std::string lowered = text::lower(old);
  if (contains(lowered, TAG_START) && contains(lowered, TAG_END)) {
    regex::Regex block(kLooseBlock, {.ignore_case = true, .dotall = true});
    std::string updated = block.sub(old, content, 1);
    if (!text::ends_with(updated, "\n")) updated += "\n";
    replace_unless_reflowed(target, old, updated);
    return target;
  }
  if (contains(lowered, text::lower(LEGACY_SECTION_MARKER))) {
    // A heading whose letters differ beyond the product word's first letter is
    // not a section the pattern can delimit; such a file gets a block appended.
    regex::Regex legacy(kLegacySection, {.dotall = true});
    if (legacy.search(old)) {
      std::string updated = legacy.sub(old, text::rstrip(content), 1);
      if (!text::ends_with(updated, "\n")) updated += "\n";
      detail::replace_user_file(target, updated);
      return target;
    }
  }
  std::string separator = text::ends_with(old, "\n") ? "\n" : "\n\n";
  detail::replace_user_file(target, old + separator + content);
  return target;
}

std::optional<stdfs::path> write_agent_briefing_from_portal(const stdfs::path& repo_root, std::string_view agent,
                                                            const Value& project_id, std::string_view portal_context,
                                                            const List& skills, const List& memories) {
  auto file = agent_file(agent);
  if (!file) return std::nullopt;
  std::string content = generate_agent_briefing_from_portal(agent, project_id, portal_context, repo_root, skills);
  stdfs::path target = repo_root / *file;

  const bool owned = owns_instruction_file(agent);
  require_inside_repository(repo_root, target, /*follow_last=*/!owned);
  if (owned) {
    create_parents(target);
    detail::write_owned_file(target, "---\nalwaysApply: true\n---\n" + content);
    return target;
  }
  if (file->find('/') != std::string_view::npos) create_parents(target);

  std::string block = str(TAG_START) + "\n" + without_markers(content) + "\n" + str(TAG_END);
  if (!stdfs::exists(target)) {
    detail::replace_user_file(target, block + "\n");
    return target;
  }
  std::string old = read_text(target);
  if (contains(old, TAG_START) && contains(old, TAG_END)) {
    regex::Regex exact(kExactBlock, {.dotall = true});
    replace_unless_reflowed(target, old, exact.sub(old, block));
  } else {
    detail::replace_user_file(target, text::rstrip(old) + "\n\n" + block + "\n");
  }
  return target;
}

// ---------------------------------------------------------------------------
// Templates

extern const std::string_view CORE_TEMPLATE = R"TPL(## murvel System-level Version Control

This project uses murvel as the source of truth for expectations of the system: architecture, capabilities, rules, surface area, etc. Project ID: $PROJECT_ID

### Setup
Make sure the `murvel` command-line tool is installed (`murvel --version`; if it is missing, install the murvel package for your platform). A `.murvel/` directory holding a `config.yaml` suggests that setup already ran, which the murvel entry in the pre-commit hooks confirms; otherwise run `murvel setup`.

### System-level Context — Use the CLI First
The murvel CLI is your memory and data layer for the system's macro context: architecture, surface area and interoperability, capabilities, rules, guiding principles, the impact graph and the history of changes. Use it in the plan phase.
When debugging or doing root-cause analysis, `murvel log` shows the history of system-relevant changes, including the surface area of sibling repositories.
The MCP server reads from the cloud, while the CLI tries the local cache first. `murvel --help` lists the commands.

Ground every design in the project's architecture, rules and practices.
If this project belongs to a broader system, system-wide custom documents live in `.murvel/guidance/system/`: read them for cross-cutting concerns. `murvel sync` keeps them in step.

### Planning + Specs
A change that affects any system primitive (architecture, capabilities, data model, surface area, data flows, external services, rules, tech stack) needs a change spec. `murvel spec new <feature-slug>` scaffolds `.murvel/changes/<feature-slug>/` with `proposal.md`, `design.md`, `deltas/` (delta specs with ADDED, MODIFIED and REMOVED markers) and an optional `tasks.md`. Write only the deltas; the platform maintains the cumulative specs.

### Committing
Every commit needs an attestation: review the staged changes against the rules and flag those that need human review, report how the staged code changes the system, report the provenance of the work, and identify the agent and the session. Consider only staged code. `murvel attest --example` prints the full instructions; do not pipe it to `tail` or `head`. A pre-commit hook validates the attestation.

### Task Status
At the end of every turn, record your status with `murvel session status done|needs-human|needs-another-agent`; add `--note "<text>"` to say what you need the human or another agent for.

### Windows Note
On Windows, the POSIX shell that comes with Git for Windows (MSYS2) runs the shell commands inside git hooks and Git Bash (for example `shasum` and `cut`); no WSL is needed.
)TPL";

extern const std::string_view LOCAL_TEMPLATE = R"TPL(## murvel — your local engineering context

This workspace uses murvel in local mode. Your personal rules, memories and skills live on this machine under `~/.murvel/user/`, shared across every agent and every folder. No account or project is needed.

### Use it at session start
$RULES_SHOW_BULLET- `murvel memory show` — durable, non-obvious facts worth knowing before you start.
- `murvel skills show` — available skills; `murvel skills show <slug>` for one in full.
- `murvel docs show` — unstructured reference docs; `murvel docs show <name>` for one in full.

Ground your work in this context and keep changes aligned with it.

### Save what you learn
When you learn a durable, non-obvious fact that the next agent should know, save it:
- `murvel memory add "<the fact>" -n "<short name>"`

When you find a constraint or guideline worth keeping, add it as a rule:
- `murvel rules add -n "<name>" -d "<what>"`

Both write to your personal context, which every agent picks up.

### Connect later
Signing in and connecting a project syncs this local context up to your team and turns on the full architecture map, review and attestation.
Until then everything works offline.

### Task Status
At the end of every turn, record your status with `murvel session status done|needs-human|needs-another-agent`; add `--note "<text>"` to say what you need the human or another agent for.
)TPL";

extern const std::string_view RULES_SHOW_BULLET =
    "- `murvel rules show` — the constraints and guidelines to follow here.\n";

namespace {

constexpr std::string_view kAutomatic =
    "On this agent, murvel records plan approvals automatically: they're captured by a hook as they happen. "
    "Record the rest yourself as you go (test runs, review rounds, DoD checks): "
    "`murvel ledger mark <kind> --evidence k=v`. Mark milestones when they happen, not batched at the end. "
    "The timestamps are the process evidence your human reviews.";

constexpr std::string_view kManual =
    "This agent does not auto-record milestones, so the record is yours to keep: run "
    "`murvel ledger mark <kind> --evidence k=v` at each milestone (spec approval, review rounds, test runs, "
    "DoD check) when it happens, not batched at the end. The timestamps are the process evidence your human "
    "reviews.";

}  // namespace

extern const std::string_view PROCESS_RECORDING_AUTOMATIC = kAutomatic;
extern const std::string_view PROCESS_RECORDING_MANUAL = kManual;

// ---------------------------------------------------------------------------
// Generators

namespace {

const Dict& metadata_of(const Value& record, const Dict& empty) {
  const Value* md = record.get("metadata");
  if (md && md->is_dict()) return md->as_dict();
  return empty;
}

}  // namespace

std::string detail::sanitize_project_id(std::string_view project_id) {
  std::string out;
  for (char c : project_id) {
    bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (keep) out += c;
  }
  return out;
}

std::string generate_agent_briefing(std::string_view agent, std::string_view project_id,
                                    const std::optional<stdfs::path>& repo_root) {
  std::string body = text::replace_all(CORE_TEMPLATE, "$PROJECT_ID", detail::sanitize_project_id(project_id));
  std::string wrapped = detail::wrap_in_tags(body);
  if (owns_instruction_file(agent)) return str(CURSOR_FRONTMATTER) + wrapped;
  return wrapped;
}

std::string generate_agent_briefing_from_portal(std::string_view agent, const Value& project_id,
                                                std::string_view portal_context, const stdfs::path& repo_root,
                                                const List& skills, const List& memories) {
  std::string pid = project_id.is_str() ? project_id.as_str() : project_id.to_text();
  const agents::table::Agent* row = agents::table::find_key(agent);
  std::string_view paragraph =
      row && row->records_plan_approvals ? PROCESS_RECORDING_AUTOMATIC : PROCESS_RECORDING_MANUAL;

  std::string body;
  if (!portal_context.empty()) {
    body = text::strip(portal_context);
    body = text::replace_all(body, "$PROJECT_ID", pid);
    body = text::replace_all(body, "$PROCESS_RECORDING", paragraph);
  } else {
    body = text::replace_all(CORE_TEMPLATE, "$PROJECT_ID", pid);
    body = text::strip(body);
    body = text::replace_all(body, "$PROCESS_RECORDING", paragraph);
  }
  if (!skills.empty() && !(row && row->native_skills)) {
    std::string section = generate_skills_section(skills);
    if (!section.empty()) return body + "\n\n" + section;
  }
  return body;
}

std::string generate_skills_section(const List& skills) {
  if (skills.empty()) return {};
  std::vector<std::string> lines = {"### Available Skills",
                                    "Run `murvel skills show <slug>` for the full body of a skill."};
  const Dict empty;
  for (const Value& skill : skills) {
    if (!skill.is_dict())
      throw std::runtime_error(std::string("skill record must be a mapping, got ") + skill.type_name());
    const Dict& meta = metadata_of(skill, empty);
    std::string slug = extract_slug(skill);
    const Value* name = meta.get("name");
    const Value* description = meta.get("description");
    std::string name_text = (name && !name->is_none()) ? one_line(*name) : slug;
    std::string description_text = description ? one_line(*description) : std::string();
    lines.push_back("- **" + name_text + "** (`" + slug + "`): " + description_text);
  }
  return text::join(lines, "\n");
}

std::string generate_memories_section(const List& memories) {
  if (memories.empty()) return {};
  std::vector<std::string> lines = {"## Project Memories (from murvel)", ""};
  const Dict empty;
  bool first = true;
  for (const Value& memory : memories) {
    if (!memory.is_dict())
      throw std::runtime_error(std::string("memory record must be a mapping, got ") + memory.type_name());
    const Dict& meta = metadata_of(memory, empty);
    if (!first) lines.emplace_back();
    first = false;
    std::string name = first_one_line({meta.get("name"), memory.get("key")}, "untitled");
    std::string category = first_one_line({meta.get("category")}, "unknown");
    std::string source = first_one_line({meta.get("source_agent")}, "unknown");
    lines.push_back("### " + name + " — category: " + category + " · source: " + source);
    const Value* content = memory.get("content");
    std::string body = (content && content->is_str())     ? text::strip(content->as_str())
                       : (content && !content->is_none()) ? text::strip(content->to_text())
                                                          : std::string();
    if (!body.empty()) lines.push_back(body);
  }
  return text::join(lines, "\n");
}

// ---------------------------------------------------------------------------
// Local workspace seeding

std::vector<std::string> seed_local_workspace(const stdfs::path& target_dir, const std::vector<std::string>& agents,
                                              const List& skills, const List& memories) {
  std::vector<std::string> written;
  for (const std::string& agent : agents) {
    if (!is_file_map_agent(agent)) continue;
    try {
      std::string_view bullet = detail::has_session_start_injection(agent, target_dir) ? "" : RULES_SHOW_BULLET;
      std::string local_template = text::replace_all(LOCAL_TEMPLATE, "$RULES_SHOW_BULLET", bullet);
      write_agent_briefing_from_portal(target_dir, agent, Value(""), local_template, skills);
      if (!skills.empty()) {
        write_cursor_skills(target_dir, skills);
        write_windsurf_skills(target_dir, skills);
      }
      auto adapter = agents::registry::get_adapter_by_name(agent);
      if (adapter && !skills.empty()) {
        try {
          adapter->write_skills(target_dir, skills, skill_writer());
        } catch (const std::exception& e) {
          logger().debug("write_skills failed for " + agent + ": " + e.what());
        }
      }
      written.push_back(agent);
    } catch (const std::exception& e) {
      logger().debug("Local seed failed for " + agent + ": " + e.what());
    }
  }
  return written;
}

std::vector<std::string> seed_agents(const stdfs::path& target_dir, const std::vector<std::string>& agents) {
  List personal = personal_context::load_personal_skills();
  std::set<std::string> personal_slugs;
  for (const Value& record : personal) {
    try {
      personal_slugs.insert(extract_slug(record));
    } catch (const UnsafeSlugError&) {
    }
  }
  List skills = personal;
  for (Value& record : read_platform_skills_from_npx(target_dir)) {
    std::optional<std::string> slug;
    try {
      slug = extract_slug(record);
    } catch (const UnsafeSlugError&) {
    }
    if (slug && personal_slugs.count(*slug)) continue;
    skills.push_back(std::move(record));
  }
  List memories = personal_context::load_personal_memories();
  return seed_local_workspace(target_dir, agents, skills, memories);
}

// ---------------------------------------------------------------------------
// Agent detection

namespace {

bool path_exists(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::exists(p, ec);
}

}  // namespace

std::vector<std::string> detect_agents(const stdfs::path& repo_root) {
  std::vector<std::string> found;
  for (const auto& row : agents::table::AGENTS)
    if (path_exists(repo_root / row.instruction_file)) found.emplace_back(row.key);
  return found;
}

std::vector<std::string> detect_agents_global(const std::optional<stdfs::path>& home) {
  stdfs::path base = home ? *home : paths::home_dir();
  std::set<std::string> found;
  if (auto active = agents::registry::detect_active_agent()) {
    if (auto mapped = resolve_file_map_agent(active->name()); mapped && !mapped->empty()) found.insert(*mapped);
  }
  for (const auto& row : agents::table::AGENTS) {
    for (std::string_view rel : row.home_artifacts) {
      if (rel.empty()) continue;
      if (path_exists(base / rel)) {
        found.insert(str(row.key));
        break;
      }
    }
  }
  return {found.begin(), found.end()};
}

bool rules_given_at_session_start(std::string_view agent, const stdfs::path& target_dir) {
  return detail::has_session_start_injection(agent, target_dir);
}

bool detail::has_session_start_injection(std::string_view agent, const stdfs::path& target) {
  const agents::table::Agent* row = agents::table::find_key(agent);
  if (!row || !row->brief_checks_hook_file) return false;
  std::string content;
  try {
    content = read_text(target / row->hook_dir / row->hook_file_name);
  } catch (const std::system_error&) {
    return false;
  }
  return contains(content, "--phase session_start");
}

}  // namespace murvel::agent_briefing
