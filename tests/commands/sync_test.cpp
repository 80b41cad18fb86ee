// `murvel sync` through the built binary, against the fake cloud.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "murvel/commands/_groundwork.hpp"
#include "murvel/core/text.hpp"
#include "murvel/paths.hpp"
#include "support/fake_cloud.hpp"
#include "support/testing.hpp"

namespace murvel {
namespace {

namespace stdfs = std::filesystem;

using testing::FakeCloud;
using testing::GitRepo;
using testing::read_file;
using testing::run_murvel;
using testing::RunOptions;
using testing::TempDir;
using testing::write_file;

constexpr const char* kKey = "sk-cli-sync";

class SyncCommandTest : public ::testing::Test {
 protected:
  SyncCommandTest() {
    cloud.set_api_key(kKey);
    cloud.load_default_project();
    // npx stands in for the platform skills installer: always failing, fast.
    write_file(bin.path() / "npx", "#!/bin/sh\nexit 1\n");
    ::chmod((bin.path() / "npx").c_str(), 0755);
    repo.commit_all_initial();
  }

  RunOptions options(bool connected = true) {
    RunOptions o;
    o.cwd = repo.root();
    o.env["PATH"] = bin.path().string() + ":" + std::getenv("PATH");
    o.env["SSL_CERT_FILE"] = FakeCloud::ca_file().string();
    if (connected) {
      o.env["MURVEL_API_KEY"] = kKey;
      o.env["MURVEL_API_URL"] = cloud.url();
    }
    return o;
  }

  void link() { groundwork::save_local_config(repo.root(), Value(Dict{{"project_id", 42}})); }

  // Stages a file and writes its attestation; commits unless told not to.
  void attest(const std::string& file, bool commit = true) {
    repo.git.write(file, file + "\n");
    repo.git.git({"add", file});
    std::string hash = groundwork::staged_diff_digest(repo.git.git({"diff", "--staged"}));
    write_file(paths::commit_attestation(repo.root()), "staged_diff_hash: " + hash + "\nsummary: s\n");
    if (commit) repo.git.git({"commit", "-q", "-m", file});
  }

  struct Repo {
    GitRepo git;
    const stdfs::path& root() const { return git.root(); }
    void commit_all_initial() {
      git.write("README", "x\n");
      git.commit_all("initial");
    }
  };
  Repo repo;
  TempDir bin;
  FakeCloud cloud;
};

TEST_F(SyncCommandTest, OutsideARepository) {
  TempDir elsewhere;
  RunOptions o = options(false);
  o.cwd = elsewhere.path();
  auto r = run_murvel({"sync"}, o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Not in a git repository"), std::string::npos) << r.err;

  auto hook = run_murvel({"sync", "--session-start"}, o);
  EXPECT_EQ(hook.exit_code, 0);
  EXPECT_EQ(hook.out, "");
}

TEST_F(SyncCommandTest, UnlinkedRepositoryArchivesLocally) {
  attest("a.txt");
  auto r = run_murvel({"sync"}, options(false));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Attestation archived for commit"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("No project linked"), std::string::npos) << r.out;
  EXPECT_FALSE(stdfs::exists(paths::commit_attestation(repo.root())));
  EXPECT_TRUE(stdfs::exists(paths::example_attestation(repo.root())));
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(SyncCommandTest, LinkedRepositoryUploadsAndRefreshes) {
  link();
  attest("a.txt");
  auto r = run_murvel({"sync"}, options());
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Uploaded 1 attestation(s)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Context cache refreshed"), std::string::npos) << r.out;
  EXPECT_TRUE(stdfs::exists(paths::platform_dir(repo.root()) / "murvelstate.yaml"));
  EXPECT_EQ(cloud.requests_for("attestations").size(), 1u);
}

TEST_F(SyncCommandTest, LinkedRepositoryWithoutKeyFails) {
  link();
  attest("a.txt");
  auto r = run_murvel({"sync"}, options(false));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("No API key configured"), std::string::npos) << r.err;
  EXPECT_FALSE(stdfs::exists(paths::commit_attestation(repo.root())));  // still archived
}

TEST_F(SyncCommandTest, FailedRefreshNamesStageAndErrorClass) {
  link();
  cloud.fail("context", 502);
  auto r = run_murvel({"sync"}, options());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Context cache refresh failed at fetch_context (HttpError)"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("502"), std::string::npos) << r.err;  // the message stays out
}

TEST_F(SyncCommandTest, ARefusedKeyNeverShowsInOutputOrDebugLog) {
  // The fake cloud names the refused key in its answers.
  link();
  attest("a.txt");
  RunOptions o = options();
  const std::string wrong = "sk-wrong-but-secret-key";
  o.env["MURVEL_API_KEY"] = wrong;
  o.env["MURVEL_DEBUG"] = "1";
  auto r = run_murvel({"sync"}, o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Attestation upload failed"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find(wrong), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find(wrong), std::string::npos) << r.err;
  const stdfs::path log = paths::platform_dir(repo.root()) / "logs/sync.log";
  ASSERT_TRUE(stdfs::exists(log));
  EXPECT_EQ(read_file(log).find(wrong), std::string::npos);
}

TEST_F(SyncCommandTest, PlainHttpUrlIsRefusedButTheLocalHalfRuns) {
  link();
  attest("a.txt");
  RunOptions o = options();
  o.env["MURVEL_API_URL"] = "http://127.0.0.1:9";
  auto r = run_murvel({"sync"}, o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("HTTPS"), std::string::npos) << r.err;
  EXPECT_FALSE(stdfs::exists(paths::commit_attestation(repo.root())));
}

TEST_F(SyncCommandTest, SessionStartKeepsAStagedAttestationAndPrintsTheSummary) {
  link();
  attest("b.txt", /*commit=*/false);
  auto r = run_murvel({"sync", "--session-start"}, options());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("murvel session context loaded\n  project: 42\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("  cache: fresh"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  specs: 2\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(stdfs::exists(paths::commit_attestation(repo.root())));
  EXPECT_FALSE(stdfs::exists(paths::log_jsonl(repo.root())));

  // Even a failing cloud leaves the hook silent and successful.
  cloud.fail("context", 500);
  auto again = run_murvel({"sync", "--session-start"}, options());
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.err, "");
}

}  // namespace
}  // namespace murvel
