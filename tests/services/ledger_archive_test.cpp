#include "murvel/services/ledger_archive.hpp"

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
#include "murvel/services/ledger_chain.hpp"
#include "murvel/services/ledger_seal.hpp"
#include "murvel/services/loop.hpp"
#include "services/attestation_fixtures.hpp"
#include "services/ledger_fixtures.hpp"
#include "support/fake_cloud.hpp"
#include "support/testing.hpp"

namespace murvel::ledger_archive {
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
// Archive

TEST(Archive, MovesOnlyTheChosenChangesFiles) {
  GitRepo repo;
  ScopedAdapters adapters({});
  const stdfs::path archive = paths::attestations_dir(repo.root());
  const std::string commit_a(40, 'a'), commit_b(40, 'b');
  // feat-a: already sealed; feat-b: loop state only; feat-c: another change in flight.
  ledger::mark_milestone(repo.root(), "feat-a", "dod-checked");
  ledger::mark_milestone(repo.root(), "feat-a", "sealed");
  loop::start(repo.root(), "feat-b");
  write_file(file_lock::lock_path(paths::ledger_jsonl(repo.root(), "feat-b")), "");
  ledger::mark_milestone(repo.root(), "feat-c", "dod-checked");
  loop::start(repo.root(), "feat-c", {.session_id = "s-c", .agent = "claude-code"});
  ASSERT_FALSE(stdfs::exists(paths::ledger_jsonl(repo.root(), "feat-b")));

  // An empty process slug falls back to the first change slug; no second seal.
  Value a = yaml::load("process:\n  slug: ''\nprovenance:\n  murvel_change_specs: [feat-a, feat-c]\n");
  archive_ledger_segment(repo.root(), archive, a.as_dict(), commit_a);
  EXPECT_FALSE(stdfs::exists(paths::ledger_jsonl(repo.root(), "feat-a")));
  std::string segment = read_file(paths::archived_ledger(repo.root(), commit_a));
  EXPECT_EQ(text::splitlines(segment).size(), 2u);

  // The process slug wins over the change slugs; a change without a ledger
  // still has its loop state moved, its sidecar removed and its pointer cleared.
  Value b = yaml::load("process:\n  slug: feat-b\nprovenance:\n  murvel_change_specs: [feat-c]\n");
  archive_ledger_segment(repo.root(), archive, b.as_dict(), commit_b);
  EXPECT_FALSE(stdfs::exists(paths::archived_ledger(repo.root(), commit_b)));
  EXPECT_FALSE(stdfs::exists(file_lock::lock_path(paths::ledger_jsonl(repo.root(), "feat-b"))));
  EXPECT_FALSE(stdfs::exists(paths::loop_yaml(repo.root(), "feat-b")));
  EXPECT_TRUE(stdfs::exists(paths::archived_loop_state(repo.root(), commit_b)));
  for (const auto& entry : stdfs::directory_iterator(paths::loop_dir(repo.root()))) {
    if (entry.path().filename().string().rfind(".active-", 0) == 0) {
      EXPECT_EQ(read_file(entry.path()).find("feat-b"), std::string::npos) << entry.path();
    }
  }

  // feat-c is untouched: ledger unsealed, loop state and pointer in place.
  EXPECT_FALSE(ledger::is_sealed(repo.root(), "feat-c"));
  EXPECT_TRUE(stdfs::exists(paths::loop_yaml(repo.root(), "feat-c")));
  EXPECT_EQ(loop::resolve_session_slug(repo.root(), {.session_id = "s-c", .agent = "claude-code"}), "feat-c");

  // Without any slug nothing is touched.
  archive_ledger_segment(repo.root(), archive, Dict{{Value("summary"), Value("x")}}, commit_a);
  EXPECT_TRUE(stdfs::exists(paths::ledger_jsonl(repo.root(), "feat-c")));
}

}  // namespace
}  // namespace murvel::ledger_archive
