// Through real git and the installed hooks, against a cloud service that
// refuses every upload (a change of schema on its side) while 40 older lines
// wait: a commit, a plain sync and a session start each cost a few upload
// requests, the context refresh still has its turn, nothing is marked sent,
// and the user is told once.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "commands/gate_fixtures.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/paths.hpp"
#include "support/fake_cloud.hpp"

namespace murvel {
namespace {

using testing::FakeCloud;
using testing::GateRepo;
using testing::ToolPath;

constexpr const char* kRefusingKey = "sk-refusing-cloud";

std::size_t occurrences(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// `count` unsent log lines of made-up commits 1..count.
std::string unsent_log_lines(int count) {
  std::string lines;
  for (int i = 1; i <= count; ++i) {
    char commit[41];
    std::snprintf(commit, sizeof commit, "%040x", i);
    lines += "{\"commit\": \"" + std::string(commit) + "\", \"synced\": false}\n";
  }
  return lines;
}

TEST(RefusingCloud, ACommitASyncAndASessionStartStayWithinTheirBound) {
  FakeCloud cloud;
  cloud.set_api_key(kRefusingKey);
  cloud.load_default_project();
  cloud.fail("attestations", 400);
  GateRepo g;
  g.repo.write(".murvel/.platform/config.yaml", "project_name: demo\nproject_id: 42\n");
  g.install_hooks();
  ToolPath path(/*with_murvel=*/true);
  path.add_script("npx", "exit 1\n");  // the platform skills installer: failing, fast
  fs::append(paths::log_jsonl(g.root()), unsent_log_lines(40));
  const std::map<std::string, std::string> env = {{"MURVEL_API_KEY", kRefusingKey},
                                                  {"MURVEL_API_URL", cloud.url()},
                                                  {"SSL_CERT_FILE", FakeCloud::ca_file().string()},
                                                  // a loaded machine must not end the round early
                                                  {"MURVEL_TEST_SYNC_BUDGET_MS", "600000"}};
  auto unsent = [&] {
    return occurrences(g.repo.read(".murvel/.platform/log.jsonl"), "\"synced\": false") +
           occurrences(g.repo.read(".murvel/.platform/log.jsonl"), "\"synced\":false");
  };

  g.stage("feature.txt", "feature\n");
  g.write_attestation(g.staged_hash());
  process::Result commit = g.commit(path, env);
  const std::string said = commit.out + commit.err;
  ASSERT_EQ(commit.exit_code, 0) << said;
  const std::string head = text::strip(g.head());
  EXPECT_TRUE(g.repo.exists(".murvel/.platform/attestations/" + head + ".yaml")) << said;
  // The batch, then the commit just made and two older ones alone: refused
  // alike, so nothing more is sent, and the refresh runs after.
  EXPECT_EQ(cloud.requests_for("attestations").size(), 4u) << said;
  EXPECT_FALSE(cloud.requests_for("context").empty()) << said;
  EXPECT_EQ(unsent(), 41u);
  EXPECT_EQ(occurrences(said, "refused"), 1u) << said;
  EXPECT_EQ(occurrences(said, "rejected by the cloud service"), 0u) << said;
  EXPECT_NE(said.find("sent together and then 3 alone, all alike"), std::string::npos) << said;
  EXPECT_NE(said.find("[murvel] Attestation saved locally. Upload failed"), std::string::npos) << said;

  struct Sync {
    std::vector<std::string> argv;
    int exit_code;
  };
  for (const Sync& sync : {Sync{{"murvel", "sync"}, 1}, Sync{{"murvel", "sync", "--session-start"}, 0}}) {
    SCOPED_TRACE(sync.argv.back());
    cloud.clear_requests();
    process::Result r = g.run(sync.argv, path, env);
    EXPECT_EQ(r.exit_code, sync.exit_code) << r.out << r.err;
    EXPECT_EQ(cloud.requests_for("attestations").size(), 4u);
    EXPECT_FALSE(cloud.requests_for("context").empty());
    EXPECT_EQ(unsent(), 41u);
  }
}

// One valid attestation left from an outage, then three newer ones the cloud
// refuses for one reason: the first sync stops after the three refused
// alike and says it goes on down the log next time; the next sends the
// older one alone, and the cloud takes it.
TEST(RefusingCloud, AnOlderValidAttestationBehindThreeRefusedAlikeIsSentWithinTwoSyncs) {
  FakeCloud cloud;
  cloud.set_api_key(kRefusingKey);
  cloud.load_default_project();
  GateRepo g;
  g.repo.write(".murvel/.platform/config.yaml", "project_name: demo\nproject_id: 42\n");
  ToolPath path(/*with_murvel=*/true);
  path.add_script("npx", "exit 1\n");
  auto commit_no = [](int i) {
    char commit[41];
    std::snprintf(commit, sizeof commit, "%040x", i);
    return std::string(commit);
  };
  std::string lines;
  std::map<std::string, std::string> refused;
  for (int i = 1; i <= 4; ++i) {
    lines += "{\"commit\": \"" + commit_no(i) + "\", \"synced\": false}\n";
    if (i > 1) refused[commit_no(i)] = "invalid attestation";
  }
  fs::append(paths::log_jsonl(g.root()), lines);
  cloud.reject_attestations(refused, FakeCloud::Refusal::whole_batch);
  const std::map<std::string, std::string> env = {{"MURVEL_API_KEY", kRefusingKey},
                                                  {"MURVEL_API_URL", cloud.url()},
                                                  {"SSL_CERT_FILE", FakeCloud::ca_file().string()},
                                                  {"MURVEL_TEST_SYNC_BUDGET_MS", "600000"}};
  auto synced = [&](int i) {
    const std::string log = g.repo.read(".murvel/.platform/log.jsonl");
    return log.find("{\"commit\": \"" + commit_no(i) + "\", \"synced\": true}") != std::string::npos;
  };

  process::Result first = g.run({"murvel", "sync"}, path, env);
  const std::string said = first.out + first.err;
  EXPECT_EQ(first.exit_code, 1) << said;
  EXPECT_EQ(cloud.requests_for("attestations").size(), 4u) << said;
  EXPECT_FALSE(synced(1)) << said;
  EXPECT_NE(said.find("all alike"), std::string::npos) << said;
  EXPECT_NE(said.find("going on down the log with the 1 older one(s) below where this one stopped"), std::string::npos)
      << said;

  cloud.clear_requests();
  process::Result second = g.run({"murvel", "sync"}, path, env);
  const std::string said_again = second.out + second.err;
  // The batch, then the older one alone.
  EXPECT_EQ(cloud.requests_for("attestations").size(), 2u) << said_again;
  EXPECT_TRUE(synced(1)) << said_again;
  for (int i = 2; i <= 4; ++i) EXPECT_FALSE(synced(i)) << i;
  EXPECT_NE(said_again.find("3 attestation(s) were not tried alone this time; the next sync tries them alone, up "
                            "to 8, from the newest again"),
            std::string::npos)
      << said_again;
}

// A batch refused for one old entry, then the newest eight sent alone and
// taken: the sync says what it uploaded, and that the rest is left for the
// next sync, not that the upload failed.
TEST(RefusingCloud, EntriesLeftForTheNextSyncAfterAnUploadAreNotCalledAFailedUpload) {
  FakeCloud cloud;
  cloud.set_api_key(kRefusingKey);
  cloud.load_default_project();
  GateRepo g;
  g.repo.write(".murvel/.platform/config.yaml", "project_name: demo\nproject_id: 42\n");
  ToolPath path(/*with_murvel=*/true);
  path.add_script("npx", "exit 1\n");
  fs::append(paths::log_jsonl(g.root()), unsent_log_lines(15));
  cloud.reject_attestations({{std::string(39, '0') + "1", "invalid attestation"}}, FakeCloud::Refusal::whole_batch);
  const std::map<std::string, std::string> env = {{"MURVEL_API_KEY", kRefusingKey},
                                                  {"MURVEL_API_URL", cloud.url()},
                                                  {"SSL_CERT_FILE", FakeCloud::ca_file().string()},
                                                  {"MURVEL_TEST_SYNC_BUDGET_MS", "600000"}};
  process::Result r = g.run({"murvel", "sync"}, path, env);
  const std::string said = r.out + r.err;
  EXPECT_EQ(cloud.requests_for("attestations").size(), 9u) << said;
  EXPECT_NE(said.find("Uploaded 8 attestation(s)"), std::string::npos) << said;
  EXPECT_NE(said.find("! Attestation upload not finished: 7 attestation(s) were not tried alone this time; the next "
                      "sync tries them alone, up to 8"),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("upload failed"), std::string::npos) << said;
}

// The same at a commit: its post-commit line says the upload stopped after
// the cloud took a part, not that it failed.
TEST(RefusingCloud, ACommitWhoseUploadSentAPartSaysItWasNotFinished) {
  FakeCloud cloud;
  cloud.set_api_key(kRefusingKey);
  cloud.load_default_project();
  GateRepo g;
  g.repo.write(".murvel/.platform/config.yaml", "project_name: demo\nproject_id: 42\n");
  g.install_hooks();
  ToolPath path(/*with_murvel=*/true);
  path.add_script("npx", "exit 1\n");
  fs::append(paths::log_jsonl(g.root()), unsent_log_lines(15));
  cloud.reject_attestations({{std::string(39, '0') + "1", "invalid attestation"}}, FakeCloud::Refusal::whole_batch);
  const std::map<std::string, std::string> env = {{"MURVEL_API_KEY", kRefusingKey},
                                                  {"MURVEL_API_URL", cloud.url()},
                                                  {"SSL_CERT_FILE", FakeCloud::ca_file().string()},
                                                  {"MURVEL_TEST_SYNC_BUDGET_MS", "600000"}};
  g.stage("feature.txt", "feature\n");
  g.write_attestation(g.staged_hash());
  process::Result commit = g.commit(path, env);
  const std::string said = commit.out + commit.err;
  ASSERT_EQ(commit.exit_code, 0) << said;
  EXPECT_TRUE(g.repo.exists(".murvel/.platform/attestations/" + text::strip(g.head()) + ".yaml")) << said;
  EXPECT_NE(said.find("[murvel] Attestation saved locally. Upload not finished (8 attestation(s) uploaded)"),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("Upload failed"), std::string::npos) << said;
}

}  // namespace
}  // namespace murvel
