#include "murvel/services/attestation_filing.hpp"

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
#include "murvel/services/attestation.hpp"
#include "murvel/services/ledger_chain.hpp"
#include "murvel/services/loop.hpp"
#include "services/attestation_fixtures.hpp"
#include "services/ledger_fixtures.hpp"
#include "support/fake_cloud.hpp"
#include "support/testing.hpp"

namespace murvel::attestation_filing {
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
// The commit road end to end, through real git

TEST(PendingAttestation, MatchedByDiffHashEnrichedArchivedWithLedgerAndLogged) {
  GitRepo repo;
  repo.write("README.md", "hello\n");
  repo.commit_all("root");

  auto adapter = std::make_shared<FakeAdapter>();
  ScopedEnv own("CLAUDE_CODE_SESSION_ID", "sess-42");
  adapter->telemetry = sample_telemetry();
  ScopedAdapters adapters({adapter});

  // A change in flight: ledger, loop state and its session pointer.
  ledger::mark_milestone(repo.root(), "feat-x", "dod-checked");
  loop::start(repo.root(), "feat-x");
  ASSERT_TRUE(stdfs::exists(paths::loop_yaml(repo.root(), "feat-x")));

  repo.write("src/app.txt", "line one\r\nline two\r\n");  // CR LF in the diff
  repo.git({"add", "src/app.txt"});
  repo.write(".murvel/.commit-attestation.yaml",
             attestation_yaml(staged_hash(repo),
                              "agent: claude\nagent_session_id: sess-42\nprovenance:\n  type: spec\n"
                              "  murvel_change_specs:\n  - feat-x\n"));
  repo.git({"commit", "-q", "--no-verify", "-m", "feature"});
  const std::string attested = head(repo);
  // A later commit, so that HEAD is not the attested one.
  repo.write("other.txt", "x\n");
  repo.commit_all("later");

  AttestationResult result = process_pending_attestation(repo.root());
  EXPECT_TRUE(result.found);
  EXPECT_EQ(result.matched_commit, attested);
  EXPECT_FALSE(result.error);
  EXPECT_EQ(result.change_spec_slugs, std::vector<std::string>{"feat-x"});
  EXPECT_FALSE(repo.exists(".murvel/.commit-attestation.yaml"));

  Value copy = archived(repo, attested);
  ASSERT_TRUE(copy.is_dict());
  EXPECT_EQ(copy.get("agent")->as_str(), "claude-code");  // present: canonicalised only
  EXPECT_EQ(copy.get("agent_provider"), nullptr);         // not added beside a present agent
  EXPECT_EQ(copy.get("developer")->get("git_author_name")->as_str(), "Test User");
  EXPECT_EQ(copy.get("agent_session_id")->as_str(), "sess-42");
  EXPECT_EQ(copy.get("telemetry")->get("source")->as_str(), "adapter_direct");
  EXPECT_EQ(copy.get("telemetry")->get("agent_runtime")->as_str(), "claude-code");
  EXPECT_EQ(adapter->telemetry_session_arg, "sess-42");
  EXPECT_EQ(copy.get("process")->get("slug")->as_str(), "feat-x");
  EXPECT_EQ(copy.get("process")->get("ledger")->get("records")->as_i64(), 1);
  // Keys keep the attestation's order; enrichment appends after them.
  std::vector<std::string> keys;
  for (const auto& [k, v] : copy.as_dict()) keys.push_back(k.as_str());
  EXPECT_EQ(keys, (std::vector<std::string>{"staged_diff_hash", "timestamp", "agent_model", "summary", "agent",
                                            "agent_session_id", "provenance", "developer", "telemetry", "process"}));
  EXPECT_NE(repo.read(".murvel/.platform/attestations/" + attested + ".yaml").find("agent_session_id: sess-42\n"),
            std::string::npos);

  // The ledger moved beside the archive copy, sealed with the commit.
  EXPECT_FALSE(stdfs::exists(paths::ledger_jsonl(repo.root(), "feat-x")));
  EXPECT_FALSE(stdfs::exists(file_lock::lock_path(paths::ledger_jsonl(repo.root(), "feat-x"))));
  std::vector<std::string> ledger = text::splitlines(read_file(paths::archived_ledger(repo.root(), attested)));
  ASSERT_EQ(ledger.size(), 2u);
  Value sealed = json::parse(ledger.back());
  EXPECT_EQ(sealed.get("data")->get("kind")->as_str(), "sealed");
  EXPECT_EQ(sealed.get("data")->get("evidence")->get("commit")->as_str(), attested);
  EXPECT_FALSE(stdfs::exists(paths::loop_yaml(repo.root(), "feat-x")));
  EXPECT_TRUE(stdfs::exists(paths::archived_loop_state(repo.root(), attested)));
  for (const auto& entry : stdfs::directory_iterator(paths::loop_dir(repo.root())))
    EXPECT_EQ(entry.path().filename().string().rfind(".active-", 0), std::string::npos) << entry.path();

  std::vector<Value> lines = log_lines(repo);
  ASSERT_EQ(lines.size(), 1u);
  std::vector<std::string> line_keys;
  for (const auto& [k, v] : lines[0].as_dict()) line_keys.push_back(k.as_str());
  EXPECT_EQ(line_keys, (std::vector<std::string>{"commit", "branch", "timestamp", "agent", "summary", "synced",
                                                 "agent_session_id", "developer", "telemetry"}));
  EXPECT_EQ(lines[0].get("commit")->as_str(), attested);
  EXPECT_EQ(lines[0].get("branch")->as_str(), "main");
  EXPECT_EQ(lines[0].get("synced")->as_bool(), false);
}

TEST(PendingAttestation, MatchesRenamesAndTheRootCommit) {
  GitRepo repo;
  ScopedAdapters adapters({});
  // Root commit: matched through the diff against the empty tree.
  repo.write("a.txt", "alpha\nbeta\ngamma\ndelta\n");
  repo.git({"add", "a.txt"});
  repo.write(".murvel/.commit-attestation.yaml", attestation_yaml(staged_hash(repo)));
  repo.git({"commit", "-q", "--no-verify", "-m", "root"});
  EXPECT_EQ(process_pending_attestation(repo.root()).matched_commit, head(repo));

  // A rename with an edit.
  repo.git({"mv", "a.txt", "b.txt"});
  repo.write("b.txt", "alpha\nbeta\ngamma\ndelta\nepsilon\n");
  repo.git({"add", "b.txt"});
  std::string hash = staged_hash(repo);
  ASSERT_NE(repo.git({"diff", "--staged"}).find("rename from a.txt"), std::string::npos);
  repo.write(".murvel/.commit-attestation.yaml", attestation_yaml(hash));
  repo.git({"commit", "-q", "--no-verify", "-m", "rename"});
  EXPECT_EQ(process_pending_attestation(repo.root()).matched_commit, head(repo));
}

// An attestation no commit holds is never filed under HEAD for want of one:
// it stays pending, byte for byte, and nothing is archived or logged.
TEST(PendingAttestation, UnmatchedOrEmptyAttestationStaysPending) {
  GitRepo repo;
  ScopedAdapters adapters({});
  repo.write("a.txt", "a\n");
  repo.commit_all("root");
  struct Case {
    std::string content;
  } cases[] = {{"---\n---\n"}, {""}, {"- a\n- b\n"}, {"staged_diff_hash: " + std::string(64, 'A') + "\n"}};
  for (const Case& c : cases) {
    repo.write(".murvel/.commit-attestation.yaml", c.content);
    AttestationResult result = process_pending_attestation(repo.root());
    EXPECT_TRUE(result.found) << c.content;
    EXPECT_FALSE(result.matched_commit) << c.content;
    EXPECT_FALSE(result.error) << c.content;
    EXPECT_TRUE(result.kept_pending) << c.content;
    EXPECT_EQ(repo.read(".murvel/.commit-attestation.yaml"), c.content);
    EXPECT_FALSE(repo.exists(".murvel/.platform/attestations/" + head(repo) + ".yaml")) << c.content;
  }
  EXPECT_FALSE(repo.exists(".murvel/.platform/log.jsonl"));
}

namespace {

// The first commit of a repository whose diff `hash` is: "a.txt" holding "a".
std::string commit_root_with_hash(const GitRepo& repo) {
  repo.write("a.txt", "a\n");
  repo.git({"add", "a.txt"});
  std::string hash = staged_hash(repo);
  repo.commit_all("root");
  return hash;
}

}  // namespace

TEST(PendingAttestation, NoPendingFileLeavesTheLegacyLogAlone) {
  GitRepo repo;
  repo.write(".murvellog", "{\"commit\": \"x\"}");
  EXPECT_FALSE(process_pending_attestation(repo.root()).found);
  EXPECT_TRUE(repo.exists(".murvellog"));
}

TEST(PendingAttestation, LegacyLogWithoutFinalNewlineDoesNotGlueLines) {
  GitRepo repo;
  ScopedAdapters adapters({});
  const std::string hash = commit_root_with_hash(repo);
  repo.write(".murvel/.platform/log.jsonl", "{\"commit\": \"old\", \"synced\": true}");  // no final newline
  repo.write(".murvellog", "{\"commit\": \"legacy\", \"synced\": false}");
  repo.write(".murvel/.commit-attestation.yaml", attestation_yaml(hash));
  ASSERT_TRUE(process_pending_attestation(repo.root()).found);
  EXPECT_FALSE(repo.exists(".murvellog"));
  std::vector<Value> lines = log_lines(repo);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].get("commit")->as_str(), "old");
  EXPECT_EQ(lines[1].get("commit")->as_str(), "legacy");
  EXPECT_EQ(lines[2].get("commit")->as_str(), head(repo));
}

TEST(PendingAttestation, UnusableLegacyLogIsKeptOutOfTheLogAndTheSyncGoesOn) {
  // Not UTF-8: kept aside byte for byte. A link: never followed, left alone.
  for (bool link : {false, true}) {
    GitRepo repo;
    ScopedAdapters adapters({});
    const std::string hash = commit_root_with_hash(repo);
    testing::TempDir outside;
    testing::write_file(outside.path() / "secret", "{\"token\": \"s3cret\"}\n");
    const std::string bad = "{\"commit\": \"\xff\xfe\"}\n";
    if (link) {
      stdfs::create_symlink(outside.path() / "secret", repo.root() / ".murvellog");
    } else {
      repo.write(".murvellog", bad);
    }
    repo.write(".murvel/.commit-attestation.yaml", attestation_yaml(hash));
    ASSERT_TRUE(process_pending_attestation(repo.root()).found) << link;
    std::vector<Value> lines = log_lines(repo);
    ASSERT_EQ(lines.size(), 1u) << link;
    EXPECT_EQ(lines[0].get("commit")->as_str(), head(repo));
    if (link) {
      EXPECT_TRUE(stdfs::is_symlink(repo.root() / ".murvellog"));
      EXPECT_EQ(testing::read_file(outside.path() / "secret"), "{\"token\": \"s3cret\"}\n");
    } else {
      EXPECT_FALSE(repo.exists(".murvellog"));
      int aside = 0;
      for (const auto& entry : stdfs::directory_iterator(repo.root())) {
        if (entry.path().filename().string().rfind(".murvellog.unreadable-", 0) == 0) {
          ++aside;
          EXPECT_EQ(testing::read_file(entry.path()), bad);
        }
      }
      EXPECT_EQ(aside, 1);
    }
  }
}

TEST(PendingAttestation, ArchiveFailureKeepsThePendingFile) {
  GitRepo repo;
  ScopedAdapters adapters({});
  repo.write("a.txt", "a\n");
  repo.git({"add", "a.txt"});
  std::string hash = staged_hash(repo);
  repo.commit_all("root");
  // The archive directory cannot be created: a file stands in its place.
  repo.write(".murvel/.platform/attestations", "not a directory");
  repo.write(".murvel/.commit-attestation.yaml",
             attestation_yaml(hash, "provenance:\n  type: spec\n  murvel_change_specs: [feat-y]\n"));
  LogCapture capture;
  AttestationResult result = process_pending_attestation(repo.root());
  EXPECT_TRUE(result.found);
  EXPECT_TRUE(result.error);
  EXPECT_FALSE(result.matched_commit);
  EXPECT_EQ(result.change_spec_slugs, std::vector<std::string>{"feat-y"});
  EXPECT_TRUE(repo.exists(".murvel/.commit-attestation.yaml"));
  // The result says why, and its caller tells it: nothing is told twice.
  EXPECT_TRUE(capture.has(log::Level::Debug, "Could not archive attestation: "));
  EXPECT_FALSE(capture.has(log::Level::Warning, "Could not archive attestation"));
}

// The archive copy written and only the log line refused: said as such,
// never as an archive that could not be written; the next sync writes the
// line and nothing twice.
TEST(PendingAttestation, ALogLineNotWrittenIsNotToldAsAnArchiveNotWritten) {
  GitRepo repo;
  ScopedAdapters adapters({});
  const std::string hash = commit_root_with_hash(repo);
  const std::string commit = head(repo);
  // The log cannot take a line: a folder stands in its place.
  stdfs::create_directories(repo.root() / ".murvel/.platform/log.jsonl");
  repo.write(".murvel/.commit-attestation.yaml", attestation_yaml(hash));
  {
    LogCapture capture;
    AttestationResult result = process_pending_attestation(repo.root());
    ASSERT_TRUE(result.error);
    EXPECT_TRUE(text::starts_with(*result.error, "archived as .murvel/.platform/attestations/" + commit +
                                                     ".yaml, but its line in the attestation log could not be "
                                                     "written ("))
        << *result.error;
    EXPECT_TRUE(text::ends_with(*result.error, "); the next murvel sync writes it")) << *result.error;
    EXPECT_FALSE(capture.has(log::Level::Debug, "Could not archive attestation"));
    EXPECT_TRUE(capture.has(log::Level::Debug, "Attestation archived as "));
    EXPECT_TRUE(repo.exists(".murvel/.platform/attestations/" + commit + ".yaml"));
    EXPECT_TRUE(repo.exists(".murvel/.commit-attestation.yaml"));
  }
  stdfs::remove(repo.root() / ".murvel/.platform/log.jsonl");
  AttestationResult again = process_pending_attestation(repo.root());
  EXPECT_FALSE(again.error);
  EXPECT_EQ(again.matched_commit, commit);
  std::vector<Value> lines = log_lines(repo);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].get("commit")->as_str(), commit);
  EXPECT_FALSE(repo.exists(".murvel/.commit-attestation.yaml"));
}

// Temporaries a killed sync left in the archive, for files that are each
// written once, go with the next attestation filed, which says so.
TEST(PendingAttestation, TemporariesAKilledSyncLeftInTheArchiveAreRemoved) {
  GitRepo repo;
  ScopedAdapters adapters({});
  const std::string hash = commit_root_with_hash(repo);
  pid_t gone = testing::fork_alone();
  if (gone == 0) _exit(0);
  int status = 0;
  ::waitpid(gone, &status, 0);
  const std::string left =
      ".murvel/.platform/attestations/." + std::string(40, 'a') + ".yaml.tmp-" + std::to_string(gone) + "-abcDEF";
  repo.write(left, "partial");
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = std::time(nullptr) - 120;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, (repo.root() / left).c_str(), times, 0), 0);
  repo.write(".murvel/.commit-attestation.yaml", attestation_yaml(hash));
  LogCapture capture;
  AttestationResult result = process_pending_attestation(repo.root());
  EXPECT_FALSE(result.error);
  EXPECT_TRUE(result.matched_commit);
  EXPECT_FALSE(repo.exists(left));
  EXPECT_TRUE(capture.has(log::Level::Warning,
                          "Removed 1 unfinished file in .murvel/.platform/attestations that an interrupted sync "
                          "left behind"));
}

// A piece of a line that a write cut short left at the end of the log is
// told once, by the append that closes it off.
TEST(PendingAttestation, APieceOfALineLeftAtTheEndOfTheLogIsToldOnce) {
  struct Case {
    std::string name, tail;
    bool told;
  };
  const std::vector<Case> cases{
      {"cut short", "{\"commit\": \"ab", true},
      {"whole but for its line break", "{\"commit\": \"ab\", \"synced\": false}", false},
      {"closed already", "{\"commit\": \"ab\n", false},
      {"ends as it should", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const stdfs::path log_path = dir.path() / "log.jsonl";
    write_file(log_path, "{\"commit\": \"one\", \"synced\": false}\n" + c.tail);
    LogCapture capture;
    attestation_log::append_to_log(log_path, "{\"commit\": \"two\", \"synced\": false}\n");
    attestation_log::append_to_log(log_path, "{\"commit\": \"three\", \"synced\": false}\n");
    int told = 0;
    for (const auto& [level, message] : capture.records)
      if (level == log::Level::Warning && message.find("ended in an unfinished line") != std::string::npos) ++told;
    EXPECT_EQ(told, c.told ? 1 : 0);
    const std::string text = read_file(log_path);
    EXPECT_TRUE(text::ends_with(text,
                                "}\n{\"commit\": \"two\", \"synced\": false}\n{\"commit\": \"three\", "
                                "\"synced\": false}\n") ||
                text::ends_with(text,
                                "ab\n{\"commit\": \"two\", \"synced\": false}\n{\"commit\": \"three\", "
                                "\"synced\": false}\n"))
        << text;
  }
}

TEST(PendingAttestation, SlugFromTheAttestationNeverLeavesTheLedgerDirectory) {
  GitRepo repo;
  ScopedAdapters adapters({});
  const std::string hash = commit_root_with_hash(repo);
  // Files an unchecked slug would seal, move and delete.
  repo.write("victim.jsonl", "precious\n");
  repo.write("victim.jsonl.lock", "");
  repo.write("victim.yaml", "state\n");
  const std::string evil = "../../../victim";
  stdfs::create_directories(repo.root() / ".murvel/.platform/ledgers");
  stdfs::create_directories(repo.root() / ".murvel/.platform/loop");
  repo.write(".murvel/.commit-attestation.yaml",
             attestation_yaml(hash, "process:\n  slug: " + evil + "\n  tier: milestone\n"));
  AttestationResult result = process_pending_attestation(repo.root());
  EXPECT_TRUE(result.found);
  EXPECT_EQ(repo.read("victim.jsonl"), "precious\n");
  EXPECT_TRUE(repo.exists("victim.jsonl.lock"));
  EXPECT_EQ(repo.read("victim.yaml"), "state\n");
  EXPECT_FALSE(stdfs::exists(paths::archived_ledger(repo.root(), head(repo))));
  // The hand-written section was left as it was.
  const Value copy = archived(repo, head(repo));
  EXPECT_EQ(copy.get("process")->get("slug")->as_str(), evil);
}

TEST(PendingAttestation, ProcessSlugWithoutLedgerDropsTheSection) {
  GitRepo repo;
  ScopedAdapters adapters({});
  const std::string hash = commit_root_with_hash(repo);
  repo.write(".murvel/.commit-attestation.yaml", attestation_yaml(hash, "process:\n  slug: nothing-here\n"));
  process_pending_attestation(repo.root());
  const Value copy = archived(repo, head(repo));
  EXPECT_EQ(copy.get("process"), nullptr);
}

TEST(PendingAttestation, CommitSearchWindowAndNewestFirst) {
  GitRepo repo;
  repo.write("a.txt", "1\n");
  repo.git({"add", "a.txt"});
  const std::string hash = staged_hash(repo);
  repo.commit_all("first");
  const std::string first = head(repo);
  ScopedCwd cwd(repo.root());
  for (int i = 0; i < 20; ++i) {
    repo.write("n.txt", std::to_string(i) + "\n");
    repo.commit_all("filler");
  }
  EXPECT_FALSE(detail::find_commit_by_diff_hash(hash));  // 21st commit: outside the window
  EXPECT_EQ(detail::find_commit_by_diff_hash(hash, 21), first);
  EXPECT_FALSE(detail::find_commit_by_diff_hash(""));
  // Identical diffs: the newer commit wins.
  repo.git({"rm", "-q", "a.txt"});
  repo.commit_all("remove");
  repo.write("a.txt", "1\n");
  repo.commit_all("again");
  EXPECT_EQ(detail::find_commit_by_diff_hash(hash), head(repo));

  // A rename at HEAD hashes as git's own listing of that commit shows it; an
  // empty commit on top (its diff is empty) does not hide the one below.
  repo.git({"mv", "a.txt", "b.txt"});
  repo.commit_all("rename");
  const std::string renamed = head(repo);
  const std::string rename_hash =
      murvel::repository::staged_diff_digest(repo.git({"diff-tree", "-p", "-M", "--no-commit-id", renamed}));
  EXPECT_EQ(detail::find_commit_by_diff_hash(rename_hash), renamed);
  repo.git({"commit", "-q", "--allow-empty", "-m", "empty"});
  EXPECT_EQ(detail::find_commit_by_diff_hash(rename_hash), renamed);
}

// The branch read from the files is git's own answer; wherever another ref
// could share the short name, or the ref is not a plain loose file, git is
// asked instead.
// ---------------------------------------------------------------------------
// Enrichment

// The filing may run in another session than the one that made the commit:
// it names no maker from its own session (the writers and the gate did),
// and adds telemetry only in the maker's own session.
TEST(Enrichment, TheFilingSessionNamesNoMakerAndAddsTelemetryOnlyInTheMakersSession) {
  GitRepo repo;
  auto adapter = std::make_shared<FakeAdapter>();
  adapter->session = "s-0";  // the store's newest session is another one
  ScopedEnv own("CLAUDE_CODE_SESSION_ID", "s-1");
  adapter->telemetry = sample_telemetry();
  ScopedAdapters adapters({adapter});

  {  // No agent named: none is taken from the filing session; developer filled in its place.
    LogCapture capture;
    Dict parsed{{Value("developer"), Value("")}, {Value("summary"), Value("s")}};
    detail::enrich_attestation(parsed, repo.root());
    EXPECT_EQ(parsed.items()[0].first.as_str(), "developer");
    EXPECT_TRUE(parsed.get("developer")->is_dict());
    EXPECT_EQ(parsed.size(), 2u);
    EXPECT_EQ(adapter->telemetry_calls, 0);
    EXPECT_FALSE(capture.has(log::Level::Warning, "No telemetry source"));
  }
  struct Case {
    const char* name;
    Dict parsed;
    const char* agent;  // canonicalised
    bool telemetry;     // the filing session's telemetry added
  };
  const std::vector<Case> cases = {
      {"another agent's commit", Dict{{Value("agent"), Value("codex")}, {Value("agent_session_id"), Value("s-1")}},
       "codex-cli", false},
      {"another session of the same agent",
       Dict{{Value("agent"), Value("claude-code")}, {Value("agent_session_id"), Value("s-0")}}, "claude-code", false},
      {"the agent without its session", Dict{{Value("agent"), Value("claude")}}, "claude-code", false},
      {"the maker's own session", Dict{{Value("agent"), Value("claude")}, {Value("agent_session_id"), Value("s-1")}},
       "claude-code", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    adapter->telemetry_calls = 0;
    Dict parsed = c.parsed;
    detail::enrich_attestation(parsed, repo.root());
    EXPECT_EQ(parsed.get("agent")->as_str(), c.agent);
    EXPECT_EQ(parsed.get("agent_provider"), nullptr);
    EXPECT_EQ(parsed.get("agent_session_id") ? parsed.get("agent_session_id")->as_str() : "",
              c.parsed.get("agent_session_id") ? c.parsed.get("agent_session_id")->as_str() : "");
    ASSERT_EQ(parsed.get("telemetry") != nullptr, c.telemetry);
    if (!c.telemetry) continue;
    EXPECT_EQ(adapter->telemetry_session_arg, "s-1");
    const Dict& telemetry = parsed.get("telemetry")->as_dict();
    EXPECT_EQ(telemetry.items()[telemetry.size() - 2].first.as_str(), "source");
    EXPECT_EQ(telemetry.items().back().first.as_str(), "agent_runtime");
  }
  {  // The maker's session without telemetry: said; telemetry present: kept, not asked.
    adapter->telemetry.reset();
    LogCapture capture;
    Dict parsed{{Value("agent"), Value("claude-code")}, {Value("agent_session_id"), Value("s-1")}};
    detail::enrich_attestation(parsed, repo.root());
    EXPECT_EQ(parsed.get("telemetry"), nullptr);
    EXPECT_TRUE(capture.has(log::Level::Warning, "No telemetry source for claude-code"));
    adapter->telemetry_calls = 0;
    parsed.set("telemetry", Value(Dict{{Value("x"), Value(1)}}));
    detail::enrich_attestation(parsed, repo.root());
    EXPECT_EQ(adapter->telemetry_calls, 0);
    EXPECT_EQ(parsed.get("telemetry")->as_dict().size(), 1u);
  }
  {  // A git identity with neither name nor e-mail adds no developer; a present agent is canonicalised.
    repo.git({"config", "--unset", "user.name"});
    repo.git({"config", "--unset", "user.email"});
    ScopedEnv global("GIT_CONFIG_GLOBAL", "/dev/null");
    ScopedEnv system("GIT_CONFIG_NOSYSTEM", "1");
    Dict parsed{{Value("agent"), Value("claude")}};
    detail::enrich_attestation(parsed, repo.root());
    EXPECT_EQ(parsed.get("developer"), nullptr);
    EXPECT_EQ(parsed.get("agent")->as_str(), "claude-code");
  }
}

TEST(Enrichment, WithoutActiveAgentOnlyTheDeveloperIsAdded) {
  GitRepo repo;
  auto adapter = std::make_shared<FakeAdapter>();
  adapter->active = false;
  ScopedAdapters adapters({adapter});
  LogCapture capture;
  Dict parsed{{Value("agent"), Value("Codex")}};
  detail::enrich_attestation(parsed, repo.root());
  EXPECT_EQ(parsed.get("agent")->as_str(), "Codex");
  EXPECT_TRUE(parsed.get("developer"));
  EXPECT_EQ(parsed.size(), 2u);
  EXPECT_TRUE(capture.records.empty());
}

}  // namespace
}  // namespace murvel::attestation_filing
