/*
 * Checks the exact bytes log_attestation appends to the log, and the archive file it leaves, when
 * no commit or branch can be read. Both then go by the name `unknown`, in the log line as in the
 * archive's file name.
 */
#include "murvel/services/attestation_journal.hpp"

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
#include "murvel/services/ledger.hpp"
#include "murvel/services/loop.hpp"
#include "services/attestation_fixtures.hpp"
#include "services/ledger_fixtures.hpp"
#include "support/fake_cloud.hpp"
#include "support/testing.hpp"

namespace murvel::attestation_journal {
namespace {

namespace stdfs = std::filesystem;
using testing::GitRepo;
using testing::read_file;
using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
using namespace attestation_fixtures;

TEST(Archive, LogLineAndArchiveWithoutRepoRootOrHead) {
  TempDir dir;  // not a repository: HEAD cannot be read
  // The call is given no repository root, so the working directory is moved as well; inside a
  // checkout a real commit and branch could turn up.
  ScopedCwd cwd(dir.path());
  // The two bytes c3 a9 are one UTF-8 letter, expected in the log as the escape 00e9. The empty
  // agent_id stays as an empty `agent`, and the empty developer mapping adds no key.
  Dict parsed{{Value("summary"), Value("caf\xc3\xa9")},
              {Value("timestamp"), Value(DateTime{2026, 2, 11, 12, 0, 0, 0, 0})},
              {Value("agent_id"), Value("")},
              {Value("developer"), Value(Dict{})}};
  attestation_journal::detail::log_attestation(dir / "log.jsonl", dir / "attestations", parsed);
  // The repeat shows that the log grows by a line while the archive name is used again.
  attestation_journal::detail::log_attestation(dir / "log.jsonl", dir / "attestations", parsed);
  EXPECT_TRUE(stdfs::exists(dir / "attestations/unknown.yaml"));
  std::string line =
      "{\"commit\": \"unknown\", \"branch\": \"unknown\", \"timestamp\": \"2026-02-11 12:00:00+00:00\", "
      "\"agent\": \"\", \"summary\": \"caf\\u00e9\", \"synced\": false}\n";
  EXPECT_EQ(read_file(dir / "log.jsonl"), line + line);
}

}  // namespace
}  // namespace murvel::attestation_journal
