// The Codex CLI adapter: detection, hook rows for .codex/hooks.json, skills in
// the shared .agents/skills folder, the rollout file of a session, one
// streamed walk over it, and from that walk the uploaded telemetry and the
// local session facts.
//
// Nothing here writes to stdout: these operations also run inside hooks.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "murvel/agents/base.hpp"
#include "murvel/core/value.hpp"

namespace murvel::openai_adapter {

namespace stdfs = std::filesystem;

inline constexpr const char* LOGGER_NAME = "murvel_precommit.agents.openai_adapter";

class OpenaiAdapterAdapter : public agents::AgentAdapter {
 public:
  using agents::AgentAdapter::get_session_id;
  using agents::AgentAdapter::npx_covers_skills;

  std::string name() const override { return "codex-cli"; }
  std::string provider() const override { return "openai"; }
  std::vector<std::string> session_id_env_vars() const override { return {"CODEX_THREAD_ID"}; }
  // tokens, trace, writes and steps; no context makeup.
  Dict session_context_capabilities() const override;

  // True when npx installed at least one platform skill in .agents/skills.
  bool npx_covers_skills(const stdfs::path& repo_root) const override;
  // Writes the skills as .agents/skills/murvel-<slug>/SKILL.md without
  // pruning (the folder is shared with npx); best-effort, never throws.
  std::vector<stdfs::path> write_skills(const stdfs::path& repo_root, const List& skills) const override;
  void _write_skills_impl(const stdfs::path& repo_root, const List& skills) const;

  // ~/.codex/config.toml must exist; then CODEX_CLI_SESSION, a .codex folder
  // in the working directory or any recorded rollout counts as use.
  bool detect() const override;
  // The six rows, in their fixed order.
  Value get_hook_configs() const override;
};

}  // namespace murvel::openai_adapter
