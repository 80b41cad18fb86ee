// Advisory, fail-open locking on a sidecar file: the writers of murvel's own
// files take turns through it (a change's ledger and its loop state, the
// attestation log, the syncs, the refreshes of the context cache, the skip
// marker and the local configuration).
//
// The lock is taken on a sidecar file next to the protected one (its full name
// plus ".lock"), never on the data file, so lock state can never damage data.
// If the lock cannot be taken within the timeout, or preparing it fails, the
// caller proceeds unlocked: the span reports this through `acquired()` and
// never throws for contention or I/O trouble, never logs and never waits past
// its deadline, preparing the lock included (a lock file that is not a file
// is replaced under a lock on its folder, which anyone may hold: a folder
// locked past the deadline leaves the span unlocked, its problem() naming
// what stands there, since no run holds that lock). After a first attempt fails it waits in the
// operating system's queue for the lock (a helper thread blocks there, so waiters are served as the lock is released
// instead of starving behind a busy holder); it polls every 50 ms only when that queue cannot be used.
//
// The waits of one command (a sync) can share one deadline and be told as
// they begin (Waits, wait_limit).
//
// The lock belongs to the open handle: two spans on one path exclude each
// other within one process too, and a span is not re-entrant.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace murvel::file_lock {

inline constexpr double POLL_INTERVAL = 0.05;   // seconds between two polled attempts
inline constexpr double DEFAULT_TIMEOUT = 5.0;  // seconds

// The sidecar of `path`: same directory, name + ".lock" (x.jsonl -> x.jsonl.lock).
// Throws cli::InvalidInput for a path without a final name component.
std::filesystem::path lock_path(const std::filesystem::path& path);

// One lock span. The constructor creates the sidecar's directory, opens the
// sidecar (created when missing, never truncated, never written) and waits for
// the exclusive lock until `timeout` seconds have passed; a timeout of zero or
// less makes exactly one attempt. The destructor releases (when held) and
// closes. Only lock_path()'s error escapes the constructor.
class Locked {
 public:
  explicit Locked(const std::filesystem::path& path, double timeout = DEFAULT_TIMEOUT);
  ~Locked();
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  // True when the lock is held; false when the span runs unlocked.
  bool acquired() const { return acquired_; }
  const std::filesystem::path& path() const { return lock_path_; }
  // Why the lock file could not be opened (a folder with something in it, a
  // FIFO that could not be replaced ...), or empty when it was opened (or
  // the span merely timed out).
  const std::string& problem() const { return problem_; }

  // Removes the lock file while the lock is held; returns true when it did.
  // Spans queued on it notice after they take it that the file they locked
  // is gone and start over on the path, so the lock is never split between
  // an old and a new file. Does nothing when the lock is not held.
  bool remove_held();

 private:
  bool take(double deadline);
  void release_and_close();

  std::filesystem::path lock_path_;
  int fd_ = -1;
  bool acquired_ = false;
  std::string problem_;
};

// ---------------------------------------------------------------------------
// The waits of one command

// The waits of one command for locks that other runs hold: they share one
// deadline, each is told as it begins, and each is noted. While a Waits
// lives, wait_limit() shortens a wait to what is left of that deadline; a
// span that finds its lock held and is about to wait for it calls `on_wait`
// first (the lock file, and the longest it will wait in seconds), on the
// thread that waits. Scopes nest: the inner one's deadline is the shorter of
// the two, a span tells the innermost `on_wait` there is, and its wait is
// noted in the innermost scope. A span's own timeout is not shortened: each
// caller asks wait_limit() for the waits it wants bounded.
class Waits {
 public:
  using OnWait = std::function<void(const std::filesystem::path& lock_file, double seconds)>;
  // `budget`: the time all the waits share, from now; none: only the time
  // budget (core/deadline) bounds them.
  explicit Waits(std::optional<std::chrono::milliseconds> budget = std::nullopt, OnWait on_wait = {});
  ~Waits();
  Waits(const Waits&) = delete;
  Waits& operator=(const Waits&) = delete;

  // The lock file of the longest wait that ended while this scope was the
  // innermost, and how long it lasted; none when no span waited.
  std::optional<std::pair<std::filesystem::path, double>> longest() const;

 private:
  friend class Locked;
  friend std::chrono::milliseconds wait_limit(std::chrono::milliseconds limit);
  friend std::optional<std::pair<std::filesystem::path, double>> longest_wait();
  // What a span tells and notes of its wait, to the innermost scope.
  static void tell(const std::filesystem::path& lock_file, double seconds);
  static void note(const std::filesystem::path& lock_file, double seconds);

  Waits* outer_;
  std::optional<std::chrono::steady_clock::time_point> until_;
  OnWait on_wait_;
  std::optional<std::pair<std::filesystem::path, double>> longest_;
};

// The lock file of the longest wait noted in the innermost Waits, and how
// long it lasted; none outside one, or when no span waited.
std::optional<std::pair<std::filesystem::path, double>> longest_wait();

// `limit`, shortened to the time budget (core/deadline) and to what is left
// of the innermost Waits's shared deadline (0 when it is spent).
std::chrono::milliseconds wait_limit(std::chrono::milliseconds limit);
double wait_limit_seconds(double limit_seconds);

// Runs `block(acquired)` inside a span; the block runs whether or not the lock
// was taken. An exception of the block reaches the caller after the release.
template <class Block>
decltype(auto) locked(const std::filesystem::path& path, double timeout, Block&& block) {
  Locked span(path, timeout);
  return std::forward<Block>(block)(span.acquired());
}

template <class Block>
decltype(auto) locked(const std::filesystem::path& path, Block&& block) {
  return locked(path, DEFAULT_TIMEOUT, std::forward<Block>(block));
}

}  // namespace murvel::file_lock
