// The user's personal context store under ~/.murvel/user/: rules, memories,
// skills and docs shared by every agent in every workspace.
//
// Layout read here:
//   <user_dir>/skills/<slug>/SKILL.md     one personal skill per folder
//   <user_dir>/memory/<key>.md            one personal memory per file
// Skill and memory files may open with a YAML front matter block.
#pragma once

#include <filesystem>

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

// Personal memory records, in file-name order: key, content (the body),
// metadata (the front matter). With `archived` only memories whose status is
// "archived", otherwise only the others.
List load_personal_memories(bool archived = false);

}  // namespace murvel::personal_context
