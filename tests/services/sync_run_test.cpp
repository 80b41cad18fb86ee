// The sync run sequence.
#include <gtest/gtest.h>

#include "murvel/core/clock.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/services/platform_skills.hpp"
#include "murvel/services/sync_run.hpp"
#include "services/sync_fixtures.hpp"

namespace murvel::sync_run {
namespace {

using testing::read_file;
using testing::ScopedEnv;
using testing::SyncRepo;
using testing::write_file;

using Agents = std::optional<std::vector<std::string>>;

// Adds recorders for the three wiring steps to the base fixture, so tests can check their order in
// `calls` and the agents handed to them. The base destructor removes these seams too.
class RunSyncTest : public SyncRepo {
 protected:
  RunSyncTest() {
    // Setting seams replaces the whole set, so it starts from the current one to keep the counter
    // for platform-skill checks.
    sync_seams::SyncSeams seams = sync_seams::current();  // the recorders of the fixture
    seams.cleanup_entire = [this](const stdfs::path&) { calls.push_back("cleanup_entire"); };
    seams.install_session_start_hook = [this](const stdfs::path&, const Agents& a) {
      calls.push_back("session_start_hook");
      hook_agents = a;
    };
    seams.install_mcp_for_agents = [this](const stdfs::path&, const Agents& a) {
      calls.push_back("mcp");
      mcp_agents = a;
    };
    sync_seams::set_sync_seams_for_testing(seams);
  }

  // Stages a change, writes its attestation and (unless told otherwise)
  // commits; returns the staged-diff hash.
  std::string attest(const std::string& file, bool commit = true) {
    repo.write(file, "content of " + file + "\n");
    repo.git({"add", file});
    // The hash has to be taken between the add and the commit, since after the commit nothing is
    // staged and the diff would be another one.
    std::string hash = repository::staged_diff_digest(repo.git({"diff", "--staged"}));
    write_file(paths::commit_attestation(root()),
               "staged_diff_hash: " + hash + "\nsummary: change " + file + "\ntask_type: chore\n");
    // Without the commit, the change stays staged and its attestation describes work that no
    // commit holds yet.
    if (commit) repo.git({"commit", "-q", "-m", "add " + file});
    return hash;
  }
  // Git ends its output with a newline, which has to go because the id is used to build file
  // names.
  std::string head() { return text::strip(repo.git({"rev-parse", "HEAD"})); }

  Dict sync(const Value& pid = Value(42), std::string key = testing::kSyncKey, RunSyncOptions o = {}) {
    return run_sync(root(), key, cloud.url(), pid, o);
  }

  std::vector<std::string> calls;
  Agents hook_agents, mcp_agents;
};

// The key must be present, as the lookup result is used without a check.
bool flag(const Dict& d, const char* key) { return d.get(key)->as_bool(); }

TEST_F(RunSyncTest, WithoutCredentialsTheLocalHalfStillRuns) {
  repo.commit_all("initial");
  attest("a.txt");
  // Each pair lacks either a usable project id or a key. The number 0 counts as no id, while the
  // text "0" is a real one in ConnectedSyncUploadsThenRefreshes.
  for (const auto& [pid, key] : {std::pair<Value, std::string>{Value(), testing::kSyncKey},
                                 {Value(0), testing::kSyncKey},
                                 {Value(""), testing::kSyncKey},
                                 {Value(42), ""}}) {
    Dict r = sync(pid, key);
    // Both flags are reported even when neither cloud step was tried.
    EXPECT_EQ(r.size(), 2u);
    EXPECT_FALSE(flag(r, "attestations_uploaded"));
    EXPECT_FALSE(flag(r, "cache_refreshed"));
  }
  EXPECT_TRUE(cloud.requests().empty());
  // Archived under its commit, logged, pending file consumed.
  EXPECT_FALSE(stdfs::exists(paths::commit_attestation(root())));
  // Only the first of the four syncs finds an attestation to archive; the later ones run with
  // nothing pending.
  EXPECT_TRUE(stdfs::exists(paths::attestations_dir(root()) / (head() + ".yaml")));
  EXPECT_NE(read_file(paths::log_jsonl(root())).find(head()), std::string::npos);
  // Wiring repaired.
  EXPECT_NE(read_file(root() / ".gitignore").find(".murvel/.platform/"), std::string::npos);
  EXPECT_TRUE(stdfs::exists(paths::example_attestation(root())));
  // Three wiring steps in a fixed order, once for each of the four syncs, make twelve calls.
  EXPECT_EQ(calls, (std::vector<std::string>{"cleanup_entire", "session_start_hook", "mcp", "cleanup_entire",
                                             "session_start_hook", "mcp", "cleanup_entire", "session_start_hook", "mcp",
                                             "cleanup_entire", "session_start_hook", "mcp"}));
}

TEST_F(RunSyncTest, OfflineSyncArchivesAndReportsBothFalse) {
  repo.commit_all("initial");
  attest("a.txt");
  // Credentials are given here, so the cloud steps are tried and fail to connect, unlike the case
  // above where they are not attempted.
  Dict r = run_sync(root(), testing::kSyncKey, "https://127.0.0.1:1", Value(42));
  EXPECT_FALSE(flag(r, "attestations_uploaded"));
  EXPECT_FALSE(flag(r, "cache_refreshed"));
  EXPECT_TRUE(stdfs::exists(paths::attestations_dir(root()) / (head() + ".yaml")));
}

TEST_F(RunSyncTest, ConnectedSyncUploadsThenRefreshes) {
  repo.commit_all("initial");
  attest("a.txt");
  std::optional<attestation_upload::UploadResult> upload;
  std::optional<context_refresh::RefreshResult> refresh;
  RunSyncOptions o;
  // The options carry pointers to these locals, which the sync fills in, so they must live until
  // it returns.
  o.upload_result = &upload;
  o.refresh_result = &refresh;
  repository::save_local_config(root(), Value(Dict{{"project_id", "0"}}));
  Dict r = sync(Value("0"), testing::kSyncKey, o);  // the text "0" is a project id
  EXPECT_TRUE(flag(r, "attestations_uploaded"));
  EXPECT_TRUE(flag(r, "cache_refreshed"));
  ASSERT_TRUE(upload && refresh);
  EXPECT_EQ(upload->uploaded, 1);
  auto sent = cloud.requests_for("attestations");
  ASSERT_EQ(sent.size(), 1u);
  // The commit id in the body shows that the attestation was tied to its commit before the upload.
  EXPECT_NE(sent[0].body.find(head()), std::string::npos);
  EXPECT_TRUE(stdfs::exists(platform() / "murvelstate.yaml"));

  // Nothing left to send: still a success.
  r = sync();
  EXPECT_TRUE(flag(r, "attestations_uploaded"));
  // The count stays at 1: the entry already sent is not sent again, and having nothing to send
  // still reports true.
  EXPECT_EQ(cloud.requests_for("attestations").size(), 1u);
}

TEST_F(RunSyncTest, UploadAndRefreshFailIndependently) {
  repo.commit_all("initial");
  attest("a.txt");
  cloud.fail("attestations", 500);
  Dict r = sync();
  EXPECT_FALSE(flag(r, "attestations_uploaded"));
  EXPECT_TRUE(flag(r, "cache_refreshed"));

  // The upload failure is lifted before the context failure is set, so each sync has exactly one
  // failing half.
  cloud.clear_failures();
  cloud.fail("context", 500);
  r = sync();
  EXPECT_TRUE(flag(r, "attestations_uploaded"));  // the earlier entry goes now
  EXPECT_FALSE(flag(r, "cache_refreshed"));
}

// The session-start sync refreshes the context but leaves the platform-skill
// install (npx, seconds long) to a later sync; other syncs run it.
TEST_F(RunSyncTest, SessionStartNeverWaitsOnThePlatformSkillInstall) {
  repo.commit_all("initial");
  RunSyncOptions o;
  o.session_start = true;
  EXPECT_TRUE(flag(sync(Value(42), testing::kSyncKey, o), "cache_refreshed"));
  EXPECT_EQ(platform_skill_checks, 0);
  // The deferral applies to the session-start run only and must not linger, or the next sync would
  // skip the install as well.
  EXPECT_FALSE(platform_skills::skills_install_deferred());
  EXPECT_TRUE(flag(sync(), "cache_refreshed"));
  // The counter goes from 0 to 1, so the ordinary sync made up for the check that was put off.
  EXPECT_EQ(platform_skill_checks, 1);
}

TEST_F(RunSyncTest, AgentSelectionComesFromTheConfiguration) {
  // A null project id keeps the cloud out of it; the hook and MCP steps belong to the local half
  // and still run.
  sync(Value());
  EXPECT_FALSE(hook_agents);
  EXPECT_FALSE(mcp_agents);
  repository::save_local_config(root(), Value(Dict{{"project_id", 42}, {"agents", List{}}}));
  sync(Value());
  // An empty agents list is passed on as no selection, just like a missing one, not as a selection
  // of nobody.
  EXPECT_FALSE(hook_agents);
  repository::save_local_config(root(), Value(Dict{{"project_id", 42}, {"agents", List{"claude-code", "cursor"}}}));
  sync(Value());
  EXPECT_EQ(hook_agents, (std::vector<std::string>{"claude-code", "cursor"}));
  EXPECT_EQ(mcp_agents, hook_agents);
}

TEST_F(RunSyncTest, MissingComponentsFailSoftly) {
  // Two steps have no implementation and the third throws. Each must leave one debug line and let
  // the sync go on to the refresh.
  sync_seams::SyncSeams seams = sync_seams::current();
  seams.cleanup_entire = nullptr;
  seams.install_session_start_hook = nullptr;
  seams.install_mcp_for_agents = [](const stdfs::path&, const Agents&) { throw std::runtime_error("boom"); };
  sync_seams::set_sync_seams_for_testing(seams);
  write_file(root() / ".gitignore", "node_modules/\n");
  Dict r = sync();
  EXPECT_TRUE(flag(r, "cache_refreshed"));
  EXPECT_EQ(count_logs("Entire hook strip skipped (best-effort)", log::Level::Debug), 1);
  EXPECT_EQ(count_logs("Agent hook self-heal skipped (best-effort)", log::Level::Debug), 1);
  EXPECT_EQ(count_logs("Agent MCP self-heal skipped (best-effort)", log::Level::Debug), 1);
  // The gitignore step comes through without a skip message, and the next check shows that it
  // really added its entries to a file that already existed.
  EXPECT_EQ(count_logs("Gitignore self-heal skipped", log::Level::Debug), 0);
  EXPECT_NE(read_file(root() / ".gitignore").find("skills-lock.json"), std::string::npos);
}

TEST_F(RunSyncTest, TheRealInstallerHealsSessionStartRowsAndMcpEntries) {
  // Undoes both overrides of the fixture, so this test runs the real installers with the real
  // adapters inside the temporary repository.
  sync_seams::set_sync_seams_for_testing(std::nullopt);
  agents::registry::set_adapters_for_testing(std::nullopt);  // the built-in adapters
  repository::save_local_config(root(), Value(Dict{{"agents", List{"claude-code"}}}));
  sync(Value());
  const std::string settings = read_file(root() / ".claude" / "settings.json");
  EXPECT_NE(settings.find("murvel sync --session-start"), std::string::npos);
  EXPECT_EQ(settings.find("murvel loop gate"), std::string::npos);  // only the session-start rows
  EXPECT_NE(read_file(root() / ".mcp.json").find("\"murvel\""), std::string::npos);
  // Failures in these steps are only logged, so the absence of both messages shows that neither
  // step gave up part way.
  EXPECT_EQ(count_logs("Agent hook self-heal skipped (best-effort)", log::Level::Debug), 0);
  EXPECT_EQ(count_logs("Agent MCP self-heal skipped (best-effort)", log::Level::Debug), 0);
}

TEST_F(RunSyncTest, ExampleAttestationIsRewrittenOrLeftWhenUnwritable) {
  const stdfs::path example = paths::example_attestation(root());
  write_file(example, "edited by hand\n");
  sync(Value());
  std::string fresh = read_file(example);
  EXPECT_NE(fresh, "edited by hand\n");
  // Position 0 makes this a prefix test: the rewritten example begins with a YAML document marker.
  EXPECT_EQ(fresh.rfind("---\n", 0), 0u);

  stdfs::remove(example);
  stdfs::create_directories(example / "blocker");  // the target cannot become a file
  sync(Value());
  // The first sync wrote the example without this message, so the single hit comes from the
  // second, where a folder stands in the way.
  EXPECT_EQ(count_logs("Failed to refresh example-attestation.yaml", log::Level::Debug), 1);
  EXPECT_TRUE(stdfs::is_directory(example));
}

TEST_F(RunSyncTest, SessionStartLeavesAStillStagedAttestationPending) {
  repo.commit_all("initial");
  attest("a.txt", /*commit=*/false);
  RunSyncOptions o;
  o.session_start = true;
  // With no project id and no key, only the local half runs, which is enough to decide the fate of
  // the pending file.
  sync(Value(), "", o);
  EXPECT_TRUE(stdfs::exists(paths::commit_attestation(root())));
  // Neither the log nor the archive folder may appear, as an attestation left pending must leave
  // no trace of being consumed.
  EXPECT_FALSE(stdfs::exists(paths::log_jsonl(root())));
  EXPECT_FALSE(stdfs::exists(paths::attestations_dir(root())));

  // Once committed, the post-commit sync consumes it.
  repo.git({"commit", "-q", "-m", "add a"});
  // The pending file is the same one as before. Now that its change is in HEAD, an ordinary sync
  // archives it under that commit.
  sync(Value(), "");
  EXPECT_FALSE(stdfs::exists(paths::commit_attestation(root())));
  EXPECT_TRUE(stdfs::exists(paths::attestations_dir(root()) / (head() + ".yaml")));
}

// The counterpart of the staged case: session start does archive an attestation once its change is
// committed.
TEST_F(RunSyncTest, SessionStartConsumesAnAttestationOfACommittedChange) {
  repo.commit_all("initial");
  attest("a.txt");  // committed: nothing staged any more
  RunSyncOptions o;
  o.session_start = true;
  sync(Value(), "", o);
  EXPECT_FALSE(stdfs::exists(paths::commit_attestation(root())));
  EXPECT_TRUE(stdfs::exists(paths::attestations_dir(root()) / (head() + ".yaml")));
}

TEST_F(RunSyncTest, AnArchiveCopyIsNeverReplaced) {
  repo.commit_all("initial");
  attest("a.txt");
  // This sync makes the archive copy that the later attestations must not overwrite.
  sync(Value(), "");
  const stdfs::path archived = paths::attestations_dir(root()) / (head() + ".yaml");
  ASSERT_TRUE(stdfs::exists(archived));
  const std::string first = read_file(archived);
  const Value doc = yaml::load_text(first);
  ASSERT_TRUE(doc.get("staged_diff_hash"));
  // Taken from the archive, so the first attestation below matches HEAD's diff exactly and
  // competes for the same archive name.
  const std::string hash = doc.get("staged_diff_hash")->to_text();

  // A second attestation of HEAD's diff, and one that matches no commit:
  // both stay pending, HEAD's archive and its one log line stay as they were.
  for (const std::string& other : {"staged_diff_hash: " + hash + "\nsummary: second\n",
                                   std::string("staged_diff_hash: 0000\nsummary: second\n")}) {
    write_file(paths::commit_attestation(root()), other);
    sync(Value(), "");
    EXPECT_EQ(read_file(archived), first);
    EXPECT_EQ(read_file(paths::commit_attestation(root())), other);
    // One line means that the log still holds just the first attestation; a pending one is not
    // logged on each sync.
    EXPECT_EQ(text::splitlines(read_file(paths::log_jsonl(root()))).size(), 1u);
  }
}

TEST_F(RunSyncTest, SessionStartLeavesAnAttestationWrittenAfterHeadPending) {
  repo.commit_all("initial");
  attest("a.txt");  // committed
  repo.write("b.txt", "b\n");
  // The pending attestation describes a.txt while b.txt is staged, so its hash does not match the
  // staged diff. That leaves the file's time against HEAD's to decide whether it belongs to the
  // commit.
  repo.git({"add", "b.txt"});  // the staged changes moved on since it was written
  // The committer time in whole seconds since the epoch, the same scale as the file times set
  // below.
  double committed = std::stod(text::strip(repo.git({"log", "-1", "--format=%ct"})));
  RunSyncOptions o;
  o.session_start = true;

  // A file 60 seconds newer than HEAD is taken as written for later work and stays. At 1 second
  // newer, below, it is consumed, so the grace lies between those two.
  testing::stamp_mtime(paths::commit_attestation(root()), committed + 60);
  sync(Value(), "", o);
  EXPECT_TRUE(stdfs::exists(paths::commit_attestation(root())));

  // Written with the commit (within the grace): it belongs to HEAD.
  testing::stamp_mtime(paths::commit_attestation(root()), committed + 1);
  sync(Value(), "", o);
  EXPECT_FALSE(stdfs::exists(paths::commit_attestation(root())));
  EXPECT_TRUE(stdfs::exists(paths::attestations_dir(root()) / (head() + ".yaml")));
}

TEST_F(RunSyncTest, ABudgetStopsWaitingOnASilentCloudAndTheNextSyncCompletes) {
  repo.commit_all("initial");
  attest("a.txt");
  // The cloud takes requests but does not answer, so only the budget ends the wait.
  cloud.set_hanging(true);
  std::optional<attestation_upload::UploadResult> upload;
  std::optional<context_refresh::RefreshResult> refresh;
  RunSyncOptions o;
  // Long enough for the local half on a loaded machine: the upload and the
  // refresh then each meet the silent cloud.
  o.budget = std::chrono::milliseconds(3000);
  o.upload_result = &upload;
  o.refresh_result = &refresh;
  Dict r = sync(Value(42), testing::kSyncKey, o);
  EXPECT_FALSE(flag(r, "attestations_uploaded"));
  EXPECT_FALSE(flag(r, "cache_refreshed"));
  ASSERT_TRUE(upload && refresh);
  // The silent upload took the whole budget: the refresh asked nothing, and
  // says so rather than naming a request's timeout; no lock wait took it.
  EXPECT_EQ(refresh->stage, "time_spent");
  // Running out of time is reported through the stage alone, without an error, because no request
  // was made that could have failed.
  EXPECT_FALSE(refresh->error);
  EXPECT_FALSE(refresh->spent_waiting_for);
  EXPECT_TRUE(cloud.requests_for("context").empty());
  // The local half is done; the line waits unsent.
  EXPECT_FALSE(stdfs::exists(paths::commit_attestation(root())));
  // The entry is logged as unsynced before the upload succeeds, which is what lets a later sync
  // find it and send it.
  EXPECT_NE(read_file(paths::log_jsonl(root())).find("\"synced\": false"), std::string::npos);

  cloud.set_hanging(false);
  cloud.clear_requests();
  r = sync();
  EXPECT_TRUE(flag(r, "attestations_uploaded"));
  EXPECT_TRUE(flag(r, "cache_refreshed"));
  // The same entry is now marked as sent, so the interrupted sync lost nothing and needed no
  // repair by hand.
  EXPECT_NE(read_file(paths::log_jsonl(root())).find("\"synced\": true"), std::string::npos);
}

}  // namespace
}  // namespace murvel::sync_run
