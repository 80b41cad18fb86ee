/*
 * Answers murvel's questions about Codex CLI from the file system and the environment, and builds
 * the rows that make Codex call murvel back. The adapter methods here keep no state between calls,
 * so they need no set order; they share only the logger. Skill writing and detection both stop
 * exceptions at their own boundary: the first reports them at debug level, the second treats them
 * as "not in use". Hook rows are plain data, each tying a Codex event to a murvel command line and
 * a phase.
 */
#include "murvel/agents/openai_adapter.hpp"

#include <cstdlib>
#include <system_error>

#include "murvel/agents/hook_stages.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/text.hpp"
#include "murvel/hooks/agent_briefing.hpp"
#include "murvel/paths.hpp"

namespace murvel::openai_adapter {

using namespace std::string_view_literals;

namespace {

// Built on the first call, so nothing depends on the order in which static objects of different
// source files are initialised.
const log::Logger& logger() {
  static const log::Logger instance(LOGGER_NAME);
  return instance;
}

// Tests the level first, so the message is not put together when debug logging is off.
void debug_error(std::string_view message, const std::exception& error) {
  if (!logger().enabled(log::Level::Debug)) return;
  logger().debug(std::string(message) + "\n" + error.what());
}

bool is_rollout_name(const std::string& name) {
  return text::starts_with(name, "rollout-") && text::ends_with(name, ".jsonl");
}

}  // namespace

// ---------------------------------------------------------------------------
// Identity, skills, detection, hook rows

Dict OpenaiAdapterAdapter::session_context_capabilities() const {
  Dict caps;
  caps.set("tokens", Value(true));
  caps.set("trace", Value(true));
  caps.set("writes", Value(true));
  caps.set("steps", Value(true));
  caps.set("makeup", Value(false));
  return caps;
}

bool OpenaiAdapterAdapter::npx_covers_skills(const stdfs::path& repo_root) const {
  return !agent_briefing::installed_platform_slugs(repo_root).empty();
}

std::vector<stdfs::path> OpenaiAdapterAdapter::write_skills(const stdfs::path& repo_root, const List& skills) const {
  try {
    _write_skills_impl(repo_root, skills);
  } catch (const std::exception& error) {
    debug_error("Skill distribution to Codex CLI failed (best-effort)", error);
  }
  // The list is empty after a successful write too, so callers cannot read success or failure from
  // it.
  return {};
}

void OpenaiAdapterAdapter::_write_skills_impl(const stdfs::path& repo_root, const List& skills) const {
  const stdfs::path skills_dir = agent_briefing::ensure_skill_dir(repo_root, ".agents");
  agent_briefing::SkillDirOptions options;
  options.use_subdirs = true;
  options.prune = false;
  agent_briefing::_write_skill_files_to_dir(skills_dir, skills, "skill_md", options);
}

bool OpenaiAdapterAdapter::detect() const {
  try {
    const stdfs::path codex = paths::home_dir() / ".codex";
    if (!stdfs::is_regular_file(codex / "config.toml")) return false;
    // A variable that is set but empty counts as unset, and the checks go on.
    if (const char* session = std::getenv("CODEX_CLI_SESSION"); session && *session) return true;
    if (stdfs::is_directory(stdfs::current_path() / ".codex")) return true;
    const stdfs::path sessions = codex / "sessions";
    if (!stdfs::is_directory(sessions)) return false;
    // Lazy: stops at the first matching name, never lists the whole tree.
    for (stdfs::recursive_directory_iterator it(sessions), end; it != end; ++it)
      if (is_rollout_name(it->path().filename().string())) return true;
    return false;
  } catch (const std::exception&) {
    // The filesystem calls above are the throwing forms, so a folder that cannot be read during
    // the walk ends up here as "not detected".
    return false;
  }
}

Value OpenaiAdapterAdapter::get_hook_configs() const {
  auto row = [](std::string_view event, std::string_view matcher, std::string_view command, std::string_view phase) {
    return hook_stages::make_row("codex-hook", event, matcher, std::nullopt, command, phase);
  };
  List rows;
  rows.push_back(row("SessionStart", "",
                     "murvel rules context --phase session_start --event SessionStart --agent codex-cli",
                     "session_start"));
  rows.push_back(
      row("PreToolUse", "^Bash$", "murvel rules context --phase pre_commit --event PreToolUse --agent codex-cli",
          "pre_commit"));
  // The matcher is anchored at both ends, so it fits the tool name Bash alone; the three
  // PreToolUse rows differ in command and phase.
  rows.push_back(row("PreToolUse", "^Bash$",
                     "murvel rules context --phase pre_push --event PreToolUse --agent codex-cli", "pre_push"));
  // This command carries no --phase option; "enforcement" is only the phase of the row.
  rows.push_back(row("PreToolUse", "^Bash$", "murvel rules context --event PreToolUse --agent codex-cli",
                     "enforcement"));
  rows.push_back(row("SessionStart", "", "murvel loop status --brief --from-hook --agent codex-cli", "loop_status"));
  rows.push_back(row("Stop", "", "murvel loop gate --agent codex-cli", "stop_gate"));
  return Value(std::move(rows));
}

}  // namespace murvel::openai_adapter
