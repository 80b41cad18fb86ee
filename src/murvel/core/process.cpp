/*
 * Runs a child program with redirected standard streams and reports its output and how it ended. A
 * run settles the program path, environment and arguments first, then opens the descriptors,
 * spawns the child and closes the child's ends. One poll loop feeds input and collects output
 * until the parent's ends are closed, and only then is the child reaped. A timeout covers both the
 * loop and the reaping, and kills the child's process group.
 */
#include "murvel/core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

extern char** environ;

namespace murvel::process {

namespace {

// An end holding -1 is not open.
struct Pipe {
  int read = -1;
  int write = -1;
};

// Resetting to -1 makes a repeated close harmless and tells the poll loop in run that this stream
// is finished.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Owns every descriptor of one run so that an exception closes them all.
struct Fds {
  Pipe out, err, in;
  int devnull_in = -1, devnull_err = -1;
  ~Fds() {
    for (int* fd : {&out.read, &out.write, &err.read, &err.write, &in.read, &in.write, &devnull_in, &devnull_err})
      close_fd(*fd);
  }
};

// What posix_spawn does in the child before the program starts.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    check(::posix_spawn_file_actions_init(&actions));
    // A destructor does not run for an object whose constructor throws, so the actions initialised
    // above have to be released here.
    if (int err = ::posix_spawnattr_init(&attr); err != 0) {
      ::posix_spawn_file_actions_destroy(&actions);
      throw std::system_error(err, std::generic_category(), "posix_spawn");
    }
  }
  ~SpawnSetup() {
    ::posix_spawnattr_destroy(&attr);
    ::posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // The duplicate does not carry close-on-exec, so it survives into the program while the
  // O_CLOEXEC original disappears there.
  void dup2(int from, int to) { check(::posix_spawn_file_actions_adddup2(&actions, from, to)); }
  // Takes effect in the child before the program is executed, so a relative program path with a
  // slash resolves against this directory.
  void chdir(const char* dir) { check(::posix_spawn_file_actions_addchdir_np(&actions, dir)); }
  void signals(bool own_group) {
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    check(::posix_spawnattr_setsigmask(&attr, &none));
    check(::posix_spawnattr_setsigdefault(&attr, &defaults));
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_group) {
      // Group 0 makes the child leader of a new group whose id is its own pid, which is why a
      // timeout can signal -pid.
      check(::posix_spawnattr_setpgroup(&attr, 0));
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    check(::posix_spawnattr_setflags(&attr, flags));
  }

 private:
  // The posix_spawn functions return the error number instead of setting errno.
  static void check(int err) {
    if (err != 0) throw std::system_error(err, std::generic_category(), "posix_spawn");
  }
};

Pipe make_pipe() {
  int fds[2];
  // O_CLOEXEC is set in the same call that creates the pipe, so a program started by another
  // thread at that moment cannot inherit an end and hold the pipe open.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  return {fds[0], fds[1]};
}

std::string joined(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

std::optional<std::string> getenv_str(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  // Directories can pass the X_OK test too, so the regular-file check is needed to rule them out.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A name containing a slash is taken as a path and never searched for; otherwise the first
// executable match in list order wins.
std::optional<std::string> search_path(const std::string& name, const std::string& path_var) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    return is_executable_file(name) ? std::optional<std::string>(name) : std::nullopt;
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t colon = path_var.find(':', start);
    std::string dir = path_var.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // An empty entry stands for the current directory: "/bin::/usr/bin" tries /bin, then ".", then
    // /usr/bin.
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

// Filtering applies to inherited entries only. A name in env_set therefore reaches the child even
// if it is also in env_unset or starts with MURVEL_, and dropping the inherited entry first avoids
// passing the name twice.
std::vector<std::string> child_environment(const Options& options) {
  std::vector<std::string> env;
  auto dropped = [&](std::string_view entry) {
    std::string_view key = entry.substr(0, entry.find('='));
    if (!options.pass_murvel_env && key.rfind("MURVEL_", 0) == 0) return true;
    for (const auto& name : options.env_unset)
      if (key == name) return true;
    for (const auto& kv : options.env_set)
      if (key == kv.first) return true;
    return false;
  };
  for (char** e = environ; e && *e; ++e) {
    if (!dropped(*e)) env.emplace_back(*e);
  }
  for (const auto& [key, value] : options.env_set) env.push_back(key + "=" + value);
  return env;
}

// Writes to a pipe whose reader may be gone without letting SIGPIPE end this
// process: the signal is blocked in this thread and a pending one consumed.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t n = ::write(fd, data, size);
  // The calls below may overwrite errno, and run needs the value from write to tell a retry from a
  // reader that has gone.
  int saved = errno;
  if (n < 0 && errno == EPIPE) {
    // With a zero timeout the wait returns at once if no signal is pending. The signal must be
    // consumed before the old mask comes back, or it would be delivered at that point.
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved;
  return n;
}

using SteadyClock = std::chrono::steady_clock;

// Timeout for poll: -1 waits without limit, 0 means the deadline has passed. The cast drops
// fractions, so 2.7 ms left becomes 2 and returns 3, while 0.4 ms left already counts as expired.
int remaining_ms(const std::optional<SteadyClock::time_point>& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - SteadyClock::now()).count();
  if (left <= 0) return 0;
  // The cap keeps the value within int; after such a long wait the loop simply polls again.
  return static_cast<int>(std::min<long long>(left + 1, 1 << 30));
}

// A negative pid signals the whole group, so descendants still in it die with the child. The child
// is reaped before the throw so that no zombie stays behind.
[[noreturn]] void kill_and_throw(pid_t pid, bool own_group, const std::vector<std::string>& argv,
                                 std::chrono::milliseconds timeout) {
  ::kill(own_group ? -pid : pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  double secs = static_cast<double>(timeout.count()) / 1000.0;
  char buf[64];
  // %g drops trailing zeros: 1500 ms reads "1.5" and 2000 ms reads "2".
  std::snprintf(buf, sizeof buf, "%g", secs);
  throw TimeoutError("command timed out after " + std::string(buf) + " seconds: " + joined(argv));
}

}  // namespace

std::optional<std::string> which(const std::string& name) {
  return search_path(name, getenv_str("PATH").value_or("/usr/local/bin:/usr/bin:/bin"));
}

Result run(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty() || argv[0].empty()) throw StartError("cannot start a program: no program given");

  // The program is looked up on the PATH the child will see.
  std::string path_var = getenv_str("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  // Same precedence as child_environment: a PATH in env_set beats its removal through env_unset.
  for (const auto& name : options.env_unset)
    if (name == "PATH") path_var = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& [key, value] : options.env_set)
    if (key == "PATH") path_var = value;
  std::string program = argv[0];
  // posix_spawn does not search the PATH itself, so a bare name is resolved here.
  if (program.find('/') == std::string::npos) {
    auto found = search_path(program, path_var);
    if (!found) throw StartError("cannot start " + program + ": No such file or directory");
    program = *found;
  }

  // Everything the child needs is built first: posix_spawn starts it without
  // copying this process's memory (which fork would, page by page, at a cost
  // that grows with our size), and reports a program or directory that cannot
  // be used as its error.
  std::vector<std::string> env_strings = child_environment(options);
  // These pointers refer into env_strings, which must stay alive and unchanged until the spawn;
  // the closing null marks the end of the array.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // The child sees argv[0] as the caller wrote it; the resolved path is used only to find the
  // program.
  std::vector<std::string> arg_strings(argv);
  std::vector<char*> args;
  for (auto& s : arg_strings) args.push_back(s.data());
  args.push_back(nullptr);
  const char* cwd = options.cwd ? options.cwd->c_str() : nullptr;

  Fds fds;
  fds.out = make_pipe();
  if (options.input) {
    fds.in = make_pipe();
  } else {
    fds.devnull_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fds.devnull_in < 0) throw std::system_error(errno, std::generic_category(), "/dev/null");
  }
  if (options.stderr_mode == Stderr::Capture) {
    fds.err = make_pipe();
  } else if (options.stderr_mode == Stderr::Discard) {
    fds.devnull_err = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fds.devnull_err < 0) throw std::system_error(errno, std::generic_category(), "/dev/null");
  }
  // Only a run with a deadline gets its own process group: the whole group is
  // what the timeout kills, while other runs stay in the terminal's group and
  // receive an interrupt together with us.
  const bool own_group = options.timeout.has_value();

  const int child_in = options.input ? fds.in.read : fds.devnull_in;
  const int child_out = fds.out.write;
  int child_err = -1;
  switch (options.stderr_mode) {
    case Stderr::Capture:
      child_err = fds.err.write;
      break;
    case Stderr::Discard:
      child_err = fds.devnull_err;
      break;
    case Stderr::Merge:
      // Sharing the stdout pipe keeps both streams in the order they were written, and all of it
      // arrives as stdout.
      child_err = fds.out.write;
      break;
    case Stderr::Inherit:
      child_err = STDERR_FILENO;
      break;
  }

  SpawnSetup setup;
  setup.dup2(child_in, STDIN_FILENO);
  setup.dup2(child_out, STDOUT_FILENO);
  if (child_err != STDERR_FILENO) setup.dup2(child_err, STDERR_FILENO);
  if (cwd) setup.chdir(cwd);
  // The child starts with no signal blocked and SIGPIPE at its default,
  // whatever a parent changed.
  setup.signals(own_group);

  pid_t pid = -1;
  const int spawn_errno = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, args.data(), envp.data());
  if (spawn_errno != 0) {
    // ENOENT and ENOTDIR can be caused by the program or by the working directory, so the
    // directory is tested before the message names it.
    std::string what = cwd && (spawn_errno == ENOENT || spawn_errno == ENOTDIR) && !std::filesystem::is_directory(cwd)
                           ? "cannot start " + argv[0] + " in " + *options.cwd
                           : "cannot start " + argv[0];
    throw StartError(what + ": " + std::strerror(spawn_errno));
  }
  if (own_group) ::setpgid(pid, pid);  // also from here, so kill(-pid) cannot race the child

  // The child's ends belong to the child now.
  close_fd(fds.out.write);
  // A write end kept open here would stop the reads from ever seeing end of file, and a kept read
  // end would hide that the child stopped reading its input.
  close_fd(fds.err.write);
  close_fd(fds.in.read);
  close_fd(fds.devnull_in);
  close_fd(fds.devnull_err);

  std::optional<SteadyClock::time_point> deadline;
  if (options.timeout) deadline = SteadyClock::now() + *options.timeout;

  Result result;
  std::string_view input = options.input ? std::string_view(*options.input) : std::string_view();
  std::size_t input_pos = 0;
  // Empty input is closed at once, so the child reads end of file. Otherwise the pipe is
  // non-blocking: a child that fills its output pipe before reading its input would leave both
  // sides waiting if this write could block.
  if (fds.in.write >= 0) {
    if (input.empty()) close_fd(fds.in.write);
    else ::fcntl(fds.in.write, F_SETFL, ::fcntl(fds.in.write, F_GETFL) | O_NONBLOCK);
  }

  char buf[65536];
  // The loop ends when the pipes close, not when the child exits, so a descendant that still holds
  // stdout keeps it going.
  while (fds.out.read >= 0 || fds.err.read >= 0 || fds.in.write >= 0) {
    pollfd pfds[3];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (fds.out.read >= 0) {
      idx_out = n;
      pfds[n++] = {fds.out.read, POLLIN, 0};
    }
    if (fds.err.read >= 0) {
      idx_err = n;
      pfds[n++] = {fds.err.read, POLLIN, 0};
    }
    if (fds.in.write >= 0) {
      idx_in = n;
      pfds[n++] = {fds.in.write, POLLOUT, 0};
    }
    int wait_ms = remaining_ms(deadline);
    // Tested on each round before polling, so a child that writes without pause cannot outlast the
    // deadline.
    if (deadline && wait_ms == 0) kill_and_throw(pid, own_group, argv, *options.timeout);
    int ready = ::poll(pfds, static_cast<nfds_t>(n), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::kill(own_group ? -pid : pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      throw std::system_error(err, std::generic_category(), "poll");
    }
    if (ready == 0) continue;  // the deadline check above ends the run
    auto drain = [&](int idx, int& fd, std::string& sink) {
      // A hang-up can arrive with data still in the pipe, so it leads to a read as well; the end
      // is closed only once read returns 0 or a lasting error.
      if (idx < 0 || !(pfds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got_bytes = ::read(fd, buf, sizeof buf);
      if (got_bytes > 0) sink.append(buf, static_cast<std::size_t>(got_bytes));
      else if (got_bytes == 0 || (errno != EINTR && errno != EAGAIN)) close_fd(fd);
    };
    if (options.on_stdout) {
      // The callback gets pieces of at most 65536 bytes cut wherever a read ended, so a line or a
      // UTF-8 character may be split between calls. result.out stays empty in this mode.
      std::string chunk;
      drain(idx_out, fds.out.read, chunk);
      if (!chunk.empty()) options.on_stdout(chunk);
    } else {
      drain(idx_out, fds.out.read, result.out);
    }
    drain(idx_err, fds.err.read, result.err);
    if (idx_in >= 0 && (pfds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t wrote = write_no_sigpipe(fds.in.write, input.data() + input_pos, input.size() - input_pos);
      if (wrote > 0) {
        // A write may be partial: if 65536 of 100000 bytes are taken, the next round offers the
        // remaining 34464. Closing after the last byte gives the child its end of file.
        input_pos += static_cast<std::size_t>(wrote);
        if (input_pos == input.size()) close_fd(fds.in.write);
      } else if (wrote < 0 && errno != EINTR && errno != EAGAIN) {
        close_fd(fds.in.write);  // the child stopped reading; what it did read stands
      }
    }
  }

  int status = 0;
  if (!deadline) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  } else {
    // The pipes are closed but the child may still run: wait for it within
    // the deadline, polling at growing intervals.
    long sleep_us = 500;
    for (;;) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) break;
      if (r < 0 && errno != EINTR) break;
      if (remaining_ms(deadline) == 0) kill_and_throw(pid, own_group, argv, *options.timeout);
      timespec ts{0, sleep_us * 1000};
      ::nanosleep(&ts, nullptr);
      // The pauses last 0.5, 1, 2, 4, 8 and 16 ms, then stay at 20 ms.
      sleep_us = std::min(sleep_us * 2, 20000L);
    }
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // The -1 marks death by signal, with the number in result.signal, since an exit status lies
    // within 0 to 255.
    result.exit_code = -1;
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace murvel::process
