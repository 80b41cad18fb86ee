// The install-health doctor behind `setup doctor`: five read-only checks of a
// repository. Nothing here prints, prompts or writes; the only program run is
// git, to read configuration keys. run_doctor_checks never fails: a check that
// throws becomes a FAIL record naming the error.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace murvel::health_probe {

namespace stdfs = std::filesystem;

enum class CheckStatus { PASS, FAIL, WARN };
// "pass", "fail", "warn".
std::string_view status_value(CheckStatus status);

struct DoctorCheck {
  std::string id;
  std::string label;
  CheckStatus status;
  std::string detail;
  std::string fix;
};

// The five records, in the order git config, git hooks, project config,
// rules cache, agent hooks.
std::vector<DoctorCheck> run_doctor_checks(const stdfs::path& repo_root);

DoctorCheck check_git_config(const stdfs::path& repo_root);
DoctorCheck check_git_hooks(const stdfs::path& repo_root);
DoctorCheck check_project_config(const stdfs::path& repo_root);
DoctorCheck check_rules_cache(const stdfs::path& repo_root);
DoctorCheck check_agent_hooks(const stdfs::path& repo_root);

// One git configuration value, trimmed, or nothing (unset, git failing or
// missing). `as_path` reads it the way git resolves a path ("~/" expanded).
std::optional<std::string> _git_config(const stdfs::path& repo_root, std::string_view key, bool as_path = false);
bool _is_git_repo(const stdfs::path& repo_root);

// (hook type, event, command)
using ExpectedRow = std::tuple<std::string, std::string, std::string>;
// The rows an agent's adapter would install, session-start row first; nothing
// when the name resolves to no adapter.
std::optional<std::vector<ExpectedRow>> _expected_agent_hook_rows(std::string_view agent_name);
std::set<std::string> _commands_at_event(const stdfs::path& repo_root, std::string_view hook_type,
                                         std::string_view event);
std::set<std::string> _commands_in_claude_style_hook_file(const stdfs::path& settings_path, std::string_view event);
std::set<std::string> _commands_in_cursor_hook_file(const stdfs::path& hooks_path, std::string_view event);
// What keeps an agent from running the murvel rows its hook files hold: a
// handler of a grouped file without "type": "command", a Cursor file without
// "version": 1. Files that are missing or unreadable give nothing here (the
// missing rows report them).
std::vector<std::string> _hook_file_problems(const stdfs::path& repo_root, const std::vector<ExpectedRow>& rows);

}  // namespace murvel::health_probe
