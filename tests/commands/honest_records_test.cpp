// Records that must not lie, seen as a user sees them: real `git commit`s
// through the installed hook blocks with the shipped murvel on the PATH (and,
// where the shell steps are murvel's too, without it), asserting what the
// commit printed and what git and murvel recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "commands/gate_fixtures.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/text.hpp"

using murvel::Value;
using murvel::testing::GateRepo;
using murvel::testing::TempDir;
using murvel::testing::ToolPath;
namespace stdfs = std::filesystem;
namespace text = murvel::text;

namespace {

bool honest_contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

std::string head(const GateRepo& g) { return text::strip(g.head()); }

// The log lines murvel appended, parsed.
std::vector<Value> log_lines(const GateRepo& g) {
  std::vector<Value> out;
  if (!g.repo.exists(".murvel/.platform/log.jsonl")) return out;
  for (const std::string& line : text::splitlines(g.repo.read(".murvel/.platform/log.jsonl")))
    if (!text::strip(line).empty()) out.push_back(murvel::json::parse(line));
  return out;
}

bool logged_skip(const GateRepo& g) {
  for (const Value& line : log_lines(g))
    if (const Value* event = line.get("event"); event && event->is_str() && event->as_str() == "attestation_skipped")
      return true;
  return false;
}

std::string archived(const GateRepo& g, const std::string& commit) {
  return ".murvel/.platform/attestations/" + commit + ".yaml";
}

}  // namespace

class HonestRecords : public ::testing::TestWithParam<bool> {
 protected:
  bool with_murvel() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Murvel, HonestRecords, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "installed" : "absent"; });

// A skip that never became a commit (git refuses an empty message) leaves
// its marker; the next, properly attested commit is archived, not logged as
// skipped, and the commit after it is not refused as stale.
TEST_P(HonestRecords, AStaleSkipMarkerSpeaksForNoLaterCommit) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(with_murvel());
  g.stage("src/a.txt", "one\n");

  auto aborted = g.commit(path, {{"SKIP_ATTESTATION", "1"}}, "");
  EXPECT_NE(aborted.exit_code, 0);
  ASSERT_TRUE(g.repo.exists(".murvel/.skip-marker")) << aborted.out << aborted.err;

  g.write_attestation(g.staged_hash());
  auto attested = g.commit(path);
  ASSERT_EQ(attested.exit_code, 0) << attested.out << attested.err;
  EXPECT_TRUE(honest_contains(attested.out + attested.err, "Attestation verified"));
  EXPECT_FALSE(g.repo.exists(".murvel/.skip-marker"));
  EXPECT_FALSE(logged_skip(g));
  EXPECT_TRUE(g.repo.exists(archived(g, head(g))));
  EXPECT_FALSE(g.repo.exists(".murvel/.commit-attestation.yaml"));

  // The next change with its own attestation goes through.
  g.stage("src/b.txt", "two\n");
  g.write_attestation(g.staged_hash());
  auto next = g.commit(path);
  EXPECT_EQ(next.exit_code, 0) << next.out << next.err;
  EXPECT_TRUE(g.repo.exists(archived(g, head(g))));
}

// A marker left behind and a commit made past the gate (--no-verify) of
// another tree: the marker is dropped, not logged for that commit.
TEST_P(HonestRecords, AMarkerForAnotherTreeIsDropped) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(with_murvel());
  g.stage("src/a.txt", "one\n");
  ASSERT_NE(g.commit(path, {{"SKIP_ATTESTATION", "1"}}, "").exit_code, 0);
  ASSERT_TRUE(g.repo.exists(".murvel/.skip-marker"));
  g.stage("src/other.txt", "other\n");
  auto bypass = g.run({"git", "commit", "-q", "--no-verify", "-m", "bypass"}, path);
  ASSERT_EQ(bypass.exit_code, 0) << bypass.out << bypass.err;
  EXPECT_FALSE(g.repo.exists(".murvel/.skip-marker"));
  EXPECT_FALSE(logged_skip(g));

  // A skip that does become the commit is still logged under it.
  g.stage("src/c.txt", "three\n");
  auto skipped = g.commit(path, {{"SKIP_ATTESTATION", "1"}});
  ASSERT_EQ(skipped.exit_code, 0) << skipped.out << skipped.err;
  EXPECT_TRUE(honest_contains(skipped.err, "[murvel] Attestation skipped (SKIP_ATTESTATION=1)"));
  ASSERT_TRUE(logged_skip(g));
  EXPECT_EQ(log_lines(g).back().get("commit")->as_str(), head(g));
  EXPECT_FALSE(g.repo.exists(".murvel/.skip-marker"));
}

// A link where the skip marker belongs (to a file outside, dangling, or
// looping) is replaced by a real marker, never written through, with or
// without murvel on the PATH; the skipped commit is still logged.
TEST_P(HonestRecords, TheSkipMarkerIsNeverWrittenThroughALink) {
  struct Case {
    std::string name;
    std::string target;  // relative to the outside folder; empty: the link names itself
  };
  for (const Case& c :
       std::vector<Case>{{"outside file", "victim.txt"}, {"dangling", "missing/created.txt"}, {"looping", ""}}) {
    SCOPED_TRACE(c.name);
    GateRepo g;
    g.install_hooks();
    ToolPath path(with_murvel());
    TempDir outside;
    murvel::testing::write_file(outside.path() / "victim.txt", "precious\n");
    const stdfs::path marker = g.root() / ".murvel/.skip-marker";
    stdfs::create_symlink(c.target.empty() ? marker : outside.path() / c.target, marker);

    g.stage("src/a.txt", "one\n");
    auto skipped = g.commit(path, {{"SKIP_ATTESTATION", "1"}});
    ASSERT_EQ(skipped.exit_code, 0) << skipped.out << skipped.err;
    EXPECT_FALSE(honest_contains(skipped.err, "line ")) << skipped.err;  // no shell error
    EXPECT_EQ(murvel::testing::read_file(outside.path() / "victim.txt"), "precious\n");
    EXPECT_FALSE(stdfs::exists(outside.path() / "missing"));
    EXPECT_TRUE(logged_skip(g)) << skipped.out << skipped.err;
    std::error_code ec;
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(marker, ec)));
  }
}

// The gate passed, git aborted the commit (empty message), and an unrelated
// commit followed past the gate: the sync claims no match for it and files
// nothing under it. A commit
// that is the attested one is still named.
TEST(HonestRecordsSync, AMatchIsClaimedOnlyWhenItWasChecked) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(true);
  g.stage("src/a.txt", "one\n");
  g.write_attestation(g.staged_hash());
  auto aborted = g.commit(path, {}, "");
  EXPECT_NE(aborted.exit_code, 0);
  EXPECT_TRUE(honest_contains(aborted.out + aborted.err, "Attestation verified")) << aborted.out << aborted.err;

  g.stage("src/unrelated.txt", "unrelated\n");
  auto bypass = g.run({"git", "commit", "-q", "--no-verify", "-m", "unrelated"}, path);
  ASSERT_EQ(bypass.exit_code, 0) << bypass.out << bypass.err;
  EXPECT_FALSE(honest_contains(bypass.out + bypass.err, "Attestation archived for commit")) << bypass.out << bypass.err;
  EXPECT_FALSE(honest_contains(bypass.out + bypass.err, "Attestation archived")) << bypass.out << bypass.err;
  // One line of its own: no gate ran for it (the waiting attestation is not its).
  EXPECT_TRUE(honest_contains(bypass.out + bypass.err, "[murvel] Commit not gated: no gate of murvel's ran for"))
      << bypass.out << bypass.err;
  EXPECT_FALSE(honest_contains(bypass.out + bypass.err, "Nothing archived")) << bypass.out << bypass.err;

  g.stage("src/b.txt", "two\n");
  g.write_attestation(g.staged_hash());
  auto attested = g.commit(path);
  ASSERT_EQ(attested.exit_code, 0) << attested.out << attested.err;
  EXPECT_TRUE(honest_contains(attested.out + attested.err, "Attestation archived for commit " + head(g).substr(0, 12)))
      << attested.out << attested.err;
}

// The pending attestation is ignored once murvel has kept .gitignore, so
// `git add -A` leaves it out; forced into the index, the gate names the
// command that takes it out again, and that command works.
TEST(HonestRecordsSync, AStagedAttestationIsNamedWithTheCommandThatUnstagesIt) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(true);
  ASSERT_EQ(g.murvel({"sync"}).exit_code, 0);  // keeps .gitignore, as every post-commit sync does
  g.repo.write("src/a.txt", "one\n");
  g.repo.git({"add", "-A"});
  g.write_attestation(g.staged_hash());
  g.repo.git({"add", "-A"});
  EXPECT_FALSE(honest_contains(g.repo.git({"diff", "--cached", "--name-only"}), ".commit-attestation.yaml"));

  g.repo.git({"add", "-f", ".murvel/.commit-attestation.yaml"});
  const std::string before = head(g);
  auto refused = g.commit(path);
  EXPECT_EQ(refused.exit_code, 1);
  const std::string unstage = "git rm --cached .murvel/.commit-attestation.yaml";
  EXPECT_TRUE(honest_contains(refused.err, ".murvel/.commit-attestation.yaml is staged")) << refused.err;
  EXPECT_TRUE(honest_contains(refused.err, unstage)) << refused.err;
  EXPECT_EQ(head(g), before);
  auto check = g.murvel({"check"});
  EXPECT_TRUE(honest_contains(check.out + check.err, unstage)) << check.out << check.err;

  g.repo.git({"rm", "-q", "--cached", ".murvel/.commit-attestation.yaml"});
  g.write_attestation(g.staged_hash());
  auto attested = g.commit(path);
  ASSERT_EQ(attested.exit_code, 0) << attested.out << attested.err;
  EXPECT_FALSE(honest_contains(attested.err, "is staged"));
  const std::string shipped = g.repo.git({"show", "--name-only", "--format=", "HEAD"});
  EXPECT_TRUE(honest_contains(shipped, "src/a.txt")) << shipped;
  EXPECT_FALSE(honest_contains(shipped, ".commit-attestation.yaml")) << shipped;
}

// murvel's .gitignore lines are anchored to the repository's top: a user's
// src/agent/ stays visible, the user's own lines stay as they were, and setup
// says what it added.
TEST(HonestRecordsSync, GitignoreLinesHideOnlyMurvelsOwnFolders) {
  GateRepo g;
  ToolPath path(true);
  g.repo.write(".gitignore", "node_modules/\n");
  g.repo.write("src/agent/core.py", "core\n");
  g.repo.git({"add", "-f", ".gitignore", "src/agent/core.py"});
  g.repo.git({"commit", "-q", "-m", "user files"});

  auto setup = g.murvel({"setup", "hooks"});
  ASSERT_EQ(setup.exit_code, 0) << setup.out << setup.err;
  EXPECT_TRUE(honest_contains(setup.out, "Added to .gitignore: ")) << setup.out;
  EXPECT_TRUE(honest_contains(setup.out, "/agent/")) << setup.out;
  const std::string ignore = g.repo.read(".gitignore");
  EXPECT_TRUE(text::starts_with(ignore, "node_modules/\n")) << ignore;
  std::vector<std::string> lines = text::splitlines(ignore);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "/agent/"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "agent/"), 0);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "murvel/"), 0);
  // Run again: nothing to add, nothing said.
  auto again = g.murvel({"setup", "hooks"});
  EXPECT_FALSE(honest_contains(again.out, "Added to .gitignore")) << again.out;
  EXPECT_EQ(g.repo.read(".gitignore"), ignore);

  g.repo.write("src/agent/new_tool.py", "new\n");
  g.repo.write("agent/scratch.txt", "murvel's\n");
  EXPECT_EQ(g.run({"git", "check-ignore", "-q", "src/agent/new_tool.py"}, path).exit_code, 1);
  EXPECT_EQ(g.run({"git", "check-ignore", "-q", "agent/scratch.txt"}, path).exit_code, 0);
  g.repo.git({"add", "-A"});
  g.write_attestation(g.staged_hash());
  auto commit = g.commit(path);
  ASSERT_EQ(commit.exit_code, 0) << commit.out << commit.err;
  const std::string shipped = g.repo.git({"show", "--name-only", "--format=", "HEAD"});
  EXPECT_TRUE(honest_contains(shipped, "src/agent/new_tool.py")) << shipped;
  std::vector<std::string> names = text::splitlines(shipped);
  EXPECT_EQ(std::count(names.begin(), names.end(), "agent/scratch.txt"), 0) << shipped;
}

// A rule that looks enforced but could never be is refused at `rules add`
// with what would work; the working form is enforced by the agent hook; what
// `rules show` lists (a rules cache without a linked project included) is
// what the hook enforces.
TEST(HonestRecordsRules, WhatIsSavedAndShownIsWhatTheHooksEnforce) {
  GateRepo g;  // configured, no linked project
  auto add = [&g](std::vector<std::string> extra) {
    std::vector<std::string> args = {"rules", "add", "-n", "No rm", "-d", "Never rm -rf."};
    args.insert(args.end(), extra.begin(), extra.end());
    return g.murvel(args);
  };
  auto hook = [&g](const std::string& command) {
    murvel::testing::RunOptions options;
    options.cwd = g.root();
    options.input = "{\"tool_input\": {\"command\": \"" + command + "\"}}";
    return murvel::testing::run_murvel({"rules", "context", "--event", "PreToolUse", "--agent", "claude-code"},
                                       options);
  };

  auto check_type = add({"--command-pattern", "rm\\s+-rf", "--enforcement", "block"});
  EXPECT_EQ(check_type.exit_code, 1);
  EXPECT_TRUE(honest_contains(check_type.out + check_type.err, "only in a process rule"))
      << check_type.out << check_type.err;
  EXPECT_TRUE(honest_contains(check_type.out + check_type.err, "--type process")) << check_type.out;
  EXPECT_FALSE(honest_contains(check_type.out + check_type.err, "Rule saved"));

  auto invalid = add({"-t", "process", "--command-pattern", "([", "--enforcement", "block"});
  EXPECT_EQ(invalid.exit_code, 1);
  EXPECT_TRUE(honest_contains(invalid.out + invalid.err, "is not a valid regular expression"))
      << invalid.out << invalid.err;
  EXPECT_FALSE(honest_contains(g.murvel({"rules", "show"}).out, "No rm"));
  EXPECT_FALSE(honest_contains(hook("rm -rf build").out, "deny"));

  auto saved = add({"-t", "process", "--command-pattern", "rm\\s+-rf", "--enforcement", "block"});
  ASSERT_EQ(saved.exit_code, 0) << saved.out << saved.err;
  EXPECT_TRUE(honest_contains(saved.out, "Rule saved: No rm"));
  EXPECT_TRUE(honest_contains(hook("rm -rf build").out, "\"deny\"")) << hook("rm -rf build").out;
  EXPECT_TRUE(honest_contains(g.murvel({"rules", "show"}).out, "no-rm"));
  auto doctor = g.murvel({"setup", "doctor"}, {{"COLUMNS", "400"}});
  EXPECT_TRUE(honest_contains(doctor.out, "1 personal rule applies")) << doctor.out;
  // A rule an older murvel saved with a pattern that never compiles is not
  // counted, and the doctor says which and why.
  const stdfs::path rules_file = g.repo.home() / ".murvel/user/rules.yaml";
  murvel::testing::write_file(rules_file, murvel::testing::read_file(rules_file) +
                                              "  broken:\n    name: Broken\n    description: x\n"
                                              "    command_pattern: '(['\n    enforcement: block\n");
  doctor = g.murvel({"setup", "doctor"}, {{"COLUMNS", "400"}});
  EXPECT_TRUE(honest_contains(doctor.out, "1 personal rule applies; 1 rule can never apply")) << doctor.out;
  EXPECT_TRUE(honest_contains(doctor.out, "broken: the command pattern '([' is not a valid regular expression"))
      << doctor.out;
  EXPECT_TRUE(honest_contains(doctor.out, "FAIL")) << doctor.out;
  murvel::testing::write_file(rules_file, text::replace_all(murvel::testing::read_file(rules_file), "'(['", "x"));
  doctor = g.murvel({"setup", "doctor"}, {{"COLUMNS", "400"}});
  EXPECT_TRUE(honest_contains(doctor.out, "2 personal rules apply")) << doctor.out;

  // A rules cache in a workspace linked to no project: the hook enforces its
  // rules, so `rules show` lists them.
  g.repo.write(".murvel/.platform/murvelrules.yaml",
               "process:\n  force-push:\n    description: Never force-push.\n    enforcement: block\n"
               "    command_pattern: 'git push\\s.*--force'\n");
  EXPECT_TRUE(honest_contains(hook("git push origin --force").out, "\"deny\""));
  auto shown = g.murvel({"rules", "show"});
  EXPECT_TRUE(honest_contains(shown.out, "force-push")) << shown.out << shown.err;
  EXPECT_TRUE(honest_contains(shown.out, "no-rm")) << shown.out;
}
