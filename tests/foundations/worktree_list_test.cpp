/*
 * Drives the worktree_list queries against real temporary git repositories and compares file
 * lists, status maps and diff texts. A test builds a state with writes, commits and git commands,
 * then asks for the staged view, the uncommitted view or both. Conditions that stop git from
 * answering are expected to give empty containers or nullopt, not exceptions. Path normalization
 * is tested apart from git, on plain strings.
 */
#include "murvel/foundations/worktree_list.hpp"

#include <gtest/gtest.h>

#include "support/testing.hpp"

namespace stdfs = std::filesystem;
using murvel::testing::GitRepo;
using murvel::testing::ScopedEnv;
using murvel::testing::TempDir;

namespace {

using Strings = std::vector<std::string>;

TEST(WorktreeList, OutsideARepositoryOrWithoutGitEverythingIsEmpty) {
  TempDir plain;
  EXPECT_TRUE(murvel::worktree_list::get_uncommitted_files(plain.path()).empty());
  EXPECT_TRUE(murvel::worktree_list::get_uncommitted_files_with_status(plain.path()).empty());
  EXPECT_TRUE(murvel::worktree_list::get_staged_files_with_status(plain.path()).empty());
  EXPECT_EQ(murvel::worktree_list::get_uncommitted_diff(plain.path()), std::nullopt);
  EXPECT_EQ(murvel::worktree_list::get_staged_diff(plain.path()), std::nullopt);

  GitRepo repo;
  repo.write("a.py", "x\n");
  // Emptied after the repository is set up, so git can no longer be found by name. The untracked
  // a.py would be listed otherwise, which makes the empty results below meaningful.
  ScopedEnv no_path("PATH", "");
  EXPECT_TRUE(murvel::worktree_list::get_uncommitted_files(repo.root()).empty());
  EXPECT_TRUE(murvel::worktree_list::get_uncommitted_files_with_status(repo.root()).empty());
  EXPECT_TRUE(murvel::worktree_list::get_uncommitted_files(plain.path() / "missing").empty());
}

TEST(WorktreeList, WithoutACommitOnlyUntrackedFiles) {
  GitRepo repo;
  // Written before a.py although the expected list has a.py first, so the result has to be sorted
  // rather than in creation order.
  repo.write("b.py", "b\n");
  repo.write("a.py", "a\n");
  repo.write(".gitignore", "ignored.log\n");
  repo.write("ignored.log", "x\n");
  // the rename shows under its new name only
  EXPECT_EQ(murvel::worktree_list::get_uncommitted_files(repo.root()), (Strings{".gitignore", "a.py", "b.py"}));
  EXPECT_EQ(murvel::worktree_list::get_uncommitted_files_with_status(repo.root()),
            (murvel::worktree_list::StatusMap{{".gitignore", "A"}, {"a.py", "A"}, {"b.py", "A"}}));
  // Untracked files count as added in the status map but contribute no diff text, so there is no
  // diff at all.
  EXPECT_EQ(murvel::worktree_list::get_uncommitted_diff(repo.root()), std::nullopt);
}

TEST(WorktreeList, StatusesRenamesTypeChangesAndUnusualNames) {
  GitRepo repo;
  repo.write("keep.py", "k\n");
  repo.write("old.py", "same content for the rename\n");
  repo.write("gone.py", "g\n");
  repo.write("untrack.py", "u\n");
  repo.write("link.py", "l\n");
  repo.commit_all();

  repo.write("keep.py", "changed\n");                // unstaged modification
  repo.git({"mv", "old.py", "new.py"});              // staged rename
  repo.git({"rm", "-q", "gone.py"});                 // staged deletion
  // Gives the two views different answers: the staged map reports D, while the uncommitted map
  // reports A because the file is still on disk and now untracked.
  repo.git({"rm", "-q", "--cached", "untrack.py"});  // deleted in the index, still on disk
  stdfs::remove(repo.root() / "link.py");
  stdfs::create_symlink("keep.py", repo.root() / "link.py");  // type change
  repo.write("src/café.py", "c\n");
  repo.write("dir\\back.py", "b\n");
  repo.write("with space.py", "s\n");
  // A line break inside a name must not split the entry in two. It also sorts before new.py, since
  // the newline byte is lower than the dot.
  repo.write("new\nline.py", "n\n");
  repo.git({"add", "src/café.py", "dir\\back.py"});
  repo.write("fresh.py", "f\n");  // untracked

  EXPECT_EQ(murvel::worktree_list::get_staged_files_with_status(repo.root()),
            (murvel::worktree_list::StatusMap{
                {"dir\\back.py", "A"}, {"gone.py", "D"}, {"new.py", "M"}, {"src/café.py", "A"}, {"untrack.py", "D"}}));
  EXPECT_EQ(murvel::worktree_list::get_uncommitted_files_with_status(repo.root()),
            (murvel::worktree_list::StatusMap{{"dir\\back.py", "A"},
                                              {"gone.py", "D"},
                                              {"keep.py", "M"},
                                              {"link.py", "M"},
                                              {"new.py", "M"},
                                              {"src/café.py", "A"},
                                              {"untrack.py", "A"},
                                              {"fresh.py", "A"},
                                              {"new\nline.py", "A"},
                                              {"with space.py", "A"}}));
  // the rename shows under its new name only
  EXPECT_EQ(murvel::worktree_list::get_uncommitted_files(repo.root()),
            (Strings{"dir\\back.py", "fresh.py", "gone.py", "keep.py", "link.py", "new\nline.py", "new.py",
                     "src/café.py", "untrack.py", "with space.py"}));
}

TEST(WorktreeList, DiffTexts) {
  GitRepo repo;
  repo.write("a.py", "one\r\n");
  repo.commit_all();
  repo.write("a.py", "one\r\ntwo\r\n");
  std::optional<std::string> uncommitted = murvel::worktree_list::get_uncommitted_diff(repo.root());
  ASSERT_TRUE(uncommitted);
  // The file has CR LF line ends, yet the returned diff has no CR, and its final newline is cut
  // off too.
  EXPECT_EQ(uncommitted->find('\r'), std::string::npos);
  EXPECT_NE(uncommitted->find("\n+two"), std::string::npos);
  EXPECT_NE(uncommitted->back(), '\n');
  EXPECT_EQ(murvel::worktree_list::get_staged_diff(repo.root()), std::nullopt);
  repo.git({"add", "a.py"});
  // Staging moves the same change into the index, so the staged diff now equals the text that was
  // uncommitted before.
  EXPECT_EQ(murvel::worktree_list::get_staged_diff(repo.root()), uncommitted);
}

TEST(WorktreeList, NormalizeFilepath) {
  // The root is compared by whole path components: /work/repository/a.py shares the leading
  // characters but stays absolute. It is also taken off before dot-dot parts are resolved, so
  // /work/repo/../x.py becomes ../x.py and not /work/x.py. An empty path and the root itself both
  // give a single dot.
  const stdfs::path root("/work/repo");
  for (auto [given, want] : std::vector<std::pair<std::string, std::string>>{
           {"/work/repo/src/./a//b.py", "src/a/b.py"},
           {"/work/repo", "."},
           {"/work/repo/../x.py", "../x.py"},
           {"/elsewhere/./a/../b.py", "/elsewhere/b.py"},
           {"/work/repository/a.py", "/work/repository/a.py"},
           {"./x/../y.py", "y.py"},
           {"../z.py", "../z.py"},
           {"", "."},
           {"a\\b.py", "a/b.py"},
           {"//net/a", "//net/a"},
       }) {
    EXPECT_EQ(murvel::worktree_list::normalize_filepath(given, root), want) << given;
  }
}

}  // namespace
