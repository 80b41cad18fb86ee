// Commits made with SKIP_ATTESTATION=1 at the same moment in one checkout (a
// human and an agent), through the installed git hooks with murvel on the
// PATH and without it, while skip attempts that git aborts (an empty commit
// message) come and go beside them, round after round: every skipped commit
// gets exactly one skip line and no archive, no skip line names anything but
// a commit made, every commit said it was skipped, and nothing is left in the
// skip marker once all is done.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "commands/gate_fixtures.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/text.hpp"

using murvel::Value;
using murvel::testing::GateRepo;
using murvel::testing::ToolPath;
namespace stdfs = std::filesystem;
namespace text = murvel::text;

namespace {

// Rounds with murvel on the PATH; the shell steps alone, several times
// slower, run half as many.
constexpr int kSkipRaceRounds = 20;
constexpr int kSkipRaceAttempts = 60;

void skiprace_pause(std::mt19937& rng) {
  std::uniform_int_distribution<int> ms(2, 25);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms(rng)));
}

bool skiprace_has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

}  // namespace

class SkipRace : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Murvel, SkipRace, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "installed" : "absent"; });

TEST_P(SkipRace, EverySkippedCommitKeepsItsOwnSkipLine) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(GetParam());
  const int rounds = GetParam() ? kSkipRaceRounds : kSkipRaceRounds / 2;
  const std::map<std::string, std::string> skip = {{"SKIP_ATTESTATION", "1"}};
  const std::string seed = text::strip(g.head());

  std::mutex guard;
  std::vector<std::string> problems;
  // What each commit printed, by the committer e-mail its attempt gave it
  // (commits made at once can take each other's message: git writes it to
  // one file of the repository and reads it back after the hook).
  std::map<std::string, std::string> told;
  auto problem = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(guard);
    problems.push_back(what);
  };
  auto commit = [&](const std::string& attempt) {
    std::map<std::string, std::string> env = skip;
    env["GIT_COMMITTER_EMAIL"] = attempt + "@skip-race.test";
    auto r = g.run({"git", "commit", "-q", "-m", attempt}, path, env);
    if (r.exit_code == 0) {
      std::lock_guard<std::mutex> lock(guard);
      told[env["GIT_COMMITTER_EMAIL"]] = r.out + r.err;
    }
    return r.exit_code == 0;
  };

  std::barrier together(2);
  auto session = [&](const std::string& who, unsigned seed_value) {
    std::mt19937 rng(seed_value);
    for (int round = 1; round <= rounds; ++round) {
      const std::string rel = who + "/r" + std::to_string(round) + ".txt";
      murvel::testing::write_file(g.root() / rel, who + " " + std::to_string(round) + "\n");
      together.arrive_and_wait();  // both commit at about the same moment
      skiprace_pause(rng);
      bool done = false;
      for (int attempt = 0; attempt < kSkipRaceAttempts && !done; ++attempt) {
        if (g.run({"git", "add", rel}, path).exit_code != 0) {
          skiprace_pause(rng);
          continue;
        }
        // The other's commit may have taken the file along.
        const bool staged = g.run({"git", "diff", "--cached", "--quiet", "--", rel}, path).exit_code == 1;
        if (!staged && g.run({"git", "cat-file", "-e", "HEAD:" + rel}, path).exit_code == 0) break;
        done = commit(who + "-" + std::to_string(round) + "-" + std::to_string(attempt));
        if (!done) skiprace_pause(rng);
      }
      if (!done && g.run({"git", "cat-file", "-e", "HEAD:" + rel}, path).exit_code != 0)
        problem(who + " round " + std::to_string(round) + " never committed");
    }
  };

  // Skip attempts that git aborts after the hook has run (an empty message;
  // now and then one takes another's message and becomes a commit).
  std::atomic<bool> aborting{true};
  std::thread aborter([&] {
    std::mt19937 rng(3);
    for (int n = 0; aborting; ++n) {
      std::map<std::string, std::string> env = skip;
      env["GIT_COMMITTER_EMAIL"] = "aborted-" + std::to_string(n) + "@skip-race.test";
      auto r = g.run({"git", "commit", "-q", "-m", ""}, path, env);
      if (r.exit_code == 0) {
        std::lock_guard<std::mutex> lock(guard);
        told[env["GIT_COMMITTER_EMAIL"]] = r.out + r.err;
      }
      skiprace_pause(rng);
    }
  });
  std::thread human(session, "human", 11u), agent(session, "agent", 12u);
  human.join();
  agent.join();
  aborting = false;
  aborter.join();
  // One more, alone: its steps settle what the aborted attempts left.
  g.stage("last.txt", "last\n");
  ASSERT_TRUE(commit("last"));
  EXPECT_TRUE(problems.empty()) << text::join(problems, "\n");

  std::map<std::string, int> skip_lines;
  int lines = 0;
  for (const std::string& line : text::splitlines(g.repo.read(".murvel/.platform/log.jsonl"))) {
    if (text::strip(line).empty()) continue;
    ++lines;
    Value entry = murvel::json::parse(line);
    const Value* event = entry.get("event");
    ASSERT_TRUE(event && event->to_text() == "attestation_skipped") << line;
    ++skip_lines[entry.get("commit")->to_text()];
  }
  const std::vector<std::string> commits =
      text::splitlines(text::strip(g.repo.git({"rev-list", "--first-parent", seed + "..HEAD"})));
  ASSERT_GE(commits.size(), static_cast<std::size_t>(rounds));
  int lost = 0;
  for (const std::string& c : commits) {
    const std::string message = text::strip(g.repo.git({"log", "-1", "--format=%ce", c}));
    SCOPED_TRACE(c + " " + message);
    lost += skip_lines[c] == 0;
    EXPECT_EQ(skip_lines[c], 1);
    EXPECT_FALSE(g.repo.exists(".murvel/.platform/attestations/" + c + ".yaml"));
    ASSERT_TRUE(told.count(message));
    EXPECT_TRUE(skiprace_has(told[message], "[murvel] Attestation skipped (SKIP_ATTESTATION=1)")) << told[message];
    EXPECT_FALSE(skiprace_has(told[message], "recorded")) << told[message];
  }
  // No line for a commit that was never made (an aborted attempt's).
  EXPECT_EQ(lines, static_cast<int>(commits.size()));
  EXPECT_EQ(lost, 0);
  EXPECT_FALSE(g.repo.exists(".murvel/.skip-marker")) << g.repo.read(".murvel/.skip-marker");
  std::printf("commits: %zu, skip lines: %d\n", commits.size(), lines);
}

// Without murvel on the PATH, the post-commit script checks the side files
// and only then opens them. A FIFO swapped in at one of them in between (here
// while the script waits for the skip marker's lock, by a flock that does the
// swap first) is never opened for a blocking read or write: the commit ends,
// says what was not recorded and why, and the skip it could not log is
// logged by the next commit once the FIFO is gone.
TEST(SkipRaceScripts, AFifoSwappedInAfterTheCheckNeverBlocks) {
  const std::optional<std::string> flock = murvel::process::which("flock");
  const std::optional<std::string> mkfifo = murvel::process::which("mkfifo");
  const std::optional<std::string> mv = murvel::process::which("mv");
  if (!flock || !mkfifo || !mv) GTEST_SKIP() << "flock, mkfifo or mv not installed";
  struct Case {
    std::string at;    // where the FIFO comes
    std::string said;  // what the commit says; empty: nothing asked of it
    bool kept;         // whether the skip waits for the next commit
  };
  const std::string log = ".murvel/.platform/log.jsonl";
  const std::string refused = " is not a regular file (a FIFO, socket, device or folder) — remove it or move it aside";
  const std::vector<Case> cases = {
      {log, "[murvel] Nothing recorded for this commit: " + log + refused, true},
      {log + ".lock", "[murvel] Nothing recorded for this commit: " + log + ".lock" + refused, true},
      // The marker itself: what stood there is gone (moved aside), the FIFO
      // is removed unread.
      {".murvel/.skip-marker", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    GateRepo g;
    g.install_hooks();
    ToolPath path(false);
    murvel::testing::TempDir scratch;
    const std::string flag = (scratch.path() / "swapped").string();
    // The swap comes at the post-commit step's first lock, once the marker is there.
    path.add_script("flock", "if [ ! -e \"" + flag + "\" ] && [ -e .murvel/.skip-marker ]; then\n  : > \"" + flag +
                                 "\"\n  if [ -e \"" + c.at + "\" ]; then " + *mv + " \"" + c.at + "\" \"" + c.at +
                                 ".aside\"; fi\n  " + *mkfifo + " \"" + c.at + "\"\nfi\nexec " + *flock + " \"$@\"\n");
    g.stage("src/a.txt", "one\n");
    auto first = g.commit(path, {{"SKIP_ATTESTATION", "1"}});
    EXPECT_EQ(first.exit_code, 0) << first.out << first.err;
    ASSERT_TRUE(stdfs::exists(flag));
    EXPECT_TRUE(skiprace_has(first.err, "[murvel] Attestation skipped (SKIP_ATTESTATION=1)")) << first.err;
    if (!c.said.empty()) {
      EXPECT_TRUE(skiprace_has(first.out + first.err, c.said)) << first.out << first.err;
    }
    const std::string skipped = text::strip(g.head());

    // The FIFO goes; the next skip commit logs its own and the one left.
    std::error_code ec;
    stdfs::remove(g.root() / c.at, ec);
    g.stage("src/b.txt", "two\n");
    auto second = g.commit(path, {{"SKIP_ATTESTATION", "1"}});
    ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
    std::map<std::string, int> lines;
    for (const std::string& line : text::splitlines(g.repo.read(log))) {
      if (text::strip(line).empty()) continue;
      const Value entry = murvel::json::parse(line);
      ++lines[entry.get("commit")->to_text()];
    }
    EXPECT_EQ(lines[text::strip(g.head())], 1);
    EXPECT_EQ(lines[skipped], c.kept ? 1 : 0);
    EXPECT_FALSE(g.repo.exists(".murvel/.skip-marker"));
  }
}

// A skipped commit whose skip line cannot be written says so, and the next
// commit logs it once the log can be written again.
TEST_P(SkipRace, ASkipNotLoggedIsToldAndLoggedByTheNextCommit) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(GetParam());
  const std::string log = ".murvel/.platform/log.jsonl";
  ASSERT_EQ(::mkfifo((g.root() / log).c_str(), 0600), 0);
  g.stage("src/a.txt", "one\n");
  auto first = g.commit(path, {{"SKIP_ATTESTATION", "1"}});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_TRUE(skiprace_has(first.err,
                           GetParam() ? "[murvel] Skip not recorded yet: "
                                      : "[murvel] Nothing recorded for this commit: " + log + " is not a regular file"))
      << first.out << first.err;
  const std::string skipped = text::strip(g.head());

  stdfs::remove(g.root() / log);
  g.stage("src/b.txt", "two\n");
  auto second = g.commit(path, {{"SKIP_ATTESTATION", "1"}});
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_FALSE(skiprace_has(second.out + second.err, "recorded")) << second.out << second.err;
  std::map<std::string, int> lines;
  for (const std::string& line : text::splitlines(g.repo.read(log))) {
    if (text::strip(line).empty()) continue;
    const Value entry = murvel::json::parse(line);
    ++lines[entry.get("commit")->to_text()];
  }
  EXPECT_EQ(lines[skipped], 1);
  EXPECT_EQ(lines[text::strip(g.head())], 1);
  EXPECT_FALSE(g.repo.exists(".murvel/.skip-marker"));
}
