// `murvel loop watch` on a pseudo-terminal: it draws, redraws when a ledger
// changes, and gives the terminal back as it found it on q and on Ctrl-C.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "murvel/core/value.hpp"
#include "murvel/services/ledger_chain.hpp"
#include "support/testing.hpp"

using murvel::testing::GitRepo;
using murvel::testing::PseudoTerminal;

namespace {

// Runs the shipped binary as a child on its own pseudo-terminal and plays the user at the other
// end. The child gets the slave side as its controlling terminal and standard streams, while the
// test reads and types on the master side. Output accumulates for the whole life of a watch, so
// checks are counts over everything drawn so far, not over the current screen. The terminal's mode
// is compared before, during and after the run.
const std::string kTitle = "in-flight changes";

class Watch {
 public:
  Watch(const PseudoTerminal& pty, const std::filesystem::path& cwd) : master_(pty.master()) {
    pid_ = fork();
    if (pid_ == 0) {
      // Only a session leader without a controlling terminal can acquire one, so setsid comes
      // before TIOCSCTTY. With it, the terminal can deliver its signals to the child.
      setsid();
      ioctl(pty.slave(), TIOCSCTTY, 0);
      dup2(pty.slave(), 0);
      dup2(pty.slave(), 1);
      dup2(pty.slave(), 2);
      if (chdir(cwd.c_str()) != 0) _exit(126);
      execl(MURVEL_BINARY, MURVEL_BINARY, "loop", "watch", "--interval", "0.05", static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit skips the exit handlers and the stdio buffers that the
      // child inherited from the test process through fork.
      _exit(127);
    }
  }
  // Ends a child that a failed assertion left running. Once wait_exit has reaped it, the pid may
  // belong to another process, so it isn't signalled again.
  ~Watch() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Reads the terminal until `text` has appeared `times` times in all output
  // so far (or a generous deadline passes).
  bool wait_for(const std::string& text, int times = 1) {
    auto deadline = std::chrono::steady_clock::now() + murvel::testing::EVENT_BOUND;
    while (count(text) < times) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // Waits 100 ms at most, so a silent child still lets the loop get back to the deadline
      // check.
      pollfd pfd{master_, POLLIN, 0};
      if (poll(&pfd, 1, 100) > 0) {
        char buf[4096];
        ssize_t n = read(master_, buf, sizeof buf);
        if (n > 0) output_.append(buf, static_cast<std::size_t>(n));
      }
    }
    return true;
  }
  int count(const std::string& text) const {
    int n = 0;
    for (auto pos = output_.find(text); pos != std::string::npos; pos = output_.find(text, pos + 1)) ++n;
    return n;
  }
  void type(const std::string& keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // Gives the exit code, or the negated signal number if a signal ended the child: SIGKILL gives
  // -9. An expected 0 therefore also rules out death by Ctrl-C's signal.
  int wait_exit() {
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  const std::string& output() const { return output_; }

 private:
  int master_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string output_;
};

bool canonical_with_echo(int fd) {
  termios t{};
  tcgetattr(fd, &t);
  return (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
}

}  // namespace

TEST(LoopWatch, DrawsRedrawsAndRestoresTheTerminal) {
  GitRepo repo;
  murvel::ledger::append(repo.root(), "fix-login", "milestone", murvel::Value(murvel::Dict{{"kind", "spec-approved"}}),
                         {.agent = "claude-code", .session_id = "0123456789abcdef"});
  // The byte 3 is what a terminal sends for Ctrl-C. Each ending gets a new terminal, so the mode
  // left by the first can't affect the second.
  for (const char* ending : {"q", "\x03"}) {
    PseudoTerminal pty;
    ASSERT_TRUE(canonical_with_echo(pty.slave()));
    Watch watch(pty, repo.root());
    ASSERT_TRUE(watch.wait_for("q to quit")) << watch.output();
    EXPECT_TRUE(watch.wait_for("fix-login"));
    EXPECT_TRUE(watch.wait_for("0123456789ab")) << watch.output();
    EXPECT_EQ(watch.count("0123456789abc"), 0);      // session cut to 12 characters
    EXPECT_FALSE(canonical_with_echo(pty.slave()));  // keys are read one by one, unechoed

    // Earlier titles stay in the collected output, so a redraw shows only as a count above this
    // one.
    int draws = watch.count(kTitle);
    murvel::ledger::append(repo.root(), "fix-login", "milestone", murvel::Value(murvel::Dict{{"kind", "tests-run"}}),
                           {.agent = "claude-code", .session_id = "0123456789abcdef"});
    EXPECT_TRUE(watch.wait_for(kTitle, draws + 1)) << watch.output();
    EXPECT_TRUE(watch.wait_for("tests-run"));

    watch.type(ending);
    EXPECT_EQ(watch.wait_exit(), 0) << "ending " << (ending[0] == 'q' ? "q" : "Ctrl-C");
    EXPECT_TRUE(canonical_with_echo(pty.slave())) << "terminal restored after " << (ending[0] == 'q' ? "q" : "Ctrl-C");
  }
}
