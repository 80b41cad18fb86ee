// The Cursor adapter: detection, the session of a repository in Cursor's
// chats store (~/.cursor/chats/<hash>/<session>/meta.json), the two hook rows
// for .cursor/hooks.json, and the walk of a session's SQLite store for the
// uploaded tool counts and the local session facts.
//
// The store is only ever read: the SQLite file is opened read-only, by its
// plain path, and only when its real path lies under the user's home.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "murvel/agents/base.hpp"
#include "murvel/agents/session_digest.hpp"
#include "murvel/agents/tool_tally.hpp"
#include "murvel/core/value.hpp"

namespace murvel::cursor {

namespace stdfs = std::filesystem;

inline constexpr const char* LOGGER_NAME = "murvel.agents.cursor";

// Cursor's session-start row: the context answer comes first and the cache
// refresh runs detached in the background, so a slow or absent network never
// delays or drops the injected context.
inline constexpr std::string_view SESSION_START_COMMAND =
    "murvel rules context --phase session_start --agent cursor; "
    "(murvel sync --session-start </dev/null >/dev/null 2>&1 &)";

// Rows of a session store's `blobs` table read at most by one walk.
inline constexpr std::size_t MAX_BLOB_ROWS = 20000;

// True when `id` is, as a whole, a session id (a UUID, either letter case).
bool is_session_id(std::string_view id);

// What one walk over a session store gathers.
struct CursorSessionWalk {
  tool_tally::ToolTally histogram;
  session_digest::TraceAgg trace_agg;
  std::int64_t tool_call_count = 0;
  bool truncated = false;  // the row limit cut the walk
};

class CursorAdapter : public agents::AgentAdapter {
 public:
  using agents::AgentAdapter::get_session_id;

  std::string name() const override { return "cursor"; }
  std::string provider() const override { return "anysphere"; }
  // trace and steps only.
  Dict session_context_capabilities() const override;

  // CURSOR_TRACE_ID holds a non-empty value.
  bool detect() const override;
  // The session directory name of the newest session launched from the
  // repository root or one of its ancestors; never throws.
  std::optional<std::string> get_session_id(const stdfs::path& repo_root) const override;
  // The two rows, in their fixed order.
  Value get_hook_configs() const override;

  // Tool counts of the session ("partial" when the row limit cut the walk);
  // none without a store or without any tool call. Never throws.
  std::optional<agents::AgentTelemetry> get_telemetry_for_session(
      const stdfs::path& repo_root, const std::optional<std::string>& session_id = std::nullopt) const override;
  // A trace and the steps derived from it; none without a readable store.
  // Never throws.
  std::optional<session_digest::SessionDigest> get_session_digest(
      const stdfs::path& repo_root, const std::optional<std::string>& session_id = std::nullopt) const override;
  // "store-missing", "session-missing" or "parse-error"; may throw.
  std::optional<std::string> session_digest_failure_reason(const stdfs::path& repo_root,
                                                           const std::optional<std::string>& session_id) const override;

 private:
  // The session's store.db: under the given id (which must be a UUID), or
  // under the repository's session. Only a store whose real path lies under
  // the home directory is returned.
  std::optional<stdfs::path> resolve_store_db(const stdfs::path& repo_root,
                                              const std::optional<std::string>& session_id) const;
  std::optional<agents::AgentTelemetry> extract_session_telemetry(const stdfs::path& repo_root,
                                                                  const std::optional<std::string>& session_id) const;
  // One pass over the store, opened read-only; none on a database error.
  static std::optional<CursorSessionWalk> walk_session(const stdfs::path& db_path);
  std::optional<session_digest::SessionDigest> build_session_digest(const stdfs::path& repo_root,
                                                                    const std::optional<std::string>& session_id) const;
};

}  // namespace murvel::cursor
