/*
 * Gives tests their surroundings: temporary folders, changed environment variables, a git
 * repository with a home of its own, and ways to run the murvel binary. A GitRepo alters this
 * process's environment, and the runners pass that environment on, so a run started while the
 * repository lives sees its HOME and git settings. The binary can be run to its end, started in
 * the background with its output in files, or driven through a pseudo-terminal by a dialogue.
 * Folders, variables and background processes are undone by destructors, so a test that throws
 * leaves none of them behind.
 */
#include "support/testing.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace murvel::testing {

// Polls every 5 ms. The condition is asked once more at the deadline, so one that came true during
// the last sleep still counts, and even a bound of zero asks it.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Tells whether some process is blocked on a lock of this file, by finding its device and inode in
// /proc/locks. A lock that is merely held does not count, nor does a missing file.
bool lock_waited_for(const stdfs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  // Each line: "<n>: [-> ]<kind> <mode> <type> <pid> <major>:<minor>:<inode> <start> <end>";
  // "->" marks a lock that waits for another.
  char id[64];
  // The kernel prints the device numbers in hexadecimal and the inode in decimal: major 8, minor
  // 17, inode 42 become "08:11:42".
  std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, arrow, kind, mode, type, pid, where;
    if (fields >> number >> arrow && arrow == "->" && fields >> kind >> mode >> type >> pid >> where && where == id)
      return true;
  }
  return false;
}

TempDir::TempDir() {
  std::string tmpl = (stdfs::temp_directory_path() / "murvel-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  // Links are resolved so that the path equals what a program reports as its working folder, even
  // if the temporary folder is reached through a link.
  path_ = stdfs::canonical(tmpl);
}

TempDir::~TempDir() {
  // The error code form does not throw for files that cannot be removed, which in a destructor
  // would end the program.
  std::error_code ec;
  stdfs::remove_all(path_, ec);
}

namespace {

// HOME as this program found it, read before main(): a GitRepo replaces it
// with a folder under the system's temporary folder while it lives.
const std::string start_home = [] {
  const char* home = std::getenv("HOME");
  return std::string(home && *home == '/' ? home : "");
}();

// The home folder PrivateDir works in, as a path without links.
stdfs::path private_base() {
  std::string home = start_home;
  if (home.empty())
    if (const passwd* entry = ::getpwuid(::geteuid()); entry && entry->pw_dir && *entry->pw_dir == '/')
      home = entry->pw_dir;
  if (home.empty()) throw std::runtime_error("no home folder for private test folders (HOME is not set)");
  const stdfs::path real = stdfs::canonical(home);
  // The same rule the product keeps for its private folders: every folder
  // from / down owned by root or this user, and writable by neither group nor
  // others.
  auto check = [&](const stdfs::path& at) {
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid()) ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      throw std::runtime_error("private test folders need a home no other user can write: " + at.string() +
                               " (on the way to " + real.string() + ") is not such a folder");
  };
  stdfs::path at = "/";
  check(at);
  // Walks down from the root: for /home/u it checks /, /home and /home/u in turn, and the first
  // folder that breaks the rule throws.
  for (const stdfs::path& part : real.relative_path()) check(at /= part);
  return real;
}

}  // namespace

PrivateDir::PrivateDir() {
  const stdfs::path base = private_base();
  std::string tmpl = (base / ".murvel-test-private-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed in " + base.string());
  // The base is already free of links, so the new path needs no resolving.
  path_ = tmpl;
}

PrivateDir::~PrivateDir() {
  std::error_code ec;
  stdfs::remove_all(path_, ec);
}

void write_file(const stdfs::path& path, const std::string& content) {
  // Missing parent folders are created; an existing file is replaced.
  if (path.has_parent_path()) stdfs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  // An empty file sets the fail bit on `ss`, which is not checked, so the result is simply an
  // empty string.
  ss << in.rdbuf();
  return ss.str();
}

// nullopt removes the variable, whereas an empty string sets it to empty. The old value is copied
// first, because setenv may invalidate the pointer getenv returned. Two objects for one variable
// must end in reverse order, or the outer value is not restored.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) setenv(name_.c_str(), value->c_str(), 1);
  else unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_) setenv(name_.c_str(), old_->c_str(), 1);
  else unsetenv(name_.c_str());
}

// Forks only once the caller is the sole thread, waiting up to `limit` for the others to end. The
// child gets a copy of the calling thread alone, so a lock held by another thread would stay
// locked in it for good. Like fork, it returns in both processes, and -1 when the fork fails.
pid_t fork_alone(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::error_code ec;
    std::size_t threads = 0;
    for (auto it = stdfs::directory_iterator("/proc/self/task", ec); !ec && it != stdfs::directory_iterator();
         it.increment(ec))
      ++threads;
    if (ec) throw std::runtime_error("cannot count this process's threads: " + ec.message());
    // /proc/self/task has one entry per thread, the caller's included.
    if (threads == 1) break;
    if (std::chrono::steady_clock::now() >= deadline)
      throw std::runtime_error(std::to_string(threads - 1) + " other thread(s) still running: not forking");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return fork();
}

PseudoTerminal::PseudoTerminal() {
  // O_NOCTTY keeps the terminal from becoming this process's controlling one.
  master_ = posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    // The destructor does not run when a constructor throws, so what is open is closed here.
    if (master_ >= 0) close(master_);
    throw std::runtime_error("no pseudo-terminal available");
  }
  slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
  if (slave_ < 0) {
    close(master_);
    throw std::runtime_error("cannot open the pseudo-terminal's slave end");
  }
}

PseudoTerminal::~PseudoTerminal() {
  close(slave_);
  close(master_);
}

const std::vector<std::string>& scrubbed_env_vars() {
  static const std::vector<std::string> vars = {"MURVEL_API_KEY",
                                                "MURVEL_API_URL",
                                                "MURVEL_DEBUG",
                                                "MURVEL_NO_VERIFY",
                                                "SKIP_ATTESTATION",
                                                "MURVEL_SESSION_ID",
                                                "MURVEL_AGENT",
                                                "MURVEL_LOOP_SESSION_ID",
                                                "MURVEL_PROJECT_ID",
                                                "AGENT_SESSION_ID",
                                                "CLAUDE_CODE_SESSION_ID",
                                                "CLAUDECODE",
                                                "CLAUDE_CODE_ENTRYPOINT",
                                                "CLAUDE_CODE",
                                                "CODEX_THREAD_ID",
                                                "CODEX_CLI_SESSION",
                                                "CODEX_HOME",
                                                "GEMINI_TELEMETRY_OUTFILE",
                                                "GEMINI_API_KEY",
                                                "GEMINI_CLI",
                                                "CURSOR_TRACE_ID",
                                                "CURSOR_AGENT",
                                                "GIT_AUTHOR_NAME",
                                                "GIT_AUTHOR_EMAIL",
                                                "GIT_COMMITTER_NAME",
                                                "GIT_COMMITTER_EMAIL",
                                                "GIT_DIR",
                                                "GIT_WORK_TREE",
                                                "GIT_INDEX_FILE",
                                                "XDG_CONFIG_HOME",
                                                "XDG_DATA_HOME",
                                                "XDG_CACHE_HOME",
                                                "XDG_STATE_HOME",
                                                "NO_COLOR",
                                                "SSL_CERT_FILE"};
  return vars;
}

GitRepo::GitRepo() {
  home_ = dir_.path() / "home";
  root_ = dir_.path() / "repo";
  stdfs::create_directories(home_);
  stdfs::create_directories(root_);
  // Each variable is changed by one object only, since the names set below are not in the scrubbed
  // list, so the order in which env_ is destroyed does not matter.
  for (const auto& var : scrubbed_env_vars()) env_.push_back(std::make_unique<ScopedEnv>(var, std::nullopt));
  env_.push_back(std::make_unique<ScopedEnv>("HOME", home_.string()));
  env_.push_back(std::make_unique<ScopedEnv>("GIT_CONFIG_NOSYSTEM", "1"));
  env_.push_back(std::make_unique<ScopedEnv>("GIT_CONFIG_GLOBAL", (home_ / ".gitconfig").string()));
  // The environment is in place before the first git command, so none of them reads the user's own
  // configuration.
  git({"init", "-q", "-b", "main"});
  git({"config", "user.name", "Test User"});
  git({"config", "user.email", "test@example.com"});
  git({"config", "commit.gpgsign", "false"});
}

GitRepo::~GitRepo() = default;

// Returns standard output, even of a failed command when allow_fail is set; otherwise a failure
// throws with git's error text.
std::string GitRepo::git(const std::vector<std::string>& args, bool allow_fail) const {
  std::vector<std::string> argv = {"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  process::Options opts;
  opts.pass_murvel_env = true;  // the test environment reaches murvel as a user's would
  opts.cwd = root_.string();
  opts.timeout = PROGRAM_BOUND;
  auto res = process::run(argv, opts);
  if (!res.ok() && !allow_fail) throw std::runtime_error("git failed: " + res.err);
  return res.out;
}

void GitRepo::write(const std::string& rel, const std::string& content) const { write_file(root_ / rel, content); }
std::string GitRepo::read(const std::string& rel) const { return read_file(root_ / rel); }
bool GitRepo::exists(const std::string& rel) const { return stdfs::exists(root_ / rel); }

// Throws when there is nothing to commit, because git then exits with an error.
void GitRepo::commit_all(const std::string& message) const {
  git({"add", "-A"});
  git({"commit", "-q", "--no-verify", "-m", message});
}

// Runs the binary to its end, or until the time limit. Without options.input the program gets
// empty input.
process::Result run_murvel(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv = {options.crash_points ? MURVEL_CRASH_TEST_BINARY : MURVEL_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  process::Options opts;
  opts.pass_murvel_env = true;  // the test environment reaches murvel as a user's would
  if (options.cwd) opts.cwd = options.cwd->string();
  opts.input = options.input.value_or("");
  opts.timeout = std::chrono::milliseconds(options.timeout_ms);
  for (const auto& [k, v] : options.env) opts.env_set.emplace_back(k, v);
  return process::run(argv, opts);
}

namespace {

// The built murvel binary's command line and environment (this process's,
// with `options.env` laid over it), ready for exec: built whole before any
// fork, so a child has nothing left to allocate.
struct MurvelExec {
  MurvelExec(const std::vector<std::string>& args, const RunOptions& options) : args_{MURVEL_BINARY} {
    args_.insert(args_.end(), args.begin(), args.end());
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      // A variable that options.env also names is left out, so it appears once: with A=1 here and
      // A set to 2 there, the child gets only A=2.
      if (!options.env.count(entry.substr(0, entry.find('=')))) env_.push_back(entry);
    }
    for (const auto& [k, v] : options.env) env_.push_back(k + "=" + v);
    // Pointers are taken only after both lists are complete, as a growing vector moves its
    // strings. For the same reason the object cannot be copied: the copy's pointers would lead
    // into the original.
    for (auto& a : args_) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  MurvelExec(const MurvelExec&) = delete;
  MurvelExec& operator=(const MurvelExec&) = delete;

 private:
  std::vector<std::string> args_, env_;

 public:
  std::vector<char*> argv, envp;
};

}  // namespace

// Output goes to files rather than pipes, so the program never blocks on a reader and output() can
// look at it while it runs.
SpawnedMurvel::SpawnedMurvel(const std::vector<std::string>& args, const RunOptions& options) {
  MurvelExec exec(args, options);
  const std::string out = (dir_.path() / "out").string(), err = (dir_.path() / "err").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Actions run in the order they were added, so the output files are opened before the folder
  // changes.
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exec.argv[0], &actions, nullptr, exec.argv.data(), exec.envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself instead of setting errno.
  if (rc != 0) throw std::runtime_error("cannot start murvel");
  pid_ = pid;
}

SpawnedMurvel::~SpawnedMurvel() {
  // With a result the process has been reaped and its number may belong to another one, so neither
  // this nor signal() sends anything then.
  if (!result_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

void SpawnedMurvel::signal(int sig) const {
  if (!result_) ::kill(pid_, sig);
}

// Rereads both files from the start, standard output first, so the text does not show how the two
// were interleaved.
std::string SpawnedMurvel::output() const {
  std::string out;
  for (const char* name : {"out", "err"}) {
    std::ifstream in(dir_.path() / name, std::ios::binary);
    out.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

bool SpawnedMurvel::wait_for_output(const std::string& text, std::chrono::milliseconds bound) const {
  return wait_until([&] { return output().find(text) != std::string::npos; }, bound);
}

// The first call reaps the process and stores the result; later calls return the stored one, since
// a process can be waited for only once.
process::Result SpawnedMurvel::wait() {
  if (!result_) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    process::Result r;
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    r.out = read_file(dir_.path() / "out");
    r.err = read_file(dir_.path() / "err");
    result_ = std::move(r);
  }
  return *result_;
}

// Plays a dialogue with murvel on a terminal: for each turn it reads until the expected text
// appears, then types the reply. It goes on reading until the process has ended or the deadline,
// which covers the whole run, has passed. `completed` tells that the dialogue was played and the
// process ended in time, not that the exit code was 0.
TerminalResult run_murvel_in_terminal(const std::vector<std::string>& args, const std::vector<Turn>& dialogue,
                                      const RunOptions& options) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) throw std::runtime_error("no pseudo-terminal");
  // Copied at once, as ptsname returns a buffer that a later call overwrites.
  const std::string slave_name = ptsname(master);
  // Between fork and exec the child of this threaded process calls nothing
  // that allocates.
  MurvelExec exec(args, options);
  const char* cwd = options.cwd ? options.cwd->c_str() : nullptr;

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    setsid();  // a session and process group of its own, the terminal its controlling one
    // Opened without O_NOCTTY by a session leader that has no terminal, so it becomes the
    // controlling one.
    int slave = open(slave_name.c_str(), O_RDWR);
    if (slave < 0) _exit(127);
    for (int fd = 0; fd <= 2; ++fd)
      if (dup2(slave, fd) < 0) _exit(127);
    if (slave > 2) close(slave);
    if (cwd && chdir(cwd) != 0) _exit(127);
    execve(exec.argv[0], exec.argv.data(), exec.envp.data());
    // _exit skips the exit handlers and the buffered output the child inherited from the parent.
    _exit(127);
  }

  TerminalResult result;
  std::string seen;  // output not yet matched
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeout_ms);
  auto read_some = [&]() -> bool {  // false at end of output or deadline
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{master, POLLIN, 0};
    // Waits 200 ms at most, so the caller regains control to check whether the process has ended;
    // a wait without data still returns true.
    int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 200)));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) return true;
    char buf[4096];
    ssize_t n = read(master, buf, sizeof buf);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;  // EIO once no process holds the terminal open
    for (ssize_t i = 0; i < n; ++i)
      if (buf[i] != '\r') {
        seen.push_back(buf[i]);
        result.output.push_back(buf[i]);
      }
    return true;
  };
  bool ok = true;
  for (const auto& turn : dialogue) {
    std::size_t at;
    while ((at = seen.find(turn.expect)) == std::string::npos) {
      if (!read_some()) {
        ok = false;
        result.output += "\n[test: \"" + turn.expect + "\" never appeared]\n";
        break;
      }
    }
    if (!ok) break;
    // Everything up to the end of the match is used up: "Name? Age?" with "Name?" expected leaves
    // " Age?", so one prompt cannot satisfy two turns.
    seen.erase(0, at + turn.expect.size());
    std::string line = turn.reply + "\n";
    if (write(master, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ok = false;
  }
  // The rest of the output, until murvel has ended and nothing more comes,
  // or the deadline: the terminal stays drained, so murvel never blocks on a
  // full terminal while it is waited for. A process that outlives the
  // deadline (waiting for an answer the dialogue does not give) is killed
  // with its process group, never waited for without end.
  int status = 0;
  bool ended = false, drained = false;
  while (!(ended && drained)) {
    if (!ended) {
      pid_t r = waitpid(pid, &status, WNOHANG);
      // WNOHANG gives 0 while the process runs. An error other than EINTR means there is nothing
      // left to wait for.
      ended = r == pid || (r < 0 && errno != EINTR);
    }
    if (!drained) {
      const std::size_t before = result.output.size();
      // The end of the output, or murvel ended and quiet (a stray child
      // may still hold the terminal open).
      drained = !read_some() || (ended && result.output.size() == before);
    } else if (!ended) {
      // Reached when the terminal is finished but the process is not; the deadline also makes
      // read_some return false, so this check ends the loop then.
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (!ended) {
    ok = false;
    std::string state;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::getline(stat, state);
    result.output += "\n[test: murvel still running at the deadline, killed; /proc stat: " + state + "]\n";
    kill(-pid, SIGKILL);  // its own group, from setsid
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  close(master);
  result.completed = ok;
  // -1 stands for a process that did not exit by itself; one killed above reports SIGKILL in
  // `signal`.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return result;
}

// Writes a value with the type name of each leaf, so values that print alike but differ in type
// give different texts. Lists and dictionaries are walked recursively, and dictionary keys get
// their types as well.
std::string typed(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::List: {
      std::string out = "[";
      // `out` is longer than its opening bracket once an item has been added, so the comma comes
      // before every item but the first, and an empty list gives "[]".
      for (const Value& item : v.as_list()) out += (out.size() > 1 ? ", " : "") + typed(item);
      return out + "]";
    }
    case Value::Kind::Dict: {
      std::string out = "{";
      for (const auto& [k, item] : v.as_dict()) out += (out.size() > 1 ? ", " : "") + typed(k) + ": " + typed(item);
      return out + "}";
    }
    default:
      return std::string(v.type_name()) + ":" + v.repr();
  }
}

}  // namespace murvel::testing
