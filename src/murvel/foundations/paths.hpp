// Every on-disk location of the tool. Each function takes the repository root
// first and only computes a path: nothing is created, read or tested. Given
// an empty root, a function of the repository's own files gives the path
// relative to the root (".murvel/.commit-attestation.yaml"), the form the
// messages name and the hook scripts, run from the root, use.
#pragma once

#include <array>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "murvel/core/cli_errors.hpp"

namespace murvel::paths {

namespace stdfs = std::filesystem;

// A slug, key or name that must not become part of a path (it could leave its
// directory, or it does not follow the change-slug pattern).
class UnsafeSlugError : public cli::InvalidInput {
 public:
  using cli::InvalidInput::InvalidInput;
};

// True when `slug` is, as a whole, a change slug: ^[a-z0-9][a-z0-9_-]*$.
bool is_valid_slug(std::string_view slug);
// Throws UnsafeSlugError unless is_valid_slug(slug).
void require_valid_slug(std::string_view slug);
// True when `slug` is, as a whole, a skill slug: ^[a-z0-9][a-z0-9-]{0,63}$.
bool is_skill_slug(std::string_view slug);

// --- repository directory -------------------------------------------------
stdfs::path repo_dir(const stdfs::path& repo_root);    // .murvel
stdfs::path legacy_dir(const stdfs::path& repo_root);  // .murvel (a plain file in the oldest layout)
stdfs::path legacy_log(const stdfs::path& repo_root);  // .murvellog (the log of older versions)
// What older versions kept in .murvel itself (the attestations folder, the
// cache folder, the log), by name: set aside once the platform directory holds
// their successors.
inline constexpr std::array<std::string_view, 3> LEGACY_RESIDUE_NAMES{"attestations", "cache", "log.jsonl"};
stdfs::path commit_attestation(const stdfs::path& repo_root);   // .murvel/.commit-attestation.yaml
stdfs::path skip_marker(const stdfs::path& repo_root);          // .murvel/.skip-marker
stdfs::path loop_override(const stdfs::path& repo_root);        // .murvel/.loop-override
stdfs::path example_attestation(const stdfs::path& repo_root);  // .murvel/example-attestation.yaml
// .murvel/example-attestation.md: the example of older releases, removed by setup
stdfs::path obsolete_example_attestation(const stdfs::path& repo_root);
// .murvel.migrating-<tag>: where the oldest layout's plain .murvel file waits
// while it becomes the directory
stdfs::path migration_aside(const stdfs::path& repo_root, std::string_view tag);
stdfs::path changes_dir(const stdfs::path& repo_root);                        // .murvel/changes
stdfs::path change_dir(const stdfs::path& repo_root, std::string_view slug);  // .murvel/changes/<slug>
// .murvel/changes/<slug>/deltas: the change's delta files, one per area
stdfs::path change_deltas_dir(const stdfs::path& repo_root, std::string_view slug);
// .murvel/changes/<slug>/proposal.md, design.md and tasks.md: the change's
// documents (what and why, the approach, the checklist)
stdfs::path change_proposal(const stdfs::path& repo_root, std::string_view slug);
stdfs::path change_design(const stdfs::path& repo_root, std::string_view slug);
stdfs::path change_tasks(const stdfs::path& repo_root, std::string_view slug);
stdfs::path canonical_docs_dir(const stdfs::path& repo_root);  // .murvel/docs
// .murvel/docs/<name>.md; the name must be a change slug.
stdfs::path canonical_doc(const stdfs::path& repo_root, std::string_view name);
stdfs::path guidance_dir(const stdfs::path& repo_root);  // .murvel/guidance
// .murvel/guidance/<scope>: the custom docs of one scope ("system", "project")
stdfs::path guidance_scope_dir(const stdfs::path& repo_root, std::string_view scope);
stdfs::path state_dir(const stdfs::path& repo_root);           // .murvel/state
stdfs::path attention_jsonl(const stdfs::path& repo_root);     // .murvel/state/attention.jsonl
stdfs::path legacy_config_yaml(const stdfs::path& repo_root);  // .murvel/config.yaml
stdfs::path legacy_config_json(const stdfs::path& repo_root);  // .murvel/config.json
// murvel/.platform/config.yaml: an older layout without the leading dot, still
// a configuration to the pre-commit gate
stdfs::path undotted_config_yaml(const stdfs::path& repo_root);

// --- the repository's own files that agents and their tools read -----------
stdfs::path mcp_json(const stdfs::path& repo_root);  // .mcp.json: the project's MCP servers
// The name of the lock the skills installer (npx) keeps at the root of the
// folder it installs into, and that lock in `root`: root/skills-lock.json.
inline constexpr std::string_view SKILLS_LOCK_NAME = "skills-lock.json";
stdfs::path skills_lock(const stdfs::path& root);

// --- platform directory (.murvel/.platform) -------------------------------
// The platform directory relative to the repository root: the one spelling of
// its name, from which the messages, the .gitignore entry and the paths below
// are built.
inline constexpr std::string_view PLATFORM_DIR_REL = ".murvel/.platform";
// The commit records (log.jsonl and its side files, the attestation journal,
// the sync lock, the attestations folder and what it holds) are kept in the
// platform directory of repository::records_root: pass that root to their
// functions. Everything else here belongs to the checkout itself.
// The names of the platform directory's files, for code that is handed the
// directory itself and for the tool's messages; resolve(repo_root, name)
// gives the whole path.
inline constexpr std::string_view CONFIG_NAME = "config.yaml";
inline constexpr std::string_view LOG_NAME = "log.jsonl";
inline constexpr std::string_view STATE_NAME = "murvelstate.yaml";
inline constexpr std::string_view MAP_NAME = "murvelmap.yaml";
inline constexpr std::string_view RULES_NAME = "murvelrules.yaml";
inline constexpr std::string_view DIAGRAM_NAME = "murveldiagram.yaml";
inline constexpr std::string_view ARCHITECTURE_NAME = "architecture.txt";
inline constexpr std::string_view SYSTEM_CONTEXT_NAME = "system-context.md";
inline constexpr std::string_view SYSTEM_MAPPINGS_NAME = "system-mappings.yaml";
inline constexpr std::string_view SKILLS_INDEX_NAME = "skills.json";
inline constexpr std::string_view INSTRUCTIONS_NAME = "instructions-resolved.json";
inline constexpr std::string_view SPECS_NAME = "specs";
inline constexpr std::string_view SKILLS_NAME = "skills";

stdfs::path platform_dir(const stdfs::path& repo_root);
stdfs::path config_yaml(const stdfs::path& repo_root);  // config.yaml
stdfs::path rules_yaml(const stdfs::path& repo_root);   // murvelrules.yaml
stdfs::path log_jsonl(const stdfs::path& repo_root);    // log.jsonl
// The *_lock_target paths are what a file_lock::Locked span is handed: the
// lock is their sidecar (the name plus ".lock"); no file of their own name is
// written.

// "skip-marker", whose lock sidecar (skip-marker.lock) is where the skip
// marker is added to and settled, by murvel and the hook scripts alike
stdfs::path skip_marker_lock_target(const stdfs::path& repo_root);
// log.pending: the tally of the attestation log at `log_path`, in the log's
// own directory
stdfs::path log_tally(const stdfs::path& log_path);
// log.long: where the damaged lines of the attestation log at `log_path` lie,
// so that a pass over the log steps over them without reading them again
stdfs::path log_long_lines(const stdfs::path& log_path);
// log.alone: how far the upload's tries of entries alone have come through
// the unsent lines of the attestation log at `log_path`
stdfs::path log_tried_alone(const stdfs::path& log_path);
// attestation-in-progress.json: a pending attestation taken in hand by a sync
stdfs::path attestation_journal(const stdfs::path& repo_root);
// "sync", whose lock sidecar (sync.lock) serialises the syncs of a repository
stdfs::path sync_lock_target(const stdfs::path& repo_root);
// "refresh", whose lock sidecar (refresh.lock) lets the writers of the context
// cache (a refresh, a fill of the specs on demand) take turns
stdfs::path refresh_lock_target(const stdfs::path& repo_root);
stdfs::path attestations_dir(const stdfs::path& repo_root);  // attestations
// attestations/<commit>.yaml
stdfs::path archived_attestation(const stdfs::path& repo_root, std::string_view commit);
// attestations/<commit>.ledger.jsonl
stdfs::path archived_ledger(const stdfs::path& repo_root, std::string_view commit);
// "<commit>.yaml" and "<commit>.ledger.jsonl": the names the two take in an
// attestations folder a caller is handed (the caller checks the commit).
std::string archived_attestation_name(std::string_view commit);
std::string archived_ledger_name(std::string_view commit);
std::string archived_loop_state_name(std::string_view commit);  // "<commit>.loop.yaml"
// attestations/<commit>.loop.yaml (never equal to <commit>.yaml)
stdfs::path archived_loop_state(const stdfs::path& repo_root, std::string_view commit);
stdfs::path ledger_dir(const stdfs::path& repo_root);                           // ledgers
stdfs::path ledger_jsonl(const stdfs::path& repo_root, std::string_view slug);  // ledgers/<slug>.jsonl
// ledgers/<slug>.summary: what the hooks need of the ledger, kept beside it
stdfs::path ledger_summary(const stdfs::path& repo_root, std::string_view slug);
// ledgers/<slug>.unmoved: the commit whose archive the live ledger still waits
// to be moved beside (its lock was busy when that commit was filed)
stdfs::path unmoved_ledger(const stdfs::path& repo_root, std::string_view slug);
stdfs::path loop_dir(const stdfs::path& repo_root);  // loop
// loop/.active-<key>; the key may not hold a path separator, NUL or newline.
stdfs::path loop_pointer(const stdfs::path& repo_root, std::string_view key);
stdfs::path loop_yaml(const stdfs::path& repo_root, std::string_view slug);  // loop/<slug>.yaml
stdfs::path specs_dir(const stdfs::path& repo_root);                         // specs
// specs/<domain>/spec.md; the domain must be a change slug.
stdfs::path spec_file(const stdfs::path& repo_root, std::string_view domain);
stdfs::path skills_dir(const stdfs::path& repo_root);  // skills
// skills-install.json: the last failed platform-skill install
stdfs::path skills_install_state(const stdfs::path& repo_root);
// skills.json: the skills of the oldest cache layout, read when skills/ is absent
stdfs::path skills_index(const stdfs::path& repo_root);
// instructions-resolved.json: the instructions as the last refresh resolved them
stdfs::path resolved_instructions(const stdfs::path& repo_root);
// .hydrate-attempts: one marker per cache file fetched on demand since the last sync
stdfs::path hydrate_attempts_dir(const stdfs::path& repo_root);
stdfs::path guidance_file(const stdfs::path& repo_root);      // guidance.md
stdfs::path memories_file(const stdfs::path& repo_root);      // memories.json
stdfs::path platform_docs_dir(const stdfs::path& repo_root);  // docs
stdfs::path trash_dir(const stdfs::path& repo_root);          // .trash
stdfs::path sync_debug_log(const stdfs::path& repo_root);     // logs/sync.log
// A cache file of the platform directory by name (e.g. "murvelstate.yaml");
// the name must be a single plain file name.
stdfs::path resolve(const stdfs::path& repo_root, std::string_view name);

// The prepared form of a rules file (murvelrules.yaml, ~/.murvel/user/rules.yaml):
// beside it, ".prepared" in place of its extension.
stdfs::path prepared_rules(const stdfs::path& source);

// --- the repository's git directory ---------------------------------------
// murvel-attested: the note the commit gate leaves for the commit it let through
stdfs::path attested_note(const stdfs::path& git_dir);
// murvel-attested.d: the copies the commit gate keeps of attestations
stdfs::path attested_copies_dir(const stdfs::path& git_dir);
// murvel-handled: the commits the post-commit steps and syncs have handled
stdfs::path handled_commits(const stdfs::path& git_dir);

// --- the user's home (~/.murvel) -------------------------------------------
// $HOME, or the password database entry when HOME is unset or empty.
stdfs::path home_dir();
stdfs::path global_dir();          // ~/.murvel
stdfs::path global_config_yaml();  // ~/.murvel/config.yaml
stdfs::path user_dir();            // ~/.murvel/user (the personal tree)
stdfs::path user_skills_dir();     // ~/.murvel/user/skills
// ~/.murvel/user/skills/<slug>/SKILL.md; the slug must be a skill slug.
stdfs::path user_skill_file(std::string_view slug);
stdfs::path user_memory_dir();     // ~/.murvel/user/memory
stdfs::path user_docs_dir();       // ~/.murvel/user/docs
stdfs::path user_rules_yaml();     // ~/.murvel/user/rules.yaml
stdfs::path user_meta_json();      // ~/.murvel/user/meta.json
stdfs::path session_status_dir();  // ~/.murvel/user/session-status

}  // namespace murvel::paths
