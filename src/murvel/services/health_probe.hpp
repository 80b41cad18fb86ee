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

namespace detail {
// Reached only by the tests; not part of the module's surface.

// The commands the hook file of `hook_type` holds for `event`.
std::set<std::string> commands_at_event(const stdfs::path& repo_root, std::string_view hook_type,
                                        std::string_view event);
}  // namespace detail

}  // namespace murvel::health_probe
