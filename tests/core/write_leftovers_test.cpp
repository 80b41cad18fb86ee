// A writer killed inside fs::write_atomic leaves no temporary file behind,
// and temporaries that older writers left are removed by the next writer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "murvel/core/fs.hpp"
#include "support/testing.hpp"

using namespace murvel;
using murvel::testing::TempDir;
namespace stdfs = std::filesystem;

namespace {

std::vector<std::string> leftovers_in(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.find(".tmp-") != std::string::npos) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void leftovers_age(const stdfs::path& file, int seconds) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = std::time(nullptr) - seconds;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

pid_t leftovers_dead_pid() {
  pid_t pid = ::fork();
  if (pid == 0) _exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

}  // namespace

TEST(WriteLeftovers, AWriterKilledMidWriteLeavesNothing) {
  TempDir dir;
  const stdfs::path target = dir.path() / "log.jsonl";
  murvel::testing::write_file(target, "old\n");
  for (int round = 0; round < 3; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = murvel::testing::fork_alone();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      fs::write_atomic(target, [&](const std::function<void(std::string_view)>& put) {
        put(std::string(1 << 20, 'x'));
        (void)::write(ready[1], "r", 1);
        for (;;) ::pause();
      });
      _exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(leftovers_in(dir.path()), std::vector<std::string>{}) << "round " << round;
    EXPECT_EQ(murvel::testing::read_file(target), "old\n");
  }
}

TEST(WriteLeftovers, StaleTemporariesOfTheTargetAreRemovedByTheNextWriter) {
  TempDir dir;
  const stdfs::path target = dir.path() / "state.yaml";
  const std::string dead = std::to_string(leftovers_dead_pid());
  struct Entry {
    std::string name;
    int age;
    bool stays;
  };
  const std::vector<Entry> entries{
      {".state.yaml.tmp-" + dead + "-abcDEF", 120, false},                       // its writer is gone
      {".state.yaml.tmp-Ab12cd", 3600, false},                                   // the older naming, long untouched
      {".state.yaml.tmp-" + dead + "-young1", 0, true},                          // too young to judge
      {".state.yaml.tmp-Zz99zz", 0, true},                                       // the older naming, just written
      {".state.yaml.tmp-" + std::to_string(::getpid()) + "-mine00", 120, true},  // a live writer's
      {".other.yaml.tmp-" + dead + "-abcDEF", 120, true},                        // another file's
      {".state.yaml.tmp-notours-at-all", 3600, true},                            // not murvel's naming
  };
  for (const Entry& e : entries) {
    murvel::testing::write_file(dir.path() / e.name, "partial");
    leftovers_age(dir.path() / e.name, e.age);
  }
  fs::write_atomic(target, "new\n");
  EXPECT_EQ(murvel::testing::read_file(target), "new\n");
  for (const Entry& e : entries) EXPECT_EQ(stdfs::exists(dir.path() / e.name), e.stays) << e.name;
}

// A folder whose files are each written once (the attestation archive): the
// temporaries killed writers left for any of its files go with the next
// sweep, by the same rule.
TEST(WriteLeftovers, AFolderSweepRemovesStaleTemporariesOfAnyFile) {
  TempDir dir;
  const std::string dead = std::to_string(leftovers_dead_pid());
  struct Entry {
    std::string name;
    int age;
    bool stays;
  };
  const std::vector<Entry> entries{
      {".abc123.yaml.tmp-" + dead + "-abcDEF", 120, false},                       // its writer is gone
      {".def456.ledger.jsonl.tmp-Ab12cd", 3600, false},                           // the older naming, long untouched
      {".abc123.yaml.tmp-" + dead + "-young1", 0, true},                          // too young to judge
      {".abc123.yaml.tmp-" + std::to_string(::getpid()) + "-mine00", 120, true},  // a live writer's
      {"abc123.yaml", 3600, true},                                                // a file itself
      {".tmp-" + dead + "-abcDEF", 3600, true},                                   // no file's name before it
      {".abc123.yaml.tmp-notours-at-all", 3600, true},                            // not murvel's naming
  };
  for (const Entry& e : entries) {
    murvel::testing::write_file(dir.path() / e.name, "partial");
    leftovers_age(dir.path() / e.name, e.age);
  }
  // Limited to some names, the others stay.
  EXPECT_EQ(
      fs::remove_stale_temporaries_in(dir.path(), [](std::string_view name) { return name == "def456.ledger.jsonl"; }),
      1u);
  EXPECT_TRUE(stdfs::exists(dir.path() / (".abc123.yaml.tmp-" + dead + "-abcDEF")));
  EXPECT_EQ(fs::remove_stale_temporaries_in(dir.path()), 1u);
  for (const Entry& e : entries) EXPECT_EQ(stdfs::exists(dir.path() / e.name), e.stays) << e.name;
  EXPECT_EQ(fs::remove_stale_temporaries_in(dir.path() / "missing"), 0u);
}
