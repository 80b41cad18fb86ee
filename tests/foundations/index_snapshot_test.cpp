#include "murvel/foundations/index_snapshot.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "murvel/core/text.hpp"
#include "murvel/foundations/repository.hpp"
#include "support/testing.hpp"

using murvel::commit_facts::CommitFacts;
using murvel::testing::GitRepo;
namespace index_snapshot = murvel::index_snapshot;
namespace text = murvel::text;
namespace stdfs = std::filesystem;

namespace {

std::string snapshot_test_head(const GitRepo& repo) { return text::strip(repo.git({"rev-parse", "HEAD"})); }

}  // namespace

namespace {

// Field 22 of /proc/<pid>/stat: when the process started, in clock ticks.
std::string leftover_start_of(pid_t pid) {
  const std::string stat = murvel::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  std::vector<std::string> fields = text::split(text::strip(stat.substr(stat.rfind(')') + 1)), " ");
  return fields.at(19);
}

std::string leftover_pid_namespace() {
  const std::string link = stdfs::read_symlink("/proc/self/ns/pid").string();
  return link.substr(link.find('[') + 1, link.rfind(']') - link.find('[') - 1);
}

pid_t leftover_dead_pid() {
  pid_t pid = murvel::testing::fork_alone();
  if (pid == 0) _exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

}  // namespace

// The gate's diff of HEAD against the tree it wrote hashes as the staged diff
// does (`murvel attest`'s hash), on an unborn branch, for a rename and with
// the attestation itself staged; whether the attestation is in it comes from
// the same diff.
TEST(IndexSnapshot, GatedDiffHashesAsTheStagedDiffAndNamesTheWatchedPath) {
  const std::string watched = ".murvel/.commit-attestation.yaml";
  struct Case {
    const char* name;
    std::function<void(const GitRepo&)> stage;
    bool touched;
  };
  const std::vector<Case> cases = {
      {"unborn branch",
       [](const GitRepo& r) {
         r.git({"add", "a.txt"});
       },
       false},
      {"nothing staged", [](const GitRepo& r) { r.commit_all("first"); }, false},
      {"rename",
       [](const GitRepo& r) {
         r.commit_all("first");
         r.git({"mv", "a.txt", "b.txt"});
       },
       false},
      {"attestation added",
       [&](const GitRepo& r) {
         r.commit_all("first");
         r.write(watched, "staged_diff_hash: x\n");
         r.git({"add", "-f", watched});
       },
       true},
      {"attestation renamed away",
       [&](const GitRepo& r) {
         r.write(watched, "staged_diff_hash: x\n");
         r.git({"add", "-f", watched});
         r.commit_all("first");
         r.git({"mv", watched, "kept.yaml"});
       },
       true},
      {"a name that only ends like it",
       [&](const GitRepo& r) {
         r.commit_all("first");
         r.write("x.murvel/.commit-attestation.yaml", "y\n");
         r.git({"add", "-f", "x.murvel/.commit-attestation.yaml"});
       },
       false},
  };
  for (const Case& c : cases) {
    // With a plain git folder the gate diffs a private copy of the index;
    // with GIT_DIR set it diffs HEAD against the tree it wrote.
    for (const bool plain : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (plain ? "" : ", GIT_DIR set"));
      GitRepo repo;
      repo.write("a.txt", "one\ntwo\n");
      c.stage(repo);
      std::optional<murvel::testing::ScopedEnv> git_dir;
      if (!plain) git_dir.emplace("GIT_DIR", (repo.root() / ".git").string());
      auto gated = index_snapshot::gated_diff(CommitFacts::of(repo.root()), watched);
      ASSERT_TRUE(gated);
      EXPECT_EQ(gated->hash, murvel::repository::get_staged_diff_hash(repo.root()));
      EXPECT_EQ(gated->view.tree, text::strip(repo.git({"write-tree"})));
      EXPECT_EQ(gated->touched, c.touched);
      // The copy of the index is gone.
      for (const auto& e : stdfs::directory_iterator(repo.root() / ".git"))
        EXPECT_FALSE(text::starts_with(e.path().filename().string(), "murvel-gate-index")) << e.path();
    }
  }
}

// A replace ref puts another commit in HEAD's place for every git command that
// follows it; the hash is of HEAD's own tree all the same.
TEST(IndexSnapshot, GatedDiffIgnoresReplaceRefs) {
  GitRepo repo;
  repo.write("a.txt", "one\n");
  repo.commit_all("first");
  const std::string first = snapshot_test_head(repo);
  repo.write("a.txt", "two\n");
  repo.commit_all("second");
  repo.write("a.txt", "three\n");
  repo.git({"add", "a.txt"});
  auto before = index_snapshot::gated_diff(CommitFacts::of(repo.root()), "x");
  ASSERT_TRUE(before);
  repo.git({"replace", snapshot_test_head(repo), first});
  auto after = index_snapshot::gated_diff(CommitFacts::of(repo.root()), "x");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->hash, before->hash);
  EXPECT_EQ(after->view, before->view);
  EXPECT_EQ(murvel::repository::get_staged_diff_hash(repo.root()), before->hash);
}

// Copies of the index that gates left when they were killed, and their write
// temporaries, go once their gate is provably gone; a running gate's copy,
// and any copy whose gate cannot be judged, stays.
TEST(IndexSnapshot, OnlyIndexCopiesOfGatesThatAreGoneAreRemoved) {
  GitRepo repo;
  repo.write("a.txt", "one\n");
  repo.commit_all("one");
  const stdfs::path git_dir = repo.root() / ".git";
  const std::string ns = leftover_pid_namespace();
  const std::string dead = std::to_string(leftover_dead_pid());
  const pid_t live = ::getppid();  // a process that runs, as another gate would
  const std::string live_start = leftover_start_of(live);
  const std::string own = std::to_string(::getpid()) + "-" + leftover_start_of(::getpid()) + "-" + ns;
  struct Case {
    std::string name;
    bool removed;
  };
  const std::vector<Case> cases{
      {"murvel-gate-index-" + dead + "-123-" + ns, true},                                  // its process is gone
      {"murvel-gate-index-" + dead + "-123-" + ns + ".lock", true},                        // git's lock goes with it
      {"murvel-gate-index-" + std::to_string(live) + "-" + live_start + "1-" + ns, true},  // the pid is reused
      {"murvel-gate-index-" + std::to_string(live) + "-" + live_start + "-" + ns, false},  // a running gate's
      {"murvel-gate-index-" + dead + "-123-1" + ns, false},  // another pid namespace: cannot tell
      {"murvel-gate-index-" + dead, false},                  // the older naming, just written
      {"murvel-gate-index-" + own, false},                   // this process's own
      {"murvel-gate-index-notapid", false},
      {"murvel-gate-indexes", false},
      // the copy's write temporary, left by a gate stopped before its rename
      {".murvel-gate-index-" + dead + "-123-" + ns + ".tmp-" + dead + "-aB3xY9", true},
      {".murvel-gate-index-" + std::to_string(live) + "-" + live_start + "-" + ns + ".tmp-" + std::to_string(live) +
           "-aB3xY9",
       false},
      {".murvel-gate-index-" + own + ".tmp-" + std::to_string(::getpid()) + "-aB3xY9", false},
      {".murvel-gate-index-.tmp-" + dead + "-aB3xY9", false},
  };
  for (const Case& c : cases) murvel::testing::write_file(git_dir / c.name, "DIRC");
  std::vector<stdfs::path> told = index_snapshot::remove_abandoned_index_copies(CommitFacts::of(repo.root()));
  for (const Case& c : cases) EXPECT_EQ(stdfs::exists(git_dir / c.name), !c.removed) << c.name;
  // The copies removed are told, their locks are not.
  std::vector<std::string> names;
  for (const stdfs::path& p : told) names.push_back(p.filename().string());
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected{
      "murvel-gate-index-" + dead + "-123-" + ns,
      "murvel-gate-index-" + std::to_string(live) + "-" + live_start + "1-" + ns,
      ".murvel-gate-index-" + dead + "-123-" + ns + ".tmp-" + dead + "-aB3xY9",
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  EXPECT_TRUE(stdfs::exists(git_dir / "index"));

  // The gate's own copy goes when the gate is done with it.
  for (const Case& c : cases) stdfs::remove(git_dir / c.name);
  repo.write("a.txt", "two\n");
  repo.git({"add", "a.txt"});
  ASSERT_TRUE(index_snapshot::gated_diff(CommitFacts::of(repo.root()), "x"));
  for (const auto& entry : stdfs::directory_iterator(git_dir))
    EXPECT_FALSE(text::starts_with(entry.path().filename().string(), "murvel-gate-index-")) << entry.path();
}
