// Appenders on one change's ledger while commits archive it: every record
// lands exactly once, in the live ledger or in one archived segment, and
// every segment's chain verifies.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "murvel/core/json.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/file_lock.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/services/ledger.hpp"
#include "murvel/services/ledger_archive.hpp"
#include "murvel/services/ledger_chain.hpp"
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

// What one writer says of its appends: one line per append that did not
// return, "refused <n> <message>" for the ledger's told refusal (nothing was
// recorded) and "error <n> <message>" for anything else.
stdfs::path archive_race_report(const stdfs::path& dir, int writer) {
  return dir / ("writer-" + std::to_string(writer) + ".txt");
}

void archive_race_say(int fd, const std::string& line) {
  const std::string out = line + "\n";
  if (::write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) _exit(3);
}

void archive_race_once(const ArchiveRaceRun& run, int round) {
  LedgerRepo repo;
  TempDir reports;
  const std::string slug = "shared";
  const stdfs::path attestations = paths::attestations_dir(repo.root());
  std::vector<pid_t> children;
  for (int w = 0; w < run.writers; ++w) {
    pid_t pid = fork_alone();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int report = ::open(archive_race_report(reports.path(), w).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (report < 0) _exit(3);
      int status = 0;
      for (int n = 0; n < run.each; ++n) {
        try {
          ledger::append(repo.root(), slug, "tool_event", Value(Dict{{"writer", w}, {"n", n}}),
                         {.agent = "writer-" + std::to_string(w)});
        } catch (const ledger::LedgerBusy& refusal) {
          archive_race_say(report, "refused " + std::to_string(n) + " " + refusal.what());
        } catch (const std::exception& error) {
          archive_race_say(report, "error " + std::to_string(n) + " " + error.what());
          status = 1;
        } catch (...) {
          archive_race_say(report, "error " + std::to_string(n) + " (not a std::exception)");
          status = 1;
        }
      }
      ::close(report);
      _exit(status);
    }
    children.push_back(pid);
  }
  pid_t archiver = fork_alone();
  ASSERT_GE(archiver, 0);
  if (archiver == 0) {
    for (int k = 0; k < run.archives; ++k) {
      ::usleep(2000);
      ledger_archive::archive_ledger_segment(repo.root(), attestations, Dict{{"process", Dict{{"slug", slug}}}},
                                             archive_race_commit(k));
    }
    _exit(0);
  }
  children.push_back(archiver);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << ": status " << status;
  }

  // A refusal is a told outcome: the writer knows nothing was recorded. It
  // is allowed, counted and said; any other error fails.
  std::set<std::pair<std::int64_t, std::int64_t>> refused;
  std::map<std::string, int> refusal_messages;
  for (int w = 0; w < run.writers; ++w) {
    const stdfs::path report = archive_race_report(reports.path(), w);
    if (!stdfs::exists(report)) continue;
    for (const std::string& line : text::splitlines(read_file(report))) {
      if (line.rfind("refused ", 0) == 0) {
        const std::size_t space = line.find(' ', 8);
        refused.insert({w, std::stoll(line.substr(8, space - 8))});
        ++refusal_messages[line.substr(space + 1)];
      } else {
        ADD_FAILURE() << "round " << round << ": writer " << w << ": " << line;
      }
    }
  }
  if (!refused.empty()) {
    std::cout << "round " << round << ": " << refused.size() << " of " << run.writers * run.each
              << " appends refused (told: nothing was recorded)\n";
    for (const auto& [message, count] : refusal_messages) std::cout << "  " << count << " x " << message << "\n";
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
  // Every append that returned is found exactly once; none that was refused is.
  for (int w = 0; w < run.writers; ++w) {
    for (int n = 0; n < run.each; ++n) {
      const auto it = seen.find({w, n});
      const int count = it == seen.end() ? 0 : it->second;
      if (refused.count({w, n}))
        EXPECT_EQ(count, 0) << "round " << round << ": " << w << "/" << n << " was refused, yet recorded";
      else EXPECT_EQ(count, 1) << "round " << round << ": " << w << "/" << n << (count ? " duplicated" : " lost");
    }
  }
  EXPECT_EQ(seen.size() + refused.size(), static_cast<std::size_t>(run.writers * run.each)) << "round " << round;
  // The lock file goes with the ledger, and no lock file is left behind
  // beside a ledger that is gone.
  if (!stdfs::exists(repo.ledger(slug))) {
    std::error_code ec;
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(file_lock::lock_path(repo.ledger(slug)), ec)))
        << "round " << round;
  }
}

}  // namespace

TEST(LedgerArchiveRace, AppendersAndArchivesOfTheSameChangeKeepEveryRecordAndChain) {
  // 16 writers x 1,000 appends while commits archive the ledger, three times.
  // The 40 archives are over within the first seconds of a round (no more
  // than a tenth of its appends, as measured); its other appends only follow
  // one another on the live ledger, one at a time under its lock, so more
  // cores do not shorten a round and the sanitizers (an append about four
  // times slower) stretch all of it. In that tree each writer makes 100: the
  // archives meet the same first appends, and the appends still outlast them.
#ifdef MURVEL_TEST_SANITIZED
  const ArchiveRaceRun run{16, 100, 40};
#else
  const ArchiveRaceRun run{16, 1000, 40};
#endif
  for (int round = 0; round < 3; ++round) {
    archive_race_once(run, round);
    if (HasFailure()) break;
  }
}
