// The runs off the commit road name the commits no post-commit step took,
// but never one whose own step is still coming: a gated commit and a
// --no-verify commit whose post-commit hooks are held (the team's slow line
// before murvel's block) while syncs, `setup hooks` and `setup ensure` run.
// Through real git with murvel's blocks installed and the shipped murvel.
#include <gtest/gtest.h>

#include <string>

#include "commands/gate_fixtures.hpp"

using murvel::testing::add_to_hook;
using murvel::testing::attest;
using murvel::testing::GateRepo;
using murvel::testing::head_of;
using murvel::testing::HeldCommit;
using murvel::testing::hold_line;
using murvel::testing::said_by;
using murvel::testing::times_in;
using murvel::testing::ToolPath;

namespace {

constexpr const char* kNamed = "was made while git ran none of murvel's blocks";

}  // namespace

TEST(UntakenCommits, CommitsWhosePostCommitHooksAreHeldAreNeverNamedAndTheNoVerifyOneIsToldByItsOwnStep) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(true);
  // A commit a step took: the runs below look at what came after it.
  g.stage("first.js", "first\n");
  attest(g, "first");
  auto first = g.commit(path, {}, "first");
  ASSERT_EQ(first.exit_code, 0) << said_by(first);

  for (const char* hold : {"HOLD_G", "HOLD_N"}) add_to_hook(g, "post-commit", hold_line(hold), /*at_end=*/false);
  g.stage("g.js", "g\n");
  attest(g, "G's");
  HeldCommit gated(g, path, {"git", "commit", "-q", "-m", "G"}, "HOLD_G");
  ASSERT_TRUE(gated.reached());
  const std::string made_g = head_of(g);
  g.stage("n.js", "n\n");
  HeldCommit no_verify(g, path, {"git", "commit", "-q", "--no-verify", "-m", "N"}, "HOLD_N");
  ASSERT_TRUE(no_verify.reached());
  const std::string made_n = head_of(g);
  ASSERT_NE(made_n, made_g);

  std::string all;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"sync"},
                                               {"setup", "hooks"},
                                               {"setup", "ensure", "--agent", "claude-code"},
                                               {"sync"}}) {
    auto r = g.murvel(args);
    all += "--- murvel " + args.front() + "\n" + said_by(r);
  }
  const auto& n = no_verify.release();
  all += "--- N's git\n" + said_by(n);
  const auto& gd = gated.release();
  all += "--- G's git\n" + said_by(gd);
  all += "--- sync after\n" + said_by(g.murvel({"sync"}));

  EXPECT_EQ(times_in(all, kNamed), 0) << all;
  EXPECT_EQ(times_in(said_by(n), "[murvel] Commit not gated: no gate of murvel's ran for " + made_n.substr(0, 12)), 1)
      << all;
  EXPECT_EQ(times_in(all, made_n.substr(0, 12)), 1) << all;
  EXPECT_TRUE(g.repo.exists(".murvel/.platform/attestations/" + made_g + ".yaml")) << all;
}
