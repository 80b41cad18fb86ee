// Temporaries that killed writers left of the files a filing rewrites (its
// journal, the log's tally, the ledger summaries) are removed by the next
// filing, which says so, as it does for the archive's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "murvel/foundations/paths.hpp"
#include "murvel/services/attestation_filing.hpp"
#include "murvel/services/ledger_chain.hpp"
#include "services/attestation_fixtures.hpp"
#include "support/testing.hpp"

namespace murvel {
namespace {

// Sets the access and modification times to `seconds` before now, so a file written a moment ago
// can pass for an old one. A failed ASSERT_EQ returns from this helper only; the calling test goes
// on with the failure recorded.
void journal_leftover_age(const std::filesystem::path& file, int seconds) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = std::time(nullptr) - seconds;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

}  // namespace

TEST(JournalLeftovers, TemporariesOfTheJournalTallyAndSummariesAreRemovedAndTold) {
  testing::GitRepo repo;
  testing::ScopedAdapters adapters({});
  repo.write("a.txt", "a\n");
  repo.git({"add", "a.txt"});
  // The hash has to be taken while a.txt is staged and not yet committed; the attestation written
  // further down carries it, and the filing is expected to match it to a commit.
  const std::string hash = attestation_fixtures::staged_hash(repo);
  repo.commit_all("root");
  ledger::mark_milestone(repo.root(), "feat", "dod-checked");
  // The child exits at once and is reaped, which leaves the id of a process that has ended.
  // Without the waitpid it would stay a zombie, whose id still counts as existing for kill(pid,
  // 0).
  pid_t gone = testing::fork_alone();
  if (gone == 0) _exit(0);
  int status = 0;
  ::waitpid(gone, &status, 0);
  const std::string dead = std::to_string(gone);
  struct Left {
    std::string path;
    int age;
    bool stays;
  };
  const std::vector<Left> left{
      {".murvel/.platform/.attestation-in-progress.json.tmp-" + dead + "-abcDEF", 120, false},
      {".murvel/.platform/.log.pending.tmp-" + dead + "-abcDEF", 120, false},
      {".murvel/.platform/ledgers/.feat.summary.tmp-" + dead + "-abcDEF", 120, false},
      {".murvel/.platform/.log.pending.tmp-" + dead + "-young1", 0, true},  // too young to judge
      {".murvel/.platform/.log.pending.tmp-" + std::to_string(::getpid()) + "-mine00", 120, true},  // a live writer's
      {".murvel/.platform/.config.yaml.tmp-" + dead + "-abcDEF", 120, true},  // not a file the filing writes
      {".murvel/.platform/ledgers/.feat.jsonl.tmp-" + dead + "-abcDEF", 120, true},
  };
  for (const Left& l : left) {
    repo.write(l.path, "partial");
    // Ageing comes after the write, which would set the modification time back to now.
    journal_leftover_age(repo.root() / l.path, l.age);
  }
  repo.write(".murvel/.commit-attestation.yaml", attestation_fixtures::attestation_yaml(hash));
  attestation_fixtures::LogCapture capture;
  attestation_filing::AttestationResult result = attestation_filing::process_pending_attestation(repo.root());
  EXPECT_FALSE(result.error);
  EXPECT_TRUE(result.matched_commit);
  for (const Left& l : left) EXPECT_EQ(repo.exists(l.path), l.stays) << l.path;
  // The first three rows go: two lie directly in .platform and one in its ledgers folder, and each
  // folder gets a warning with its own count.
  EXPECT_TRUE(
      capture.has(log::Level::Warning,
                  "Removed 2 unfinished files in .murvel/.platform that an interrupted murvel run left behind"));
  EXPECT_TRUE(
      capture.has(log::Level::Warning,
                  "Removed 1 unfinished file in .murvel/.platform/ledgers that an interrupted murvel run left behind"));
}

}  // namespace murvel
