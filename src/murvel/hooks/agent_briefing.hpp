// Agent instruction files and skill distribution.
//
// Every supported coding agent reads a Markdown instruction file at start-up;
// the product keeps its guidance in a managed block of that file (Cursor: a
// rule file the product owns whole). Skills are written as files in each
// agent's own format and folder, in step with the platform skills package that
// the npx `skills` tool installs under `.agents/skills` and records in
// `skills-lock.json`. This module also seeds local-mode workspaces and tells
// which agents are in use.
//
// Nothing here prints; operations return values or raise. Skill slugs from
// outside pass `validate_slug` before they become path components.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "murvel/agents/base.hpp"
#include "murvel/core/value.hpp"
#include "murvel/foundations/paths.hpp"

namespace murvel::agent_briefing {

namespace stdfs = std::filesystem;

// ---------------------------------------------------------------------------
// Agent table and instruction files

// Agents are known by their key (agents/table.hpp: `key`, the name in the
// configuration's "agents" list); each has an instruction file relative to
// the repository root (`instruction_file`). The table's order is part of the
// contract (agent lists and the unknown-agent message follow it).

// The instruction file of an agent key, or nothing for an unknown key.
std::optional<std::string_view> agent_file(std::string_view agent);
bool is_file_map_agent(std::string_view agent);
// The agent keys in table order.
std::vector<std::string> agent_keys();

inline constexpr std::string_view TAG_START = "<!-- murvel-start -->";
inline constexpr std::string_view TAG_END = "<!-- murvel-end -->";
// Heading of the product's guidance written before blocks had markers.
inline constexpr std::string_view LEGACY_SECTION_MARKER = "## murvel System-level Version Control";
inline constexpr std::string_view CURSOR_FRONTMATTER =
    "---\n"
    "description: murvel architecture version control and attestation requirements\n"
    "alwaysApply: true\n"
    "---\n";

// The agent key for a user-typed agent name ("codex-cli" -> "codex"),
// or nothing when the agent has no instruction file.
std::optional<std::string> resolve_file_map_agent(std::string_view raw);

// Writes the connected-mode guidance (core template with the project id) into
// the agent's instruction file: replaces the managed block or a legacy
// section, else appends; Cursor's rule file is written whole. Returns the
// path written. Throws cli::InvalidInput for an agent that is not a key.
// Both writers follow a linked instruction file only while it stays inside
// the repository; one that leads outside is refused (std::runtime_error).
stdfs::path write_agent_briefing(const stdfs::path& repo_root, std::string_view agent, std::string_view project_id);

// Writes handed-in guidance (the project's guidance from the cloud, or the
// local-mode text) for one agent, with the skills section for agents without
// native skills. Returns the path written, or nothing (and writes nothing) for
// an agent that is not a key. `memories` is accepted and ignored: memories
// never go into instruction files. `project_id` is an integer or text. A
// marker quoted in the guidance is written without its hyphen, so that it
// cannot end the block early.
std::optional<stdfs::path> write_agent_briefing_from_portal(const stdfs::path& repo_root, std::string_view agent,
                                                            const Value& project_id, std::string_view portal_context,
                                                            const List& skills = {}, const List& memories = {});

// ---------------------------------------------------------------------------
// Templates and generated sections

extern const std::string_view CORE_TEMPLATE;
extern const std::string_view LOCAL_TEMPLATE;
extern const std::string_view RULES_SHOW_BULLET;
// The process-recording paragraph: the automatic one for an agent whose hooks
// record plan approvals (agents/table.hpp: records_plan_approvals), the manual
// one for every other.
extern const std::string_view PROCESS_RECORDING_AUTOMATIC;
extern const std::string_view PROCESS_RECORDING_MANUAL;
// One character a project id may not carry into the core template.
inline constexpr std::string_view PROJECT_ID_RE = "[^A-Za-z0-9._-]";

// Connected-mode file content for an agent (an agent that owns its rule file,
// Cursor: front matter + block).
std::string generate_agent_briefing(std::string_view agent, std::string_view project_id,
                                    const std::optional<stdfs::path>& repo_root = std::nullopt);
// Handed-in guidance for an agent, without markers and without a final
// newline. An empty `portal_context` selects the core template.
std::string generate_agent_briefing_from_portal(std::string_view agent, const Value& project_id,
                                                std::string_view portal_context, const stdfs::path& repo_root = {},
                                                const List& skills = {}, const List& memories = {});
// "### Available Skills" section; empty text for no skills. Throws
// UnsafeSlugError for a record with an unsafe slug.
std::string generate_skills_section(const List& skills);
// "## Project Memories (from murvel)" section; empty text for no memories.
std::string generate_memories_section(const List& memories);

// ---------------------------------------------------------------------------
// Skill files

// A slug that must not become a path component; the one error type for
// refused slugs, shared with the path functions.
using UnsafeSlugError = paths::UnsafeSlugError;

inline constexpr std::string_view SAFE_SLUG_RE = "^[a-z0-9][a-z0-9-]{0,63}$";
// True when the whole text matches SAFE_SLUG_RE.
bool is_safe_slug(std::string_view slug);

// Returns the slug unchanged when it is safe text; otherwise throws
// UnsafeSlugError naming `source` ("skill", "custom doc", ...).
std::string validate_slug(const Value& slug, std::string_view source = "skill");
// The safe slug of a skill record: "skill:<slug>" of contextType, else the
// top-level slug, else metadata.name, else "unknown" (the last three
// lower-cased, blanks as hyphens). Throws UnsafeSlugError; std::runtime_error
// for a record whose slug source is not text.
std::string extract_slug(const Value& skill);
// The skill file text in the kind `fmt`: "skill_md" (canonical, with scope and
// content hash), "cursor_mdc", "windsurf", or anything else (name and
// description only).
std::string build_skill_file(const Value& skill, std::string_view fmt = "skill_md");

// ---------------------------------------------------------------------------
// Platform skills installed by npx

inline constexpr std::string_view NPX_LOCK_FILE = paths::SKILLS_LOCK_NAME;
inline constexpr std::string_view NPX_SKILLS_DIR = ".agents/skills";
inline constexpr std::size_t PLATFORM_SKILL_MAX_CHARS = 100000;

// Slugs of the platform skills npx installed; empty when npx never ran.
std::set<std::string> installed_platform_slugs(const stdfs::path& repo_root);
// The installed platform skills as skill records (source "platform").
List read_platform_skills_from_npx(const stdfs::path& repo_root);

// ---------------------------------------------------------------------------
// Skill folders

struct SkillDirOptions {
  bool use_subdirs = true;        // murvel-<slug>/SKILL.<ext>, else murvel-<slug>.<ext>
  std::string file_ext = "md";    // without the dot
  std::size_t max_size = 100000;  // characters of the rendered file
  bool prune = true;              // prune only once npx installed the package
};

// `<repo_root>/<agent_dir>/skills`, created when missing. Links on the way are
// followed only while they stay inside the repository; one that leads
// outside, a broken one or a loop is refused (fs::LinkRefusedError, told to
// the user once per run at WARNING), so skill writes and pruning never leave
// the repository through a link it ships.
stdfs::path ensure_skill_dir(const stdfs::path& repo_root, std::string_view agent_dir);

// The check of ensure_skill_dir for any folder below the repository root:
// throws fs::LinkRefusedError after warning once.
void require_skill_folder_inside(const stdfs::path& repo_root, const stdfs::path& folder);

// Cursor's and Windsurf's own skill folders; nothing happens unless the
// agent's directory (.cursor, .windsurf) already exists. A skills folder that
// leads outside the repository is refused as by ensure_skill_dir (nothing
// written or pruned); so is the older files' clean-up in a rules folder that
// does.
void write_cursor_skills(const stdfs::path& repo_root, const List& skills);
void write_windsurf_skills(const stdfs::path& repo_root, const List& skills);

// The writer the agent adapters write their skill folders with
// (AgentAdapter::write_skills): ensure_skill_dir, then one
// `murvel-<slug>/SKILL.md` folder per record.
const agents::SkillWriter& skill_writer();

// ---------------------------------------------------------------------------
// Local workspace seeding

// Writes the local-mode block (and, best effort, skill files) for each agent
// key in `agents`; returns the agents whose seeding completed. `memories` is
// accepted and ignored.
std::vector<std::string> seed_local_workspace(const stdfs::path& target_dir, const std::vector<std::string>& agents,
                                              const List& skills = {}, const List& memories = {});
// The seeding entry point: personal skills plus the npx platform skills (a
// personal skill wins on the same slug).
std::vector<std::string> seed_agents(const stdfs::path& target_dir, const std::vector<std::string>& agents);
// True when the agent's hook settings in `target_dir` give it murvel's rules
// at session start: the local block then leaves out the `murvel rules show`
// line, so a block seeded before those hooks were installed reads otherwise.
bool rules_given_at_session_start(std::string_view agent, const stdfs::path& target_dir);

// ---------------------------------------------------------------------------
// Agent detection

// Agents whose instruction file exists in the repository, in table order.
std::vector<std::string> detect_agents(const stdfs::path& repo_root);
// Agents installed on this machine (the active session's agent and home
// artifacts), sorted, each once. `home` defaults to the user's home directory.
std::vector<std::string> detect_agents_global(const std::optional<stdfs::path>& home = std::nullopt);

// ---------------------------------------------------------------------------
// Module internals

namespace detail {
// Reached only by the tests and benchmarks; not part of the module's surface.

// Start marker, newline, content without trailing whitespace, newline, end
// marker, newline.
std::string wrap_in_tags(std::string_view content);
// The project id without the characters PROJECT_ID_RE matches.
std::string sanitize_project_id(std::string_view project_id);

// (front matter, body) of a skill text; an empty mapping and the text
// unchanged when there is no parsable front matter.
std::pair<Value, std::string> parse_frontmatter(std::string_view content);
// First 12 hex digits of the SHA-256 of the content.
std::string skill_content_hash(std::string_view content);

// (slug, directory) of each real `murvel-*` directory in .agents/skills that
// the lock names, in path order.
std::vector<std::pair<std::string, stdfs::path>> npx_skill_dirs(const stdfs::path& repo_root);

// Keeps `target_dir` (which must exist) in step with the records: renders each,
// writes only what changed, replaces symbolic links standing where a managed
// entry belongs, and prunes managed entries no longer listed once the platform
// skills package is installed in the repository (target_dir/../..).
void write_skill_files_to_dir(const stdfs::path& target_dir, const List& skills, std::string_view fmt = "skill_md",
                              const SkillDirOptions& options = {});
// Tests only: refusals already told are told again.
void forget_warnings_for_testing();

// True when the agent's hook settings file in `target` carries the
// session-start injection ("--phase session_start").
bool has_session_start_injection(std::string_view agent, const stdfs::path& target);

}  // namespace detail

}  // namespace murvel::agent_briefing
