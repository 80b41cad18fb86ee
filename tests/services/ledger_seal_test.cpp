// The ledger segment archived with an attestation carries its `sealed` record,
// or the user is told that it went without one, and why.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "murvel/core/json.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/turnstile.hpp"
#include "murvel/services/cloud_sync.hpp"
#include "murvel/services/ledger.hpp"
#include "services/ledger_fixtures.hpp"
#include "support/testing.hpp"

using namespace murvel;
using namespace murvel::testing;

namespace {

// The warnings the sync engine gives while it lives.
class SealWarnings {
 public:
  SealWarnings() {
    old_ = log::set_sink([this](const std::string& name, log::Level level, std::string_view msg) {
      if (name == cloud_sync::LOGGER_NAME && level == log::Level::Warning) said.emplace_back(msg);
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
  auto holder = std::make_unique<turnstile::Locked>(ledger_file);
  ASSERT_TRUE(holder->acquired());
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::duration<double>(turnstile::DEFAULT_TIMEOUT + 1));
    holder.reset();
  });
  SealWarnings warnings;
  Value parsed = yaml::load("process:\n  slug: feat-x\n");
  cloud_sync::detail::archive_ledger_segment(repo.root(), paths::attestations_dir(repo.root()), parsed.as_dict(),
                                             commit);
  release.join();
  std::vector<Value> records = seal_test_segment(repo, commit);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records.back().get("data")->get("kind")->as_str(), "sealed");
  EXPECT_EQ(records.back().get("data")->get("evidence")->get("commit")->as_str(), commit);
  EXPECT_TRUE(ledger::verify_chain(List(records.begin(), records.end())).ok);
  EXPECT_TRUE(warnings.said.empty()) << warnings.said.front();
  EXPECT_FALSE(stdfs::exists(ledger_file));
}

// A lock that cannot be had moves the segment unsealed, and says so and why.
TEST(LedgerSeal, UnsealedSegmentIsSaidWithTheReason) {
  GitRepo repo;
  ScopedAdapters adapters({});
  const std::string commit(40, 'd');
  ledger::mark_milestone(repo.root(), "feat-y", "dod-checked");
  const stdfs::path lock = turnstile::lock_path(paths::ledger_jsonl(repo.root(), "feat-y"));
  stdfs::remove(lock);
  stdfs::create_directories(lock);
  write_file(lock / "kept", "x");  // a folder in the lock's place: no lock can be had
  SealWarnings warnings;
  Value parsed = yaml::load("process:\n  slug: feat-y\n");
  cloud_sync::detail::archive_ledger_segment(repo.root(), paths::attestations_dir(repo.root()), parsed.as_dict(),
                                             commit);
  std::vector<Value> records = seal_test_segment(repo, commit);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records.back().get("data")->get("kind")->as_str(), "dod-checked");
  EXPECT_TRUE(warnings.any("The ledger of 'feat-y' was archived unsealed, without its `sealed` record: "));
  EXPECT_TRUE(warnings.any("is a folder, not a lock file"));
}
