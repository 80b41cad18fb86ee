// The ledger segment archived with an attestation carries its `sealed` record,
// or the user is told that it went without one, and why.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "murvel/core/json.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/foundations/file_lock.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/services/attestation_journal.hpp"
#include "murvel/services/attestation_upload.hpp"
#include "murvel/services/ledger_archive.hpp"
#include "murvel/services/ledger_chain.hpp"
#include "murvel/services/ledger_read.hpp"
#include "murvel/services/ledger_seal.hpp"
#include "services/ledger_fixtures.hpp"
#include "support/testing.hpp"

using namespace murvel;
using namespace murvel::testing;
using commit_facts::CommitFacts;

namespace {

// The warnings the sync engine gives while it lives.
class SealWarnings {
 public:
  SealWarnings() {
    old_ = log::set_sink([this](const std::string& name, log::Level level, std::string_view msg) {
      if (name == ledger_archive::LOGGER_NAME && level == log::Level::Warning) said.emplace_back(msg);
    });
  }
  ~SealWarnings() { log::set_sink(old_); }
  bool any(std::string_view part) const {
    for (const std::string& s : said)
      if (s.find(part) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> said;

 private:
  log::Sink old_;
};

std::vector<Value> seal_test_segment(const GitRepo& repo, const std::string& commit) {
  std::vector<Value> out;
  for (const std::string& line : text::splitlines(read_file(paths::archived_ledger(repo.root(), commit))))
    out.push_back(json::parse(line));
  return out;
}

}  // namespace

// A lock busy for longer than one append waits is waited out: the segment is
// sealed and moved under one hold, the seal its last record.
TEST(LedgerSeal, BusyLockIsWaitedOutAndTheSegmentIsSealed) {
  GitRepo repo;
  ScopedAdapters adapters({});
  const std::string commit(40, 'c');
  ledger::mark_milestone(repo.root(), "feat-x", "dod-checked");
  const stdfs::path ledger_file = paths::ledger_jsonl(repo.root(), "feat-x");
  auto holder = std::make_unique<file_lock::Locked>(ledger_file);
  ASSERT_TRUE(holder->acquired());
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::duration<double>(file_lock::DEFAULT_TIMEOUT + 1));
    holder.reset();
  });
  SealWarnings warnings;
  Value parsed = yaml::load("process:\n  slug: feat-x\n");
  ledger_archive::archive_ledger_segment(repo.root(), paths::attestations_dir(repo.root()), parsed.as_dict(), commit);
  release.join();
  std::vector<Value> records = seal_test_segment(repo, commit);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records.back().get("data")->get("kind")->as_str(), "sealed");
  EXPECT_EQ(records.back().get("data")->get("evidence")->get("commit")->as_str(), commit);
  EXPECT_TRUE(ledger::verify_chain(List(records.begin(), records.end())).ok);
  EXPECT_TRUE(warnings.said.empty()) << warnings.said.front();
  EXPECT_FALSE(stdfs::exists(ledger_file));
}

namespace {

// Files the attestation of `commit` for the change `slug` as the post-commit
// step does: the archive copy (with the `process` section derived from the
// live ledger), the ledger segment, the log line.
void seal_test_file(const GitRepo& repo, const std::string& slug, const std::string& commit) {
  Dict parsed;
  parsed.set("summary", Value("a change"));
  parsed.set("process", ledger::derive_process_section(repo.root(), slug));
  attestation_journal::detail::log_attestation(paths::log_jsonl(repo.root()), paths::attestations_dir(repo.root()),
                                               parsed, commit, repo.root());
}

// A folder with something in it where the ledger's lock file belongs: no lock
// can be had until it goes.
stdfs::path seal_test_block_lock(const GitRepo& repo, const std::string& slug) {
  const stdfs::path lock = file_lock::lock_path(paths::ledger_jsonl(repo.root(), slug));
  stdfs::remove(lock);
  stdfs::create_directories(lock);
  write_file(lock / "kept", "x");
  return lock;
}

}  // namespace

// A lock that cannot be had leaves the ledger live (its attestation is filed
// all the same), says so and why, and holds its upload back; a later sync
// seals it and moves it beside that commit's archive once the lock is free,
// and the upload then sends it with the commit.
TEST(LedgerSeal, ALedgerWhoseLockCannotBeHadStaysLiveUntilALaterSync) {
  GitRepo repo;
  ScopedAdapters adapters({});
  const std::string commit(40, 'd');
  repo.write(".murvel/.platform/config.yaml", "project_id: 1\n");
  ledger::mark_milestone(repo.root(), "feat-y", "dod-checked");
  const stdfs::path lock = seal_test_block_lock(repo, "feat-y");
  const stdfs::path live = paths::ledger_jsonl(repo.root(), "feat-y");
  const std::string before = read_file(live);
  std::vector<List> uploaded;
  attestation_upload::set_upload_transport_for_testing(
      [&](std::string_view, std::string_view, const Value&, const List& entries, const auto&) {
        uploaded.push_back(entries);
        return Dict{{"inserted", static_cast<std::int64_t>(entries.size())}};
      });
  struct Reset {
    ~Reset() { attestation_upload::set_upload_transport_for_testing(nullptr); }
  } reset;
  auto upload = [&] {
    return attestation_upload::upload_attestations("key", "https://example.test", repo.root(),
                                                   paths::attestations_dir(repo.root()), Value(1));
  };
  {
    SealWarnings warnings;
    seal_test_file(repo, "feat-y", commit);
    EXPECT_TRUE(warnings.any("The ledger of 'feat-y' stays live for now: "));
    EXPECT_TRUE(warnings.any("is a folder, not a lock file"));
    EXPECT_TRUE(warnings.any("beside the attestation of commit dddddddddddd"));
  }
  EXPECT_TRUE(stdfs::exists(paths::archived_attestation(repo.root(), commit)));
  EXPECT_FALSE(stdfs::exists(paths::archived_ledger(repo.root(), commit)));
  EXPECT_EQ(read_file(live), before);
  attestation_upload::UploadResult held = upload();
  EXPECT_FALSE(held.ok);
  EXPECT_NE(held.error.value_or("").find("1 attestation(s) held back"), std::string::npos) << held.error.value_or("");
  EXPECT_TRUE(uploaded.empty());

  {
    SealWarnings warnings;
    ledger_archive::archive_unmoved_segments(CommitFacts::of(repo.root()));  // still blocked
    EXPECT_TRUE(warnings.any("The ledger of 'feat-y' still waits to be archived: "));
  }
  EXPECT_EQ(read_file(live), before);

  stdfs::remove_all(lock);
  const std::string archived = read_file(paths::archived_attestation(repo.root(), commit));
  ledger_archive::archive_unmoved_segments(CommitFacts::of(repo.root()));
  std::vector<Value> records = seal_test_segment(repo, commit);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records.back().get("data")->get("kind")->as_str(), "sealed");
  EXPECT_EQ(records.back().get("data")->get("evidence")->get("commit")->as_str(), commit);
  EXPECT_TRUE(ledger::verify_chain(List(records.begin(), records.end())).ok);
  EXPECT_FALSE(stdfs::exists(live));
  EXPECT_FALSE(stdfs::exists(paths::unmoved_ledger(repo.root(), "feat-y")));
  EXPECT_EQ(read_file(paths::archived_attestation(repo.root(), commit)), archived);  // never replaced

  attestation_upload::UploadResult sent = upload();
  EXPECT_TRUE(sent.ok) << sent.error.value_or("");
  ASSERT_EQ(uploaded.size(), 1u);
  ASSERT_EQ(uploaded[0].size(), 1u);
  EXPECT_EQ(uploaded[0][0].get("ledger")->as_list().size(), 2u);
}

// A marker moves a live ledger only beside a commit that provably has it:
// that commit's archived attestation completes this change, it has no segment
// yet, and the live ledger still holds the head record its `process` section
// names. Otherwise the marker goes and the ledger stays as it is.
TEST(LedgerSeal, AMarkerMovesALedgerOnlyBesideTheCommitThatHasIt) {
  struct Case {
    const char* name;
    std::function<void(const GitRepo&, const std::string& commit)> change;
  };
  const std::vector<Case> cases = {
      {"no archived attestation",
       [](const GitRepo& repo, const std::string& commit) {
         stdfs::remove(paths::archived_attestation(repo.root(), commit));
       }},
      {"the attestation completes another change",
       [](const GitRepo& repo, const std::string& commit) {
         write_file(paths::archived_attestation(repo.root(), commit), "process:\n  slug: other\n");
       }},
      {"the live ledger is another one now",
       [](const GitRepo& repo, const std::string&) {
         stdfs::remove(paths::ledger_jsonl(repo.root(), "feat-z"));
         ledger::mark_milestone(repo.root(), "feat-z", "tests-run");
       }},
      {"the commit has its segment already",
       [](const GitRepo& repo, const std::string& commit) {
         write_file(paths::archived_ledger(repo.root(), commit), "{}\n");
       }},
      {"no commit",
       [](const GitRepo& repo, const std::string&) {
         write_file(paths::unmoved_ledger(repo.root(), "feat-z"), "../elsewhere\n");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GitRepo repo;
    ScopedAdapters adapters({});
    const std::string commit(40, 'e');
    ledger::mark_milestone(repo.root(), "feat-z", "dod-checked");
    const stdfs::path lock = seal_test_block_lock(repo, "feat-z");
    seal_test_file(repo, "feat-z", commit);
    ASSERT_TRUE(stdfs::exists(paths::unmoved_ledger(repo.root(), "feat-z")));
    stdfs::remove_all(lock);
    c.change(repo, commit);
    const std::string live = read_file(paths::ledger_jsonl(repo.root(), "feat-z"));
    const bool had_segment = stdfs::exists(paths::archived_ledger(repo.root(), commit));
    ledger_archive::archive_unmoved_segments(CommitFacts::of(repo.root()));
    EXPECT_EQ(read_file(paths::ledger_jsonl(repo.root(), "feat-z")), live);
    EXPECT_FALSE(stdfs::exists(paths::unmoved_ledger(repo.root(), "feat-z")));
    EXPECT_EQ(stdfs::exists(paths::archived_ledger(repo.root(), commit)), had_segment);
  }
}

// Two commits of one change filed while its lock cannot be had: the marker
// names both, their uploads wait, and the later sync gives each the records
// up to its own head, the later one sealed.
TEST(LedgerSeal, TwoCommitsFiledWhileTheLockIsBusyEachGetTheirOwnRecords) {
  GitRepo repo;
  ScopedAdapters adapters({});
  const std::string first(40, 'a'), second(40, 'b');
  ledger::mark_milestone(repo.root(), "feat-w", "dod-checked");
  const stdfs::path lock = seal_test_block_lock(repo, "feat-w");
  seal_test_file(repo, "feat-w", first);
  // Records after the first commit, by a writer that held the lock since
  // before it was filed (a writer taking the lock now would move the
  // ledger beside the first commit first).
  stdfs::remove_all(lock);
  {
    file_lock::Locked writer(paths::ledger_jsonl(repo.root(), "feat-w"));
    ASSERT_TRUE(writer.acquired());
    ledger::MarkOptions held;
    held.lock_held = true;
    ledger::mark_milestone(repo.root(), "feat-w", "tests-run", held);
    ledger::mark_milestone(repo.root(), "feat-w", "review-clean", held);
  }
  seal_test_block_lock(repo, "feat-w");
  {
    SealWarnings warnings;
    seal_test_file(repo, "feat-w", second);
    EXPECT_TRUE(warnings.any("beside the attestation of commit bbbbbbbbbbbb"));
  }
  EXPECT_EQ(read_file(paths::unmoved_ledger(repo.root(), "feat-w")), first + "\n" + second + "\n");
  EXPECT_EQ(ledger_archive::unmoved_segment_commits(repo.root()), (std::set<std::string>{first, second}));

  stdfs::remove_all(lock);
  ledger_archive::archive_unmoved_segments(CommitFacts::of(repo.root()));
  std::vector<Value> one = seal_test_segment(repo, first), two = seal_test_segment(repo, second);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].get("data")->get("kind")->as_str(), "dod-checked");
  ASSERT_EQ(two.size(), 3u);
  EXPECT_EQ(two[0].get("data")->get("kind")->as_str(), "tests-run");
  EXPECT_EQ(two[2].get("data")->get("kind")->as_str(), "sealed");
  EXPECT_EQ(two[2].get("data")->get("evidence")->get("commit")->as_str(), second);
  List whole(one.begin(), one.end());
  whole.insert(whole.end(), two.begin(), two.end());
  EXPECT_TRUE(ledger::verify_chain(whole).ok);
  EXPECT_FALSE(stdfs::exists(paths::ledger_jsonl(repo.root(), "feat-w")));
  EXPECT_FALSE(stdfs::exists(paths::unmoved_ledger(repo.root(), "feat-w")));
  EXPECT_TRUE(ledger_archive::unmoved_segment_commits(repo.root()).empty());
}

// The first record written once the lock is free moves a ledger left live
// beside the commit it is owed to, sealed, and starts the change's ledger
// anew. While it waits, a section read from it names that commit's head: it
// is owed to that commit, not to any other.
TEST(LedgerSeal, TheFirstRecordAfterTheLockIsFreeMovesTheLedgerItWasOwed) {
  GitRepo repo;
  ScopedAdapters adapters({});
  const std::string first(40, 'a'), second(40, 'b');
  ledger::mark_milestone(repo.root(), "feat-v", "dod-checked");
  const Value tests(ledger::mark_milestone(repo.root(), "feat-v", "tests-run"));
  const stdfs::path lock = seal_test_block_lock(repo, "feat-v");
  seal_test_file(repo, "feat-v", first);
  const Value again = ledger::derive_process_section(repo.root(), "feat-v");
  EXPECT_TRUE(ledger_archive::head_owed_to_another_commit(repo.root(), paths::attestations_dir(repo.root()), "feat-v",
                                                          second, again));
  EXPECT_FALSE(ledger_archive::head_owed_to_another_commit(repo.root(), paths::attestations_dir(repo.root()), "feat-v",
                                                           first, again));
  stdfs::remove_all(lock);

  ScopedUnderLockStep step(&ledger_archive::archive_owed_segments);
  ledger::mark_milestone(repo.root(), "feat-v", "review-clean");
  std::vector<Value> one = seal_test_segment(repo, first);
  ASSERT_EQ(one.size(), 3u);
  EXPECT_EQ(one[1].get("hash")->as_str(), tests.get("hash")->as_str());
  EXPECT_EQ(one[2].get("data")->get("kind")->as_str(), "sealed");
  EXPECT_TRUE(ledger::verify_chain(List(one.begin(), one.end())).ok);
  EXPECT_FALSE(stdfs::exists(paths::unmoved_ledger(repo.root(), "feat-v")));
  EXPECT_TRUE(stdfs::exists(file_lock::lock_path(paths::ledger_jsonl(repo.root(), "feat-v"))));
  const List live = ledger::read(repo.root(), "feat-v");
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].get("data")->get("kind")->as_str(), "review-clean");
  EXPECT_TRUE(ledger::verify_chain(live).ok);
  EXPECT_FALSE(ledger_archive::head_owed_to_another_commit(repo.root(), paths::attestations_dir(repo.root()), "feat-v",
                                                           second,
                                                           ledger::derive_process_section(repo.root(), "feat-v")));
}
