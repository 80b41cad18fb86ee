// The components a sync reaches only when one of its steps runs: the hook
// installer's clean-up of leftover Entire hooks and its session-start rows,
// the MCP entries of the agents, and the platform skills install. An empty
// function stands for a component missing from the build: the step that
// needs it fails softly (sync_run, context_refresh). Tests replace them.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace murvel::sync_seams {

namespace stdfs = std::filesystem;

struct SyncSeams {
  std::function<void(const stdfs::path&)> cleanup_entire;
  std::function<void(const stdfs::path&, const std::optional<std::vector<std::string>>&)> install_session_start_hook;
  std::function<void(const stdfs::path&, const std::optional<std::vector<std::string>>&)> install_mcp_for_agents;
  std::function<void(const stdfs::path&)> ensure_platform_skills;
};

// The components in use: the build's own, or those a test set.
SyncSeams current();

// Tests only: replaces the components until called again with nothing.
void set_sync_seams_for_testing(std::optional<SyncSeams> seams);

}  // namespace murvel::sync_seams
