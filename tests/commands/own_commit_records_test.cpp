// Through real git: every attestation reaches its own commit and no skip
// line lands on a commit that skipped nothing. An agent whose git runs no
// hooks (core.hooksPath empty) and leaves out a step of its recipe keeps
// every record; `murvel attest` never silently replaces an attestation a
// commit without a record waits for; a skip git aborted marks no later
// commit; marker lines planted beside a commit whose attestation waits mark
// no skip.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commands/gate_fixtures.hpp"
#include "commands/mcp_input.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/text.hpp"

using murvel::testing::archive_of;
using murvel::testing::GateRepo;
using murvel::testing::head_of;
using murvel::testing::lines_for;
using murvel::testing::TempDir;
using murvel::testing::ToolPath;
namespace stdfs = std::filesystem;
namespace text = murvel::text;

namespace {

bool has(const std::string& haystack, const std::string& needle) { return haystack.find(needle) != std::string::npos; }

// The commit's archive holds the attestation with `note`, of the commit's
// own diff, and the log one line for it, no skip line.
void expect_filed(const GateRepo& g, const std::string& commit, const std::string& note) {
  ASSERT_TRUE(g.repo.exists(archive_of(commit))) << commit;
  const std::string archived = g.repo.read(archive_of(commit));
  const std::string own = murvel::repository::staged_diff_digest(g.repo.git({"diff", commit + "^", commit}));
  EXPECT_TRUE(has(archived, "staged_diff_hash: " + own)) << archived;
  EXPECT_TRUE(has(archived, "note: " + note)) << archived;
  EXPECT_EQ(lines_for(g, commit), std::make_pair(1, 0));
}

void stage_and_attest(const GateRepo& g, const std::string& rel, const std::string& note) {
  g.stage(rel, note + "\n");
  g.write_attestation(g.staged_hash(), "", "note: " + note + "\n");
}

// A commit as an agent whose git runs no hooks makes it.
murvel::process::Result commit_hooks_off(const GateRepo& g, const ToolPath& path, const std::string& message) {
  return g.run({"git", "-c", "core.hooksPath=", "commit", "-q", "-m", message}, path);
}

}  // namespace

// Puts a line of the user's own ahead of murvel's block in the post-commit
// hook (a notifier): a commit run with HOLD=<file> waits there while the
// file is there, after leaving <file>.held.
void hold_post_commit(const GateRepo& g) {
  const stdfs::path hook = g.root() / ".git/hooks/post-commit";
  std::string body = murvel::testing::read_file(hook);
  const std::size_t first = body.find('\n') + 1;
  body.insert(first, "if [ -n \"$HOLD\" ]; then : > \"$HOLD.held\"; while [ -e \"$HOLD\" ]; do " +
                         murvel::process::which("sleep").value_or("sleep") + " 0.05; done; fi\n");
  murvel::testing::write_file(hook, body);
}

// Waits (within the programs' bound) for a held commit to reach its hold.
bool reached(const stdfs::path& hold) {
  const auto until = std::chrono::steady_clock::now() + murvel::testing::PROGRAM_BOUND;
  while (!stdfs::exists(hold.string() + ".held")) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// One session runs `murvel check` and commits without a sync; the next
// writes its attestation, commits and syncs: the sync files the first
// commit from its gate's copy and the second from the pending file, each
// under its own change.
TEST(OwnCommitRecords, HooksOffASyncFilesEveryCommitUnderItsOwnChange) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(true);
  stage_and_attest(g, "a.txt", "first");
  auto check = g.murvel({"check"});
  ASSERT_EQ(check.exit_code, 0) << check.out << check.err;
  ASSERT_EQ(commit_hooks_off(g, path, "first").exit_code, 0);
  const std::string first = head_of(g);
  ASSERT_FALSE(g.repo.exists(archive_of(first))) << "a hook ran";

  stage_and_attest(g, "b.txt", "second");
  ASSERT_EQ(commit_hooks_off(g, path, "second").exit_code, 0);
  const std::string second = head_of(g);
  auto sync = g.murvel({"sync"});
  EXPECT_EQ(sync.exit_code, 0) << sync.out << sync.err;
  expect_filed(g, first, "first");
  expect_filed(g, second, "second");
  EXPECT_FALSE(g.repo.exists(".murvel/.commit-attestation.yaml"));
}

// `murvel attest` over the attestation of a commit that has no record files
// it first and says so; where it cannot, it says which commit loses it.
TEST(OwnCommitRecords, AttestFilesTheWaitingAttestationOfAnUnrecordedCommitFirst) {
  for (const bool fileable : {true, false}) {
    SCOPED_TRACE(fileable ? "filed first" : "cannot be filed");
    GateRepo g;
    g.install_hooks();
    ToolPath path(true);
    stage_and_attest(g, "a.txt", "first");
    ASSERT_EQ(commit_hooks_off(g, path, "first").exit_code, 0);
    const std::string first = head_of(g);
    // An archive folder that is a file: nothing can be filed.
    if (!fileable) g.repo.write(".murvel/.platform/attestations", "not a folder\n");

    g.stage("b.txt", "second\n");
    const std::string next = g.staged_hash();
    auto attest = g.murvel({"attest", "--staged-diff-hash", next, "--model", "m", "--summary", "s", "--no-verify"});
    ASSERT_EQ(attest.exit_code, 0) << attest.out << attest.err;
    const std::string said = attest.out + attest.err;
    EXPECT_TRUE(has(said, "Created .murvel/.commit-attestation.yaml")) << said;
    if (fileable) {
      EXPECT_TRUE(has(said, "Filed the waiting attestation under commit " + first.substr(0, 12) + " first")) << said;
      expect_filed(g, first, "first");
    } else {
      EXPECT_TRUE(has(
          said, "It replaced the attestation of commit " + first.substr(0, 12) + ", which could not be filed first"))
          << said;
      EXPECT_TRUE(has(said, "commit " + first.substr(0, 12) + " is left without a record")) << said;
    }
    EXPECT_TRUE(has(g.repo.read(".murvel/.commit-attestation.yaml"), next));
  }
}

// The MCP server's attestation tool replaces the pending file as `murvel
// attest` does, and files the waiting attestation of an unrecorded commit
// first in the same way.
TEST(OwnCommitRecords, TheMcpToolFilesTheWaitingAttestationOfAnUnrecordedCommitFirst) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(true);
  stage_and_attest(g, "a.txt", "first");
  ASSERT_EQ(commit_hooks_off(g, path, "first").exit_code, 0);
  const std::string first = head_of(g);

  g.stage("b.txt", "second\n");
  const std::string unchanged = R"({"changed": false})";
  std::string changes;
  for (const char* primitive : {"architecture", "data_model", "data_flows", "rules", "capabilities", "surface_area",
                                "external_services", "tech_stack"})
    changes += std::string(changes.empty() ? "" : ", ") + "\"" + primitive + "\": " + unchanged;
  const std::string call = R"({"name": "write_attestation", "arguments": {"staged_diff_hash": ")" + g.staged_hash() +
                           R"(", "model": "m", "summary": "s", "provenance": {"type": "ad-hoc"},)"
                           R"( "rules": {"checked": true}, "arch_changes": {)" +
                           changes + "}}}";
  murvel::testing::RunOptions options;
  options.cwd = g.repo.root();
  options.input = murvel::testing::mcp_session_with_call(call);
  auto served = murvel::testing::run_murvel({"mcp", "serve"}, options);
  ASSERT_EQ(served.exit_code, 0) << served.err;
  EXPECT_TRUE(has(served.out, "Filed the waiting attestation under commit " + first.substr(0, 12) + " first"))
      << served.out;
  expect_filed(g, first, "first");
  EXPECT_TRUE(has(g.repo.read(".murvel/.commit-attestation.yaml"), "summary: s"));
}

// The gate's stale refusal, while the waiting attestation is HEAD's, keeps
// its lines and adds one saying so, from `murvel check` and from the hook's
// gate alike; once the sync filed it, the line is gone.
TEST(OwnCommitRecords, TheStaleRefusalSaysTheWaitingAttestationIsHeads) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(true);
  stage_and_attest(g, "a.txt", "first");
  ASSERT_EQ(commit_hooks_off(g, path, "first").exit_code, 0);
  const std::string first = head_of(g);
  g.stage("b.txt", "second\n");
  const std::string line = "the waiting attestation is HEAD's (commit " + first.substr(0, 12) +
                           "), which has no record yet: murvel sync files it; then attest the staged changes";

  auto check = g.murvel({"check"});
  EXPECT_EQ(check.exit_code, 1);
  EXPECT_TRUE(has(check.out, "attestation stale")) << check.out;
  EXPECT_TRUE(has(check.out, "Re-stage and update your attestation.")) << check.out;
  EXPECT_TRUE(has(check.out, line)) << check.out;
  auto hook = g.run({"bash", "scripts/murvel-attestation-check.sh"}, path);
  EXPECT_EQ(hook.exit_code, 1);
  EXPECT_TRUE(has(hook.out + hook.err, "[murvel] Attestation stale — staged changes differ from attested hash"));
  EXPECT_TRUE(has(hook.out + hook.err, "  Note: " + line)) << hook.out << hook.err;

  ASSERT_EQ(g.murvel({"sync"}).exit_code, 0);
  expect_filed(g, first, "first");
  g.write_attestation(std::string(64, 'a'));
  auto again = g.murvel({"check"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_TRUE(has(again.out, "attestation stale")) << again.out;
  EXPECT_FALSE(has(again.out, "the waiting attestation is HEAD's")) << again.out;
}

class OwnCommitSkips : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Murvel, OwnCommitSkips, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "installed" : "absent"; });

// A skip the team's commit-msg hook refuses, `git reset`, then a revert of
// HEAD, whose tree is the one the skip would have made: the revert skipped
// nothing. A skip that is made is still logged under its commit.
TEST_P(OwnCommitSkips, ASkipGitAbortedMarksNoRevertOfTheSameTree) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(GetParam());
  stage_and_attest(g, "t", "t");
  auto added = g.commit(path);
  ASSERT_EQ(added.exit_code, 0) << added.out << added.err;
  const stdfs::path commit_msg = g.root() / text::strip(g.repo.git({"rev-parse", "--git-path", "hooks/commit-msg"}));
  murvel::testing::write_file(commit_msg,
                              "#!/bin/sh\nif grep -q '^wip:' \"$1\"; then echo 'no wip commits' >&2; exit 1; fi\n");
  ASSERT_EQ(::chmod(commit_msg.c_str(), 0755), 0);

  g.repo.git({"rm", "-q", "t"});
  auto refused = g.run({"git", "commit", "-q", "-m", "wip: drop t"}, path, {{"SKIP_ATTESTATION", "1"}});
  ASSERT_NE(refused.exit_code, 0) << refused.out << refused.err;
  ASSERT_TRUE(has(refused.err, "no wip commits")) << refused.err;
  ASSERT_TRUE(g.repo.exists(".murvel/.skip-marker"));
  g.repo.git({"reset", "-q"});
  auto revert = g.run({"git", "revert", "--no-edit", "HEAD"}, path);
  ASSERT_EQ(revert.exit_code, 0) << revert.out << revert.err;
  const std::string reverted = head_of(g);
  EXPECT_EQ(lines_for(g, reverted).second, 0);
  EXPECT_FALSE(g.repo.exists(".murvel/.skip-marker")) << g.repo.read(".murvel/.skip-marker");

  g.stage("c.txt", "c\n");
  auto skipped = g.commit(path, {{"SKIP_ATTESTATION", "1"}}, "skip c");
  ASSERT_EQ(skipped.exit_code, 0) << skipped.out << skipped.err;
  EXPECT_EQ(lines_for(g, head_of(g)), std::make_pair(1, 1));
  EXPECT_EQ(lines_for(g, reverted).second, 0);
}

// Marker lines found beside a commit whose attestation waits (its gate's
// copy, or the pending file the gate let through) when its post-commit step
// runs: one naming that commit, an older murvel's two lines, one of no git
// process, an empty marker. None marks a skip: the commit is filed under its
// attestation and the marker goes.
TEST_P(OwnCommitSkips, PlantedMarkerLinesBesideAWaitingAttestationMarkNoSkip) {
  struct Form {
    std::string name;
    std::string (*text)(const std::string& parent, const std::string& tree, const std::string& commit);
  };
  const std::vector<Form> forms = {
      {"a line naming the commit",
       [](const std::string& p, const std::string& t, const std::string& c) {
         return "head " + p + " tree " + t + " git 1 1 commit " + c + "\n";
       }},
      {"an older murvel's two lines", [](const std::string& p, const std::string& t,
                                         const std::string&) { return "head " + p + "\ntree " + t + "\n"; }},
      {"a line of no git process", [](const std::string& p, const std::string& t,
                                      const std::string&) { return "head " + p + " tree " + t + "\n"; }},
      {"an empty marker", [](const std::string&, const std::string&, const std::string&) { return std::string(); }},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    GateRepo g;
    g.install_hooks();
    ToolPath path(GetParam());
    TempDir no_hooks;
    stage_and_attest(g, "a.txt", "gated");
    auto gate = g.run({"bash", "scripts/murvel-attestation-check.sh"}, path);
    ASSERT_EQ(gate.exit_code, 0) << gate.out << gate.err;
    // git makes the commit; its post-commit step has not run yet.
    ASSERT_EQ(
        g.run({"git", "-c", "core.hooksPath=" + no_hooks.path().string(), "commit", "-q", "--no-verify", "-m", "gated"},
              path)
            .exit_code,
        0);
    const std::string commit = head_of(g);
    const std::string parent = text::strip(g.repo.git({"rev-parse", commit + "^"}));
    const std::string tree = text::strip(g.repo.git({"rev-parse", commit + "^{tree}"}));
    g.repo.write(".murvel/.skip-marker", form.text(parent, tree, commit));

    auto post = g.run({"bash", "scripts/murvel-post-commit-upload.sh"}, path);
    ASSERT_EQ(post.exit_code, 0) << post.out << post.err;
    expect_filed(g, commit, "gated");
    EXPECT_FALSE(g.repo.exists(".murvel/.skip-marker")) << g.repo.read(".murvel/.skip-marker");
    auto sync = g.murvel({"sync"});
    EXPECT_FALSE(has(sync.out + sync.err, "SKIP_ATTESTATION=1")) << sync.out << sync.err;
  }
}

// An agent's gated commit B whose post-commit step a notifier of the user's
// holds back, and the human's `git commit --no-verify` of a change another
// agent attested, landing on B first (held in turn). B's step runs while
// HEAD is the human's commit: it files what waits, each under its own
// commit, and never says of the human's commit that it saved this one's.
// Another agent's session start meanwhile leaves B to B's step, whose git
// still runs.
TEST(OwnCommitRecords, ACommitOvertakenBeforeItsPostCommitStepKeepsItsOwnWord) {
  for (const bool start_between : {true, false}) {
    SCOPED_TRACE(start_between ? "a session start runs first" : "B's own step alone");
    GateRepo g;
    g.install_hooks();
    ToolPath path(true);
    hold_post_commit(g);
    TempDir holds;
    const stdfs::path hold_b = holds.path() / "b", hold_c = holds.path() / "c";
    murvel::testing::write_file(hold_b, "");
    murvel::testing::write_file(hold_c, "");

    stage_and_attest(g, "b.txt", "agent");
    murvel::process::Result b_commit, c_commit;
    std::thread b([&] { b_commit = g.run({"git", "commit", "-q", "-m", "B"}, path, {{"HOLD", hold_b.string()}}); });
    const bool b_held = reached(hold_b);
    const std::string made_b = head_of(g);
    if (start_between) {
      g.run({MURVEL_BINARY, "sync", "--session-start"}, path);
      EXPECT_FALSE(g.repo.exists(archive_of(made_b)));
    }
    stage_and_attest(g, "c.txt", "other agent");
    std::thread c([&] {
      c_commit = g.run({"git", "commit", "-q", "--no-verify", "-m", "C"}, path, {{"HOLD", hold_c.string()}});
    });
    const bool c_held = reached(hold_c);
    const std::string made_c = head_of(g);
    stdfs::remove(hold_b);
    b.join();
    stdfs::remove(hold_c);
    c.join();
    ASSERT_TRUE(b_held && c_held) << b_commit.out << b_commit.err << c_commit.out << c_commit.err;
    ASSERT_EQ(b_commit.exit_code, 0) << b_commit.out << b_commit.err;
    ASSERT_EQ(c_commit.exit_code, 0) << c_commit.out << c_commit.err;
    ASSERT_NE(made_b, made_c);

    const std::string said = b_commit.out + b_commit.err;
    expect_filed(g, made_b, "agent");
    expect_filed(g, made_c, "other agent");
    EXPECT_TRUE(has(said, "Attestation archived for commit " + made_c.substr(0, 12))) << said;
    EXPECT_TRUE(has(said, "Attestation archived for commit " + made_b.substr(0, 12))) << said;
    EXPECT_TRUE(has(said, "[murvel] Attestation saved locally (local mode).")) << said;
    EXPECT_FALSE(has(said, "No attestation saved for this commit")) << said;
    std::error_code ec;
    EXPECT_TRUE(stdfs::is_empty(g.root() / ".git/murvel-attested.d", ec));
  }
}
