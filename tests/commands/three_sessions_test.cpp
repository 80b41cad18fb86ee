// Three sessions at once in one repository (two Claude Code sessions, one
// Codex session), and a human (once amending) and a fourth agent session
// both committing with SKIP_ATTESTATION=1 at the same moment, each through
// the installed git hooks, for several rounds. Two of the agents amend their
// own last commit after each of theirs, attested, while the others commit
// and skip around them. The team's commit-msg hook refuses each agent's
// first try of a commit after murvel's gate let it through. One index and one pending attestation path are
// shared, so sessions overwrite each other's work and are refused and try
// again, while new sessions keep starting; whatever git recorded (the
// commits amends replaced included, which are no longer on the branch),
// every commit has exactly one record of its own change (a skip commit
// exactly one skip line, never an attestation; an amend the change staged on
// the commit it replaced), no attestation is filed twice, and every ledger
// verifies. Commits left without their record are counted apart: told (the
// commit said why) or lost silently (which fails), and so are misfiled ones
// (a record that is not the commit's own, or names another agent or another
// session than the one that made the commit).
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
#include "murvel/services/ledger_chain.hpp"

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
  // After each round's commit, amends its own last commit (attested); in
  // `message_only_round` the amend stages nothing of its own.
  bool amends = false;
  int message_only_round = 0;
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
                                const std::string& note) {
  const stdfs::path tmp = g.root() / (".murvel/.attestation-" + note + ".tmp");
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
  // The committer e-mail of this session's last commit: HEAD is that commit
  // while HEAD's committer is this e-mail.
  std::string own_last;
  // One try at committing what is staged, attested unless skipping; true
  // when git made the commit.
  auto commit_once = [&](int round, const std::string& slug, const std::string& tag, bool amend) {
    std::map<std::string, std::string> env = s.env;
    const std::string attempt = s.name + "-" + std::to_string(round) + "-" + tag;
    const std::string committer = attempt + "@sessions.test";
    env["GIT_COMMITTER_NAME"] = s.name;
    env["GIT_COMMITTER_EMAIL"] = committer;
    if (s.skip) {
      env["SKIP_ATTESTATION"] = "1";
    } else {
      auto diff = g.run({"git", "diff", "--staged"}, path);
      if (diff.exit_code != 0) return false;
      sessions_write_attestation(g, murvel::repository::staged_diff_digest(diff.out), slug, attempt);
    }
    // An agent's first try of each commit says "wip:", which the team's
    // commit-msg hook refuses after murvel's gate let it through.
    const bool wip = !s.human && !s.skip && (tag == "0" || tag == "a0");
    std::vector<std::string> args = {"git", "commit", "-q", "-m",
                                     (wip ? "wip: " : "") + s.name + " round " + std::to_string(round)};
    if (amend) args.push_back("--amend");
    auto commit = g.run(args, path, env);
    if (commit.exit_code != 0) return false;
    own_last = committer;
    std::lock_guard<std::mutex> lock(told.guard);
    told.by_committer[committer] = commit.out + commit.err;
    return true;
  };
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
      // The human amends whatever commit is HEAD in the second round.
      done = commit_once(round, slug, std::to_string(attempt), s.human && round == 2);
      if (!done) sessions_pause(rng);
    }
    if (!done) problem("round " + std::to_string(round) + " never committed");
    if (!s.amends) continue;
    // Then the agent amends its last commit, as agents do after a review
    // finding. Only its own: `git commit --amend` replaces whatever HEAD is,
    // so while another session's commit is HEAD it commits its change anew,
    // and amends that. HEAD may still move between the look and git's own
    // read; the accounting takes each amend for what git's reflog says it
    // replaced.
    const std::string amend_rel = s.name + "/r" + std::to_string(round) + "-amend.txt";
    bool amended = false;
    for (int attempt = 0; attempt < kSessionAttempts && !amended; ++attempt) {
      const std::string head_committer = murvel::text::strip(g.run({"git", "log", "-1", "--format=%ce"}, path).out);
      const bool own = !own_last.empty() && head_committer == own_last;
      if (!own || round != s.message_only_round) {
        murvel::testing::write_file(g.root() / amend_rel, s.name + " round " + std::to_string(round) + " amend " +
                                                              std::to_string(attempt) + "\n");
        if (g.run({"git", "add", amend_rel}, path, s.env).exit_code != 0) {
          sessions_pause(rng);
          continue;
        }
      }
      const bool made = commit_once(round, slug, "a" + std::to_string(attempt), own);
      amended = made && own;
      if (!made) sessions_pause(rng);
    }
    if (!amended) problem("round " + std::to_string(round) + " never amended");
  }
}

std::vector<Value> sessions_log(const GateRepo& g) {
  std::vector<Value> out;
  if (!g.repo.exists(".murvel/.platform/log.jsonl")) return out;
  for (const std::string& line : murvel::text::splitlines(g.repo.read(".murvel/.platform/log.jsonl")))
    if (!line.empty()) out.push_back(murvel::json::parse(line));
  return out;
}

// A commit git made, as HEAD's reflog tells: the commit and the one HEAD
// named when git made it (its parent, or for an amend the commit it replaced).
struct SessionsCommit {
  std::string commit;
  std::string made_on;
  bool amend = false;
};

// The commits made after `since`, oldest first, from HEAD's reflog, which
// keeps the commits amends replaced.
std::vector<SessionsCommit> sessions_commits(const GateRepo& g, const std::string& since) {
  std::vector<SessionsCommit> out;
  for (const std::string& line : murvel::text::splitlines(g.repo.read(".git/logs/HEAD"))) {
    const std::size_t tab = line.find('\t');
    const std::vector<std::string> words = murvel::text::split(line.substr(0, tab), " ");
    if (tab == std::string::npos || words.size() < 2) continue;
    if (words[1] == since) {
      out.clear();
      continue;
    }
    const std::string message = line.substr(tab + 1);
    if (murvel::text::starts_with(message, "commit: ")) out.push_back({words[1], words[0], false});
    else if (murvel::text::starts_with(message, "commit (amend): ")) out.push_back({words[1], words[0], true});
  }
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
  // The team's commit-msg hook refuses "wip:" commits, after murvel's gate.
  const stdfs::path commit_msg =
      g.root() / murvel::text::strip(g.repo.git({"rev-parse", "--git-path", "hooks/commit-msg"}));
  murvel::testing::write_file(commit_msg, "#!/bin/sh\nif grep -q '^wip:' \"$1\"; then exit 1; fi\n");
  stdfs::permissions(commit_msg, stdfs::perms::owner_all);
  const std::string seed_head = murvel::text::strip(g.head());
  // The human and the skipping agent commit at the same moment each round.
  std::barrier skips_together(2);
  const std::vector<SessionSpec> sessions = {
      // Two agents amend their own last commit each round, one of them once
      // with nothing staged of its own.
      {"claude-a",
       {{"MURVEL_AGENT", "claude-code"}, {"CLAUDECODE", "1"}, {"MURVEL_LOOP_SESSION_ID", "a1"}},
       false,
       false,
       nullptr,
       true},
      {"claude-b", {{"MURVEL_AGENT", "claude-code"}, {"CLAUDECODE", "1"}, {"MURVEL_LOOP_SESSION_ID", "b2"}}},
      {"codex-c", {{"MURVEL_AGENT", "codex"}, {"MURVEL_LOOP_SESSION_ID", "c3"}}, false, false, nullptr, true, 2},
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

  // Then an agent's commit whose post-commit step a notifier of the user's
  // (ahead of murvel's block) holds back; meanwhile another session starts,
  // and the human commits another agent's attested change with
  // `git commit --no-verify` on top of it, held in turn. Both commits are
  // counted below with the rest; the held step names the commit whose
  // attestation it saved when that is not its own.
  {
    const stdfs::path hook = g.root() / ".git/hooks/post-commit";
    std::string body = murvel::testing::read_file(hook);
    body.insert(body.find('\n') + 1, "if [ -n \"$HOLD\" ]; then : > \"$HOLD.held\"; while [ -e \"$HOLD\" ]; do " +
                                         murvel::process::which("sleep").value_or("sleep") + " 0.05; done; fi\n");
    murvel::testing::write_file(hook, body);
    murvel::testing::TempDir holds;
    const stdfs::path hold_b = holds.path() / "b", hold_c = holds.path() / "c";
    murvel::testing::write_file(hold_b, "");
    murvel::testing::write_file(hold_c, "");
    auto reached = [](const stdfs::path& hold) {
      for (int i = 0; i < 6000 && !stdfs::exists(hold.string() + ".held"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return stdfs::exists(hold.string() + ".held");
    };
    auto attested_stage = [&](const std::string& rel, const std::string& note) {
      g.stage(rel, note + "\n");
      sessions_write_attestation(g, murvel::repository::staged_diff_digest(g.staged_diff()), note, note);
    };
    std::map<std::string, std::string> agent = sessions[1].env;
    agent["GIT_COMMITTER_NAME"] = sessions[1].name;
    agent["GIT_COMMITTER_EMAIL"] = "held@sessions.test";
    agent["HOLD"] = hold_b.string();
    std::map<std::string, std::string> human = {{"GIT_COMMITTER_NAME", "human-no-verify"},
                                                {"GIT_COMMITTER_EMAIL", "overtaking@sessions.test"},
                                                {"HOLD", hold_c.string()}};
    attested_stage("held/b.txt", "held");
    murvel::process::Result held, overtaking;
    std::thread b([&] { held = g.run({"git", "commit", "-q", "-m", "held"}, path, agent); });
    const bool b_held = reached(hold_b);
    const std::string held_commit = murvel::text::strip(g.head());
    g.run({MURVEL_BINARY, "sync", "--session-start"}, path, sessions[2].env);
    attested_stage("held/c.txt", "overtaking");
    std::thread c([&] { overtaking = g.run({"git", "commit", "-q", "--no-verify", "-m", "overtaking"}, path, human); });
    const bool c_held = reached(hold_c);
    const std::string overtaking_commit = murvel::text::strip(g.head());
    stdfs::remove(hold_b);
    b.join();
    stdfs::remove(hold_c);
    c.join();
    EXPECT_TRUE(b_held && c_held && held.exit_code == 0 && overtaking.exit_code == 0)
        << held.out << held.err << overtaking.out << overtaking.err;
    told.by_committer["held@sessions.test"] = held.out + held.err;
    told.by_committer["overtaking@sessions.test"] = overtaking.out + overtaking.err;
    const std::string said = held.out + held.err;
    if (said.find("Attestation archived for commit " + held_commit.substr(0, 12)) == std::string::npos &&
        said.find("Attestation archived for commit " + overtaking_commit.substr(0, 12)) != std::string::npos) {
      EXPECT_EQ(said.find("[murvel] Attestation saved locally (local mode)."), std::string::npos) << said;
      EXPECT_NE(said.find("[murvel] Attestation of commit " + overtaking_commit.substr(0, 12)), std::string::npos)
          << said;
    }
  }

  // Then Codex commits the change Claude Code staged and attested, and the
  // team's commit-msg hook refuses it after murvel's gate; Claude Code
  // commits it as it stands. Its record never names Codex.
  {
    g.stage("refused/a.txt", "refused\n");
    sessions_write_attestation(g, murvel::repository::staged_diff_digest(g.staged_diff()), "refused", "refused");
    std::map<std::string, std::string> codex = sessions[2].env;
    codex["GIT_COMMITTER_NAME"] = sessions[2].name;
    codex["GIT_COMMITTER_EMAIL"] = "refused@sessions.test";
    EXPECT_NE(g.run({"git", "commit", "-q", "-m", "wip: codex"}, path, codex).exit_code, 0);
    std::map<std::string, std::string> claude = sessions[1].env;
    claude["GIT_COMMITTER_NAME"] = sessions[1].name;
    claude["GIT_COMMITTER_EMAIL"] = "after-refusal@sessions.test";
    auto after = g.run({"git", "commit", "-q", "-m", "after the refusal"}, path, claude);
    EXPECT_EQ(after.exit_code, 0) << after.out << after.err;
    told.by_committer["after-refusal@sessions.test"] = after.out + after.err;
  }

  // Then, twice, Codex's gate lets a change through that the team's
  // commit-msg hook refuses, and right after, the human (then Claude Code)
  // commits that change with `git commit --no-verify`: no gate runs for it,
  // and its record names neither Codex nor Codex's session.
  for (const bool human : {true, false}) {
    const std::string who = human ? "human" : "claude";
    g.stage("no-verify/" + who + ".txt", who + "\n");
    sessions_write_attestation(g, murvel::repository::staged_diff_digest(g.staged_diff()), "no-verify",
                               "no-verify-" + who);
    std::map<std::string, std::string> codex = sessions[2].env;
    codex["GIT_COMMITTER_NAME"] = sessions[2].name;
    codex["GIT_COMMITTER_EMAIL"] = "refused-before-" + who + "@sessions.test";
    EXPECT_NE(g.run({"git", "commit", "-q", "-m", "wip: codex"}, path, codex).exit_code, 0);
    std::map<std::string, std::string> env = human ? std::map<std::string, std::string>{} : sessions[1].env;
    env["GIT_COMMITTER_NAME"] = human ? "human-no-verify" : sessions[1].name;
    env["GIT_COMMITTER_EMAIL"] = "no-verify-" + who + "@sessions.test";
    auto made = g.run({"git", "commit", "-q", "--no-verify", "-m", "no-verify " + who}, path, env);
    EXPECT_EQ(made.exit_code, 0) << made.out << made.err;
    told.by_committer[env["GIT_COMMITTER_EMAIL"]] = made.out + made.err;
  }

  // Then a skip the team's commit-msg hook refuses, `git reset`, and a
  // revert of HEAD to the very tree the skip would have made: the revert
  // skipped nothing.
  std::string revert;
  {
    const stdfs::path hook =
        g.root() / murvel::text::strip(g.repo.git({"rev-parse", "--git-path", "hooks/commit-msg"}));
    murvel::testing::write_file(hook, "#!/bin/sh\nif grep -q '^wip:' \"$1\"; then exit 1; fi\n");
    stdfs::permissions(hook, stdfs::perms::owner_all);
    std::map<std::string, std::string> skip = sessions[3].env;
    skip["SKIP_ATTESTATION"] = "1";
    skip["GIT_COMMITTER_NAME"] = sessions[3].name;
    skip["GIT_COMMITTER_EMAIL"] = "wip-added@sessions.test";
    g.stage("wip.txt", "wip\n");
    auto added = g.run({"git", "commit", "-q", "-m", "add wip"}, path, skip);
    EXPECT_EQ(added.exit_code, 0) << added.out << added.err;
    told.by_committer["wip-added@sessions.test"] = added.out + added.err;
    g.repo.git({"rm", "-q", "wip.txt"});
    skip["GIT_COMMITTER_EMAIL"] = "wip-refused@sessions.test";
    EXPECT_NE(g.run({"git", "commit", "-q", "-m", "wip: drop wip.txt"}, path, skip).exit_code, 0);
    g.repo.git({"reset", "-q"});
    auto reverted = g.run({"git", "revert", "--no-edit", "HEAD"}, path);
    EXPECT_EQ(reverted.exit_code, 0) << reverted.out << reverted.err;
    revert = murvel::text::strip(g.head());
  }

  const std::vector<Value> log = sessions_log(g);
  const stdfs::path archive = g.root() / ".murvel/.platform/attestations";
  std::set<std::string> notes;
  std::set<std::string> skippers;
  for (const SessionSpec& spec : sessions)
    if (spec.skip) skippers.insert(spec.name);
  // Who made each session's commits, as their records must name them: its
  // agent (none for the human) and, when a record names a session, its own.
  std::map<std::string, std::pair<std::string, std::string>> makers;
  for (const SessionSpec& spec : sessions) {
    const auto agent = spec.env.find("MURVEL_AGENT");
    const auto session = spec.env.find("MURVEL_LOOP_SESSION_ID");
    makers[spec.name] = {agent == spec.env.end()    ? ""
                         : agent->second == "codex" ? "codex-cli"
                                                    : agent->second,
                         session == spec.env.end() ? "" : session->second};
  }
  makers["human-no-verify"] = {"", ""};
  // Every commit git made since the seed, replaced ones included: an
  // amended commit is no longer on the branch but keeps its own record.
  const std::vector<SessionsCommit> made = sessions_commits(g, seed_head);
  std::set<std::string> made_set, replaced_set;
  for (const SessionsCommit& c : made) {
    made_set.insert(c.commit);
    if (c.amend) replaced_set.insert(c.made_on);
  }
  const std::vector<std::string> branch =
      murvel::text::splitlines(murvel::text::strip(g.repo.git({"rev-list", "--first-parent", seed_head + "..HEAD"})));
  const std::set<std::string> on_branch(branch.begin(), branch.end());
  for (const std::string& commit : branch)
    EXPECT_TRUE(made_set.count(commit) || commit == revert) << commit << " not in HEAD's reflog";
  for (const SessionsCommit& c : made)
    EXPECT_TRUE(on_branch.count(c.commit) || replaced_set.count(c.commit)) << c.commit << " left the branch unamended";
  // A commit left without its record is either told (its commit said why)
  // or lost silently; a misfiled one holds a record that is not its own.
  int unclaimed = 0, skipped = 0, filed = 0, told_not_filed = 0, lost_silently = 0, misfiled = 0;
  int amends = 0, amends_filed = 0, amends_of_others = 0, replaced_kept = 0;
  std::set<std::string> made_skipping;  // the commits made with SKIP_ATTESTATION=1
  ASSERT_GE(made.size(), 2u);
  for (const SessionsCommit& made_commit : made) {
    const std::string& commit = made_commit.commit;
    const std::vector<std::string> who =
        murvel::text::split(murvel::text::strip(g.repo.git({"log", "-1", "--format=%cn %ce", commit})), " ");
    ASSERT_EQ(who.size(), 2u);
    SCOPED_TRACE(commit + " " + who[1] + (made_commit.amend ? " amending " + made_commit.made_on : ""));
    const bool skip_commit = skippers.count(who[0]) > 0;
    const bool replaced = on_branch.count(commit) == 0;
    if (made_commit.amend) {
      ++amends;
      amends_of_others += murvel::text::strip(g.repo.git({"log", "-1", "--format=%cn", made_commit.made_on})) != who[0];
    }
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
      made_skipping.insert(commit);
      EXPECT_TRUE(said.find("[murvel] Attestation skipped (SKIP_ATTESTATION=1)") != std::string::npos) << said;
      if (skips == 1 && lines == 1 && !stdfs::exists(copy)) {
        ++skipped;
        replaced_kept += replaced;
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
    const std::string tree = murvel::text::strip(g.repo.git({"log", "-1", "--format=%T", commit}));
    // Two gates on one index keep two copies, and the commit both claim
    // gets neither; a filed copy is removed. A gate's copy is named after
    // the HEAD it ran on: the commit's parent, or the commit an amend
    // replaced.
    int claims = 0;
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(g.root() / ".git/murvel-attested.d", ec)) {
      const std::string name = e.path().filename().string();
      claims += murvel::text::starts_with(name, made_commit.made_on + "-" + tree + "-") &&
                murvel::text::ends_with(name, ".yaml");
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
    // The archived attestation attests the change staged on the commit this
    // one was made on (for an amend, the commit it replaced, not its parent)
    // and names a change.
    Value archived = murvel::yaml::load_text(murvel::testing::read_file(copy));
    const std::string diff = g.repo.git({"diff-tree", "-p", "-M", made_commit.made_on, commit});
    EXPECT_EQ(archived.get("staged_diff_hash")->to_text(), murvel::repository::staged_diff_digest(diff));
    ASSERT_TRUE(archived.get("provenance"));
    // A record naming another agent or another session than the one that
    // made the commit is misfiled (a gate run whose commit git refused must
    // leave nothing of it for another commit). One filed from the pending
    // file names none.
    const auto maker = makers.find(who[0]);
    const Value* agent = archived.get("agent");
    const Value* session = archived.get("agent_session_id");
    const std::string named_agent = agent ? agent->to_text() : "";
    if (maker != makers.end() &&
        ((agent && named_agent != maker->second.first) ||
         (session && !maker->second.second.empty() && session->to_text() != maker->second.second))) {
      ADD_FAILURE() << "misfiled: the record names agent '" << named_agent << "', session '"
                    << (session ? session->to_text() : "") << "' for a commit of " << who[0] << ": " << said;
      ++misfiled;
      continue;
    }
    ++filed;
    replaced_kept += replaced;
    EXPECT_TRUE(notes.insert(archived.get("note")->to_text()).second) << "filed twice";
    // Where its own post-commit step filed an amend, it named the commit
    // the amend replaced.
    if (made_commit.amend) {
      ++amends_filed;
      const std::string archived_line = "Attestation archived for commit " + commit.substr(0, 12);
      if (said.find(archived_line) != std::string::npos) {
        EXPECT_NE(said.find(archived_line + " (amending " + made_commit.made_on.substr(0, 12) + ": "),
                  std::string::npos)
            << said;
      }
    }
  }

  // A skip line on any other commit (a gated one, or one git made past the
  // gate: a revert, a cherry-pick) is misfiled.
  for (const Value& v : log) {
    const Value* e = v.get("event");
    const Value* c = v.get("commit");
    if (!e || e->to_text() != "attestation_skipped" || !c || made_skipping.count(c->to_text())) continue;
    if (made_set.count(c->to_text())) continue;  // counted above
    ADD_FAILURE() << "misfiled: a skip line on " << c->to_text() << ", not made with SKIP_ATTESTATION=1";
    ++misfiled;
  }
  std::printf(
      "commits: %zu (%zu replaced by amends), filed: %d, skipped: %d, holding an unattested tree: %d; told, not "
      "filed: %d, lost silently: %d, misfiled: %d; amends: %d (of another session's commit: %d), filed: %d; "
      "replaced commits keeping their record: %d\n",
      made.size(), made.size() - branch.size(), filed, skipped, unclaimed, told_not_filed, lost_silently, misfiled,
      amends, amends_of_others, amends_filed, replaced_kept);
  EXPECT_EQ(lost_silently, 0);
  EXPECT_EQ(misfiled, 0);
  EXPECT_GE(filed, 3);
  // Each agent's last amend, made alone, is filed whatever the race did.
  EXPECT_GE(amends_filed, 2);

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

// What the race does when an amend lands between a commit and its
// post-commit step: the replaced commit, gone from the branch, still gets
// its record, and the amend gets its own, whatever kind of amend it is.
TEST(ThreeSessions, ACommitAmendedBeforeItsPostCommitStepKeepsItsRecord) {
  enum class Amend { Skipped, Attested, MessageOnly };
  for (const Amend kind : {Amend::Skipped, Amend::Attested, Amend::MessageOnly}) {
    SCOPED_TRACE(kind == Amend::Skipped    ? "skipped amend"
                 : kind == Amend::Attested ? "attested amend"
                                           : "message only");
    GateRepo g;
    g.install_hooks();
    ToolPath path(true);
    murvel::testing::TempDir no_hooks;
    const std::string parent = murvel::text::strip(g.head());
    // The first commit passes its gate; git has made it, but its post-commit
    // step has not run yet.
    g.stage("a.txt", "one\n");
    g.write_attestation(g.staged_hash(), "", "note: first\n");
    ASSERT_EQ(g.run({"bash", "scripts/murvel-attestation-check.sh"}, path).exit_code, 0);
    ASSERT_EQ(
        g.run({"git", "-c", "core.hooksPath=" + no_hooks.path().string(), "commit", "-q", "--no-verify", "-m", "first"},
              path)
            .exit_code,
        0);
    const std::string first = murvel::text::strip(g.head());
    std::map<std::string, std::string> env;
    if (kind != Amend::MessageOnly) g.stage("b.txt", "two\n");
    if (kind == Amend::Skipped) env["SKIP_ATTESTATION"] = "1";
    else g.write_attestation(g.staged_hash(), "", "note: amend\n");
    auto amend = g.run({"git", "commit", "-q", "--amend", "-m", "amend"}, path, env);
    ASSERT_EQ(amend.exit_code, 0) << amend.out << amend.err;
    const std::string amended = murvel::text::strip(g.head());
    // Then the first commit's own step.
    auto late = g.run({"bash", "scripts/murvel-post-commit-upload.sh"}, path);
    ASSERT_EQ(late.exit_code, 0) << late.out << late.err;

    const std::vector<Value> log = sessions_log(g);
    auto lines_for = [&](const std::string& commit) {
      int n = 0;
      for (const Value& v : log)
        if (const Value* c = v.get("commit"); c && c->to_text() == commit) ++n;
      return n;
    };
    const std::string archive = ".murvel/.platform/attestations/";
    ASSERT_TRUE(g.repo.exists(archive + first + ".yaml")) << amend.out << amend.err << late.out << late.err;
    const std::string first_record = g.repo.read(archive + first + ".yaml");
    EXPECT_NE(first_record.find("note: first"), std::string::npos) << first_record;
    EXPECT_NE(first_record.find(murvel::repository::staged_diff_digest(g.repo.git({"diff", parent, first}))),
              std::string::npos);
    EXPECT_EQ(lines_for(first), 1);
    EXPECT_EQ(lines_for(amended), 1);
    if (kind == Amend::Skipped) {
      EXPECT_FALSE(g.repo.exists(archive + amended + ".yaml"));
    } else {
      ASSERT_TRUE(g.repo.exists(archive + amended + ".yaml")) << amend.out << amend.err;
      const std::string amend_record = g.repo.read(archive + amended + ".yaml");
      EXPECT_NE(amend_record.find("note: amend"), std::string::npos) << amend_record;
      EXPECT_NE(amend_record.find(murvel::repository::staged_diff_digest(g.repo.git({"diff", first, amended}))),
                std::string::npos);
      EXPECT_NE((amend.out + amend.err).find("(amending " + first.substr(0, 12) + ": "), std::string::npos)
          << amend.out << amend.err;
    }
    std::error_code ec;
    EXPECT_TRUE(stdfs::is_empty(g.root() / ".git/murvel-attested.d", ec));
  }
}
