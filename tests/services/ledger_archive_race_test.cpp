// Appenders on one change's ledger while commits archive it: every record
// lands exactly once, in the live ledger or in one archived segment, and
// every segment's chain verifies.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "murvel/core/json.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/turnstile.hpp"
#include "murvel/services/cloud_sync.hpp"
#include "murvel/services/ledger.hpp"
#include "services/ledger_fixtures.hpp"

using namespace murvel;
using namespace murvel::testing;
using namespace std::string_view_literals;

namespace {

List archive_race_records_of(const stdfs::path& file) {
  List out;
  for (const std::string& line : text::splitlines(read_file(file)))
    if (!text::strip(line).empty()) out.push_back(json::parse(line));
  return out;
}

std::string archive_race_commit(int n) {
  char buf[41];
  std::snprintf(buf, sizeof buf, "%040x", n + 1);
  return buf;
}

struct ArchiveRaceRun {
  int writers;
  int each;
  int archives;
};

void archive_race_once(const ArchiveRaceRun& run, int round) {
  LedgerRepo repo;
  const std::string slug = "shared";
  const stdfs::path attestations = paths::attestations_dir(repo.root());
  std::vector<pid_t> children;
  for (int w = 0; w < run.writers; ++w) {
    pid_t pid = fork_alone();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int status = 0;
      for (int n = 0; n < run.each; ++n) {
        try {
          ledger::append(repo.root(), slug, "tool_event", Value(Dict{{"writer", w}, {"n", n}}),
                         {.agent = "writer-" + std::to_string(w)});
        } catch (...) {
          status = 1;
        }
      }
      _exit(status);
    }
    children.push_back(pid);
  }
  pid_t archiver = fork_alone();
  ASSERT_GE(archiver, 0);
  if (archiver == 0) {
    for (int k = 0; k < run.archives; ++k) {
      ::usleep(2000);
      cloud_sync::detail::archive_ledger_segment(repo.root(), attestations, Dict{{"process", Dict{{"slug", slug}}}},
                                                 archive_race_commit(k));
    }
    _exit(0);
  }
  children.push_back(archiver);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
  }

  std::vector<stdfs::path> segments;
  for (int k = 0; k < run.archives; ++k) {
    stdfs::path s = paths::archived_ledger(repo.root(), archive_race_commit(k));
    if (stdfs::exists(s)) segments.push_back(s);
  }
  if (stdfs::exists(repo.ledger(slug))) segments.push_back(repo.ledger(slug));
  EXPECT_GE(segments.size(), 2u) << "round " << round << ": no archive overlapped the appends";

  std::map<std::pair<std::int64_t, std::int64_t>, int> seen;
  for (const stdfs::path& s : segments) {
    List records = archive_race_records_of(s);
    ledger::ChainCheck check = ledger::verify_chain(records);
    EXPECT_TRUE(check.ok) << "round " << round << ": " << s << " breaks at seq " << check.first_bad_seq.to_text();
    for (const Value& r : records) {
      const Value* data = r.get("data");
      if (!data || !data->get("writer")) continue;  // the seal
      ++seen[{data->get("writer")->as_i64(), data->get("n")->as_i64()}];
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(run.writers * run.each)) << "round " << round;
  for (const auto& [key, count] : seen) EXPECT_EQ(count, 1) << key.first << "/" << key.second;
  // The lock file goes with the ledger, and no lock file is left behind
  // beside a ledger that is gone.
  if (!stdfs::exists(repo.ledger(slug))) {
    std::error_code ec;
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(turnstile::lock_path(repo.ledger(slug)), ec)))
        << "round " << round;
  }
}

}  // namespace

TEST(LedgerArchiveRace, AppendersAndArchivesOfTheSameChangeKeepEveryRecordAndChain) {
  // 16 x 1,000 appends, with commits archiving the ledger all along, several times.
  const ArchiveRaceRun run{16, 1000, 40};
  for (int round = 0; round < 3; ++round) {
    archive_race_once(run, round);
    if (HasFailure()) break;
  }
}
