// File helpers for paths that come from outside (command options, agent
// payloads) and must stay inside the repository.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace murvel::io_utils {

namespace stdfs = std::filesystem;

// Why a path was refused, in plain words.
struct Refusal {
  std::string reason;
};

// Resolves `ref`, a path relative to `repo_root`, to the real location of the
// file it names. Refused: an absolute path, a NUL byte, a path that leaves the
// repository (through ".." or through a symbolic link), an unresolvable path,
// and anything that exists but is not a regular file (directories, FIFOs,
// devices, sockets). A path that does not exist (yet) inside the repository is
// returned, so the caller can report it as missing.
std::variant<Refusal, stdfs::path> resolve_safe_path(const stdfs::path& repo_root, std::string_view ref);

}  // namespace murvel::io_utils
