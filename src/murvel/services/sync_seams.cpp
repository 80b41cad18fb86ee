/*
 * Hands a sync its installers as callables: the set a test stored, if there is one, otherwise a
 * set built on each call that forwards to the real installers.
 */
#include "murvel/services/sync_seams.hpp"

#include "murvel/hooks/installer.hpp"
#include "murvel/hooks/mcp_config.hpp"
#include "murvel/services/platform_skills.hpp"

namespace murvel::sync_seams {

namespace {

std::optional<SyncSeams>& seams_override() {
  static std::optional<SyncSeams> instance;
  return instance;
}

}  // namespace

void set_sync_seams_for_testing(std::optional<SyncSeams> seams) { seams_override() = std::move(seams); }

SyncSeams current() {
  // A stored set is taken whole: a function left empty in it stays empty, with no fallback to
  // those below. The caller gets a copy, which later replacements leave unchanged.
  if (seams_override()) return *seams_override();
  SyncSeams s;
  s.cleanup_entire = [](const stdfs::path& root) { installer::cleanup_entire(root); };
  s.install_session_start_hook = [](const stdfs::path& root, const std::optional<std::vector<std::string>>& agents) {
    installer::install_session_start_hook(root, agents);
  };
  s.install_mcp_for_agents = [](const stdfs::path& root, const std::optional<std::vector<std::string>>& agents) {
    mcp_config::install_mcp_for_agents(root, agents);
  };
  s.ensure_platform_skills = [](const stdfs::path& root) { platform_skills::ensure_platform_skills(root); };
  return s;
}

}  // namespace murvel::sync_seams
