// The user's personal context store under ~/.murvel/user/: rules, memories,
// skills and docs shared by every agent in every workspace.
//
// Layout read here:
//   <user_dir>/skills/<slug>/SKILL.md     one personal skill per folder
//   <user_dir>/memory/<key>.md            one personal memory per file
//   <user_dir>/rules.yaml                 the personal rules, section-shaped
//                                         like the project's rules cache
//   <user_dir>/meta.json                  {"mode", "imported_at"}: the one-time
//                                         import into the personal team
// Slugs and keys from outside are checked against their pattern before they
// become a path; every file is replaced atomically.
// Skill and memory files may open with a YAML front matter block.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murvel/core/cli_errors.hpp"
#include "murvel/core/value.hpp"

namespace murvel::personal_context {

namespace stdfs = std::filesystem;

// ~/.murvel/user (HOME, else the password database's home directory).
stdfs::path user_dir();
stdfs::path skills_dir();
stdfs::path memory_dir();

// Personal skill records, in folder-name order: contextType "skill:<folder>",
// content (the whole SKILL.md), metadata {name, description, category} from
// the front matter, source "personal". Folders whose name is no skill slug
// and unreadable ones are skipped.
List load_personal_skills();

// Personal memory records, in file-name order: key, scope "personal",
// status, content (the body), metadata (the front matter). With `archived`
// only memories whose status is "archived", otherwise only the others. A
// front matter that is not a mapping counts as none.
List load_personal_memories(bool archived = false);

// The personal store refused or failed; the message is for the user.
class PersonalContextError : public cli::UserError {
 public:
  using cli::UserError::UserError;
};

// <user_dir>/rules.yaml
stdfs::path rules_file();

// The personal rules as a sections mapping (section key -> slug -> entry),
// only the sections that are mappings; empty when there is no file. A file
// that cannot be read or parsed, or whose top level is not a mapping, throws
// PersonalContextError (so that nothing is written over it either).
Dict load_personal_rules();

// The personal rules as raw rule mappings: `slug` and `ruleType` (from the
// section) followed by the entry's own keys, section by section in the
// rules cache's section order, entries in file order. Entries that are not
// mappings are skipped.
List personal_rules_as_list();

// The slug a rule of that name is filed under: lower-case letters and digits
// with runs of anything else turned into single "-", at most 64 characters;
// "rule" when nothing is left.
std::string slugify_rule_name(std::string_view name);

struct NewRule {
  std::string rule_type;  // principle, adr, check, constraint or process
  std::string name;
  std::string description;
  std::optional<std::string> rationale;
  std::string status = "active";
  bool force = false;
  std::optional<std::string> command_pattern;
  std::optional<std::string> enforcement;
  std::vector<std::string> applies_at;
};

// Files the rule under its slug in its type's section and returns the slug.
// An existing rule with that slug and type is replaced only with `force`;
// otherwise PersonalContextError. The file is replaced atomically.
std::string add_personal_rule(const NewRule& rule);

// --- skills -----------------------------------------------------------------

// The slug a skill of that name is filed under: lower-case ASCII letters and
// digits, runs of anything else as one "-", at most 64 characters; "skill"
// when nothing is left. Always a skill slug.
std::string slugify_skill_name(std::string_view name);

// Stores `content` unchanged as <skills_dir>/<slug>/SKILL.md and returns the
// slug: `slug` when given (it must be a skill slug, else PersonalContextError),
// else slugify_skill_name(name). An existing skill is replaced only with
// `force`.
std::string save_personal_skill(std::string_view name, std::string_view content, const std::optional<std::string>& slug,
                                const std::optional<std::string>& description, bool force);

// --- memories ---------------------------------------------------------------

struct NewMemory {
  std::string name;
  std::string content;
  std::string source_tool;
  std::string category = "project";
  std::optional<std::string> description;
  std::vector<std::string> tags;
  std::optional<std::string> key;  // none: derived from the name
  std::optional<std::string> source_agent;
};

// Writes (or overwrites) <memory_dir>/<key>.md and returns the key. A given
// key must match ^[a-z0-9][a-z0-9_-]*$ (PersonalContextError otherwise).
std::string save_personal_memory(const NewMemory& memory);

// Sets the memory's status to "archived" or "active". PersonalContextError
// when the key is not a memory key or no such memory is stored.
void set_personal_memory_archived(std::string_view key, bool archived);

// The key a memory of that name gets (the rule of slugify_skill_name, with
// "memory" when nothing is left).
std::string slugify_memory_key(std::string_view name);

// --- counts and meta --------------------------------------------------------

// The active personal rules (status absent, null or "active"). A damaged
// rules file throws PersonalContextError.
long long active_rule_count();

// {"rules", "memories", "skills"}: active rules, active memories, skills.
Dict personal_counts();

// The personal meta mapping; empty when there is none or it is unreadable.
Dict read_meta();
// Records the mode and the time of the one-time import (other keys kept).
void write_meta(std::string_view mode, std::string_view imported_at);

}  // namespace murvel::personal_context
