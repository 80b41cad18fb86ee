/*
 * Carries out the file tools an agent calls by name, confined to one repository. execute_tool
 * looks the name up in a table, puts the arguments in order and hands them to the method that does
 * the work; the answer, failures included, comes back as text. Paths given by the agent go through
 * resolve_path, which resolves links and rejects what lies outside the root, while the two
 * searches walk the tree from the root with Walker. Both routes leave out pruned directories and
 * ignored files. The constructor sets up the resolved root and the ignore patterns that the
 * methods share.
 */
#include "murvel/bootstrap/tool_runner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <system_error>
#include <vector>

#include "murvel/core/cli_errors.hpp"
#include "murvel/core/fnmatch.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/regex.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/paths.hpp"

namespace murvel::tool_runner {

namespace {

// Names are compared exactly, so "Build" is not pruned although "build" is. The array size must
// equal the number of names: a larger one would add empty strings, and an empty name would then
// match.
constexpr std::array<std::string_view, 34> ALWAYS_PRUNE_DIRS = {
    ".git",  ".svn",   ".hg",           "node_modules", "__pycache__",      ".venv",
    "venv",  "env",    ".pytest_cache", ".mypy_cache",  ".ruff_cache",      ".tox",
    ".eggs", ".cache", ".coverage",     ".idea",        ".vscode",          ".next",
    ".nuxt", ".yarn",  ".pnp",          "htmlcov",      "coverage",         "dist",
    "build", "target", "out",           "output",       "bower_components", "vendor",
    "tmp",   "temp",   "logs",          "log"};

// Remote patterns run under these bounds; a line that exceeds them is
// skipped. The time bound covers patterns that are merely slow at every
// start position of a long line.
constexpr regex::Limits GREP_LIMITS{.match = 1'000'000, .depth = 10'000, .seconds = 2.0};

// The line between a file's chunks; built on first use (no work at start-up).
const std::string& rule() {
  static const std::string line(50, '=');
  return line;
}

// An argument of the wrong kind; it ends in the tool's generic error text.
class ArgumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Code 2 with path "/r/a" gives "[Errno 2] No such file or directory: '/r/a'"; without a path the
// part after the message is left out.
std::string os_error(int err, const std::string& path = {}) {
  std::string s = "[Errno " + std::to_string(err) + "] " + std::strerror(err);
  if (!path.empty()) s += ": '" + path + "'";
  return s;
}

// The description of an error as the agent sees it.
std::string describe(const std::exception& e) {
  // filesystem_error derives from system_error, so it has to be tested first; in the other order
  // the path would be missing from the text.
  if (const auto* fe = dynamic_cast<const std::filesystem::filesystem_error*>(&e))
    return os_error(fe->code().value(), fe->path1().string());
  if (const auto* se = dynamic_cast<const std::system_error*>(&e)) return os_error(se->code().value());
  return e.what();
}

// Reads errno, so nothing that may change it can run between the failed call and this one.
[[noreturn]] void throw_errno(const std::string& path) {
  throw std::filesystem::filesystem_error("", path, std::error_code(errno, std::generic_category()));
}

// Returns a reference into `v`, which must outlive its use. Values of another kind are refused,
// not converted.
const std::string& text_arg(const Value& v, std::string_view what) {
  if (!v.is_str()) throw ArgumentError(std::string(what) + " must be text, not " + v.type_name());
  return v.as_str();
}

long long int_arg(const Value& v, std::string_view what) {
  if (v.is_bool()) return v.as_bool() ? 1 : 0;
  if (v.is_int()) {
    // An integer for which as_i64 throws out_of_range leaves the empty handler and gets the same
    // ArgumentError as a value of the wrong kind.
    try {
      return v.as_i64();
    } catch (const std::out_of_range&) {
    }
  }
  throw ArgumentError(std::string(what) + " must be an integer, not " + v.type_name());
}

// The result limits are read as double, so a fractional limit is accepted: with 2.5 a search stops
// at the third row.
double number_arg(const Value& v, std::string_view what) {
  if (v.is_bool() || v.is_number()) return v.to_double();
  throw ArgumentError(std::string(what) + " must be a number, not " + v.type_name());
}

// The file's text as the tools read it: undecodable bytes as U+FFFD, CR LF
// and lone CR as LF.
std::string as_text(std::string bytes) {
  if (!text::valid_utf8(bytes)) bytes = text::decode_lossy(bytes);
  if (bytes.find('\r') != std::string::npos) bytes = text::universal_newlines(bytes);
  return bytes;
}

// Drops "." and empty components but keeps "..": "/a//./b/" gives "/", "a", "b". This lets
// resolve_path compare the first component of "./app/x" with the root's name.
std::vector<std::string> path_parts(std::string_view p) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  if (!p.empty() && p[0] == '/') {
    parts.emplace_back("/");
    while (i < p.size() && p[i] == '/') ++i;
  }
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view comp = p.substr(i, j - i);
    if (!comp.empty() && comp != ".") parts.emplace_back(comp);
    i = j + 1;
  }
  return parts;
}

// stat follows links, so a dangling link counts as missing, as does a path that cannot be
// examined.
bool exists_follow(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Absolute `path` with symbolic links resolved as far as they exist and ".."
// applied after them; parts that do not exist stay as written.
std::string resolve_lenient(const std::string& path) {
  std::vector<std::string> pending;
  auto push_front = [&](std::string_view p) {
    std::vector<std::string> comps;
    std::size_t i = 0;
    while (i <= p.size()) {
      std::size_t j = p.find('/', i);
      if (j == std::string_view::npos) j = p.size();
      if (j > i) comps.emplace_back(p.substr(i, j - i));
      i = j + 1;
    }
    // Link targets are pushed on top of what is still pending, so they are worked off before the
    // rest of the original path.
    pending.insert(pending.end(), comps.rbegin(), comps.rend());  // a stack: next component last
  };
  push_front(path);
  std::string out;  // "" stands for "/"
  int links = 0;
  while (!pending.empty()) {
    std::string comp = std::move(pending.back());
    pending.pop_back();
    if (comp == ".") continue;
    if (comp == "..") {
      // Applied to the path resolved so far: "/a/b" becomes "/a", and "/a" becomes the empty
      // string. At the root ".." changes nothing.
      auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
      continue;
    }
    std::string cand = out + "/" + comp;
    struct stat st;
    // Stops following after 40 links, which ends cycles such as a link to itself; further links
    // stay in the path as written. The counter rises only for links, because the tests before it
    // end the condition first.
    if (::lstat(cand.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || ++links > 40) {
      out = std::move(cand);
      continue;
    }
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(cand.c_str(), target.data(), target.size());
    if (n < 0) {
      out = std::move(cand);
      continue;
    }
    // readlink adds no terminating zero, so the length it returns sets the size of the text.
    target.resize(static_cast<std::size_t>(n));
    // A relative target starts from the link's own directory, which is what `out` still holds
    // because the link was not appended. For "/r/l/x" with l pointing to "../s", the result is
    // "/s/x". An absolute target starts again from the root.
    if (!target.empty() && target[0] == '/') out.clear();
    push_front(target);
  }
  return out.empty() ? "/" : out;
}

// Only puts the working directory in front; "." and ".." remain for resolve_lenient to remove.
std::string absolute_text(const stdfs::path& p) {
  std::string s = p.string();
  if (s.empty() || s[0] != '/') {
    std::error_code ec;
    stdfs::path cwd = stdfs::current_path(ec);
    if (ec) throw stdfs::filesystem_error("cannot read the working directory", ec);
    s = cwd.string() + "/" + s;
  }
  return s;
}

// Owns the descriptor and closes it on every way out of the scope. It must not be copied, or both
// copies would close the same number.
struct OpenFile {
  int fd = -1;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens a regular file for reading without blocking on a FIFO or device;
// -1 (errno set) for anything else. `st` receives its status.
int open_regular(const std::string& path, struct stat& st, int dir_fd = AT_FDCWD) {
  // Without O_NONBLOCK, opening a FIFO for reading would wait until a writer appears. The type is
  // then checked on the open descriptor, so it is that of the file actually read, even if the path
  // is replaced meanwhile.
  int fd = ::openat(dir_fd, path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    // Set after close, which may change errno itself; callers build their error from this value.
    errno = EINVAL;
    return -1;
  }
  return fd;
}

// Appends up to `want` bytes, going on after short reads and interrupted calls. End of file is a
// success with fewer bytes, so callers detect it by the size not growing. After a failure the
// enlarged string still holds filler and must be discarded.
bool read_fully(int fd, std::string& out, std::size_t want) {
  std::size_t have = out.size();
  out.resize(have + want);
  while (want > 0) {
    ssize_t n = ::read(fd, out.data() + have, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
    want -= static_cast<std::size_t>(n);
  }
  out.resize(have);
  return true;
}

// `name` together with dir_fd opens the file without walking its path again. The descriptor
// belongs to the directory stream in Walker::walk, so a visitor must neither close it nor keep it.
struct WalkEntry {
  std::string abs;
  std::string rel;
  std::string name;
  int dir_fd = AT_FDCWD;  // open on the entry's directory while it is visited
};

}  // namespace

// ---------------------------------------------------------------------------
// Frame

std::shared_ptr<const gitignore::Matcher> load_ignore_spec(const stdfs::path& repo_root) {
  std::vector<std::string> lines;
  // The order matters: under gitignore rules the last matching pattern decides, so .murvelignore
  // can override .gitignore. A file that is not valid UTF-8 is left out as a whole.
  for (const char* name : {".gitignore", ".murvelignore"}) {
    std::optional<std::string> data = fs::try_read(repo_root / name);
    if (!data || !text::valid_utf8(*data)) continue;
    for (auto& line : text::splitlines(*data)) lines.push_back(std::move(line));
  }
  if (lines.empty()) return nullptr;
  try {
    return std::make_shared<const gitignore::Matcher>(lines);
  } catch (const std::exception&) {
    // A null matcher means that is_ignored excludes nothing.
    return nullptr;
  }
}

// Looks for a zero byte in the first sample_size bytes only. A file that cannot be opened or read
// counts as binary, and an empty one as text.
bool detail::is_binary(const stdfs::path& path, std::size_t sample_size) {
  struct stat st;
  OpenFile f{open_regular(path.string(), st)};
  if (f.fd < 0) return true;
  std::string sample;
  if (!read_fully(f.fd, sample, sample_size)) return true;
  return sample.find('\0') != std::string::npos;
}

// One token per four characters, rounded down: 10 characters give 2, and 3 give 0.
std::size_t detail::count_tokens_estimate(std::string_view s) { return text::length(s) / 4; }

ToolRunner::ToolRunner(const stdfs::path& repo_root) {
  // The root is resolved once, up front, because inside_root compares plain text: a root that
  // still contained a link would not match the resolved paths of its own files.
  root_text_ = resolve_lenient(absolute_text(repo_root));
  repo_root_ = root_text_;
  root_basename_ = repo_root_.filename().string();
  cache_dir_ = paths::platform_dir(repo_root_);
  // write_cache_file writes with make_parents off, so the cache directory has to be created here.
  fs::create_directories(cache_dir_);
  ignore_spec_ = load_ignore_spec(repo_root_);
}

bool ToolRunner::should_prune_dir(std::string_view dirname) {
  return std::find(ALWAYS_PRUNE_DIRS.begin(), ALWAYS_PRUNE_DIRS.end(), dirname) != ALWAYS_PRUNE_DIRS.end();
}

bool ToolRunner::is_ignored(std::string_view rel_path) const { return ignore_spec_ && ignore_spec_->ignored(rel_path); }

// Expects an absolute path that is already resolved. The slash after the root's text is required
// so that "/work/app2/x" is not taken to be inside "/work/app".
bool ToolRunner::inside_root(const std::string& resolved) const {
  if (resolved == root_text_) return true;
  if (root_text_ == "/") return false;  // a root of "/" confines to nothing below it
  return resolved.size() > root_text_.size() && resolved.compare(0, root_text_.size(), root_text_) == 0 &&
         resolved[root_text_.size()] == '/';
}

// For root "/work/app", "/work/app/src/a.c" gives "src/a.c" and the root itself gives "."; a path
// outside comes back unchanged.
std::string ToolRunner::relative(const stdfs::path& abs) const {
  std::string s = abs.string();
  if (s == root_text_) return ".";
  if (inside_root(s)) return s.substr(root_text_.size() + 1);
  return s;
}

bool ToolRunner::in_pruned_dir(const stdfs::path& abs, bool last_is_dir) const {
  std::string rel = relative(abs);
  if (rel == ".") return false;
  std::vector<std::string> parts = text::split(rel, "/");
  // A file may bear a pruned name; only directories count. "src/build" passes when it is read as a
  // file, but is refused when it is listed as a directory.
  if (!last_is_dir) parts.pop_back();
  for (const auto& p : parts)
    if (should_prune_dir(p)) return true;
  return false;
}

stdfs::path ToolRunner::resolve_path(std::string_view relative_path_in) const {
  std::string relative_path(relative_path_in);
  // System calls end a path at its first zero byte, so the path opened would differ from the text
  // that was checked.
  if (relative_path.find('\0') != std::string::npos) throw cli::InvalidInput("embedded null byte");
  // The agent often puts the project directory's name in front of paths; a
  // real entry of that name still wins.
  try {
    std::vector<std::string> parts = path_parts(relative_path);
    if (!parts.empty() && parts[0] == root_basename_) {
      std::vector<std::string> rest(parts.begin() + 1, parts.end());
      std::string stripped = rest.empty() ? "." : text::join(rest, "/");
      // With root "/work/app", "app/src/x.c" becomes "src/x.c" if only the second exists under the
      // root. If neither exists the path stays as written. The shortened path still passes the
      // root check below.
      if (!exists_follow(root_text_ + "/" + relative_path) && exists_follow(root_text_ + "/" + stripped))
        relative_path = stripped;
    }
  } catch (const std::exception&) {
  }
  if (relative_path == ".") return repo_root_;
  std::string joined =
      !relative_path.empty() && relative_path[0] == '/' ? relative_path : root_text_ + "/" + relative_path;
  // The check must follow resolution: only then are ".." and links applied, so a link inside the
  // repository that leads out of it is rejected. Absolute paths are accepted if they end up inside
  // the root.
  std::string resolved = resolve_lenient(joined);
  if (!inside_root(resolved)) throw PathRejected("Path traversal rejected: " + relative_path);
  return resolved;
}

std::string ToolRunner::execute_tool(std::string_view name, const Value& args) const {
  struct Param {
    const char* key;
    std::optional<Value> fallback;  // nothing: required
  };
  struct Tool {
    std::string_view name;
    std::vector<Param> params;
  };
  // The order of a tool's parameters fixes the indexes into `a` used below, so the two must change
  // together.
  static const std::vector<Tool>* table = new std::vector<Tool>{
      {"read_file", {{"file_path", std::nullopt}}},
      {"read_file_chunked", {{"file_path", std::nullopt}, {"start_line", Value(1)}, {"max_lines", Value(100)}}},
      {"list_directory", {{"directory_path", Value(".")}}},
      {"grep_search", {{"pattern", std::nullopt}, {"file_pattern", Value("*")}, {"max_results", Value(100)}}},
      {"search_files", {{"pattern", std::nullopt}, {"max_results", Value(50)}}},
      {"write_state", {{"content", std::nullopt}}},
      {"write_map", {{"content", std::nullopt}}},
      {"write_rules", {{"content", std::nullopt}}},
  };
  auto it = std::find_if(table->begin(), table->end(), [&](const Tool& t) { return t.name == name; });
  if (it == table->end()) return "Unknown tool: " + std::string(name);
  const std::string tool(name);
  try {
    if (!args.is_dict()) throw ArgumentError("arguments must be an object, not " + std::string(args.type_name()));
    std::vector<Value> a;
    // A given argument is passed on without checking its kind, which each tool does itself. Names
    // that are not in the table are ignored.
    for (const Param& p : it->params) {
      const Value* v = args.as_dict().get(p.key);
      if (v) a.push_back(*v);
      else if (p.fallback) a.push_back(*p.fallback);
      else return "Missing required argument '" + std::string(p.key) + "' for tool '" + tool + "'";
    }
    if (tool == "read_file") return read_file(a[0]);
    if (tool == "read_file_chunked") return read_file_chunked(a[0], a[1], a[2]);
    if (tool == "list_directory") return list_directory(a[0]);
    if (tool == "grep_search") return grep_search(a[0], a[1], a[2]);
    if (tool == "search_files") return search_files(a[0], a[1]);
    if (tool == "write_state") return write_state(a[0]);
    if (tool == "write_map") return write_map(a[0]);
    // The last tool has no test of its own, so a table entry added without a branch above would
    // end up here.
    return write_rules(a[0]);
  } catch (const std::exception& e) {
    // The write and search tools let argument errors reach this handler; the reading and listing
    // tools turn their own failures into text first.
    return "Tool '" + tool + "' failed: " + describe(e);
  }
}

// ---------------------------------------------------------------------------
// Reading

std::optional<std::string> ToolRunner::refuse_read(const std::string& file_path, bool chunked,
                                                   std::string& resolved) const {
  stdfs::path p = resolve_path(file_path);
  struct stat st;
  // A file in a pruned directory is reported exactly like a missing one. `st` is filled only when
  // this is false, and the early return below keeps it from being read otherwise.
  bool missing = in_pruned_dir(p, false);
  if (!missing && ::stat(p.c_str(), &st) != 0) {
    // These codes mean that the path leads to no file; others, such as a denied permission, are
    // thrown and reported as errors.
    if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) throw_errno(p.string());
    missing = true;
  }
  if (missing) return "Error: File '" + file_path + "' does not exist";
  if (!S_ISREG(st.st_mode)) return "Error: '" + file_path + "' is not a file";
  // Tested on the resolved path, so a link to an ignored file is refused as well.
  if (is_ignored(relative(p)))
    return "Error: File '" + file_path + "' is excluded by .gitignore/.murvelignore or exclude patterns";
  if (detail::is_binary(p)) return "Error: File '" + file_path + "' is a binary file and cannot be read as text";
  const auto size = static_cast<std::uintmax_t>(st.st_size);
  const std::uintmax_t limit = chunked ? MAX_CHUNKED_FILE_BYTES : MAX_FILE_BYTES;
  if (size > limit) {
    return "Error: File '" + file_path + "' is too large (" + std::to_string(size) +
           " bytes, max: " + std::to_string(limit) +
           (chunked ? ") even for chunked reading." : "). Use read_file_chunked instead.");
  }
  resolved = p.string();
  return std::nullopt;
}

namespace {

std::string read_text_file(const std::string& path) {
  struct stat st;
  OpenFile f{open_regular(path, st)};
  if (f.fd < 0) throw_errno(path);
  std::string data;
  // Read to the end even when the file grew since its size was taken.
  data.reserve(static_cast<std::size_t>(st.st_size));
  for (;;) {
    // Reads in steps of 65536 bytes until one adds nothing, which marks the end of the file.
    std::size_t before = data.size();
    if (!read_fully(f.fd, data, 1 << 16)) throw_errno(path);
    if (data.size() == before) break;
  }
  return as_text(std::move(data));
}

}  // namespace

std::string ToolRunner::read_file(const Value& file_path_v) const {
  // Taken before the try block so that the handlers can name the argument even when it is not
  // text.
  const std::string shown = file_path_v.to_text();
  try {
    const std::string& file_path = text_arg(file_path_v, "file_path");
    std::string path;
    if (auto refusal = refuse_read(file_path, false, path)) return *refusal;
    std::string content = read_text_file(path);
    std::size_t tokens = detail::count_tokens_estimate(content);
    // The warning goes in front of the content; the full text is still returned.
    if (tokens > LARGE_FILE_TOKENS)
      return "Warning: File '" + file_path + "' is large (~" + std::to_string(tokens) +
             " tokens). Consider using read_file_chunked.\n\n" + content;
    return content;
  } catch (const std::invalid_argument& e) {
    return "Error: " + std::string(e.what());
  } catch (const std::exception& e) {
    // ArgumentError arrives here rather than above, because it is a runtime_error and not an
    // invalid_argument.
    return "Error reading file '" + shown + "': " + describe(e);
  }
}

std::string ToolRunner::read_file_chunked(const Value& file_path_v, const Value& start_line_v,
                                          const Value& max_lines_v) const {
  const std::string shown = file_path_v.to_text();
  try {
    const std::string& file_path = text_arg(file_path_v, "file_path");
    long long start_line = int_arg(start_line_v, "start_line");
    long long max_lines = int_arg(max_lines_v, "max_lines");
    std::string path;
    if (auto refusal = refuse_read(file_path, true, path)) return *refusal;
    // A negative count reads as none, like 0 (the hints' arithmetic then
    // cannot overflow).
    max_lines = std::clamp(max_lines, 0LL, MAX_CHUNK_LINES);
    std::string content = read_text_file(path);
    // Holds the offset at which each line starts. "a\nb\n" gives 0, 2 and 4, so text after the
    // final newline counts as a third, empty line, and an empty file has one line.
    std::vector<std::size_t> starts{0};
    for (std::size_t pos = content.find('\n'); pos != std::string::npos; pos = content.find('\n', pos + 1))
      starts.push_back(pos + 1);
    const long long total = static_cast<long long>(starts.size());
    if (start_line < 1) start_line = 1;
    if (start_line > total)
      return "Error: start_line " + std::to_string(start_line) + " is beyond file length (" + std::to_string(total) +
             " lines)";
    // Cannot overflow, as start_line is at most `total` and max_lines is clamped. With 250 lines,
    // start 101 and 100 lines, the end is 200. With 0 lines the end falls just before the start
    // and the chunk stays empty.
    const long long end_line = std::min(start_line + max_lines - 1, total);
    std::string_view chunk;
    if (end_line >= start_line) {
      std::size_t from = starts[static_cast<std::size_t>(start_line - 1)];
      // The next line's start minus one leaves out the newline that ends the chunk.
      std::size_t to = end_line < total ? starts[static_cast<std::size_t>(end_line)] - 1 : content.size();
      chunk = std::string_view(content).substr(from, to - from);
    }
    std::string out = "File: " + file_path + "\nLines: " + std::to_string(start_line) + "-" + std::to_string(end_line) +
                      " of " + std::to_string(total) + "\nToken estimate: ~" +
                      std::to_string(detail::count_tokens_estimate(chunk)) + "\n" + rule() + "\n";
    out += chunk;
    out += "\n" + rule() + "\n";
    const std::string max_text = std::to_string(max_lines);
    if (start_line > 1)
      out += "Previous chunk: read_file_chunked('" + file_path + "', " +
             std::to_string(std::max(1LL, start_line - max_lines)) + ", " + max_text + ")\n";
    if (end_line < total)
      out += "Next chunk: read_file_chunked('" + file_path + "', " + std::to_string(end_line + 1) + ", " + max_text +
             ")\n";
    return out;
  } catch (const std::invalid_argument& e) {
    return "Error: " + std::string(e.what());
  } catch (const std::exception& e) {
    return "Error reading file chunk '" + shown + "': " + describe(e);
  }
}

// ---------------------------------------------------------------------------
// Cache writes

std::string ToolRunner::write_cache_file(std::string_view filename, const Value& content_v) const {
  // Thrown outside the try block below, so wrong kinds of content are reported by execute_tool and
  // not as a write error.
  const std::string& content = text_arg(content_v, "content");
  // Text holding lone surrogates cannot be written as UTF-8.
  if (!text::valid_utf8(content)) throw ArgumentError("content cannot be encoded as UTF-8");
  if (content.size() > MAX_WRITE_BYTES)
    return "Error: Content too large (" + std::to_string(content.size()) + " bytes, max " +
           std::to_string(MAX_WRITE_BYTES) + "). Reduce output size.";
  try {
    fs::WriteOptions o;
    o.make_parents = false;
    fs::write_atomic(paths::resolve(repo_root_, filename), content, o);
    // Recorded only after the write succeeded, so has_written is not true for a failed attempt.
    written_.insert(std::string(filename));
  } catch (const std::exception& e) {
    return "Error writing " + std::string(filename) + ": " + describe(e);
  }
  return "Wrote " + std::to_string(text::length(content)) + " chars to " + std::string(paths::PLATFORM_DIR_REL) + "/" +
         std::string(filename);
}

// Tells of writes made through this object; a file left on disk by an earlier run does not count.
bool ToolRunner::has_written(std::string_view filename) const { return written_.count(std::string(filename)) > 0; }

std::string ToolRunner::write_state(const Value& content) const { return write_cache_file(paths::STATE_NAME, content); }
std::string ToolRunner::write_map(const Value& content) const { return write_cache_file(paths::MAP_NAME, content); }
std::string ToolRunner::write_rules(const Value& content) const { return write_cache_file(paths::RULES_NAME, content); }

// ---------------------------------------------------------------------------
// Directory listing

std::string ToolRunner::list_directory(const Value& directory_path_v) const {
  const std::string shown = directory_path_v.to_text();
  try {
    const std::string& directory_path = text_arg(directory_path_v, "directory_path");
    stdfs::path dir = resolve_path(directory_path);
    struct stat st;
    if (in_pruned_dir(dir, true) || ::stat(dir.c_str(), &st) != 0)
      return "Error: Directory '" + directory_path + "' does not exist";
    if (!S_ISDIR(st.st_mode)) return "Error: '" + directory_path + "' is not a directory";
    const std::string prefix = root_text_ + "/";
    DIR* d = ::opendir(dir.c_str());
    if (!d) throw_errno(dir.string());
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // must be zero before the loop.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    // Saved because closedir may overwrite errno, and put back before throw_errno reads it.
    int read_err = errno;
    ::closedir(d);
    if (read_err) {
      errno = read_err;
      throw_errno(dir.string());
    }
    std::sort(names.begin(), names.end());  // byte order is code-point order for UTF-8
    const std::string dir_rel = relative(dir);
    std::vector<std::string> rows;
    for (const auto& name : names) {
      // Entries of the root get no "./" in front, so ignore patterns see the same form of path as
      // in the searches.
      const std::string rel = dir_rel == "." ? name : dir_rel + "/" + name;
      if (is_ignored(rel)) continue;
      const std::string abs = dir.string() + "/" + name;
      struct stat est;
      // stat follows links, so a link to a directory is treated as a directory. A dangling link
      // fails here and is listed as a file of 0 bytes.
      bool is_dir = ::stat(abs.c_str(), &est) == 0 && S_ISDIR(est.st_mode);
      if (is_dir) {
        if (should_prune_dir(name)) continue;
        struct stat lst;
        if (::lstat(abs.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
          char buf[PATH_MAX];
          if (!::realpath(abs.c_str(), buf)) continue;
          // `prefix` ends in a slash so that a sibling whose name merely begins like the root's is
          // shown as external.
          if (std::string(buf).rfind(prefix, 0) != 0) {
            rows.push_back("  " + name + "/ -> [external symlink]");
            continue;
          }
        }
        rows.push_back("  " + name + "/");
      } else {
        std::uintmax_t size = ::stat(abs.c_str(), &est) == 0 ? static_cast<std::uintmax_t>(est.st_size) : 0;
        rows.push_back("  " + name + " (" + std::to_string(size) + " bytes)");
      }
    }
    if (rows.empty()) return "Directory '" + directory_path + "' is empty or all contents excluded";
    return "Contents of '" + directory_path + "':\n" + text::join(rows, "\n");
  } catch (const std::invalid_argument& e) {
    return "Error: " + std::string(e.what());
  } catch (const std::exception& e) {
    return "Error listing '" + shown + "': " + describe(e);
  }
}

// ---------------------------------------------------------------------------
// Search

namespace {

// Walks the tree under `root` top-down: a directory's files first, then its
// subdirectories one after another, both in the order the file system lists
// them. Pruned directories and links to directories are not entered.
// `visit` returns true to stop the walk.
class Walker {
 public:
  Walker(const ToolRunner& runner, std::string root) : runner_(runner), root_(std::move(root)) {}

  void run(const std::function<bool(const WalkEntry&)>& visit) {
    visit_ = &visit;
    walk(root_, "");
  }

 private:
  // Returns whether a link may be reported as a file. The last component is removed before the
  // pruning test, as it is the target's own name and not a directory.
  bool keep_link(const std::string& abs) const {
    // A file link counts only when its target stays in the repository and
    // outside the directories the reading tools refuse.
    std::string target = resolve_lenient(abs);
    const std::string& root = runner_.repo_root().string();
    if (target.size() <= root.size() || target.compare(0, root.size(), root) != 0 || target[root.size()] != '/')
      return false;
    std::vector<std::string> parts = text::split(std::string_view(target).substr(root.size() + 1), "/");
    parts.pop_back();
    for (const auto& p : parts)
      if (ToolRunner::should_prune_dir(p)) return false;
    return true;
  }

  // Returns true once the visitor has asked to stop, which every level passes up. The guard closes
  // the directory only after its files and subdirectories are done, so one descriptor stays open
  // per level of depth.
  bool walk(const std::string& dir, const std::string& rel) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return false;  // unreadable directories are skipped silently
    struct CloseDir {
      DIR* d;
      ~CloseDir() { ::closedir(d); }
    } guard{d};
    std::vector<WalkEntry> files;
    std::vector<std::pair<std::string, std::string>> subdirs;  // name, abs
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      std::string abs = dir + "/" + std::string(n);
      unsigned char type = e->d_type;
      // Some file systems do not report entry types, so lstat supplies them. What is neither a
      // directory nor a link is treated as a regular file here; searchable_text refuses the
      // special ones when it opens them.
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::lstat(abs.c_str(), &st) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
      if (type == DT_DIR) {
        subdirs.emplace_back(std::string(n), std::move(abs));
        continue;
      }
      if (type == DT_LNK) {
        struct stat st;
        // Not entering linked directories keeps the walk free of cycles and of files reported
        // twice through them.
        if (::stat(abs.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;  // never followed
        if (!keep_link(abs)) continue;
      }
      std::string r = rel.empty() ? std::string(n) : rel + "/" + std::string(n);
      files.push_back({std::move(abs), std::move(r), std::string(n), ::dirfd(d)});
    }
    for (const auto& f : files) {
      // Only files are tested against the ignore patterns: an ignored directory is still entered,
      // and its files are tested one by one by their path from the root.
      if (runner_.is_ignored(f.rel)) continue;
      if ((*visit_)(f)) return true;
    }
    for (const auto& [name, abs] : subdirs) {
      if (ToolRunner::should_prune_dir(name)) continue;
      if (walk(abs, rel.empty() ? name : rel + "/" + name)) return true;
    }
    return false;
  }

  const ToolRunner& runner_;
  std::string root_;
  const std::function<bool(const WalkEntry&)>* visit_ = nullptr;
};

// The content of a file `grep_search` may search: regular, no zero byte in
// the binary sample, not above the size limit. Nothing otherwise.
std::optional<std::string> searchable_text(const WalkEntry& entry) {
  struct stat st;
  OpenFile f{open_regular(entry.name, st, entry.dir_fd)};
  if (f.fd < 0) return std::nullopt;
  std::string data;
  if (!read_fully(f.fd, data, BINARY_SAMPLE)) return std::nullopt;
  if (data.find('\0') != std::string::npos) return std::nullopt;
  if (static_cast<std::uintmax_t>(st.st_size) > MAX_FILE_BYTES) return std::nullopt;
  // A sample shorter than asked for means that the file has ended, so the loop is needed only
  // after a full one.
  if (data.size() == BINARY_SAMPLE) {
    // Read to the end, but never hold more than the limit allows.
    for (;;) {
      std::size_t before = data.size();
      if (!read_fully(f.fd, data, 1 << 16)) return std::nullopt;
      if (data.size() == before) break;
      // Needed because a file can grow after its size was taken.
      if (data.size() > MAX_FILE_BYTES) return std::nullopt;
    }
  }
  return as_text(std::move(data));
}

}  // namespace

std::string ToolRunner::grep_search(const Value& pattern_v, const Value& file_pattern_v,
                                    const Value& max_results_v) const {
  const std::string& pattern = text_arg(pattern_v, "pattern");
  const std::size_t length = text::length(pattern);
  if (length > MAX_REGEX_LEN)
    return "Error: Pattern too long (" + std::to_string(length) + " chars, max " + std::to_string(MAX_REGEX_LEN) + ")";
  std::optional<regex::Regex> re;
  try {
    re.emplace(regex::bounded(pattern, GREP_LIMITS, {.ignore_case = true}));
  } catch (const regex::Error& e) {
    return "Invalid regex: " + std::string(e.what());
  }
  const fnmatch::Pattern file_pattern(text_arg(file_pattern_v, "file_pattern"));
  const double max_results = number_arg(max_results_v, "max_results");

  std::vector<std::string> rows;
  Walker(*this, root_text_).run([&](const WalkEntry& f) {
    // Either form may match: "*.cpp" fits the bare name of a file at any depth, while
    // "src/main.cpp" fits the path from the root.
    if (!file_pattern.match(f.name) && !file_pattern.match(f.rel)) return false;
    std::optional<std::string> content = searchable_text(f);
    if (!content) return false;
    std::string_view all = *content;
    std::size_t number = 0, pos = 0;
    // Lines are counted as in read_file_chunked, so a reported number can be used as its
    // start_line. The text after a final newline is tested too, and an empty file is one empty
    // line that "^$" matches.
    for (;;) {
      std::size_t nl = all.find('\n', pos);
      std::string_view line = all.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      ++number;
      bool hit = false;
      try {
        hit = re->found(line);
      } catch (const regex::LimitError&) {
        hit = false;  // too costly on this line: skip it
      }
      if (hit) {
        rows.push_back(f.rel + ":" + std::to_string(number) + ": " + text::rstrip(line));
        // Returning true ends the whole walk, not just this file. The test follows the push, so
        // even a limit of 0 returns one match.
        if (static_cast<double>(rows.size()) >= max_results) return true;
      }
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
    return false;
  });
  if (rows.empty()) return "No matches for '" + pattern + "'";
  std::string out =
      "Found " + std::to_string(rows.size()) + " matches for '" + pattern + "':\n" + text::join(rows, "\n");
  // Also added when the number of matches equals the limit exactly, so it does not prove that more
  // exist.
  if (static_cast<double>(rows.size()) >= max_results) out += "\n(limited to " + max_results_v.to_text() + ")";
  return out;
}

std::string ToolRunner::search_files(const Value& pattern_v, const Value& max_results_v) const {
  const std::string& pattern = text_arg(pattern_v, "pattern");
  const fnmatch::Pattern matcher(pattern);
  const double max_results = number_arg(max_results_v, "max_results");
  std::vector<std::string> rows;
  // Files are matched by path or name without being opened, so binary and oversized ones are
  // listed too. Rows keep the order of the walk and are not sorted.
  Walker(*this, root_text_).run([&](const WalkEntry& f) {
    if (!matcher.match(f.rel) && !matcher.match(f.name)) return false;
    rows.push_back(f.rel);
    return static_cast<double>(rows.size()) >= max_results;
  });
  if (rows.empty()) return "No files matching '" + pattern + "'";
  return "Found " + std::to_string(rows.size()) + " files matching '" + pattern + "':\n" + text::join(rows, "\n");
}

}  // namespace murvel::tool_runner
