/*
 * Detects Gemini CLI from the environment or a settings file, builds its two session-start rows as
 * plain values and passes skills on to the shared skill writer. Detection and skill writing turn
 * standard exceptions into a quiet result, while the helpers beneath them let errors through. The
 * code here holds no state beyond a logger built on first use.
 */
#include "murvel/agents/google_adapter.hpp"

#include <cstdlib>
#include <system_error>

#include "murvel/agents/hook_stages.hpp"
#include "murvel/agents/store_io.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/text.hpp"
#include "murvel/hooks/agent_briefing.hpp"
#include "murvel/paths.hpp"

namespace murvel::google_adapter {

using namespace std::string_view_literals;

namespace {

const log::Logger& logger() {
  static const log::Logger instance(LOGGER_NAME);
  return instance;
}

void debug_error(std::string_view message, const std::exception& error) {
  if (!logger().enabled(log::Level::Debug)) return;
  logger().debug(std::string(message) + "\n" + error.what());
}

// A variable set to an empty text counts as unset, so an empty GEMINI_API_KEY does not make detect
// answer true.
bool env_set(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

}  // namespace

// ---------------------------------------------------------------------------
// Identity, skills, detection, hook rows

std::vector<stdfs::path> GoogleAdapterAdapter::write_skills(const stdfs::path& repo_root, const List& skills) const {
  try {
    _write_skills_impl(repo_root, skills);
  } catch (const std::exception& error) {
    debug_error("Skill distribution to Gemini CLI failed (best-effort)", error);
  }
  // The list is empty after success and failure alike, so a caller cannot tell the two apart from
  // it.
  return {};
}

void GoogleAdapterAdapter::_write_skills_impl(const stdfs::path& repo_root, const List& skills) const {
  const stdfs::path skills_dir = agent_briefing::ensure_skill_dir(repo_root, ".gemini");
  agent_briefing::SkillDirOptions options;
  options.use_subdirs = true;
  agent_briefing::_write_skill_files_to_dir(skills_dir, skills, "skill_md", options);
}

bool GoogleAdapterAdapter::_validate_outfile_path(const stdfs::path& path) { return agents::is_under_home(path); }

bool GoogleAdapterAdapter::detect() const {
  try {
    // The environment comes first, so a set variable spares the walk through the file system.
    if (env_set("GEMINI_API_KEY") || env_set("GEMINI_TELEMETRY_OUTFILE")) return true;
    return _find_settings().has_value();
  } catch (const std::exception&) {
    // A file-system error, such as a working directory that no longer exists, counts as not
    // detected.
    return false;
  }
}

std::optional<stdfs::path> GoogleAdapterAdapter::_find_settings() {
  const stdfs::path current = stdfs::canonical(stdfs::current_path());
  for (stdfs::path dir = current;; dir = dir.parent_path()) {
    stdfs::path candidate = dir / ".gemini" / "settings.json";
    if (stdfs::is_regular_file(candidate)) return candidate;
    // The root is its own parent, so the walk ends there after checking it: /home/u, /home, then
    // /.
    if (dir == dir.parent_path()) break;
  }
  return std::nullopt;
}

Value GoogleAdapterAdapter::get_hook_configs() const {
  List rows;
  // The matcher is an empty text rather than none, so the row keeps a "matcher" key. Both command
  // texts also stand in the legacy lists of their stages; a changed text must be added there, or
  // rows without a tag go unrecognised.
  rows.push_back(hook_stages::make_row("gemini-hook", "SessionStart", ""sv, std::nullopt,
                                       "murvel rules context --phase session_start --event SessionStart --agent gemini-cli",
                                       "session_start"));
  rows.push_back(hook_stages::make_row("gemini-hook", "SessionStart", ""sv, std::nullopt,
                                       "murvel loop status --brief --from-hook --agent gemini-cli", "loop_status"));
  return Value(std::move(rows));
}

}  // namespace murvel::google_adapter
