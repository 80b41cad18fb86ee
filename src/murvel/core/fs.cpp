#include "murvel/core/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <system_error>

namespace murvel::fs {

namespace {

[[noreturn]] void fail(int err, const std::string& what, const stdfs::path& path) {
  throw std::system_error(err, std::generic_category(), what + " " + path.string());
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now so that a failing close (deferred write errors) is reported.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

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

bool read_fd(int fd, std::string& out, int& err) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string read(const stdfs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(errno, "cannot read", path);
  Fd guard(fd);
  std::string out;
  int err = 0;
  if (!read_fd(fd, out, err)) fail(err, "cannot read", path);
  return out;
}

std::optional<std::string> try_read(const stdfs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Fd guard(fd);
  std::string out;
  int err = 0;
  if (!read_fd(fd, out, err)) return std::nullopt;
  return out;
}

void write_atomic(const stdfs::path& path, std::string_view data, const WriteOptions& options) {
  stdfs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  if (options.make_parents) {
    std::error_code ec;
    stdfs::create_directories(dir, ec);
    if (ec) fail(ec.value(), "cannot create directory", dir);
  }

  // An existing regular file keeps its mode; a symbolic link is replaced, so
  // its target's mode does not matter.
  mode_t mode = static_cast<mode_t>(options.mode & 07777);
  struct stat st {};
  if (!options.force_mode && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;

  std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) fail(errno, "cannot create a temporary file for", path);
  Fd guard(fd);
  auto abandon = [&](int err, const char* what) {
    ::unlink(tmpl.c_str());
    fail(err, what, path);
  };

  if (int err = write_all(fd, data)) abandon(err, "cannot write");
  if (::fchmod(fd, mode) != 0) abandon(errno, "cannot set the mode of");
  if (options.fsync && ::fsync(fd) != 0) abandon(errno, "cannot sync");
  if (guard.close() != 0) abandon(errno, "cannot write");
  if (::rename(tmpl.c_str(), path.c_str()) != 0) abandon(errno, "cannot replace");

  if (options.fsync) {
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);  // best effort: the data itself is already on disk
      ::close(dfd);
    }
  }
}

void write_in_place(const stdfs::path& path, std::string_view data, bool follow_links) {
  int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW);
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail(errno, "cannot open", path);
  Fd guard(fd);
  if (int err = write_all(fd, data)) fail(err, "cannot write", path);
  if (guard.close() != 0) fail(errno, "cannot write", path);
}

void append(const stdfs::path& path, std::string_view data, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                  static_cast<mode_t>(mode & 07777));
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP && fs::is_symlink(path))
      throw LinkRefusedError("Refusing to append to " + path.string() + ": it is a symbolic link");
    fail(err, "cannot open for appending", path);
  }
  Fd guard(fd);
  if (int err = write_all(fd, data)) fail(err, "cannot append to", path);
  if (guard.close() != 0) fail(errno, "cannot append to", path);
}

void require_inside(const stdfs::path& root, const stdfs::path& path, bool refuse_final_link) {
  const stdfs::path rel = path.lexically_normal().lexically_relative(root.lexically_normal());
  const std::string shown = rel.string();
  if (rel.empty() || *rel.begin() == "..")
    throw LinkRefusedError("Refusing to write " + path.string() + ": it is not inside " + root.string());
  std::error_code ec;
  const stdfs::path real_root = stdfs::weakly_canonical(root, ec);
  if (ec) return;  // the root itself cannot be resolved: nothing below it exists either

  stdfs::path here = root;
  stdfs::path here_rel;
  std::size_t left = static_cast<std::size_t>(std::distance(rel.begin(), rel.end()));
  for (const stdfs::path& part : rel) {
    here /= part;
    here_rel /= part;
    --left;
    struct stat st {};
    if (::lstat(here.c_str(), &st) != 0) return;  // missing: whatever is created below it is a real directory
    if (!S_ISLNK(st.st_mode)) continue;
    if (left == 0 && refuse_final_link)
      throw LinkRefusedError("Refusing to write " + shown + ": it is a symbolic link");
    stdfs::path target = stdfs::canonical(here, ec);
    if (ec)
      throw LinkRefusedError("Refusing to write " + shown + ": " + here_rel.string() +
                             " is a symbolic link that leads nowhere (broken or looping)");
    stdfs::path inside = target.lexically_relative(real_root);
    if (inside.empty() || *inside.begin() == "..")
      throw LinkRefusedError("Refusing to write " + shown + ": " + here_rel.string() +
                             " is a symbolic link leading outside the repository");
  }
}

bool is_regular_file_nofollow(const stdfs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_symlink(const stdfs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace murvel::fs
