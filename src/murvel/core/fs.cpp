#include "murvel/core/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "murvel/core/log.hpp"
#include "murvel/core/sha256.hpp"

namespace murvel::fs {

namespace {

[[noreturn]] void fail(int err, const std::string& what, const stdfs::path& path) {
  throw std::system_error(err, std::generic_category(), what + " " + path.string());
}

const log::Logger& logger() {
  static const log::Logger instance("murvel.core.fs");
  return instance;
}

// --- confinement roots --------------------------------------------------------

struct Root {
  stdfs::path path;   // absolute, lexically normal
  std::string where;  // "the repository", "~/.murvel"
};

struct Registry {
  std::mutex mu;
  std::vector<Root> roots;
  std::set<std::string> told;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

stdfs::path absolute_normal(const stdfs::path& path) {
  stdfs::path p = path;
  if (p.is_relative()) {
    std::error_code ec;
    stdfs::path cwd = stdfs::current_path(ec);
    if (!ec) p = cwd / p;
  }
  p = p.lexically_normal();
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

// The components of `path` below `root`, or nothing when it is not below it.
std::optional<std::vector<std::string>> below(const stdfs::path& root, const stdfs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *r != *p) return std::nullopt;
  }
  std::vector<std::string> parts;
  for (; p != path.end(); ++p) {
    if (!p->empty()) parts.push_back(p->string());
  }
  return parts;
}

struct Confined {
  stdfs::path root;
  std::string where;
  std::vector<std::string> parts;  // below root
};

std::optional<Confined> confine(const stdfs::path& path) {
  const stdfs::path p = absolute_normal(path);
  {
    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mu);
    const Root* best = nullptr;
    std::size_t best_len = 0;
    for (const Root& root : reg.roots) {
      std::size_t len = static_cast<std::size_t>(std::distance(root.path.begin(), root.path.end()));
      if (len >= best_len && below(root.path, p)) {
        best = &root;
        best_len = len;
      }
    }
    if (best) return Confined{best->path, best->where, *below(best->path, p)};
  }
  // A `.murvel` folder's files belong to the folder holding it.
  stdfs::path prefix;
  std::vector<std::string> parts;
  bool found = false;
  for (const stdfs::path& part : p) {
    if (found) {
      if (!part.empty()) parts.push_back(part.string());
    } else if (part == ".murvel") {
      found = true;
      parts.push_back(part.string());
    } else {
      prefix /= part;
    }
  }
  if (!found || prefix.empty()) return std::nullopt;
  return Confined{prefix, "the repository", std::move(parts)};
}

std::string join(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out.empty() ? std::string(".") : out;
}
std::string join(const std::vector<std::string>& parts) { return join(parts, parts.size()); }

[[noreturn]] void refuse(const std::string& message, std::errc code = std::errc::too_many_symbolic_link_levels,
                         bool tell = true) {
  if (tell) warn_once(message);
  throw RefusedError(message, code);
}

// --- openat2 ------------------------------------------------------------------

std::atomic<int> openat2_state{0};  // 0 not tried, 1 works, -1 the kernel lacks it

// openat2 when the kernel has it; -1 with errno ENOSYS when it does not.
int openat2_call(int dirfd, const char* path, int flags, unsigned mode, std::uint64_t resolve) {
  if (openat2_state.load(std::memory_order_relaxed) < 0) {
    errno = ENOSYS;
    return -1;
  }
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = resolve;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == ENOSYS) openat2_state.store(-1, std::memory_order_relaxed);
  if (fd >= 0) openat2_state.store(1, std::memory_order_relaxed);
  return static_cast<int>(fd);
}

// --- the walk -----------------------------------------------------------------

// A place below a root being resolved: what the messages call it and how.
struct Walk {
  int rootfd;
  const Confined& c;
  std::string verb;  // "read", "write", "append to"
  std::string shown;
  std::string root_real;
  bool tell = true;  // warn (once per run) before throwing

  [[noreturn]] void outside(const std::string& link) const {
    refuse("Refusing to " + verb + " " + shown + ": " + link + " is a symbolic link leading outside " + c.where,
           std::errc::too_many_symbolic_link_levels, tell);
  }
  [[noreturn]] void nowhere(const std::string& link) const {
    refuse("Refusing to " + verb + " " + shown + ": " + link +
               " is a symbolic link that leads nowhere (broken or looping)",
           std::errc::too_many_symbolic_link_levels, tell);
  }
  const std::string& real_root() {
    if (root_real.empty()) {
      std::error_code ec;
      root_real = stdfs::canonical(c.root, ec).string();
      if (ec) root_real = c.root.string();
    }
    return root_real;
  }

  // Resolves `parts` beneath the root without following any link blindly: the
  // link-free components of the place, or nothing when a folder on the way is
  // missing (and `make_dirs` is off). A final link is expanded only with
  // `follow_last`; folders missing on the way are made with `make_dirs`.
  std::optional<std::vector<std::string>> resolve(const std::vector<std::string>& parts, bool follow_last,
                                                  bool make_dirs) {
    struct Item {
      std::string name;
      std::string link;  // the link whose target this component comes from
    };
    std::deque<Item> pending;
    for (const std::string& p : parts) pending.push_back({p, {}});
    std::vector<std::string> at;
    int links = 0;
    while (!pending.empty()) {
      Item item = std::move(pending.front());
      pending.pop_front();
      if (item.name.empty() || item.name == ".") continue;
      if (item.name == "..") {
        if (at.empty()) outside(item.link.empty() ? shown : item.link);
        at.pop_back();
        continue;
      }
      const bool last = pending.empty();
      at.push_back(item.name);
      const std::string here = join(at);
      struct stat st {};
      if (::fstatat(rootfd, here.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        if (err != ENOENT) {
          if (err == ENOTDIR) return std::nullopt;
          fail(err, "cannot " + verb, c.root / here);
        }
        if (!item.link.empty()) nowhere(item.link);
        if (last) return at;
        if (!make_dirs) return std::nullopt;
        if (::mkdirat(rootfd, here.c_str(), 0777) != 0 && errno != EEXIST)
          fail(errno, "cannot create directory", c.root / here);
        if (::fstatat(rootfd, here.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) {
          at.pop_back();  // someone else put something there meanwhile: look again
          pending.push_front(std::move(item));
          if (++links > 40) nowhere(here);
        }
        continue;
      }
      if (S_ISLNK(st.st_mode)) {
        if (last && !follow_last) return at;
        const std::string link = item.link.empty() ? here : item.link;
        if (++links > 40) nowhere(link);
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
        ssize_t n = ::readlinkat(rootfd, here.c_str(), target.data(), target.size());
        if (n < 0) fail(errno, "cannot " + verb, c.root / here);
        target.resize(static_cast<std::size_t>(n));
        at.pop_back();
        stdfs::path t(target);
        if (t.is_absolute()) {
          std::optional<std::vector<std::string>> inside = below(stdfs::path(real_root()), t.lexically_normal());
          if (!inside) {
            inside = below(c.root, t.lexically_normal());
            struct stat there {};
            if (!inside && ::stat(t.c_str(), &there) != 0) nowhere(link);  // only looked at, never opened
            if (!inside) outside(link);
          }
          at.clear();
          for (auto it = inside->rbegin(); it != inside->rend(); ++it) pending.push_front({*it, link});
        } else {
          std::vector<std::string> tparts;
          for (const stdfs::path& p : t) tparts.push_back(p.string());
          for (auto it = tparts.rbegin(); it != tparts.rend(); ++it) pending.push_front({*it, link});
        }
        continue;
      }
      if (!last && !S_ISDIR(st.st_mode)) return std::nullopt;
    }
    return at;
  }
};

// Flags for a non-blocking open that never makes a terminal ours.
constexpr int BASE = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// Opens the link-free place `parts` below the root.
int open_resolved(int rootfd, const std::vector<std::string>& parts, int flags, unsigned mode) {
  const std::string rel = join(parts);
  int fd = openat2_call(rootfd, rel.c_str(), flags | O_NOFOLLOW, mode,
                        RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
  if (fd >= 0 || errno != ENOSYS) return fd;
  do {
    fd = ::openat(rootfd, rel.c_str(), flags | O_NOFOLLOW, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The root itself is trusted (a link there is the user's own). Missing, it is
// made when `make` is set; otherwise the descriptor is -1 with errno ENOENT.
Fd open_root(const Confined& c, bool make = false) {
  int fd = ::open(c.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
    if (!make || errno == ENOTDIR) {
      errno = ENOENT;
      return Fd();
    }
    std::error_code ec;
    stdfs::create_directories(c.root, ec);
    if (ec) fail(ec.value(), "cannot create directory", c.root);
    fd = ::open(c.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) fail(errno, "cannot open", c.root);
  return Fd(fd);
}

std::string shown_of(const stdfs::path& path, const std::optional<Confined>& c) {
  if (!c || c->where != "the repository") return path.string();
  return join(c->parts);
}

// Opens `path` for reading, following links only while they stay beneath its
// root: a descriptor, or -1 with errno set (ENOENT when something is missing).
int open_for_read(const stdfs::path& path, const std::string& verb = "read") {
  const int flags = O_RDONLY | BASE;
  std::optional<Confined> c = confine(path);
  if (!c) {
    int fd;
    do {
      fd = ::open(path.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
  }
  Fd root = open_root(*c);
  if (root.get() < 0) return -1;
  const std::string rel = join(c->parts);
  int fd = openat2_call(root.get(), rel.c_str(), flags, 0, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
  if (fd >= 0) return fd;
  if (errno == ENOENT || errno == ENOTDIR || errno == EACCES) return -1;
  Walk walk{root.get(), *c, verb, shown_of(path, c), {}};
  std::optional<std::vector<std::string>> parts = walk.resolve(c->parts, /*follow_last=*/true, /*make_dirs=*/false);
  if (!parts) {
    errno = ENOENT;
    return -1;
  }
  return open_resolved(root.get(), *parts, flags, 0);
}

// Refuses (RefusedError) an open file that is not a regular one, unless it is
// a directory (EISDIR, silently: a folder where a file belongs reads as none).
void require_regular(int fd, const stdfs::path& path, struct stat& st) {
  if (::fstat(fd, &st) != 0) fail(errno, "cannot read", path);
  if (S_ISREG(st.st_mode)) return;
  if (S_ISDIR(st.st_mode)) throw std::system_error(EISDIR, std::generic_category(), "cannot read " + path.string());
  std::optional<Confined> c = confine(path);
  refuse("Refusing to read " + shown_of(path, c) + ": it is not a regular file (a FIFO, socket or device)",
         std::errc::invalid_argument);
}

std::string too_large(const stdfs::path& path, std::size_t limit) {
  return "Refusing to read " + shown_of(path, confine(path)) + ": it is larger than " + std::to_string(limit >> 20) +
         " MB";
}

std::string read_bounded(int fd, const stdfs::path& path, std::size_t limit) {
  struct stat st {};
  require_regular(fd, path, st);
  if (static_cast<std::uintmax_t>(st.st_size) > limit) refuse(too_large(path, limit), std::errc::file_too_large);
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, "cannot read", path);
    }
    if (n == 0) return out;
    if (out.size() + static_cast<std::size_t>(n) > limit) refuse(too_large(path, limit), std::errc::file_too_large);
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Writes everything, retrying short writes and interruptions; returns errno or 0.
int write_all(int fd, std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

// The folder that holds `path` (opened, beneath its root) and the name in it.
struct Parent {
  Fd dir;
  std::string name;
  std::string shown;
  bool missing = false;  // a folder on the way does not exist (and was not made)
};

// Resolves the folder of `path`: with `follow_last` a final link is followed
// (while it stays inside) and the place it names is returned instead.
Parent open_parent(const stdfs::path& path, const std::string& verb, bool make_dirs, bool follow_last) {
  std::optional<Confined> c = confine(path);
  Parent out;
  out.shown = shown_of(path, c);
  if (!c) {
    stdfs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    if (make_dirs) {
      std::error_code ec;
      stdfs::create_directories(dir, ec);
      if (ec) fail(ec.value(), "cannot create directory", dir);
    }
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT || errno == ENOTDIR) {
        out.missing = true;
        return out;
      }
      fail(errno, "cannot open", dir);
    }
    out.dir = Fd(fd);
    out.name = path.filename().string();
    if (follow_last) {
      std::error_code ec;
      if (stdfs::is_symlink(stdfs::symlink_status(path, ec))) {
        stdfs::path target = stdfs::weakly_canonical(path, ec);
        if (!ec) return open_parent(target, verb, make_dirs, false);
      }
    }
    return out;
  }
  if (c->parts.empty()) fail(EISDIR, "cannot " + verb, path);
  Fd root = open_root(*c, make_dirs);
  if (root.get() < 0) {
    out.missing = true;
    return out;
  }
  Walk walk{root.get(), *c, verb, out.shown, {}};
  std::optional<std::vector<std::string>> parts = walk.resolve(c->parts, follow_last, make_dirs);
  if (!parts || parts->empty()) {
    out.missing = true;
    return out;
  }
  out.name = parts->back();
  parts->pop_back();
  int fd = open_resolved(root.get(), *parts, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      out.missing = true;
      return out;
    }
    if (errno == ELOOP || errno == EXDEV)
      refuse("Refusing to " + verb + " " + out.shown + ": a folder on the way changed");
    fail(errno, "cannot open", path.parent_path());
  }
  out.dir = Fd(fd);
  return out;
}

Parent require_parent(const stdfs::path& path, const std::string& verb, bool make_dirs, bool follow_last = false) {
  Parent parent = open_parent(path, verb, make_dirs, follow_last);
  if (parent.missing) fail(ENOENT, "cannot " + verb, path);
  return parent;
}

// Opens the file `name` in `parent` without following a link there; a link,
// or something that is not a regular file, is refused.
Fd open_own_file(Parent& parent, const stdfs::path& path, int flags, unsigned mode, const std::string& verb) {
  int fd;
  do {
    fd = ::openat(parent.dir.get(), parent.name.c_str(), flags | BASE | O_NOFOLLOW, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    if (err == ELOOP && ::fstatat(parent.dir.get(), parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
      refuse("Refusing to " + verb + " " + parent.shown + ": it is a symbolic link");
    if (err == ENXIO)
      refuse("Refusing to " + verb + " " + parent.shown + ": it is not a regular file (a FIFO, socket or device)",
             std::errc::invalid_argument);
    fail(err, "cannot " + verb, path);
  }
  Fd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail(errno, "cannot " + verb, path);
  if (!S_ISREG(st.st_mode))
    refuse("Refusing to " + verb + " " + parent.shown + ": it is not a regular file", std::errc::invalid_argument);
  // Appends and lock files block as usual once the file is known to be one.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return guard;
}

}  // namespace

void add_root(const stdfs::path& root) {
  if (root.empty()) return;
  const stdfs::path p = absolute_normal(root);
  std::string where = "the repository";
  if (p.filename() == ".murvel") where = p.string();
  Registry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mu);
  for (const Root& r : reg.roots) {
    if (r.path == p) return;
  }
  reg.roots.push_back({p, where});
}

std::optional<stdfs::path> root_of(const stdfs::path& path) {
  if (std::optional<Confined> c = confine(path)) return c->root;
  return std::nullopt;
}

void warn_once(const std::string& message) {
  {
    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mu);
    if (!reg.told.insert(message).second) return;
  }
  logger().warning(message);
}

std::string read(const stdfs::path& path, std::size_t limit) {
  int fd = open_for_read(path);
  if (fd < 0) fail(errno, "cannot read", path);
  Fd guard(fd);
  return read_bounded(fd, path, limit);
}

std::optional<std::string> try_read(const stdfs::path& path, std::size_t limit) {
  try {
    int fd = open_for_read(path);
    if (fd < 0) return std::nullopt;
    Fd guard(fd);
    return read_bounded(fd, path, limit);
  } catch (const std::system_error&) {
    return std::nullopt;  // refusals were told already
  }
}

int open_regular(const stdfs::path& path) {
  int fd;
  try {
    fd = open_for_read(path);
  } catch (const RefusedError&) {
    return -1;
  }
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ENXIO) return -1;  // ENXIO: a socket
    fail(errno, "cannot read", path);
  }
  Fd guard(fd);
  struct stat st {};
  try {
    require_regular(fd, path, st);
  } catch (const RefusedError&) {
    return -1;
  } catch (const std::system_error& e) {
    if (e.code().value() == EISDIR) return -1;
    throw;
  }
  return guard.release();
}

std::string file_mark(int fd, const stdfs::path& path) {
  constexpr std::size_t kMarkTail = 512;
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail(errno, "cannot read", path);
  const auto size = static_cast<std::size_t>(st.st_size);
  std::string tail(std::min(size, kMarkTail), '\0');
  std::size_t got = 0;
  while (got < tail.size()) {
    ssize_t n = ::pread(fd, tail.data() + got, tail.size() - got, static_cast<off_t>(size - tail.size() + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno, "cannot read", path);
    if (n == 0) throw std::system_error(EIO, std::generic_category(), "file changed while read: " + path.string());
    got += static_cast<std::size_t>(n);
  }
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(size) + ":" +
         std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec) + ":" + sha256::hex(tail);
}

std::optional<std::string> file_mark(const stdfs::path& path) {
  int fd = open_regular(path);
  if (fd < 0) return std::nullopt;
  Fd guard(fd);
  return file_mark(fd, path);
}

namespace {

FileStamp stamp_fields(const struct stat& st) {
  FileStamp s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = static_cast<unsigned long long>(st.st_size);
  s.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  s.ctime_ns = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
  return s;
}

}  // namespace

std::optional<FileStamp> file_stamp(const stdfs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw std::system_error(errno, std::generic_category(), "cannot stat " + path.string());
  }
  FileStamp s = stamp_fields(st);
  int fd = open_regular(path);
  if (fd < 0) return s;
  Fd guard(fd);
  // The fields of the file open now, whose bytes are hashed below.
  if (::fstat(fd, &st) != 0) fail(errno, "cannot read", path);
  s = stamp_fields(st);
  if (std::optional<std::string> digest = sha256::fd_hex(fd)) s.digest = std::move(*digest);
  return s;
}

std::optional<std::string> read_prefix(const stdfs::path& path, std::size_t limit) {
  int fd = open_regular(path);
  if (fd < 0) return std::nullopt;
  Fd guard(fd);
  std::string out(limit, '\0');
  std::size_t got = 0;
  while (got < limit) {
    ssize_t n = ::read(fd, out.data() + got, limit - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

std::optional<std::string> read_regular(const stdfs::path& path, std::size_t limit) {
  int fd = open_regular(path);
  if (fd < 0) return std::nullopt;
  Fd guard(fd);
  try {
    return read_bounded(fd, path, limit);
  } catch (const RefusedError&) {
    return std::nullopt;
  }
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

int Fd::close() {
  int rc = ::close(fd_);
  fd_ = -1;
  return rc;
}

namespace {

// Copies the first `length` bytes of `from` to `to` at its current offset:
// by the kernel where it can, else through a buffer. 0, or the error.
int copy_range(int from, int to, std::int64_t length) {
  loff_t at = 0;
  while (at < length) {
    ssize_t n = ::copy_file_range(from, &at, to, nullptr, static_cast<std::size_t>(length - at), 0);
    if (n > 0) continue;
    if (n == 0) return EIO;  // the file is shorter than it was said to be
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return errno;
    std::string buffer(std::min<std::int64_t>(length - at, 1 << 20), '\0');
    while (at < length) {
      ssize_t r =
          ::pread(from, buffer.data(), std::min<std::size_t>(buffer.size(), static_cast<std::size_t>(length - at)), at);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return r < 0 ? errno : EIO;
      if (int err = write_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(r)))) return err;
      at += r;
    }
  }
  return 0;
}

}  // namespace

namespace {

// The name a temporary file for `name` takes: ".<name>.tmp-<pid>-<6 letters>".
// The pid lets a later writer tell a file whose writer is gone (killed
// mid-write) from one still being written.
std::string temporary_name(const std::string& name) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char ALNUM[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string tmp = "." + name + ".tmp-" + std::to_string(::getpid()) + "-";
  for (int i = 0; i < 6; ++i) tmp += ALNUM[rng() % (sizeof ALNUM - 1)];
  return tmp;
}

bool all_alnum(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// Whether `rest`, what follows ".tmp-" in a temporary file's name, names
// one whose writer is gone: "<pid>-<6 letters>" whose process no longer runs,
// or the older naming of 6 letters alone (then judged by age alone).
bool writer_gone(std::string_view rest) {
  const std::size_t dash = rest.find('-');
  if (dash != std::string_view::npos && dash > 0 && rest.size() - dash - 1 == 6 && all_alnum(rest.substr(dash + 1)) &&
      std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(dash),
                  [](char c) { return c >= '0' && c <= '9'; })) {
    const long pid = std::strtol(std::string(rest.substr(0, dash)).c_str(), nullptr, 10);
    return pid > 0 && pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
  }
  return rest.size() == 6 && all_alnum(rest);
}

// Removes the temporary files in `dir` that a writer left behind when it was
// killed, those of `name` (any name when it is empty): those whose writer's
// process is gone, and those of the older naming (no pid) that nothing has
// touched for a while. A file younger than a minute is always left, so a
// writer in another pid namespace is never robbed of its file mid-write. Best
// effort: errors are ignored. Returns how many were removed.
std::size_t remove_stale_temporaries(int dir, const std::string& name,
                                     const std::function<bool(std::string_view)>& names = {}) {
  const std::string prefix = name.empty() ? std::string(".") : "." + name + ".tmp-";
  int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return 0;
  DIR* d = ::fdopendir(copy);
  if (!d) {
    ::close(copy);
    return 0;
  }
  const auto now = std::chrono::system_clock::now();
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(d)) {
    std::string_view entry = e->d_name;
    if (entry.size() <= prefix.size() || entry.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest = entry.substr(prefix.size());
    if (name.empty()) {
      // Any file's: ".<name>.tmp-<rest>", the name itself not empty.
      const std::size_t tmp = rest.rfind(".tmp-");
      if (tmp == std::string_view::npos || tmp == 0) continue;
      if (names && !names(rest.substr(0, tmp))) continue;
      rest.remove_prefix(tmp + 5);
    }
    if (!writer_gone(rest)) continue;
    struct stat st {};
    if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto changed = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    if (now - changed < std::chrono::minutes(1)) continue;
    stale.emplace_back(entry);
  }
  ::closedir(d);
  std::size_t removed = 0;
  for (const std::string& entry : stale)
    if (::unlinkat(dir, entry.c_str(), 0) == 0) ++removed;
  return removed;
}

}  // namespace

void write_atomic(const stdfs::path& path, const Producer& produce, const WriteOptions& options) {
  Parent parent = require_parent(path, "write", options.make_parents);
  const int dir = parent.dir.get();

  // An existing regular file keeps its mode; a symbolic link is replaced, so
  // its target's mode does not matter.
  mode_t mode = static_cast<mode_t>(options.mode & 07777);
  struct stat st {};
  if (::fstatat(dir, parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) fail(EISDIR, "cannot replace", path);
    if (!options.force_mode && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  }
  remove_stale_temporaries(dir, parent.name);

  // The content is written to a file without a name where the file system
  // has them, so a writer killed mid-write leaves nothing behind; it gets a
  // name only once it is whole, for the rename over the target.
  std::string tmp;
  // A nameless file is named through /proc (linkat with AT_EMPTY_PATH needs
  // a privilege): without /proc the file is named from the start.
  static const bool proc = ::access("/proc/self/fd", X_OK) == 0;
  int fd = proc ? ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600) : -1;
  const bool nameless = fd >= 0;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = temporary_name(parent.name);
    fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) fail(errno, "cannot create a temporary file for", path);
  Fd guard(fd);
  auto abandon = [&](int err, const char* what) {
    if (!tmp.empty()) ::unlinkat(dir, tmp.c_str(), 0);
    fail(err, what, path);
  };

  if (options.copy_fd >= 0 && options.copy_length > 0)
    if (int err = copy_range(options.copy_fd, fd, options.copy_length)) abandon(err, "cannot write");
  try {
    produce([&](std::string_view chunk) {
      if (int err = write_all(fd, chunk)) abandon(err, "cannot write");
    });
  } catch (...) {
    if (!tmp.empty()) ::unlinkat(dir, tmp.c_str(), 0);
    throw;
  }
  if (::fchmod(fd, mode) != 0) abandon(errno, "cannot set the mode of");
  if (options.fsync && ::fsync(fd) != 0) abandon(errno, "cannot sync");
  if (nameless) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    int err = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
      tmp = temporary_name(parent.name);
      if (::linkat(AT_FDCWD, self.c_str(), dir, tmp.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        err = 0;
        break;
      }
      err = errno;
      tmp.clear();
      if (err != EEXIST) break;
    }
    if (err) fail(err, "cannot create a temporary file for", path);
  }
  if (guard.close() != 0) abandon(errno, "cannot write");
  if (::renameat(dir, tmp.c_str(), dir, parent.name.c_str()) != 0) abandon(errno, "cannot replace");
  if (options.fsync) ::fsync(dir);  // best effort: the data itself is already on disk
}

void write_atomic(const stdfs::path& path, std::string_view data, const WriteOptions& options) {
  write_atomic(
      path, [&](const std::function<void(std::string_view)>& put) { put(data); }, options);
}

std::size_t remove_stale_temporaries_in(const stdfs::path& dir, const std::function<bool(std::string_view)>& names) {
  try {
    // The folder itself, through a name in it that is never opened.
    Parent parent = open_parent(dir / "_", "clean", /*make_dirs=*/false, /*follow_last=*/false);
    if (parent.missing) return 0;
    return remove_stale_temporaries(parent.dir.get(), "", names);
  } catch (const std::exception&) {
    return 0;  // best effort: a folder that cannot be opened holds nothing to clean here
  }
}

void write_in_place(const stdfs::path& path, std::string_view data, bool follow_links) {
  Parent parent = require_parent(path, "write", /*make_dirs=*/false, follow_links);
  int fd;
  do {
    fd = ::openat(parent.dir.get(), parent.name.c_str(), O_WRONLY | O_CREAT | BASE | O_NOFOLLOW, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail(errno, "cannot open", path);
  Fd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail(errno, "cannot open", path);
  if (!S_ISREG(st.st_mode))
    refuse("Refusing to write " + parent.shown + ": it is not a regular file", std::errc::invalid_argument);
  if (::ftruncate(fd, 0) != 0) fail(errno, "cannot write", path);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (int err = write_all(fd, data)) fail(err, "cannot write", path);
  if (guard.close() != 0) fail(errno, "cannot write", path);
}

namespace {

// The bytes of `from` between `start` and `end`, written at the end of `to`
// (open for appending); 0, or the error.
int copy_between(int from, int to, std::int64_t start, std::int64_t end) {
  std::string buffer(static_cast<std::size_t>(std::min<std::int64_t>(end - start, 1 << 20)), '\0');
  while (start < end) {
    ssize_t n = ::pread(from, buffer.data(),
                        std::min<std::size_t>(buffer.size(), static_cast<std::size_t>(end - start)), start);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    if (int err = write_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return err;
    start += n;
  }
  return 0;
}

// How long an append waits for the lock on its folder before it replaces a
// file with several names: murvel holds it only for a copy, but any process
// may hold a lock on a folder, so the replacement then goes on unguarded.
constexpr std::chrono::seconds SHARED_FILE_FOLDER_WAIT{2};

// Holds the lock on the folder open on `dir` while it lives, when it could be
// had within `wait`.
class FolderLock {
 public:
  FolderLock(int dir, std::chrono::steady_clock::duration wait) : dir_(dir) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (::flock(dir_, LOCK_EX | LOCK_NB) == 0) {
        held_ = true;
        return;
      }
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= until) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~FolderLock() {
    if (held_) ::flock(dir_, LOCK_UN);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int dir_;
  bool held_ = false;
};

// Whether the file open on `fd` is the one at `parent.name` now; `st` is
// what fstat says of it.
bool still_named(const Parent& parent, int fd, struct stat& st) {
  struct stat named {};
  return ::fstat(fd, &st) == 0 && ::fstatat(parent.dir.get(), parent.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         named.st_dev == st.st_dev && named.st_ino == st.st_ino;
}

// A descriptor for an append to the file at `parent.name` that has that one
// name. With several, writing to it would write to every other name too (a
// hard link a user or an agent made, to a file outside the repository, say),
// so it is refused or, with HardLinks::copy, replaced first by a copy of its
// own: made from the file's content and renamed over the name, so the other
// names keep the file as it was, with what another appender added to the old
// file meanwhile following. The copy is made under a lock on the folder, and
// every append checks that the file it opened is still the one at the name,
// so two appenders never both replace it and none appends to the old file
// once the copy took the name (but for one that writes in the moment between
// that check and its write: appenders that hold the file's lock never race).
Fd own_only(Parent& parent, const stdfs::path& path, unsigned mode, HardLinks hard_links) {
  auto open = [&] { return open_own_file(parent, path, O_WRONLY | O_APPEND | O_CREAT, mode, "append to"); };
  Fd fd = open();
  struct stat st {};
  for (int tries = 0; !still_named(parent, fd.get(), st); ++tries) {
    if (tries == 3)
      refuse("Refusing to append to " + parent.shown + ": it keeps being replaced while murvel opens it",
             std::errc::resource_unavailable_try_again);
    fd = open();
  }
  if (st.st_nlink <= 1) return fd;
  const std::string links = std::to_string(st.st_nlink) + " hard links";
  if (hard_links == HardLinks::refuse)
    refuse("Refusing to append to " + parent.shown + ": it has " + links +
               ", so another name (outside the repository, perhaps) shares the file and would change too",
           std::errc::too_many_links);
  FolderLock folder(parent.dir.get(), SHARED_FILE_FOLDER_WAIT);
  // Another appender may have made the copy while this one waited.
  fd = open();
  if (::fstat(fd.get(), &st) != 0) fail(errno, "cannot append to", path);
  if (st.st_nlink <= 1) return fd;
  int r;
  do {
    r = ::openat(parent.dir.get(), parent.name.c_str(), O_RDONLY | BASE | O_NOFOLLOW);
  } while (r < 0 && errno == EINTR);
  if (r < 0) fail(errno, "cannot read", path);
  Fd old(r);
  struct stat seen {};
  if (::fstat(old.get(), &seen) != 0) fail(errno, "cannot read", path);
  if (seen.st_dev != st.st_dev || seen.st_ino != st.st_ino)
    refuse("Refusing to append to " + parent.shown + ": it was replaced while murvel looked at it",
           std::errc::resource_unavailable_try_again);
  const std::int64_t copied = seen.st_size;
  WriteOptions options;
  options.mode = st.st_mode & 07777;
  options.force_mode = true;
  options.make_parents = false;
  options.fsync = true;  // the copy is on disk before it takes the name
  options.copy_fd = old.get();
  options.copy_length = copied;
  write_atomic(path, std::string_view(), options);
  fd = open();
  if (::fstat(fd.get(), &st) != 0) fail(errno, "cannot append to", path);
  if (st.st_nlink > 1)
    refuse("Refusing to append to " + parent.shown + ": it has " + std::to_string(st.st_nlink) +
               " hard links again right after murvel copied it to a file of its own",
           std::errc::too_many_links);
  if (::fstat(old.get(), &seen) == 0 && seen.st_size > copied)
    if (int err = copy_between(old.get(), fd.get(), copied, seen.st_size)) fail(err, "cannot append to", path);
  warn_once("Copied " + parent.shown + " to a file of its own before writing to it: it had " + links +
            ", so murvel's lines would have gone to another name too (outside the repository, perhaps); that "
            "one is left as it was");
  return fd;
}

}  // namespace

void append(const stdfs::path& path, std::string_view data, unsigned mode, bool force_mode, HardLinks hard_links) {
  Parent parent = require_parent(path, "append to", /*make_dirs=*/false);
  Fd fd = own_only(parent, path, mode & 07777, hard_links);
  if (force_mode && ::fchmod(fd.get(), static_cast<mode_t>(mode & 07777)) != 0)
    fail(errno, "cannot set the mode of", path);
  if (int err = write_all(fd.get(), data)) fail(err, "cannot append to", path);
  if (fd.close() != 0) fail(errno, "cannot append to", path);
}

int open_scratch(const stdfs::path& dir) {
  Parent parent = require_parent(dir / ".scratch", "write", /*make_dirs=*/true);
  const int at = parent.dir.get();
  int fd = ::openat(at, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT)
    fail(errno, "cannot create a scratch file in", dir);
  // A file system without nameless files: a fresh name, removed at once.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, ".scratch-%016llx", static_cast<unsigned long long>(rng()));
    fd = ::openat(at, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      ::unlinkat(at, name, 0);
      return fd;
    }
    if (errno != EEXIST) break;
  }
  fail(errno, "cannot create a scratch file in", dir);
}

void write_fd(int fd, std::string_view data, const stdfs::path& path) {
  if (int err = write_all(fd, data)) fail(err, "cannot write", path);
}

namespace {

// Pause between two tries at a busy folder lock: murvel holds one only while
// it replaces a lock file, a moment.
constexpr std::chrono::milliseconds FOLDER_LOCK_POLL{10};

// What stands where a lock file belongs, in words.
std::string odd_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

// Replaces what stands at the lock path of `parent` when it is not a regular
// file. A lock file holds nothing, and one that is not a regular file (a
// link, a FIFO, a socket, a device, an empty folder) cannot be locked by
// anyone: it is replaced by a fresh file, as a side file is, so that it never
// blocks its ledger for good. A folder with something in it is left to the
// user, with what to do.
//
// Lockers lock the file they opened and then check that it is still the one
// at the path. That is sound only while nobody replaces a regular lock file
// someone may hold, so the look and the replacement happen under a lock on
// the folder: a second process that saw the same odd path looks again once
// the first is done, finds the regular file and leaves it. Nothing is ever
// unlinked by name here: the odd file is replaced by renaming a fresh one
// over it, and a folder is removed by rmdir, which removes only a folder.
// When the folder stayed locked until `deadline` and the odd file is still
// there, nothing is replaced and the refusal names what stands there: no
// run holds that lock, so it is never reported as one that does.
void replace_odd_lock(Parent& parent, const stdfs::path& path, std::chrono::steady_clock::time_point deadline) {
  const int dir = parent.dir.get();
  struct stat st {};
  if (::fstatat(dir, parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISREG(st.st_mode)) return;
  // The folder lock is waited for no longer than the lock itself: any
  // process may hold a lock on a folder, for as long as it lives. A file
  // system without locks on folders leaves the look and the replacement
  // unguarded, as they were before: better than no ledger.
  int rc;
  for (;;) {
    rc = ::flock(dir, LOCK_EX | LOCK_NB);
    if (rc == 0 || (errno != EINTR && errno != EWOULDBLOCK)) break;
    if (errno == EINTR) continue;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      // Another process may have replaced it meanwhile: look once more.
      if (::fstatat(dir, parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISREG(st.st_mode)) return;
      throw RefusedError(parent.shown + " is " + odd_kind(st.st_mode) +
                             ", not a lock file, and cannot be replaced while another process holds a lock on its "
                             "folder; remove it and try again",
                         std::errc::resource_unavailable_try_again);
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, FOLDER_LOCK_POLL));
  }
  struct Unlock {
    int fd;
    bool held;
    ~Unlock() {
      if (held) ::flock(fd, LOCK_UN);
    }
  } unlock{dir, rc == 0};
  if (::fstatat(dir, parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISREG(st.st_mode)) return;
  const bool folder = S_ISDIR(st.st_mode);
  if (folder) {
    if (::unlinkat(dir, parent.name.c_str(), AT_REMOVEDIR) != 0) {
      const int err = errno;
      if (err == ENOENT) return;
      if (err == ENOTEMPTY || err == EEXIST)
        throw RefusedError(parent.shown + " is a folder, not a lock file, and it is not empty; remove it (it " +
                               "is only ever used as a lock) and try again",
                           std::errc::is_a_directory);
      fail(err, "cannot replace the lock file", path);
    }
  } else {
    remove_stale_temporaries(dir, parent.name);
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      tmp = temporary_name(parent.name);
      fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) fail(errno, "cannot replace the lock file", path);
    ::close(fd);
    if (::renameat(dir, tmp.c_str(), dir, parent.name.c_str()) != 0) {
      const int err = errno;
      ::unlinkat(dir, tmp.c_str(), 0);
      fail(err, "cannot replace the lock file", path);
    }
  }
  logger().warning("Replaced " + parent.shown + " with a lock file: it was " + odd_kind(st.st_mode));
}

}  // namespace

int open_lock(const stdfs::path& path, std::chrono::steady_clock::time_point deadline) {
  Parent parent = require_parent(path, "write", /*make_dirs=*/true);
  replace_odd_lock(parent, path, deadline);
  return open_own_file(parent, path, O_RDWR | O_CREAT | O_APPEND, 0666, "write").release();
}

void create_directories(const stdfs::path& path) {
  std::optional<Confined> c = confine(path);
  if (!c) {
    std::error_code ec;
    stdfs::create_directories(path, ec);
    if (ec) fail(ec.value(), "cannot create directory", path);
    return;
  }
  Fd root = open_root(*c, /*make=*/true);
  if (c->parts.empty()) return;
  Walk walk{root.get(), *c, "write", shown_of(path, c), {}};
  std::vector<std::string> parts = c->parts;
  parts.push_back(".");  // every real component is then a folder on the way
  std::optional<std::vector<std::string>> got = walk.resolve(parts, true, true);
  if (!got) fail(ENOTDIR, "cannot create directory", path);
  struct stat st {};
  if (::fstatat(root.get(), join(*got).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
    fail(ENOTDIR, "cannot create directory", path);
}

bool create_directory(const stdfs::path& path, unsigned mode) {
  const mode_t wanted = static_cast<mode_t>(mode & 07777);
  std::optional<Confined> c = confine(path);
  int made;
  Fd dir;
  std::string name;
  if (c && c->parts.empty()) {
    // The root itself, trusted as open_root trusts it.
    made = ::mkdir(path.c_str(), wanted);
  } else {
    Parent parent = require_parent(path, "write", /*make_dirs=*/false);
    dir = std::move(parent.dir);
    name = parent.name;
    made = ::mkdirat(dir.get(), name.c_str(), wanted);
  }
  if (made == 0) return true;
  const int err = errno;
  struct stat st {};
  const int got = dir.get() < 0 ? ::stat(path.c_str(), &st) : ::fstatat(dir.get(), name.c_str(), &st, 0);
  if (err == EEXIST && got == 0 && S_ISDIR(st.st_mode)) return false;
  fail(err, "cannot create directory", path);
}

stdfs::path make_private_dir(const stdfs::path& base, std::string_view prefix) {
  std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) fail(errno, "cannot make a folder in", base);
  return pattern;
}

bool remove(const stdfs::path& path) {
  Parent parent = open_parent(path, "remove", /*make_dirs=*/false, /*follow_last=*/false);
  if (parent.missing) return false;
  struct stat st {};
  if (::fstatat(parent.dir.get(), parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    fail(errno, "cannot remove", path);
  }
  const int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
  if (::unlinkat(parent.dir.get(), parent.name.c_str(), flags) != 0) {
    if (errno == ENOENT) return false;
    fail(errno, "cannot remove", path);
  }
  return true;
}

void remove_all(const stdfs::path& path) {
  Parent parent = open_parent(path, "remove", /*make_dirs=*/false, /*follow_last=*/false);
  if (parent.missing) return;
  // The folder itself is not a link (checked), and std::filesystem does not
  // follow links inside the tree.
  struct stat st {};
  if (::fstatat(parent.dir.get(), parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlinkat(parent.dir.get(), parent.name.c_str(), 0);
    return;
  }
  std::error_code ec;
  stdfs::remove_all(path, ec);
  if (ec) fail(ec.value(), "cannot remove", path);
}

void rename(const stdfs::path& from, const stdfs::path& to) {
  Parent a = require_parent(from, "move", /*make_dirs=*/false);
  Parent b = require_parent(to, "write", /*make_dirs=*/true);
  if (::renameat(a.dir.get(), a.name.c_str(), b.dir.get(), b.name.c_str()) != 0) {
    const int err = errno;
    throw std::system_error(err, std::generic_category(), "cannot rename " + from.string() + " to " + to.string());
  }
}

bool set_mode(const stdfs::path& path, unsigned mode) {
  Parent parent = open_parent(path, "change the mode of", /*make_dirs=*/false, /*follow_last=*/false);
  if (parent.missing) return false;
  struct stat st {};
  if (::fstatat(parent.dir.get(), parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    fail(errno, "cannot change the mode of", path);
  }
  if (S_ISLNK(st.st_mode)) refuse("Refusing to change the mode of " + parent.shown + ": it is a symbolic link");
  if (::fchmodat(parent.dir.get(), parent.name.c_str(), static_cast<mode_t>(mode & 07777), 0) != 0) {
    if (errno == ENOENT) return false;
    fail(errno, "cannot change the mode of", path);
  }
  return true;
}

namespace {

template <typename F>
auto into(std::error_code& ec, F&& f) noexcept -> decltype(f()) {
  ec.clear();
  try {
    return f();
  } catch (const std::system_error& e) {
    ec = e.code();
  } catch (const std::exception&) {
    ec = std::make_error_code(std::errc::io_error);
  }
  return decltype(f())();
}

}  // namespace

void create_directories(const stdfs::path& path, std::error_code& ec) noexcept {
  into(ec, [&] { murvel::fs::create_directories(path); });
}
bool remove(const stdfs::path& path, std::error_code& ec) noexcept {
  return into(ec, [&] { return murvel::fs::remove(path); });
}
void remove_all(const stdfs::path& path, std::error_code& ec) noexcept {
  into(ec, [&] { murvel::fs::remove_all(path); });
}
void rename(const stdfs::path& from, const stdfs::path& to, std::error_code& ec) noexcept {
  into(ec, [&] { murvel::fs::rename(from, to); });
}
bool set_mode(const stdfs::path& path, unsigned mode, std::error_code& ec) noexcept {
  return into(ec, [&] { return set_mode(path, mode); });
}

stdfs::path resolve_inside(const stdfs::path& path) {
  std::optional<Confined> c = confine(path);
  if (!c || c->parts.empty()) return path;
  Fd root = open_root(*c);
  if (root.get() < 0) return path;
  Walk walk{root.get(), *c, "write", shown_of(path, c), {}};
  std::optional<std::vector<std::string>> parts = walk.resolve(c->parts, /*follow_last=*/true, /*make_dirs=*/false);
  if (!parts) return path;
  stdfs::path out = c->root;
  for (const std::string& part : *parts) out /= part;
  return out;
}

void require_inside(const stdfs::path& root, const stdfs::path& path, bool refuse_final_link) {
  const stdfs::path r = absolute_normal(root);
  const stdfs::path p = absolute_normal(path);
  std::optional<std::vector<std::string>> parts = below(r, p);
  if (!parts || parts->empty()) {
    std::string message = "Refusing to write " + path.string() + ": it is not inside " + root.string();
    throw RefusedError(message);
  }
  Confined c{r, "the repository", *parts};
  int fd = ::open(r.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // the root itself cannot be opened: nothing below it exists either
  Fd guard(fd);
  // A check before the work: the caller tells the refusal its own way.
  Walk walk{fd, c, "write", join(*parts), {}, /*tell=*/false};
  std::optional<std::vector<std::string>> got = walk.resolve(*parts, !refuse_final_link, false);
  if (!got || !refuse_final_link) return;
  struct stat st {};
  if (::fstatat(fd, join(*got).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    throw RefusedError("Refusing to write " + walk.shown + ": it is a symbolic link");
}

bool is_regular_file_nofollow(const stdfs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_symlink(const stdfs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool present(const stdfs::path& path) noexcept {
  std::error_code ec;
  return stdfs::exists(stdfs::symlink_status(path, ec));
}

}  // namespace murvel::fs
