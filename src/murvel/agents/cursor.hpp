// The Cursor adapter: detection, the session of a repository in Cursor's
// chats store (~/.cursor/chats/<hash>/<session>/meta.json), the two hook rows
// for .cursor/hooks.json, and the walk of a session's SQLite store for the
// uploaded tool counts and the local session facts.
//
// The store is only ever read: the SQLite file is opened read-only, by its
// plain path, and only when its real path lies under the user's home.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "murvel/agents/base.hpp"
#include "murvel/core/value.hpp"

namespace murvel::cursor {

namespace stdfs = std::filesystem;

inline constexpr const char* LOGGER_NAME = "murvel_precommit.agents.cursor";

// Cursor's session-start row: the context answer comes first and the cache
// refresh runs detached in the background, so a slow or absent network never
// delays or drops the injected context.
inline constexpr std::string_view SESSION_START_COMMAND =
    "murvel rules context --phase session_start --agent cursor; "
    "(murvel sync --session-start </dev/null >/dev/null 2>&1 &)";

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
};

}  // namespace murvel::cursor
