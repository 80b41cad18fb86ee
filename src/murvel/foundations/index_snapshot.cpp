#include "murvel/foundations/index_snapshot.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <system_error>
#include <utility>

#include "murvel/core/fs.hpp"
#include "murvel/core/process.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/git_files.hpp"
#include "murvel/foundations/process_facts.hpp"
#include "murvel/foundations/repository.hpp"

namespace murvel::index_snapshot {

namespace {

// A copy is named after the process that made it,
// "murvel-gate-index-<pid>-<start>-<pid namespace>" (the start in clock ticks
// since boot, from /proc/<pid>/stat): a pid alone may be reused by another
// process once its gate is gone, the start time of that process tells them
// apart, and a pid is only compared within its own namespace. Older versions
// named it "murvel-gate-index-<pid>". A gate killed before it removed its copy
// (Ctrl-C, SIGTERM, SIGKILL, a power cut) leaves it behind; the next gate
// removes it once the copy is provably abandoned.

constexpr std::string_view INDEX_COPY_PREFIX = "murvel-gate-index-";

// This process as a copy's name gives it: "<pid>-<start>-<namespace>", or
// the pid alone where /proc cannot tell the rest.
const std::string& own_copy_mark() {
  static const std::string mark = [] {
    const std::string pid = std::to_string(::getpid());
    std::optional<std::string> start = process_facts::process_start(pid);
    std::optional<std::string> ns = process_facts::pid_namespace();
    return start && ns ? pid + "-" + *start + "-" + *ns : pid;
  }();
  return mark;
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
  if (parts.empty() || !process_facts::all_digits(parts[0]) || parts[0].size() > 9) return false;
  const auto pid = static_cast<pid_t>(std::stol(parts[0]));
  if (pid <= 0) return false;
  const bool pid_free = ::kill(pid, 0) != 0 && errno == ESRCH;
  if (parts.size() == 3 && process_facts::all_digits(parts[1]) && process_facts::all_digits(parts[2])) {
    std::optional<std::string> ns = process_facts::pid_namespace();
    if (!ns || *ns != parts[2]) return false;
    if (pid_free) return true;
    std::optional<std::string> start = process_facts::process_start(parts[0]);
    return start && *start != parts[1];
  }
  // The older naming: the pid alone, judged as the other temporaries are (a
  // minute's grace for a writer in another pid namespace).
  return parts.size() == 1 && pid_free && now - changed >= 60;
}

}  // namespace

std::vector<stdfs::path> remove_abandoned_index_copies(const CommitFacts& facts) {
  std::vector<stdfs::path> removed;
  try {
    const std::optional<stdfs::path>& git_dir = facts.gate_git_dir();
    if (!git_dir) return removed;
    const std::string temporary_prefix = "." + std::string(INDEX_COPY_PREFIX);
    std::vector<std::string> names;
    std::error_code ec;
    for (stdfs::directory_iterator it(*git_dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (text::starts_with(name, INDEX_COPY_PREFIX) || text::starts_with(name, temporary_prefix))
        names.push_back(std::move(name));
    }
    if (names.empty()) return removed;
    const std::optional<std::int64_t> booted = process_facts::boot_time();
    for (const std::string& name : names) {
      std::string_view mark = name;
      bool lock = false;
      if (text::starts_with(name, temporary_prefix)) {
        // The copy's write temporary (".<copy>.tmp-<pid>-<6 letters>"), a
        // whole copy of the index when the gate was stopped before its
        // rename: it is the copy's, and goes as the copy would.
        const std::size_t tmp = mark.rfind(".tmp-");
        if (tmp == std::string_view::npos || tmp <= temporary_prefix.size()) continue;
        mark = mark.substr(temporary_prefix.size(), tmp - temporary_prefix.size());
      } else {
        // git's lock of a copy (`write-tree` writes the copy through it)
        // goes with the copy.
        lock = text::ends_with(name, ".lock");
        mark = mark.substr(INDEX_COPY_PREFIX.size(), name.size() - INDEX_COPY_PREFIX.size() - (lock ? 5 : 0));
      }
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
  explicit IndexSnapshot(const CommitFacts& facts) {
    try {
      const stdfs::path& root = facts.root;
      const std::optional<stdfs::path>& git_dir = facts.gate_git_dir();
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

// One object name git prints for `args` (run in `root`, reading `index` as
// its index when given); nothing when git fails or prints anything else.
std::optional<std::string> git_object_name(const stdfs::path& root, const std::vector<std::string>& args,
                                           const std::optional<stdfs::path>& index) {
  process::Options options;
  options.cwd = root.string();
  options.stderr_mode = process::Stderr::Discard;
  options.timeout = std::chrono::seconds(30);
  if (index) options.env_set.emplace_back("GIT_INDEX_FILE", index->string());
  process::Result result = process::run(args, options);
  std::string named = text::strip(result.out);
  if (!result.ok() || !git_files::is_object_name(named)) return std::nullopt;
  return named;
}

// What the gate's diff is taken from: the commit HEAD names, or on an unborn
// branch (no HEAD) the tree with nothing in it. `tree` is the tree written
// first when there is no snapshot of the index.
struct DiffBase {
  std::optional<std::string> head;
  std::string from;
};
std::optional<DiffBase> diff_base(const stdfs::path& root, const std::optional<std::string>& tree) {
  std::optional<std::string> head = git_files::head_commit(root);
  if (!head) head = git_object_name(root, {"git", "rev-parse", "--verify", "-q", "HEAD^{commit}"}, std::nullopt);
  if (head) return DiffBase{head, *head};
  std::optional<std::string> empty =
      tree ? std::optional<std::string>(empty_tree_for(*tree))
           : git_object_name(root, {"git", "hash-object", "-t", "tree", "/dev/null"}, std::nullopt);
  if (!empty) return std::nullopt;
  return DiffBase{std::nullopt, *empty};
}

// Whether a diff fed chunk by chunk changes the path `watched`, from its
// header lines. Header lines are short and start with "d": a line is only
// kept while it may still be one.
class HeaderScan {
 public:
  explicit HeaderScan(std::string_view watched) : watched_(watched) {}
  void feed(std::string_view chunk) {
    while (!chunk.empty()) {
      const std::size_t nl = chunk.find('\n');
      if (keep_) {
        line_.append(chunk.substr(0, nl));
        if (line_.size() > 8192 || (!line_.empty() && line_.front() != 'd')) {
          keep_ = false;
          line_.clear();
        }
      }
      if (nl == std::string_view::npos) return;
      if (keep_ && !touched_ && names_path(line_, watched_)) touched_ = true;
      line_.clear();
      keep_ = true;
      chunk.remove_prefix(nl + 1);
    }
  }
  bool touched() const { return touched_; }

 private:
  std::string_view watched_;
  std::string line_;
  bool keep_ = true;
  bool touched_ = false;
};

// The hash of the pinned diff of `from` against the snapshot of the index
// (`snapshot`), or where there is none against `tree`, its headers fed to
// `scan`. Throws repository::StagedDiffError when git fails.
std::string hash_gated_diff(const stdfs::path& root, const std::optional<stdfs::path>& snapshot,
                            const std::string& from, const std::optional<std::string>& tree, HeaderScan& scan) {
  process::Options options;
  options.cwd = root.string();
  options.stderr_mode = process::Stderr::Capture;
  const auto see = [&scan](std::string_view chunk) { scan.feed(chunk); };
  repository::HashedDiff diff;
  if (snapshot) {
    options.env_set.emplace_back("GIT_INDEX_FILE", snapshot->string());
    diff = repository::run_hashed_diff({"--cached", from}, std::move(options), see);
  } else {
    diff = repository::run_hashed_diff({from, *tree}, std::move(options), see);
  }
  if (!diff.result.ok()) throw repository::staged_diff_failure("git diff", diff.result);
  return diff.hash;
}

}  // namespace

std::optional<GatedDiff> gated_diff(const CommitFacts& facts, std::string_view watched) {
  const stdfs::path& root = facts.root;
  IndexSnapshot snapshot(facts);
  // The tree first when there is no snapshot: the diff then compares trees.
  std::optional<std::string> tree;
  if (!snapshot.path()) {
    tree = git_object_name(root, {"git", "write-tree"}, std::nullopt);
    if (!tree) return std::nullopt;
  }
  std::optional<DiffBase> base = diff_base(root, tree);
  if (!base) return std::nullopt;
  GatedDiff out{GateView{base->head.value_or("none"), tree.value_or("")}, "", false};
  HeaderScan scan(watched);
  out.hash = hash_gated_diff(root, snapshot.path(), base->from, tree, scan);
  out.touched = scan.touched();
  // Then the tree of the same snapshot (writing it may store the index's
  // tree cache in the copy, which the diff must not see: it changes the
  // copy's time).
  if (snapshot.path()) {
    std::optional<std::string> written = git_object_name(root, {"git", "write-tree"}, snapshot.path());
    if (!written) return std::nullopt;
    out.view.tree = *written;
  }
  return out;
}

std::optional<std::string> index_tree(const CommitFacts& facts) {
  try {
    IndexSnapshot snapshot(facts);
    if (snapshot.path())
      if (std::optional<std::string> tree = git_object_name(facts.root, {"git", "write-tree"}, snapshot.path()))
        return tree;
  } catch (const std::exception&) {
    // git could not be started for the copy: the index itself, as git reads it.
  }
  return git_files::index_tree(facts.root);
}

}  // namespace murvel::index_snapshot
