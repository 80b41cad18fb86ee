#include "murvel/foundations/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "murvel/core/cli_errors.hpp"
#include "murvel/core/deadline.hpp"
#include "murvel/core/fs.hpp"

namespace murvel::file_lock {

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

struct Waiter {
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;   // the waiting thread is done, one way or the other
  bool took = false;       // ... and it took the lock for the span
  bool abandoned = false;  // the span stopped waiting first: the thread lets go again
};

// Waits for the lock in the kernel's queue, on a duplicate of `fd` (the same
// open file, so a lock taken there is the span's lock), in a helper thread
// while this thread waits no longer than the deadline. Polling alone starves:
// a holder that appends again takes the lock back within microseconds of
// releasing it, long before a poller's next attempt, so under steady
// contention pollers reach their deadline and append unlocked. Waiters in the
// queue are woken the moment the lock is released. Returns true when the lock
// was taken in time, false on timeout, nothing when the queue could not be
// used (the caller then polls).
std::optional<bool> wait_in_queue(int fd, std::chrono::steady_clock::time_point deadline) {
  int dup_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return std::nullopt;
  auto w = std::make_shared<Waiter>();
  try {
    std::thread([w, dup_fd] {
      int rc;
      do {
        rc = ::flock(dup_fd, LOCK_EX);
      } while (rc != 0 && errno == EINTR);
      std::lock_guard<std::mutex> lock(w->m);
      if (rc == 0 && w->abandoned) ::flock(dup_fd, LOCK_UN);
      ::close(dup_fd);  // the lock stays with the span's own descriptor
      w->took = rc == 0 && !w->abandoned;
      w->finished = true;
      w->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    ::close(dup_fd);
    return std::nullopt;
  }
  std::unique_lock<std::mutex> lock(w->m);
  if (w->cv.wait_until(lock, deadline, [&] { return w->finished; })) {
    if (w->took) return true;
    return std::nullopt;  // the blocking call failed: poll for the time left
  }
  w->abandoned = true;
  return false;
}

}  // namespace

std::filesystem::path lock_path(const std::filesystem::path& path) {
  std::filesystem::path name = path.filename();
  if (name.empty() || name == "." || name == "..")
    throw cli::InvalidInput("lock path needs a file name: " + path.string());
  name += ".lock";
  return path.parent_path() / name;
}

namespace {

// True when `fd` is still the file at `lock_path`. A holder may remove the
// lock file while it holds the lock (see remove_held); a span that was
// queued on the removed file then holds a lock that nobody else will ever
// ask for, and must lock the file now at that path instead.
bool still_at_path(int fd, const std::filesystem::path& lock_path) {
  struct stat held {};
  struct stat named {};
  if (::fstat(fd, &held) != 0) return false;
  if (::lstat(lock_path.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

Locked::Locked(const std::filesystem::path& path, double timeout) : lock_path_(lock_path(path)) {
  // Everything below fails open: an error leaves the span unlocked at once,
  // except contention, which is retried until the deadline.
  try {
    const double deadline = monotonic_seconds() + timeout;
    // The same deadline on the steady clock, for the folder lock that
    // replacing an odd lock file takes: that wait counts against the span.
    const auto folder_deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(std::clamp(timeout, 0.0, 1e7)));
    for (;;) {
      // Through the file door: a lock file (or a folder on its way) that is a
      // link is refused, never created at the place it names.
      try {
        fd_ = fs::open_lock(lock_path_, folder_deadline);
      } catch (const std::exception& error) {
        problem_ = error.what();
        throw;
      }
      if (fd_ < 0) return;
      if (take(deadline) && !still_at_path(fd_, lock_path_)) {
        // Locked a file that its holder removed meanwhile: start over on
        // the one at the path now (a fresh open makes it when missing).
        release_and_close();
        if (monotonic_seconds() >= deadline) return;
        continue;
      }
      return;
    }
  } catch (const std::exception&) {
    acquired_ = false;
  }
}

bool Locked::take(double deadline) {
  bool queued = false;
  std::optional<double> waiting_since;
  // A span that waited has its wait noted, however it ended.
  auto ended = [&](bool took) {
    if (waiting_since) Waits::note(lock_path_, monotonic_seconds() - *waiting_since);
    return took;
  };
  for (;;) {
    try {
      acquire(fd_);
      acquired_ = true;
      return ended(true);
    } catch (const std::system_error&) {
      const double now = monotonic_seconds();
      if (now >= deadline) return ended(false);
      if (!queued) {
        queued = true;
        waiting_since = now;
        Waits::tell(lock_path_, deadline - now);
        auto until = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                            std::chrono::duration<double>(deadline - now));
        if (std::optional<bool> took = wait_in_queue(fd_, until)) {
          acquired_ = *took;
          return ended(acquired_);
        }
      }
      std::this_thread::sleep_for(std::chrono::duration<double>(POLL_INTERVAL));
    }
  }
}

void Locked::release_and_close() {
  if (fd_ < 0) return;
  if (acquired_) {
    try {
      release(fd_);
    } catch (const std::exception&) {
      // The close below drops the lock anyway.
    }
  }
  ::close(fd_);
  fd_ = -1;
  acquired_ = false;
}

bool Locked::remove_held() {
  if (!acquired_ || fd_ < 0) return false;
  if (!still_at_path(fd_, lock_path_)) return false;
  std::error_code ec;
  return fs::remove(lock_path_, ec) && !ec;
}

Locked::~Locked() { release_and_close(); }

// ---------------------------------------------------------------------------
// The waits of one command

namespace {

// The innermost scope, and what guards it: spans may wait on any thread.
std::mutex g_waits_mutex;
Waits* g_innermost = nullptr;

}  // namespace

Waits::Waits(std::optional<std::chrono::milliseconds> budget, OnWait on_wait) : on_wait_(std::move(on_wait)) {
  std::lock_guard<std::mutex> lock(g_waits_mutex);
  outer_ = g_innermost;
  if (budget) until_ = std::chrono::steady_clock::now() + *budget;
  if (outer_ && outer_->until_ && (!until_ || *outer_->until_ < *until_)) until_ = outer_->until_;
  if (!on_wait_ && outer_) on_wait_ = outer_->on_wait_;
  g_innermost = this;
}

Waits::~Waits() {
  std::lock_guard<std::mutex> lock(g_waits_mutex);
  if (g_innermost == this) g_innermost = outer_;
}

std::optional<std::pair<std::filesystem::path, double>> Waits::longest() const {
  std::lock_guard<std::mutex> lock(g_waits_mutex);
  return longest_;
}

void Waits::tell(const std::filesystem::path& lock_file, double seconds) {
  OnWait on_wait;
  {
    std::lock_guard<std::mutex> lock(g_waits_mutex);
    if (g_innermost) on_wait = g_innermost->on_wait_;
  }
  if (!on_wait) return;
  try {
    on_wait(lock_file, seconds);
  } catch (const std::exception&) {
    // Telling is no reason not to wait.
  }
}

void Waits::note(const std::filesystem::path& lock_file, double seconds) {
  std::lock_guard<std::mutex> lock(g_waits_mutex);
  if (!g_innermost) return;
  if (!g_innermost->longest_ || g_innermost->longest_->second < seconds) g_innermost->longest_ = {lock_file, seconds};
}

std::optional<std::pair<std::filesystem::path, double>> longest_wait() {
  std::lock_guard<std::mutex> lock(g_waits_mutex);
  return g_innermost ? g_innermost->longest_ : std::nullopt;
}

std::chrono::milliseconds wait_limit(std::chrono::milliseconds limit) {
  limit = deadline::clamp(limit);
  std::lock_guard<std::mutex> lock(g_waits_mutex);
  if (!g_innermost || !g_innermost->until_) return limit;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(*g_innermost->until_ - std::chrono::steady_clock::now());
  return std::clamp(left, std::chrono::milliseconds(0), limit);
}

double wait_limit_seconds(double limit_seconds) {
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::duration<double>(std::clamp(limit_seconds, 0.0, 1e7)));
  return std::chrono::duration<double>(wait_limit(limit)).count();
}

}  // namespace murvel::file_lock
