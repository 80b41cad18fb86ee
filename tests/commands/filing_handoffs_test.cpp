// Where two hands meet on the commit road: the user's own commit-msg step
// after murvel's gate, an amend and another session's commit landing on it,
// an older commit of the same diff, a commit that takes no record while an
// older commit's copy waits. Through real `git commit` and the installed
// hooks: what git recorded, what the files hold, what the user was told.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "commands/gate_fixtures.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/file_lock.hpp"
#include "murvel/foundations/paths.hpp"

using murvel::testing::archive_of;
using murvel::testing::GateRepo;
using murvel::testing::head_of;
using murvel::testing::lines_for;
using murvel::testing::ToolPath;
namespace stdfs = std::filesystem;
namespace text = murvel::text;

namespace {

const char* const kHandoffPending = ".murvel/.commit-attestation.yaml";
const char* const kHandoffCopies = ".git/murvel-attested.d";

bool handoff_has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// The hash of the change from `from` to `to`, as the gate hashes a staged diff.
std::string handoff_change_hash(const GateRepo& g, const std::string& from, const std::string& to) {
  return murvel::repository::staged_diff_digest(g.repo.git({"diff", from, to}));
}

// `commit` has its archive, noting `summary` and attesting the change from
// `base` (its parent, or for an amend the commit it replaced), and one line.
void handoff_expect_filed(const GateRepo& g, const std::string& commit, const std::string& summary,
                          const std::string& base, const std::string& said) {
  ASSERT_TRUE(g.repo.exists(archive_of(commit))) << summary << "\n" << said;
  const std::string archived = g.repo.read(archive_of(commit));
  EXPECT_TRUE(handoff_has(archived, "note: " + summary)) << archived;
  EXPECT_TRUE(handoff_has(archived, "staged_diff_hash: " + handoff_change_hash(g, base, commit))) << archived;
  EXPECT_EQ(lines_for(g, commit).first, 1) << summary;
}

void handoff_expect_unfiled(const GateRepo& g, const std::string& commit) {
  EXPECT_FALSE(g.repo.exists(archive_of(commit))) << commit;
  EXPECT_EQ(lines_for(g, commit).first, 0) << commit;
}

std::vector<std::string> handoff_copies(const GateRepo& g) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(g.root() / kHandoffCopies, ec))
    out.push_back(e.path().filename().string());
  return out;
}

// Stages `rel` and writes an attestation of what is staged, noting `summary`.
void handoff_attest(const GateRepo& g, const std::string& rel, const std::string& summary) {
  g.stage(rel, rel + "\n");
  g.write_attestation(g.staged_hash(), "", "note: " + summary + "\n");
}

// The same, the attestation written in Codex's session (as `murvel attest`
// there writes it, naming its writer).
void handoff_attest_as_codex(const GateRepo& g, const std::string& rel, const std::string& summary) {
  handoff_attest(g, rel, summary);
  std::string text = g.repo.read(kHandoffPending);
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"agent: claude-code\n", "agent: codex-cli\n"},
           {"agent_provider: anthropic\n", "agent_provider: openai\n"},
           {"agent_session_id: session-1\n", "agent_session_id: codex-1\n"}})
    text.replace(text.find(from), from.size(), to);
  g.repo.write(kHandoffPending, text);
}

}  // namespace

// The user's commit-msg step (what commitlint does) refuses a commit after
// murvel's gate passed; the agent attests again and the commit goes in. The
// commit is filed under the last gate's attestation; the refused gate left
// nothing behind (the next gate drops the copy of a git that ended on the
// HEAD it ran on), and no later sync speaks of it. Either copy may sort
// first by name.
TEST(FilingHandoffs, ARetryAfterTheUsersCommitMsgStepIsFiledUnderTheLastGate) {
  for (const bool swapped : {false, true}) {
    const std::string first = swapped ? "second wording" : "first wording";
    const std::string last = swapped ? "first wording" : "second wording";
    SCOPED_TRACE(first + " refused, then " + last);
    GateRepo g;
    g.install_hooks();
    ToolPath path(true);
    g.repo.write(".git/hooks/commit-msg",
                 "#!/bin/sh\ngrep -q '^feat: ' \"$1\" || { echo 'commitlint: subject must start with feat:' >&2; "
                 "exit 1; }\n");
    stdfs::permissions(g.root() / ".git/hooks/commit-msg", stdfs::perms::owner_all);
    const std::string parent = head_of(g);

    handoff_attest(g, "c.txt", first);
    auto refused = g.commit(path, {}, "add c");
    ASSERT_NE(refused.exit_code, 0) << refused.out << refused.err;
    EXPECT_TRUE(handoff_has(refused.out + refused.err, "commitlint")) << refused.out << refused.err;
    ASSERT_EQ(head_of(g), parent);

    g.write_attestation(g.staged_hash(), "", "note: " + last + "\n");
    auto commit = g.commit(path, {}, "feat: add c");
    ASSERT_EQ(commit.exit_code, 0) << commit.out << commit.err;
    const std::string out = commit.out + commit.err;
    const std::string head = head_of(g);
    handoff_expect_filed(g, head, last, parent, out);
    EXPECT_TRUE(handoff_has(out, "Attestation archived for commit " + head.substr(0, 12))) << out;
    EXPECT_TRUE(handoff_has(out, "[murvel] Attestation saved locally (local mode).")) << out;
    EXPECT_FALSE(handoff_has(out, "two gates")) << out;
    EXPECT_FALSE(g.repo.exists(kHandoffPending));
    // Nothing of the refused gate's is left, nor said.
    EXPECT_TRUE(handoff_copies(g).empty()) << text::join(handoff_copies(g), "\n");
    EXPECT_FALSE(handoff_has(out, "set aside")) << out;

    auto sync = g.murvel({"sync"});
    EXPECT_EQ(sync.exit_code, 0) << sync.out << sync.err;
    EXPECT_FALSE(handoff_has(sync.out + sync.err, "two gates")) << sync.out << sync.err;
    EXPECT_FALSE(handoff_has(sync.out + sync.err, "Attestation archived")) << sync.out << sync.err;
    EXPECT_EQ(lines_for(g, head).first, 1);
  }
}

// An amend whose post-commit step finds the sync lock held (another session
// filing), then another session's commit landing on the amend: the next step
// files both, the amend under what its gate attested (the change staged
// against the commit it replaced), its line naming that commit. The amend's
// own step never says it saved anything.
TEST(FilingHandoffs, AnAmendIsFiledWhereverItNowSits) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(true);
  handoff_attest(g, "a.txt", "first");
  ASSERT_EQ(g.commit(path).exit_code, 0);
  const std::string replaced = head_of(g);
  const std::string replaced_archive = g.repo.read(archive_of(replaced));

  std::string amended;
  {
    murvel::file_lock::Locked busy(murvel::paths::sync_lock_target(g.root()));
    ASSERT_TRUE(busy.acquired());
    handoff_attest(g, "b.txt", "amended");
    auto amend =
        g.run({"git", "commit", "-q", "--amend", "-m", "amended"}, path, {{"MURVEL_TEST_SYNC_BUDGET_MS", "1500"}});
    ASSERT_EQ(amend.exit_code, 0) << amend.out << amend.err;
    amended = head_of(g);
    EXPECT_TRUE(handoff_has(amend.out + amend.err, "Attestation not saved yet")) << amend.out << amend.err;
    EXPECT_FALSE(handoff_has(amend.out + amend.err, "saved locally")) << amend.out << amend.err;
    handoff_expect_unfiled(g, amended);
  }

  handoff_attest(g, "c.txt", "another session");
  auto other = g.commit(path);
  ASSERT_EQ(other.exit_code, 0) << other.out << other.err;
  const std::string out = other.out + other.err;
  const std::string landed = head_of(g);
  handoff_expect_filed(g, amended, "amended", replaced, out);
  handoff_expect_filed(g, landed, "another session", amended, out);
  EXPECT_TRUE(handoff_has(
      out, "Attestation archived for commit " + amended.substr(0, 12) + " (amending " + replaced.substr(0, 12)))
      << out;
  EXPECT_TRUE(handoff_has(out, "Attestation archived for commit " + landed.substr(0, 12))) << out;
  EXPECT_EQ(g.repo.read(archive_of(replaced)), replaced_archive);
  for (const std::string& name : handoff_copies(g)) EXPECT_FALSE(text::ends_with(name, ".yaml")) << name;
}

// x added past the gate, removed, added again and attested, a few seconds
// apart as an agent works (the commits' times set ahead stand for "the same
// second": no clock tells them from the attestation). A sync before the
// commit files nothing under the older commit of the same diff; the commit
// the attestation was written for passes the gate and takes it.
TEST(FilingHandoffs, AnOlderCommitOfTheSameDiffNeverTakesALaterAttestation) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(true);
  const std::map<std::string, std::string> same_second = {
      {"GIT_COMMITTER_DATE", "@" + std::to_string(std::time(nullptr) + 3600) + " +0000"}};
  g.stage("x.txt", "x.txt\n");
  ASSERT_EQ(g.run({"git", "commit", "-q", "--no-verify", "-m", "add x"}, path, same_second).exit_code, 0);
  const std::string older = head_of(g);
  g.repo.git({"rm", "-q", "x.txt"});
  ASSERT_EQ(g.run({"git", "commit", "-q", "--no-verify", "-m", "rm x"}, path, same_second).exit_code, 0);
  const std::string removed = head_of(g);

  handoff_attest(g, "x.txt", "x again");
  ASSERT_EQ(handoff_change_hash(g, older + "^", older), g.staged_hash());
  const std::string pending = g.repo.read(kHandoffPending);
  for (const std::vector<std::string>& sync_args :
       {std::vector<std::string>{"sync"}, std::vector<std::string>{"sync", "--session-start"}}) {
    auto sync = g.murvel(sync_args);
    EXPECT_EQ(sync.exit_code, 0) << sync.out << sync.err;
    EXPECT_FALSE(handoff_has(sync.out + sync.err, "Attestation archived")) << sync.out << sync.err;
    EXPECT_EQ(g.repo.read(kHandoffPending), pending);
    handoff_expect_unfiled(g, older);
  }

  auto commit = g.commit(path);
  ASSERT_EQ(commit.exit_code, 0) << commit.out << commit.err;
  EXPECT_FALSE(handoff_has(commit.out + commit.err, "attestation required")) << commit.out << commit.err;
  const std::string head = head_of(g);
  handoff_expect_filed(g, head, "x again", removed, commit.out + commit.err);
  handoff_expect_unfiled(g, older);
}

// A commit that takes no record of its own (made past the gate, a
// cherry-pick, a revert) while an older commit's copy waits, its post-commit
// step having been held: the older commit is filed, and the step says whose
// attestation was saved and, on one line, that no gate ran for this commit
// and it has none.
TEST(FilingHandoffs, SavedNamesTheCommitItWasSavedFor) {
  for (const std::string kind : {"commit --no-verify", "cherry-pick", "revert"}) {
    SCOPED_TRACE(kind);
    GateRepo g;
    g.install_hooks();
    ToolPath path(true);
    // What the cherry-pick picks and the revert reverts, committed past murvel.
    const std::string base = head_of(g);
    g.repo.git({"checkout", "-q", "-b", "side"});
    g.stage("side.txt", "side\n");
    g.repo.git({"commit", "-q", "--no-verify", "-m", "side"});
    g.repo.git({"checkout", "-q", "-"});
    g.stage("undo.txt", "undo\n");
    g.repo.git({"commit", "-q", "--no-verify", "-m", "to revert"});
    const std::string to_revert = head_of(g);
    ASSERT_NE(to_revert, base);

    const stdfs::path hook = g.root() / ".git/hooks/post-commit";
    stdfs::rename(hook, g.root() / ".git/post-commit.held");
    handoff_attest(g, "a.txt", "held");
    ASSERT_EQ(g.commit(path).exit_code, 0);
    const std::string waiting = head_of(g);
    stdfs::rename(g.root() / ".git/post-commit.held", hook);

    murvel::process::Result made;
    if (kind == "cherry-pick") {
      made = g.run({"git", "cherry-pick", "side"}, path);
    } else if (kind == "revert") {
      made = g.run({"git", "revert", "--no-edit", to_revert}, path);
    } else {
      g.stage("b.txt", "b\n");
      made = g.run({"git", "commit", "-q", "--no-verify", "-m", "b"}, path);
    }
    ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
    const std::string out = made.out + made.err;
    const std::string head = head_of(g);
    ASSERT_NE(head, waiting);
    handoff_expect_filed(g, waiting, "held", to_revert, out);
    handoff_expect_unfiled(g, head);
    EXPECT_TRUE(handoff_has(out, "Attestation archived for commit " + waiting.substr(0, 12))) << out;
    EXPECT_TRUE(
        handoff_has(out, "[murvel] Attestation of commit " + waiting.substr(0, 12) + " saved locally (local mode)."))
        << out;
    EXPECT_TRUE(handoff_has(out, "[murvel] Commit not gated: ")) << out;
    EXPECT_TRUE(handoff_has(out, head.substr(0, 12) + (kind == "commit --no-verify" ? " (git commit --no-verify"
                                                                                    : " without the pre-commit hook")))
        << out;
    EXPECT_FALSE(handoff_has(out, "No attestation saved")) << out;
    EXPECT_FALSE(handoff_has(out, "[murvel] Attestation saved locally")) << out;
  }
}

// Claude Code's gated commit b is filed; Codex stages a file and writes its
// attestation; then b is amended with `git commit --amend --no-verify
// --no-edit`, by the human or by Codex. The amend's change is what was
// staged on b, which Codex attested: the amend's step files that under the
// amend, naming b and Codex, as a gated amend's is; b keeps its record, and
// no later sync speaks of the attestation again.
TEST(FilingHandoffs, AnAmendPastTheGateTakesTheAttestationOfTheChangeStagedOnIt) {
  struct Case {
    const char* who;
    std::map<std::string, std::string> env;
  };
  const std::vector<Case> cases = {
      {"the human", {}},
      {"Codex", {{"MURVEL_AGENT", "codex"}, {"CODEX_THREAD_ID", "codex-1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    GateRepo g;
    g.install_hooks();
    ToolPath path(true);
    handoff_attest(g, "b.txt", "b");
    ASSERT_EQ(g.commit(path, {{"CLAUDECODE", "1"}}, "b").exit_code, 0);
    const std::string b = head_of(g);
    const std::string b_record = g.repo.read(archive_of(b));

    handoff_attest_as_codex(g, "a.txt", "a by codex");
    auto amend = g.run({"git", "commit", "-q", "--amend", "--no-verify", "--no-edit"}, path, c.env);
    ASSERT_EQ(amend.exit_code, 0) << amend.out << amend.err;
    const std::string out = amend.out + amend.err;
    const std::string amended = head_of(g);
    ASSERT_NE(amended, b);
    handoff_expect_filed(g, amended, "a by codex", b, out);
    const std::string archived = g.repo.read(archive_of(amended));
    EXPECT_TRUE(handoff_has(archived, "agent: codex-cli\n")) << archived;
    EXPECT_TRUE(handoff_has(archived, "agent_session_id: codex-1\n")) << archived;
    EXPECT_TRUE(handoff_has(out, "Attestation archived for commit " + amended.substr(0, 12) + " (amending " +
                                     b.substr(0, 12) + ": it attests the change staged on " + b.substr(0, 12) + ")"))
        << out;
    EXPECT_TRUE(handoff_has(out, "[murvel] Attestation saved locally (local mode).")) << out;
    EXPECT_FALSE(handoff_has(out, "Commit not gated")) << out;
    EXPECT_FALSE(g.repo.exists(kHandoffPending));
    EXPECT_EQ(g.repo.read(archive_of(b)), b_record);

    auto sync = g.murvel({"sync"});
    EXPECT_EQ(sync.exit_code, 0) << sync.out << sync.err;
    EXPECT_FALSE(handoff_has(sync.out + sync.err, "Attestation archived")) << sync.out << sync.err;
    EXPECT_FALSE(handoff_has(sync.out + sync.err, "Nothing archived")) << sync.out << sync.err;
    EXPECT_EQ(lines_for(g, amended).first, 1);
  }
}
