// The skills murvel wrote into the agents' skill folders for the project
// whose context the cache holds, and their removal when the repository stops
// being that project's (another project linked, or access lost).
#pragma once

#include <array>
#include <filesystem>
#include <string_view>

namespace murvel::project_skills {

namespace stdfs = std::filesystem;

// The agents' folders whose skills/ folder murvel writes a cached skill into
// (as murvel-<slug>/SKILL.md).
inline constexpr std::array<std::string_view, 5> AGENT_SKILL_FOLDERS = {".claude", ".gemini", ".agents", ".cursor",
                                                                        ".windsurf"};

// Removes, from each agent's skills/ folder, the skill files of the project
// whose skills the cache holds (.murvel/.platform/skills/<slug>.md): a
// murvel-<slug>/SKILL.md that is byte for byte the cached copy, murvel's own
// writing. A file that differs (the user's, or edited by the user), anything
// reached through a link, and everything else in the folders stay; a
// murvel-<slug> folder is removed only once empty. Run before the skill cache
// itself is dropped. Best-effort: a file that cannot be removed stays. Returns
// how many skill files were removed.
int remove_cached_project_skills(const stdfs::path& repo_root);

}  // namespace murvel::project_skills
