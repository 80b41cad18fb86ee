#include "murvel/foundations/git_files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "murvel/core/clock.hpp"
#include "murvel/core/process.hpp"
#include "murvel/core/sha256.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/groundwork.hpp"
#include "murvel/foundations/paths.hpp"

namespace murvel::git_files {

namespace {

// Far more than one reflog line (two hashes, an identity, a date and the
// first line of a commit message).
constexpr std::size_t kReflogTail = 8192;

// 40 (SHA-1) or 64 (SHA-256) lower-case hex digits.
bool is_object_name(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The last `limit` bytes of a regular file; `whole` tells whether that is all of it.
std::optional<std::string> read_tail(const stdfs::path& path, std::size_t limit, bool& whole) {
  int fd = fs::open_regular(path);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    auto size = static_cast<std::size_t>(st.st_size);
    std::size_t want = std::min(size, limit);
    whole = want == size;
    std::string buf(want, '\0');
    std::size_t got = 0;
    while (got < want) {
      ssize_t n = ::pread(fd, buf.data() + got, want - got, static_cast<off_t>(size - want + got));
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got == want) out = std::move(buf);
  }
  ::close(fd);
  return out;
}

}  // namespace

std::optional<stdfs::path> plain_git_dir(const stdfs::path& root) {
  for (const char* name : {"GIT_DIR", "GIT_COMMON_DIR", "GIT_WORK_TREE"})
    if (std::getenv(name)) return std::nullopt;
  stdfs::path git_dir = root / ".git";
  std::error_code ec;
  if (!stdfs::is_directory(stdfs::symlink_status(git_dir, ec))) return std::nullopt;
  return git_dir;
}

std::optional<stdfs::path> gate_git_dir(const stdfs::path& root) {
  if (std::optional<stdfs::path> plain = plain_git_dir(root)) return plain;
  if (std::getenv("GIT_COMMON_DIR") || std::getenv("GIT_WORK_TREE")) return std::nullopt;
  try {
    const stdfs::path dot_git = root / ".git";
    if (!fs::is_regular_file_nofollow(dot_git)) return std::nullopt;
    std::optional<std::string> content = fs::read_prefix(dot_git, 4096);
    constexpr std::string_view prefix = "gitdir: ";
    if (!content || !text::starts_with(*content, prefix)) return std::nullopt;
    stdfs::path dir(text::strip(content->substr(prefix.size())));
    if (dir.empty()) return std::nullopt;
    if (dir.is_relative()) dir = root / dir;
    dir = dir.lexically_normal();
    if (!dir.has_filename()) dir = dir.parent_path();
    std::error_code ec;
    // A worktree's own folder, as `git worktree add` makes it: a real
    // folder under <common>/worktrees, naming its common folder.
    if (dir.parent_path().filename() != "worktrees" || !stdfs::is_directory(stdfs::symlink_status(dir, ec)) ||
        !fs::is_regular_file_nofollow(dir / "commondir"))
      return std::nullopt;
    // ... whose common folder it names holds it.
    std::optional<std::string> common_text = fs::read_prefix(dir / "commondir", 4096);
    if (!common_text) return std::nullopt;
    stdfs::path common(text::strip(*common_text));
    if (common.empty()) return std::nullopt;
    if (common.is_relative()) common = dir / common;
    if (!stdfs::equivalent(common / "worktrees" / dir.filename(), dir, ec) || ec) return std::nullopt;
    // git names that folder in GIT_DIR for the hooks it runs there.
    if (const char* named = std::getenv("GIT_DIR")) {
      stdfs::path env_dir(named);
      if (env_dir.is_relative()) env_dir = root / env_dir;
      if (!stdfs::equivalent(env_dir, dir, ec) || ec) return std::nullopt;
    }
    return dir;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool is_plain_ref_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.back() == '/' || name.back() == '.' || name.front() == '.' ||
      name.find("..") != std::string_view::npos || name.find("//") != std::string_view::npos ||
      name.find("/.") != std::string_view::npos || name.find("@{") != std::string_view::npos ||
      text::ends_with(name, ".lock"))
    return false;
  for (char c : name) {
    auto b = static_cast<unsigned char>(c);
    if (b <= ' ' || b == 0x7F || std::string_view("\\~^:?*[").find(c) != std::string_view::npos) return false;
  }
  return true;
}

namespace {

// Git follows at most this many symbolic refs in a row.
constexpr int kMaxSymrefDepth = 5;

// The object name `ref` (a full name, "refs/heads/main") has in
// packed-refs, read a block at a time: a repository with many refs never
// has the whole file in memory. A peeled line ("^<name>") belongs to the
// tag before it and is skipped.
std::optional<std::string> packed_ref(const stdfs::path& git_dir, std::string_view ref) {
  int fd = fs::open_regular(git_dir / "packed-refs");
  if (fd < 0) return std::nullopt;
  std::optional<std::string> found;
  std::string pending;
  char buf[65536];
  auto take = [&](std::string_view line) {
    std::size_t space = line.find(' ');
    if (space == std::string_view::npos || line.substr(space + 1) != ref) return false;
    std::string_view name = line.substr(0, space);
    if (is_object_name(name)) found = std::string(name);
    return true;  // the first entry of the name decides, as in git
  };
  bool done = false;
  while (!done) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (take(std::string_view(pending).substr(start, nl - start))) {
        done = true;
        break;
      }
    }
    pending.erase(0, start);
    // A line longer than any ref line is not one; drop what was read of it.
    if (pending.size() > 8192) pending.clear();
  }
  if (!done && !pending.empty()) take(pending);
  ::close(fd);
  return found;
}

}  // namespace

std::optional<std::string> head_commit(const stdfs::path& root) try {
  std::optional<stdfs::path> git_dir = plain_git_dir(root);
  if (!git_dir) return std::nullopt;
  // As git resolves HEAD: a file holding an object name (detached), or
  // "ref: <name>", followed through symbolic refs; each ref a loose file
  // under the git folder or, when there is none, an entry of packed-refs.
  std::string ref = "HEAD";
  for (int depth = 0; depth <= kMaxSymrefDepth; ++depth) {
    std::error_code ec;
    const stdfs::path loose = *git_dir / ref;
    const stdfs::file_status status = stdfs::symlink_status(loose, ec);
    if (stdfs::exists(status)) {
      // A loose ref git would not read as one (a folder, a link): ask git.
      if (!stdfs::is_regular_file(status)) return std::nullopt;
      std::optional<std::string> content = fs::read_prefix(loose, 1024);
      if (!content || content->empty() || content->back() != '\n') return std::nullopt;
      content->pop_back();
      if (is_object_name(*content)) return content;
      constexpr std::string_view prefix = "ref: ";
      if (!text::starts_with(*content, prefix)) return std::nullopt;
      ref = content->substr(prefix.size());
      if (!text::starts_with(ref, "refs/") || !is_plain_ref_name(ref)) return std::nullopt;
      continue;
    }
    if (ref == "HEAD") return std::nullopt;
    // An unborn branch is in neither place: nothing.
    return packed_ref(*git_dir, ref);
  }
  return std::nullopt;
} catch (const std::exception&) {
  return std::nullopt;  // unreadable: the caller asks git
}

std::optional<HeadMove> last_head_move(const stdfs::path& root) {
  std::optional<stdfs::path> git_dir = gate_git_dir(root);
  if (!git_dir) return std::nullopt;
  bool whole = false;
  std::optional<std::string> tail = read_tail(*git_dir / "logs" / "HEAD", kReflogTail, whole);
  if (!tail || tail->empty() || tail->back() != '\n') return std::nullopt;
  tail->pop_back();
  std::size_t start = tail->rfind('\n');
  // A tail that starts mid-line holds the whole last line only when a line
  // end precedes it.
  if (start == std::string::npos && !whole) return std::nullopt;
  std::string_view line = std::string_view(*tail).substr(start == std::string::npos ? 0 : start + 1);
  std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  std::size_t second = line.find(' ', first + 1);
  std::size_t tab = line.find('\t');
  if (second == std::string_view::npos || tab == std::string_view::npos || tab < second) return std::nullopt;
  HeadMove move{std::string(line.substr(0, first)), std::string(line.substr(first + 1, second - first - 1)),
                std::string(line.substr(tab + 1))};
  if (!is_object_name(move.from) || !is_object_name(move.to)) return std::nullopt;
  return move;
}

std::optional<std::string> index_tree(const stdfs::path& root) {
  try {
    process::Options options;
    options.cwd = root.string();
    options.stderr_mode = process::Stderr::Discard;
    options.timeout = std::chrono::seconds(30);
    process::Result result = process::run({"git", "write-tree"}, options);
    std::string tree = text::strip(result.out);
    if (!result.ok() || !is_object_name(tree)) return std::nullopt;
    return tree;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<HeadShape> head_shape(const stdfs::path& root) {
  try {
    process::Options options;
    options.cwd = root.string();
    options.stderr_mode = process::Stderr::Discard;
    options.timeout = std::chrono::seconds(30);
    process::Result result = process::run({"git", "rev-parse", "HEAD", "HEAD^{tree}", "HEAD^@"}, options);
    if (!result.ok()) return std::nullopt;
    std::vector<std::string> lines = text::split(text::strip(result.out), "\n");
    if (lines.size() < 2) return std::nullopt;
    for (const std::string& line : lines)
      if (!is_object_name(line)) return std::nullopt;
    HeadShape shape{lines[0], lines[1], std::vector<std::string>(lines.begin() + 2, lines.end())};
    return shape;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {

// The tree with nothing in it, which git knows without storing it: what an
// unborn branch's first commit is compared against.
std::string empty_tree_for(std::string_view tree) {
  return tree.size() == 64 ? "6ef19b41225c5369f1c104d45d8d85efa9b057b53b14b4b9b939dd74decc5321"
                           : "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
}

// Whether a line of a diff is the header of the file `path` (before or after
// a rename). Paths murvel watches need no quoting.
bool names_path(std::string_view line, std::string_view path) {
  constexpr std::string_view header = "diff --git a/";
  if (!text::starts_with(line, header)) return false;
  const std::string old_side = std::string(header) + std::string(path) + " b/";
  const std::string new_side = " b/" + std::string(path);
  return text::starts_with(line, old_side) || text::ends_with(line, new_side);
}

}  // namespace

namespace {

// --- the gate's copies of the index ----------------------------------------
//
// A copy is named after the process that made it,
// "murvel-gate-index-<pid>-<start>-<pid namespace>" (the start in clock ticks
// since boot, from /proc/<pid>/stat): a pid alone may be reused by another
// process once its gate is gone, the start time of that process tells them
// apart, and a pid is only compared within its own namespace. Older versions
// named it "murvel-gate-index-<pid>". A gate killed before it removed its copy
// (Ctrl-C, SIGTERM, SIGKILL, a power cut) leaves it behind; the next gate
// removes it once the copy is provably abandoned.

constexpr std::string_view INDEX_COPY_PREFIX = "murvel-gate-index-";

bool all_digits(std::string_view s) {
  return !s.empty() && s.size() <= 20 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What /proc tells of one process: its name, parent and start time (clock
// ticks after boot, which tells it from a later process given the same pid).
struct ProcStat {
  std::string comm;
  char state = '?';
  long parent = 0;
  std::string start;
};

std::optional<ProcStat> proc_stat(std::string_view pid) {
  if (!all_digits(pid)) return std::nullopt;
  std::optional<std::string> stat;
  try {
    stat = fs::read_prefix(stdfs::path("/proc") / std::string(pid) / "stat", 4096);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!stat) return std::nullopt;
  // The name stands in parentheses and may hold anything, parentheses too.
  const std::size_t open = stat->find('('), close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  std::vector<std::string> fields = text::split_ws(std::string_view(*stat).substr(close + 1));
  // The state, the parent, ... the start time (the 22nd field of the line).
  if (fields.size() < 20 || fields[0].size() != 1 || !all_digits(fields[1]) || !all_digits(fields[19]))
    return std::nullopt;
  ProcStat out;
  out.comm = stat->substr(open + 1, close - open - 1);
  out.state = fields[0][0];
  out.parent = std::strtol(fields[1].c_str(), nullptr, 10);
  out.start = fields[19];
  return out;
}

// The process's start in clock ticks since boot.
std::optional<std::string> process_start(const std::string& pid) {
  std::optional<ProcStat> stat = proc_stat(pid);
  return stat ? std::optional<std::string>(stat->start) : std::nullopt;
}

// The number of this process's pid namespace ("pid:[4026531836]").
std::optional<std::string> pid_namespace() {
  std::error_code ec;
  const std::string link = stdfs::read_symlink("/proc/self/ns/pid", ec).string();
  const std::size_t open = link.find('['), close = link.rfind(']');
  if (ec || open == std::string::npos || close == std::string::npos || close <= open + 1) return std::nullopt;
  std::string number = link.substr(open + 1, close - open - 1);
  return all_digits(number) ? std::optional<std::string>(number) : std::nullopt;
}

// This process as a copy's name gives it: "<pid>-<start>-<namespace>", or
// the pid alone where /proc cannot tell the rest.
const std::string& own_copy_mark() {
  static const std::string mark = [] {
    const std::string pid = std::to_string(::getpid());
    std::optional<std::string> start = process_start(pid);
    std::optional<std::string> ns = pid_namespace();
    return start && ns ? pid + "-" + *start + "-" + *ns : pid;
  }();
  return mark;
}

// When the system last booted (btime of /proc/stat), in seconds.
std::optional<std::int64_t> boot_time() {
  std::optional<std::string> stat = fs::read_prefix("/proc/stat", 1 << 16);
  if (!stat) return std::nullopt;
  for (const std::string& line : text::split(*stat, "\n"))
    if (text::starts_with(line, "btime ")) return text::parse_int(text::strip(line.substr(6)));
  return std::nullopt;
}

// Whether the copy with this mark (the name after the prefix) was left by a
// gate that is gone: its process no longer runs (the pid is free, or another
// process holds it now), it was last changed before the system booted, or a
// day ago (no gate runs that long). A copy whose gate cannot be judged (in
// another pid namespace, /proc hidden) stays until one of the last two holds.
bool copy_abandoned(std::string_view mark, const struct stat& st, const std::optional<std::int64_t>& booted) {
  if (mark == own_copy_mark()) return false;
  const std::int64_t changed = st.st_ctim.tv_sec;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if ((booted && changed < *booted) || now - changed > 24 * 3600) return true;
  const std::vector<std::string> parts = text::split(mark, "-");
  if (parts.empty() || !all_digits(parts[0]) || parts[0].size() > 9) return false;
  const auto pid = static_cast<pid_t>(std::stol(parts[0]));
  if (pid <= 0) return false;
  const bool pid_free = ::kill(pid, 0) != 0 && errno == ESRCH;
  if (parts.size() == 3 && all_digits(parts[1]) && all_digits(parts[2])) {
    std::optional<std::string> ns = pid_namespace();
    if (!ns || *ns != parts[2]) return false;
    if (pid_free) return true;
    std::optional<std::string> start = process_start(parts[0]);
    return start && *start != parts[1];
  }
  // The older naming: the pid alone, judged as the other temporaries are (a
  // minute's grace for a writer in another pid namespace).
  return parts.size() == 1 && pid_free && now - changed >= 60;
}

}  // namespace

std::vector<stdfs::path> remove_abandoned_index_copies(const stdfs::path& root) {
  std::vector<stdfs::path> removed;
  try {
    std::optional<stdfs::path> git_dir = gate_git_dir(root);
    if (!git_dir) return removed;
    std::vector<std::string> names;
    std::error_code ec;
    for (stdfs::directory_iterator it(*git_dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (text::starts_with(name, INDEX_COPY_PREFIX)) names.push_back(std::move(name));
    }
    if (names.empty()) return removed;
    const std::optional<std::int64_t> booted = boot_time();
    for (const std::string& name : names) {
      // git's lock of a copy (`write-tree` writes the copy through it) goes
      // with the copy.
      const bool lock = text::ends_with(name, ".lock");
      const std::string_view mark = std::string_view(name).substr(
          INDEX_COPY_PREFIX.size(), name.size() - INDEX_COPY_PREFIX.size() - (lock ? 5 : 0));
      const stdfs::path path = *git_dir / name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !copy_abandoned(mark, st, booted)) continue;
      if (fs::remove(path, ec) && !lock) removed.push_back(path);
    }
  } catch (const std::exception&) {
    // Best-effort: a copy left now is judged again by the next gate.
  }
  return removed;
}

namespace {

// A private copy of the index git is about to commit, for one `write-tree`
// and one `diff --cached` that both read it: nothing else can change it
// between the two, and the diff of the index reads what the index and the
// working tree agree on from the working tree, as `git diff --staged` does,
// where a diff of two trees would unpack every object. The copy keeps the
// index's times, on which git's check of racily clean entries depends. It
// lies in the git folder (a split index finds its shared part there) and is
// removed when it goes. Empty when the index cannot be copied: the caller
// then diffs the tree.
class IndexSnapshot {
 public:
  explicit IndexSnapshot(const stdfs::path& root) {
    try {
      std::optional<stdfs::path> git_dir = gate_git_dir(root);
      if (!git_dir) return;
      stdfs::path index = *git_dir / "index";
      if (const char* named = std::getenv("GIT_INDEX_FILE"); named && *named) {
        index = stdfs::path(named);
        if (index.is_relative()) index = root / index;
      }
      fs::Fd source(fs::open_regular(index));
      struct stat st {};
      if (source.get() < 0 || ::fstat(source.get(), &st) != 0 || st.st_size <= 0) return;
      const stdfs::path copy = *git_dir / (std::string(INDEX_COPY_PREFIX) + own_copy_mark());
      fs::WriteOptions options;
      options.make_parents = false;
      options.mode = 0600;
      options.copy_fd = source.get();
      options.copy_length = st.st_size;
      fs::write_atomic(
          copy, [](const std::function<void(std::string_view)>&) {}, options);
      path_ = copy;
      const struct timespec times[2] = {st.st_atim, st.st_mtim};
      struct stat written {};
      if (::utimensat(AT_FDCWD, copy.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0 ||
          ::lstat(copy.c_str(), &written) != 0 || written.st_size != st.st_size)
        drop();
    } catch (const std::exception&) {
      drop();
    }
  }
  ~IndexSnapshot() { drop(); }
  IndexSnapshot(const IndexSnapshot&) = delete;
  IndexSnapshot& operator=(const IndexSnapshot&) = delete;
  const std::optional<stdfs::path>& path() const { return path_; }

 private:
  void drop() {
    if (!path_) return;
    std::error_code ec;
    fs::remove(*path_, ec);
    fs::remove(path_->string() + ".lock", ec);
    path_.reset();
  }
  std::optional<stdfs::path> path_;
};

}  // namespace

std::optional<GatedDiff> gated_diff(const stdfs::path& root, std::string_view watched) {
  auto git_line = [&](const std::vector<std::string>& args,
                      const std::optional<stdfs::path>& index) -> std::optional<std::string> {
    process::Options options;
    options.cwd = root.string();
    options.stderr_mode = process::Stderr::Discard;
    options.timeout = std::chrono::seconds(30);
    if (index) options.env_set.emplace_back("GIT_INDEX_FILE", index->string());
    process::Result result = process::run(args, options);
    std::string named = text::strip(result.out);
    if (!result.ok() || !is_object_name(named)) return std::nullopt;
    return named;
  };
  IndexSnapshot snapshot(root);
  // The tree first when there is no snapshot: the diff then compares trees.
  std::optional<std::string> tree;
  if (!snapshot.path()) {
    tree = git_line({"git", "write-tree"}, std::nullopt);
    if (!tree) return std::nullopt;
  }
  std::optional<std::string> head = head_commit(root);
  if (!head) head = git_line({"git", "rev-parse", "--verify", "-q", "HEAD^{commit}"}, std::nullopt);
  // On an unborn branch the diff is against the tree with nothing in it.
  std::optional<std::string> from = head;
  if (!from) {
    from = tree ? std::optional<std::string>(empty_tree_for(*tree))
                : git_line({"git", "hash-object", "-t", "tree", "/dev/null"}, std::nullopt);
    if (!from) return std::nullopt;
  }
  GatedDiff out{GateView{head.value_or("none"), tree.value_or("")}, "", false};
  groundwork::StagedDiffHasher hasher;
  // Header lines are short and start with "d": a line is only kept while
  // it may still be one.
  std::string line;
  bool keep = true;
  auto scan = [&](std::string_view chunk) {
    while (!chunk.empty()) {
      const std::size_t nl = chunk.find('\n');
      if (keep) {
        line.append(chunk.substr(0, nl));
        if (line.size() > 8192 || (!line.empty() && line.front() != 'd')) {
          keep = false;
          line.clear();
        }
      }
      if (nl == std::string_view::npos) return;
      if (keep && !out.touched && names_path(line, watched)) out.touched = true;
      line.clear();
      keep = true;
      chunk.remove_prefix(nl + 1);
    }
  };
  process::Options options;
  options.cwd = root.string();
  options.stderr_mode = process::Stderr::Capture;
  groundwork::pin_diff_environment(options);
  options.on_stdout = [&](std::string_view chunk) {
    hasher.feed(chunk);
    scan(chunk);
  };
  process::Result result;
  if (snapshot.path()) {
    options.env_set.emplace_back("GIT_INDEX_FILE", snapshot.path()->string());
    result = process::run(groundwork::plain_git_diff({"--cached", *from}), options);
  } else {
    result = process::run(groundwork::plain_git_diff({*from, *tree}), options);
  }
  if (!result.ok()) {
    std::string reason = text::strip(text::decode_lossy(result.err));
    if (auto nl = reason.find('\n'); nl != std::string::npos) reason.erase(nl);
    std::string message = "Could not read the staged changes: git diff failed";
    if (!reason.empty()) message += " (" + reason + ")";
    throw groundwork::StagedDiffError(message);
  }
  out.hash = hasher.finish();
  // Then the tree of the same snapshot (writing it may store the index's
  // tree cache in the copy, which the diff must not see: it changes the
  // copy's time).
  if (snapshot.path()) {
    std::optional<std::string> written = git_line({"git", "write-tree"}, snapshot.path());
    if (!written) return std::nullopt;
    out.view.tree = *written;
  }
  return out;
}

void note_attested(const stdfs::path& root, std::string_view diff_hash) {
  std::optional<std::string> head = head_commit(root);
  std::optional<std::string> tree = head ? index_tree(root) : std::nullopt;
  note_attested(root, diff_hash, head && tree ? std::optional<GateView>(GateView{*head, *tree}) : std::nullopt);
}

void note_attested(const stdfs::path& root, std::string_view diff_hash, const std::optional<GateView>& view) {
  try {
    std::optional<stdfs::path> git_dir = gate_git_dir(root);
    if (!git_dir || diff_hash.empty() || diff_hash.find('\n') != std::string_view::npos) return;
    const stdfs::path note = paths::attested_note(*git_dir);
    std::optional<std::string> head =
        view && view->head != "none" ? std::optional<std::string>(view->head) : std::nullopt;
    std::optional<std::string> tree = view ? std::optional<std::string>(view->tree) : std::nullopt;
    if (!head || !tree) {
      std::error_code ec;
      fs::remove(note, ec);  // an older note must not speak for this commit
      return;
    }
    fs::WriteOptions options;
    options.make_parents = false;
    fs::write_atomic(note, std::string(diff_hash) + "\n" + *head + "\n" + *tree + "\n", options);
  } catch (const std::exception&) {
    // best-effort: without a note the commit is found by its diff
  }
}

std::optional<std::string> attested_commit(const stdfs::path& root, std::string_view diff_hash) {
  try {
    std::optional<stdfs::path> git_dir = gate_git_dir(root);
    if (!git_dir || diff_hash.empty()) return std::nullopt;
    std::optional<std::string> note = fs::read_prefix(paths::attested_note(*git_dir), 4096);
    if (!note) return std::nullopt;
    std::vector<std::string> lines = text::split(*note, "\n");
    if (lines.size() != 4 || !lines[3].empty() || lines[0] != diff_hash || !is_object_name(lines[1]) ||
        !is_object_name(lines[2]))
      return std::nullopt;
    std::optional<HeadMove> move = last_head_move(root);
    if (!move || move->from != lines[1] || !text::starts_with(move->message, "commit: ")) return std::nullopt;
    // (A linked worktree's HEAD names a ref of the main folder: git reads it.)
    std::optional<std::string> head = head_commit(root);
    if (head && *head != move->to) return std::nullopt;
    // The files say a commit was made on the gate's HEAD; only the commit
    // itself can say it holds the tree the gate saw (a commit made with
    // --no-verify after an aborted one would otherwise pass for it).
    std::optional<HeadShape> shape = head_shape(root);
    if (!shape || shape->commit != move->to || shape->tree != lines[2] || shape->parents.size() != 1 ||
        shape->parents[0] != lines[1])
      return std::nullopt;
    return shape->commit;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {

// Copies of gates whose commit never came (an aborted commit) go after a week.
constexpr double kCopyMaxAgeSeconds = 7 * 24 * 3600.0;
// Hex digits of the copy's digest in its name.
constexpr std::size_t kCopyDigestLength = 16;
constexpr std::string_view kCopyExtension = ".yaml";
constexpr std::string_view kNoteExtension = ".yaml.note";

bool is_lower_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return !s.empty();
}

// A name of the copies folder's own: `<head>-<tree>-<digest>.yaml`, its
// `.yaml.note`, or an older version's `<head>-<tree>.yaml`.
struct CopyName {
  std::string key;  // "<head>-<tree>"
  std::string head;
  std::string tree;
  bool note = false;
};
std::optional<CopyName> parse_copy_name(std::string_view name) {
  CopyName out;
  if (text::ends_with(name, kNoteExtension)) {
    out.note = true;
    name.remove_suffix(kNoteExtension.size());
  } else if (text::ends_with(name, kCopyExtension)) {
    name.remove_suffix(kCopyExtension.size());
  } else {
    return std::nullopt;
  }
  std::vector<std::string> parts = text::split(std::string(name), "-");
  if (parts.size() == 3) {
    if (parts[2].size() != kCopyDigestLength || !is_lower_hex(parts[2])) return std::nullopt;
  } else if (parts.size() != 2 || out.note) {
    return std::nullopt;
  }
  if ((parts[0] != "none" && !is_object_name(parts[0])) || !is_object_name(parts[1])) return std::nullopt;
  out.head = parts[0];
  out.tree = parts[1];
  out.key = parts[0] + "-" + parts[1];
  return out;
}

// The copies folder when it is a real folder; nothing when it is absent, a
// link or anything else.
std::optional<stdfs::path> copies_dir(const stdfs::path& root) {
  std::optional<stdfs::path> git_dir = gate_git_dir(root);
  if (!git_dir) return std::nullopt;
  stdfs::path dir = paths::attested_copies_dir(*git_dir);
  std::error_code ec;
  if (!stdfs::is_directory(stdfs::symlink_status(dir, ec))) return std::nullopt;
  return dir;
}

// Removes the week-old files of the folder's own names, only regular files
// (a link is never followed nor removed, nor is anything murvel did not
// write).
void prune_old_copies(const stdfs::path& dir) {
  std::error_code ec;
  const auto now = stdfs::file_time_type::clock::now();
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!parse_copy_name(it->path().filename().string())) continue;
    std::error_code stat_ec;
    if (!stdfs::is_regular_file(stdfs::symlink_status(it->path(), stat_ec))) continue;
    auto written = stdfs::last_write_time(it->path(), stat_ec);
    if (stat_ec) continue;
    if (std::chrono::duration<double>(now - written).count() > kCopyMaxAgeSeconds) {
      std::error_code rm_ec;
      fs::remove(it->path(), rm_ec);
    }
  }
}

// HEAD's parent as the key of the copies made for it: "none" for a root commit.
std::optional<std::string> parent_key(const HeadShape& shape) {
  if (shape.parents.size() > 1) return std::nullopt;  // a merge is never a gated diff
  return shape.parents.empty() ? std::string("none") : shape.parents.front();
}

// A regular file's bytes, never through a link.
std::optional<std::string> read_own(const stdfs::path& path) {
  if (!fs::is_regular_file_nofollow(path)) return std::nullopt;
  return fs::try_read(path, fs::CONFIG_MAX);
}

}  // namespace

std::optional<std::string> keep_attested_copy(const stdfs::path& root, std::string_view content,
                                              std::string_view diff_hash, const std::optional<GateView>& view) {
  try {
    std::optional<stdfs::path> git_dir = gate_git_dir(root);
    if (!git_dir || !view || diff_hash.empty() || diff_hash.find('\n') != std::string_view::npos) return std::nullopt;
    const stdfs::path dir = paths::attested_copies_dir(*git_dir);
    const std::string shown = ".git/" + dir.filename().string();
    std::error_code ec;
    stdfs::file_status status = stdfs::symlink_status(dir, ec);
    if (stdfs::is_symlink(status))
      return shown + " is a symbolic link: no copy of the attestation is kept through it. Remove the link";
    if (stdfs::exists(status) && !stdfs::is_directory(status))
      return shown + " is not a folder: no copy of the attestation is kept. Remove it";
    if (!stdfs::exists(status)) {
      fs::create_directories(dir, ec);
      if (ec || !stdfs::is_directory(stdfs::symlink_status(dir, ec))) return std::nullopt;
    }
    prune_old_copies(dir);
    const std::string digest = sha256::hex(content);
    const std::string name = view->head + "-" + view->tree + "-" + digest.substr(0, kCopyDigestLength);
    fs::WriteOptions options;
    options.make_parents = false;
    options.mode = 0600;
    fs::write_atomic(dir / (name + std::string(kCopyExtension)), content, options);
    // When the gate ran: of several gates on one HEAD and tree (a commit
    // refused after the gate by the user's own commit-msg step, then tried
    // again), the last one's copy is the commit's.
    const auto micros = static_cast<std::int64_t>(clock::now() * 1e6);
    fs::write_atomic(dir / (name + std::string(kNoteExtension)),
                     std::string(diff_hash) + "\n" + digest + "\n" + std::to_string(micros) + "\n", options);
  } catch (const std::exception&) {
    // best-effort: without a copy the pending file is filed by its diff
  }
  return std::nullopt;
}

bool attested_copies_waiting(const stdfs::path& root) {
  std::optional<stdfs::path> dir = copies_dir(root);
  if (!dir) return false;
  // Only a copy waits: a note alone, a copy set aside or a file of another
  // name is nothing to file.
  std::error_code ec;
  for (stdfs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::optional<CopyName> name = parse_copy_name(it->path().filename().string());
    if (name && !name->note) return true;
  }
  return false;
}

namespace {

// How much of HEAD's reflog is read for the amends among its latest lines:
// a few hundred lines, far more than the moves that the commits of the
// window take (commits, checkouts, resets).
constexpr std::size_t kReflogAmendsTail = 65536;

// The commits HEAD's reflog shows made by `git commit --amend` among its
// latest lines, each with the commit it replaced.
std::map<std::string, std::string> recent_amends(const stdfs::path& root) {
  std::map<std::string, std::string> amends;
  std::optional<stdfs::path> git_dir = gate_git_dir(root);
  if (!git_dir) return amends;
  bool whole = false;
  std::optional<std::string> tail = read_tail(*git_dir / "logs" / "HEAD", kReflogAmendsTail, whole);
  if (!tail) return amends;
  std::vector<std::string> lines = text::split(*tail, "\n");
  // A tail that starts mid-line: its first piece is no whole line; the last
  // piece is whatever follows the last line end.
  if (!lines.empty()) lines.pop_back();
  for (std::size_t i = whole ? 0 : 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    const std::size_t first = line.find(' ');
    const std::size_t tab = line.find('\t');
    if (first == std::string_view::npos || tab == std::string_view::npos || tab < first) continue;
    const std::size_t second = line.find(' ', first + 1);
    if (second == std::string_view::npos || second > tab) continue;
    const std::string from(line.substr(0, first)), to(line.substr(first + 1, second - first - 1));
    if (!is_object_name(from) || !is_object_name(to) || !text::starts_with(line.substr(tab + 1), "commit (amend): "))
      continue;
    amends[to] = from;  // a later line for the same commit wins
  }
  return amends;
}

// What a copy's note says: the diff hash, the digest of the copy's bytes and
// (since notes carry it) when the gate ran.
struct CopyNote {
  std::string hash;
  std::string digest;
  std::optional<std::int64_t> gated_at;
};
std::optional<CopyNote> parse_copy_note(std::string_view note) {
  std::vector<std::string> lines = text::split(std::string(note), "\n");
  if ((lines.size() != 3 && lines.size() != 4) || !lines.back().empty() || lines[0].empty() || lines[1].empty())
    return std::nullopt;
  CopyNote out{lines[0], lines[1], std::nullopt};
  if (lines.size() == 4) {
    std::optional<std::int64_t> at = text::parse_int(lines[2]);
    if (!at || *at <= 0 || lines[2].find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    out.gated_at = at;
  }
  return out;
}

}  // namespace

std::vector<AttestedCopy> attested_copies(const stdfs::path& root, int max_commits) {
  std::vector<AttestedCopy> found;  // newest commit first
  try {
    std::optional<stdfs::path> dir = copies_dir(root);
    if (!dir) return found;
    // The copies there, by the HEAD and tree they were kept for.
    std::map<std::string, std::vector<std::string>> by_key;
    std::error_code ec;
    for (stdfs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      std::optional<CopyName> parsed = parse_copy_name(name);
      if (parsed && !parsed->note) by_key[parsed->key].push_back(name);
    }
    if (by_key.empty()) return found;
    process::Options options;
    options.cwd = root.string();
    options.stderr_mode = process::Stderr::Discard;
    options.timeout = std::chrono::seconds(30);
    process::Result result =
        process::run({"git", "log", "-" + std::to_string(max_commits), "--format=%H %T %P", "HEAD"}, options);
    if (!result.ok()) return found;
    // An amend is made on the commit it replaces: its gate saw that HEAD.
    // The reflog says which commits were made so, wherever they now sit
    // (another session's commit may have landed on top since).
    const std::map<std::string, std::string> amends = recent_amends(root);
    // The HEADs the gate of a commit ("<commit> <tree> <parents>") ran on:
    // its first parent ("none" for a root commit) and, for an amend, the
    // commit it replaced. Nothing for a line of another shape.
    using GateHeads = std::vector<std::pair<std::string, std::optional<std::string>>>;
    auto gate_heads = [&](const std::vector<std::string>& words) {
      GateHeads heads;
      if (words.size() < 2 || !is_object_name(words[0]) || !is_object_name(words[1])) return heads;
      // A merge's diff against its first parent is the staged diff its gate saw.
      const std::string parent = words.size() >= 3 ? words[2] : "none";
      if (parent != "none" && !is_object_name(parent)) return heads;
      heads.emplace_back(parent, std::nullopt);
      if (auto amend = amends.find(words[0]); amend != amends.end() && amend->second != parent)
        heads.emplace_back(amend->second, amend->second);
      return heads;
    };
    // A commit an amend replaced is gone from the branch, but its own gate
    // let it through: when the amend came before its post-commit step ran,
    // its copy still waits for it. Each such commit (and those that earlier
    // amends of it replaced) is looked at right after the amend, its elder.
    const std::vector<std::string> lines = text::split(text::strip(result.out), "\n");
    std::set<std::string> listed;
    for (const std::string& line : lines) listed.insert(line.substr(0, line.find(' ')));
    std::vector<std::string> replaced_commits;
    for (const std::string& line : lines)
      for (auto amend = amends.find(line.substr(0, line.find(' ')));
           amend != amends.end() && listed.insert(amend->second).second; amend = amends.find(amend->second))
        replaced_commits.push_back(amend->second);
    std::map<std::string, std::string> replaced_lines;
    if (!replaced_commits.empty()) {
      std::vector<std::string> args{"git", "log", "--no-walk=unsorted", "--format=%H %T %P"};
      args.insert(args.end(), replaced_commits.begin(), replaced_commits.end());
      process::Result shown = process::run(args, options);
      if (shown.ok())
        for (const std::string& line : text::split(text::strip(shown.out), "\n"))
          replaced_lines[line.substr(0, line.find(' '))] = line;
    }
    std::vector<std::string> examined;
    for (const std::string& line : lines) {
      examined.push_back(line);
      for (auto amend = amends.find(line.substr(0, line.find(' ')));
           amend != amends.end() && replaced_lines.count(amend->second); amend = amends.find(amend->second)) {
        if (std::find(examined.begin(), examined.end(), replaced_lines[amend->second]) != examined.end()) break;
        examined.push_back(replaced_lines[amend->second]);
      }
    }
    // A copy made on a replaced commit's parent for its tree is that
    // commit's, not a message-only amend's made on top of it (whose gate ran
    // on the replaced commit): a replaced commit's copies go to it alone,
    // the eldest one where several fit.
    std::map<std::string, std::string> owner;  // copy name -> replaced commit
    for (const std::string& line : examined) {
      std::vector<std::string> words = text::split(text::strip(line), " ");
      if (!replaced_lines.count(words[0])) continue;
      for (const auto& [head, replaced] : gate_heads(words))
        if (auto names = by_key.find(head + "-" + words[1]); names != by_key.end())
          for (const std::string& name : names->second) owner[name] = words[0];
    }
    for (const std::string& line : examined) {
      std::vector<std::string> words = text::split(text::strip(line), " ");
      for (const auto& [head, replaced] : gate_heads(words)) {
        auto names = by_key.find(head + "-" + words[1]);
        if (names == by_key.end()) continue;
        std::sort(names->second.begin(), names->second.end());
        for (const std::string& name : names->second) {
          if (auto taken = owner.find(name); taken != owner.end() && taken->second != words[0]) continue;
          std::optional<std::string> content = read_own(*dir / name);
          if (!content) continue;
          AttestedCopy copy;
          copy.path = *dir / name;
          copy.content = std::move(*content);
          copy.commit = words[0];
          copy.gate_head = head;
          copy.replaced = replaced;
          std::optional<std::string> note = read_own(*dir / (name + ".note"));
          std::optional<CopyNote> noted = note ? parse_copy_note(*note) : std::nullopt;
          if (noted) copy.gated_at = noted->gated_at;
          if (!note) {
            copy.problem = "the gate's note of it is missing";
          } else if (!noted || noted->digest != sha256::hex(copy.content)) {
            copy.problem = "it is not what the gate's note says the gate kept";
          } else {
            copy.vouched = true;
            copy.noted_hash = noted->hash;
          }
          found.push_back(std::move(copy));
        }
      }
    }
  } catch (const std::exception&) {
    // best-effort: what was found so far
  }
  // Oldest commit first; the copies of one commit stay in name order.
  std::vector<AttestedCopy> ordered;
  for (auto end = found.end(); end != found.begin();) {
    auto start = end - 1;
    while (start != found.begin() && (start - 1)->commit == start->commit) --start;
    std::move(start, end, std::back_inserter(ordered));
    end = start;
  }
  return ordered;
}

stdfs::path set_aside_copy(const stdfs::path& root, const AttestedCopy& copy) {
  std::optional<stdfs::path> dir = copies_dir(root);
  std::optional<CopyName> name = parse_copy_name(copy.path.filename().string());
  if (!dir || copy.path.parent_path() != *dir || !name || name->note || !fs::is_regular_file_nofollow(copy.path))
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            "not a copy of the gate's: " + copy.path.string());
  stdfs::path aside = copy.path;
  aside += ".set-aside";
  // The note first: a copy whose note is gone is never filed.
  const stdfs::path note = copy.path.string() + ".note";
  if (fs::is_regular_file_nofollow(note)) fs::rename(note, note.string() + ".set-aside");
  fs::rename(copy.path, aside);
  return aside;
}

namespace {

// The handled record is cut to its latest half when it grows past this.
constexpr std::size_t kHandledMax = 32768;

// The record's entries, oldest first: "<commit> <digest or none>".
std::vector<std::pair<std::string, std::string>> read_handled(const stdfs::path& path) {
  std::vector<std::pair<std::string, std::string>> entries;
  bool whole = false;
  std::optional<std::string> tail = read_tail(path, kHandledMax * 2, whole);
  if (!tail) return entries;
  std::vector<std::string> lines = text::split(*tail, "\n");
  if (!lines.empty()) lines.pop_back();  // after the last line end
  for (std::size_t i = whole ? 0 : 1; i < lines.size(); ++i) {
    std::vector<std::string> words = text::split(lines[i], " ");
    if (words.size() != 2 || !is_object_name(words[0])) continue;
    if (words[1] == "none") words[1].clear();
    else if (words[1].size() != 64 || !is_lower_hex(words[1])) continue;
    entries.emplace_back(std::move(words[0]), std::move(words[1]));
  }
  return entries;
}

}  // namespace

std::map<std::string, std::string> handled_commits(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  try {
    std::optional<stdfs::path> git_dir = gate_git_dir(root);
    if (!git_dir) return out;
    // The first entry of a commit is what its first step saw.
    for (auto& [commit, digest] : read_handled(paths::handled_commits(*git_dir))) out.emplace(commit, digest);
  } catch (const std::exception&) {
    // best-effort: nothing recorded
  }
  return out;
}

void note_handled(const stdfs::path& root, std::string_view commit, std::string_view pending_digest) {
  try {
    std::optional<stdfs::path> git_dir = gate_git_dir(root);
    if (!git_dir || !is_object_name(commit) || (!pending_digest.empty() && pending_digest.size() != 64) ||
        (!pending_digest.empty() && !is_lower_hex(pending_digest)))
      return;
    const stdfs::path path = paths::handled_commits(*git_dir);
    std::vector<std::pair<std::string, std::string>> entries = read_handled(path);
    for (const auto& entry : entries)
      if (entry.first == commit) return;  // its first step's view stands
    const std::string line =
        std::string(commit) + " " + (pending_digest.empty() ? std::string("none") : std::string(pending_digest)) + "\n";
    std::error_code ec;
    const bool present = stdfs::exists(stdfs::symlink_status(path, ec));
    if (present && fs::is_regular_file_nofollow(path) && stdfs::file_size(path, ec) < kHandledMax && !ec) {
      fs::append(path, line, 0600);
      return;
    }
    // Absent, grown past its bound, or not a regular file: written anew with
    // its latest half and the new entry.
    std::string text;
    std::size_t keep = entries.size() / 2;
    for (std::size_t i = entries.size() - keep; i < entries.size(); ++i)
      text += entries[i].first + " " + (entries[i].second.empty() ? std::string("none") : entries[i].second) + "\n";
    text += line;
    fs::WriteOptions options;
    options.make_parents = false;
    options.mode = 0600;
    fs::write_atomic(path, text, options);
  } catch (const std::exception&) {
    // best-effort: without the entry the commit is told by its time
  }
}

std::optional<TreeMismatch> attested_tree_mismatch(const stdfs::path& root) {
  try {
    std::optional<stdfs::path> dir = copies_dir(root);
    std::error_code empty_ec;
    if (!dir || stdfs::is_empty(*dir, empty_ec)) return std::nullopt;
    std::optional<HeadShape> shape = head_shape(root);
    if (!shape) return std::nullopt;
    std::optional<std::string> parent = parent_key(*shape);
    if (!parent) return std::nullopt;
    // Only a commit the reflog shows made on the gate's HEAD: a copy left by
    // an aborted commit says nothing of a commit made elsewhere.
    std::optional<HeadMove> move = last_head_move(root);
    if (!move) return std::nullopt;
    const std::string from = move->from.find_first_not_of('0') == std::string::npos ? "none" : move->from;
    if (move->to != shape->commit || from != *parent || !text::starts_with(move->message, "commit"))
      return std::nullopt;
    std::optional<TreeMismatch> found;
    stdfs::file_time_type newest{};
    std::error_code ec;
    for (stdfs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::optional<CopyName> name = parse_copy_name(it->path().filename().string());
      if (!name || name->note || name->head != *parent) continue;
      if (name->tree == shape->tree) return std::nullopt;  // a gate saw this very tree
      std::error_code stat_ec;
      auto written = stdfs::last_write_time(it->path(), stat_ec);
      if (stat_ec) continue;
      if (!found || written > newest) {
        newest = written;
        found = TreeMismatch{shape->commit, shape->tree, name->tree};
      }
    }
    return found;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {

bool attempt_name(std::string_view s, std::string_view other) { return s == other || is_object_name(s); }

// One attempt from the words of its line: "head", H, "tree", T[, "git", pid,
// start[, "commit", C]].
std::optional<SkipAttempt> attempt_of(const std::vector<std::string>& words) {
  if ((words.size() != 4 && words.size() != 7 && words.size() != 9) || words[0] != "head" || words[2] != "tree")
    return std::nullopt;
  if (!attempt_name(words[1], "none") || !attempt_name(words[3], "unknown")) return std::nullopt;
  SkipAttempt attempt{words[1], words[3], "", ""};
  if (words.size() >= 7) {
    if (words[4] != "git" || !all_digits(words[5]) || !all_digits(words[6])) return std::nullopt;
    attempt.owner = words[5] + " " + words[6];
  }
  if (words.size() == 9) {
    if (words[7] != "commit" || !is_object_name(words[8])) return std::nullopt;
    attempt.commit = words[8];
  }
  return attempt;
}

}  // namespace

std::string SkipAttempt::line() const {
  std::string out = "head " + head + " tree " + tree;
  if (!owner.empty()) out += " git " + owner + (commit.empty() ? std::string() : " commit " + commit);
  return out;
}

SkipAttempt skip_attempt(const stdfs::path& root) {
  std::optional<HeadShape> shape = head_shape(root);
  std::optional<std::string> tree = index_tree(root);
  return SkipAttempt{shape ? shape->commit : std::string("none"), tree.value_or("unknown"),
                     committing_git().value_or(""), ""};
}

std::vector<SkipAttempt> skip_attempts(std::string_view content) {
  std::vector<SkipAttempt> attempts;
  std::vector<SkipAttempt> settled;
  const std::vector<std::string> lines = text::split(content, "\n");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::vector<std::string> words = text::split_ws(lines[i]);
    const bool done = !words.empty() && words[0] == "done";
    if (done) words.erase(words.begin());
    // An older murvel's marker: "head <HEAD>" and "tree <tree>" on two lines.
    if (!done && words.size() == 2 && words[0] == "head" && i + 1 < lines.size()) {
      std::vector<std::string> next = text::split_ws(lines[i + 1]);
      if (next.size() == 2 && next[0] == "tree") {
        words.insert(words.end(), next.begin(), next.end());
        ++i;
      }
    }
    std::optional<SkipAttempt> attempt = attempt_of(words);
    if (!attempt) continue;
    std::vector<SkipAttempt>& into = done ? settled : attempts;
    if (std::find(into.begin(), into.end(), *attempt) == into.end()) into.push_back(std::move(*attempt));
  }
  std::erase_if(attempts,
                [&](const SkipAttempt& a) { return std::find(settled.begin(), settled.end(), a) != settled.end(); });
  return attempts;
}

std::string skip_marker_text(const std::vector<SkipAttempt>& attempts) {
  std::string out;
  for (const SkipAttempt& attempt : attempts) out += attempt.line() + "\n";
  return out;
}

std::optional<std::string> committing_git() {
  long pid = static_cast<long>(::getppid());
  for (int depth = 0; depth < 16 && pid > 1; ++depth) {
    std::optional<ProcStat> stat = proc_stat(std::to_string(pid));
    if (!stat) return std::nullopt;
    if (stat->comm == "git") return std::to_string(pid) + " " + stat->start;
    pid = stat->parent;
  }
  return std::nullopt;
}

GitProcess git_process_state(std::string_view owner) {
  const std::vector<std::string> words = text::split_ws(owner);
  if (words.size() != 2 || !all_digits(words[0]) || !all_digits(words[1])) return GitProcess::Unknown;
  // Without /proc nothing can be told of any process.
  if (!proc_stat(std::to_string(static_cast<long>(::getpid())))) return GitProcess::Unknown;
  std::optional<ProcStat> stat = proc_stat(words[0]);
  // A process that ended but was not waited for yet is done all the same.
  if (!stat || stat->comm != "git" || stat->start != words[1] || stat->state == 'Z' || stat->state == 'X')
    return GitProcess::Ended;
  return GitProcess::Running;
}

std::optional<std::string> skip_attempt_commit(const stdfs::path& root, const SkipAttempt& attempt, int max_commits,
                                               bool any_tree) {
  try {
    process::Options options;
    options.cwd = root.string();
    options.stderr_mode = process::Stderr::Discard;
    options.timeout = std::chrono::seconds(30);
    any_tree = any_tree || attempt.tree == "unknown";
    // HEAD's moves, newest first: each entry is where HEAD moved to, and the
    // next one where it moved from. A commit on the attempt's HEAD, an amend
    // of it included.
    process::Result moves = process::run({"git", "-c", "log.showSignature=false", "log", "-g",
                                          "-" + std::to_string(max_commits + 1), "--format=%H %T %gs", "HEAD"},
                                         options);
    if (moves.ok()) {
      std::vector<std::string> lines = text::split(text::strip(moves.out), "\n");
      for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        std::vector<std::string> words = text::split_ws(lines[i]);
        std::vector<std::string> from = text::split_ws(lines[i + 1]);
        if (words.size() < 3 || from.empty() || from[0] != attempt.head) continue;
        if (text::starts_with(words[2], "commit") && (any_tree || words[1] == attempt.tree)) return words[0];
      }
    }
    // The branch's last commits (a HEAD without a reflog, a commit on an
    // unborn branch): one made on the attempt's HEAD with its tree.
    process::Result result = process::run({"git", "-c", "log.showSignature=false", "log", "--first-parent",
                                           "-" + std::to_string(max_commits), "--format=%H %T %P", "HEAD"},
                                          options);
    if (!result.ok()) return std::nullopt;
    for (const std::string& line : text::split(text::strip(result.out), "\n")) {
      std::vector<std::string> words = text::split_ws(line);
      if (words.size() < 2) continue;
      const std::string parent = words.size() >= 3 ? words[2] : "none";
      if (parent == attempt.head && (any_tree || words[1] == attempt.tree)) return words[0];
    }
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool gate_copy_waiting(const stdfs::path& root, std::string_view head) {
  std::optional<stdfs::path> dir = copies_dir(root);
  if (!dir) return false;
  std::error_code ec;
  for (stdfs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::optional<CopyName> name = parse_copy_name(it->path().filename().string());
    if (name && !name->note && name->head == head) return true;
  }
  return false;
}

}  // namespace murvel::git_files
