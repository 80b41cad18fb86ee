// `murvel attest` keeps each value the hook scripts read by line on its own
// line, however long, so the offline post-commit log keeps it whole.
#include <gtest/gtest.h>

#include <filesystem>

#include "commands/user_shell.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/foundations/repository.hpp"
#include "support/testing.hpp"

namespace murvel {
namespace {

using testing::GitRepo;
using testing::run_murvel;
using testing::UserShell;

TEST(AttestLineValues, LongAgentStaysOnOneLineAndReachesTheLogWhole) {
  GitRepo repo;
  UserShell sh;
  auto setup = sh.seed_with_hooks(repo);
  ASSERT_EQ(setup.exit_code, 0) << setup.out << setup.err;
  repo.write("feature.txt", "feature\n");
  repo.git({"add", "feature.txt"});

  std::string agent = "my agent";
  for (int i = 0; i < 28; ++i) agent += " word";
  std::string summary = "a summary";
  for (int i = 0; i < 30; ++i) summary += " long";
  const std::string hash = repository::get_staged_diff_hash(repo.root());
  auto attest = run_murvel({"attest", "--staged-diff-hash", hash, "--model", "m", "--agent", agent, "--summary",
                            summary, "--timestamp", "2026-01-02T03:04:05+00:00", "--no-verify"},
                           {.cwd = repo.root()});
  ASSERT_EQ(attest.exit_code, 0) << attest.out << attest.err;
  const std::string file = repo.read(".murvel/.commit-attestation.yaml");
  EXPECT_NE(file.find("\nagent: " + agent + "\n"), std::string::npos) << file;
  // The rest keeps its usual layout: the long summary is still folded.
  EXPECT_EQ(file.find("summary: " + summary + "\n"), std::string::npos) << file;
  const Value loaded = yaml::load(repository::strip_yaml_delimiters(file));
  EXPECT_EQ(loaded.get("agent")->as_str(), agent);
  EXPECT_EQ(loaded.get("summary")->as_str(), summary);

  // The fields beyond the hash are not the point here.
  auto commit = sh.git({"commit", "-q", "-m", "feature"}, repo.root(), {{"MURVEL_NO_VERIFY", "1"}});
  ASSERT_EQ(commit.exit_code, 0) << commit.out << commit.err;
  const std::string log = repo.read(".murvel/.platform/log.jsonl");
  const auto lines = text::splitlines(text::strip(log));
  ASSERT_FALSE(lines.empty()) << log;
  const Value last = json::parse(lines.back());
  ASSERT_NE(last.get("agent"), nullptr) << log;
  // Every word arrives, as written: a commit made outside any agent's
  // session has no agent to spell the name for (setup's .gemini/settings.json
  // names none).
  EXPECT_EQ(last.get("agent")->as_str(), agent) << log;
}

}  // namespace
}  // namespace murvel
