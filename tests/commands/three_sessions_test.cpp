// Three sessions at once in one repository (two Claude Code sessions, one
// Codex session), and a human (once amending) and a fourth agent session
// both committing with SKIP_ATTESTATION=1 at the same moment, each through
// the installed git hooks, for several rounds. One index and one pending
// attestation path are shared, so sessions overwrite each other's work and
// are refused and try again, while new sessions keep starting; whatever git
// recorded, every commit has exactly one record of its own diff (a skip
// commit exactly one skip line, never an attestation), no attestation is
// filed twice, and every ledger verifies. Commits left without their record
// are counted apart: told (the commit said why) or lost silently (which
// fails), and so are misfiled ones (a record that is not the commit's own).
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commands/gate_fixtures.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/services/ledger.hpp"

using murvel::Value;
using murvel::testing::GateRepo;
using murvel::testing::ToolPath;
namespace stdfs = std::filesystem;

namespace {

constexpr int kSessionRounds = 3;
constexpr int kSessionAttempts = 80;

struct SessionSpec {
  std::string name;  // also the folder its files go to
  std::map<std::string, std::string> env;
  bool human = false;                  // commits now and then, amending in the second round
  bool skip = false;                   // commits with SKIP_ATTESTATION=1
  std::barrier<>* together = nullptr;  // waited for at the start of each round
};

// What each commit made printed, by the committer e-mail its attempt gave
// it (unique per attempt). Not by its message: git writes the message of
// every commit to one file of the repository and reads it back after the
// hook, so commits made at the same moment can take each other's message.
struct SessionsTold {
  std::mutex guard;
  std::map<std::string, std::string> by_committer;
};

void sessions_pause(std::mt19937& rng) {
  std::uniform_int_distribution<int> ms(5, 40);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms(rng)));
}

// Writes the pending attestation in one rename, as an agent's editor would
// not, but as a reader must see it: whole.
void sessions_write_attestation(const GateRepo& g, const std::string& hash, const std::string& slug,
                                const std::string& note, int seq) {
  const stdfs::path tmp = g.root() / (".murvel/.attestation-" + note + "-" + std::to_string(seq) + ".tmp");
  murvel::testing::write_file(tmp, "staged_diff_hash: " + hash +
                                       "\ntimestamp: \"2026-02-11T12:00:00Z\"\nagent_model: test-model\n"
                                       "provenance:\n  type: ad-hoc\n  murvel_change_specs: [" +
                                       slug +
                                       "]\ntask_type: feature\nrules:\n  checked: true\nchanges:\n"
                                       "  architecture: {changed: false}\n  data_model: {changed: false}\n"
                                       "  data_flows: {changed: false}\n  rules: {changed: false}\n"
                                       "  capabilities: {changed: false}\n  surface_area: {changed: false}\n"
                                       "  external_services: {changed: false}\n  tech_stack: {changed: false}\n"
                                       "note: " +
                                       note + "\nsummary: A test change.\n");
  stdfs::rename(tmp, g.root() / ".murvel/.commit-attestation.yaml");
}

void sessions_run(const GateRepo& g, const ToolPath& path, const SessionSpec& s, unsigned seed,
                  std::vector<std::string>& problems, std::mutex& guard, SessionsTold& told, int first_round = 1,
                  int last_round = kSessionRounds) {
  std::mt19937 rng(seed);
  auto problem = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(guard);
    problems.push_back(s.name + ": " + what);
  };
  if (!s.human && first_round == 1) {
    auto start = g.run({MURVEL_BINARY, "sync", "--session-start"}, path, s.env);
    if (start.exit_code != 0) problem("session-start sync failed: " + start.err);
  }
  for (int round = first_round; round <= last_round; ++round) {
    // The human commits now and then, the agents as fast as they can.
    if (s.human) std::this_thread::sleep_for(std::chrono::milliseconds(150 + 100 * round));
    if (s.together) s.together->arrive_and_wait();
    const std::string rel = s.name + "/r" + std::to_string(round) + ".txt";
    const std::string slug = s.name + "-r" + std::to_string(round);
    if (!s.skip) {
      auto mark = g.run({MURVEL_BINARY, "ledger", "mark", "tests-run", "--slug", slug}, path, s.env);
      if (mark.exit_code != 0) problem("ledger mark failed: " + mark.out + mark.err);
    }
    murvel::testing::write_file(g.root() / rel, s.name + " round " + std::to_string(round) + "\n");
    bool done = false;
    for (int attempt = 0; attempt < kSessionAttempts && !done; ++attempt) {
      if (g.run({"git", "add", rel}, path, s.env).exit_code != 0) {
        sessions_pause(rng);
        continue;
      }
      // Another session's commit may have taken the file along already.
      bool staged = g.run({"git", "diff", "--cached", "--quiet", "--", rel}, path).exit_code == 1;
      bool committed = g.run({"git", "cat-file", "-e", "HEAD:" + rel}, path).exit_code == 0;
      if (!staged && committed) {
        done = true;
        break;
      }
      std::map<std::string, std::string> env = s.env;
      const std::string committer =
          s.name + "-" + std::to_string(round) + "-" + std::to_string(attempt) + "@sessions.test";
      env["GIT_COMMITTER_NAME"] = s.name;
      env["GIT_COMMITTER_EMAIL"] = committer;
      if (s.skip) {
        env["SKIP_ATTESTATION"] = "1";
      } else {
        auto diff = g.run({"git", "diff", "--staged"}, path);
        if (diff.exit_code != 0) {
          sessions_pause(rng);
          continue;
        }
        sessions_write_attestation(g, murvel::groundwork::staged_diff_digest(diff.out), slug,
                                   s.name + "-" + std::to_string(round) + "-" + std::to_string(attempt), attempt);
      }
      std::vector<std::string> args = {"git", "commit", "-q", "-m", s.name + " round " + std::to_string(round)};
      // The human amends whatever commit is HEAD in the second round.
      if (s.human && round == 2) args.push_back("--amend");
      auto commit = g.run(args, path, env);
      done = commit.exit_code == 0;
      if (done) {
        std::lock_guard<std::mutex> lock(told.guard);
        told.by_committer[committer] = commit.out + commit.err;
      }
      if (!done) sessions_pause(rng);
    }
    if (!done) problem("round " + std::to_string(round) + " never committed");
  }
}

std::vector<Value> sessions_log(const GateRepo& g) {
  std::vector<Value> out;
  if (!g.repo.exists(".murvel/.platform/log.jsonl")) return out;
  for (const std::string& line : murvel::text::splitlines(g.repo.read(".murvel/.platform/log.jsonl")))
    if (!line.empty()) out.push_back(murvel::json::parse(line));
  return out;
}

// The records of a ledger file, each line a JSON object.
murvel::List sessions_records(const stdfs::path& file) {
  murvel::List records;
  for (const std::string& line : murvel::text::splitlines(murvel::testing::read_file(file)))
    if (!murvel::text::strip(line).empty()) records.push_back(murvel::json::parse(line));
  return records;
}

}  // namespace

TEST(ThreeSessions, EveryCommitHasOneRecordAndEveryLedgerVerifies) {
  GateRepo g;
  g.repo.write(".murvel/.platform/config.yaml", "project_name: demo\nharness:\n  loops: false\n");
  g.repo.commit_all("configuration");
  g.install_hooks();
  ToolPath path(true);
  const std::string seed_head = murvel::text::strip(g.head());
  // The human and the skipping agent commit at the same moment each round.
  std::barrier skips_together(2);
  const std::vector<SessionSpec> sessions = {
      {"claude-a", {{"MURVEL_AGENT", "claude-code"}, {"CLAUDECODE", "1"}, {"MURVEL_LOOP_SESSION_ID", "a1"}}},
      {"claude-b", {{"MURVEL_AGENT", "claude-code"}, {"CLAUDECODE", "1"}, {"MURVEL_LOOP_SESSION_ID", "b2"}}},
      {"codex-c", {{"MURVEL_AGENT", "codex"}, {"MURVEL_LOOP_SESSION_ID", "c3"}}},
      {"claude-s",
       {{"MURVEL_AGENT", "claude-code"}, {"CLAUDECODE", "1"}, {"MURVEL_LOOP_SESSION_ID", "s4"}},
       false,
       true,
       &skips_together},
      {"human", {}, true, true, &skips_together},
  };
  std::vector<std::string> problems;
  std::mutex guard;
  SessionsTold told;
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < sessions.size(); ++i)
    threads.emplace_back(
        [&, i] { sessions_run(g, path, sessions[i], static_cast<unsigned>(17 + i), problems, guard, told); });
  // New sessions keep starting meanwhile: each start's sync files what it
  // can, racing every commit's post-commit step (a skip commit's included).
  std::atomic<bool> running{true};
  std::thread starts([&] {
    std::mt19937 rng(5);
    while (running) {
      g.run({MURVEL_BINARY, "sync", "--session-start"}, path, sessions[2].env);
      sessions_pause(rng);
    }
  });
  for (std::thread& t : threads) t.join();
  running = false;
  starts.join();
  // Then each agent once more, alone: their last commits are theirs only.
  for (std::size_t i = 0; i + 1 < sessions.size(); ++i) {
    SessionSpec alone = sessions[i];
    alone.together = nullptr;
    sessions_run(g, path, alone, 99, problems, guard, told, kSessionRounds + 1, kSessionRounds + 1);
  }
  EXPECT_TRUE(problems.empty()) << murvel::text::join(problems, "\n");

  const std::vector<Value> log = sessions_log(g);
  const stdfs::path archive = g.root() / ".murvel/.platform/attestations";
  std::set<std::string> notes;
  std::set<std::string> skippers;
  for (const SessionSpec& spec : sessions)
    if (spec.skip) skippers.insert(spec.name);
  // A commit left without its record is either told (its commit said why)
  // or lost silently; a misfiled one holds a record that is not its own.
  int unclaimed = 0, skipped = 0, filed = 0, told_not_filed = 0, lost_silently = 0, misfiled = 0;
  std::vector<std::string> commits =
      murvel::text::splitlines(murvel::text::strip(g.repo.git({"rev-list", "--first-parent", seed_head + "..HEAD"})));
  ASSERT_GE(commits.size(), 2u);
  for (const std::string& commit : commits) {
    const std::vector<std::string> who =
        murvel::text::split(murvel::text::strip(g.repo.git({"log", "-1", "--format=%cn %ce", commit})), " ");
    ASSERT_EQ(who.size(), 2u);
    SCOPED_TRACE(commit + " " + who[1]);
    const bool skip_commit = skippers.count(who[0]) > 0;
    const std::string& said = told.by_committer[who[1]];
    const bool said_why = said.find("No attestation saved") != std::string::npos ||
                          said.find("not saved") != std::string::npos || said.find("recorded") != std::string::npos;
    int lines = 0, skips = 0;
    for (const Value& v : log) {
      const Value* c = v.get("commit");
      if (!c || c->to_text() != commit) continue;
      ++lines;
      if (const Value* e = v.get("event"); e && e->to_text() == "attestation_skipped") ++skips;
    }
    const stdfs::path copy = archive / (commit + ".yaml");
    if (skip_commit) {
      EXPECT_TRUE(said.find("[murvel] Attestation skipped (SKIP_ATTESTATION=1)") != std::string::npos) << said;
      if (skips == 1 && lines == 1 && !stdfs::exists(copy)) {
        ++skipped;
      } else if (lines > 0 || stdfs::exists(copy)) {
        ADD_FAILURE() << "misfiled: " << lines << " line(s), " << skips << " skip line(s)";
        ++misfiled;
      } else if (said_why) {
        ++told_not_filed;
      } else {
        ADD_FAILURE() << "skip lost silently: " << said;
        ++lost_silently;
      }
      continue;
    }
    if (skips > 0) {
      ADD_FAILURE() << "a gated commit logged as skipped";
      ++misfiled;
      continue;
    }
    // git does not lock the index while the pre-commit hook runs: a file
    // another session staged after the gate is committed too. Such a commit
    // holds a tree no gate let through (nor the skip was made for); it is
    // left without a record (the attestation stays pending, the gate's copy
    // stays) rather than given one that does not describe it.
    const std::vector<std::string> shape =
        murvel::text::split(murvel::text::strip(g.repo.git({"log", "-1", "--format=%T %P", commit})), " ");
    ASSERT_EQ(shape.size(), 2u);
    // Two gates on one index keep two copies, and the commit both claim
    // gets neither; a filed copy is removed.
    int claims = 0;
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(g.root() / ".git/murvel-attested.d", ec)) {
      const std::string name = e.path().filename().string();
      claims +=
          murvel::text::starts_with(name, shape[1] + "-" + shape[0] + "-") && murvel::text::ends_with(name, ".yaml");
    }
    if (!stdfs::exists(copy) && claims != 1) {
      ++unclaimed;
      EXPECT_EQ(lines, 0);
      if (said_why) {
        ++told_not_filed;
      } else {
        ADD_FAILURE() << "attestation lost silently: " << said;
        ++lost_silently;
      }
      continue;
    }
    EXPECT_EQ(lines, 1);
    ASSERT_TRUE(stdfs::exists(copy));
    // The archived attestation attests this commit's own diff and names a change.
    Value archived = murvel::yaml::load_text(murvel::testing::read_file(copy));
    const std::string diff = g.repo.git({"diff-tree", "-p", "-M", "--no-commit-id", commit});
    EXPECT_EQ(archived.get("staged_diff_hash")->to_text(), murvel::groundwork::staged_diff_digest(diff));
    ASSERT_TRUE(archived.get("provenance"));
    ++filed;
    EXPECT_TRUE(notes.insert(archived.get("note")->to_text()).second) << "filed twice";
  }

  std::printf(
      "commits: %zu, filed: %d, skipped: %d, holding an unattested tree: %d; told, not filed: %d, lost silently: %d, "
      "misfiled: %d\n",
      commits.size(), filed, skipped, unclaimed, told_not_filed, lost_silently, misfiled);
  EXPECT_EQ(lost_silently, 0);
  EXPECT_GE(filed, 3);

  // Every archived segment and every live ledger verifies.
  int segments = 0;
  for (const auto& entry : stdfs::directory_iterator(archive, stdfs::directory_options::none)) {
    if (!murvel::text::ends_with(entry.path().filename().string(), ".ledger.jsonl")) continue;
    ++segments;
    EXPECT_TRUE(murvel::ledger::verify_chain(sessions_records(entry.path())).ok) << entry.path();
  }
  EXPECT_GT(segments, 0);
  const stdfs::path live = g.root() / ".murvel/.platform/ledgers";
  if (stdfs::is_directory(live)) {
    for (const auto& entry : stdfs::directory_iterator(live)) {
      if (!murvel::text::ends_with(entry.path().filename().string(), ".jsonl")) continue;
      EXPECT_TRUE(murvel::ledger::verify_chain(sessions_records(entry.path())).ok) << entry.path();
    }
  }
}
