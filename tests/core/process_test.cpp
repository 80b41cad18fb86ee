/*
 * Runs real child programs through process::run and process::which and checks what comes back. A
 * test fills an Options value, starts a child directly or through the sh helper, then reads the
 * exit code, signal, out and err from the Result. Children that ran to an end, even a failing one,
 * are reported in the Result, while a child that cannot start or outlives its timeout is expected
 * as an exception. Several tests change the environment, signal mask or signal handling of the
 * test process itself, which is shared state that has to be restored.
 */
#include "murvel/core/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "support/testing.hpp"

namespace murvel {
namespace {

using namespace std::chrono_literals;
using process::Options;
using process::Stderr;

process::Result sh(const std::string& script, const Options& options = {}) {
  return process::run({"sh", "-c", script}, options);
}

TEST(Process, CapturesOutputAndExitStatus) {
  // The doubled backslash leaves \0 for the shell's printf, which turns it into a NUL byte in the
  // output.
  auto r = sh("printf 'out\\0bin'; printf err >&2; exit 3");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.ok());
  // The explicit length 7 (3 + 1 + 3) keeps the part after the NUL; built from the bare literal,
  // the string would end at "out".
  EXPECT_EQ(r.out, std::string("out\0bin", 7));
  EXPECT_EQ(r.err, "err");
}

TEST(Process, StderrModes) {
  const std::string script = "printf a; printf b >&2; printf c";
  Options discard;
  discard.stderr_mode = Stderr::Discard;
  auto r = sh(script, discard);
  EXPECT_EQ(r.out, "ac");
  EXPECT_EQ(r.err, "");

  Options merge;
  merge.stderr_mode = Stderr::Merge;
  r = sh(script, merge);
  // The order matters as much as the content: b has to land between the two stdout writes.
  EXPECT_EQ(r.out, "abc");
  EXPECT_EQ(r.err, "");
}

TEST(Process, StdinIsEmptyWithoutInput) {
  // cat exits only at end of file, so a child left with an open, silent stdin would hang here.
  auto r = process::run({"cat"});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out, "");
}

TEST(Process, LargeInputAndOutputOnBothStreamsDoNotDeadlock) {
  Options options;
  // 4 MiB is far more than a pipe holds, so input must be fed while both outputs are drained;
  // finishing one stream before serving the next would block both sides.
  options.input = std::string(4 << 20, 'x');
  options.timeout = 20s;
  // Echo stdin to stdout while also flooding stderr.
  auto r = sh("head -c 3000000 /dev/zero >&2; cat; head -c 2000000 /dev/zero >&2", options);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out.size(), options.input->size());
  EXPECT_EQ(r.out, *options.input);
  EXPECT_EQ(r.err.size(), 5000000u);
}

TEST(Process, StdoutCanBeConsumedInChunks) {
  Options o;
  std::string seen;
  int chunks = 0;
  o.on_stdout = [&](std::string_view chunk) {
    seen += chunk;
    ++chunks;
  };
  auto r = process::run({"sh", "-c", "head -c 300000 /dev/zero | tr '\\0' x; echo err >&2"}, o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(seen, std::string(300000, 'x'));
  // The number of chunks depends on how reads fall, so only piecewise delivery is required. With a
  // callback set, out stays empty while stderr is still collected.
  EXPECT_GT(chunks, 1);
  EXPECT_TRUE(r.out.empty());
  EXPECT_EQ(r.err, "err\n");
}

TEST(Process, InputTheChildNeverReadsIsNotFatal) {
  Options options;
  // true exits without reading, and 2 MiB does not fit in the pipe, so the write breaks off
  // midway; the child's own exit status must still be returned.
  options.input = std::string(2 << 20, 'y');
  auto r = process::run({"true"}, options);
  EXPECT_TRUE(r.ok());
}

TEST(Process, WorkingDirectoryAndEnvironment) {
  testing::TempDir dir;
  testing::ScopedEnv keep("MURVEL_PROCESS_TEST_KEEP", "kept");
  testing::ScopedEnv drop("MURVEL_PROCESS_TEST_DROP", "dropped");
  Options options;
  options.cwd = dir.path().string();
  options.env_set = {{"MURVEL_PROCESS_TEST_NEW", "new value"}, {"MURVEL_PROCESS_TEST_KEEP", "replaced"}};
  options.env_unset = {"MURVEL_PROCESS_TEST_DROP"};
  // ${NAME-unset} prints "unset" only for a variable that is absent, so one merely set to empty
  // would fail the comparison.
  auto r =
      sh("pwd; echo \"$MURVEL_PROCESS_TEST_NEW|$MURVEL_PROCESS_TEST_KEEP|${MURVEL_PROCESS_TEST_DROP-unset}\"", options);
  EXPECT_EQ(r.out, dir.path().string() + "\nnew value|replaced|unset\n");
}

// murvel's own variables (the API key among them) reach a child only when asked.
TEST(Process, MurvelVariablesStayHomeUnlessPassed) {
  testing::ScopedEnv key("MURVEL_API_KEY", "secret");
  // This name contains MURVEL but does not start with it, so a filter matching anywhere in the
  // name would fail.
  testing::ScopedEnv other("NOT_MURVEL_VAR", "seen");
  const std::string script = "echo \"${MURVEL_API_KEY-unset}|$NOT_MURVEL_VAR\"";
  EXPECT_EQ(sh(script, {}).out, "unset|seen\n");
  Options passing;
  passing.pass_murvel_env = true;
  EXPECT_EQ(sh(script, passing).out, "secret|seen\n");
}

TEST(Process, ArgumentsAreNotInterpretedByAShell) {
  auto r = process::run({"printf", "%s|", "a b", "$HOME", ";rm -rf /", "*"});
  // printf repeats its format for each remaining argument, so the bars show where one argument
  // ends: four arrive, unsplit and unexpanded.
  EXPECT_EQ(r.out, "a b|$HOME|;rm -rf /|*|");
}

TEST(Process, SignalDeath) {
  auto r = sh("kill -9 $$");
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.signal, SIGKILL);
}

// A parent that ignores SIGPIPE or blocks signals hands neither to the child.
// The reader replaces the shell (exec) and reads its own state: the shell's
// own mask is no witness, as a shell may block signals around its forks.
TEST(Process, ChildStartsWithDefaultSignals) {
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ::sigprocmask(SIG_BLOCK, &blocked, &old_mask);
  // Mask and SIGPIPE handling are put back before the first assertion, because a failing ASSERT
  // returns at once and would leave them changed for later tests.
  auto r = sh("exec grep -E '^Sig(Blk|Ign):' /proc/self/status");
  ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("SigBlk:\t0000000000000000"), std::string::npos) << r.out;
  // SIGPIPE is signal 13: bit 0x1000 of the ignored set.
  std::size_t at = r.out.find("SigIgn:\t");
  ASSERT_NE(at, std::string::npos);
  // The label "SigIgn:" and its tab take 8 characters; the 16 hexadecimal digits after them are
  // the mask.
  unsigned long long ignored = std::stoull(r.out.substr(at + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & 0x1000ULL, 0u) << r.out;
}

TEST(Process, StartErrors) {
  testing::TempDir dir;
  testing::write_file(dir / "not-exec", "#!/bin/sh\n");
  Options bad_cwd;
  bad_cwd.cwd = (dir / "no-such-dir").string();
  // In order: a name not on the path, a missing file, a file without execute permission, a
  // directory, a valid program with a missing working directory, and an empty argv.
  const std::vector<std::pair<std::vector<std::string>, Options>> cases = {
      {{"murvel-no-such-program-xyz"}, {}}, {{(dir / "missing").string()}, {}}, {{(dir / "not-exec").string()}, {}},
      {{dir.path().string()}, {}},          {{"sh", "-c", "true"}, bad_cwd},    {{}, {}},
  };
  for (const auto& [argv, options] : cases) {
    EXPECT_THROW(process::run(argv, options), process::StartError) << (argv.empty() ? "<empty>" : argv[0]);
  }
  try {
    process::run({"murvel-no-such-program-xyz"});
  } catch (const process::StartError& e) {
    EXPECT_NE(std::string(e.what()).find("murvel-no-such-program-xyz"), std::string::npos);
  }
}

TEST(Process, LooksUpTheProgramOnTheChildsPath) {
  testing::TempDir dir;
  testing::write_file(dir / "murvel-fake-tool", "#!/bin/sh\necho fake \"$1\"\n");
  chmod((dir / "murvel-fake-tool").c_str(), 0755);
  Options options;
  // Only the child's PATH holds the directory, so a lookup through the parent's would not find the
  // tool.
  options.env_set = {{"PATH", dir.path().string() + ":/usr/bin:/bin"}};
  auto r = process::run({"murvel-fake-tool", "x"}, options);
  EXPECT_EQ(r.out, "fake x\n");
}

bool process_gone(pid_t pid) {
  // Signal 0 delivers nothing and only tests that the pid exists. Polling is needed because a
  // killed process keeps its pid until it is reaped.
  return testing::wait_until([&] { return kill(pid, 0) != 0; });
}

// The grandchild must have started and told its pid before the time-out
// strikes: on a loaded machine the shell may not get that far within a short
// time-out, so a run that ended before it did is tried again with a longer one.
// The sleeps last far past every bound below: a kill that missed them shows.
TEST(Process, TimeoutKillsTheWholeGroup) {
  testing::TempDir dir;
  const auto pid_file = dir / "grandchild.pid";
  for (auto timeout : {300ms, 3000ms, 30000ms}) {
    Options options;
    options.timeout = timeout;
    auto start = std::chrono::steady_clock::now();
    // The pid is written to a .part file and then renamed, so once the final name exists its
    // content is complete. The closing wait keeps the shell alive until the timeout.
    EXPECT_THROW(sh("sleep 600 & echo $! > '" + pid_file.string() + ".part'; mv '" + pid_file.string() + ".part' '" +
                        pid_file.string() + "'; wait",
                    options),
                 process::TimeoutError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, timeout + 60s);
    if (std::filesystem::exists(pid_file)) break;
  }
  ASSERT_TRUE(std::filesystem::exists(pid_file)) << "the shell never started its child";
  const pid_t grandchild = std::stoi(testing::read_file(pid_file));
  EXPECT_TRUE(process_gone(grandchild));
}

TEST(Process, TimeoutAlsoCoversAChildThatClosedItsPipes) {
  Options options;
  options.timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  // After the exec no process holds the output pipes, so the parent sees end of file at once; the
  // timeout must also bound the wait for exit.
  EXPECT_THROW(sh("exec >/dev/null 2>&1; sleep 600", options), process::TimeoutError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

TEST(Process, FastChildWithinTimeout) {
  Options options;
  options.timeout = 20s;
  auto r = sh("echo hi", options);
  EXPECT_EQ(r.out, "hi\n");
}

TEST(Process, Which) {
  auto found = process::which("sh");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->front(), '/');
  EXPECT_FALSE(process::which("murvel-no-such-program-xyz").has_value());
  EXPECT_FALSE(process::which("").has_value());
  // A name given as a path comes back as it was written.
  EXPECT_EQ(process::which("/bin/sh"), std::optional<std::string>("/bin/sh"));
}

}  // namespace
}  // namespace murvel
