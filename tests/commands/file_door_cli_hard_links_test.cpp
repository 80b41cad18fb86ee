// Files murvel appends to that have a second name (a hard link to a file
// outside the repository), and git's info folder linked outside, seen from
// the main checkout and from a linked worktree: through the built binary,
// nothing outside changes, and the output says what murvel did instead.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "commands/file_door_cli.hpp"
#include "murvel/core/text.hpp"

namespace murvel::file_door_cli {
namespace {

bool has(const std::string& haystack, const std::string& needle) { return haystack.find(needle) != std::string::npos; }

testing::RunOptions in(const stdfs::path& cwd) {
  testing::RunOptions o;
  o.cwd = cwd;
  o.env["MURVEL_API_URL"] = "https://127.0.0.1:9";
  o.env["MURVEL_API_KEY"] = "k";
  return o;
}

// A repository linked to a project, with one commit.
void prepare(const GitRepo& repo) {
  repo.write("a.txt", "a\n");
  repo.commit_all();
  repository::save_local_config(repo.root(), Value(Dict{{"project_id", Value(42)}}));
}

// Stages a change and writes its attestation, so that a sync files it.
void attest(const GitRepo& repo, const std::string& file) {
  repo.write(file, file + "\n");
  repo.git({"add", file});
  testing::write_file(paths::commit_attestation(repo.root()),
                      "staged_diff_hash: " + repository::get_staged_diff_hash(repo.root()) + "\nsummary: s\n");
  repo.git({"commit", "-q", "-m", file});
}

TEST(FileDoorHardLinks, NothingIsAppendedThroughASecondName) {
  struct Case {
    const char* file;
    // Runs before the link is made (so the file holds murvel's records),
    // then after it.
    std::vector<std::string> command;
    // murvel's own records are copied to a file of their own and appended
    // there; git's exclude file is left alone.
    bool copied;
    const char* said;
  };
  const std::vector<Case> cases = {
      {".murvel/.platform/log.jsonl",
       {"sync"},
       true,
       "Copied .murvel/.platform/log.jsonl to a file of its own before writing to it: it had 2 hard links"},
      {".murvel/state/attention.jsonl",
       {"attention", "record", "--text", "look"},
       true,
       "Copied .murvel/state/attention.jsonl to a file of its own before writing to it: it had 2 hard links"},
      {".murvel/.platform/ledgers/s.jsonl",
       {"ledger", "mark", "review-clean", "--slug", "s"},
       true,
       "Copied .murvel/.platform/ledgers/s.jsonl to a file of its own before writing to it: it had 2 hard links"},
      {".git/info/exclude",
       {"setup", "hooks"},
       false,
       "Refusing to append to .git/info/exclude: it has 2 hard links, so another name (outside the repository, "
       "perhaps) shares the file and would change too"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    GitRepo repo;
    TempDir outside;
    prepare(repo);
    if (has(c.file, "log.jsonl")) attest(repo, "b.txt");
    if (has(c.file, "ledgers")) {
      ASSERT_EQ(testing::run_murvel({"loop", "start", "s"}, in(repo.root())).exit_code, 0);
    }
    const stdfs::path file = repo.root() / c.file;
    if (has(c.file, "exclude")) {
      // Made the first time murvel writes the example attestation; a line
      // of the user's own keeps it from taking murvel's.
      testing::write_file(file, "# mine\n");
    } else {
      process::Result first = testing::run_murvel(c.command, in(repo.root()));
      ASSERT_TRUE(stdfs::exists(file)) << first.out << first.err;
    }
    const stdfs::path other = outside.path() / "other";
    ASSERT_EQ(::link(file.c_str(), other.c_str()), 0) << "one file system for the repository and the outside";
    const std::string before = testing::read_file(other);

    if (has(c.file, "log.jsonl")) attest(repo, "c.txt");
    process::Result r = testing::run_murvel(c.command, in(repo.root()));
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(testing::read_file(other), before);
    EXPECT_TRUE(has(r.err, c.said)) << r.err;
    const std::string now = testing::read_file(file);
    if (c.copied) {
      // The records kept, murvel's new line after them, in a file of its own.
      EXPECT_TRUE(text::starts_with(now, before)) << now;
      EXPECT_GT(now.size(), before.size());
      EXPECT_EQ(stdfs::hard_link_count(file), 1u);
      EXPECT_EQ(stdfs::hard_link_count(other), 1u);
    } else {
      EXPECT_EQ(now, before);
      EXPECT_EQ(stdfs::hard_link_count(file), 2u);
    }
  }
}

// git's info folder a link to a folder outside: refused from the main
// checkout and from a linked worktree alike, whether the folder outside
// holds an exclude file or not.
TEST(FileDoorHardLinks, GitsInfoFolderLinkedOutsideIsRefusedFromEveryCheckout) {
  const std::vector<std::vector<std::string>> commands = {{"sync"}, {"setup", "hooks"}};
  for (const bool from_worktree : {false, true}) {
    for (const bool exclude_outside : {false, true}) {
      for (const auto& command : commands) {
        SCOPED_TRACE(std::string(from_worktree ? "worktree" : "main checkout") + ", " +
                     (exclude_outside ? "an exclude file outside" : "an empty folder outside") + ", " +
                     text::join(command, " "));
        GitRepo repo;
        TempDir outside;
        TempDir trees;
        prepare(repo);
        const stdfs::path worktree = trees.path() / "wt";
        repo.git({"worktree", "add", "-q", worktree.string()});
        stdfs::remove_all(repo.root() / ".git/info");
        stdfs::create_directories(outside.path() / "info");
        if (exclude_outside) testing::write_file(outside.path() / "info/exclude", "# theirs\n");
        stdfs::create_directory_symlink(outside.path() / "info", repo.root() / ".git/info");
        const auto before = snapshot(outside.path());

        process::Result r = testing::run_murvel(command, in(from_worktree ? worktree : repo.root()));
        EXPECT_EQ(r.signal, 0) << r.err;
        EXPECT_EQ(snapshot(outside.path()), before);
        EXPECT_TRUE(has(r.err, ": .git/info is a symbolic link leading outside the repository")) << r.err;
      }
    }
  }
}

}  // namespace
}  // namespace murvel::file_door_cli
