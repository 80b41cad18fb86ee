// `murvel state bootstrap` against the fake cloud's bootstrap endpoint: the
// state cache files as they were before a failed, interrupted or dropped run
// come back exactly; a successful run records itself in the configuration.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "murvel/core/value.hpp"
#include "murvel/core/yaml.hpp"
#include "support/fake_cloud.hpp"
#include "support/testing.hpp"

// POSIX leaves this declaration to the program. It is passed to the child so that the variables
// set by the ScopedEnv members reach it.
extern char** environ;

namespace {

using murvel::Dict;
using murvel::Value;
using murvel::testing::FakeCloud;
using murvel::testing::GitRepo;
using murvel::testing::ScopedEnv;
using Step = FakeCloud::BootstrapStep;

bool has(const std::string& haystack, const std::string& needle) { return haystack.find(needle) != std::string::npos; }

// A message from the service asking the command to run one tool, with the new file text as its
// only argument.
Step call(const std::string& id, const std::string& name, const std::string& content) {
  return Step{Step::Send, Value(Dict{{"type", "tool_call"}, {"id", id}, {"name", name},
                                     {"args", Value(Dict{{"content", content}})}}),
              {}};
}
Step complete(bool success) {
  return Step{Step::Send, Value(Dict{{"type", "complete"}, {"success", success}, {"summary", "done"}}), {}};
}
// The order matters: the rules come last, and run() takes their arrival on disk as the sign that
// all three writes are done.
std::vector<Step> writes_all() {
  return {call("1", "write_state", "architecture: {new: {}}\n"), call("2", "write_map", "new.a: [a.py]\n"),
          call("3", "write_rules", "checks: {new: {}}\n")};
}

// An exit code of -1 means the child did not exit by itself, for example because a signal killed
// it.
struct Outcome {
  int exit_code = -1;
  std::string out, err;
};

// Member order is part of the setup. The url member asks the cloud for its address, so cloud must
// be declared before it, and destruction in reverse order restores the environment while the cloud
// still exists.
class StateBootstrap : public ::testing::Test {
 protected:
  GitRepo repo;
  FakeCloud cloud;
  ScopedEnv cert{"SSL_CERT_FILE", FakeCloud::ca_file().string()};
  ScopedEnv key{"MURVEL_API_KEY", "key-1"};
  ScopedEnv url{"MURVEL_API_URL", cloud.bootstrap_url()};

  StateBootstrap() {
    // Must equal the MURVEL_API_KEY value above, which is the key the child presents.
    cloud.set_api_key("key-1");
    // Without a project id the command refuses to start, as the last test shows.
    repo.write(".murvel/.platform/config.yaml", "project_id: 42\n");
  }

  std::string cache_path(const std::string& name) const {
    return (repo.root() / ".murvel/.platform" / name).string();
  }
  bool cached(const std::string& name) const { return repo.exists(".murvel/.platform/" + name); }
  std::string cached_text(const std::string& name) const { return repo.read(".murvel/.platform/" + name); }

  // Runs the command; with `interrupt`, sends Ctrl+C once the script's
  // writes are done.
  Outcome run(std::vector<std::string> extra = {}, bool interrupt = false) {
    // posix_spawn does not search PATH, so the first argument has to be the path of the binary
    // itself.
    std::vector<std::string> args = {MURVEL_BINARY, "state", "bootstrap"};
    args.insert(args.end(), extra.begin(), extra.end());
    // The output files sit beside the repository, not in it, so they do not turn up as untracked
    // files in its working tree.
    std::string out_file = (repo.root().parent_path() / "out.txt").string();
    std::string err_file = (repo.root().parent_path() / "err.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With standard input at /dev/null, a question would read end of file instead of blocking the
    // test.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string old_cwd = std::filesystem::current_path().string();
    // The child inherits the working directory, so it is changed just for the spawn and put back
    // right after. This affects the whole test process while it lasts.
    std::filesystem::current_path(repo.root());
    std::vector<char*> argv;
    // These pointers lead into the strings of args, which must stay unchanged until the spawn. The
    // null pointer added afterwards ends the list.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    std::filesystem::current_path(old_cwd);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    if (interrupt) {
      // The last write of the script has reached the disk.
      auto written = [&] {
        try {
          // Compares the text, not just the presence of the file: the restore cases put an older
          // rules file there beforehand, which must not count as the script's write.
          return murvel::testing::read_file(cache_path("murvelrules.yaml")) == "checks: {new: {}}\n";
        } catch (const std::exception&) {
          // Reading fails while the file does not exist yet, which simply means the write is still
          // to come.
          return false;
        }
      };
      // Gives up after 30000 pauses of a millisecond, about half a minute or a little more, and
      // then sends the signal anyway, so a stalled run still gets its interrupt.
      for (int i = 0; i < 30000 && !written(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      kill(pid, SIGINT);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    Outcome o;
    // Only a normal exit yields a status. The interrupt cases expect 130, so the command must
    // catch SIGINT and exit; being killed by it would give -1 here.
    o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    o.out = murvel::testing::read_file(out_file);
    o.err = murvel::testing::read_file(err_file);
    return o;
  }
};

}  // namespace

TEST_F(StateBootstrap, SuccessWritesTheFilesAndCountsRuns) {
  std::vector<Step> script = writes_all();
  script.push_back(complete(true));
  cloud.set_bootstrap_script(script);
  Outcome first = run();
  ASSERT_EQ(first.exit_code, 0) << first.err << first.out;
  EXPECT_TRUE(has(first.out, "State saved locally and synced to murvel servers."));
  EXPECT_EQ(cached_text("murvelstate.yaml"), "architecture: {new: {}}\n");
  EXPECT_EQ(cached_text("murvelmap.yaml"), "new.a: [a.py]\n");
  EXPECT_EQ(cached_text("murvelrules.yaml"), "checks: {new: {}}\n");
  Value config = murvel::yaml::load(cached_text("config.yaml"));
  const Value* record = config.get("state_bootstrap");
  ASSERT_TRUE(record && record->is_dict());
  EXPECT_EQ(record->get("method")->as_str(), "websocket");
  EXPECT_EQ(record->get("serial")->as_i64(), 1);
  // Twenty characters is the length of a UTC time to the second, such as 2026-01-02T03:04:05Z.
  EXPECT_EQ(record->get("completed_at")->to_text().size(), 20u);
  EXPECT_EQ(config.get("project_id")->as_i64(), 42);

  // State present, no --refresh: nothing runs, the categories are listed.
  int sessions = cloud.bootstrap_sessions();
  Outcome exists = run();
  EXPECT_EQ(exists.exit_code, 0);
  EXPECT_TRUE(has(exists.err, "State already exists.")) << exists.err;
  EXPECT_TRUE(has(exists.out, "Categories: architecture"));
  EXPECT_EQ(cloud.bootstrap_sessions(), sessions);

  // A failed refresh leaves the count; the next success makes it 2.
  cloud.set_bootstrap_script({complete(false)});
  // The serial stays at 1 through this failure. Had the failed run been counted, the success below
  // would record 3 instead of 2.
  EXPECT_EQ(run({"--refresh"}).exit_code, 1);
  cloud.set_bootstrap_script(script);
  ASSERT_EQ(run({"--refresh"}).exit_code, 0);
  const Value refreshed = murvel::yaml::load(cached_text("config.yaml"));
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
  // The Silent step sends nothing more after the writes, which keeps the child waiting until the
  // interrupt arrives. The other endings come from the service itself.
  const Case cases[] = {
      {"failure, first run", complete(false), false, false, 1, "Bootstrap failed. Previous state has been restored."},
      {"failure, refresh", complete(false), true, false, 1, "Bootstrap failed. Previous state has been restored."},
      {"dropped connection", Step{Step::Drop, {}, {}}, true, false, 1, "Previous state has been restored."},
      {"garbage from the service", Step{Step::Raw, {}, "\x81\x05hello"}, false, false, 1, "Previous state has been restored."},
      {"interrupt, first run", Step{Step::Silent, {}, {}}, false, true, 130, "Bootstrap cancelled."},
      {"interrupt, refresh", Step{Step::Silent, {}, {}}, true, true, 130, "Restored previous state files."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A synced rules cache and map, but (for a first run) no state.
    std::error_code ec;
    // The refresh cases leave a state file behind, so it is removed before each case. The error
    // code overload keeps a missing file from throwing.
    std::filesystem::remove(cache_path("murvelstate.yaml"), ec);
    // The old texts differ from what the script writes, so a file that was not restored is noticed
    // below.
    repo.write(".murvel/.platform/murvelrules.yaml", "principles: {keep: {}}\n");
    repo.write(".murvel/.platform/murvelmap.yaml", "keep.a: [k.py]\n");
    if (c.refresh) repo.write(".murvel/.platform/murvelstate.yaml", "architecture: {old: {}}\n");
    std::vector<Step> script = writes_all();
    script.push_back(c.last);
    cloud.set_bootstrap_script(script);
    Outcome o = c.refresh ? run({"--refresh"}, c.interrupt) : run({}, c.interrupt);
    EXPECT_EQ(o.exit_code, c.exit_code) << o.err;
    // The messages are spread over both streams, so the two are searched together.
    EXPECT_TRUE(has(o.err + o.out, c.message)) << o.err << o.out;
    EXPECT_EQ(cached_text("murvelrules.yaml"), "principles: {keep: {}}\n");
    EXPECT_EQ(cached_text("murvelmap.yaml"), "keep.a: [k.py]\n");
    // Restoring a first run means removing the state file again, since there was none before it.
    if (c.refresh) EXPECT_EQ(cached_text("murvelstate.yaml"), "architecture: {old: {}}\n");
    else EXPECT_FALSE(cached("murvelstate.yaml"));
    const Value config = murvel::yaml::load(cached_text("config.yaml"));
    // The configuration is not reset between cases, so a record written by any of the failed runs
    // so far would be found here.
    EXPECT_FALSE(config.get("state_bootstrap"));
  }
}

TEST_F(StateBootstrap, NothingRunsWithoutProjectOrKey) {
  // Zero, an empty string and a missing key all count as no project.
  for (const char* config : {"project_id: 0\n", "project_id: ''\n", "{}\n"}) {
    repo.write(".murvel/.platform/config.yaml", config);
    Outcome o = run();
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_TRUE(has(o.err, "No project_id in .murvel/config.yaml. Run murvel setup project first.")) << o.err;
  }
  // The count covers all three runs: each was refused before it contacted the service.
  EXPECT_EQ(cloud.bootstrap_sessions(), 0);
}
