// `murvel loop advance` while the Stop gate counts its blocks, both the
// shipped binary: an advance that printed ✓ is what the state says after it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "murvel/core/text.hpp"
#include "support/testing.hpp"

using murvel::testing::GitRepo;
using murvel::testing::run_murvel;
using murvel::testing::RunOptions;

// Advances one loop forty times in the main thread while a second thread keeps running the Stop
// gate on the same loop, each call a separate process. After each successful advance the state
// file is read back, and a stage that isn't there counts as lost. What the two sides share is
// chg-s.yaml, so the test fails if the gate writes back a stage it read earlier.
TEST(LoopStateRace, AdvanceIsNeverUndoneByAConcurrentStopGate) {
  GitRepo repo;
  repo.write(".murvel/.platform/config.yaml", "project_name: demo\n");
  RunOptions options;
  options.cwd = repo.root();
  options.env = {{"MURVEL_AGENT", "claude-code"}, {"MURVEL_SESSION_ID", "race-session"}};
  ASSERT_EQ(run_murvel({"loop", "start", "chg-s"}, options).exit_code, 0);

  std::atomic<bool> done{false};
  std::thread gate([&] {
    RunOptions g = options;
    g.input = R"({"session_id": "race-session", "hook_event_name": "Stop", "stop_hook_active": false})";
    while (!done) run_murvel({"loop", "gate", "--agent", "claude-code", "--slug", "chg-s"}, g);
  });
  const std::vector<std::string> stages{"implement", "review", "commit", "spec"};
  int lost = 0;
  for (int i = 0; i < 40; ++i) {
    const std::string& to = stages[i % stages.size()];
    auto r = run_murvel({"loop", "advance", "--slug", "chg-s", "--to", to}, options);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    ASSERT_NE(r.out.find("loop=" + to), std::string::npos) << r.out;
    const std::string state = repo.read(".murvel/.platform/loop/chg-s.yaml");
    // The newline in the search string makes the whole value match, not just its start. Misses are
    // counted instead of asserted, so the run finishes and reports how many there were.
    if (state.find("loop: " + to + "\n") == std::string::npos) ++lost;
  }
  // The flag has to be set before the join, since the gate thread leaves its loop only when it
  // reads true.
  done = true;
  gate.join();
  EXPECT_EQ(lost, 0);
}
