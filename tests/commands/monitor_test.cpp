// The live impact watcher driven through a pseudo-terminal, and its state.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "murvel/commands/monitor.hpp"
#include "support/testing.hpp"

namespace {

using murvel::testing::GitRepo;
using murvel::testing::PseudoTerminal;
using Clock = std::chrono::steady_clock;

// Processor time (user + system) a live process has used so far, in ms;
// -1 when it cannot be read.
long long cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}

TEST(MonitorState, RecordsEachFileOnceAndResets) {
  murvel::commands::monitor::MonitorState state;
  EXPECT_FALSE(state.dirty());
  EXPECT_TRUE(state.record("a.py"));
  EXPECT_FALSE(state.record("a.py"));
  EXPECT_TRUE(state.dirty());
  EXPECT_EQ(state.take_snapshot(), std::vector<std::string>{"a.py"});
  EXPECT_FALSE(state.dirty());
  state.reset();
  EXPECT_TRUE(state.dirty());
  EXPECT_TRUE(state.take_snapshot().empty());
}

TEST(MonitorState, EventsOutsideTheViewAreDropped) {
  GitRepo repo;
  repo.write(".gitignore", "build/\n*.log\n");
  murvel::impact_index::ElementIndex elements;
  murvel::impact_index::RuleIndex rules;
  murvel::commands::monitor::MonitorState state;
  auto ignore = murvel::commands::monitor::load_gitignore(repo.root());
  for (const std::string& p :
       {std::string("/elsewhere/x.py"), (repo.root() / ".git/index").string(),
        (repo.root() / ".murvel/.platform/murvelmap.yaml").string(), (repo.root() / "build/out.o").string(),
        (repo.root() / "a.log").string(), (repo.root() / "src/a.py").string()}) {
    murvel::commands::monitor::detail::handle_event(p, repo.root(), elements, rules, state, ignore);
  }
  EXPECT_EQ(state.take_snapshot(), std::vector<std::string>{"src/a.py"});
}

class LiveWatcher : public ::testing::Test {
 protected:
  GitRepo repo;
  PseudoTerminal pty;
  std::string seen;

  // Reads from the terminal until `needle` shows up after `from`; false after 30 s.
  bool wait_for(const std::string& needle, std::size_t from = 0) {
    auto deadline = Clock::now() + murvel::testing::EVENT_BOUND;
    while (seen.find(needle, from) == std::string::npos) {
      if (Clock::now() > deadline) return false;
      pollfd fd{pty.master(), POLLIN, 0};
      if (poll(&fd, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = read(pty.master(), buf, sizeof buf);
      if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  void type(const std::string& keys) {
    ASSERT_EQ(write(pty.master(), keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // `murvel state impact --live` with `extra` on the terminal.
  pid_t start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {MURVEL_BINARY, "state", "impact", "--live"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      setsid();
      ioctl(pty.slave(), TIOCSCTTY, 0);
      dup2(pty.slave(), 0);
      dup2(pty.slave(), 1);
      dup2(pty.slave(), 2);
      if (chdir(repo.root().c_str()) != 0) _exit(99);
      execv(argv[0], argv.data());
      _exit(98);
    }
    return pid;
  }
};

TEST_F(LiveWatcher, RedrawsResetsAndStopsCleanly) {
  repo.write(".murvel/.platform/murvelmap.yaml", "architecture.api: [src/api/]\n");
  repo.write(".murvel/.platform/murvelrules.yaml", "checks: {}\n");
  repo.write("README", "x\n");
  repo.commit_all();
  termios before{};
  ASSERT_EQ(tcgetattr(pty.slave(), &before), 0);

  pid_t pid = start();
  ASSERT_GE(pid, 0);
  ASSERT_TRUE(wait_for("Press Ctrl+C to stop, 'r' to reset.")) << seen;
  EXPECT_NE(seen.find("1 files tracked across map"), std::string::npos);
  EXPECT_NE(seen.find("Rules loaded from murvelrules"), std::string::npos);
  // The redraw after a file change names the file and its element; the
  // screen may arrive in several reads, so wait for each part of it.
  std::size_t mark = seen.size();
  auto changed = Clock::now();
  repo.write("src/api/server.py", "print(1)\n");
  ASSERT_TRUE(wait_for("src/api/server.py", mark)) << seen;
  auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - changed).count();
  std::cout << "redraw latency after a file change: " << latency << " ms (debounce 500 ms)\n";
  RecordProperty("redraw_latency_ms", static_cast<int>(latency));
  EXPECT_TRUE(wait_for("architecture.api", mark)) << seen;

  // The terminal is in cbreak mode while watching: 'r' arrives without Enter.
  termios during{};
  ASSERT_EQ(tcgetattr(pty.slave(), &during), 0);
  EXPECT_EQ(during.c_lflag & ICANON, 0u);
  mark = seen.size();
  type("r");
  ASSERT_TRUE(wait_for("No changes yet", mark)) << seen;

  mark = seen.size();
  type("\x03");
  ASSERT_TRUE(wait_for("Stopped.", mark)) << seen;
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  termios after{};
  ASSERT_EQ(tcgetattr(pty.slave(), &after), 0);
  EXPECT_EQ(after.c_lflag & (ICANON | ECHO), before.c_lflag & (ICANON | ECHO));
}

TEST_F(LiveWatcher, ZeroDebounceWaitsForChangesInsteadOfSpinning) {
  repo.write(".murvel/.platform/murvelmap.yaml", "architecture.api: [src/api/]\n");
  repo.write("README", "x\n");
  repo.commit_all();
  pid_t pid = start({"--debounce", "0"});
  ASSERT_GE(pid, 0);
  ASSERT_TRUE(wait_for("Press Ctrl+C to stop, 'r' to reset.")) << seen;
  // Changes and keys are still answered at once.
  std::size_t mark = seen.size();
  repo.write("src/api/server.py", "print(1)\n");
  ASSERT_TRUE(wait_for("architecture.api", mark)) << seen;
  mark = seen.size();
  type("r");
  ASSERT_TRUE(wait_for("No changes yet", mark)) << seen;
  // Idle for a second: a spinning loop burns it on the processor. Only the
  // idle second is measured, so a slow start (a sanitizer build, a loaded
  // runner) does not count against it.
  const long long cpu_before = cpu_ms(pid);
  const auto idle_started = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long long cpu = cpu_ms(pid) - cpu_before;
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - idle_started).count();
  ASSERT_GE(cpu_before, 0);
  std::cout << "--debounce 0: " << cpu << " ms of processor time in " << wall << " idle ms\n";
  mark = seen.size();
  type("\x03");
  ASSERT_TRUE(wait_for("Stopped.", mark)) << seen;
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_LT(cpu * 4, wall);
}

}  // namespace
