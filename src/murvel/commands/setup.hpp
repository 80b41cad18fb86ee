// The `setup` command group: the interactive wizard, its promptless path for
// callers without a terminal, and the subcommands auth, project, doctor,
// hooks, ensure, remove and mcp.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murvel/core/cli.hpp"

// Design name: onboarding_cli (this is murvel::commands::setup).
namespace murvel::commands::setup {

namespace stdfs = std::filesystem;

cli::Command build_setup_group();

// What ensure_impl did for one agent.
struct EnsureResult {
  std::string mode;  // "connected" or "local": the instruction block written; empty when it was not
  bool hooks_done = false;
  bool mcp_done = false;
  // What was asked for and not done (the warnings before say why), in the
  // words the closing lines use.
  std::vector<std::string> not_done;
};

// Used by the module's own files (setup.cpp, setup_wizard.cpp) or reached only
// by the tests; not part of the module's surface.
namespace detail {

// The agents to wire when none is named: those whose instruction files the
// target holds, else the saved "agents" list (resolved, duplicates kept),
// else the agents found on this machine.
std::vector<std::string> infer_agents(const stdfs::path& target);

// The setup step lines.
void step_done(std::string_view label, std::string_view detail = {});
void step_skip(std::string_view label, std::string_view detail = {});
bool stdin_is_tty();

// The promptless setup of `target` (the repository root when `repo_path` is
// given); never returns (exit status 0, or 1 for a refused API URL after the
// wiring).
[[noreturn]] void non_interactive_setup(const std::optional<stdfs::path>& repo_path, bool no_hooks,
                                        const stdfs::path& target);

// The interactive wizard (setup_wizard.cpp), for the workspace named by
// `named_path` (--repo-path) or else the repository around the working
// directory (or that directory). Without a named path the home directory is
// refused: agents there read murvel's hooks in every session.
int interactive_wizard(bool no_hooks, const std::optional<std::string>& named_path = std::nullopt);

}  // namespace detail

}  // namespace murvel::commands::setup
