// A user's pre-commit lines that change folder (`cd sub && ...`, into a
// nested checkout that has a .git of its own) run before murvel's block; the
// block still checks the commit from the root git started the hook in, in the
// main checkout and in a linked worktree (where git sets GIT_DIR for its
// hooks). An older murvel's hook, which cannot tell that root, fails the
// doctor until `murvel setup hooks` mends it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "commands/user_shell.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/hooks/installer.hpp"
#include "support/testing.hpp"

namespace murvel {
namespace {

namespace stdfs = std::filesystem;
using testing::GitRepo;
using testing::read_file;
using testing::write_file;

bool folder_has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

class WideShell : public testing::UserShell {
 public:
  WideShell() : UserShell(std::map<std::string, std::string>{{"COLUMNS", "1000"}}) {}
};

constexpr const char* kUserHook = "#!/bin/sh\ncd sub && echo linted-in-sub\n";

TEST(HookFolderChange, TheBlockChecksFromTheRootWhateverFolderTheUsersLinesLeft) {
  GitRepo repo;
  WideShell sh;
  testing::seed_commit(repo);
  // A nested checkout, which the repository does not track.
  repo.write(".git/info/exclude", "/sub/\n");
  ASSERT_EQ(sh.git({"init", "-q", "sub"}, repo.root()).exit_code, 0);
  write_file(repo.root() / ".git/hooks/pre-commit", kUserHook);
  stdfs::permissions(repo.root() / ".git/hooks/pre-commit", stdfs::perms::owner_all);
  auto setup = sh.murvel({"setup", "hooks"}, repo.root());
  ASSERT_EQ(setup.exit_code, 0) << setup.out << setup.err;
  sh.git({"add", "-A"}, repo.root());
  ASSERT_EQ(sh.git({"commit", "-q", "-m", "murvel"}, repo.root(), {{"SKIP_ATTESTATION", "1"}}).exit_code, 0);
  const stdfs::path wt = repo.home() / "feature";
  ASSERT_EQ(sh.git({"worktree", "add", "-q", wt.string(), "-b", "feature"}, repo.root()).exit_code, 0);

  for (const stdfs::path& checkout : {repo.root(), wt}) {
    SCOPED_TRACE(checkout.string());
    if (!stdfs::exists(checkout / "sub")) {
      ASSERT_EQ(sh.git({"init", "-q", "sub"}, checkout).exit_code, 0);
    }
    auto c = sh.commit(checkout, "a.txt");
    EXPECT_TRUE(c.gated()) << c.all();
    EXPECT_TRUE(folder_has(c.all(), "linted-in-sub")) << c.all();
    EXPECT_FALSE(folder_has(c.all(), "Commit not gated")) << c.all();
    EXPECT_FALSE(stdfs::exists(checkout / "sub/.murvel")) << "nothing of murvel's in the nested checkout";

    // Attested, the commit goes in and is filed.
    sh.attest_staged(checkout);
    auto attested = sh.git({"commit", "-q", "-m", "a"}, checkout);
    ASSERT_EQ(attested.exit_code, 0) << attested.out << attested.err;
    const std::string head = text::strip(sh.head(checkout));
    EXPECT_TRUE(stdfs::exists(repo.root() / ".murvel/.platform/attestations" / (head + ".yaml")))
        << attested.out << attested.err;
  }

  // The user's hook comes back as it was.
  ASSERT_EQ(sh.murvel({"setup", "remove", "--yes"}, repo.root()).exit_code, 0);
  EXPECT_EQ(read_file(repo.root() / ".git/hooks/pre-commit"), kUserHook);
}

TEST(HookFolderChange, TheDoctorFailsAnOlderHookWhoseLinesChangeFolderAndSetupMendsIt) {
  GitRepo repo;
  WideShell sh;
  testing::seed_commit(repo);
  write_file(repo.root() / ".git/hooks/pre-commit", kUserHook);
  stdfs::permissions(repo.root() / ".git/hooks/pre-commit", stdfs::perms::owner_all);
  ASSERT_EQ(sh.murvel({"setup", "hooks"}, repo.root()).exit_code, 0);
  ASSERT_EQ(sh.git({"init", "-q", "sub"}, repo.root()).exit_code, 0);
  // An older murvel wrote the block without noting the root.
  const stdfs::path hook = repo.root() / ".git/hooks/pre-commit";
  const std::string current = read_file(hook);
  const std::string root_line = std::string(installer::MURVEL_ROOT_LINE) + "\n";
  ASSERT_TRUE(folder_has(current, root_line));
  std::string older = current;
  older.erase(older.find(root_line), root_line.size());
  write_file(hook, older);

  EXPECT_TRUE(folder_has(sh.doctor_row(repo.root(), "git hooks"),
                         "pre-commit: murvel's check may run in another folder than the repository's root — line 2 "
                         "(`cd sub && echo linted-in-sub`) changes folder before its block → murvel setup hooks"))
      << sh.doctor(repo.root());

  ASSERT_EQ(sh.murvel({"setup", "hooks"}, repo.root()).exit_code, 0);
  EXPECT_EQ(read_file(hook), current);
  EXPECT_TRUE(folder_has(sh.doctor_row(repo.root(), "git hooks"), "PASS")) << sh.doctor(repo.root());
  EXPECT_TRUE(sh.commit(repo.root(), "b.txt").gated());
}

}  // namespace
}  // namespace murvel
