// The platform skills: the engineering skills every project receives, as a
// public skills package that npx installs, and the distribution of a
// project's skills to every agent it serves.
//
// The install runs the pinned installer in a private scratch folder of the
// user's cache folder, outside the repository, and brings what it installed
// (real folders and regular files only) into .agents/skills/ and
// skills-lock.json through the file door. Nothing the repository holds
// chooses the program run or where npx fetches from, npx gets none of
// murvel's variables, and the scratch folder is removed afterwards. An
// install runs only when the lock vouches for no platform skill, and a
// failed one is not tried again for a day.
//
// The distribution is source-aware: custom skills come from the cloud and
// win over a platform skill of the same slug; platform skills come from the
// npx install when there is one (the cloud's platform feed otherwise), and an
// agent whose skill folder npx already fills gets no second copy.
//
// Nothing here prints; diagnostics go to the module's logger at DEBUG.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "murvel/agents/base.hpp"
#include "murvel/core/value.hpp"

namespace murvel::platform_skills {

namespace stdfs = std::filesystem;

inline constexpr const char* LOGGER_NAME = "murvel.services.platform_skills";

// The platform skills package that npx installs.
inline constexpr std::string_view SKILLS_PACKAGE = "murvel/engineering";
// The installer npx runs, pinned to an exact version: npx never fetches
// whatever happens to be the newest release of it.
inline constexpr std::string_view SKILLS_INSTALLER = "skills@1.7.4";
inline constexpr std::array<std::string_view, 6> SKILLS_INSTALL_CMD = {"npx", "-y",           SKILLS_INSTALLER,
                                                                       "add", SKILLS_PACKAGE, "-y"};
inline constexpr std::chrono::milliseconds SKILLS_INSTALL_TIMEOUT{120000};

// Runs the pinned npx install in the repository root; true only when it ran
// and exited 0. Never throws for a missing npx, a failed start, a failing run
// or a run past `timeout` (the process group is killed).
bool install_platform_skills(const stdfs::path& repo_root, std::chrono::milliseconds timeout = SKILLS_INSTALL_TIMEOUT);

// A failed install is not tried again with the same installer and package
// before this has passed (npx downloads its package on every start).
inline constexpr std::chrono::hours SKILLS_RETRY_AFTER{24};

// Why ensure_platform_skills brought no platform skill in, for a caller that
// tells the user (setup). Both empty when the lock vouched for platform
// skills already or the install ran through.
struct EnsureReport {
  bool no_npx = false;  // no npx on the search path outside the repository: Node is missing
  std::string why_not;  // the reason in words, e.g. "npx exited with status 1"
};

// Installs only when the npx lock vouches for no platform skill. A failed
// install is remembered (when, and which installer and package) in
// paths::skills_install_state and not tried again within
// SKILLS_RETRY_AFTER, unless `retry_now` (the setup wizard); a successful
// one forgets it.
EnsureReport ensure_platform_skills(const stdfs::path& repo_root,
                                    std::chrono::milliseconds timeout = SKILLS_INSTALL_TIMEOUT, bool retry_now = false);

// While one lives, the context refresh starts no platform-skill install: the
// session-start sync holds an agent's start and never waits on npx (a later
// sync installs).
class SkillsInstallDeferred {
 public:
  SkillsInstallDeferred();
  ~SkillsInstallDeferred();
  SkillsInstallDeferred(const SkillsInstallDeferred&) = delete;
  SkillsInstallDeferred& operator=(const SkillsInstallDeferred&) = delete;
};
bool skills_install_deferred();

// Writes custom skills (always from the cloud, winning on a shared slug) and
// platform skills (from the npx install when present, else the cloud's) to
// each adapter not already served by npx, then to Cursor and Windsurf. A
// failing adapter, or a failing Cursor or Windsurf writer, is logged and
// passed over.
void distribute_skills(const stdfs::path& repo_root, const List& skills_list,
                       const std::vector<std::shared_ptr<const agents::AgentAdapter>>& adapters);

}  // namespace murvel::platform_skills
