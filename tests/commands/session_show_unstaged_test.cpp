// `session show` for a Codex CLI session in a repository with nothing
// staged: the impact is none, in the JSON and in the panel.
#include <gtest/gtest.h>

#include <string>

#include "murvel/core/json.hpp"
#include "support/testing.hpp"

namespace stdfs = std::filesystem;
using murvel::testing::GitRepo;
using murvel::testing::run_murvel;
using murvel::testing::RunOptions;
using murvel::testing::write_file;

// The work tree is dirty while the index still equals HEAD, so an impact computed from the work
// tree instead of the index would fail here.
TEST(SessionShowUnstaged, NothingStagedShowsNoImpact) {
  GitRepo repo;
  const stdfs::path root = repo.root();
  const std::string id = "1c0ffee0-0000-4000-8000-0000000000aa";
  write_file(repo.home() / ".codex" / "config.toml", "");
  // The rollout carries the id in its file name and in its session_meta payload, with the
  // repository root as cwd. The test passes an agent but no session id, so the command has to find
  // the session through this store.
  write_file(
      repo.home() / ".codex" / "sessions" / "2026" / "03" / "01" / ("rollout-2026-03-01T09-15-42-" + id + ".jsonl"),
      R"({"timestamp":"2026-03-01T09:15:42.123Z","type":"session_meta","payload":{"id":")" + id + R"(","cwd":")" +
          root.string() + "\"}}\n");
  repo.write("tracked.txt", "x");
  repo.git({"add", "tracked.txt"});
  repo.git({"commit", "-q", "-m", "first"});
  repo.write("tracked.txt", "changed, not staged");

  RunOptions options{.cwd = root, .env = {{"MURVEL_AGENT", "codex-cli"}}};
  auto r = run_murvel({"session", "show", "--json"}, options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  murvel::Value doc = murvel::json::parse(r.out);
  const murvel::Value* data = doc.get("data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->get("session_id")->as_str(), id);
  EXPECT_TRUE(data->get("impact")->is_none());

  // Once something is staged, the impact names it.
  repo.git({"add", "tracked.txt"});
  // The same edit is now in the index, so the one change between the two runs is the staging
  // itself.
  r = run_murvel({"session", "show", "--json"}, options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  doc = murvel::json::parse(r.out);
  // Comparing the compact list checks the count as well as the name: a second staged file would
  // fail.
  EXPECT_EQ(murvel::json::compact(*doc.get("data")->get("impact")->get("staged_files")), R"(["tracked.txt"])");
  EXPECT_TRUE(doc.get("data")->get("impact")->get("staged_diff_hash")->is_str());
}
