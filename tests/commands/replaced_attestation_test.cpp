// What `murvel attest`, the MCP attestation tool and `murvel sync` say of an
// attestation that waits when it is replaced or cannot be filed, and what
// `attest` says to do next: only what is true. Through real git, the
// installed hooks and the shipped murvel.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "commands/gate_fixtures.hpp"
#include "commands/mcp_input.hpp"
#include "murvel/foundations/file_lock.hpp"
#include "murvel/foundations/paths.hpp"

using murvel::testing::archive_of;
using murvel::testing::GateRepo;
using murvel::testing::head_of;
using murvel::testing::TempDir;
using murvel::testing::ToolPath;
namespace paths = murvel::paths;

namespace {

bool replaced_has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// `murvel attest` for what is staged, as a person runs it.
murvel::process::Result attest_staged(const GateRepo& g, const std::map<std::string, std::string>& env = {}) {
  return g.murvel({"attest", "--staged-diff-hash", g.staged_hash(), "--model", "m", "--summary", "s", "--no-verify"},
                  env);
}

// The MCP tool writing the attestation of what is staged.
murvel::process::Result mcp_attest_staged(const GateRepo& g, const std::map<std::string, std::string>& env = {}) {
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
  options.env = env;
  options.input = murvel::testing::mcp_session_with_call(call);
  return murvel::testing::run_murvel({"mcp", "serve"}, options);
}

}  // namespace

// Another sync holds the sync lock (a slow cloud, another terminal, one
// stopped) through a gated commit and the writing of the next attestation.
// The writer says what it waits for, waits no longer than its bound, and
// says that the gate's copy of the commit's attestation files it; the next
// sync does.
TEST(ReplacedAttestation, WhileAnotherSyncHoldsTheLockTheWriterSaysItsWaitAndThatTheGatesCopyFilesTheCommit) {
  struct Writer {
    const char* name;
    std::function<murvel::process::Result(const GateRepo&, const std::map<std::string, std::string>&)> write;
    // How it tells its wait: as it begins, or in its answer.
    const char* wait_told;
  };
  const std::vector<Writer> writers = {
      {"murvel attest", attest_staged, "Waiting for another murvel sync"},
      {"the MCP tool", mcp_attest_staged, "Waited "},
  };
  // The bound of every wait, short: the lock is never let go while they wait.
  const std::map<std::string, std::string> short_waits = {{"MURVEL_TEST_SYNC_BUDGET_MS", "1000"}};
  for (const Writer& writer : writers) {
    SCOPED_TRACE(writer.name);
    GateRepo g;
    g.install_hooks();
    ToolPath path(true);
    g.stage("a.txt", "one\n");
    g.write_attestation(g.staged_hash(), "", "note: first\n");
    auto held = std::make_unique<murvel::file_lock::Locked>(paths::sync_lock_target(g.root()));
    ASSERT_TRUE(held->acquired());
    auto made = g.commit(path, short_waits);
    ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
    const std::string commit = head_of(g);
    ASSERT_FALSE(g.repo.exists(archive_of(commit))) << made.out << made.err;

    g.stage("b.txt", "two\n");
    const std::string next = g.staged_hash();
    auto written = writer.write(g, short_waits);
    ASSERT_EQ(written.exit_code, 0) << written.out << written.err;
    const std::string said = written.out + written.err;
    EXPECT_TRUE(replaced_has(said, writer.wait_told)) << said;
    EXPECT_TRUE(replaced_has(said,
                             "for another murvel sync of this repository to finish (it holds "
                             ".murvel/.platform/sync.lock"))
        << said;
    EXPECT_FALSE(replaced_has(said, "left without a record")) << said;
    EXPECT_TRUE(replaced_has(said,
                             "the gate's own copy of it is kept, and the next murvel sync files it under "
                             "commit " +
                                 commit.substr(0, 12)))
        << said;
    EXPECT_TRUE(replaced_has(g.repo.read(".murvel/.commit-attestation.yaml"), next));

    held.reset();
    auto sync = g.murvel({"sync"});
    EXPECT_EQ(sync.exit_code, 0) << sync.out << sync.err;
    EXPECT_TRUE(replaced_has(sync.out + sync.err, "Attestation archived for commit " + commit.substr(0, 12)))
        << sync.out << sync.err;
    ASSERT_TRUE(g.repo.exists(archive_of(commit)));
    EXPECT_TRUE(replaced_has(g.repo.read(archive_of(commit)), "note: first"));
    // The new attestation waits for its own commit.
    EXPECT_TRUE(replaced_has(g.repo.read(".murvel/.commit-attestation.yaml"), next));
  }
}

// attest, commit A, `git commit --amend` adding a file, all with git's hooks
// off: no commit holds the change the attestation attests any more. The
// sync says A was replaced and the attestation will not be filed, and the
// next `murvel attest` says it replaces it.
TEST(ReplacedAttestation, AnAmendWithHooksOffIsSaidBySyncAndByTheNextAttest) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(true);
  TempDir no_hooks;
  const std::string hooks_off = "core.hooksPath=" + no_hooks.path().string();
  g.stage("a.txt", "one\n");
  ASSERT_EQ(attest_staged(g).exit_code, 0);
  ASSERT_EQ(g.run({"git", "-c", hooks_off, "commit", "-q", "-m", "A"}, path).exit_code, 0);
  const std::string replaced = head_of(g);
  g.stage("extra.txt", "forgotten\n");
  ASSERT_EQ(g.run({"git", "-c", hooks_off, "commit", "-q", "--amend", "--no-edit"}, path).exit_code, 0);
  const std::string amend = head_of(g);
  ASSERT_NE(amend, replaced);

  auto sync = g.murvel({"sync"});
  EXPECT_EQ(sync.exit_code, 0) << sync.out << sync.err;
  const std::string synced = sync.out + sync.err;
  EXPECT_TRUE(replaced_has(synced, "commit " + replaced.substr(0, 12) +
                                       ", which .murvel/.commit-attestation.yaml attests, was replaced by git "
                                       "commit --amend (now " +
                                       amend.substr(0, 12) + ")"))
      << synced;
  EXPECT_TRUE(replaced_has(synced, "it will not be filed")) << synced;
  EXPECT_FALSE(replaced_has(synced, "it stays there for its commit")) << synced;
  EXPECT_FALSE(g.repo.exists(archive_of(amend)));

  g.stage("b.txt", "two\n");
  auto attest = attest_staged(g);
  ASSERT_EQ(attest.exit_code, 0) << attest.out << attest.err;
  EXPECT_TRUE(replaced_has(attest.out + attest.err,
                           "It replaced the waiting attestation of commit " + replaced.substr(0, 12) +
                               ", which git commit --amend replaced (now " + amend.substr(0, 12) + ")"))
      << attest.out << attest.err;
}

// `murvel attest` with murvel's block gone from the pre-commit hook git runs
// tells no one that a hook will verify the hash: it says to put the block
// back first. With only the post-commit block gone the gate still runs.
TEST(ReplacedAttestation, AttestWithThePreCommitBlockGoneSaysToRunSetupHooksFirst) {
  struct Case {
    const char* name;
    std::vector<const char*> hooks;  // rewritten by another tool
    bool gated;
  };
  const std::vector<Case> cases = {
      {"both blocks gone", {"pre-commit", "post-commit"}, false},
      {"the pre-commit block gone", {"pre-commit"}, false},
      {"only the post-commit block gone", {"post-commit"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GateRepo g;
    g.install_hooks();
    for (const char* hook : c.hooks) {
      const std::string rel = ".git/hooks/" + std::string(hook);
      g.repo.write(rel, "#!/bin/sh\necho other-tool-ran\n");
      std::filesystem::permissions(g.root() / rel, std::filesystem::perms::owner_all);
    }
    g.stage("a.txt", "one\n");
    auto attest = attest_staged(g);
    ASSERT_EQ(attest.exit_code, 0) << attest.out << attest.err;
    const std::string said = attest.out + attest.err;
    EXPECT_EQ(replaced_has(said, "the pre-commit hook will verify the hash"), c.gated) << said;
    EXPECT_EQ(replaced_has(said, "Run 'murvel setup hooks' first, then 'git commit'"), !c.gated) << said;
  }
}
