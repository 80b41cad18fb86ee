#include "murvel/foundations/worktree_list.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "murvel/core/text.hpp"
#include "murvel/foundations/git_run.hpp"
#include "murvel/foundations/repository.hpp"

namespace murvel::worktree_list {

namespace {

// The NUL-separated fields of `out`, each decoded; a final NUL ends the last
// field rather than starting an empty one.
std::vector<std::string> nul_fields(std::string_view out) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\0', start);
    if (end == std::string_view::npos) end = out.size();
    fields.push_back(text::decode_lossy(out.substr(start, end - start)));
    start = end + 1;
  }
  return fields;
}

// Stores `path` with `status`: a path already present keeps its place.
class StatusBuilder {
 public:
  void put(const std::string& path, std::string status) {
    auto [it, fresh] = position_.try_emplace(path, map_.size());
    if (fresh) map_.emplace_back(path, std::move(status));
    else map_[it->second].second = std::move(status);
  }
  StatusMap take() { return std::move(map_); }

 private:
  StatusMap map_;
  std::unordered_map<std::string, std::size_t> position_;
};

// Components of a path as a pure POSIX path reads it: the root marker ("",
// "/" or exactly "//") and the parts without empty and "." ones.
struct PurePath {
  std::string root;
  std::vector<std::string> parts;
};

PurePath pure_path(std::string_view s) {
  PurePath p;
  if (s.size() >= 2 && s[0] == '/' && s[1] == '/' && (s.size() == 2 || s[2] != '/')) p.root = "//";
  else if (!s.empty() && s[0] == '/') p.root = "/";
  for (std::string& part : text::split(s, "/")) {
    if (part.empty() || part == ".") continue;
    p.parts.push_back(std::move(part));
  }
  return p;
}

std::string normpath(std::string_view path) {
  if (path.empty()) return ".";
  int initial_slashes = 0;
  if (path[0] == '/')
    initial_slashes = path.size() >= 2 && path[1] == '/' && (path.size() == 2 || path[2] != '/') ? 2 : 1;
  std::vector<std::string> comps;
  for (std::string& comp : text::split(path, "/")) {
    if (comp.empty() || comp == ".") continue;
    if (comp != ".." || (initial_slashes == 0 && comps.empty()) || (!comps.empty() && comps.back() == "..")) {
      comps.push_back(std::move(comp));
    } else if (!comps.empty()) {
      comps.pop_back();
    }
  }
  std::string out(static_cast<std::size_t>(initial_slashes), '/');
  out += text::join(comps, "/");
  return out.empty() ? "." : out;
}

// Files neither tracked nor ignored, in git's order.
std::vector<std::string> untracked_files(const stdfs::path& repo_root) {
  return git_names({"ls-files", "-z", "--others", "--exclude-standard"}, repo_root);
}

// Status mapping of `git diff --name-status <ref>`; with `include_untracked`
// the untracked files follow as "A" (replacing a status already present).
StatusMap files_with_status(const stdfs::path& repo_root, const std::vector<std::string>& ref, bool include_untracked) {
  StatusBuilder map;
  std::vector<std::string> args = repository::plain_diff_args({"-z", "--name-status"});
  args.insert(args.end(), ref.begin(), ref.end());
  // The exit status is not examined: what git printed is read as it stands.
  if (auto run = git_run::run(args, repo_root, GIT_TIME_LIMIT)) {
    // Records: the status, then one path, or two for a rename or copy (the
    // source, then the destination, which is the one reported).
    std::vector<std::string> fields = nul_fields(run->out);
    std::size_t i = 0;
    while (i < fields.size()) {
      const std::string& code = fields[i++];
      if (code.empty()) continue;
      std::size_t paths = code[0] == 'R' || code[0] == 'C' ? 2 : 1;
      if (i + paths > fields.size()) break;
      const std::string& path = fields[i + paths - 1];
      i += paths;
      if (path.empty()) continue;
      if (code == "M" || code == "A" || code == "D") map.put(path, code);
      else map.put(path, "M");
    }
  }
  if (include_untracked) {
    for (const std::string& name : untracked_files(repo_root)) map.put(name, "A");
  }
  return map.take();
}

std::optional<std::string> diff_text(const stdfs::path& repo_root, const std::vector<std::string>& ref) {
  std::vector<std::string> args = repository::plain_diff_args({});
  args.insert(args.end(), ref.begin(), ref.end());
  auto run = git_run::run(args, repo_root, GIT_TIME_LIMIT);
  if (!run) return std::nullopt;
  std::string textual = text::strip(text::replace_all(text::decode_lossy(run->out), "\r\n", "\n"));
  if (textual.empty()) return std::nullopt;
  return textual;
}

}  // namespace

std::vector<std::string> git_names(const std::vector<std::string>& args, const stdfs::path& cwd,
                                   std::chrono::milliseconds limit) {
  std::vector<std::string> names;
  if (auto run = git_run::run(args, cwd, limit)) {
    for (std::string& name : nul_fields(run->out)) {
      if (!name.empty()) names.push_back(std::move(name));
    }
  }
  return names;
}

std::vector<std::string> get_uncommitted_files(const stdfs::path& repo_root) {
  std::set<std::string> names;
  for (std::string& n : git_names(repository::plain_diff_args({"-z", "--name-only", "HEAD"}), repo_root))
    names.insert(std::move(n));
  for (std::string& n : untracked_files(repo_root)) names.insert(std::move(n));
  // std::set orders byte-wise, which for UTF-8 is code-point order.
  return {names.begin(), names.end()};
}

StatusMap get_uncommitted_files_with_status(const stdfs::path& repo_root) {
  return files_with_status(repo_root, {"HEAD"}, true);
}

StatusMap get_staged_files_with_status(const stdfs::path& repo_root) {
  return files_with_status(repo_root, {"--staged"}, false);
}

std::optional<std::string> get_uncommitted_diff(const stdfs::path& repo_root) { return diff_text(repo_root, {"HEAD"}); }

std::optional<std::string> get_staged_diff(const stdfs::path& repo_root) { return diff_text(repo_root, {"--staged"}); }

std::string normalize_filepath(std::string_view filepath, const stdfs::path& repo_root) {
  PurePath path = pure_path(filepath);
  std::string as_text;
  if (!path.root.empty()) {
    PurePath root = pure_path(repo_root.string());
    bool under = root.root == path.root && root.parts.size() <= path.parts.size() &&
                 std::equal(root.parts.begin(), root.parts.end(), path.parts.begin());
    if (under) {
      std::vector<std::string> rest(path.parts.begin() + static_cast<std::ptrdiff_t>(root.parts.size()),
                                    path.parts.end());
      as_text = rest.empty() ? "." : text::join(rest, "/");
    } else {
      as_text = path.root + text::join(path.parts, "/");
    }
  } else {
    as_text = path.parts.empty() ? "." : text::join(path.parts, "/");
  }
  // Backslashes are no separators here, but are reported as "/" (a path
  // written in the Windows way then reads as the repository path it names).
  return text::replace_all(normpath(as_text), "\\", "/");
}

}  // namespace murvel::worktree_list
