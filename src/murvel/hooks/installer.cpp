#include "murvel/hooks/installer.hpp"

namespace murvel::installer {

void cleanup_entire(const stdfs::path&) {
  throw InstallerUnavailableError("the Entire hook cleanup is not available in this build");
}

void _install_session_start_hook(const stdfs::path&, const std::optional<std::vector<std::string>>&) {
  throw InstallerUnavailableError("the session-start hook installer is not available in this build");
}

}  // namespace murvel::installer
