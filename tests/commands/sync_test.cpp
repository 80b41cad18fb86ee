// `murvel sync` through the built binary, against the fake cloud.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "murvel/commands/sync.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/hooks/scripts.hpp"
#include "murvel/services/ledger_chain.hpp"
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

constexpr const char* kSyncKey = "sk-cli-sync";

class SyncCommandTest : public ::testing::Test {
 protected:
  SyncCommandTest() {
    cloud.set_api_key(kSyncKey);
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
    // A loaded machine must not make the hook-run syncs give up on the cloud.
    o.env["MURVEL_TEST_SYNC_BUDGET_MS"] = "600000";
    if (connected) {
      o.env["MURVEL_API_KEY"] = kSyncKey;
      o.env["MURVEL_API_URL"] = cloud.url();
    }
    return o;
  }

  void link() { repository::save_local_config(repo.root(), Value(Dict{{"project_id", 42}})); }

  // Stages a file and writes its attestation; commits unless told not to.
  void attest(const std::string& file, bool commit = true) {
    repo.git.write(file, file + "\n");
    repo.git.git({"add", file});
    std::string hash = repository::staged_diff_digest(repo.git.git({"diff", "--staged"}));
    write_file(paths::commit_attestation(repo.root()), "staged_diff_hash: " + hash + "\nsummary: s\n");
    if (commit) repo.git.git({"commit", "-q", "-m", file});
  }

  std::string head() { return text::strip(repo.git.git({"rev-parse", "HEAD"})); }

  // The log lines naming `commit`.
  int log_lines_for(const std::string& commit) {
    std::optional<std::string> log = fs::try_read(paths::log_jsonl(repo.root()));
    int n = 0;
    for (const std::string& line : text::splitlines(log.value_or("")))
      if (line.find(commit) != std::string::npos) ++n;
    return n;
  }

  // Entries for `commit` across every upload the cloud received.
  int uploads_of(const std::string& commit) {
    int n = 0;
    for (const auto& request : cloud.requests_for("attestations")) {
      Value body = json::parse(request.body);
      for (const Value& entry : body.get("attestations")->as_list())
        if (entry.get("commit")->as_str() == commit) ++n;
    }
    return n;
  }

  // The post-commit script as git would run it, with murvel on the PATH.
  process::Result post_commit(const RunOptions& o) {
    std::error_code ec;
    stdfs::create_symlink(MURVEL_BINARY, bin.path() / "murvel", ec);
    write_file(repo.root() / "scripts/murvel-post-commit-upload.sh", scripts::post_commit_upload_script());
    process::Options p;
    p.pass_murvel_env = true;  // the test environment reaches murvel as a user's would
    p.cwd = repo.root().string();
    p.timeout = testing::PROGRAM_BOUND;
    for (const auto& [k, v] : o.env) p.env_set.emplace_back(k, v);
    return process::run({"bash", "scripts/murvel-post-commit-upload.sh"}, p);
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

// An attestation that cannot be archived (a file stands where the archive
// folder goes) is kept pending and told once: by the command, and by a
// session start, which has no command to tell it, on its own.
TEST_F(SyncCommandTest, AnAttestationThatCannotBeArchivedIsToldOnce) {
  attest("a.txt");
  write_file(paths::attestations_dir(repo.root()), "not a folder\n");
  const std::string kept = "Attestation kept pending: ";
  auto times = [](const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
  };
  for (const std::vector<std::string>& argv : {std::vector<std::string>{"sync"}, {"sync", "--session-start"}}) {
    SCOPED_TRACE(argv.back());
    auto r = run_murvel(argv, options(false));
    const std::string said = r.out + r.err;
    EXPECT_EQ(r.exit_code, argv.size() == 1 ? 1 : 0) << said;
    EXPECT_TRUE(stdfs::exists(paths::commit_attestation(repo.root())));
    const std::size_t at = r.err.find(kept);
    ASSERT_NE(at, std::string::npos) << said;
    const std::string why = r.err.substr(at + kept.size(), r.err.find('\n', at) - at - kept.size());
    ASSERT_FALSE(why.empty()) << said;
    EXPECT_EQ(times(said, why), 1u) << said;
    EXPECT_EQ(times(said, "Could not archive attestation"), 0u) << said;
  }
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

// What the cloud refused is named with its reason and left unsent, and a log
// line too long to be a record is said to stay behind; the sync fails.
TEST_F(SyncCommandTest, RejectedEntriesAndLongLinesAreToldAndLeftUnsent) {
  link();
  const std::string a(40, 'a'), b(40, 'b');
  const stdfs::path log = paths::log_jsonl(repo.root());
  fs::create_directories(log.parent_path());
  write_file(log, "");
  stdfs::resize_file(log, fs::RECORD_LINE_MAX);  // a damaged line: zeros, as a hole
  fs::append(log, "\n{\"commit\": \"" + a + "\", \"synced\": false}\n{\"commit\": \"" + b + "\", \"synced\": false}\n");
  cloud.reject_attestations({{b, "ledger [bold]chain[/bold] broken"}});
  auto r = run_murvel({"sync"}, options());
  const std::string said = r.out + r.err;
  EXPECT_EQ(r.exit_code, 1) << said;
  EXPECT_NE(said.find("Uploaded 1 attestation(s)"), std::string::npos) << said;
  EXPECT_NE(said.find("Attestation bbbbbbbbbbbb rejected by the cloud service (left unsent): ledger [bold]chain[/bold] "
                      "broken"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("1 line(s) of the attestation log are 16 MiB or longer"), std::string::npos) << said;
  EXPECT_EQ(said.find("Attestation upload failed"), std::string::npos) << said;
  const std::string after = read_file(log).substr(fs::RECORD_LINE_MAX + 1);
  EXPECT_EQ(after, "{\"commit\": \"" + a + "\", \"synced\": true}\n{\"commit\": \"" + b + "\", \"synced\": false}\n");
}

// The requests of a sync share their connections. Over HTTP/2 every request
// takes the one connection, the seven parallel downloads included; over
// HTTP/1.1 a connection carries request after request, and only the
// parallel downloads need connections of their own.
TEST_F(SyncCommandTest, ASyncSharesItsConnections) {
  link();
  struct Case {
    const char* what;
    std::string url;
    int most;  // connections
  };
  for (const Case& c : {Case{"HTTP/2", cloud.http2_url(), 1}, Case{"HTTP/1.1", cloud.url(), 7}}) {
    SCOPED_TRACE(c.what);
    attest(std::string("a") + (c.most == 1 ? "2" : "1") + ".txt");
    cloud.clear_requests();
    RunOptions o = options();
    o.env["MURVEL_API_URL"] = c.url;
    auto r = run_murvel({"sync"}, o);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Context cache refreshed"), std::string::npos) << r.out;
    const std::size_t requests = cloud.requests().size();
    const int connections = cloud.connections();
    std::printf("sync over %s: %zu requests over %d connection(s)\n", c.what, requests, connections);
    EXPECT_GE(requests, 9u);
    EXPECT_GE(connections, 1);
    EXPECT_LE(connections, c.most);
  }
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

TEST_F(SyncCommandTest, PostCommitMessageFollowsWhatFailed) {
  auto run = [&](const std::string& file, bool connected = true) {
    attest(file);
    auto r = post_commit(options(connected));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  };
  auto has = [](const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; };

  EXPECT_TRUE(has(run("a.txt", false), "[murvel] Attestation saved locally (local mode).\n"));
  link();
  std::string out = run("b.txt");
  EXPECT_TRUE(has(out, "[murvel] Attestation saved and uploaded.\n")) << out;

  cloud.fail("context", 500);
  out = run("c.txt");
  EXPECT_TRUE(has(out, "Uploaded 1 attestation(s)")) << out;
  EXPECT_TRUE(has(out, "[murvel] Attestation saved and uploaded. Context refresh failed")) << out;
  EXPECT_FALSE(has(out, "Upload failed")) << out;

  cloud.clear_failures();
  cloud.fail("attestations", 500);
  out = run("d.txt");
  EXPECT_TRUE(has(out, "[murvel] Attestation saved locally. Upload failed")) << out;

  // A log that is a symbolic link (a cloned repository can carry one) is never
  // written through: the attestation stays pending and the script says so.
  cloud.clear_failures();
  TempDir outside;
  write_file(outside / "bashrc", "export PS1=x\n");
  const stdfs::path log = paths::log_jsonl(repo.root());
  stdfs::remove(log);
  stdfs::create_symlink(outside / "bashrc", log);
  attest("e.txt");
  auto r = post_commit(options());
  EXPECT_TRUE(has(r.out, "[murvel] Attestation not saved yet")) << r.out;
  EXPECT_TRUE(has(r.err, "Refusing to write .murvel/.platform/log.jsonl: it is a symbolic link")) << r.err;
  EXPECT_EQ(read_file(outside / "bashrc"), "export PS1=x\n");
  EXPECT_TRUE(stdfs::exists(paths::commit_attestation(repo.root())));
}

// What the cloud refused is not cured by syncing again: the hook's closing
// line says it stays unsent, and asks for a later sync only when something
// else failed too.
TEST_F(SyncCommandTest, PostCommitMessageTellsARefusalFromAFailure) {
  link();
  attest("a.txt");
  const std::string a = head();
  cloud.reject_attestations({{a, "ledger chain broken"}});
  auto refused = post_commit(options());
  EXPECT_NE(refused.err.find("rejected by the cloud service (left unsent): ledger chain broken"), std::string::npos)
      << refused.err;
  EXPECT_NE(refused.out.find("[murvel] Attestation saved locally, but the cloud service refused 1 attestation(s) "
                             "(see above); they stay unsent until that is fixed.\n"),
            std::string::npos)
      << refused.out;
  EXPECT_EQ(refused.out.find("Upload failed"), std::string::npos) << refused.out;

  // The batch is refused for a, which is then refused alone; b alone meets a
  // failure a later sync can cure.
  attest("b.txt");
  const Value refusal(Dict{{"error", a + ": ledger chain broken"}});
  cloud.script("attestations", {{422, refusal}, {422, refusal}, {500, Value(Dict{{"error", "down"}})}});
  auto both = post_commit(options());
  EXPECT_NE(both.out.find("[murvel] Attestation saved locally. Upload failed — run 'murvel sync' later, and the "
                          "cloud service refused 1 attestation(s) (see above); they stay unsent until that is "
                          "fixed.\n"),
            std::string::npos)
      << both.out << both.err;
  EXPECT_EQ(uploads_of(a), 3);
  EXPECT_EQ(uploads_of(head()), 2);
}

// A sync killed after each step of the attestation processing is completed by
// the next one: one archive copy, one log line, one seal, one upload, nothing
// pending. The installed build (not armed) ignores the variable.
TEST_F(SyncCommandTest, ASyncKilledAtAnyStepIsCompletedByTheNext) {
  link();
  int n = 0;
  const struct {
    const char* step;
    bool armed;
  } runs[] = {{"journal", true},  {"archive-copy", true},    {"ledger-segment", true},
              {"log-line", true}, {"pending-removed", true}, {"journal", false}};
  for (const auto& [step, armed] : runs) {
    SCOPED_TRACE(std::string(step) + (armed ? "" : ", not armed"));
    const std::string slug = "change-" + std::to_string(++n);
    ledger::mark_milestone(repo.root(), slug, "tests-run");
    repo.git.write("f" + std::to_string(n), "x\n");
    repo.git.git({"add", "."});
    std::string hash = repository::staged_diff_digest(repo.git.git({"diff", "--staged"}));
    write_file(paths::commit_attestation(repo.root()), "staged_diff_hash: " + hash +
                                                           "\nsummary: s\nprovenance:\n  type: ad-hoc\n"
                                                           "  murvel_change_specs: [" +
                                                           slug + "]\n");
    repo.git.git({"commit", "-q", "-m", slug});

    RunOptions crashing = options();
    crashing.env["MURVEL_TEST_CRASH_AFTER"] = step;
    crashing.crash_points = armed;
    auto killed = run_murvel({"sync"}, crashing);
    ASSERT_EQ(killed.signal, armed ? 9 : 0) << killed.out << killed.err;

    auto r = run_murvel({"sync"}, options());
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string commit = head();
    EXPECT_TRUE(stdfs::exists(paths::attestations_dir(repo.root()) / (commit + ".yaml")));
    EXPECT_EQ(log_lines_for(commit), 1);
    EXPECT_EQ(uploads_of(commit), 1);
    std::string segment = read_file(paths::archived_ledger(repo.root(), commit));
    EXPECT_EQ(text::split(segment, "\"sealed\"").size(), 2u) << segment;
    EXPECT_FALSE(stdfs::exists(paths::commit_attestation(repo.root())));
    EXPECT_FALSE(stdfs::exists(paths::attestation_journal(repo.root())));
  }
}

// A replayed journal finds a line it already wrote past the point where the
// log ended when the journal was made; in the whole log when the log was
// replaced since (as an upload's rewrite replaces it) or the journal does not
// record that point (one written by an older murvel).
TEST_F(SyncCommandTest, AReplayedJournalLogsItsLineOnceWhateverHappenedToTheLog) {
  const stdfs::path log = paths::log_jsonl(repo.root());
  const stdfs::path journal = paths::attestation_journal(repo.root());
  const struct {
    const char* step;
    const char* then;
  } runs[] = {{"ledger-segment", "appended"}, {"log-line", "appended"},    {"ledger-segment", "replaced"},
              {"log-line", "replaced"},       {"log-line", "old journal"}, {"ledger-segment", "old journal"}};
  int n = 0;
  for (const auto& [step, then] : runs) {
    SCOPED_TRACE(std::string(step) + ", then the log " + then);
    attest("r" + std::to_string(++n) + ".txt");
    RunOptions crashing = options(false);
    crashing.env["MURVEL_TEST_CRASH_AFTER"] = step;
    crashing.crash_points = true;
    ASSERT_EQ(run_murvel({"sync"}, crashing).signal, 9);
    ASSERT_TRUE(stdfs::exists(journal));
    if (std::string(then) == "appended") {
      fs::append(log, "{\"commit\":\"unknown\",\"synced\":false}\n");
    } else if (std::string(then) == "replaced") {
      // A new file whose lines are shorter, as a rewrite may make them: what
      // lay past the recorded point now starts before it.
      std::string rewritten;
      for (const std::string& line : text::splitlines(read_file(log)))
        if (!line.empty()) rewritten += json::compact(json::parse(line)) + "\n";
      fs::write_atomic(log, rewritten);
    } else {
      Value j = json::parse(read_file(journal));
      ASSERT_NE(j.as_dict().get("log_at"), nullptr);
      j.as_dict().erase("log_at");
      write_file(journal, json::spaced(j) + "\n");
    }
    auto r = run_murvel({"sync"}, options(false));
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(log_lines_for(head()), 1) << read_file(log);
    EXPECT_FALSE(stdfs::exists(journal));
  }
}

// The session start's pending count follows the log through murvel's own
// appends, hand edits, an upload's rewrite, and side files that are stale or
// do not match the log.
TEST_F(SyncCommandTest, PendingUploadCountFollowsTheLog) {
  const stdfs::path log = paths::log_jsonl(repo.root());
  const stdfs::path side = log.parent_path() / "log.pending";
  auto pending = [&] {
    auto r = run_murvel({"sync", "--session-start"}, options(false));
    EXPECT_EQ(r.exit_code, 0);
    const std::size_t at = r.out.find(" attestation(s) pending upload \u2014 run 'murvel sync'");
    if (at == std::string::npos) return 0;
    const std::size_t start = r.out.rfind('\n', at) + 3;
    return std::stoi(r.out.substr(start, at - start));
  };
  // Whether the side file speaks for the log as it stands.
  auto side_matches = [&] {
    Value v = json::parse(read_file(side));
    return v.get("log")->as_str() == fs::file_mark(log).value_or("");
  };

  attest("a.txt");
  ASSERT_EQ(run_murvel({"sync"}, options(false)).exit_code, 0);
  EXPECT_EQ(pending(), 1);
  attest("b.txt");
  ASSERT_EQ(run_murvel({"sync"}, options(false)).exit_code, 0);
  EXPECT_TRUE(side_matches());  // the append kept it
  EXPECT_EQ(pending(), 2);

  // Appended by hand, as the post-commit script does without murvel.
  fs::append(log, "{\"commit\":\"unknown\",\"synced\":false}\n{\"commit\":\"x\",\"synced\":true}\n");
  EXPECT_FALSE(side_matches());
  EXPECT_EQ(pending(), 3);
  EXPECT_TRUE(side_matches());  // the pass wrote its count back

  // A side file from before the last edit, and others that do not speak for
  // this log or are no count at all.
  const std::string kept = read_file(side);
  fs::append(log, "{\"commit\":\"y\",\"synced\":false}\n");
  Value forged = json::parse(kept);
  std::vector<std::string> mark = text::split(fs::file_mark(log).value(), ":");
  mark[3] = "1.0";  // every field right but the change time
  forged.as_dict().set("log", Value(text::join(mark, ":")));
  forged.as_dict().set("pending", Value(40));
  Value negative = json::parse(kept);
  negative.as_dict().set("log", Value(fs::file_mark(log).value()));
  negative.as_dict().set("pending", Value(-1));
  Value more_sendable = json::parse(kept);
  more_sendable.as_dict().set("log", Value(fs::file_mark(log).value()));
  more_sendable.as_dict().set("sendable", Value(5));
  for (const std::string& content : {kept, json::compact(forged), json::compact(negative), json::compact(more_sendable),
                                     std::string("not json"), std::string()}) {
    SCOPED_TRACE(content);
    write_file(side, content);
    EXPECT_EQ(pending(), 4);
  }

  // The upload's rewrite marks the two commits sent and keeps the count of
  // the lines it cannot send.
  link();
  ASSERT_EQ(run_murvel({"sync"}, options()).exit_code, 0);
  EXPECT_TRUE(side_matches());
  EXPECT_EQ(pending(), 2);
}

TEST_F(SyncCommandTest, ConcurrentSyncsLogAndUploadAnAttestationOnce) {
  link();
  attest("a.txt");
  std::vector<process::Result> results(6);
  std::vector<std::thread> syncs;
  for (auto& result : results) syncs.emplace_back([&] { result = run_murvel({"sync"}, options()); });
  for (auto& t : syncs) t.join();
  for (const auto& r : results) EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(log_lines_for(head()), 1);
  EXPECT_EQ(uploads_of(head()), 1);
}

TEST_F(SyncCommandTest, AnAttestationThatIsNotTextIsSetAsideAndSyncingGoesOn) {
  link();
  attest("a.txt");
  write_file(paths::commit_attestation(repo.root()), "summary: caf\xe9\n");  // Latin-1, not UTF-8

  auto hook = run_murvel({"sync", "--session-start"}, options());
  EXPECT_EQ(hook.exit_code, 0);
  EXPECT_NE(hook.out.find("  cache: fresh"), std::string::npos) << hook.out;
  EXPECT_FALSE(stdfs::exists(paths::commit_attestation(repo.root())));
  int aside = 0;
  for (const auto& entry : stdfs::directory_iterator(repo.root() / ".murvel"))
    if (entry.path().filename().string().rfind(".commit-attestation.unreadable-", 0) == 0) ++aside;
  EXPECT_EQ(aside, 1);

  write_file(paths::commit_attestation(repo.root()), std::string("summary: \xff\n"));
  auto r = run_murvel({"sync"}, options());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("is not valid UTF-8 text; set aside as .murvel/.commit-attestation.unreadable-"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("Context cache refreshed"), std::string::npos) << r.out;

  // A link in its place is set aside too, never read: it could name any file.
  TempDir outside;
  write_file(outside / "secrets.yaml", "token: abc\n");
  stdfs::create_symlink(outside / "secrets.yaml", paths::commit_attestation(repo.root()));
  auto linked = run_murvel({"sync"}, options());
  EXPECT_NE(linked.err.find("is a symbolic link; set aside as"), std::string::npos) << linked.err;
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(paths::commit_attestation(repo.root()))));
  for (const auto& request : cloud.requests_for("attestations")) EXPECT_EQ(request.body.find("abc"), std::string::npos);
}

TEST_F(SyncCommandTest, NpxGetsNoMurvelVariables) {
  link();
  TempDir dump;
  write_file(bin.path() / "npx", "#!/bin/sh\nenv > \"$NPX_ENV_DUMP\"\nexit 1\n");
  testing::PrivateDir cache;  // npx runs only below folders no other user can write
  RunOptions o = options();
  o.env["XDG_CACHE_HOME"] = cache.path().string();
  o.env["NPX_ENV_DUMP"] = (dump / "env").string();
  o.env["MURVEL_SECRET_TOKEN"] = "tok-123";
  auto r = run_murvel({"sync"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string env = read_file(dump / "env");
  EXPECT_NE(env.find("NPX_ENV_DUMP="), std::string::npos);  // the rest of the environment is there
  EXPECT_EQ(env.find("MURVEL_"), std::string::npos) << env;
  EXPECT_EQ(env.find(kSyncKey), std::string::npos);
}

TEST_F(SyncCommandTest, MurvelFoldersLinkedOutsideAreNeverWrittenThrough) {
  struct Case {
    const char* folder;
    int exit_code;
    const char* told;
  } cases[] = {
      {".murvel/.platform", 1, "Refusing to write .murvel/.platform: .murvel/.platform is a symbolic link leading"},
      {".murvel/guidance", 1, "Refusing to write .murvel/guidance: .murvel/guidance is a symbolic link leading"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    Repo fresh;
    fresh.commit_all_initial();
    TempDir outside;
    write_file(outside / "system/keep.md", "mine\n");
    write_file(outside / "config.yaml", "project_id: 42\n");
    stdfs::create_directories((fresh.root() / c.folder).parent_path());
    stdfs::create_directory_symlink(outside.path(), fresh.root() / c.folder);
    if (std::string(c.folder) != ".murvel/.platform")
      repository::save_local_config(fresh.root(), Value(Dict{{"project_id", 42}}));
    RunOptions o = options();
    o.cwd = fresh.root();
    auto r = run_murvel({"sync"}, o);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_NE(r.err.find(c.told), std::string::npos) << r.err;
    std::vector<std::string> names;
    for (const auto& entry : stdfs::recursive_directory_iterator(outside.path()))
      names.push_back(entry.path().lexically_relative(outside.path()).string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"config.yaml", "system", "system/keep.md"}));
    EXPECT_EQ(read_file(outside / "system/keep.md"), "mine\n");
  }
}

// A skills folder that loops is refused like a broken one: the refusal is told
// once, the sync goes on and the other agents still get their skills.
TEST_F(SyncCommandTest, ABrokenOrLoopingSkillsFolderIsRefusedAndTheSyncGoesOn) {
  const std::string refusal =
      "Refusing to write .agents/skills: .agents/skills is a symbolic link that leads nowhere (broken or looping)";
  for (const char* kind : {"broken", "loop"}) {
    SCOPED_TRACE(kind);
    Repo fresh;
    fresh.commit_all_initial();
    repository::save_local_config(fresh.root(), Value(Dict{{"project_id", 42}, {"agents", List{"claude-code"}}}));
    stdfs::create_directories(fresh.root() / ".agents");
    if (std::string(kind) == "broken") stdfs::create_symlink("missing", fresh.root() / ".agents/skills");
    else stdfs::create_symlink("skills", fresh.root() / ".agents/skills");
    RunOptions o = options();
    o.cwd = fresh.root();
    auto r = run_murvel({"sync"}, o);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Context cache refreshed"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.err.find(refusal), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("filesystem_error"), std::string::npos) << r.err;
    std::error_code ec;
    EXPECT_FALSE(stdfs::is_empty(fresh.root() / ".claude/skills", ec) || ec) << r.out << r.err;
  }
}

}  // namespace
}  // namespace murvel
