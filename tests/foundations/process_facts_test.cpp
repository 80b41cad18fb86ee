#include "murvel/foundations/process_facts.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "support/testing.hpp"

namespace process_facts = murvel::process_facts;

namespace {

// A child of this process that sleeps under the name `name` until it is
// killed; gone (killed and reaped) when this goes.
class NamedSleeper {
 public:
  explicit NamedSleeper(const char* name) {
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe");
    pid_ = murvel::testing::fork_alone();
    if (pid_ == 0) {
      ::prctl(PR_SET_NAME, name, 0, 0, 0);
      const char c = 'x';
      if (::write(ready[1], &c, 1) != 1) _exit(1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    const bool named = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    if (!named) throw std::runtime_error("the child did not start");
  }
  ~NamedSleeper() { end(); }
  NamedSleeper(const NamedSleeper&) = delete;
  NamedSleeper& operator=(const NamedSleeper&) = delete;
  std::string pid() const { return std::to_string(pid_); }
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace

// A process's name may hold blanks and parentheses: the fields after it are
// read in their places all the same.
TEST(ProcessFacts, ProcStatReadsPastAnyName) {
  NamedSleeper child("a) b (c");
  std::optional<process_facts::ProcStat> stat = process_facts::proc_stat(child.pid());
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->comm, "a) b (c");
  EXPECT_EQ(stat->parent, static_cast<long>(::getpid()));
  EXPECT_TRUE(process_facts::all_digits(stat->start)) << stat->start;
  EXPECT_EQ(process_facts::process_start(child.pid()), stat->start);
  EXPECT_FALSE(process_facts::proc_stat("1x"));
  EXPECT_FALSE(process_facts::proc_stat(""));
}

TEST(ProcessFacts, GitProcessStateTellsOnlyAGitThatStillRuns) {
  EXPECT_EQ(process_facts::git_process_state("not a pid"), process_facts::GitProcess::Unknown);
  EXPECT_EQ(process_facts::git_process_state(std::to_string(::getpid()) + " 1"), process_facts::GitProcess::Ended);
  EXPECT_EQ(process_facts::git_process_state("999999999 1"), process_facts::GitProcess::Ended);
}

// A git named by its pid and start runs until it ends; its pid with another
// start names another process.
TEST(ProcessFacts, ARunningGitRunsUntilItEnds) {
  NamedSleeper git("git");
  const std::string owner = git.pid() + " " + process_facts::process_start(git.pid()).value_or("?");
  EXPECT_EQ(process_facts::git_process_state(owner), process_facts::GitProcess::Running);
  EXPECT_EQ(process_facts::git_process_state(git.pid() + " 1"), process_facts::GitProcess::Ended);
  git.end();
  EXPECT_EQ(process_facts::git_process_state(owner), process_facts::GitProcess::Ended);
}
