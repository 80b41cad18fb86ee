// The waits of `murvel sync` through the built binary: a wait says what it
// waits for, the waits of a plain sync share one budget, a hook-run sync
// waits within its own, and a step whose time went to waiting says so
// instead of blaming the cloud.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commands/gate_fixtures.hpp"
#include "commands/sync_fixture.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/file_lock.hpp"
#include "murvel/foundations/paths.hpp"
#include "support/fake_cloud.hpp"
#include "support/testing.hpp"

namespace murvel {
namespace {

namespace stdfs = std::filesystem;

using testing::run_murvel;
using testing::RunOptions;
using testing::SpawnedMurvel;

constexpr const char* kWaitsKey = "sk-cli-waits";

std::size_t times_said(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

bool said_has(const std::string& haystack, const std::string& needle) { return times_said(haystack, needle) > 0; }

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class SyncWaitsTest : public testing::SyncRepoTest {
 protected:
  SyncWaitsTest() : SyncRepoTest(kWaitsKey, "600000") {}

  // Waits (bounded) until the fake cloud is handling a request.
  bool cloud_asked() {
    for (int i = 0; i < 6000; ++i) {
      if (cloud.in_flight() > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

// The commit's step finds the sync lock held for its whole budget: the
// attestation is left for later, and the refresh makes no request and says
// that the time went to that wait, not that the cloud timed out.
TEST_F(SyncWaitsTest, ABudgetSpentWaitingIsNamedNotBlamedOnTheCloud) {
  ASSERT_EQ(run_murvel({"sync"}, options()).exit_code, 0);
  repo.write(".murvel/.commit-attestation.yaml", "staged_diff_hash: abc\n");
  fs::append(paths::log_jsonl(root()), "{\"commit\": \"" + std::string(40, 'a') + "\", \"synced\": false}\n");
  file_lock::Locked other(paths::sync_lock_target(root()), 0);
  ASSERT_TRUE(other.acquired());
  cloud.clear_requests();
  RunOptions o = options();
  o.env["MURVEL_TEST_SYNC_BUDGET_MS"] = "1500";
  auto r = run_murvel({"sync", "--post-commit"}, o);
  const std::string said = r.out + r.err;
  EXPECT_EQ(r.exit_code, 10) << said;
  // Told once, in the command's words.
  EXPECT_EQ(
      times_said(said, "Could not take the sync lock (another murvel sync may still be running); the attestation"), 1u)
      << said;
  EXPECT_TRUE(has(said, "! Attestation kept pending: Could not take the sync lock")) << said;
  // The upload behind the same lock sent nothing: not done, its cause told once.
  EXPECT_EQ(times_said(said, "Could not take the sync lock"), 1u) << said;
  EXPECT_TRUE(has(said, "! Attestation upload not done, for the same reason: it is left for the next sync")) << said;
  EXPECT_FALSE(has(said, "failed")) << said;
  EXPECT_TRUE(has(said,
                  "Context cache not refreshed: the time allowed for this sync went to waiting for another murvel "
                  "sync of this repository to finish (it holds .murvel/.platform/sync.lock; "))
      << said;
  EXPECT_FALSE(has(said, "fetch_context")) << said;
  EXPECT_FALSE(has(said, "TimeoutError")) << said;
  EXPECT_TRUE(cloud.requests_for("context").empty());
}

// A commit behind a stalled writer of its change's ledger: the filing's wait
// for that ledger takes the step's time, and the upload, which never sent a
// request, is told as not done, never as failed.
TEST(SyncWaitsCommit, AnUploadTheTimeRanOutBeforeIsNotDoneNotFailed) {
  testing::FakeCloud cloud;
  cloud.set_api_key(kWaitsKey);
  cloud.load_default_project();
  testing::GateRepo g;
  g.repo.write(".murvel/.platform/config.yaml", "project_name: demo\nproject_id: 42\n");
  g.install_hooks();
  testing::ToolPath path(true);
  const std::map<std::string, std::string> agent = {{"MURVEL_AGENT", "claude-code"}, {"MURVEL_LOOP_SESSION_ID", "s1"}};
  ASSERT_EQ(g.murvel({"loop", "start", "feat"}, agent).exit_code, 0);
  ASSERT_EQ(g.murvel({"ledger", "mark", "dod-checked"}, agent).exit_code, 0);
  g.stage("a.txt", "one\n");
  g.write_attestation(g.staged_hash(), "  murvel_change_specs: [feat]\n");
  file_lock::Locked writer(paths::ledger_jsonl(g.root(), "feat"), 0);
  ASSERT_TRUE(writer.acquired());
  cloud.clear_requests();

  auto r = g.commit(path, {{"MURVEL_TEST_SYNC_BUDGET_MS", "3000"},
                           {"MURVEL_API_KEY", kWaitsKey},
                           {"MURVEL_API_URL", cloud.url()},
                           {"SSL_CERT_FILE", testing::FakeCloud::ca_file().string()}});
  const std::string said = r.out + r.err;
  EXPECT_EQ(r.exit_code, 0) << said;
  EXPECT_TRUE(said_has(said, "! Attestation upload not done: the time allowed for this sync is spent")) << said;
  EXPECT_TRUE(said_has(said, "[murvel] Attestation saved locally. Upload not done \u2014 run 'murvel sync' later."))
      << said;
  EXPECT_FALSE(said_has(said, "failed")) << said;
  EXPECT_TRUE(cloud.requests_for("attestations").empty());
}

// A session start beside another run that holds the sync lock, or the
// configuration's, for the whole start: its refresh waited and changed
// nothing, which the summary says, without calling it a failed refresh
// beside a cache it calls fresh.
TEST_F(SyncWaitsTest, ASessionStartBesideAHeldLockSaysItsRefreshWaited) {
  ASSERT_EQ(run_murvel({"sync"}, options()).exit_code, 0);
  // The sync lock is waited for before the refresh; the configuration's
  // after its requests, which the budget leaves room for on a busy machine.
  const std::vector<std::pair<stdfs::path, std::string>> cases = {{paths::sync_lock_target(root()), "1500"},
                                                                  {paths::config_yaml(root()), "20000"}};
  for (const auto& [held, budget_ms] : cases) {
    SCOPED_TRACE(held.filename().string());
    // A commit whose attestation waits: the start files it, under the sync lock.
    const std::string name = held.filename().string() + ".txt";
    repo.write(name, name + "\n");
    repo.git({"add", name});
    repo.write(".murvel/.commit-attestation.yaml",
               "staged_diff_hash: " + repository::staged_diff_digest(repo.git({"diff", "--staged"})) + "\n");
    repo.git({"commit", "-q", "--no-verify", "-m", name});
    file_lock::Locked other(held, 0);
    ASSERT_TRUE(other.acquired());
    RunOptions o = options();
    o.env["MURVEL_TEST_SYNC_BUDGET_MS"] = budget_ms;
    auto r = run_murvel({"sync", "--session-start"}, o);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "  cache: fresh\n")) << r.out;
    EXPECT_TRUE(
        has(r.out, "  refresh: not done \u2014 another murvel run held a lock it needed; run 'murvel sync' later"))
        << r.out;
    EXPECT_FALSE(has(r.out, "refresh: failed")) << r.out;
  }
}

// A session start whose time was spent before its refresh could ask the
// cloud (a busy machine): it made no request and says so, as the commit's
// step does, without calling it a failed refresh.
TEST_F(SyncWaitsTest, ASessionStartWhoseTimeRanOutBeforeItCouldAskSaysSo) {
  ASSERT_EQ(run_murvel({"sync"}, options()).exit_code, 0);
  cloud.clear_requests();
  RunOptions o = options();
  o.env["MURVEL_TEST_SYNC_BUDGET_MS"] = "1";
  auto r = run_murvel({"sync", "--session-start"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out,
                  "  refresh: not done \u2014 the time allowed for this sync was spent before it could ask; run "
                  "'murvel sync' later\n"))
      << r.out;
  EXPECT_FALSE(has(r.out, "failed")) << r.out;
  EXPECT_TRUE(cloud.requests_for("context").empty());
}

// A plain sync behind one stopped (Ctrl-Z) in the middle of its upload,
// holding the sync lock, while another run keeps the configuration's lock:
// it says what it waits for, its waits share one budget (the upload does not
// wait again after the filing's wait, nor the configuration's turn after
// them), every step says what it could not do, and the command ends.
TEST_F(SyncWaitsTest, APlainSyncBehindAStoppedSyncSaysSoAndEndsWithinOneBudget) {
  ASSERT_EQ(run_murvel({"sync"}, options()).exit_code, 0);
  fs::append(paths::log_jsonl(root()), "{\"commit\": \"" + std::string(40, 'a') +
                                           "\", \"synced\": false}\n{\"commit\": \"" + std::string(40, 'b') +
                                           "\", \"synced\": false}\n");
  cloud.set_hanging(true);
  SpawnedMurvel stopped({"sync"}, options());
  ASSERT_TRUE(cloud_asked()) << "the first sync never sent its upload";
  stopped.signal(SIGSTOP);
  cloud.set_hanging(false);

  repo.write(".murvel/.commit-attestation.yaml", "staged_diff_hash: abc\n");
  file_lock::Locked configuration(paths::config_yaml(root()), 0);
  ASSERT_TRUE(configuration.acquired());
  RunOptions o = options();
  o.timeout_ms = 300000;  // far past the budget: a hang shows as a kill
  const auto start = std::chrono::steady_clock::now();
  auto r = run_murvel({"sync"}, o);
  const double took = seconds_since(start);
  const std::string said = r.out + r.err;
  EXPECT_EQ(r.exit_code, 1) << said;
  EXPECT_EQ(times_said(said,
                       "Waiting for another murvel sync of this repository to finish (it holds "
                       ".murvel/.platform/sync.lock; at most 60 s)..."),
            1u)
      << said;
  EXPECT_TRUE(has(said, "Could not take the sync lock (another murvel sync may still be running); the attestation"))
      << said;
  EXPECT_TRUE(has(said, "Attestation upload not done, for the same reason: it is left for the next sync")) << said;
  EXPECT_TRUE(has(said, "Context cache not refreshed: The configuration is busy: another murvel run holds")) << said;
  // One budget (60 s) for all the waits, with room for a loaded machine;
  // waits one after the other would take 150 s.
  EXPECT_GE(took, 55.0) << said;
  EXPECT_LT(took, 100.0) << said;

  stopped.signal(SIGKILL);
  stopped.wait();
}

// A session start while another process keeps the attestation log's lock,
// without a linked project and with one (whose upload sends an older line):
// the filing it takes in hand and the upload's marking wait for the log no
// longer than the start's budget, the journal stays, and the next sync
// writes the log line once. On a machine so busy that the start's time ran
// out before the filing began, the attestation stays pending instead: the
// record is kept either way, and the start says what it left.
TEST(SyncWaitsSessionStart, AHeldLogLockKeepsASessionStartWithinItsBudget) {
  auto prepare = [](testing::GateRepo& g, bool linked) {
    if (linked) g.repo.write(".murvel/.platform/config.yaml", "project_name: demo\nproject_id: 42\n");
    fs::append(paths::log_jsonl(g.root()), "{\"commit\": \"" + std::string(40, 'c') + "\", \"synced\": false}\n");
    g.stage("feature.txt", "feature\n");
    g.write_attestation(g.staged_hash());
    g.repo.git({"commit", "-q", "-m", "feature"});  // no hooks: the attestation waits
  };
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "linked" : "local");
    testing::FakeCloud cloud;
    cloud.set_api_key(kWaitsKey);
    cloud.load_default_project();
    testing::GateRepo g;
    prepare(g, linked);
    const std::string head = text::strip(g.head());
    // The same start beside no held lock: what a start costs this machine
    // now, however busy it is.
    testing::GateRepo unlocked;
    prepare(unlocked, linked);
    std::optional<file_lock::Locked> log;
    log.emplace(paths::log_jsonl(g.root()), 0);
    ASSERT_TRUE(log->acquired());

    RunOptions o;
    o.cwd = g.root();
    o.env["MURVEL_TEST_SYNC_BUDGET_MS"] = "1000";
    o.env["MURVEL_API_KEY"] = kWaitsKey;
    o.env["MURVEL_API_URL"] = cloud.url();
    o.env["SSL_CERT_FILE"] = testing::FakeCloud::ca_file().string();
    RunOptions u = o;
    u.cwd = unlocked.root();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_murvel({"sync", "--session-start"}, u).exit_code, 0);
    const double took_unlocked = seconds_since(start);
    start = std::chrono::steady_clock::now();
    auto r = run_murvel({"sync", "--session-start"}, o);
    const double took = seconds_since(start);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("murvel session context loaded"), std::string::npos) << r.out;
    // Waits within the start's budget add at most that budget (1 s) to what
    // the same start costs beside no held lock; a wait for the log of its own
    // (5 s) would add more than this.
    EXPECT_LT(took - took_unlocked, 3.0) << took << " s against " << took_unlocked << " s\n" << r.out << r.err;
    if (stdfs::exists(paths::attestation_journal(g.root()))) {
      EXPECT_EQ(times_said(r.err, "but its line in the attestation log could not be written"), 1u) << r.err;
      EXPECT_EQ(times_said(r.err, "the next murvel sync writes it"), 1u) << r.err;
    } else {
      EXPECT_TRUE(stdfs::exists(paths::commit_attestation(g.root())));
      EXPECT_FALSE(stdfs::exists(paths::archived_attestation(g.root(), head))) << r.err;
      EXPECT_EQ(times_said(r.err, "The pending attestation is left for the next murvel sync"), 1u) << r.err;
    }

    log.reset();
    o.env.erase("MURVEL_TEST_SYNC_BUDGET_MS");
    auto next = run_murvel({"sync"}, o);
    EXPECT_FALSE(stdfs::exists(paths::attestation_journal(g.root()))) << next.out << next.err;
    EXPECT_TRUE(stdfs::exists(paths::archived_attestation(g.root(), head))) << next.out << next.err;
    EXPECT_EQ(times_said(g.repo.read(".murvel/.platform/log.jsonl"), head), 1u);
  }
}

}  // namespace
}  // namespace murvel
