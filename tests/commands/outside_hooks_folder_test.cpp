// core.hooksPath naming a folder outside the repository (a team's shared
// hooks, or one line written into .git/config): a session start installs and
// removes nothing there, nor does any clean-up of other tools' hooks; setup
// writes murvel's blocks there, because git runs the hooks from there, and
// says so.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "commands/user_shell.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/repository.hpp"
#include "support/testing.hpp"

namespace murvel {
namespace {

namespace stdfs = std::filesystem;
using testing::GitRepo;
using testing::read_file;
using testing::write_file;

bool outside_has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// Every file of `dir` with its bytes.
std::map<std::string, std::string> files_of(const stdfs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : stdfs::directory_iterator(dir)) out[entry.path().filename()] = read_file(entry.path());
  return out;
}

TEST(OutsideHooksFolder, OnlySetupWritesThereAndSaysSo) {
  GitRepo repo;
  testing::UserShell sh;
  testing::seed_commit(repo);
  // The team's folder: hooks of other tools, among them lines that run the
  // Entire tool, which murvel strips from a repository's own hooks.
  const stdfs::path shared = repo.home() / "team-hooks";
  write_file(shared / "post-checkout", "#!/bin/sh\nentire hooks git post-checkout \"$@\"\n");
  write_file(shared / "pre-push", "#!/bin/sh\ngit lfs pre-push \"$@\"\nexec entire hooks git pre-push \"$@\"\n");
  for (const char* hook : {"post-checkout", "pre-push"}) stdfs::permissions(shared / hook, stdfs::perms::owner_all);
  ASSERT_EQ(sh.git({"config", "core.hooksPath", shared.string()}, repo.root()).exit_code, 0);
  repo.write(".murvel/.platform/config.yaml", "agents: [claude-code]\n");
  const std::map<std::string, std::string> before = files_of(shared);

  // A session start: nothing installed, nothing removed or rewritten there.
  auto start = sh.murvel({"sync", "--session-start"}, repo.root());
  EXPECT_EQ(start.exit_code, 0) << start.out << start.err;
  EXPECT_EQ(files_of(shared), before);

  // setup hooks writes murvel's blocks where git runs the hooks, names the
  // folder as outside the repository, and leaves the other tools' hooks.
  auto setup = sh.murvel({"setup", "hooks"}, repo.root(), {{"COLUMNS", "1000"}});
  ASSERT_EQ(setup.exit_code, 0) << setup.out << setup.err;
  const std::string outside = "the folder " + shared.string() +
                              " is outside this repository: core.hooksPath in its git configuration has git run its "
                              "hooks from there, so murvel's blocks are there";
  EXPECT_TRUE(
      outside_has(setup.out, "Pre-commit hook: installed " + (shared / "pre-commit").string() + " — " + outside))
      << setup.out << setup.err;
  EXPECT_EQ(read_file(shared / "post-checkout"), before.at("post-checkout"));
  EXPECT_EQ(read_file(shared / "pre-push"), before.at("pre-push"));

  // git runs them: an unattested commit is stopped, an attested one filed.
  auto c = sh.commit(repo.root(), "a.txt");
  EXPECT_TRUE(c.gated()) << c.all();
  sh.attest_staged(repo.root());
  auto attested = sh.git({"commit", "-q", "-m", "a"}, repo.root());
  ASSERT_EQ(attested.exit_code, 0) << attested.out << attested.err;
  EXPECT_TRUE(repo.exists(".murvel/.platform/attestations/" + text::strip(sh.head(repo.root())) + ".yaml"))
      << attested.out << attested.err;
  // The post-commit sync ran its clean-up too: the other tools' hooks stand.
  EXPECT_EQ(read_file(shared / "post-checkout"), before.at("post-checkout"));
  EXPECT_EQ(read_file(shared / "pre-push"), before.at("pre-push"));

  // setup ensure says it as well.
  auto ensure = sh.murvel({"setup", "ensure", "--agent", "claude-code"}, repo.root(), {{"COLUMNS", "1000"}});
  EXPECT_EQ(ensure.exit_code, 0) << ensure.out << ensure.err;
  EXPECT_TRUE(outside_has(ensure.err, "Git hooks: " + outside)) << ensure.out << ensure.err;
  EXPECT_TRUE(outside_has(ensure.out, "claude-code: ensured instructions (local), hooks, mcp")) << ensure.out;
  const std::set<std::string> names = [&] {
    std::set<std::string> n;
    for (const auto& [name, bytes] : files_of(shared)) n.insert(name);
    return n;
  }();
  EXPECT_EQ(names, (std::set<std::string>{"post-checkout", "post-commit", "pre-commit", "pre-push"}));
}

}  // namespace
}  // namespace murvel
