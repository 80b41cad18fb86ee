#include "murvel/foundations/git_files.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "murvel/core/text.hpp"
#include "support/testing.hpp"

using murvel::testing::GitRepo;
namespace git_files = murvel::git_files;
namespace text = murvel::text;
namespace stdfs = std::filesystem;

namespace {

std::string head_of(const GitRepo& repo) { return text::strip(repo.git({"rev-parse", "HEAD"})); }

}  // namespace

TEST(GitFiles, HeadAndItsLastMoveAsGitSeesThem) {
  GitRepo repo;
  EXPECT_EQ(git_files::head_commit(repo.root()), std::nullopt);  // unborn branch
  repo.write("a.txt", "1\n");
  repo.commit_all("first");
  const std::string first = head_of(repo);
  EXPECT_EQ(git_files::head_commit(repo.root()), first);
  repo.write("a.txt", "2\n");
  repo.commit_all("second");
  auto move = git_files::last_head_move_in(repo.root() / ".git");
  ASSERT_TRUE(move);
  EXPECT_EQ(move->from, first);
  EXPECT_EQ(move->to, head_of(repo));
  EXPECT_EQ(move->message, "commit: second");

  repo.git({"checkout", "-q", "--detach"});
  EXPECT_EQ(git_files::head_commit(repo.root()), head_of(repo));
  repo.git({"checkout", "-q", "-"});
  // A ref only in packed-refs is read there.
  repo.git({"pack-refs", "--all"});
  EXPECT_EQ(git_files::head_commit(repo.root()), head_of(repo));
  EXPECT_FALSE(git_files::head_moves_untold(repo.root() / ".git"));
}

// The reflog's last line is read whole however long its subject, up to a
// cap; beyond it, or where git keeps no reflog, the reflog tells nothing.
TEST(GitFiles, TheLastMoveIsReadWholeUpToACap) {
  GitRepo repo;
  repo.write("a.txt", "1\n");
  repo.commit_all("first");
  const std::string first = head_of(repo);
  const stdfs::path git_dir = repo.root() / ".git";
  for (std::size_t length : {std::size_t{10000}, std::size_t{70000}}) {
    repo.write("a.txt", std::to_string(length) + "\n");
    const std::string from = head_of(repo);
    repo.commit_all(std::string(length, 'x'));
    auto move = git_files::last_head_move_in(git_dir);
    ASSERT_TRUE(move) << length;
    EXPECT_EQ(move->from, from);
    EXPECT_EQ(move->to, head_of(repo));
    EXPECT_EQ(move->message, "commit: " + std::string(length, 'x'));
    EXPECT_FALSE(git_files::head_moves_untold(git_dir));
    // The moves before the long line are read too.
    EXPECT_EQ(git_files::recent_head_moves_in(git_dir).back().move.to, head_of(repo));
  }
  const std::string log = murvel::testing::read_file(git_dir / "logs/HEAD");
  murvel::testing::write_file(git_dir / "logs/HEAD", log + first + " " + first + " t <t@x> 1 +0000\tcommit: " +
                                                         std::string((1 << 20) + 1, 'y') + "\n");
  EXPECT_EQ(git_files::last_head_move_in(git_dir), std::nullopt);
  EXPECT_TRUE(git_files::head_moves_untold(git_dir));
  stdfs::remove_all(git_dir / "logs");
  EXPECT_EQ(git_files::last_head_move_in(git_dir), std::nullopt);
  EXPECT_TRUE(git_files::head_moves_untold(git_dir));
}

// The reflog's words for a commit a `git commit` made, a rebase's reword
// amend included, and for every other move.
TEST(GitFiles, CommitsOfGitCommitAsTheReflogNamesThem) {
  const std::vector<std::pair<std::string, bool>> messages = {
      {"commit: x", true},
      {"commit (amend): x", true},
      {"commit (initial): x", true},
      {"commit (merge): x", true},
      {"rebase (reword): x", true},
      {"rebase -i (reword): x", true},
      {"rebase (pick): x (reword): y", false},
      {"rebase (pick): x", false},
      {"rebase: fast-forward", false},
      {"rebase (start): checkout HEAD~2", false},
      {"revert: Revert \"a (reword): b\"", false},
      {"cherry-pick: x", false},
      {"checkout: moving from main to side", false},
      {"reset: moving to HEAD~1", false},
      {"(reword)", false},
      {"", false},
  };
  for (const auto& [message, made] : messages) EXPECT_EQ(git_files::made_by_git_commit(message), made) << message;
}

// The gate's folder: <root>/.git, a linked worktree's own folder, and nothing
// for a `.git` file naming any other folder (a submodule's, or one made to
// look like a worktree's that its common folder does not hold).
TEST(GitFiles, GateFolderIsTheCheckoutsOwn) {
  GitRepo repo;
  repo.write("a.txt", "one\n");
  repo.commit_all("one");
  EXPECT_EQ(git_files::gate_git_dir(repo.root()), std::optional<stdfs::path>(repo.root() / ".git"));

  murvel::testing::TempDir holder;
  const stdfs::path tree = holder.path() / "wt";
  repo.git({"worktree", "add", "-q", tree.string()});
  std::optional<stdfs::path> own = git_files::gate_git_dir(tree);
  ASSERT_TRUE(own);
  EXPECT_TRUE(stdfs::equivalent(*own, repo.root() / ".git/worktrees/wt"));

  // A look-alike outside: a worktrees/<name> folder with a commondir naming
  // the real common folder, which holds no such worktree.
  const stdfs::path fake = holder.path() / "elsewhere/worktrees/wt";
  stdfs::create_directories(fake);
  murvel::testing::write_file(fake / "commondir", (repo.root() / ".git").string() + "\n");
  const stdfs::path other = holder.path() / "other";
  stdfs::create_directories(other);
  for (const std::string& named : {fake.string(), (repo.root() / ".git").string(), std::string("../nowhere")}) {
    SCOPED_TRACE(named);
    murvel::testing::write_file(other / ".git", "gitdir: " + named + "\n");
    EXPECT_FALSE(git_files::gate_git_dir(other));
  }
}

// The info/exclude git reads for every checkout: the common folder's, from a
// linked worktree too, and where GIT_DIR leaves the files unread, as git
// names it.
TEST(GitFiles, SharedExcludeIsTheCommonFolders) {
  GitRepo repo;
  repo.write("a.txt", "one\n");
  repo.commit_all("one");
  const stdfs::path common_info = repo.root() / ".git/info";
  stdfs::create_directories(common_info);
  murvel::testing::TempDir holder;
  const stdfs::path tree = holder.path() / "wt";
  repo.git({"worktree", "add", "-q", tree.string()});

  auto found_in_common = [&](const stdfs::path& root) {
    std::optional<stdfs::path> file = git_files::shared_exclude_file(root);
    return file && file->filename() == "exclude" && stdfs::equivalent(file->parent_path(), common_info);
  };
  EXPECT_TRUE(found_in_common(repo.root()));
  EXPECT_TRUE(found_in_common(tree));
  {
    murvel::testing::ScopedEnv named("GIT_DIR", (repo.root() / ".git/worktrees/wt").string());
    EXPECT_TRUE(found_in_common(tree));
  }
  {
    murvel::testing::ScopedEnv named("GIT_DIR", (repo.root() / ".git").string());
    EXPECT_TRUE(found_in_common(repo.root()));
  }
}

// An amend is looked for in the one branch's reflog asked about: another
// branch's amend is not read, and a branch without a reflog (deleted,
// renamed) or of a name git would not take says nothing rather than nothing
// found.
TEST(GitFiles, BranchAmendsComeFromThatBranchAlone) {
  GitRepo repo;
  repo.write("a.txt", "1\n");
  repo.commit_all("first");
  repo.git({"checkout", "-q", "-b", "feature/x"});
  repo.write("a.txt", "2\n");
  repo.commit_all("second");
  const std::string replaced = head_of(repo);
  repo.git({"commit", "-q", "--amend", "-m", "second, amended"});
  const std::string amend = head_of(repo);
  repo.git({"checkout", "-q", "-b", "other"});
  repo.git({"commit", "-q", "--amend", "-m", "again"});
  const stdfs::path common = repo.root() / ".git";

  const std::map<std::string, std::string> expected{{amend, replaced}};
  EXPECT_EQ(git_files::branch_amends_in(common, "feature/x"), expected);
  EXPECT_EQ(git_files::branch_amends_in(common, "other")->count(amend), 0u);
  for (const std::string name : {"gone", "../../HEAD", "feature", ""})
    EXPECT_EQ(git_files::branch_amends_in(common, name), std::nullopt) << name;
  EXPECT_EQ(git_files::every_branch_amends_in(common).size(), 2u);
}

TEST(GitFiles, HeadRefAsTheHeadFileNamesIt) {
  GitRepo repo;
  repo.write("a.txt", "1\n");
  repo.commit_all("first");
  const std::string commit = head_of(repo);
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"ref: refs/heads/feature/x\n", "refs/heads/feature/x"},
      {commit + "\n", "HEAD"},
      {"ref: refs/remotes/origin/main\n", std::nullopt},
      {"ref: refs/heads/a..b\n", std::nullopt},
      {"ref: refs/heads/main", std::nullopt},  // no line end: not as git writes it
  };
  for (const auto& [content, ref] : cases) {
    repo.write(".git/HEAD", content);
    EXPECT_EQ(git_files::head_ref_in(repo.root() / ".git"), ref) << content;
  }
}

// When a commit's object was written, from its loose file: from a linked
// worktree's own folder too (the objects are the common folder's); nothing
// once git packed it, nor for a name that is no object's.
TEST(GitFiles, ALooseObjectsTimeIsItsFiles) {
  GitRepo repo;
  repo.write("a.txt", "one\n");
  repo.commit_all("one");
  const std::string commit = text::strip(repo.git({"rev-parse", "HEAD"}));
  const stdfs::path file = repo.root() / ".git/objects" / commit.substr(0, 2) / commit.substr(2);
  const stdfs::file_time_type when = stdfs::file_time_type::clock::now() - std::chrono::hours(3);
  stdfs::last_write_time(file, when);
  const double expected = static_cast<double>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(when).time_since_epoch())
          .count());

  murvel::testing::TempDir holder;
  repo.git({"worktree", "add", "-q", (holder.path() / "wt").string()});
  for (const stdfs::path& git_dir : {repo.root() / ".git", repo.root() / ".git/worktrees/wt"}) {
    SCOPED_TRACE(git_dir.string());
    std::optional<double> written = git_files::loose_object_written(git_dir, commit);
    ASSERT_TRUE(written);
    EXPECT_NEAR(*written, expected, 1.0);
  }
  EXPECT_FALSE(git_files::loose_object_written(repo.root() / ".git", "not an object"));
  repo.git({"gc", "-q"});
  EXPECT_FALSE(git_files::loose_object_written(repo.root() / ".git", commit));
}
