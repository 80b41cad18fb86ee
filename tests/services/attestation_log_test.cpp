/*
 * Tests how the log module learns the branch and which commit names it accepts, along with the
 * attestation parser's rules. The branch test builds a fresh repository for each case, asks
 * branch_from_files, and holds any answer against git's own. Where reading the files could differ
 * from git, the function must give no answer rather than a wrong one. The second test runs tables
 * of values through the hash check and the parser.
 */
#include "murvel/services/attestation_log.hpp"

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

namespace murvel::attestation_log {
namespace {

namespace stdfs = std::filesystem;
using testing::GitRepo;
using testing::read_file;
using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
using namespace attestation_fixtures;

TEST(AttestationLog, BranchFromFilesAgreesWithGitOrDefers) {
  struct Case {
    std::string name;
    std::function<void(const GitRepo&)> setup;
    // False means branch_from_files must return nullopt.
    bool answered;
  };
  const std::vector<Case> cases = {
      {"plain branch",
       [](const GitRepo& r) {
         r.git({"checkout", "-q", "-b", "topic"});
       },
       true},
      {"branch with a slash",
       [](const GitRepo& r) {
         // The slash puts the loose ref in a subdirectory of refs/heads.
         r.git({"checkout", "-q", "-b", "feature/x-1"});
       },
       true},
      {"tag of the same name",
       [](const GitRepo& r) {
         r.git({"checkout", "-q", "-b", "v1"});
         // With a tag and a branch both called v1, git abbreviates HEAD to `heads/v1`, so a plain
         // `v1` would disagree with it.
         r.git({"tag", "v1"});
       },
       false},
      {"packed tag of the same name",
       [](const GitRepo& r) {
         r.git({"checkout", "-q", "-b", "v2"});
         r.git({"tag", "v2"});
         r.git({"pack-refs", "--all"});
         // Packing removes the loose files of both refs. The new commit writes the branch's file
         // again, so only the tag stays packed, and it alone must cause the deferral.
         r.git({"commit", "-q", "--allow-empty", "-m", "loose again"});
       },
       false},
      {"remote-tracking ref of the same name",
       [](const GitRepo& r) {
         r.git({"checkout", "-q", "-b", "shared"});
         // Git also looks up short names directly under refs/remotes, so `shared` becomes
         // ambiguous.
         r.git({"update-ref", "refs/remotes/shared", "HEAD"});
       },
       false},
      {"branch only packed",
       [](const GitRepo& r) {
         r.git({"checkout", "-q", "-b", "packed"});
         // No file is left under refs/heads for this branch, only its line in packed-refs.
         r.git({"pack-refs", "--all"});
       },
       false},
      {"detached",
       [](const GitRepo& r) {
         // HEAD now holds a commit hash instead of naming a branch.
         r.git({"checkout", "-q", "--detach"});
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GitRepo repo;
    repo.write("a.txt", "1\n");
    // The commit comes before the setup, because the tags and update-ref need a HEAD that
    // resolves.
    repo.commit_all("first");
    c.setup(repo);
    std::optional<std::string> branch = attestation_log::branch_from_files(repo.root());
    EXPECT_EQ(branch.has_value(), c.answered);
    if (branch) {
      EXPECT_EQ(*branch, text::strip(repo.git({"rev-parse", "--abbrev-ref", "HEAD"})));
    }
  }
}

TEST(AttestationLog, CommitHashAndParserRules) {
  struct {
    std::string value;
    // Valid means exactly 40 or 64 lower-case hex digits; the table tries one digit fewer and one
    // more for both lengths, then upper case, a `g` and a word.
    bool valid;
  } hashes[] = {{std::string(40, 'a'), true},  {std::string(64, '0'), true},        {std::string(39, 'a'), false},
                {std::string(41, 'a'), false}, {std::string(63, 'a'), false},       {std::string(65, 'a'), false},
                {std::string(40, 'A'), false}, {std::string(39, 'a') + "g", false}, {"unknown", false}};
  for (const auto& c : hashes) EXPECT_EQ(attestation_log::is_valid_commit_hash(c.value), c.valid) << c.value;

  struct {
    std::string text;
    // Top-level keys expected. Zero stands for an empty mapping, which two documents, a list, bare
    // text, broken YAML and empty input must all give without throwing.
    std::size_t keys;
  } docs[] = {{"---\na: 1\nb: 2\n---\n", 2},
              {"a: 1\n---\nb: 2\n", 0},
              {"[1, 2]", 0},
              {"just text", 0},
              {"a: [unclosed\n", 0},
              {"", 0}};
  for (const auto& c : docs) EXPECT_EQ(attestation::parse_attestation_yaml(c.text).size(), c.keys) << c.text;
}

}  // namespace
}  // namespace murvel::attestation_log
