#include "murvel/services/attestation_upload.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <functional>
#include <map>
#include <set>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <random>
#include <thread>

#include "murvel/agents/registry.hpp"
#include "murvel/core/deadline.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/foundations/file_lock.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/hooks/agent_briefing.hpp"
#include "murvel/services/ledger.hpp"
#include "murvel/services/loop.hpp"
#include "services/attestation_fixtures.hpp"
#include "services/ledger_fixtures.hpp"
#include "support/fake_cloud.hpp"
#include "support/testing.hpp"

namespace murvel::attestation_upload {
namespace {

namespace stdfs = std::filesystem;
using testing::GitRepo;
using testing::read_file;
using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
using namespace attestation_fixtures;

// ---------------------------------------------------------------------------
// Upload

struct Upload {
  List entries;
  std::optional<http_client::Headers> headers;
  int calls = 0;
};

class FakeCloud {
 public:
  explicit FakeCloud(std::function<Dict(const List&)> reply = nullptr) {
    set_upload_transport_for_testing([this, reply](std::string_view, std::string_view, const Value&,
                                                   const List& entries,
                                                   const std::optional<http_client::Headers>& headers) {
      ++got.calls;
      got.entries = entries;
      got.headers = headers;
      if (reply) return reply(entries);
      return Dict{{Value("inserted"), Value(static_cast<long long>(entries.size()))}};
    });
  }
  ~FakeCloud() { set_upload_transport_for_testing(nullptr); }
  Upload got;
};

const std::string kCommitA(40, 'a');
const std::string kCommitB(40, 'b');

void linked_project(const GitRepo& repo) {
  repository::save_local_config(repo.root(), Value(Dict{{Value("project_id"), Value(7)}}));
}

// What an upload may have left in the platform directory: a request body or a
// scratch file.
std::vector<std::string> upload_leftovers(const GitRepo& repo) {
  std::vector<std::string> out;
  for (const auto& entry : stdfs::directory_iterator(paths::platform_dir(repo.root()))) {
    const std::string name = entry.path().filename().string();
    if (name.find("scratch") != std::string::npos || name.find("body") != std::string::npos ||
        name.find(".tmp-") != std::string::npos)
      out.push_back(name);
  }
  return out;
}

UploadResult upload(const GitRepo& repo, std::string_view key = "key-123") {
  return upload_attestations(key, "https://api.example", repo.root(), paths::attestations_dir(repo.root()), Value(7));
}

TEST(Upload, SendsUnsentEntriesWithArchiveAndMarksThemSynced) {
  GitRepo repo;
  ScopedAdapters adapters({});
  ScopedEnv session("AGENT_SESSION_ID", "env-session");
  linked_project(repo);
  repo.write(".murvel/.platform/attestations/" + kCommitA + ".yaml", "summary: first\nagent: codex-cli\n");
  repo.write(".murvel/.platform/attestations/" + kCommitA + ".ledger.jsonl", "{\"seq\": 1}\n\n{\"seq\": 2}\n");
  repo.write(".murvel/.platform/attestations/" + kCommitB + ".yaml", "---\nsummary: b\n---\nsecond: doc\n");
  repo.write(".murvel/.platform/attestations/" + kCommitB + ".ledger.jsonl", "{\"seq\": 1}\nnot json\n");
  repo.write(".murvel/.platform/log.jsonl", "\n{\"commit\":\"" + kCommitA +
                                                "\",\"synced\":false,\"agent\":\"caf\xc3\xa9\"}\n"
                                                "{\"commit\": \"unknown\", \"synced\": false}\n"
                                                "garbage line\n"
                                                "\n"
                                                "{\"commit\": \"" +
                                                std::string(40, 'c') +
                                                "\", \"uploaded\": true}\n"
                                                "{\"commit\": \"" +
                                                kCommitB +
                                                "\", \"synced\": false, \"raw_attestation\": \"x\"}\n"
                                                "{\"event\": \"attestation_skipped\", \"commit\": \"" +
                                                std::string(40, 'd') + "\", \"synced\": false}\n\n");
  FakeCloud cloud([](const List&) { return Dict{}; });  // no `inserted` in the reply

  UploadResult result = upload(repo);
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.uploaded, 3);
  EXPECT_EQ(result.skipped_invalid, 1);
  EXPECT_FALSE(result.already_synced);
  ASSERT_EQ(cloud.got.entries.size(), 3u);
  const Value& a = cloud.got.entries[0];
  EXPECT_EQ(a.get("attestation")->get("summary")->as_str(), "first");
  EXPECT_EQ(a.get("ledger")->as_list().size(), 2u);
  const Value& b = cloud.got.entries[1];
  EXPECT_EQ(b.get("attestation"), nullptr);  // carries raw_attestation already
  EXPECT_EQ(b.get("ledger"), nullptr);       // corrupt segment
  const Value& skip = cloud.got.entries[2];
  EXPECT_EQ(skip.get("event")->as_str(), "attestation_skipped");
  EXPECT_EQ(skip.get("attestation"), nullptr);
  ASSERT_TRUE(cloud.got.headers);
  EXPECT_EQ(cloud.got.headers->at("X-Agent-Session-Id"), "env-session");

  std::string log = repo.read(".murvel/.platform/log.jsonl");
  EXPECT_EQ(log, "{\"commit\": \"" + kCommitA +
                     "\", \"synced\": true, \"agent\": \"caf\\u00e9\"}\n"
                     "{\"commit\": \"unknown\", \"synced\": false}\n"
                     "garbage line\n"
                     "\n"
                     "{\"commit\": \"" +
                     std::string(40, 'c') +
                     "\", \"uploaded\": true}\n"
                     "{\"commit\": \"" +
                     kCommitB +
                     "\", \"synced\": true, \"raw_attestation\": \"x\"}\n"
                     "{\"event\": \"attestation_skipped\", \"commit\": \"" +
                     std::string(40, 'd') + "\", \"synced\": true}\n");
  struct stat st {};
  ASSERT_EQ(::stat((repo.root() / ".murvel/.platform/log.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Nothing left to send: no request, no rewrite; the invalid line counts
  // again (from the tally the rewrite kept beside the log).
  const stdfs::path log_path = paths::log_jsonl(repo.root());
  EXPECT_EQ(upload_tally::stored_tally(log_path), (upload_tally::LogTally{1, 0}));
  UploadResult again = upload(repo);
  EXPECT_TRUE(again.already_synced);
  EXPECT_EQ(again.skipped_invalid, 1);
  EXPECT_EQ(cloud.got.calls, 1);
  EXPECT_EQ(repo.read(".murvel/.platform/log.jsonl"), log);

  // A line added by hand: the kept tally no longer speaks for the log, and
  // the line goes.
  fs::append(log_path, "{\"commit\": \"" + std::string(40, 'f') + "\", \"synced\": false}\n");
  EXPECT_EQ(upload_tally::stored_tally(log_path), std::nullopt);
  UploadResult third = upload(repo);
  EXPECT_EQ(third.uploaded, 1);
  EXPECT_EQ(cloud.got.calls, 2);
  EXPECT_EQ(upload_tally::stored_tally(log_path), (upload_tally::LogTally{1, 0}));
}

TEST(Upload, ArchiveCopiesNoSessionHeaderAndNothingInsertedStillMarks) {
  const std::string kCommitE(64, 'e');
  GitRepo repo;
  auto adapter = std::make_shared<FakeAdapter>();
  adapter->active = false;
  ScopedAdapters adapters({adapter});
  ScopedEnv session("AGENT_SESSION_ID", "");
  linked_project(repo);
  repo.write(".murvel/.platform/attestations/" + kCommitA + ".yaml", "");
  // A copy the post-commit script made byte for byte, delimiters and all.
  repo.write(".murvel/.platform/attestations/" + kCommitB + ".yaml", "---\nsummary: b\n---\nsecond: doc\n");
  repo.write(".murvel/.platform/log.jsonl", "{\"commit\": \"" + kCommitA +
                                                "\", \"synced\": false}\n"
                                                "{\"commit\": \"" +
                                                kCommitA +
                                                "\", \"uploaded\": true}\n"
                                                "{\"commit\": \"" +
                                                kCommitB +
                                                "\", \"synced\": false}\n"
                                                "{\"commit\": \"" +
                                                kCommitE + "\", \"synced\": false}\n");
  // A corrupt copy holds its line back, with a warning, on every run.
  repo.write(".murvel/.platform/attestations/" + kCommitE + ".yaml", "a: [unclosed\n");
  FakeCloud cloud([](const List&) { return Dict{{Value("inserted"), Value(0)}}; });
  LogCapture capture;
  UploadResult result = upload(repo);
  EXPECT_EQ(result.skipped_invalid, 1);
  EXPECT_TRUE(capture.has(log::Level::Warning, "Corrupt attestation file "));
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.uploaded, 0);
  EXPECT_FALSE(cloud.got.headers);  // none, not an empty mapping
  ASSERT_EQ(cloud.got.entries.size(), 2u);
  EXPECT_EQ(cloud.got.entries[0].get("attestation")->as_dict().size(), 0u);
  EXPECT_EQ(json::compact(*cloud.got.entries[1].get("attestation")), "{\"summary\":\"b\"}");
  // Every line of a sent commit is marked, the older flag dropped.
  EXPECT_EQ(repo.read(".murvel/.platform/log.jsonl"), "{\"commit\": \"" + kCommitA +
                                                          "\", \"synced\": true}\n"
                                                          "{\"commit\": \"" +
                                                          kCommitA +
                                                          "\", \"synced\": true}\n"
                                                          "{\"commit\": \"" +
                                                          kCommitB +
                                                          "\", \"synced\": true}\n"
                                                          "{\"commit\": \"" +
                                                          kCommitE + "\", \"synced\": false}\n");
}

TEST(Upload, EarlyExitsAndTheMissingKey) {
  GitRepo repo;
  ScopedAdapters adapters({});
  FakeCloud cloud;
  EXPECT_TRUE(upload(repo).already_synced);  // no configuration
  linked_project(repo);
  EXPECT_TRUE(upload(repo).already_synced);  // no log
  EXPECT_TRUE(
      upload_attestations("k", "u", repo.root(), paths::attestations_dir(repo.root()), Value("")).already_synced);
  repo.write(".murvel/.platform/log.jsonl", "{\"commit\": \"" + kCommitA + "\", \"synced\": false}\n");
  UploadResult no_key = upload(repo, "");
  EXPECT_FALSE(no_key.ok);
  EXPECT_FALSE(no_key.already_synced);
  EXPECT_EQ(no_key.error, "No API key configured");
  EXPECT_EQ(cloud.got.calls, 0);
}

TEST(Upload, FailureLeavesTheLogAndNeverCarriesTheKey) {
  GitRepo repo;
  auto adapter = std::make_shared<FakeAdapter>();
  adapter->session = "adapter-session";
  ScopedAdapters adapters({adapter});
  linked_project(repo);
  const std::string log = "{\"commit\": \"" + kCommitA + "\", \"synced\": false}\n";
  repo.write(".murvel/.platform/log.jsonl", log);
  FakeCloud cloud([](const List&) -> Dict {
    throw http_client::HttpError("401 from https://api.example/upload with key key-123: refused");
  });
  UploadResult result = upload(repo);
  EXPECT_FALSE(result.ok);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->find("key-123"), std::string::npos);
  EXPECT_NE(result.error->find("refused"), std::string::npos);
  EXPECT_EQ(repo.read(".murvel/.platform/log.jsonl"), log);
  EXPECT_EQ(cloud.got.headers->at("X-Agent-Session-Id"), "adapter-session");
}

TEST(Upload, RewriteWaitsForTheLogLockSoConcurrentAppendsSurvive) {
  GitRepo repo;
  ScopedAdapters adapters({});
  linked_project(repo);
  const stdfs::path log_path = paths::log_jsonl(repo.root());
  repo.write(".murvel/.platform/log.jsonl", "{\"commit\": \"" + kCommitA + "\", \"synced\": false}\n");
  FakeCloud cloud;

  std::mutex m;
  std::condition_variable cv;
  bool locked = false;
  // Another writer has the log open for appending, under the log's lock,
  // while the upload is under way; it writes its line before it lets go. A
  // rewrite that did not wait would rename a new log over the file the
  // writer holds, and the line would be lost with the old file.
  std::thread writer([&] {
    file_lock::Locked lock(log_path);
    int fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND);
    {
      std::lock_guard<std::mutex> g(m);
      locked = true;
    }
    cv.notify_one();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string line = "{\"commit\": \"" + kCommitB + "\", \"synced\": false}\n";
    EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(fd);
  });
  {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return locked; });
  }
  UploadResult result = upload(repo);
  writer.join();
  EXPECT_EQ(result.uploaded, 1);
  EXPECT_EQ(repo.read(".murvel/.platform/log.jsonl"), "{\"commit\": \"" + kCommitA +
                                                          "\", \"synced\": true}\n"
                                                          "{\"commit\": \"" +
                                                          kCommitB + "\", \"synced\": false}\n");
}

// The upload reads the log from the end of its settled part (what the side
// file says no upload sends and no rewrite changes) and copies that part as
// it stands. Two logs fed the same appends and uploads, one of them without
// its side file before each upload (a whole pass every time), must stay byte
// for byte the same, with the same entries sent and the same counts.
TEST(Upload, SettledStartGivesTheWholePassesAnswers) {
  const std::vector<std::string> shapes = {
      "{\"commit\": \"%C\", \"synced\": false, \"summary\": \"caf\xc3\xa9\"}",  // to send
      "{\"commit\":\"%C\",\"synced\":false}",                                   // compact: comes back spaced
      "{\"commit\": \"%C\", \"uploaded\": true}",                               // sent, older flag
      "{\"commit\": \"%C\", \"synced\": 1}",                                    // sent, truthy flag
      "{\"commit\":\"%C\",\"synced\":true}",                                    // sent, compact
      "{\"commit\": \"%C\", \"synced\": true, \"uploaded\": false}",            // sent, both flags
      "{\"commit\": \"unknown\", \"synced\": false}",                           // never sendable
      "{\"event\": \"attestation_skipped\", \"commit\": \"%C\", \"synced\": false}",
      "garbage line",
      "",
      "   ",
      "  {\"commit\": \"%C\", \"synced\": false}",  // leading blanks
      "[1, 2]",
  };
  int uploads_after_settled = 0;
  for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    GitRepo whole, settled;
    ScopedAdapters adapters({});
    linked_project(whole);
    linked_project(settled);
    std::mt19937 random(seed);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    for (int step = 0; step < 60; ++step) {
      const std::size_t what = pick(10);
      if (what < 6) {
        // One to three lines appended under the log's lock, or (now and then)
        // without it, as a script without murvel does.
        std::string text;
        for (std::size_t k = 0, n = 1 + pick(3); k < n; ++k) {
          std::string line = shapes[pick(shapes.size())];
          const std::string commit(40, "abcdef0123"[pick(10)]);
          for (std::size_t at = line.find("%C"); at != std::string::npos; at = line.find("%C"))
            line.replace(at, 2, commit);
          text += line + "\n";
        }
        for (GitRepo* repo : {&whole, &settled}) {
          const stdfs::path log_path = paths::log_jsonl(repo->root());
          if (what == 5) fs::append(log_path, text);
          else attestation_log::append_to_log(log_path, text);
        }
        continue;
      }
      std::error_code ec;
      stdfs::remove(paths::log_tally(paths::log_jsonl(whole.root())), ec);
      std::optional<std::string> side = fs::read_prefix(paths::log_tally(paths::log_jsonl(settled.root())), 4096);
      if (side && side->find("\"settled\"") != std::string::npos) ++uploads_after_settled;
      FakeCloud cloud_whole;
      UploadResult a = upload(whole);
      const List sent_whole = cloud_whole.got.entries;
      FakeCloud cloud_settled;
      UploadResult b = upload(settled);
      EXPECT_EQ(b.uploaded, a.uploaded);
      EXPECT_EQ(b.skipped_invalid, a.skipped_invalid);
      EXPECT_EQ(b.already_synced, a.already_synced);
      EXPECT_EQ(cloud_settled.got.entries, sent_whole);
      auto log_of = [](const GitRepo& repo) {
        return fs::read_prefix(paths::log_jsonl(repo.root()), 1 << 20).value_or("(none)");
      };
      ASSERT_EQ(log_of(settled), log_of(whole)) << "after step " << step;
      EXPECT_EQ(attestation_log::log_tally(paths::log_jsonl(settled.root())),
                attestation_log::log_tally(paths::log_jsonl(whole.root())));
    }
  }
  // Not every upload can start after a settled part (a line appended without
  // the lock, or a line that stays unsent, ends it), but many do.
  EXPECT_GE(uploads_after_settled, 10);
}

TEST(Upload, CommitRoadEndToEndThroughTheCloudClient) {
  GitRepo repo;
  ScopedAdapters adapters({});
  testing::FakeCloud cloud;
  cloud.set_api_key("key-123");
  ScopedEnv ca("SSL_CERT_FILE", testing::FakeCloud::ca_file().string());
  ScopedEnv session("AGENT_SESSION_ID", "s-9");
  linked_project(repo);
  repo.write("a.txt", "a\n");
  repo.git({"add", "a.txt"});
  repo.write(".murvel/.commit-attestation.yaml", attestation_yaml(staged_hash(repo)));
  repo.git({"commit", "-q", "--no-verify", "-m", "root"});
  ASSERT_TRUE(attestation_filing::process_pending_attestation(repo.root()).matched_commit);

  UploadResult result =
      upload_attestations("key-123", cloud.url(), repo.root(), paths::attestations_dir(repo.root()), Value(7));
  EXPECT_TRUE(result.ok) << result.error.value_or("");
  EXPECT_EQ(result.uploaded, 1);
  auto seen = cloud.requests_for("attestations");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].project_id, "7");
  EXPECT_EQ(seen[0].headers["x-agent-session-id"], "s-9");
  Value body = json::parse(seen[0].body);
  const Value& entry = body.get("attestations")->as_list().at(0);
  EXPECT_EQ(entry.get("commit")->as_str(), head(repo));
  EXPECT_EQ(entry.get("attestation")->get("summary")->as_str(), "Add a feature");
  EXPECT_TRUE(log_lines(repo)[0].get("synced")->as_bool());

  // A refused upload keeps the line unsent and the key out of the error.
  repo.write(".murvel/.platform/log.jsonl", "{\"commit\": \"" + head(repo) + "\", \"synced\": false}\n");
  UploadResult refused =
      upload_attestations("wrong-key", cloud.url(), repo.root(), paths::attestations_dir(repo.root()), Value(7));
  EXPECT_FALSE(refused.ok);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->find("wrong-key"), std::string::npos);
  EXPECT_FALSE(log_lines(repo)[0].get("synced")->as_bool());
}

// The body the real client sends is built a line at a time in a file; the
// cloud must receive exactly the bytes json::compact gives for the payload of
// the materialised entries.
TEST(Upload, StreamedBodyIsTheMaterialisedPayloadByteForByte) {
  const std::string a = kCommitA, b = kCommitB, c(40, 'c');
  auto line = [](const std::string& commit, const std::string& more = "") {
    return "{\"commit\": \"" + commit + "\", \"synced\": false" + more + "}\n";
  };
  std::string big;  // past the body's write buffer, so a cut reaches the file
  for (int i = 0; i < 12000; ++i)
    big += "{\"seq\": " + std::to_string(i) + ", \"pad\": \"" + std::string(100, 'x') + "\"}\n";
  struct Case {
    const char* name;
    std::string log;
    std::vector<std::pair<std::string, std::string>> archive;  // file name, content
  } cases[] = {
      {"non-ASCII text and blank lines in the segment",
       line(a, ", \"agent\": \"caf\xc3\xa9\", \"summary\": \"\xe2\x80\xa8 \xf0\x9f\x98\x80\""),
       {{a + ".yaml", "summary: na\xc3\xafve \xe2\x9c\x93\n"},
        {a + ".ledger.jsonl",
         "\n{\"note\": \"\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80\", \"n\": 1.5e300, \"q\": \"a\\\"b\\\\c\\u0001\"}\r\n"
         "   \n\t\n[1, 2.25, null, true]\n\"text\"\n-0\n{}\n\n"}}},
      {"a segment line that does not parse",
       line(a),
       {{a + ".yaml", "summary: x\n"}, {a + ".ledger.jsonl", "{\"seq\": 1}\nnot json\n"}}},
      {"a segment that is not UTF-8", line(a), {{a + ".ledger.jsonl", "{\"seq\": \"\xff\"}\n"}}},
      {"an empty segment", line(a), {{a + ".ledger.jsonl", "\n \n"}}},
      {"an entry that already carries a ledger",
       line(a, ", \"ledger\": [\"own\"]"),
       {{a + ".ledger.jsonl", "{\"seq\": 1}\n"}}},
      {"an entry without archive", line(a, ", \"telemetry\": {\"k\": [1, {\"z\": null}]}"), {}},
      {"a large segment, then a line that does not parse", line(a), {{a + ".ledger.jsonl", big + "{oops\n"}}},
      {"several entries",
       line(a) + "{\"commit\": \"unknown\", \"synced\": false}\n" + line(b, ", \"agent_id\": \"x\"") + line(c) +
           "{\"event\": \"attestation_skipped\", \"commit\": \"" + c + "\"}\n",
       {{a + ".ledger.jsonl", big},
        {b + ".yaml", "summary: b\n"},
        {b + ".ledger.jsonl", "{\"seq\": 1}\nbroken\n"},
        {c + ".ledger.jsonl", "{\"seq\": 1}\n{\"seq\": 2}"}}},
  };
  testing::FakeCloud cloud;
  cloud.set_api_key("key-123");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    GitRepo repo;
    ScopedEnv ca("SSL_CERT_FILE", testing::FakeCloud::ca_file().string());
    ScopedAdapters adapters({});
    linked_project(repo);
    for (const auto& [name, content] : k.archive) repo.write(".murvel/.platform/attestations/" + name, content);
    repo.write(".murvel/.platform/log.jsonl", k.log);
    std::string expected;
    {
      FakeCloud seam;
      ASSERT_TRUE(upload(repo).ok);
      Dict payload;
      payload.set("attestations", Value(seam.got.entries));
      expected = json::compact(Value(std::move(payload)));
    }
    repo.write(".murvel/.platform/log.jsonl", k.log);  // unsent again
    cloud.clear_requests();
    UploadResult result =
        upload_attestations("key-123", cloud.url(), repo.root(), paths::attestations_dir(repo.root()), Value(7));
    EXPECT_TRUE(result.ok) << result.error.value_or("");
    auto seen = cloud.requests_for("attestations");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body.size(), expected.size());
    EXPECT_TRUE(seen[0].body == expected);
    EXPECT_EQ(seen[0].headers["content-type"], "application/json");
    EXPECT_EQ(upload_leftovers(repo), std::vector<std::string>{});
  }
}

// Inside a spent time budget the body is not built: the upload is left for
// the next sync, its lines unsent, no body file left behind.
TEST(Upload, SpentBudgetLeavesTheUploadForTheNextSync) {
  GitRepo repo;
  ScopedAdapters adapters({});
  linked_project(repo);
  std::string segment;
  for (int i = 0; i < 20000; ++i)
    segment += "{\"seq\": " + std::to_string(i) + ", \"pad\": \"" + std::string(80, 'y') + "\"}\n";
  repo.write(".murvel/.platform/attestations/" + kCommitA + ".ledger.jsonl", segment);
  const std::string log = "{\"commit\": \"" + kCommitA + "\", \"synced\": false}\n";
  repo.write(".murvel/.platform/log.jsonl", log);
  deadline::Scope budget(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  UploadResult result = upload(repo);
  EXPECT_FALSE(result.ok);
  EXPECT_TRUE(result.not_started);  // no request went out: not done, not failed
  EXPECT_NE(result.error.value_or("").find("the time allowed for this sync is spent"), std::string::npos)
      << result.error.value_or("");
  EXPECT_EQ(repo.read(".murvel/.platform/log.jsonl"), log);
  EXPECT_EQ(upload_leftovers(repo), std::vector<std::string>{});
}

// Which lines of the log are marked sent, by commit.
std::map<std::string, bool> synced_by_commit(const GitRepo& repo) {
  std::map<std::string, bool> out;
  for (const Value& line : log_lines(repo)) out[line.get("commit")->as_str()] = line.get("synced")->truthy();
  return out;
}

const std::string kCommitC(40, 'c');

std::string three_unsent() {
  std::string log;
  for (const std::string* commit : {&kCommitA, &kCommitB, &kCommitC})
    log += "{\"commit\": \"" + *commit + "\", \"synced\": false}\n";
  return log;
}

// The cloud's answer names what it refused, by position or by commit; only
// the rest is marked sent. Refusals it does not pin on entries leave every
// line unsent.
TEST(Upload, MarksOnlyWhatTheAnswerDoesNotNameAsRejected) {
  struct Case {
    const char* name;
    Value rejected;
    std::map<std::string, bool> marked;
    std::vector<std::string> named;  // reasons, in order
    bool unnamed;
  };
  const std::map<std::string, bool> all{{kCommitA, true}, {kCommitB, true}, {kCommitC, true}};
  const std::map<std::string, bool> none{{kCommitA, false}, {kCommitB, false}, {kCommitC, false}};
  const std::map<std::string, bool> all_but_b{{kCommitA, true}, {kCommitB, false}, {kCommitC, true}};
  const std::vector<Case> cases = {
      {"by index",
       json::parse(R"([{"index": 1, "reason": "summary\u0007 missing"}])"),
       all_but_b,
       {"summary  missing"},
       false},
      {"by commit, error key",
       json::parse(R"([{"commit": ")" + kCommitB + R"(", "error": "too old"}])"),
       all_but_b,
       {"too old"},
       false},
      {"no reason", json::parse(R"([{"index": 1}])"), all_but_b, {"no reason given"}, false},
      {"commit and index agree",
       json::parse(R"([{"commit": ")" + kCommitB + R"(", "index": 1, "reason": "\u202eexe.txt\u2066 x\u0085"}])"),
       all_but_b,
       {"exe.txt  x"},
       false},
      {"separators and invisible characters in the reason",
       json::parse(R"([{"index": 1, "reason": "line\u2028two\u2029 in\u200bvis\u00adible\ufeff"}])"),
       all_but_b,
       {"line two  in vis ible"},
       false},
      {"commit and index disagree",
       json::parse(R"([{"commit": ")" + kCommitB + R"(", "index": 0, "reason": "x"}])"),
       none,
       {},
       true},
      {"a commit not sent beside an index", json::parse(R"([{"commit": "ffff", "index": 1}])"), none, {}, true},
      {"empty list", json::parse("[]"), all, {}, false},
      {"names no entry sent", json::parse(R"([{"commit": "ffff", "reason": "x"}])"), none, {}, true},
      {"out of range", json::parse(R"([{"index": 3}])"), none, {}, true},
      {"a bare count", Value(1), none, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GitRepo repo;
    ScopedAdapters adapters({});
    linked_project(repo);
    repo.write(".murvel/.platform/log.jsonl", three_unsent());
    FakeCloud cloud([&](const List&) { return Dict{{Value("inserted"), Value(2)}, {Value("rejected"), c.rejected}}; });
    UploadResult result = upload(repo, "key-123");
    const bool refused = !c.named.empty() || c.unnamed;
    EXPECT_EQ(result.ok, !refused);
    EXPECT_EQ(result.uploaded, 2);
    std::vector<std::string> reasons;
    for (const auto& r : result.rejected) {
      EXPECT_EQ(r.commit, kCommitB);
      reasons.push_back(r.reason);
    }
    EXPECT_EQ(reasons, c.named);
    EXPECT_EQ(result.error.has_value(), c.unnamed) << result.error.value_or("");
    EXPECT_EQ(synced_by_commit(repo), c.marked);
    // What was refused goes again, and only that.
    UploadResult again = upload(repo, "key-123");
    if (refused) {
      EXPECT_EQ(cloud.got.calls, 2);
      EXPECT_EQ(cloud.got.entries.size(), c.unnamed ? 3u : 1u);
    } else {
      EXPECT_TRUE(again.already_synced);
      EXPECT_EQ(cloud.got.calls, 1);
    }
  }
}

// An answer that names one refused entry more than once (twice by commit, or
// once by commit and once by its index) refused that one entry: it is told
// once, and the count of what was taken is the other two.
TEST(Upload, AnEntryNamedTwiceInTheAnswerIsOneRefusal) {
  const std::vector<std::pair<const char*, std::string>> answers = {
      {"by commit twice", R"([{"commit": ")" + kCommitB + R"(", "reason": "x"}, {"commit": ")" + kCommitB + R"("}])"},
      {"by commit and index", R"([{"commit": ")" + kCommitB + R"(", "reason": "x"}, {"index": 1, "reason": "y"}])"},
  };
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer.first);
    const std::string& rejected = answer.second;
    GitRepo repo;
    ScopedAdapters adapters({});
    linked_project(repo);
    repo.write(".murvel/.platform/log.jsonl", three_unsent());
    FakeCloud cloud([&](const List&) { return Dict{{Value("rejected"), json::parse(rejected)}}; });
    UploadResult result = upload(repo, "key-123");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.uploaded, 2);
    ASSERT_EQ(result.rejected.size(), 1u);
    EXPECT_EQ(result.rejected[0].commit, kCommitB);
    EXPECT_EQ(result.rejected[0].reason, "x");
    EXPECT_EQ(synced_by_commit(repo),
              (std::map<std::string, bool>{{kCommitA, true}, {kCommitB, false}, {kCommitC, true}}));
  }
}

// A batch refused for one bad entry: each entry goes alone, the good ones are
// taken and marked, the bad one is reported with the cloud's reason and stays
// unsent; the next sync offers only it.
TEST(Upload, BatchRefusedForOneEntryGoesOneAtATime) {
  GitRepo repo;
  ScopedAdapters adapters({});
  ScopedEnv session("AGENT_SESSION_ID", "");
  testing::FakeCloud cloud;
  ScopedEnv ca("SSL_CERT_FILE", testing::FakeCloud::ca_file().string());
  cloud.reject_attestations({{kCommitB, "ledger chain broken"}}, testing::FakeCloud::Refusal::whole_batch);
  linked_project(repo);
  repo.write(".murvel/.platform/attestations/" + kCommitA + ".ledger.jsonl", "{\"seq\": 1}\n");
  repo.write(".murvel/.platform/log.jsonl", three_unsent());
  auto run = [&] {
    return upload_attestations("key-123", cloud.url(), repo.root(), paths::attestations_dir(repo.root()), Value(7));
  };

  UploadResult result = run();
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.uploaded, 2);
  EXPECT_FALSE(result.error) << result.error.value_or("");
  ASSERT_EQ(result.rejected.size(), 1u);
  EXPECT_EQ(result.rejected[0].commit, kCommitB);
  EXPECT_NE(result.rejected[0].reason.find("ledger chain broken"), std::string::npos) << result.rejected[0].reason;
  EXPECT_EQ(synced_by_commit(repo),
            (std::map<std::string, bool>{{kCommitA, true}, {kCommitB, false}, {kCommitC, true}}));
  auto seen = cloud.requests_for("attestations");
  ASSERT_EQ(seen.size(), 4u);  // the batch, then one each, newest first
  std::vector<std::string> alone;
  for (std::size_t i = 1; i < seen.size(); ++i) {
    const Value body = json::parse(seen[i].body);
    const List& entries = body.get("attestations")->as_list();
    ASSERT_EQ(entries.size(), 1u);
    alone.push_back(entries[0].get("commit")->as_str());
    if (alone.back() == kCommitA) {
      EXPECT_EQ(entries[0].get("ledger")->as_list().size(), 1u);
    }
  }
  EXPECT_EQ(alone, (std::vector<std::string>{kCommitC, kCommitB, kCommitA}));
  EXPECT_EQ(upload_leftovers(repo), std::vector<std::string>{});

  cloud.clear_requests();
  UploadResult again = run();
  ASSERT_EQ(again.rejected.size(), 1u);
  EXPECT_EQ(again.uploaded, 0);
  EXPECT_EQ(cloud.requests_for("attestations").size(), 1u);

  // A failure of another kind midway ends the round: what went before it is
  // marked, the rest waits for the next sync.
  repo.write(".murvel/.platform/log.jsonl", three_unsent());
  cloud.reject_attestations({});
  cloud.script("attestations", {{422, Dict{{Value("error"), Value("one bad entry")}}},
                                {200, Dict{{Value("inserted"), Value(1)}}},
                                {503, Dict{{Value("error"), Value("down for maintenance")}}}});
  UploadResult cut_short = run();
  EXPECT_FALSE(cut_short.ok);
  EXPECT_EQ(cut_short.uploaded, 1);
  EXPECT_TRUE(cut_short.rejected.empty());
  EXPECT_NE(cut_short.error.value_or("").find("503"), std::string::npos) << cut_short.error.value_or("");
  EXPECT_EQ(synced_by_commit(repo),
            (std::map<std::string, bool>{{kCommitA, false}, {kCommitB, false}, {kCommitC, true}}));
}

// The commit of the i-th of a run of test lines: 40 hex digits.
std::string commit_no(int i) {
  char name[41];
  std::snprintf(name, sizeof name, "%040x", i);
  return name;
}

// `n` unsent lines, oldest first: commit_no(1) to commit_no(n).
std::string unsent_lines(int n) {
  std::string log;
  for (int i = 1; i <= n; ++i) log += "{\"commit\": \"" + commit_no(i) + "\", \"synced\": false}\n";
  return log;
}

// A cloud service that refuses whatever it is sent (a change of schema on its
// side) costs a sync the batch and REFUSED_ALIKE_STOP entries alone, newest
// first; it is said once, nothing refused is marked sent, and the next sync
// tries again within the same bound, going on down the log where the first
// stopped. Refusals that differ go on up to MAX_SINGLE_UPLOADS entries alone;
// the older ones go alone on the next sync.
TEST(Upload, ARefusingCloudCostsABoundedRound) {
  constexpr int kUnsent = 20;
  std::map<std::string, std::string> alike, own, old_alike;
  for (int i = 1; i <= kUnsent; ++i) {
    alike[commit_no(i)] = "schema v2 required";
    own[commit_no(i)] = "reason " + std::to_string(i);
    if (i < kUnsent) old_alike[commit_no(i)] = "ledger chain broken";
  }
  using Refusal = testing::FakeCloud::Refusal;
  struct Case {
    const char* name;
    std::function<void(testing::FakeCloud&)> refuse;
    std::size_t requests, again;   // of the first sync, of the next
    std::vector<int> tried;        // the entries sent alone, in order
    std::vector<int> tried_again;  // by the next sync
    int taken;                     // the newest entries taken
    std::size_t told;              // refusals told one by one
    const char* error;
  };
  const std::vector<Case> cases = {
      {"every request answered 400",
       [](testing::FakeCloud& c) { c.fail("attestations", 400); },
       4,
       4,
       {20, 19, 18},
       {17, 16, 15},
       0,
       0,
       "sent together and then 3 alone, all alike (Uploading attestations failed: the cloud "
       "service answered HTTP 400 (scripted failure)); 20 stay unsent, and the next sync tries again, alone, up "
       "to 8, going on down the log with the 17 older one(s) below where this one stopped"},
      {"each refused naming itself, alike",
       [&](testing::FakeCloud& c) { c.reject_attestations(alike, Refusal::whole_batch); },
       4,
       4,
       {20, 19, 18},
       {17, 16, 15},
       0,
       0,
       ": schema v2 required)); 20 stay unsent"},
      {"each refused for its own reason",
       [&](testing::FakeCloud& c) { c.reject_attestations(own, Refusal::whole_batch); },
       9,
       9,
       {20, 19, 18, 17, 16, 15, 14, 13},
       {12, 11, 10, 9, 8, 7, 6, 5},
       0,
       8,
       "12 attestation(s) were not tried alone this time; the next sync tries them alone, up to 8, going on "
       "down the log with the 12 older one(s) below where this one stopped"},
      {"old ones refused alike, the newest taken",
       [&](testing::FakeCloud& c) { c.reject_attestations(old_alike, Refusal::whole_batch); },
       5,
       4,
       {20, 19, 18, 17},
       {19, 16, 15},
       1,
       0,
       "19 stay unsent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GitRepo repo;
    ScopedAdapters adapters({});
    ScopedEnv ca("SSL_CERT_FILE", testing::FakeCloud::ca_file().string());
    testing::FakeCloud cloud;
    c.refuse(cloud);
    linked_project(repo);
    repo.write(".murvel/.platform/log.jsonl", unsent_lines(kUnsent));
    auto run = [&] {
      return upload_attestations("key-123", cloud.url(), repo.root(), paths::attestations_dir(repo.root()), Value(7));
    };

    UploadResult result = run();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.uploaded, c.taken);
    EXPECT_EQ(result.rejected.size(), c.told);
    EXPECT_NE(result.error.value_or("").find(c.error), std::string::npos) << result.error.value_or("");
    auto alone = [&] {
      std::vector<int> tried;
      auto seen = cloud.requests_for("attestations");
      for (std::size_t i = 1; i < seen.size(); ++i) {
        const Value body = json::parse(seen[i].body);
        const List& entries = body.get("attestations")->as_list();
        EXPECT_EQ(entries.size(), 1u);
        tried.push_back(std::stoi(entries[0].get("commit")->as_str(), nullptr, 16));
      }
      return tried;
    };
    ASSERT_EQ(cloud.requests_for("attestations").size(), c.requests);
    EXPECT_EQ(alone(), c.tried);
    std::map<std::string, bool> marked;
    for (int i = 1; i <= kUnsent; ++i) marked[commit_no(i)] = i > kUnsent - c.taken;
    EXPECT_EQ(synced_by_commit(repo), marked);

    cloud.clear_requests();
    UploadResult again = run();
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.uploaded, 0);
    EXPECT_EQ(cloud.requests_for("attestations").size(), c.again);
    EXPECT_EQ(alone(), c.tried_again);
  }
}

// Against a cloud that refuses every entry alike, the tries alone walk down
// the log a round per sync, so that every entry goes alone within a bounded
// number of syncs, then start again from the newest; a damaged record of
// where the walk stands starts it from the newest too. What each round says
// of the next counts the entries left below it, which after the first walk
// have all gone alone once.
TEST(Upload, EntriesAloneWalkDownTheLogSyncAfterSync) {
  GitRepo repo;
  ScopedAdapters adapters({});
  ScopedEnv ca("SSL_CERT_FILE", testing::FakeCloud::ca_file().string());
  testing::FakeCloud cloud;
  cloud.fail("attestations", 400);
  linked_project(repo);
  repo.write(".murvel/.platform/log.jsonl", unsent_lines(10));
  std::string said;
  auto round = [&] {
    cloud.clear_requests();
    said = upload_attestations("key-123", cloud.url(), repo.root(), paths::attestations_dir(repo.root()), Value(7))
               .error.value_or("");
    std::vector<int> tried;
    auto seen = cloud.requests_for("attestations");
    for (std::size_t i = 1; i < seen.size(); ++i) {
      const Value body = json::parse(seen[i].body);
      tried.push_back(std::stoi(body.get("attestations")->as_list()[0].get("commit")->as_str(), nullptr, 16));
    }
    return tried;
  };
  const std::vector<std::vector<int>> expected = {{10, 9, 8}, {7, 6, 5}, {4, 3, 2}, {1}, {10, 9, 8}};
  const std::vector<std::string> next = {"going on down the log with the 7 older one(s) below where this one stopped",
                                         "with the 4 older one(s) below", "with the 1 older one(s) below",
                                         "from the newest again", "with the 7 older one(s) below"};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(round(), expected[i]) << "sync " << i + 1;
    EXPECT_NE(said.find(next[i]), std::string::npos) << "sync " << i + 1 << ": " << said;
    EXPECT_EQ(said.find("not tried alone yet"), std::string::npos) << said;
  }
  // A new commit goes first; the walk goes on where it stood.
  fs::append(paths::log_jsonl(repo.root()), "{\"commit\": \"" + commit_no(11) + "\", \"synced\": false}\n");
  EXPECT_EQ(round(), (std::vector<int>{11, 7, 6}));
  repo.write(".murvel/.platform/log.alone", "{\"format\": 1, \"next\": 12");
  EXPECT_EQ(round(), (std::vector<int>{11, 10, 9}));
  EXPECT_EQ(synced_by_commit(repo).size(), 11u);
  for (const auto& [commit, synced] : synced_by_commit(repo)) EXPECT_FALSE(synced) << commit;
}

// The time budgets are reckoned on: it stands still (from the steady clock's
// reading when made) until the test moves it on. Made before the budgets it
// serves, so that it outlives them.
class BudgetClock {
 public:
  BudgetClock() { deadline::set_clock_for_testing(now_); }
  ~BudgetClock() { deadline::set_clock_for_testing(std::nullopt); }
  BudgetClock(const BudgetClock&) = delete;
  BudgetClock& operator=(const BudgetClock&) = delete;
  void advance(std::chrono::milliseconds by) {
    now_ += by;
    deadline::set_clock_for_testing(now_);
  }

 private:
  std::chrono::nanoseconds now_ = std::chrono::steady_clock::now().time_since_epoch();
};

// Within a budget, entries alone stop once the upload has spent its half of
// what the budget left it: the other half is the context refresh's.
TEST(Upload, EntriesAloneLeaveTheRefreshItsHalfOfTheBudget) {
  GitRepo repo;
  ScopedAdapters adapters({});
  linked_project(repo);
  repo.write(".murvel/.platform/log.jsonl", unsent_lines(6));
  BudgetClock clock;
  deadline::Scope budget(std::chrono::milliseconds(4000));
  int calls = 0;
  FakeCloud cloud([&](const List&) -> Dict {
    // The first entry alone is answered at the very end of the time it was
    // given, which is all the upload had left.
    if (++calls == 2) clock.advance(deadline::remaining().value_or(std::chrono::milliseconds(0)));
    throw http_client::HttpError("refused, answer " + std::to_string(calls), 422);
  });
  UploadResult result = upload(repo);
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(result.ok);
  ASSERT_EQ(result.rejected.size(), 1u);
  EXPECT_EQ(result.rejected[0].commit, commit_no(6));
  EXPECT_NE(result.error.value_or("").find("the rest is the context refresh's"), std::string::npos)
      << result.error.value_or("");
  EXPECT_EQ(deadline::remaining(), std::chrono::milliseconds(2000));
  EXPECT_EQ(repo.read(".murvel/.platform/log.jsonl"), unsent_lines(6));
}

// A rewrite that cannot end in the upload's time (here a log holding a
// damaged line of RECORD_LINE_MAX bytes, and no time left) is given up before
// it writes anything: the log stays as it was, byte for byte, and what was
// sent goes again with the next upload, which marks it.
TEST(Upload, ARewriteThatCannotEndInTimeLeavesTheLogAsItWas) {
  GitRepo repo;
  ScopedAdapters adapters({});
  linked_project(repo);
  const stdfs::path log_path = paths::log_jsonl(repo.root());
  const std::string line_a = "{\"commit\": \"" + kCommitA + "\", \"synced\": false}\n";
  repo.write(".murvel/.platform/log.jsonl", "");
  stdfs::resize_file(log_path, fs::RECORD_LINE_MAX);  // zeros, as a hole
  fs::append(log_path, "\n" + line_a);
  const std::string before = read_file(log_path);
  {
    BudgetClock clock;
    deadline::Scope budget(std::chrono::milliseconds(4000));
    // The answer comes when the upload's half of the budget is spent.
    FakeCloud cloud([&](const List& entries) -> Dict {
      clock.advance(std::chrono::milliseconds(2000));
      return Dict{{Value("inserted"), Value(static_cast<long long>(entries.size()))}};
    });
    UploadResult result = upload(repo);
    EXPECT_TRUE(read_file(log_path) == before);
    EXPECT_EQ(upload_leftovers(repo), std::vector<std::string>{});
    EXPECT_EQ(cloud.got.calls, 1);
    EXPECT_TRUE(result.ok) << result.error.value_or("");
    EXPECT_EQ(result.uploaded, 1);
    EXPECT_TRUE(result.marks_deferred);
  }
  FakeCloud cloud;
  UploadResult result = upload(repo);
  EXPECT_EQ(cloud.got.entries.size(), 1u);
  EXPECT_FALSE(result.marks_deferred);
  EXPECT_EQ(read_file(log_path).substr(fs::RECORD_LINE_MAX + 1),
            "{\"commit\": \"" + kCommitA + "\", \"synced\": true}\n");
}

// The cloud was reached and its answer cut off midway: said as such, and the
// lines go again.
TEST(Upload, CutAnswerIsToldAsCutNotAsUnreachable) {
  GitRepo repo;
  ScopedAdapters adapters({});
  testing::FakeCloud cloud;
  ScopedEnv ca("SSL_CERT_FILE", testing::FakeCloud::ca_file().string());
  cloud.cut_answers("attestations");
  linked_project(repo);
  repo.write(".murvel/.platform/log.jsonl", three_unsent());
  UploadResult result =
      upload_attestations("key-123", cloud.url(), repo.root(), paths::attestations_dir(repo.root()), Value(7));
  EXPECT_FALSE(result.ok);
  const std::string error = result.error.value_or("");
  EXPECT_NE(error.find("answer was cut off"), std::string::npos) << error;
  EXPECT_NE(error.find("sent again on the next sync"), std::string::npos) << error;
  EXPECT_EQ(error.find("could not reach"), std::string::npos) << error;
  EXPECT_EQ(repo.read(".murvel/.platform/log.jsonl"), three_unsent());
}

// A line of RECORD_LINE_MAX bytes or more is damaged: never sent, counted on
// every upload, and copied into the rewritten log byte for byte (here a hole
// of zeros, so the fixture costs no disk) wherever it stands.
TEST(Upload, DamagedLongLineIsCountedAndCopiedAsItIs) {
  const std::size_t kLong = fs::RECORD_LINE_MAX + 100;
  const std::string line_a = "{\"commit\": \"" + kCommitA + "\", \"synced\": false}\n";
  const std::string marked_a = "{\"commit\": \"" + kCommitA + "\", \"synced\": true}\n";
  const std::string line_b = "{\"commit\": \"" + kCommitB + "\", \"synced\": false}\n";
  const std::string marked_b = "{\"commit\": \"" + kCommitB + "\", \"synced\": true}\n";
  struct Case {
    const char* name;
    std::string before, after;  // around the long line
    bool newline;               // the long line ends with one
    std::string expect_before, expect_after;
    std::size_t sent;
  };
  const std::vector<Case> cases = {
      {"first", "\n", line_a, true, "", marked_a, 1},
      {"between blank lines", line_a + "\n", "\n" + line_b, true, marked_a + "\n", "\n" + marked_b, 2},
      {"last, no line break", line_a, "", false, marked_a, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GitRepo repo;
    ScopedAdapters adapters({});
    linked_project(repo);
    const stdfs::path log_path = paths::log_jsonl(repo.root());
    repo.write(".murvel/.platform/log.jsonl", c.before);
    stdfs::resize_file(log_path, c.before.size() + kLong);  // zeros, as a hole
    fs::append(log_path, (c.newline ? "\n" : "") + c.after);
    FakeCloud cloud;

    UploadResult result = upload(repo);
    EXPECT_TRUE(result.ok) << result.error.value_or("");
    EXPECT_EQ(result.uploaded, static_cast<std::int64_t>(c.sent));
    EXPECT_EQ(result.skipped_long, 1);
    ASSERT_EQ(cloud.got.entries.size(), c.sent);
    const std::string log = read_file(log_path);
    ASSERT_EQ(log.size(), c.expect_before.size() + kLong + 1 + c.expect_after.size());
    EXPECT_EQ(log.substr(0, c.expect_before.size()), c.expect_before);
    EXPECT_EQ(log.find_first_not_of('\0', c.expect_before.size()), c.expect_before.size() + kLong);
    EXPECT_EQ(log.substr(c.expect_before.size() + kLong), "\n" + c.expect_after);

    // Nothing left to send: still said, from the tally kept beside the log.
    UploadResult again = upload(repo);
    EXPECT_TRUE(again.already_synced);
    EXPECT_EQ(again.skipped_long, 1);
    EXPECT_EQ(cloud.got.calls, 1);
    // A tally made afresh counts it too.
    stdfs::remove(paths::log_tally(log_path));
    EXPECT_EQ(attestation_log::log_tally(log_path), (upload_tally::LogTally{0, 0, 1}));
  }
}

}  // namespace
}  // namespace murvel::attestation_upload
