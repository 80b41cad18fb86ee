// Shared test fixtures: temporary directories, a scrubbed environment, real git
// repositories and a runner for the built murvel binary.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "murvel/core/process.hpp"

#include "murvel/core/value.hpp"

namespace murvel::testing {

namespace stdfs = std::filesystem;

// How long a test waits for something it needs (a file appearing, a line
// printed, a request arriving) before it calls it lost, and how long a
// program it runs (git, murvel, a hook script) may take before it is called
// hung and killed. Both lie far past what a machine loaded several times over
// takes, and are spent only when the thing never comes; a test waits for the
// event itself, never for a fixed time in its stead.
inline constexpr std::chrono::seconds EVENT_BOUND{120};
inline constexpr std::chrono::seconds PROGRAM_BOUND{300};

// Checks `done` every few milliseconds until it holds or `bound` has passed;
// says whether it held.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds bound = EVENT_BOUND);

// Whether some process is blocked waiting to lock `file` (a lock queued
// behind another, as /proc/locks lists it).
bool lock_waited_for(const stdfs::path& file);

// A fresh directory under the system temp dir, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const stdfs::path& path() const { return path_; }
  stdfs::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  stdfs::path path_;
};

// A fresh folder (0700) that no other user can write, nor any folder on its
// way from /: made in the home folder this test program started with (HOME
// then, else the user's home in the password database), never under the
// system's temporary folder, which everyone can write, nor in the folder the
// tests run in, which can be anywhere. Throws when that home is open to other
// users. Removed on destruction.
class PrivateDir {
 public:
  PrivateDir();
  ~PrivateDir();
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  const stdfs::path& path() const { return path_; }

 private:
  stdfs::path path_;
};

void write_file(const stdfs::path& path, const std::string& content);
std::string read_file(const stdfs::path& path);

// Sets an environment variable for the lifetime of the object (nullopt unsets).
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Makes `dir` the working directory for the lifetime of the object.
class ScopedCwd {
 public:
  explicit ScopedCwd(const stdfs::path& dir) : old_(stdfs::current_path()) { stdfs::current_path(dir); }
  ~ScopedCwd() { stdfs::current_path(old_); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  stdfs::path old_;
};

// fork() for a child that goes on running this program's code instead of
// exec'ing another. Waits (up to `limit`) until this process has no thread
// but the calling one: a thread caught inside the allocator when the process
// forks leaves its lock held for ever in the child (the sanitizers' allocator
// takes no lock around fork), and the child then hangs at its first
// allocation. Lingering threads here are helpers that end on their own, such
// as a lock waiter whose span gave up. Throws when they do not end in time.
pid_t fork_alone(std::chrono::milliseconds limit = std::chrono::seconds(30));

// A pseudo-terminal pair; both ends are closed on destruction. Throws when the
// system cannot provide one.
class PseudoTerminal {
 public:
  PseudoTerminal();
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;
  int slave() const { return slave_; }
  int master() const { return master_; }

 private:
  int master_ = -1;
  int slave_ = -1;
};

// Environment variables that change murvel's or git's behaviour; tests unset them.
const std::vector<std::string>& scrubbed_env_vars();

// A temporary HOME plus a git repository (with user.name/email configured) in
// it; while alive, HOME, XDG_* and GIT_* point at the sandbox and agent/murvel
// variables are unset in this process.
class GitRepo {
 public:
  GitRepo();
  ~GitRepo();
  const stdfs::path& root() const { return root_; }
  const stdfs::path& home() const { return home_; }
  // Runs git in the repository; throws on a non-zero exit unless allowed.
  std::string git(const std::vector<std::string>& args, bool allow_fail = false) const;
  void write(const std::string& rel, const std::string& content) const;
  std::string read(const std::string& rel) const;
  bool exists(const std::string& rel) const;
  void commit_all(const std::string& message = "commit") const;

 private:
  TempDir dir_;
  stdfs::path home_, root_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

struct RunOptions {
  std::optional<stdfs::path> cwd;
  std::optional<std::string> input;
  std::map<std::string, std::string> env;  // extra variables for the child
  int timeout_ms = static_cast<int>(std::chrono::milliseconds(PROGRAM_BOUND).count());
  // The build with crash points armed (MURVEL_TEST_CRASH_AFTER obeyed).
  bool crash_points = false;
};

// Runs the built murvel binary with the process environment plus `env`.
process::Result run_murvel(const std::vector<std::string>& args, const RunOptions& options = {});

// The built murvel binary started in the background, its output going to
// files, for tests that signal it while it runs. A process still running
// when the object goes away is killed.
class SpawnedMurvel {
 public:
  SpawnedMurvel(const std::vector<std::string>& args, const RunOptions& options = {});
  ~SpawnedMurvel();
  SpawnedMurvel(const SpawnedMurvel&) = delete;
  SpawnedMurvel& operator=(const SpawnedMurvel&) = delete;
  void signal(int sig) const;
  // What it has printed so far: standard output, then standard error.
  std::string output() const;
  // Waits (up to `bound`) until what it printed holds `text`; says whether
  // it did.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds bound = EVENT_BOUND) const;
  // Waits for the end: the exit code (-1 and the signal when killed by one)
  // and both outputs.
  process::Result wait();

 private:
  TempDir dir_;
  int pid_ = -1;
  std::optional<process::Result> result_;
};

// One turn of a terminal dialogue: wait until the output since the previous
// turn shows `expect`, then type `reply` (a newline is added).
struct Turn {
  std::string expect;
  std::string reply;
};
struct TerminalResult {
  int exit_code = -1;      // -1 when ended by a signal
  int signal = 0;          // the signal that ended murvel, if one did
  std::string output;      // everything the terminal showed, CR removed
  bool completed = false;  // every expected text appeared
};
// Runs murvel on a new pseudo-terminal (standard input, output and error)
// and plays the dialogue; `options.input` is ignored. A text that never
// appears, or a murvel still running at the deadline (options.timeout_ms),
// ends the run: murvel's process group is killed, completed is false and
// the output says why.
TerminalResult run_murvel_in_terminal(const std::vector<std::string>& args, const std::vector<Turn>& dialogue,
                                      const RunOptions& options = {});

// A value's exact form for strict comparisons: every scalar tagged with its
// kind and dict keys in their stored order, so EXPECT_EQ(typed(a), typed(b))
// fails where Value's loose equality would pass (1 == true == 1.0, key order).
std::string typed(const Value& v);

}  // namespace murvel::testing
