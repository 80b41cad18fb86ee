// The Gemini CLI adapter: detection, the two session-start hook rows for
// .gemini/settings.json, skills in .gemini/skills, the session id from Gemini
// CLI's telemetry outfile, the chat file of a session, and minimal session
// facts. Gemini CLI gets no uploaded telemetry.
//
// Every outside path (the outfile, chat files) is resolved to its real path
// and must stay under the user's home; files are read only up to
// _MAX_FILE_BYTES.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murvel/agents/base.hpp"
#include "murvel/core/value.hpp"

namespace murvel::google_adapter {

namespace stdfs = std::filesystem;

inline constexpr const char* LOGGER_NAME = "murvel_precommit.agents.google_adapter";
// Largest outfile and chat file read (a file of exactly this size is read).
inline constexpr std::uintmax_t _MAX_FILE_BYTES = 50ull * 1024 * 1024;

class GoogleAdapterAdapter : public agents::AgentAdapter {
 public:
  using agents::AgentAdapter::get_session_id;
  using agents::AgentAdapter::npx_covers_skills;

  std::string name() const override { return "gemini-cli"; }
  std::string provider() const override { return "google"; }
  // All false: the facts carry the session id only.
  Dict session_context_capabilities() const override { return base_session_context_capabilities(); }

  // Writes the skills as .gemini/skills/murvel-<slug>/SKILL.md (pruning
  // managed entries no longer sent); best-effort, never throws.
  std::vector<stdfs::path> write_skills(const stdfs::path& repo_root, const List& skills) const override;
  void _write_skills_impl(const stdfs::path& repo_root, const List& skills) const;
  // True when the real path of `path` is the home directory or lies below it.
  static bool _validate_outfile_path(const stdfs::path& path);

  // GEMINI_API_KEY or GEMINI_TELEMETRY_OUTFILE set, else a
  // .gemini/settings.json in the working directory or an ancestor.
  bool detect() const override;
  // The first .gemini/settings.json that is a regular file, from the resolved
  // working directory up to the root. Throws for file-system errors.
  static std::optional<stdfs::path> _find_settings();
  // The two session-start rows, in their fixed order.
  Value get_hook_configs() const override;
};

}  // namespace murvel::google_adapter
