// One attestation, one commit: through real git and the installed hooks, an
// attestation is filed only under a commit whose diff it attested, never
// over another commit's archive, never under a skipped commit; what the gate
// cannot read or record is refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "commands/gate_fixtures.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/text.hpp"

using murvel::testing::GateRepo;
using murvel::testing::ToolPath;
namespace stdfs = std::filesystem;

namespace {

const char* const kFilingPending = ".murvel/.commit-attestation.yaml";

bool filing_has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

std::string filing_archive(const GateRepo&, const std::string& commit) {
  return ".murvel/.platform/attestations/" + commit + ".yaml";
}

// The log's lines, parsed.
std::vector<murvel::Value> filing_log(const GateRepo& g) {
  std::vector<murvel::Value> out;
  if (!g.repo.exists(".murvel/.platform/log.jsonl")) return out;
  for (const std::string& line : murvel::text::splitlines(g.repo.read(".murvel/.platform/log.jsonl")))
    if (!line.empty()) out.push_back(murvel::json::parse(line));
  return out;
}

// Log lines naming `commit`, and how many of them are skip lines.
std::pair<int, int> filing_lines_for(const GateRepo& g, const std::string& commit) {
  int lines = 0, skips = 0;
  for (const murvel::Value& v : filing_log(g)) {
    const murvel::Value* c = v.get("commit");
    if (!c || c->to_text() != commit) continue;
    ++lines;
    if (const murvel::Value* e = v.get("event"); e && e->to_text() == "attestation_skipped") ++skips;
  }
  return {lines, skips};
}

std::size_t filing_archive_count(const GateRepo& g) {
  const stdfs::path dir = g.root() / ".murvel/.platform/attestations";
  std::size_t n = 0;
  if (!stdfs::is_directory(dir)) return 0;
  for (const auto& e : stdfs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (murvel::text::ends_with(name, ".yaml") && name.find(".loop.") == std::string::npos) ++n;
  }
  return n;
}

std::string filing_head(const GateRepo& g) { return murvel::text::strip(g.head()); }

// Commits what is staged through the hooks, expecting success; returns the
// new HEAD.
std::string filing_commit_staged(const GateRepo& g, const ToolPath& path) {
  auto r = g.commit(path);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  return filing_head(g);
}

// Stages `rel`, writes a complete attestation of the staged diff with the
// given summary and commits through the hooks; returns the new HEAD.
std::string filing_commit(const GateRepo& g, const ToolPath& path, const std::string& rel, const std::string& summary) {
  g.stage(rel, summary + "\n");
  g.write_attestation(g.staged_hash(), "", "note: " + summary + "\n");
  return filing_commit_staged(g, path);
}

// `commit`'s archive holds the attestation noting `summary`, and one log line
// names the commit; `said` is shown with a failure.
void filing_expect_filed(const GateRepo& g, const std::string& commit, const std::string& summary,
                         const std::string& said = "") {
  EXPECT_TRUE(filing_has(g.repo.read(filing_archive(g, commit)), "note: " + summary)) << summary << "\n" << said;
  EXPECT_EQ(filing_lines_for(g, commit).first, 1) << summary;
}

// Names the runs of a test with murvel on the PATH and without it.
std::string filing_murvel_name(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "installed" : "absent";
}

void filing_hold_post_commit(const GateRepo& g, bool held) {
  const stdfs::path on = g.root() / ".git/hooks/post-commit", off = g.root() / ".git/hooks/post-commit.held";
  stdfs::rename(held ? on : off, held ? off : on);
}

// Lets the held post-commit step run now, as git would have run it.
murvel::process::Result filing_release_post_commit(const GateRepo& g, const ToolPath& path) {
  filing_hold_post_commit(g, false);
  auto post = g.run({"bash", ".git/hooks/post-commit"}, path);
  EXPECT_EQ(post.exit_code, 0);
  return post;
}

}  // namespace

// A sync run between `attest` and `git commit` files nothing: HEAD's own
// archive stays as it was, the pending attestation stays for its commit.
TEST(AttestationFiling, SyncBeforeTheCommitFilesNothing) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(true);
  const std::string c1 = filing_commit(g, path, "a.txt", "first");
  const std::string c1_archive = g.repo.read(filing_archive(g, c1));

  g.stage("b.txt", "second\n");
  g.write_attestation(g.staged_hash(), "", "note: second\n");
  const std::string pending = g.repo.read(kFilingPending);
  auto sync = g.murvel({"sync"});
  EXPECT_EQ(sync.exit_code, 0) << sync.out << sync.err;
  EXPECT_TRUE(filing_has(sync.out, "Nothing archived")) << sync.out;
  EXPECT_FALSE(filing_has(sync.out, "Attestation archived")) << sync.out;
  EXPECT_EQ(g.repo.read(kFilingPending), pending);
  EXPECT_EQ(g.repo.read(filing_archive(g, c1)), c1_archive);
  EXPECT_EQ(filing_lines_for(g, c1).first, 1);

  filing_expect_filed(g, filing_commit_staged(g, path), "second");
  EXPECT_FALSE(g.repo.exists(kFilingPending));
}

// Session A commits; before its post-commit step runs, session B stages and
// attests. A's commit gets A's attestation (the gate's copy), B's stays
// pending, untouched, and is filed under B's own commit later.
TEST(AttestationFiling, AnotherSessionsAttestationWaitsForItsOwnCommit) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(true);
  filing_hold_post_commit(g, true);
  const std::string a = filing_commit(g, path, "a.txt", "session A");

  g.stage("b.txt", "session B\n");
  g.write_attestation(g.staged_hash(), "", "note: session B\n");
  const std::string b_pending = g.repo.read(kFilingPending);

  auto post = filing_release_post_commit(g, path);
  filing_expect_filed(g, a, "session A", post.out + post.err);
  EXPECT_EQ(g.repo.read(kFilingPending), b_pending);
  EXPECT_EQ(filing_archive_count(g), 1u);

  filing_expect_filed(g, filing_commit_staged(g, path), "session B");
  EXPECT_TRUE(filing_has(g.repo.read(filing_archive(g, a)), "note: session A"));
  EXPECT_FALSE(g.repo.exists(kFilingPending));
}

// B's commit lands between A's commit and A's post-commit step: the one
// post-commit step that runs files both, each under its own commit.
TEST(AttestationFiling, ACommitLandingBeforeTheLastPostCommitStepKeepsItsOwn) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(true);
  filing_hold_post_commit(g, true);
  const std::string a = filing_commit(g, path, "a.txt", "session A");
  const std::string b = filing_commit(g, path, "b.txt", "session B");
  auto post = filing_release_post_commit(g, path);
  filing_expect_filed(g, a, "session A", post.out + post.err);
  filing_expect_filed(g, b, "session B", post.out + post.err);
  EXPECT_FALSE(g.repo.exists(kFilingPending));
  EXPECT_TRUE(stdfs::is_empty(g.root() / ".git/murvel-attested.d"));
}

// Without murvel, the post-commit script's own fallback files the pending
// attestation only under the commit whose diff it attests, and never over an
// archive already there.
TEST(AttestationFiling, TheScriptFallbackFilesOnlyAMatchAndReplacesNothing) {
  GateRepo g;
  g.install_hooks();
  ToolPath with(true), without(false);
  const std::string c1 = filing_commit(g, with, "a.txt", "first");
  const std::string c1_archive = g.repo.read(filing_archive(g, c1));
  for (const std::string& hash :
       {murvel::repository::staged_diff_digest(g.repo.git({"diff", c1 + "^", c1})), std::string(64, 'e')}) {
    g.write_attestation(hash, "", "note: later\n");
    const std::string pending = g.repo.read(kFilingPending);
    auto post = g.run({"bash", "scripts/murvel-post-commit-upload.sh"}, without);
    EXPECT_EQ(post.exit_code, 0);
    EXPECT_TRUE(filing_has(post.out + post.err, "Attestation not saved")) << post.out << post.err;
    EXPECT_EQ(g.repo.read(kFilingPending), pending);
    EXPECT_EQ(g.repo.read(filing_archive(g, c1)), c1_archive);
    EXPECT_EQ(filing_lines_for(g, c1).first, 1);
  }
}

// A human's skipped commit takes along what another session staged and
// attested: the skip commit receives no attestation, at its post-commit step
// or at a later session-start sync.
TEST(AttestationFiling, ASkippedCommitNeverReceivesAnAttestation) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(true);
  g.stage("b.txt", "session B\n");
  g.write_attestation(g.staged_hash(), "", "note: session B\n");
  const std::string pending = g.repo.read(kFilingPending);

  auto skip = g.commit(path, {{"SKIP_ATTESTATION", "1"}});
  EXPECT_EQ(skip.exit_code, 0) << skip.out << skip.err;
  const std::string human = filing_head(g);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"sync", "--session-start"}, std::vector<std::string>{"sync"}}) {
    auto sync = g.murvel(args);
    EXPECT_EQ(sync.exit_code, 0) << sync.out << sync.err;
  }
  EXPECT_EQ(filing_lines_for(g, human), std::make_pair(1, 1));
  EXPECT_FALSE(g.repo.exists(filing_archive(g, human)));
  EXPECT_EQ(g.repo.read(kFilingPending), pending);
}

// A comment line never decides the hash, and the sync never replaces an
// earlier commit's archive with an attestation that matches its diff.
class AttestationFilingHashLine : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Murvel, AttestationFilingHashLine, ::testing::Values(true, false), filing_murvel_name);

TEST_P(AttestationFilingHashLine, ACommentIsNoHashLineAndNoArchiveIsReplaced) {
  GateRepo g;
  g.install_hooks();
  ToolPath murvel_path(true);
  ToolPath path(GetParam());
  const std::string c1 = filing_commit(g, murvel_path, "a.txt", "first");
  const std::string c1_archive = g.repo.read(filing_archive(g, c1));
  // C1's attested hash is the hash of its diff.
  const std::string first_hash = murvel::repository::staged_diff_digest(g.repo.git({"diff", c1 + "^", c1}));

  g.stage("b.txt", "second\n");
  const std::string current = g.staged_hash();
  g.write_attestation(first_hash, "", "note: FORGED second\n");
  std::string forged = g.repo.read(kFilingPending);
  forged.insert(forged.find('\n') + 1, "# diff_hash: " + current + "\n");
  g.repo.write(kFilingPending, forged);
  const std::string before = filing_head(g);

  auto commit = g.commit(path);
  EXPECT_EQ(commit.exit_code, 1) << commit.out << commit.err;
  EXPECT_FALSE(filing_has(commit.out + commit.err, "Attestation verified")) << commit.out;
  EXPECT_TRUE(filing_has(commit.out + commit.err, "stale")) << commit.out;
  EXPECT_EQ(filing_head(g), before);

  // A hash line ahead of the YAML's own key: the two disagree.
  std::string two = g.repo.read(kFilingPending);
  two.insert(two.find('\n') + 1, "note0: \"diff_hash: " + current + "\"\n");
  g.repo.write(kFilingPending, two);
  auto unclear = g.commit(murvel_path);
  EXPECT_EQ(unclear.exit_code, 1) << unclear.out << unclear.err;
  EXPECT_TRUE(filing_has(unclear.out + unclear.err, "attestation hash unclear")) << unclear.out << unclear.err;
  EXPECT_EQ(filing_head(g), before);

  // The YAML hash is C1's diff, but C1's post-commit step ran before the
  // attestation was written: the sync files nothing and keeps both records.
  auto sync = g.murvel({"sync"});
  EXPECT_TRUE(filing_has(sync.out, "Nothing archived")) << sync.out;
  EXPECT_FALSE(filing_has(sync.out, "Attestation archived")) << sync.out;
  EXPECT_EQ(g.repo.read(filing_archive(g, c1)), c1_archive);
  EXPECT_EQ(filing_lines_for(g, c1).first, 1);
  EXPECT_EQ(g.repo.read(kFilingPending), two);
}

// What the gate cannot parse it refuses, with the parser's message.
TEST(AttestationFiling, AnAttestationThatIsNotYamlIsRefused) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(true);
  g.stage("a.txt", "one\n");
  g.repo.write(kFilingPending, "staged_diff_hash: " + g.staged_hash() + "\nsummary: [unclosed\n");
  const std::string before = filing_head(g);
  auto commit = g.commit(path);
  EXPECT_EQ(commit.exit_code, 1) << commit.out << commit.err;
  EXPECT_TRUE(filing_has(commit.out + commit.err, "attestation unreadable")) << commit.out << commit.err;
  EXPECT_FALSE(filing_has(commit.out + commit.err, "Attestation verified")) << commit.out;
  EXPECT_EQ(filing_head(g), before);
  EXPECT_TRUE(filing_log(g).empty());
}

// The index changed between the gate and git's write: the commit holds a
// file never attested. The post-commit step says so and claims no match; the
// attestation and the gate's copy stay.
TEST(AttestationFiling, ACommitOfAnotherTreeThanTheGateSawIsNotClaimed) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(true);
  // The pre-commit hook runs the gate, then slips a file into the index.
  const std::string hook = g.repo.read(".git/hooks/pre-commit");
  g.repo.write(".git/hooks/pre-commit",
               "#!/usr/bin/env bash\nbash scripts/murvel-attestation-check.sh || exit 1\n"
               "echo slipped > slipped.txt && git add slipped.txt\n");
  stdfs::permissions(g.root() / ".git/hooks/pre-commit", stdfs::perms::owner_all);
  g.stage("a.txt", "one\n");
  g.write_attestation(g.staged_hash());
  const std::string pending = g.repo.read(kFilingPending);

  auto commit = g.commit(path);
  EXPECT_EQ(commit.exit_code, 0) << commit.out << commit.err;
  const std::string head = filing_head(g);
  EXPECT_TRUE(filing_has(g.repo.git({"show", "--name-only", "--format=", "HEAD"}), "slipped.txt"));
  EXPECT_TRUE(filing_has(commit.out + commit.err, "not the tree")) << commit.out << commit.err;
  EXPECT_FALSE(filing_has(commit.out + commit.err, "Attestation archived")) << commit.out;
  EXPECT_FALSE(g.repo.exists(filing_archive(g, head)));
  EXPECT_EQ(filing_lines_for(g, head).first, 0);
  EXPECT_EQ(g.repo.read(kFilingPending), pending);
  EXPECT_FALSE(stdfs::is_empty(g.root() / ".git/murvel-attested.d"));
}

// A skip that cannot be recorded is refused, saying what to remove.
class AttestationFilingSkip : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Murvel, AttestationFilingSkip, ::testing::Values(true, false), filing_murvel_name);

TEST_P(AttestationFilingSkip, ASkipThatCannotBeRecordedIsRefused) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(GetParam());
  stdfs::create_directories(g.root() / ".murvel/.skip-marker");
  g.stage("a.txt", "one\n");
  const std::string before = filing_head(g);
  auto commit = g.commit(path, {{"SKIP_ATTESTATION", "1"}});
  EXPECT_EQ(commit.exit_code, 1) << commit.out << commit.err;
  EXPECT_TRUE(filing_has(commit.err, "rm -r .murvel/.skip-marker")) << commit.err;
  EXPECT_EQ(filing_head(g), before);
  EXPECT_TRUE(filing_log(g).empty());

  auto check = g.murvel({"check"}, {{"SKIP_ATTESTATION", "1"}});
  EXPECT_EQ(check.exit_code, 1);
  EXPECT_TRUE(filing_has(check.out + check.err, "rm -r .murvel/.skip-marker")) << check.out << check.err;
}

// One index shared by the sessions: the gate says when the attestation names
// a change bound to another live session, and `ledger mark` never falls back
// to such a change.
TEST(AttestationFiling, AnotherLiveSessionsChangeIsNamedAndNeverGuessed) {
  GateRepo g;
  g.repo.write(".murvel/.platform/config.yaml", "project_name: demo\nharness:\n  loops: false\n");
  g.install_hooks();
  ToolPath path(true);
  const std::map<std::string, std::string> b = {{"MURVEL_AGENT", "claude-code"}, {"MURVEL_LOOP_SESSION_ID", "bbb"}};
  const std::map<std::string, std::string> a = {{"MURVEL_AGENT", "claude-code"}, {"MURVEL_LOOP_SESSION_ID", "aaa"}};
  ASSERT_EQ(g.murvel({"loop", "start", "chg-a"}, b).exit_code, 0);
  ASSERT_EQ(g.murvel({"ledger", "mark", "tests-run"}, b).exit_code, 0);
  const std::string ledger = g.repo.read(".murvel/.platform/ledgers/chg-a.jsonl");

  auto mark = g.murvel({"ledger", "mark", "tests-run"}, a);
  EXPECT_EQ(mark.exit_code, 1) << mark.out << mark.err;
  EXPECT_TRUE(filing_has(mark.out + mark.err, "bound to another live session")) << mark.out << mark.err;
  EXPECT_EQ(g.repo.read(".murvel/.platform/ledgers/chg-a.jsonl"), ledger);

  g.stage("a.txt", "one\n");
  g.write_attestation(g.staged_hash(), "  murvel_change_specs: [chg-a]\n");
  auto check = g.murvel({"check"}, a);
  EXPECT_TRUE(filing_has(check.out + check.err, "another live session (claude-code-bbb)")) << check.out << check.err;
  auto own = g.murvel({"check"}, b);
  EXPECT_FALSE(filing_has(own.out + own.err, "another live session")) << own.out << own.err;
  auto commit = g.commit(path, a);
  EXPECT_EQ(commit.exit_code, 0) << commit.out << commit.err;
  EXPECT_TRUE(filing_has(commit.err, "another live session (claude-code-bbb)")) << commit.err;
}
