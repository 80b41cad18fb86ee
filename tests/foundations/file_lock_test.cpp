#include "murvel/foundations/file_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/testing.hpp"

namespace stdfs = std::filesystem;

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

class Dir {
 public:
  Dir() {
    std::string tmpl = (stdfs::temp_directory_path() / "file_lock-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~Dir() {
    std::error_code ec;
    stdfs::remove_all(path_, ec);
  }
  const stdfs::path& path() const { return path_; }

 private:
  stdfs::path path_;
};

// A child process that takes the lock through its own span, reports whether it
// got it through a pipe, holds it for `hold` seconds and exits with 0 when it
// held the lock, 1 otherwise.
struct Child {
  pid_t pid = -1;
  int ready = -1;
  bool acquired = false;

  static Child spawn(const stdfs::path& path, double timeout, double hold) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_t pid = murvel::testing::fork_alone();
    if (pid == 0) {
      close(fds[0]);
      bool got;
      {
        murvel::file_lock::Locked span(path, timeout);
        got = span.acquired();
        char c = got ? '1' : '0';
        if (write(fds[1], &c, 1) != 1) _exit(3);
        std::this_thread::sleep_for(std::chrono::duration<double>(hold));
      }
      _exit(got ? 0 : 1);
    }
    close(fds[1]);
    Child child;
    child.pid = pid;
    child.ready = fds[0];
    char c = 0;
    if (read(fds[0], &c, 1) != 1) throw std::runtime_error("child did not report");
    child.acquired = c == '1';
    return child;
  }

  // Ends a holder that would otherwise hold the lock for its whole `hold`.
  void stop() { ::kill(pid, SIGKILL); }

  int wait() {
    int status = 0;
    waitpid(pid, &status, 0);
    close(ready);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

}  // namespace

TEST(FileLock, LockPathExtendsTheFullName) {
  EXPECT_EQ(murvel::file_lock::lock_path("d/x.jsonl"), stdfs::path("d/x.jsonl.lock"));
  EXPECT_EQ(murvel::file_lock::lock_path("/a/b.c.jsonl"), stdfs::path("/a/b.c.jsonl.lock"));
  EXPECT_EQ(murvel::file_lock::lock_path("plain"), stdfs::path("plain.lock"));
  EXPECT_THROW(murvel::file_lock::lock_path("d/"), std::invalid_argument);
  EXPECT_THROW(murvel::file_lock::lock_path(""), std::invalid_argument);
}

TEST(FileLock, UncontendedSpanCreatesDirectoryAndEmptySidecar) {
  Dir dir;
  const auto data = dir.path() / "d" / "x.jsonl";
  bool ran = murvel::file_lock::locked(data, [](bool acquired) {
    EXPECT_TRUE(acquired);
    return true;
  });
  EXPECT_TRUE(ran);
  const auto sidecar = dir.path() / "d" / "x.jsonl.lock";
  ASSERT_TRUE(stdfs::is_regular_file(sidecar));
  EXPECT_EQ(stdfs::file_size(sidecar), 0u);
  EXPECT_FALSE(stdfs::exists(data));  // the protected file is never touched
}

TEST(FileLock, SidecarIsNeverTruncated) {
  Dir dir;
  const auto sidecar = dir.path() / "x.jsonl.lock";
  std::ofstream(sidecar) << "keep";
  {
    murvel::file_lock::Locked span(dir.path() / "x.jsonl");
    EXPECT_TRUE(span.acquired());
  }
  EXPECT_EQ(stdfs::file_size(sidecar), 4u);
}

TEST(FileLock, AnotherProcessHoldingTheLockMakesTheSpanGiveUpAfterItsTimeout) {
  Dir dir;
  const auto data = dir.path() / "x.jsonl";
  // The holder keeps the lock until it is stopped, so a slow or loaded
  // machine cannot turn this into a race.
  Child holder = Child::spawn(data, 0, 600);
  ASSERT_TRUE(holder.acquired);

  const double start = now();
  bool block_ran = false;
  murvel::file_lock::locked(data, 0.3, [&](bool acquired) {
    EXPECT_FALSE(acquired);
    block_ran = true;
  });
  const double waited = now() - start;
  EXPECT_TRUE(block_ran);
  EXPECT_GE(waited, 0.3);
  EXPECT_LT(waited, 30);  // gave up on its own: the holder never lets go
  holder.stop();
  holder.wait();
}

TEST(FileLock, ProcessesExcludeEachOtherBothWays) {
  Dir dir;
  const auto data = dir.path() / "x.jsonl";
  murvel::file_lock::Locked span(data, 0);
  ASSERT_TRUE(span.acquired());
  Child contender = Child::spawn(data, 0.2, 0);
  EXPECT_FALSE(contender.acquired);
  EXPECT_EQ(contender.wait(), 1);
}

TEST(FileLock, WaitingSpanTakesTheLockOnceTheHolderReleases) {
  Dir dir;
  const auto data = dir.path() / "x.jsonl";
  Child holder = Child::spawn(data, 0, 0.3);
  ASSERT_TRUE(holder.acquired);
  murvel::file_lock::Locked span(data);  // default timeout, far longer than the hold
  EXPECT_TRUE(span.acquired());
  EXPECT_EQ(holder.wait(), 0);
}

TEST(FileLock, ZeroTimeoutMakesOneAttempt) {
  Dir dir;
  const auto data = dir.path() / "x.jsonl";
  Child holder = Child::spawn(data, 0, 600);
  ASSERT_TRUE(holder.acquired);
  const double start = now();
  murvel::file_lock::Locked span(data, 0);
  EXPECT_FALSE(span.acquired());
  EXPECT_LT(now() - start, murvel::file_lock::DEFAULT_TIMEOUT);  // did not wait like a default span
  holder.stop();
  holder.wait();
}

TEST(FileLock, BlockErrorReleasesTheLockAndReachesTheCaller) {
  Dir dir;
  const auto data = dir.path() / "x.jsonl";
  EXPECT_THROW(murvel::file_lock::locked(data, [](bool) { throw std::runtime_error("boom"); }), std::runtime_error);
  Child next = Child::spawn(data, 0, 0);
  EXPECT_TRUE(next.acquired);
  next.wait();
}

TEST(FileLock, UnpreparableLockRunsUnlockedWithoutWaiting) {
  Dir dir;
  std::ofstream(dir.path() / "file") << "x";
  const double start = now();
  // The sidecar's directory would have to live under a regular file.
  murvel::file_lock::Locked under_file(dir.path() / "file" / "sub" / "x.jsonl", 120.0);
  EXPECT_FALSE(under_file.acquired());
  // A directory with something in it in the sidecar's place (an empty one
  // is replaced by a lock file).
  stdfs::create_directories(dir.path() / "y.jsonl.lock");
  std::ofstream(dir.path() / "y.jsonl.lock" / "kept") << "x";
  murvel::file_lock::Locked dir_in_place(dir.path() / "y.jsonl", 120.0);
  EXPECT_FALSE(dir_in_place.acquired());
  EXPECT_LT(now() - start, 60);  // neither waited out its timeout
}

TEST(FileLock, NestedSpanOnTheSamePathIsNotReentrant) {
  Dir dir;
  const auto data = dir.path() / "x.jsonl";
  murvel::file_lock::Locked outer(data);
  ASSERT_TRUE(outer.acquired());
  {
    // One attempt: a waiting span would leave its waiter thread blocked on
    // the outer lock, and the contender below is forked only once this
    // process has no other thread.
    murvel::file_lock::Locked inner(data, 0);
    EXPECT_FALSE(inner.acquired());
  }
  // Closing the inner handle must not drop the outer lock.
  Child contender = Child::spawn(data, 0, 0);
  EXPECT_FALSE(contender.acquired);
  contender.wait();
}

// The waits of one command share one deadline: an inner scope never outlasts
// an outer one, and a spent deadline leaves no wait at all.
TEST(FileLockWaits, WaitsShareOneDeadline) {
  using std::chrono::milliseconds;
  EXPECT_EQ(murvel::file_lock::wait_limit(milliseconds(5000)), milliseconds(5000));  // no scope: as asked
  {
    murvel::file_lock::Waits outer(milliseconds(60000));
    EXPECT_LE(murvel::file_lock::wait_limit(milliseconds(5000)), milliseconds(5000));
    EXPECT_GT(murvel::file_lock::wait_limit(milliseconds(90000)), milliseconds(0));
    EXPECT_LE(murvel::file_lock::wait_limit(milliseconds(90000)), milliseconds(60000));
    {
      murvel::file_lock::Waits spent(milliseconds(0));
      EXPECT_EQ(murvel::file_lock::wait_limit(milliseconds(5000)), milliseconds(0));
      EXPECT_EQ(murvel::file_lock::wait_limit_seconds(5.0), 0.0);
    }
    murvel::file_lock::Waits longer(milliseconds(600000));  // bounded by the outer one
    EXPECT_LE(murvel::file_lock::wait_limit(milliseconds(900000)), milliseconds(60000));
  }
  EXPECT_EQ(murvel::file_lock::wait_limit(milliseconds(5000)), milliseconds(5000));
}

// A span that finds its lock held tells the scope what it waits for before
// it waits, and its wait is noted; one that makes a single attempt waits for
// nothing and tells nothing.
TEST(FileLockWaits, ASpanThatWaitsSaysSoAndIsNoted) {
  Dir dir;
  const auto data = dir.path() / "x.jsonl";
  Child holder = Child::spawn(data, 0, 600);
  ASSERT_TRUE(holder.acquired);
  std::vector<std::pair<stdfs::path, double>> told;
  murvel::file_lock::Waits waits(std::nullopt,
                                 [&](const stdfs::path& lock, double seconds) { told.emplace_back(lock, seconds); });
  { murvel::file_lock::Locked once(data, 0); }
  EXPECT_TRUE(told.empty());
  EXPECT_FALSE(waits.longest());
  {
    murvel::file_lock::Locked span(data, 0.3);
    EXPECT_FALSE(span.acquired());
  }
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].first, murvel::file_lock::lock_path(data));
  EXPECT_GT(told[0].second, 0.0);
  EXPECT_LE(told[0].second, 0.3);
  ASSERT_TRUE(waits.longest());
  EXPECT_EQ(waits.longest()->first, murvel::file_lock::lock_path(data));
  EXPECT_GE(waits.longest()->second, 0.25);
  EXPECT_EQ(murvel::file_lock::longest_wait(), waits.longest());
  holder.stop();
  holder.wait();
}

// A FIFO where the lock file belongs, and a lock on its folder that another
// process keeps: the span cannot replace it, and says what stands there
// instead of passing for a lock another run holds.
TEST(FileLock, AnOddLockFileThatCannotBeReplacedIsNamed) {
  Dir dir;
  const auto data = dir.path() / "x.jsonl";
  const auto sidecar = murvel::file_lock::lock_path(data);
  ASSERT_EQ(::mkfifo(sidecar.c_str(), 0644), 0);
  const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  ASSERT_EQ(::flock(folder, LOCK_EX | LOCK_NB), 0);
  {
    murvel::file_lock::Locked span(data, 0.2);
    EXPECT_FALSE(span.acquired());
    EXPECT_NE(span.problem().find("is a FIFO, not a lock file"), std::string::npos) << span.problem();
  }
  EXPECT_EQ(stdfs::status(sidecar).type(), stdfs::file_type::fifo);  // nothing replaced without the folder lock
  ::close(folder);
  murvel::file_lock::Locked span(data, 0.2);
  EXPECT_TRUE(span.acquired()) << span.problem();
  EXPECT_EQ(stdfs::symlink_status(sidecar).type(), stdfs::file_type::regular);
}
