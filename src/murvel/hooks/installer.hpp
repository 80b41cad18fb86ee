// Git and agent hook installation, as far as the sync engine's self-heals
// reach it. The full installer (hook scripts, guardrails, removal) comes with
// the guardrail installation; until then these operations report that they
// are not available, and the sync engine's best-effort steps absorb that.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace murvel::installer {

namespace stdfs = std::filesystem;

// The operation is not part of this build.
class InstallerUnavailableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Removes what hooks installed by the Entire agent tool left behind.
void cleanup_entire(const stdfs::path& repo_root);

// Puts the agents' session-start hook rows ("murvel sync --session-start")
// back in their settings files; `agents` none lets the installer choose.
void _install_session_start_hook(const stdfs::path& repo_root,
                                 const std::optional<std::vector<std::string>>& agents);

}  // namespace murvel::installer
