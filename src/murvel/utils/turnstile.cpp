#include "murvel/utils/turnstile.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace murvel::turnstile {

namespace {

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One non-blocking attempt at the exclusive lock; throws std::system_error
// when another holder has it or the call fails otherwise.
void acquire(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) throw std::system_error(errno, std::generic_category(), "flock");
}

void release(int fd) {
  if (::flock(fd, LOCK_UN) != 0) throw std::system_error(errno, std::generic_category(), "flock");
}

}  // namespace

std::filesystem::path lock_path(const std::filesystem::path& path) {
  std::filesystem::path name = path.filename();
  if (name.empty() || name == "." || name == "..")
    throw std::invalid_argument("lock path needs a file name: " + path.string());
  name += ".lock";
  return path.parent_path() / name;
}

Locked::Locked(const std::filesystem::path& path, double timeout) : lock_path_(lock_path(path)) {
  // Everything below fails open: an error leaves the span unlocked at once,
  // except contention, which is retried until the deadline.
  try {
    std::error_code ec;
    if (lock_path_.has_parent_path()) {
      std::filesystem::create_directories(lock_path_.parent_path(), ec);
      if (ec) return;
    }
    fd_ = ::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd_ < 0) return;
    const double deadline = monotonic_seconds() + timeout;
    for (;;) {
      try {
        acquire(fd_);
        acquired_ = true;
        return;
      } catch (const std::system_error&) {
        if (monotonic_seconds() >= deadline) return;
        std::this_thread::sleep_for(std::chrono::duration<double>(POLL_INTERVAL));
      }
    }
  } catch (const std::exception&) {
    acquired_ = false;
  }
}

Locked::~Locked() {
  if (fd_ < 0) return;
  if (acquired_) {
    try {
      release(fd_);
    } catch (const std::exception&) {
      // The close below drops the lock anyway.
    }
  }
  ::close(fd_);
}

}  // namespace murvel::turnstile
