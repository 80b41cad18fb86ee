// Where git runs this repository's hooks from, and where murvel's blocks go
// for it: core.hooksPath, husky's wrappers, whether the folder is shared or
// lies outside the repository. Part of hooks/installer (declared in
// installer.hpp).
#include <unistd.h>

#include <chrono>
#include <system_error>

#include "murvel/core/fs.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/git_run.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/hooks/installer.hpp"
#include "murvel/hooks/installer_internal.hpp"

namespace murvel::installer {

using detail::blocks_dir_of;

std::optional<std::string> git_text(const stdfs::path& repo_root, const std::vector<std::string>& args) {
  std::optional<std::string> out = git_run::output(args, repo_root, std::chrono::milliseconds(10000));
  if (out && out->empty()) return std::nullopt;
  return out;
}

namespace {

// core.hooksPath as git uses it, or none when it is not set.
std::optional<std::string> configured_hooks_path(const stdfs::path& repo_root) {
  std::string raw;
  try {
    raw = repository::read_git_settings(repo_root, std::chrono::milliseconds(10000)).hooks_path;
  } catch (const std::exception&) {
    return std::nullopt;  // git missing, the directory gone, or the time limit
  }
  if (raw.empty()) return std::nullopt;
  // Only git knows its "~" and "%(prefix)" expansions.
  if (raw[0] == '~' || text::starts_with(raw, "%("))
    return git_text(repo_root, {"config", "--type=path", "core.hooksPath"});
  return raw;
}

}  // namespace

std::optional<std::string> husky_wrapper_problem(const stdfs::path& git_dir, std::string_view hook) {
  const stdfs::path wrapper = git_dir / std::string(hook);
  const stdfs::path runner = git_dir / "h";
  std::error_code ec;
  if (!stdfs::is_regular_file(wrapper, ec)) return "husky's " + wrapper.string() + " is missing";
  if (::access(wrapper.c_str(), X_OK) != 0) return "husky's " + wrapper.string() + " is not executable";
  if (!stdfs::is_regular_file(runner, ec)) return "husky's runner " + runner.string() + " is missing";
  return std::nullopt;
}

bool is_husky_wrapper_dir(const stdfs::path& dir) {
  stdfs::path d = dir.lexically_normal();
  if (d.filename().empty()) d = d.parent_path();
  return d.filename() == "_" && d.parent_path().filename() == ".husky";
}

stdfs::path detail::blocks_dir_of(const stdfs::path& git_dir) {
  if (is_husky_wrapper_dir(git_dir)) {
    stdfs::path d = git_dir.lexically_normal();
    if (d.filename().empty()) d = d.parent_path();
    return d.parent_path();
  }
  return git_dir;
}

stdfs::path resolve_hooks_dir(const stdfs::path& repo_root) { return blocks_dir_of(git_hooks_dir(repo_root)); }

std::optional<std::string> hooks_path_scope(const stdfs::path& repo_root) {
  auto shown = git_text(repo_root, {"config", "--show-scope", "--get", "core.hooksPath"});
  if (!shown) return std::nullopt;
  std::vector<std::string> words = text::split_ws(*shown);
  if (words.empty()) return std::nullopt;
  return words[0];
}

bool hooks_dir_is_shared(const stdfs::path& repo_root) {
  auto scope = hooks_path_scope(repo_root);
  return scope && (*scope == "global" || *scope == "system");
}

namespace {

stdfs::path resolved(const stdfs::path& path) {
  std::error_code ec;
  stdfs::path out = stdfs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : out;
}

bool lies_within(const stdfs::path& dir, const stdfs::path& place) {
  auto d = dir.begin();
  for (auto p = place.begin(); p != place.end(); ++p, ++d) {
    if (p->empty()) continue;  // a trailing separator
    if (d == dir.end() || *d != *p) return false;
  }
  return true;
}

}  // namespace

bool hooks_dir_inside_repository(const stdfs::path& repo_root, const stdfs::path& dir) {
  const stdfs::path target = resolved(dir);
  if (lies_within(target, resolved(repo_root))) return true;
  // A .git folder lies in the top level; a .git file (a linked worktree, a
  // git folder kept elsewhere) names git folders of the repository that lie
  // outside it, and a linked worktree's main checkout is the repository's too.
  if (!fs::is_regular_file_nofollow(repo_root / ".git")) return false;
  if (auto main = repository::main_checkout_of(repo_root); main && lies_within(target, resolved(*main))) return true;
  std::optional<std::string> dirs =
      git_text(repo_root, {"rev-parse", "--path-format=absolute", "--git-dir", "--git-common-dir"});
  if (!dirs) return false;
  for (const std::string& line : text::splitlines(*dirs))
    if (!line.empty() && lies_within(target, resolved(line))) return true;
  return false;
}

stdfs::path git_hooks_dir(const stdfs::path& repo_root) {
  if (auto configured = configured_hooks_path(repo_root)) {
    stdfs::path p(*configured);
    return (p.is_absolute() ? p : repo_root / p).lexically_normal();
  }
  return detail::default_hooks_dir(repo_root);
}

stdfs::path detail::default_hooks_dir(const stdfs::path& repo_root) {
  // The usual layout needs no second git run; a linked worktree's .git file
  // names a git directory whose hooks are the main repository's.
  std::error_code ec;
  if (stdfs::is_directory(stdfs::symlink_status(repo_root / ".git", ec))) return repo_root / ".git" / "hooks";
  if (auto common = git_text(repo_root, {"rev-parse", "--git-common-dir"})) {
    stdfs::path p(*common);
    return ((p.is_absolute() ? p : repo_root / p) / "hooks").lexically_normal();
  }
  return repo_root / ".git" / "hooks";
}

}  // namespace murvel::installer
