// The Gemini CLI adapter: detection, the two session-start hook rows for
// .gemini/settings.json, skills in .gemini/skills, the session id from Gemini
// CLI's telemetry outfile, the chat file of a session, and minimal session
// facts. Gemini CLI gets no uploaded telemetry.
//
// Every outside path (the outfile, chat files) is resolved to its real path
// and must stay under the user's home; files are read only up to
// MAX_FILE_BYTES.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murvel/agents/base.hpp"
#include "murvel/agents/session_digest.hpp"
#include "murvel/core/value.hpp"

// Design name: google_adapter (this is murvel::gemini).
namespace murvel::gemini {

namespace stdfs = std::filesystem;

inline constexpr const char* LOGGER_NAME = "murvel.agents.gemini";
// Largest outfile and chat file read (a file of exactly this size is read).
inline constexpr std::uintmax_t MAX_FILE_BYTES = 50ull * 1024 * 1024;

// A chat session id: 1 to 128 characters, a letter or digit first, then
// letters, digits, ".", "_" or "-".
bool is_chat_session_id(std::string_view id);

// The JSON objects of a text holding JSON values one after another (Gemini
// CLI writes pretty-printed records), in order. Other values are dropped;
// where no value decodes the scan moves on one character. Garbage cannot make
// it slow: once failed decode attempts have cost four times the text's size
// the scan stops with what it has.
List parse_concatenated_objects(std::string_view text);
// The same, handing each object over as it is found; `on_object` returns
// false to stop the scan.
void for_each_concatenated_object(std::string_view text, const std::function<bool(Value&&)>& on_object);

// Design name: GoogleAdapterAdapter.
class GeminiAdapter : public agents::AgentAdapter {
 public:
  using agents::AgentAdapter::get_session_id;
  using agents::AgentAdapter::npx_covers_skills;

  std::string name() const override { return "gemini-cli"; }
  std::string provider() const override { return "google"; }
  // All false: the facts carry the session id only.
  Dict session_context_capabilities() const override { return base_session_context_capabilities(); }

  // Writes the skills as .gemini/skills/murvel-<slug>/SKILL.md (pruning
  // managed entries no longer sent); best-effort, never throws.
  std::vector<stdfs::path> write_skills(const stdfs::path& repo_root, const List& skills,
                                        const agents::SkillWriter& writer) const override;

  // GEMINI_API_KEY or GEMINI_TELEMETRY_OUTFILE set, else a
  // .gemini/settings.json in the working directory or an ancestor.
  bool detect() const override;
  // The two session-start rows, in their fixed order.
  Value get_hook_configs() const override;

  // The session id recorded in GEMINI_TELEMETRY_OUTFILE (the repository plays
  // no part: the outfile is per process). Never throws.
  std::optional<std::string> get_session_id(const stdfs::path& repo_root) const override;
  // The session id alone, once its chat file holds a message list.
  std::optional<session_digest::SessionDigest> get_session_digest(
      const stdfs::path& repo_root, const std::optional<std::string>& session_id = std::nullopt) const override;
  // "store-missing", "parse-error" or "session-missing".
  std::optional<std::string> session_digest_failure_reason(const stdfs::path& repo_root,
                                                           const std::optional<std::string>& session_id) const override;

  // Reached only by the tests (and the class itself); not part of its surface.
  // True when the real path of `path` is the home directory or lies below it.
  static bool validate_outfile_path(const stdfs::path& path);
  // The records of the outfile that are JSON objects. Throws for read errors.
  static List parse_otel_outfile(const stdfs::path& path);
  // The chat file of the session in a project folder of ~/.gemini/tmp that
  // covers the repository, or none.
  std::optional<stdfs::path> chat_path(const stdfs::path& repo_root, const std::string& session_id) const;

 private:
  // The first .gemini/settings.json that is a regular file, from the resolved
  // working directory up to the root. Throws for file-system errors.
  static std::optional<stdfs::path> find_settings();
};

}  // namespace murvel::gemini
