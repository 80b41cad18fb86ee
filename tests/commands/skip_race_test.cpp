// Commits made with SKIP_ATTESTATION=1 at the same moment in one checkout (a
// human and an agent), through the installed git hooks with murvel on the
// PATH and without it, while skip attempts that git aborts (an empty commit
// message) come and go beside them, round after round: every skipped commit
// gets exactly one skip line and no archive, no skip line names anything but
// a commit made, every commit said it was skipped, and nothing is left in the
// skip marker once all is done.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <map>
#include <mutex>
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
    for (int round = 1; round <= kSkipRaceRounds; ++round) {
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

  // Skip attempts that git aborts after the hook has run.
  std::atomic<bool> aborting{true};
  std::thread aborter([&] {
    std::mt19937 rng(3);
    while (aborting) {
      g.run({"git", "commit", "-q", "-m", ""}, path, skip);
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
  ASSERT_GE(commits.size(), static_cast<std::size_t>(kSkipRaceRounds));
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
