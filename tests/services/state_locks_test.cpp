// The loop state's read-change-write under its own lock, and lock files that
// are not files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "murvel/foundations/file_lock.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/services/ledger.hpp"
#include "murvel/services/ledger_chain.hpp"
#include "murvel/services/ledger_read.hpp"
#include "murvel/services/loop.hpp"
#include "services/ledger_fixtures.hpp"

using namespace murvel;
using namespace murvel::testing;
using namespace std::string_view_literals;

// A stop gate counting blocks while `loop advance` moves the stage: no
// advance is ever undone by a counter written from an older state.
TEST(StateLocks, GateCounterNeverUndoesAnAdvance) {
  LedgerRepo repo;
  loop::start(repo.root(), "race");
  pid_t gate = fork_alone();
  ASSERT_GE(gate, 0);
  if (gate == 0) {
    for (int i = 0; i < 400; ++i) loop::record_gate_block(repo.root(), "race", std::string("spec"));
    _exit(0);
  }
  const std::vector<std::string> stages{"implement", "review", "commit", "spec"};
  int lost = 0;
  for (int i = 0; i < 200; ++i) {
    const std::string& to = stages[i % stages.size()];
    loop::advance(repo.root(), "race", {.to = to});
    ::usleep(300);
    std::optional<Dict> now = loop::load(repo.root(), "race");
    ASSERT_TRUE(now);
    if (now->get_or_none("loop"sv) != Value(to)) ++lost;
  }
  int status = 0;
  ASSERT_EQ(waitpid(gate, &status, 0), gate);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(lost, 0);
}

TEST(StateLocks, AdvanceRefusesWhileTheStateIsLockedAndChangesNothing) {
  LedgerRepo repo;
  loop::start(repo.root(), "held");
  const std::string before = read_file(paths::loop_yaml(repo.root(), "held"));
  file_lock::Locked holder(paths::loop_yaml(repo.root(), "held"));
  ASSERT_TRUE(holder.acquired());
  pid_t child = fork_alone();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int rc = 3;
    try {
      loop::advance(repo.root(), "held", {.to = "review"});
    } catch (const loop::LoopError& error) {
      rc = std::string(error.what()).find("nothing changed, try again") != std::string::npos ? 0 : 2;
    }
    _exit(rc);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(read_file(paths::loop_yaml(repo.root(), "held")), before);
}

// A span queued on a lock file that its holder removes does not hold the lock
// at the same time as a span on the new file at that path.
TEST(StateLocks, RemovedLockFileIsNeverSplitBetweenOldAndNew) {
  TempDir dir;
  const stdfs::path data = dir.path() / "x.jsonl";
  auto holder = std::make_unique<file_lock::Locked>(data);
  ASSERT_TRUE(holder->acquired());
  pid_t waiter = fork_alone();
  ASSERT_GE(waiter, 0);
  if (waiter == 0) {
    file_lock::Locked span(data, 10);
    // The parent holds the new file's lock until the marker exists.
    const bool after = stdfs::exists(dir.path() / "released");
    _exit(span.acquired() && after ? 0 : 1);
  }
  // The child is queued on the old file.
  ASSERT_TRUE(wait_until([&] { return lock_waited_for(file_lock::lock_path(data)); }));
  ASSERT_TRUE(holder->remove_held());
  EXPECT_FALSE(stdfs::exists(file_lock::lock_path(data)));
  auto fresh = std::make_unique<file_lock::Locked>(data, 0);
  ASSERT_TRUE(fresh->acquired());
  holder.reset();  // wakes the child on the removed file
  // ... which queues again, on the file now at the path.
  EXPECT_TRUE(wait_until([&] { return lock_waited_for(file_lock::lock_path(data)); }));
  write_file(dir.path() / "released", "");
  fresh.reset();
  int status = 0;
  ASSERT_EQ(waitpid(waiter, &status, 0), waiter);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

namespace {

struct StateLocksCase {
  const char* name;
  std::function<void(const stdfs::path& lock, const stdfs::path& outside)> make;
  bool replaced;
};

}  // namespace

// A lock file that is a folder, a FIFO or a link never blocks a ledger for
// good: it is replaced; a folder with something in it is named, with what to do.
TEST(StateLocks, LockPathThatIsNotAFile) {
  const std::vector<StateLocksCase> cases{
      {"empty folder", [](const stdfs::path& l, const stdfs::path&) { stdfs::create_directories(l); }, true},
      {"fifo", [](const stdfs::path& l, const stdfs::path&) { ASSERT_EQ(::mkfifo(l.c_str(), 0644), 0); }, true},
      {"link", [](const stdfs::path& l, const stdfs::path& o) { stdfs::create_symlink(o, l); }, true},
      {"dangling link", [](const stdfs::path& l, const stdfs::path& o) { stdfs::create_symlink(o / "none", l); }, true},
      {"folder with a file",
       [](const stdfs::path& l, const stdfs::path&) {
         stdfs::create_directories(l);
         write_file(l / "keep", "mine");
       },
       false},
  };
  for (const StateLocksCase& c : cases) {
    SCOPED_TRACE(c.name);
    LedgerRepo repo;
    TempDir outside;
    write_file(outside.path() / "target", "untouched");
    const stdfs::path lock = file_lock::lock_path(repo.ledger("c1"));
    stdfs::create_directories(lock.parent_path());
    c.make(lock, outside.path() / "target");
    if (c.replaced) {
      ledger::append(repo.root(), "c1", "tool_event", Value(Dict{{"n", 1}}), {.agent = "me"});
      EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(lock)));
      EXPECT_EQ(ledger::read(repo.root(), "c1").size(), 1u);
    } else {
      try {
        ledger::append(repo.root(), "c1", "tool_event", Value(Dict{{"n", 1}}), {.agent = "me"});
        ADD_FAILURE() << "appended";
      } catch (const ledger::LedgerBusy& error) {
        const std::string what = error.what();
        EXPECT_NE(what.find("c1.jsonl.lock is a folder"), std::string::npos) << what;
        EXPECT_NE(what.find("remove it"), std::string::npos) << what;
        EXPECT_NE(what.find("nothing was recorded"), std::string::npos) << what;
      }
      EXPECT_EQ(read_file(lock / "keep"), "mine");
      EXPECT_FALSE(stdfs::exists(repo.ledger("c1")));
    }
    EXPECT_EQ(read_file(outside.path() / "target"), "untouched");
  }
}

// Processes that meet one odd lock path at once replace it once between them:
// never do two of them hold the lock at the same time, and none is refused.
TEST(StateLocks, OddLockPathReplacedByManyAtOnceIsHeldByOneAtATime) {
  const std::vector<std::pair<const char*, std::function<void(const stdfs::path&, const stdfs::path&)>>> kinds{
      {"fifo", [](const stdfs::path& l, const stdfs::path&) { ASSERT_EQ(::mkfifo(l.c_str(), 0644), 0); }},
      {"link", [](const stdfs::path& l, const stdfs::path& o) { stdfs::create_symlink(o, l); }},
      {"empty folder", [](const stdfs::path& l, const stdfs::path&) { stdfs::create_directories(l); }},
  };
  constexpr int kRounds = 25;
  constexpr int kProcesses = 6;
  for (const auto& [name, plant] : kinds) {
    SCOPED_TRACE(name);
    TempDir dir;
    TempDir outside;
    write_file(outside.path() / "target", "untouched");
    const stdfs::path data = dir.path() / "c1.jsonl";
    const stdfs::path held = dir.path() / "held";
    for (int round = 0; round < kRounds; ++round) {
      std::error_code ec;
      stdfs::remove(file_lock::lock_path(data), ec);
      plant(file_lock::lock_path(data), outside.path() / "target");
      int start[2];
      ASSERT_EQ(::pipe(start), 0);
      std::vector<pid_t> children;
      for (int i = 0; i < kProcesses; ++i) {
        pid_t pid = fork_alone();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
          ::close(start[1]);
          char c;
          (void)::read(start[0], &c, 1);  // all start together once the pipe closes
          file_lock::Locked span(data, 20);
          if (!span.acquired()) _exit(2);
          // Exclusive creation fails while another process holds the lock too.
          const int fd = ::open(held.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
          if (fd < 0) _exit(1);
          ::close(fd);
          ::usleep(1000);
          ::unlink(held.c_str());
          _exit(0);
        }
        children.push_back(pid);
      }
      ::close(start[0]);
      ::close(start[1]);
      for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "round " << round;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "round " << round << ": 1 = held twice, 2 = refused";
      }
      EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(file_lock::lock_path(data))));
    }
    EXPECT_EQ(read_file(outside.path() / "target"), "untouched");
  }
}

// Stop gates of several sessions that yield at once record the stage's yield
// once between them.
TEST(StateLocks, ConcurrentGatesRecordAYieldOnce) {
  constexpr int kRounds = 8;
  constexpr int kGates = 4;
  for (int round = 0; round < kRounds; ++round) {
    LedgerRepo repo;
    loop::start(repo.root(), "y1");
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> gates;
    for (int i = 0; i < kGates; ++i) {
      pid_t pid = fork_alone();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(start[1]);
        char c;
        (void)::read(start[0], &c, 1);
        loop::record_gate_yield(repo.root(), "y1", Value("review"), "s-" + std::to_string(i), "claude-code", {},
                                "cap reached");
        _exit(0);
      }
      gates.push_back(pid);
    }
    ::close(start[0]);
    ::close(start[1]);
    for (pid_t pid : gates) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    int yields = 0;
    for (const Value& record : ledger::read(repo.root(), "y1")) {
      const Value* data = record.get("data");
      if (data && data->is_dict() && data->as_dict().get_or_none("kind"sv) == Value("gate-yield")) ++yields;
    }
    EXPECT_EQ(yields, 1) << "round " << round;
    const Dict counter = loop::gate_counter(repo.root(), "y1");
    EXPECT_EQ(counter.get_or_none("yielded"sv), Value(true));
  }
}
