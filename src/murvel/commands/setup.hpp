// The `setup` command group: the interactive wizard, its promptless path for
// callers without a terminal, and the subcommands auth, project, doctor,
// hooks, ensure, remove and mcp.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "murvel/core/cli.hpp"

// Design name: onboarding_cli (this is murvel::commands::setup).
namespace murvel::commands::setup {

namespace stdfs = std::filesystem;

cli::Command build_setup_group();

// What _ensure_impl did for one agent.
struct EnsureResult {
  std::string mode;  // "connected" or "local": the instruction block written
  bool hooks_done = false;
  bool mcp_done = false;
};

// Wires one agent (an AGENT_FILE_MAP key) into the workspace `target`:
// session-start hook rows, instruction block, git hook scripts and hooks
// (only with `hooks` and a .git entry in the target), MCP entry. No network.
EnsureResult _ensure_impl(const stdfs::path& target, const std::string& agent, bool hooks = true);

// The commit gate of the repository `target`: the hook scripts (written when
// missing), murvel's .gitignore lines and the git hooks, with the hook rows
// of `agents`. True when both git hooks are in place; never throws.
bool _install_commit_gate(const stdfs::path& target, const std::vector<std::string>& agents);

// The agents to wire when none is named: those whose instruction files the
// target holds, else the saved "agents" list (resolved, duplicates kept),
// else the agents found on this machine.
std::vector<std::string> _infer_agents(const stdfs::path& target);

// The setup step lines.
void _step_done(std::string_view label, std::string_view detail = {});
void _step_skip(std::string_view label, std::string_view detail = {});
bool _stdin_is_tty();

// The promptless setup of `target` (the repository root when `repo_path` is
// given); never returns (exit status 0, or 1 for a refused API URL after the
// wiring).
[[noreturn]] void _non_interactive_setup(const std::optional<stdfs::path>& repo_path, bool no_hooks,
                                         const stdfs::path& target);

// The interactive wizard (setup_wizard.cpp), for the workspace named by
// `named_path` (--repo-path) or else the repository around the working
// directory (or that directory). Without a named path the home directory is
// refused: agents there read murvel's hooks in every session.
int _interactive_wizard(bool no_hooks, const std::optional<std::string>& named_path = std::nullopt);

}  // namespace murvel::commands::setup
