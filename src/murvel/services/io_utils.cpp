#include "murvel/services/io_utils.hpp"

#include <sys/stat.h>

#include <system_error>

namespace murvel::io_utils {

namespace {

// True when `inner` is `outer` or lies below it (both absolute and normal).
bool within(const stdfs::path& outer, const stdfs::path& inner) {
  auto o = outer.begin(), i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *o != *i) return false;
  }
  return true;
}

}  // namespace

std::variant<Refusal, stdfs::path> resolve_safe_path(const stdfs::path& repo_root, std::string_view ref) {
  if (ref.find('\0') != std::string_view::npos) return Refusal{"path contains a NUL byte"};
  stdfs::path rel(ref);
  if (rel.is_absolute() || rel.has_root_name() || rel.has_root_directory())
    return Refusal{"absolute paths are not allowed: " + std::string(ref)};
  stdfs::path normal = rel.lexically_normal();
  if (!normal.empty() && *normal.begin() == "..") return Refusal{"path escapes the repository: " + std::string(ref)};

  std::error_code ec;
  stdfs::path root = stdfs::canonical(repo_root, ec);
  if (ec) return Refusal{"repository root cannot be resolved"};
  // Resolves every symbolic link of the part that exists; the rest is kept
  // as written (already free of "..").
  stdfs::path resolved = stdfs::weakly_canonical(root / normal, ec);
  if (ec) return Refusal{"path cannot be resolved: " + std::string(ref)};
  if (!within(root, resolved)) return Refusal{"path leaves the repository: " + std::string(ref)};

  struct stat st {};
  if (::stat(resolved.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return Refusal{"not a regular file: " + std::string(ref)};
  } else if (errno != ENOENT && errno != ENOTDIR) {
    return Refusal{"path cannot be examined: " + std::string(ref)};
  }
  return resolved;
}

}  // namespace murvel::io_utils
