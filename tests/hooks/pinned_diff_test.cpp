// The staged-diff hash through real git whatever the user's diff settings:
// murvel and the hook script give the hash of a default configuration, so an
// attestation made where the user's configuration is hidden (an agent's shell
// with GIT_CONFIG_GLOBAL=/dev/null) is not stale in the user's terminal.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "commands/gate_fixtures.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/hooks/scripts.hpp"

using murvel::testing::GateRepo;
using murvel::testing::ToolPath;
namespace repository = murvel::repository;
namespace text = murvel::text;

namespace {

// A staged change that most diff settings show differently: hunks apart and
// near each other, a blank context line, a rename, several files (order), a
// path that git quotes, and a binary file.
void pinned_diff_stage(const GateRepo& g) {
  std::string c = "int main() {\n";
  for (int i = 1; i < 60; ++i) c += (i == 21 ? "\n" : "") + std::string("  line ") + std::to_string(i) + ";\n";
  c += "}\n";
  std::string moved;
  for (int i = 0; i < 50; ++i) moved += "content " + std::to_string(i) + "\n";
  g.repo.write("a.c", c);
  g.repo.write("moved.txt", moved);
  g.repo.write("zeta.txt", "z\n");
  g.repo.write("\xC3\xA4lpha.txt", "a\n");
  g.repo.write("bin.dat", std::string("\x00\x01\x02\x03", 4) + std::string(300, '\x7f'));
  g.repo.commit_all("files");
  c = text::replace_all(c, "  line 10;\n", "  line 10 changed;\n");
  c = text::replace_all(c, "  line 22;\n", "  line 22 changed;\n");
  c = text::replace_all(c, "  line 40;\n", "  line 40 changed;\n");
  g.repo.write("a.c", c);
  g.repo.write("zeta.txt", "z\nz2\n");
  g.repo.write("\xC3\xA4lpha.txt", "a\na2\n");
  g.repo.write("bin.dat", std::string("\x00\x01\x02\x04", 4) + std::string(300, '\x7f'));
  g.repo.git({"mv", "moved.txt", "renamed.txt"});
  g.repo.write("renamed.txt", moved + "extra\n");
  g.repo.git({"add", "-A"});
}

// The full hash after `marker` in a command's output.
std::string pinned_diff_hash_after(const std::string& out, const std::string& marker) {
  std::size_t at = out.find(marker);
  if (at == std::string::npos) return "(no hash in: " + out + ")";
  return out.substr(at + marker.size(), 64);
}

}  // namespace

TEST(PinnedDiff, NoUserSettingChangesTheHash) {
  GateRepo g;
  g.install_hooks();
  pinned_diff_stage(g);
  const std::string home = g.repo.home().string();
  g.repo.write("../home/order", "zeta.txt\n*\n");
  g.repo.write("../home/attributes", "*.c diff=cpp\n*.txt -diff\n");
  // With a default configuration the hash is that of plain `git diff --staged`.
  const std::string plain = g.staged_diff();
  const std::string expected = g.staged_hash();
  ToolPath with(true), without(false);
  ASSERT_EQ(pinned_diff_hash_after(g.murvel({"check"}).out, "hash  "), expected);
  ASSERT_EQ(pinned_diff_hash_after(g.run({"bash", "scripts/murvel-attestation-check.sh"}, without).out, "hash: "),
            expected);

  struct Case {
    std::string key, value;                  // a setting of the user's global configuration, or
    std::map<std::string, std::string> env;  // a variable of the environment
    bool plain_differs;                      // plain `git diff --staged` shows it
  };
  const std::vector<Case> cases = {
      {"diff.noprefix", "true", {}, true},
      {"diff.mnemonicPrefix", "true", {}, true},
      {"diff.orderFile", home + "/order", {}, true},
      {"diff.renames", "false", {}, true},
      {"diff.renames", "copies", {}, false},
      {"diff.renameLimit", "1", {}, false},
      {"diff.context", "5", {}, true},
      {"diff.interHunkContext", "10", {}, true},
      {"diff.algorithm", "patience", {}, false},
      {"diff.algorithm", "histogram", {}, false},
      {"diff.algorithm", "minimal", {}, false},
      {"diff.indentHeuristic", "false", {}, false},
      {"diff.suppressBlankEmpty", "true", {}, true},
      {"diff.submodule", "log", {}, false},
      {"diff.ignoreSubmodules", "all", {}, false},
      {"diff.relative", "true", {}, false},
      {"diff.external", "/bin/true", {}, true},
      {"color.ui", "always", {}, false},
      {"core.quotePath", "false", {}, true},
      {"core.abbrev", "12", {}, true},
      {"core.bigFileThreshold", "10", {}, true},
      {"core.attributesFile", home + "/attributes", {}, true},
      {"", "", {{"GIT_DIFF_OPTS", "-u7"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key.empty() ? c.env.begin()->first : c.key + "=" + c.value);
    g.repo.write("../home/.gitconfig", "");
    if (!c.key.empty()) g.repo.git({"config", "--global", c.key, c.value});
    const std::string shown = g.run({"git", "diff", "--staged"}, with, c.env).out;
    if (c.plain_differs) {
      EXPECT_NE(shown, plain);
    }
    EXPECT_EQ(pinned_diff_hash_after(g.murvel({"check"}, c.env).out, "hash  "), expected);
    EXPECT_EQ(
        pinned_diff_hash_after(g.run({"bash", "scripts/murvel-attestation-check.sh"}, without, c.env).out, "hash: "),
        expected);
  }
}

// An attestation made where the user's configuration is hidden passes the
// user's own commit, through the installed hooks with and without murvel;
// and the post-commit step finds a commit made without the gate by its diff
// (git diff-tree, pinned alike).
TEST(PinnedDiff, AttestationMadeWithTheConfigurationHiddenPassesTheUsersCommit) {
  for (bool with_murvel : {true, false}) {
    SCOPED_TRACE(with_murvel ? "murvel on PATH" : "murvel absent");
    GateRepo g;
    g.install_hooks();
    pinned_diff_stage(g);
    g.repo.write("../home/order", "zeta.txt\n*\n");
    for (const auto& [key, value] :
         std::vector<std::pair<std::string, std::string>>{{"diff.noprefix", "true"},
                                                          {"diff.orderFile", (g.repo.home() / "order").string()},
                                                          {"core.quotePath", "false"},
                                                          {"diff.context", "5"}})
      g.repo.git({"config", "--global", key, value});
    const std::string hidden =
        pinned_diff_hash_after(g.murvel({"check"}, {{"GIT_CONFIG_GLOBAL", "/dev/null"}}).out, "hash  ");
    g.write_attestation(hidden);
    ToolPath path(with_murvel);
    auto commit = g.commit(path);
    EXPECT_EQ(commit.exit_code, 0) << commit.out << commit.err;
    EXPECT_NE((commit.out + commit.err).find("Attestation verified"), std::string::npos) << commit.out << commit.err;
    const std::string head = text::strip(g.head());
    EXPECT_TRUE(g.repo.exists(".murvel/.platform/attestations/" + head + ".yaml"));
  }
  // Without the gate's note: the archive is found by the commit's diff.
  GateRepo g;
  g.install_hooks();
  pinned_diff_stage(g);
  g.repo.git({"config", "--global", "diff.noprefix", "true"});
  g.repo.git({"config", "--global", "core.quotePath", "false"});
  g.write_attestation(pinned_diff_hash_after(g.murvel({"check"}, {{"GIT_CONFIG_GLOBAL", "/dev/null"}}).out, "hash  "));
  ToolPath path(true);
  auto commit = g.run({"git", "commit", "-q", "--no-verify", "-m", "ungated"}, path);
  EXPECT_EQ(commit.exit_code, 0) << commit.err;
  EXPECT_TRUE(g.repo.exists(".murvel/.platform/attestations/" + text::strip(g.head()) + ".yaml"))
      << commit.out << commit.err;
}

// Every place that tells how the hash is made gives the same command.
TEST(PinnedDiff, TheScriptAndTheHintsGiveTheSameCommand) {
  const std::string command(repository::STAGED_DIFF_COMMAND);
  std::string script = murvel::scripts::attestation_pre_commit_script();
  script = text::replace_all(script, " \\\n    ", " ");
  script = text::replace_all(script, "\\\n    ", " ");
  EXPECT_NE(script.find(command), std::string::npos);
  auto help = murvel::testing::run_murvel({"attest", "--help"});
  EXPECT_NE(help.out.find(command + " | sed 's/\\r$//' | shasum -a 256"), std::string::npos) << help.out;
}

// Both scripts' diffs carry the pins of murvel's own diff, option for option:
// the pre-commit hash and the post-commit match of a commit's diff are made
// the same way.
TEST(PinnedDiff, BothScriptDiffsCarryMurvelsPins) {
  auto body_of = [](const std::string& script, const std::string& function) {
    std::size_t at = script.find(function + "() {\n");
    if (at == std::string::npos) return std::string("(no " + function + ")");
    std::size_t end = script.find("\n}\n", at);
    std::string body = script.substr(at, end - at);
    body = body.substr(body.find("GIT_"));  // the git command line, after any local setup
    return text::replace_all(body, " \\\n    ", " ");
  };
  std::string pins, options;
  for (std::string_view pin : repository::DIFF_CONFIG_PINS) pins += " " + std::string(pin);
  for (std::string_view option : repository::PLAIN_DIFF_OPTIONS) options += " " + std::string(option);
  const std::string environment = std::string(repository::DIFF_ENVIRONMENT_PIN) + "= git";
  EXPECT_EQ(body_of(murvel::scripts::attestation_pre_commit_script(), "_staged_diff"),
            environment + pins + " diff --staged" + options);
  EXPECT_EQ(body_of(murvel::scripts::post_commit_upload_script(), "_pinned_diff"),
            environment + pins + " \"$_command\"" + options + " \"$@\"");
}

// A replace ref (`git replace HEAD <other>`) changes neither the script's
// hash of the staged diff nor its match of the commit's diff.
TEST(PinnedDiff, ReplaceRefsDoNotMoveTheScriptsHash) {
  GateRepo g;
  g.install_hooks();
  const std::string seed = text::strip(g.head());
  g.repo.write("a.txt", "one\n");
  g.repo.commit_all("one");
  g.stage("a.txt", "one\ntwo\n");
  const std::string expected = g.staged_hash();
  g.repo.git({"replace", text::strip(g.head()), seed});
  ASSERT_NE(g.staged_hash(), expected);  // plain git now diffs against the seed
  ToolPath without(false);
  EXPECT_EQ(pinned_diff_hash_after(g.run({"bash", "scripts/murvel-attestation-check.sh"}, without).out, "hash: "),
            expected);
  g.write_attestation(expected);
  auto commit = g.commit(without);
  EXPECT_EQ(commit.exit_code, 0) << commit.out << commit.err;
  const std::string head = text::strip(g.run({"git", "rev-parse", "HEAD"}, without).out);
  EXPECT_TRUE(g.repo.exists(".murvel/.platform/attestations/" + head + ".yaml")) << commit.out << commit.err;
}
