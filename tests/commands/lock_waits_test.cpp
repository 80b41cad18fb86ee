// Waits on locks end, and a change's ledger moves only under its lock: through
// the real binary, real git and the installed hooks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "commands/gate_fixtures.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/foundations/file_lock.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/services/ledger_chain.hpp"
#include "murvel/services/loop.hpp"

using murvel::testing::GateRepo;
using murvel::testing::ToolPath;
namespace stdfs = std::filesystem;
namespace paths = murvel::paths;

namespace {

bool waits_has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// The records of a ledger file, a JSON object a line.
murvel::List waits_records(const stdfs::path& file) {
  murvel::List out;
  for (const std::string& line : murvel::text::splitlines(murvel::testing::read_file(file)))
    if (!murvel::text::strip(line).empty()) out.push_back(murvel::json::parse(line));
  return out;
}

// Holds an exclusive lock on a folder for as long as it lives, as any
// process of the user's may.
class FolderLock {
 public:
  explicit FolderLock(const stdfs::path& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) != 0) throw std::runtime_error("cannot lock " + dir.string());
  }
  ~FolderLock() { ::close(fd_); }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
};

}  // namespace

// A FIFO where a lock file belongs, and another process holding a lock on its
// folder for good: every command that takes that lock ends within its own
// budget, the folder lock's wait included, and says what it could not do.
TEST(LockWaits, AFolderHeldForGoodNeverHoldsACommandPastItsBudget) {
  GateRepo g;
  g.repo.write(".murvel/.platform/config.yaml", "project_name: demo\n");
  g.install_hooks();
  ToolPath path(true);
  const std::map<std::string, std::string> agent = {{"MURVEL_AGENT", "claude-code"}, {"MURVEL_LOOP_SESSION_ID", "s1"}};
  ASSERT_EQ(g.murvel({"loop", "start", "feat"}, agent).exit_code, 0);
  ASSERT_EQ(g.murvel({"ledger", "mark", "dod-checked"}, agent).exit_code, 0);
  g.stage("a.txt", "one\n");
  g.write_attestation(g.staged_hash(), "  murvel_change_specs: [feat]\n");

  const stdfs::path platform = paths::platform_dir(g.root());
  const stdfs::path ledger_lock = murvel::file_lock::lock_path(paths::ledger_jsonl(g.root(), "feat"));
  const stdfs::path loop_lock = murvel::file_lock::lock_path(paths::loop_yaml(g.root(), "feat"));
  for (const stdfs::path& lock :
       {murvel::file_lock::lock_path(paths::sync_lock_target(g.root())), ledger_lock, loop_lock}) {
    std::error_code ec;
    stdfs::remove(lock, ec);
    ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0) << lock;
  }
  FolderLock platform_held(platform);
  FolderLock ledgers_held(ledger_lock.parent_path());
  FolderLock loop_held(loop_lock.parent_path());

  struct Run {
    const char* name;
    std::function<murvel::process::Result()> run;
    int budget_s;  // the longest lock wait of the command
    std::function<void(const murvel::process::Result&)> check;
  };
  auto in_repo = [&](const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                     const std::string& input = "") {
    murvel::process::Options o;
    o.pass_murvel_env = true;
    o.cwd = g.root().string();
    o.timeout = std::chrono::seconds(150);  // far past every budget: a hang shows as a kill
    o.env_set.emplace_back("PATH", path.str());
    for (const auto& [k, v] : env) o.env_set.emplace_back(k, v);
    if (!input.empty()) o.input = input;
    std::vector<std::string> args = argv;
    args[0] = args[0] == "git" ? *murvel::process::which("git") : MURVEL_BINARY;
    return murvel::process::run(args, o);
  };
  const std::vector<Run> runs = {
      {"git commit (the post-commit sync)",
       [&] {
         return in_repo({"git", "commit", "-q", "-m", "change"}, {{"MURVEL_TEST_SYNC_BUDGET_MS", "3000"}});
       },
       3,
       [](const murvel::process::Result& r) {
         EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
         EXPECT_TRUE(waits_has(r.out + r.err, "Could not take the sync lock")) << r.out << r.err;
       }},
      {"murvel sync",
       [&] {
         return in_repo({"murvel", "sync"}, {});
       },
       60,
       [](const murvel::process::Result& r) {
         EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
         EXPECT_TRUE(waits_has(r.out + r.err, "Could not take the sync lock")) << r.out << r.err;
       }},
      {"ledger mark",
       [&] {
         return in_repo({"murvel", "ledger", "mark", "tests-run"}, agent);
       },
       5,
       [](const murvel::process::Result& r) {
         EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
         EXPECT_TRUE(waits_has(r.out + r.err, "nothing was recorded")) << r.out << r.err;
       }},
      {"the Stop hook",
       [&] {
         return in_repo({"murvel", "loop", "gate", "--agent", "claude-code"}, agent,
                        "{\"session_id\": \"s1\", \"stop_hook_active\": false}");
       },
       5, [](const murvel::process::Result& r) { EXPECT_EQ(r.exit_code, 0) << r.out << r.err; }},
  };
  // All at once: the slowest (sync, 60 s) sets the test's length.
  std::vector<std::future<std::pair<murvel::process::Result, double>>> done;
  for (const Run& run : runs) {
    done.push_back(std::async(std::launch::async, [&run] {
      const auto start = std::chrono::steady_clock::now();
      murvel::process::Result r = run.run();
      return std::make_pair(r, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }));
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(runs[i].name);
    try {
      auto [result, seconds] = done[i].get();
      EXPECT_LT(seconds, runs[i].budget_s + 30) << "took " << seconds << " s";
      runs[i].check(result);
    } catch (const murvel::process::TimeoutError&) {
      ADD_FAILURE() << "still waiting after 150 s";
    }
  }
  // Nothing was replaced under the folder lock it never had.
  struct stat st {};
  ASSERT_EQ(::lstat(ledger_lock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A writer that holds a change's ledger lock (stalled, or stopped with
// Ctrl-Z) through the commit that completes the change: the ledger stays
// live and whole, the user is told, and the next commit's post-commit step
// seals it and moves it beside the first commit's archive, where its chain
// verifies with the writer's record in it.
TEST(LockWaits, ALedgerHeldThroughItsCommitMovesLaterAndItsChainVerifies) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(true);
  const std::map<std::string, std::string> budget = {{"MURVEL_TEST_SYNC_BUDGET_MS", "2000"}};
  ASSERT_EQ(g.murvel({"ledger", "mark", "dod-checked", "--slug", "feat"}).exit_code, 0);
  ASSERT_EQ(g.murvel({"ledger", "mark", "tests-run", "--slug", "feat"}).exit_code, 0);
  const stdfs::path live = paths::ledger_jsonl(g.root(), "feat");

  // The writer takes the lock and reads the tail, then stalls.
  auto writer = std::make_unique<murvel::file_lock::Locked>(live);
  ASSERT_TRUE(writer->acquired());
  const murvel::List before = waits_records(live);
  murvel::Dict late;
  late.set("seq", murvel::Value(before.back().get("seq")->as_i64() + 1));
  late.set("ts", murvel::Value("2026-02-11T12:00:00Z"));
  late.set("session_id", murvel::Value());
  late.set("agent", murvel::Value("writer"));
  late.set("event", murvel::Value("tool_event"));
  late.set("data", murvel::Value(murvel::Dict{{"late", true}}));
  late.set("provenance", murvel::Value("self"));
  late.set("prev_hash", *before.back().get("hash"));
  late.set("hash", murvel::Value(murvel::ledger::detail::record_hash(late)));
  g.stage("a.txt", "one\n");
  g.write_attestation(g.staged_hash(), "  murvel_change_specs: [feat]\n");
  auto first = g.commit(path, budget);
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  const std::string commit = murvel::text::strip(g.head());
  EXPECT_TRUE(waits_has(first.err, "The ledger of 'feat' stays live for now: its lock stayed busy")) << first.err;
  EXPECT_TRUE(waits_has(first.err, "Attestation archived for commit " + commit.substr(0, 12))) << first.err;
  ASSERT_TRUE(stdfs::exists(paths::archived_attestation(g.root(), commit)));
  EXPECT_FALSE(stdfs::exists(paths::archived_ledger(g.root(), commit)));
  const std::string archived = g.repo.read(paths::archived_attestation(g.root(), commit).lexically_relative(g.root()));

  // The writer goes on: it appends the record it built from the tail it
  // read, and lets go.
  {
    const int fd = ::open(live.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string line = murvel::json::compact(murvel::Value(late)) + "\n";
    ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(fd);
  }
  writer.reset();
  auto show = g.murvel({"ledger", "show", "--slug", "feat", "--verify"});
  EXPECT_TRUE(waits_has(show.out, "[feat] chain verified (3 records)")) << show.out << show.err;

  g.stage("b.txt", "two\n");
  g.write_attestation(g.staged_hash());
  // Nothing holds it up now: a budget a loaded machine cannot spend first.
  auto second = g.commit(path, {{"MURVEL_TEST_SYNC_BUDGET_MS", "60000"}});
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_FALSE(waits_has(second.err, "stays live")) << second.err;
  ASSERT_TRUE(stdfs::exists(paths::archived_ledger(g.root(), commit))) << second.err;
  const murvel::List records = waits_records(paths::archived_ledger(g.root(), commit));
  EXPECT_TRUE(murvel::ledger::verify_chain(records).ok);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_TRUE(records[2].get("data")->get("late")->as_bool());
  EXPECT_EQ(records[3].get("data")->get("kind")->as_str(), "sealed");
  EXPECT_EQ(records[3].get("data")->get("evidence")->get("commit")->as_str(), commit);
  EXPECT_FALSE(stdfs::exists(live));
  // The archive filed with the first commit stays as it was: its `process`
  // section counts the two records the ledger held then.
  EXPECT_EQ(g.repo.read(paths::archived_attestation(g.root(), commit).lexically_relative(g.root())), archived);
  EXPECT_TRUE(waits_has(archived, "records: 2")) << archived;
}

// The same held writer, then a record and a second commit of the same
// change before any sync: the record, the first written once the lock was
// free, moves the first commit's ledger beside it (sealed) and starts the
// change's ledger anew, which the second commit takes. Each segment holds
// the records made before its commit, and the head its own archive names.
TEST(LockWaits, ASecondCommitOfAChangeLeftLiveGetsItsOwnSegment) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(true);
  const std::map<std::string, std::string> budget = {{"MURVEL_TEST_SYNC_BUDGET_MS", "2000"}};
  ASSERT_EQ(g.murvel({"ledger", "mark", "dod-checked", "--slug", "feat"}).exit_code, 0);
  ASSERT_EQ(g.murvel({"ledger", "mark", "tests-run", "--slug", "feat"}).exit_code, 0);
  const stdfs::path live = paths::ledger_jsonl(g.root(), "feat");

  auto writer = std::make_unique<murvel::file_lock::Locked>(live);
  ASSERT_TRUE(writer->acquired());
  g.stage("a.txt", "one\n");
  g.write_attestation(g.staged_hash(), "  murvel_change_specs: [feat]\n");
  auto first = g.commit(path, budget);
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  const std::string c1 = murvel::text::strip(g.head());
  EXPECT_TRUE(waits_has(first.err, "The ledger of 'feat' stays live for now")) << first.err;
  EXPECT_FALSE(stdfs::exists(paths::archived_ledger(g.root(), c1)));
  writer.reset();
  // A record made after the first commit.
  ASSERT_EQ(g.murvel({"ledger", "mark", "review-clean", "--slug", "feat"}).exit_code, 0);
  EXPECT_TRUE(stdfs::exists(paths::archived_ledger(g.root(), c1)));
  EXPECT_FALSE(stdfs::exists(paths::unmoved_ledger(g.root(), "feat")));

  g.stage("b.txt", "two\n");
  g.write_attestation(g.staged_hash(), "  murvel_change_specs: [feat]\n");
  auto second = g.commit(path, budget);
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  const std::string c2 = murvel::text::strip(g.head());
  EXPECT_FALSE(waits_has(second.err, "stays live")) << second.err;
  ASSERT_TRUE(stdfs::exists(paths::archived_ledger(g.root(), c1))) << second.err;
  ASSERT_TRUE(stdfs::exists(paths::archived_ledger(g.root(), c2))) << second.err;
  EXPECT_FALSE(stdfs::exists(live));
  EXPECT_FALSE(stdfs::exists(paths::unmoved_ledger(g.root(), "feat")));

  const murvel::List one = waits_records(paths::archived_ledger(g.root(), c1));
  const murvel::List two = waits_records(paths::archived_ledger(g.root(), c2));
  ASSERT_EQ(one.size(), 3u);
  EXPECT_EQ(one[1].get("data")->get("kind")->as_str(), "tests-run");
  EXPECT_EQ(one[2].get("data")->get("kind")->as_str(), "sealed");
  EXPECT_EQ(one[2].get("data")->get("evidence")->get("commit")->as_str(), c1);
  EXPECT_TRUE(murvel::ledger::verify_chain(one).ok);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].get("data")->get("kind")->as_str(), "review-clean");
  EXPECT_EQ(two[1].get("data")->get("kind")->as_str(), "sealed");
  EXPECT_EQ(two[1].get("data")->get("evidence")->get("commit")->as_str(), c2);
  EXPECT_TRUE(murvel::ledger::verify_chain(two).ok);
  // Each archive names as its head the last record of its own segment.
  for (const auto& [commit, segment] : {std::pair{c1, one}, std::pair{c2, two}}) {
    const std::string archived =
        g.repo.read(paths::archived_attestation(g.root(), commit).lexically_relative(g.root()));
    const std::string own_head = segment[commit == c1 ? 1 : 0].get("hash")->as_str();
    EXPECT_TRUE(waits_has(archived, "head: " + own_head)) << commit << "\n" << archived;
  }
}

// A writer holds the ledger's lock through two commits of one change, then
// lets go; a record is marked, and a sync runs. The first commit's segment
// holds the records made before it; the second made none since, so its
// archive names none of them and it gets no segment; the record marked
// afterwards belongs to neither and starts the change's ledger anew for its
// next commit. Every head an archive names lies in that commit's own segment.
TEST(LockWaits, ALedgerHeldThroughTwoCommitsGivesEachOnlyTheRecordsMadeBeforeIt) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(true);
  const std::map<std::string, std::string> budget = {{"MURVEL_TEST_SYNC_BUDGET_MS", "2000"}};
  ASSERT_EQ(g.murvel({"ledger", "mark", "dod-checked", "--slug", "feat"}).exit_code, 0);
  ASSERT_EQ(g.murvel({"ledger", "mark", "tests-run", "--slug", "feat"}).exit_code, 0);
  const stdfs::path live = paths::ledger_jsonl(g.root(), "feat");
  const murvel::List made = waits_records(live);

  auto writer = std::make_unique<murvel::file_lock::Locked>(live);
  ASSERT_TRUE(writer->acquired());
  std::vector<std::string> commits;
  for (const std::string file : {"a.txt", "b.txt"}) {
    g.stage(file, file + "\n");
    g.write_attestation(g.staged_hash(), "  murvel_change_specs: [feat]\n");
    auto result = g.commit(path, budget);
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_TRUE(waits_has(result.err, "The ledger of 'feat' stays live for now")) << result.err;
    commits.push_back(murvel::text::strip(g.head()));
  }
  const std::string &c1 = commits[0], &c2 = commits[1];
  writer.reset();
  ASSERT_EQ(g.murvel({"ledger", "mark", "review-clean", "--slug", "feat"}).exit_code, 0);
  auto sync = g.murvel({"sync"});
  EXPECT_FALSE(stdfs::exists(paths::unmoved_ledger(g.root(), "feat"))) << sync.out << sync.err;

  // The first commit's segment: the records made before it, and the seal.
  ASSERT_TRUE(stdfs::exists(paths::archived_ledger(g.root(), c1))) << sync.out << sync.err;
  const murvel::List one = waits_records(paths::archived_ledger(g.root(), c1));
  ASSERT_GE(one.size(), made.size());
  for (std::size_t i = 0; i < made.size(); ++i) EXPECT_EQ(one[i].get("hash")->as_str(), made[i].get("hash")->as_str());
  EXPECT_EQ(one.size(), made.size() + 1);
  const murvel::Value* seal = one.back().get("data");
  EXPECT_EQ(seal->get("kind")->as_str(), "sealed");
  const murvel::Value* evidence = seal->get("evidence");
  EXPECT_EQ(evidence && evidence->get("commit") ? evidence->get("commit")->to_text() : "", c1);
  EXPECT_TRUE(murvel::ledger::verify_chain(one).ok);
  // The second made no record since: it has no segment.
  EXPECT_FALSE(stdfs::exists(paths::archived_ledger(g.root(), c2)));

  // The record made after both commits is live, in a chain of its own.
  const murvel::List rest = stdfs::exists(live) ? waits_records(live) : murvel::List{};
  EXPECT_EQ(rest.size(), 1u);
  for (const murvel::Value& record : rest) EXPECT_EQ(record.get("data")->get("kind")->as_str(), "review-clean");
  EXPECT_TRUE(murvel::ledger::verify_chain(rest).ok);

  // A head an archive names lies in that commit's own segment.
  for (const std::string& commit : commits) {
    SCOPED_TRACE(commit);
    const murvel::Value archived =
        murvel::yaml::load(g.repo.read(paths::archived_attestation(g.root(), commit).lexically_relative(g.root())));
    const murvel::Value* process = archived.get("process");
    const murvel::Value* ledger = process && process->is_dict() ? process->get("ledger") : nullptr;
    const murvel::Value* head = ledger && ledger->is_dict() ? ledger->get("head") : nullptr;
    if (commit == c1) {
      ASSERT_TRUE(head && head->is_str());
    }
    if (!head || head->is_none()) continue;
    const stdfs::path segment = paths::archived_ledger(g.root(), commit);
    ASSERT_TRUE(stdfs::exists(segment)) << "its archive names head " << head->to_text() << " but it has no segment";
    bool found = false;
    for (const murvel::Value& record : waits_records(segment))
      found = found || record.get("hash")->as_str() == head->as_str();
    EXPECT_TRUE(found) << "the head its archive names, " << head->to_text() << ", is not in its segment";
  }
}
