// `murvel state bootstrap` against the fake cloud's bootstrap endpoint: the
// state cache files as they were before a failed, interrupted or dropped run
// come back exactly; a successful run records itself in the configuration.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "murvel/core/value.hpp"
#include "murvel/core/yaml.hpp"
#include "support/fake_cloud.hpp"
#include "support/testing.hpp"

namespace {

using murvel::Dict;
using murvel::Value;
using murvel::testing::FakeCloud;
using murvel::testing::GitRepo;
using murvel::testing::ScopedEnv;
using Step = FakeCloud::BootstrapStep;

bool bootstrap_has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// Builds the message with which the service asks the client to write one file. The tool name
// selects the file and content is its whole new text, as the success test shows.
Step call(const std::string& id, const std::string& name, const std::string& content) {
  return Step{
      Step::Send,
      Value(Dict{{"type", "tool_call"}, {"id", id}, {"name", name}, {"args", Value(Dict{{"content", content}})}}),
      {}};
}
Step complete(bool success) {
  return Step{Step::Send, Value(Dict{{"type", "complete"}, {"success", success}, {"summary", "done"}}), {}};
}
// The rules write must stay last: the fixture's interrupt mode takes the new text of
// murvelrules.yaml as the sign that all three writes have happened.
std::vector<Step> writes_all() {
  return {call("1", "write_state", "architecture: {new: {}}\n"), call("2", "write_map", "new.a: [a.py]\n"),
          call("3", "write_rules", "checks: {new: {}}\n")};
}

struct BootstrapOutcome {
  int exit_code = -1;
  std::string out, err;
};

// Every test gets its own repository, fake service and environment. The command runs as a separate
// process, so the variables set here are how it finds the service, its certificate and the key.
class StateBootstrap : public ::testing::Test {
 protected:
  GitRepo repo;
  // Must be declared before url, whose initial value asks the running service for its address.
  // Members are built in order of declaration and destroyed in reverse, so the environment is
  // restored before the service goes away.
  FakeCloud cloud;
  ScopedEnv cert{"SSL_CERT_FILE", FakeCloud::ca_file().string()};
  // Has to equal the key given to the service in the constructor.
  ScopedEnv key{"MURVEL_API_KEY", "key-1"};
  ScopedEnv url{"MURVEL_API_URL", cloud.bootstrap_url()};

  StateBootstrap() {
    cloud.set_api_key("key-1");
    // The smallest configuration that lets a bootstrap start. The success test checks that this 42
    // is still there after the run has added its own record.
    repo.write(".murvel/.platform/config.yaml", "project_id: 42\n");
  }

  std::string cache_path(const std::string& name) const { return (repo.root() / ".murvel/.platform" / name).string(); }
  bool cached(const std::string& name) const { return repo.exists(".murvel/.platform/" + name); }
  std::string cached_text(const std::string& name) const { return repo.read(".murvel/.platform/" + name); }

  // Runs the command; with `interrupt`, sends Ctrl+C once the script's
  // writes are done.
  BootstrapOutcome run(std::vector<std::string> extra = {}, bool interrupt = false) {
    std::vector<std::string> args = {"state", "bootstrap"};
    args.insert(args.end(), extra.begin(), extra.end());
    murvel::testing::RunOptions options;
    options.cwd = repo.root();
    // Spawned, not run to completion, because the interrupt case must send a signal while the
    // process is alive.
    murvel::testing::SpawnedMurvel murvel(args, options);
    if (interrupt) {
      // The last write of the script has reached the disk.
      auto written = [&] {
        try {
          // The comparison is with the text the script writes, not with mere existence, because
          // the table of bad endings puts an older murvelrules.yaml in place before the run. While
          // the file cannot be read, the exception counts as not yet written.
          return murvel::testing::read_file(cache_path("murvelrules.yaml")) == "checks: {new: {}}\n";
        } catch (const std::exception&) {
          return false;
        }
      };
      murvel::testing::wait_until(written);
      // Sent only after the wait, so that there are changed files to undo. An earlier signal would
      // leave little or nothing to restore.
      murvel.signal(SIGINT);
    }
    murvel::process::Result r = murvel.wait();
    return BootstrapOutcome{r.exit_code, r.out, r.err};
  }
};

}  // namespace

TEST_F(StateBootstrap, SuccessWritesTheFilesAndCountsRuns) {
  std::vector<Step> script = writes_all();
  // The completion message goes last: it ends the session, and the three writes must come before
  // it.
  script.push_back(complete(true));
  cloud.set_bootstrap_script(script);
  BootstrapOutcome first = run();
  ASSERT_EQ(first.exit_code, 0) << first.err << first.out;
  EXPECT_TRUE(bootstrap_has(first.out, "State saved locally and synced to murvel servers."));
  EXPECT_EQ(cached_text("murvelstate.yaml"), "architecture: {new: {}}\n");
  EXPECT_EQ(cached_text("murvelmap.yaml"), "new.a: [a.py]\n");
  EXPECT_EQ(cached_text("murvelrules.yaml"), "checks: {new: {}}\n");
  Value config = murvel::yaml::load(cached_text("config.yaml"));
  const Value* record = config.get("state_bootstrap");
  ASSERT_TRUE(record && record->is_dict());
  EXPECT_EQ(record->get("method")->as_str(), "websocket");
  EXPECT_EQ(record->get("serial")->as_i64(), 1);
  // Twenty characters is the length of a UTC time to the second, such as 2024-01-02T03:04:05Z: ten
  // for the date, eight for the time, plus the T and the Z.
  EXPECT_EQ(record->get("completed_at")->to_text().size(), 20u);
  // The record is merged into the configuration: a key that was there before the run survives.
  EXPECT_EQ(config.get("project_id")->as_i64(), 42);

  // State present, no --refresh: nothing runs, the categories are listed.
  int sessions = cloud.bootstrap_sessions();
  BootstrapOutcome exists = run();
  EXPECT_EQ(exists.exit_code, 0);
  EXPECT_TRUE(bootstrap_has(exists.err, "State already exists.")) << exists.err;
  EXPECT_TRUE(bootstrap_has(exists.out, "Categories: architecture"));
  // An unchanged session count proves that the command answered from the cache and did not contact
  // the service.
  EXPECT_EQ(cloud.bootstrap_sessions(), sessions);

  // A failed refresh leaves the count; the next success makes it 2.
  cloud.set_bootstrap_script({complete(false)});
  EXPECT_EQ(run({"--refresh"}).exit_code, 1);
  // The script is set anew because the failing one replaced it. The state file is still there
  // after the failure, so this run needs --refresh as well.
  cloud.set_bootstrap_script(script);
  ASSERT_EQ(run({"--refresh"}).exit_code, 0);
  const Value refreshed = murvel::yaml::load(cached_text("config.yaml"));
  // Three runs reached the service but only two succeeded: 1 after the first, still 1 after the
  // failure, 2 now.
  EXPECT_EQ(refreshed.get("state_bootstrap")->get("serial")->as_i64(), 2);
}

// Each way a run can end badly restores exactly the files that existed.
TEST_F(StateBootstrap, FailureInterruptAndDropRestoreThePreRunFiles) {
  struct Case {
    const char* name;
    Step last;  // after the three writes
    bool refresh;
    bool interrupt;
    int exit_code;
    const char* message;
  };
  // Status 1 stands for a failed run and 130 for an interrupt, that is 128 plus signal number 2.
  // In the Silent cases no completion message follows the writes, so the signal is what ends the
  // run.
  const Case cases[] = {
      {"failure, first run", complete(false), false, false, 1, "Bootstrap failed. Previous state has been restored."},
      {"failure, refresh", complete(false), true, false, 1, "Bootstrap failed. Previous state has been restored."},
      {"dropped connection", Step{Step::Drop, {}, {}}, true, false, 1, "Previous state has been restored."},
      {"garbage from the service", Step{Step::Raw, {}, "\x81\x05hello"}, false, false, 1,
       "Previous state has been restored."},
      {"interrupt, first run", Step{Step::Silent, {}, {}}, false, true, 130, "Bootstrap cancelled."},
      {"interrupt, refresh", Step{Step::Silent, {}, {}}, true, true, 130, "Restored previous state files."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A synced rules cache and map, but (for a first run) no state.
    std::error_code ec;
    // The error code overload lets the removal pass when there is no file, as in the first round.
    std::filesystem::remove(cache_path("murvelstate.yaml"), ec);
    // All files are written again in each round, so no case depends on what the one before it
    // left. The texts differ from those in writes_all, which makes a file that was not restored
    // show up.
    repo.write(".murvel/.platform/murvelrules.yaml", "principles: {keep: {}}\n");
    repo.write(".murvel/.platform/murvelmap.yaml", "keep.a: [k.py]\n");
    if (c.refresh) repo.write(".murvel/.platform/murvelstate.yaml", "architecture: {old: {}}\n");
    std::vector<Step> script = writes_all();
    script.push_back(c.last);
    cloud.set_bootstrap_script(script);
    // A refresh case needs the flag because its state file exists, and without it the command
    // would stop at once with a notice.
    BootstrapOutcome o = c.refresh ? run({"--refresh"}, c.interrupt) : run({}, c.interrupt);
    EXPECT_EQ(o.exit_code, c.exit_code) << o.err;
    EXPECT_TRUE(bootstrap_has(o.err + o.out, c.message)) << o.err << o.out;
    EXPECT_EQ(cached_text("murvelrules.yaml"), "principles: {keep: {}}\n");
    EXPECT_EQ(cached_text("murvelmap.yaml"), "keep.a: [k.py]\n");
    // Restoring means two things: with a refresh the old text comes back, and on a first run the
    // state file the script created has to disappear.
    if (c.refresh) EXPECT_EQ(cached_text("murvelstate.yaml"), "architecture: {old: {}}\n");
    else EXPECT_FALSE(cached("murvelstate.yaml"));
    const Value config = murvel::yaml::load(cached_text("config.yaml"));
    // config.yaml is not rewritten between the rounds, so a record left by any earlier case would
    // be caught here too.
    EXPECT_FALSE(config.get("state_bootstrap"));
  }
}

// Ctrl+C while the service sits on the upgrade request ends the command at
// once, as an interrupt: "Bootstrap cancelled.", status 130.
TEST_F(StateBootstrap, CtrlCDuringAStalledHandshakeEndsAtOnce) {
  cloud.set_bootstrap_handshake(std::string());
  murvel::testing::RunOptions options;
  options.cwd = repo.root();
  murvel::testing::SpawnedMurvel murvel({"state", "bootstrap"}, options);
  // Waits until the service has received the upgrade request. A signal sent sooner could hit the
  // process while it is still starting and would not test the stalled handshake.
  ASSERT_TRUE(murvel::testing::wait_until([&] { return cloud.bootstrap_handshake().has_value(); }));
  // The clock starts just before the signal, so the time for starting the process and connecting
  // is not counted.
  const auto sent = std::chrono::steady_clock::now();
  murvel.signal(SIGINT);
  murvel::process::Result r = murvel.wait();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
  std::printf("state bootstrap ended %lld ms after Ctrl+C\n", static_cast<long long>(took.count()));
  EXPECT_EQ(r.exit_code, 130) << r.err;
  EXPECT_TRUE(bootstrap_has(r.err, "Bootstrap cancelled.")) << r.err;
  // Half a second asked, slack for a loaded machine; the handshake's own
  // bound (15 s) would show.
  EXPECT_LT(took, std::chrono::seconds(7));
}

// A refresh in which the analysis writes nothing is no success: the state
// from before stays, and the command says so.
TEST_F(StateBootstrap, RefreshThatWritesNothingIsReportedAsFailed) {
  repo.write(".murvel/.platform/murvelstate.yaml", "architecture: {old: {}}\n");
  // The service reports success but has sent no write, so the command has to judge by the files
  // and not by the message alone.
  cloud.set_bootstrap_script({complete(true)});
  BootstrapOutcome o = run({"--refresh"});
  EXPECT_EQ(o.exit_code, 1) << o.err;
  EXPECT_TRUE(bootstrap_has(o.err, "without writing murvelstate.yaml")) << o.err;
  EXPECT_TRUE(bootstrap_has(o.err, "Bootstrap failed. Previous state has been restored.")) << o.err;
  // The success line must be absent as well: the service's own claim of success must not reach the
  // user.
  EXPECT_FALSE(bootstrap_has(o.out, "State saved")) << o.out;
  EXPECT_EQ(cached_text("murvelstate.yaml"), "architecture: {old: {}}\n");
  const Value config = murvel::yaml::load(cached_text("config.yaml"));
  EXPECT_FALSE(config.get("state_bootstrap"));
}

TEST_F(StateBootstrap, NothingRunsWithoutProjectOrKey) {
  // A project id of zero, an empty one and a missing one are treated alike: each counts as no
  // project.
  for (const char* config : {"project_id: 0\n", "project_id: ''\n", "{}\n"}) {
    // Replaces the configuration with project 42 that the fixture wrote.
    repo.write(".murvel/.platform/config.yaml", config);
    BootstrapOutcome o = run();
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_TRUE(bootstrap_has(o.err, "No project_id in .murvel/.platform/config.yaml. Run murvel setup project first."))
        << o.err;
  }
  // Checked once after the loop: in none of the three rounds did the command get as far as opening
  // a session.
  EXPECT_EQ(cloud.bootstrap_sessions(), 0);
}
