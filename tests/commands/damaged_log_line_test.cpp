// Through real git and the installed hooks, with a damaged line longer than
// any record at the head of the attestation log: every commit after it is
// uploaded and marked sent, the damaged line stays byte for byte, and where
// it lies is kept for the log in place, so the passes of the next commit
// step over it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "commands/gate_fixtures.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/paths.hpp"
#include "support/fake_cloud.hpp"

namespace murvel {
namespace {

using testing::FakeCloud;
using testing::GateRepo;
using testing::ToolPath;

constexpr const char* kKey = "sk-damaged-log";

TEST(DamagedLogLine, CommitsAfterItUploadAndItsPlaceIsKept) {
  FakeCloud cloud;
  cloud.set_api_key(kKey);
  cloud.load_default_project();
  GateRepo g;
  g.repo.write(".murvel/.platform/config.yaml", "project_name: demo\nproject_id: 42\n");
  g.install_hooks();
  ToolPath path(/*with_murvel=*/true);
  path.add_script("npx", "exit 1\n");
  const stdfs::path log = paths::log_jsonl(g.root());
  const std::string damaged(2 * fs::RECORD_LINE_MAX + 10, 'x');
  fs::append(log, damaged + "\n");
  const std::map<std::string, std::string> env = {{"MURVEL_API_KEY", kKey},
                                                  {"MURVEL_API_URL", cloud.url()},
                                                  {"SSL_CERT_FILE", FakeCloud::ca_file().string()},
                                                  {"MURVEL_TEST_SYNC_BUDGET_MS", "600000"}};

  for (const char* file : {"one.txt", "two.txt"}) {
    SCOPED_TRACE(file);
    cloud.clear_requests();
    g.stage(file, std::string(file) + "\n");
    g.write_attestation(g.staged_hash());
    process::Result commit = g.commit(path, env);
    const std::string said = commit.out + commit.err;
    ASSERT_EQ(commit.exit_code, 0) << said;
    const std::string head = text::strip(g.head());
    const auto uploads = cloud.requests_for("attestations");
    ASSERT_FALSE(uploads.empty()) << said;
    EXPECT_NE(uploads.back().body.find(head), std::string::npos) << said;
    EXPECT_FALSE(cloud.requests_for("context").empty()) << said;

    const std::string text = g.repo.read(".murvel/.platform/log.jsonl");
    ASSERT_GT(text.size(), damaged.size());
    EXPECT_TRUE(text.compare(0, damaged.size() + 1, damaged + "\n") == 0);
    EXPECT_NE(text.find("\"commit\": \"" + head + "\""), std::string::npos);
    EXPECT_EQ(text.find("\"synced\": false"), std::string::npos) << text.substr(damaged.size());

    // The record names the log in place and the damaged line in it.
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    const Value record = json::parse(g.repo.read(".murvel/.platform/log.long"));
    EXPECT_EQ(record.get("file")->as_str(), std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
    const List& spans = record.get("spans")->as_list();
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].get("at")->as_i64(), 0);
    EXPECT_EQ(spans[0].get("length")->as_i64(), static_cast<std::int64_t>(damaged.size()));
    EXPECT_TRUE(spans[0].get("ended")->as_bool());
  }
}

}  // namespace
}  // namespace murvel
