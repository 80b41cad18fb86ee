#include "murvel/foundations/gate_copies.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "murvel/core/text.hpp"
#include "murvel/foundations/index_snapshot.hpp"
#include "support/testing.hpp"

using murvel::commit_facts::CommitFacts;
using murvel::testing::GitRepo;
namespace gate_copies = murvel::gate_copies;
namespace index_snapshot = murvel::index_snapshot;
namespace text = murvel::text;
namespace stdfs = std::filesystem;

namespace {

std::string copies_test_head(const GitRepo& repo) { return text::strip(repo.git({"rev-parse", "HEAD"})); }

// A change staged and the gate's note written for it, as the pre-commit gate
// leaves them just before git makes the commit.
void stage_and_note(const GitRepo& repo, const std::string& content, const std::string& hash = "h1") {
  repo.write("a.txt", content);
  repo.git({"add", "a.txt"});
  gate_copies::note_attested(CommitFacts::of(repo.root()), hash);
}

}  // namespace

// The commit a pending attestation belongs to is read from the files only
// when they show the very commit the gate let through; every other history
// goes to the search by diff.
TEST(GateCopies, AttestedCommitOnlyForThePlainCommitTheGateSaw) {
  struct Case {
    std::string name;
    std::function<void(const GitRepo&)> after_seed;  // ends with HEAD where the sync looks
    std::string hash;                                // the pending attestation's hash
    bool found;
  };
  const std::vector<Case> cases = {
      {"plain commit",
       [](const GitRepo& r) {
         stage_and_note(r, "2\n");
         r.git({"commit", "-q", "-m", "c"});
       },
       "h1", true},
      {"another hash pending",
       [](const GitRepo& r) {
         stage_and_note(r, "2\n");
         r.git({"commit", "-q", "-m", "c"});
       },
       "h2", false},
      {"amended",
       [](const GitRepo& r) {
         stage_and_note(r, "2\n");
         r.git({"commit", "-q", "--amend", "-m", "c"});
       },
       "h1", false},
      {"HEAD moved on since",
       [](const GitRepo& r) {
         stage_and_note(r, "2\n");
         r.git({"commit", "-q", "-m", "c"});
         r.write("b.txt", "x\n");
         r.commit_all("next");
       },
       "h1", false},
      {"reset back after the commit",
       [](const GitRepo& r) {
         stage_and_note(r, "2\n");
         r.git({"commit", "-q", "-m", "c"});
         r.git({"reset", "-q", "--soft", "HEAD~1"});
       },
       "h1", false},
      {"another commit made past the gate on the same HEAD",
       [](const GitRepo& r) {
         stage_and_note(r, "2\n");
         r.write("b.txt", "unrelated\n");
         r.git({"add", "b.txt"});
         r.git({"commit", "-q", "--no-verify", "-m", "other"});
       },
       "h1", false},
      {"no note",
       [](const GitRepo& r) {
         r.write("a.txt", "2\n");
         r.commit_all("c");
       },
       "h1", false},
      {"note from before an earlier commit",
       [](const GitRepo& r) {
         gate_copies::note_attested(CommitFacts::of(r.root()), "h1");
         r.write("b.txt", "x\n");
         r.commit_all("skipped");
         r.write("a.txt", "2\n");
         r.commit_all("c");
       },
       "h1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GitRepo repo;
    repo.write("a.txt", "1\n");
    repo.commit_all("seed");
    c.after_seed(repo);
    std::optional<std::string> found = gate_copies::attested_commit(CommitFacts::of(repo.root()), c.hash);
    if (c.found) {
      EXPECT_EQ(found, copies_test_head(repo));
    } else {
      EXPECT_EQ(found, std::nullopt);
    }
  }
}

// Keeping a copy prunes the folder's week-old files of its own names only:
// never a name of another form, a young file, a folder or a link (nor what
// it names). Two attestations of one index keep two copies, each with its
// note; the same bytes again keep one.
TEST(GateCopies, CopiesKeepTheirOwnAndPruneOnlyOldFilesOfTheirOwnNames) {
  GitRepo repo;
  repo.write("a.txt", "one\n");
  repo.commit_all("first");
  repo.write("a.txt", "two\n");
  repo.git({"add", "a.txt"});
  const stdfs::path dir = repo.root() / ".git/murvel-attested.d";
  stdfs::create_directories(dir);
  murvel::testing::TempDir outside;
  murvel::testing::write_file(outside.path() / "draft.tex", "precious\n");
  const std::string id(40, 'a');
  struct Entry {
    std::string name;
    bool old;
    bool stays;
  };
  const std::vector<Entry> entries = {
      {id + "-" + id + "-0123456789abcdef.yaml", true, false},
      {id + "-" + id + "-0123456789abcdef.yaml.note", true, false},
      {"none-" + id + ".yaml", true, false},
      {id + "-" + id + "-0123456789abcdef.yaml.x", true, true},
      {"thesis.tex", true, true},
      {id + "-" + id + "-fedcba9876543210.yaml", false, true},
  };
  const auto week_ago = stdfs::file_time_type::clock::now() - std::chrono::hours(24 * 8);
  for (const Entry& e : entries) {
    murvel::testing::write_file(dir / e.name, "x\n");
    if (e.old) stdfs::last_write_time(dir / e.name, week_ago);
  }
  const std::string link = "none-" + std::string(40, 'b') + ".yaml";
  stdfs::create_symlink(outside.path() / "draft.tex", dir / link);

  auto gated = index_snapshot::gated_diff(CommitFacts::of(repo.root()), "x");
  ASSERT_TRUE(gated);
  EXPECT_FALSE(gate_copies::keep_attested_copy(CommitFacts::of(repo.root()), "summary: A\n", gated->hash, gated->view));
  EXPECT_FALSE(gate_copies::keep_attested_copy(CommitFacts::of(repo.root()), "summary: B\n", gated->hash, gated->view));
  EXPECT_FALSE(gate_copies::keep_attested_copy(CommitFacts::of(repo.root()), "summary: B\n", gated->hash, gated->view));
  for (const Entry& e : entries) EXPECT_EQ(stdfs::exists(dir / e.name), e.stays) << e.name;
  EXPECT_TRUE(stdfs::is_symlink(dir / link));
  EXPECT_EQ(murvel::testing::read_file(outside.path() / "draft.tex"), "precious\n");
  int copies = 0, notes = 0;
  const std::string prefix = gated->view.head + "-" + gated->view.tree + "-";
  for (const auto& e : stdfs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (!text::starts_with(name, prefix)) continue;
    copies += text::ends_with(name, ".yaml");
    notes += text::ends_with(name, ".yaml.note");
  }
  EXPECT_EQ(copies, 2);
  EXPECT_EQ(notes, 2);
}

// A copies folder that is a link, or a file, is never written through: the
// gate is told why it kept no copy.
TEST(GateCopies, ACopiesFolderThatIsNoFolderIsRefused) {
  for (const bool as_link : {true, false}) {
    SCOPED_TRACE(as_link ? "link" : "file");
    GitRepo repo;
    repo.write("a.txt", "one\n");
    repo.git({"add", "a.txt"});
    murvel::testing::TempDir outside;
    const stdfs::path dir = repo.root() / ".git/murvel-attested.d";
    if (as_link) stdfs::create_directory_symlink(outside.path(), dir);
    else murvel::testing::write_file(dir, "mine\n");
    auto gated = index_snapshot::gated_diff(CommitFacts::of(repo.root()), "x");
    ASSERT_TRUE(gated);
    std::optional<std::string> problem =
        gate_copies::keep_attested_copy(CommitFacts::of(repo.root()), "summary: A\n", gated->hash, gated->view);
    ASSERT_TRUE(problem);
    EXPECT_TRUE(text::starts_with(*problem, ".git/murvel-attested.d is ")) << *problem;
    EXPECT_TRUE(stdfs::is_empty(outside.path()));
    EXPECT_TRUE(gate_copies::attested_copies(CommitFacts::of(repo.root())).empty());
  }
}
