// The commit road through real git: the installed hook scripts and
// `murvel check` / `murvel attest` must agree on every verdict.
#include "murvel/hooks/scripts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include "commands/gate_fixtures.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/sha256.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/foundations/file_lock.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/hooks/installer.hpp"

using murvel::Value;
using murvel::testing::GateRepo;
using murvel::testing::TempDir;
using murvel::testing::ToolPath;
namespace stdfs = std::filesystem;

namespace {

// A plain substring search: the needle may start in the middle of a line, and where callers pass
// `out + err` the order and source of the two streams do not matter.
bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// Kept relative to the repository root, because it is handed to `g.repo` and also joined as
// `g.root() / attestation_path()`; an absolute path would replace the root in that join.
std::string attestation_path() { return ".murvel/.commit-attestation.yaml"; }

// The hash of HEAD's own diff, a root commit's against the empty tree: what
// an attestation of HEAD attests.
std::string head_diff_hash(const GateRepo& g) {
  // The diff always starts from the one fixed tree, so the result is HEAD's own diff only while
  // HEAD has no parent. The tests that use it call it before they make any commit. The options
  // keep an external diff program, textconv filters and colours out of the hashed text.
  return murvel::repository::staged_diff_digest(g.repo.git(
      {"diff", "--no-ext-diff", "--no-textconv", "--no-color", "4b825dc642cb6eb9a060e54bf8d69288fbee4904", "HEAD"}));
}

}  // namespace

// Both "installed" and "not installed" set-ups run each scenario.
class CommitRoad : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter only chooses the PATH that the commit's hooks see. Calls through `g.murvel` are
  // made in both set-ups, so each scenario compares murvel's own verdict with that of the hooks.
  bool with_murvel() const { return GetParam(); }
};

// The generator supplies the last part of the test name, as in
// Murvel/CommitRoad.RefusesAStaleHash/absent. gtest needs these suffixes to be unique and free of
// spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Murvel, CommitRoad, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "installed" : "absent"; });

// One staged file and no attestation: the commit through the hooks and a direct `check` must both
// refuse and tell the user the same hash.
TEST_P(CommitRoad, RefusesACommitWithoutAttestation) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(with_murvel());
  g.stage("src/a.txt", "one\n");
  // Remembered so that the test can tell a refused commit from one that was made and only reported
  // an error.
  std::string before = g.head();

  auto hook = g.commit(path);
  EXPECT_EQ(hook.exit_code, 1);
  EXPECT_TRUE(contains(hook.out + hook.err, "✦ murvel · attestation required")) << hook.out;
  // The hook writes the hash as `hash: ` and `check` writes it as `hash  `. Other tests cut the
  // hash out after exactly these markers, so a change of either spelling reaches further than this
  // test.
  EXPECT_TRUE(contains(hook.out + hook.err, "  hash: " + g.staged_hash())) << hook.out;
  EXPECT_EQ(g.head(), before);

  auto check = g.murvel({"check"});
  EXPECT_EQ(check.exit_code, 1);
  EXPECT_TRUE(contains(check.out, "attestation required"));
  EXPECT_TRUE(contains(check.out, "hash  " + g.staged_hash())) << check.out;
}

// The round trip: `attest` writes the file, `check` verifies it, and the hooks accept the commit
// and, without murvel, archive it. Each step uses what the step before left behind.
TEST_P(CommitRoad, AcceptsWhatAttestWrote) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(with_murvel());
  g.stage("src/a.txt", "one\n");
  // All fields are given except the session id. A missing recommended field is only a warning, so
  // the command must end with 0 and still name agent_session_id on the error stream.
  auto written = g.murvel({"attest",
                           "--staged-diff-hash",
                           g.staged_hash(),
                           "--model",
                           "test-model",
                           "--summary",
                           "Adds a.",
                           "--agent",
                           "claude-code",
                           "--provider",
                           "anthropic",
                           "--agent-id",
                           "a-1",
                           "--task-type",
                           "feature",
                           "--provenance",
                           R"({"type": "ad-hoc"})",
                           "--rules",
                           R"({"checked": true})",
                           "--arch-changes",
                           R"({"tech_stack": {"changed": false}, "architecture": {"changed": false},
                               "data_model": {"changed": false}, "data_flows": {"changed": false},
                               "rules": {"changed": false}, "capabilities": {"changed": false},
                               "surface_area": {"changed": false}, "external_services": {"changed": false}})"});
  ASSERT_EQ(written.exit_code, 0) << written.err;
  EXPECT_TRUE(contains(written.err, "Recommended field missing or empty: agent_session_id"));
  std::string text = g.repo.read(attestation_path());
  // The file must open and close with a `---` line of its own, the same shape that the printed
  // example attestation has.
  EXPECT_TRUE(murvel::text::starts_with(text, "---\n"));
  EXPECT_TRUE(murvel::text::ends_with(text, "\n---\n"));

  auto check = g.murvel({"check"});
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  // The staged hash is read again here, before the commit. Once the commit is made the index
  // equals HEAD, and the staged diff with its hash is a different one.
  EXPECT_TRUE(contains(check.out, "Attestation verified · " + g.staged_hash().substr(0, 8))) << check.out;

  auto hook = g.commit(path);
  EXPECT_EQ(hook.exit_code, 0) << hook.out << hook.err;
  EXPECT_TRUE(contains(hook.out + hook.err, "[murvel] Attestation verified"));
  if (!with_murvel()) {
    // The offline post-commit path archives the attestation under the commit.
    std::string head = murvel::text::strip(g.head());
    EXPECT_TRUE(g.repo.exists(".murvel/.platform/attestations/" + head + ".yaml"));
    EXPECT_FALSE(g.repo.exists(attestation_path()));
    std::string log = g.repo.read(".murvel/.platform/log.jsonl");
    // The whole file is parsed as one JSON document, which expects the log to hold just the line
    // of this commit.
    Value line = murvel::json::parse(log);
    EXPECT_EQ(line.get("commit")->as_str(), head);
    EXPECT_EQ(line.get("agent")->as_str(), "claude-code");
    EXPECT_EQ(line.get("summary")->as_str(), "");
    EXPECT_EQ(line.get("synced")->as_bool(), false);
  }
}

// The attestation is made for "one" and the file is then staged again as "two", so the attested
// hash is well formed but belongs to an earlier staged diff.
TEST_P(CommitRoad, RefusesAStaleHash) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(with_murvel());
  g.stage("src/a.txt", "one\n");
  // Taken before the second `stage`, since `staged_hash` follows the index and would give the new
  // hash afterwards.
  std::string old_hash = g.staged_hash();
  g.write_attestation(old_hash);
  g.stage("src/a.txt", "two\n");

  auto hook = g.commit(path);
  EXPECT_EQ(hook.exit_code, 1);
  EXPECT_TRUE(contains(hook.out + hook.err, "[murvel] Attestation stale — staged changes differ from attested hash"));
  // "Expected" is the hash in the attestation, not that of the staged changes; `check` shows the
  // latter as "current". Both are cut to 16 characters followed by dots.
  EXPECT_TRUE(contains(hook.out + hook.err, "  Expected: " + old_hash.substr(0, 16) + "..."));

  auto check = g.murvel({"check"});
  EXPECT_EQ(check.exit_code, 1);
  EXPECT_TRUE(contains(check.out, "attestation stale"));
  EXPECT_TRUE(contains(check.out, "expected  " + old_hash.substr(0, 16) + "..."));
  EXPECT_TRUE(contains(check.out, "current   " + g.staged_hash().substr(0, 16) + "..."));
}

// A skip runs in two steps: the gate leaves a marker file, and the post-commit step turns it into
// a log line with the commit's hash and removes it.
TEST_P(CommitRoad, SkipIsRecordedAndConsumedAfterTheCommit) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(with_murvel());
  g.stage("src/a.txt", "one\n");
  // A hash that matches nothing shows two things at once: the skip passes without looking at the
  // attestation, and the post-commit step does not archive an attestation that is not for this
  // commit.
  g.write_attestation("not-the-hash");  // stays where it is

  auto hook = g.commit(path, {{"SKIP_ATTESTATION", "1"}});
  ASSERT_EQ(hook.exit_code, 0) << hook.out << hook.err;
  // The hook reports the skip on the error stream, while `check` below prints the same words on
  // its output and puts a separate warning on the error stream.
  EXPECT_TRUE(contains(hook.err, "[murvel] Attestation skipped (SKIP_ATTESTATION=1)"));
  EXPECT_FALSE(g.repo.exists(".murvel/.skip-marker"));
  EXPECT_TRUE(g.repo.exists(attestation_path()));
  Value line = murvel::json::parse(g.repo.read(".murvel/.platform/log.jsonl"));
  EXPECT_EQ(line.get("event")->as_str(), "attestation_skipped");
  // The hash of the new commit exists only once the commit is made, which is why the line is
  // written after it and not by the gate.
  EXPECT_EQ(line.get("commit")->as_str(), murvel::text::strip(g.head()));
  EXPECT_EQ(line.get("synced")->as_bool(), false);

  // `check` leaves the marker for the post-commit step; "true" is no skip.
  auto check = g.murvel({"check"}, {{"SKIP_ATTESTATION", "1"}});
  EXPECT_EQ(check.exit_code, 0);
  EXPECT_TRUE(contains(check.out, "Attestation skipped (SKIP_ATTESTATION=1)"));
  EXPECT_TRUE(contains(check.err, "Attestation governance bypassed via SKIP_ATTESTATION=1"));
  // No commit follows this `check`, so no post-commit step has run and the marker must still be
  // there.
  EXPECT_TRUE(g.repo.exists(".murvel/.skip-marker"));
  // The attestation with the wrong hash is still in place, so once the value "true" is not taken
  // as a skip the ordinary check refuses with 1.
  EXPECT_EQ(g.murvel({"check"}, {{"SKIP_ATTESTATION", "true"}}).exit_code, 1);
}

// Hashing drops one CR directly before a line end and keeps every other CR. The test builds the
// two likely wrong hashes, from the raw diff and from the diff without any CR, and both roads must
// refuse them.
TEST_P(CommitRoad, CrLfAndLoneCrGiveTheSameVerdict) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(with_murvel());
  // With autocrlf on, git could turn CR LF into LF while staging, and the diff would no longer
  // hold the bytes under test.
  g.repo.git({"config", "core.autocrlf", "false"});
  // The hint in `attest --help` uses `sed 's/\r$//'`. By that rule `first\r\n` becomes `first\n`,
  // the CR inside the second line stays, and `third\r\r\n` becomes `third\r\n`, losing one CR of
  // two.
  g.stage("src/dos.txt", "first\r\nsecond\rstill second\r\nthird\r\r\n");
  std::string raw = g.staged_diff();
  ASSERT_TRUE(contains(raw, "\r\n"));
  std::string normalised = g.staged_hash();
  std::string unnormalised = murvel::sha256::hex(raw);
  std::string all_cr_removed = murvel::sha256::hex(murvel::text::replace_all(raw, "\r", ""));
  // Guards for the loop below: were two of the three hashes equal, refusing the "wrong" one would
  // say nothing about how line ends are treated.
  ASSERT_NE(normalised, unnormalised);
  ASSERT_NE(normalised, all_cr_removed);

  // A refused commit leaves the index as it was, so the same staged diff serves both wrong hashes
  // and then the right one.
  for (const std::string& wrong : {unnormalised, all_cr_removed}) {
    g.write_attestation(wrong);
    EXPECT_EQ(g.murvel({"check"}).exit_code, 1);
    EXPECT_EQ(g.commit(path).exit_code, 1);
  }
  // The right hash comes last because the commit it allows ends the scenario: after it nothing is
  // staged any more.
  g.write_attestation(normalised);
  EXPECT_EQ(g.murvel({"check"}).exit_code, 0);
  auto hook = g.commit(path);
  EXPECT_EQ(hook.exit_code, 0) << hook.out << hook.err;
}

// git ends its own diff output with a line end (an external diff program,
// which need not, is never run), but the hashers do not rely on it: a staged
// diff that ends in a lone CR, here from a git wrapper on the PATH (for every
// pinned diff: the script's staged diff and the gate's diff of HEAD against
// the tree it wrote), keeps
// that CR in the hash, in murvel and in the script's shell steps alike.
TEST_P(CommitRoad, ACarriageReturnEndingTheDiffIsKept) {
  // The scenario swaps git itself for a wrapper, so that a diff without a final line end reaches
  // both hashers.
  GateRepo g;
  g.install_hooks();
  ToolPath path(with_murvel());
  // Must stay byte for byte what the wrapper's printf prints below; the attested hash is computed
  // from this copy.
  const std::string raw = "changed src/a.txt\r\n\r\r\nend\r";
  // The real git is taken out of the tool folder first, so that the name is free for the wrapper.
  path.remove("git");
  // The wrapper answers a call that carries `--no-ext-diff` with the fixed text and passes the
  // rest on. The spaces around `$*` let the option match as a whole word in first or last place
  // too. The real git is called by the path that `which` found, since a bare `git` would find the
  // wrapper again and never end.
  path.add_script(
      "git",
      "case \" $* \" in *\" --no-ext-diff \"*) printf 'changed src/a.txt\\r\\n\\r\\r\\nend\\r'; exit 0 ;; esac\n"
      "exec " +
          *murvel::process::which("git") + " \"$@\"\n");
  g.stage("src/a.txt", "one\n");
  // Computed from the text and not through `staged_hash`, because the hash must be that of the
  // wrapper's diff and not of the file really staged.
  g.write_attestation(murvel::repository::staged_diff_digest(raw));
  // A reader that adds a final line end turns `end\r` into `end\r\n`, and the CR is then dropped
  // as part of the line end. The two digests must differ for the test to notice this.
  ASSERT_NE(murvel::repository::staged_diff_digest(raw), murvel::repository::staged_diff_digest(raw + "\n"));

  // The wrapper must also be the git that murvel starts, so this call gets the tool folder as its
  // PATH.
  EXPECT_EQ(g.murvel({"check"}, {{"PATH", path.str()}}).exit_code, 0);
  auto hook = g.run({"bash", "scripts/murvel-attestation-check.sh"}, path);
  EXPECT_EQ(hook.exit_code, 0) << hook.out << hook.err;
  EXPECT_TRUE(contains(hook.out, "[murvel] Attestation verified")) << hook.out;

  // The same through shasum where sha256sum is not installed.
  path.remove("sha256sum");
  hook = g.run({"bash", "scripts/murvel-attestation-check.sh"}, path);
  EXPECT_EQ(hook.exit_code, 0) << hook.out << hook.err;
  // A shell that fails to find a command names it on the error stream, so this catches a script
  // that tries sha256sum before turning to shasum.
  EXPECT_EQ(hook.err.find("sha256sum"), std::string::npos) << hook.err;
}

// Without a configuration murvel stays out of the way: no output, no refusal, and no marker even
// when a skip is asked for.
TEST_P(CommitRoad, UnconfiguredRepositoryIsNotGated) {
  GateRepo g(false);
  g.install_hooks();
  ToolPath path(with_murvel());
  g.stage("src/a.txt", "one\n");
  auto check = g.murvel({"check"}, {{"SKIP_ATTESTATION", "1"}});
  EXPECT_EQ(check.exit_code, 0);
  EXPECT_EQ(check.out + check.err, "");
  EXPECT_FALSE(g.repo.exists(".murvel/.skip-marker"));
  EXPECT_EQ(g.commit(path).exit_code, 0);
}

// With murvel on the PATH the pre-commit script hands its gate to one murvel
// process; a murvel that does not know that mode (an older version) hands it
// back to the shell steps. Both must print the same lines on the same streams
// and give the same exit code; without murvel the shell steps alone decide.
TEST(CommitRoadScript, MurvelModeAndShellStepsGiveTheSameGate) {
  struct Case {
    std::string name;
    // Runs after the hooks are installed and src/a.txt is staged, so it may hash the staged diff
    // or replace files that the installation wrote.
    std::function<void(GateRepo&)> setup;
    std::map<std::string, std::string> env;
    // Expected from the murvel that knows the hook mode and from the older one alike.
    int exit_code;
    // Differs from the code above where only the attestation's content is at fault: the shell
    // steps alone compare the hash and pass with 0, while murvel also checks the fields and
    // refuses with 1.
    int exit_code_without_murvel;
    std::string shown;            // a line the output must hold
    bool handed_back = false;     // murvel could not decide: the shell steps ran
    bool script_differs = false;  // the script is not this build's own
    // The shell steps say "verified" before murvel's field step refuses what
    // the gate in one process refuses at once.
    bool shell_differs = false;
  };
  // The search text stops before the closing quote, so only the number is exchanged and the quote
  // in the script still closes `"0.0.1"`.
  const std::string old_script =
      murvel::text::replace_all(murvel::scripts::attestation_pre_commit_script(),
                                std::string("MURVEL_HOOK_VERSION=\"") + MURVEL_VERSION, "MURVEL_HOOK_VERSION=\"0.0.1");
  const std::vector<Case> cases = {
      {"no attestation", [](GateRepo&) {}, {}, 1, 1, "  ✦ murvel · attestation required"},
      {"missing hash key",
       [](GateRepo& g) { g.repo.write(attestation_path(), "summary: x\n"); },
       {},
       1,
       1,
       "  missing key: staged_diff_hash"},
      {"stale",
       [](GateRepo& g) {
         // The order makes the case: attest "one" first, then stage "two".
         g.write_attestation(g.staged_hash());
         g.stage("src/a.txt", "two\n");
       },
       {},
       1,
       1,
       "  Expected: "},
      {"a hash given in part, with the dots copied",
       [](GateRepo& g) { g.write_attestation(g.staged_hash().substr(0, 16) + "..."); },
       {},
       1,
       1,
       "  The attested hash is only the first 16 of the current hash's 64 characters: attest the whole hash."},
      {"a commit that stages its own files",
       [](GateRepo& g) { stdfs::copy_file(g.root() / ".git/index", g.root() / ".git/next-index-1.lock"); },
       {{"GIT_INDEX_FILE", ".git/next-index-1.lock"}},
       1,
       1,
       "  Note  ✧ this commit stages its own files (git commit -a, --include, --only or paths), which murvel "
       "attest cannot see"},
      {"control characters in a stale hash",
       [](GateRepo& g) { g.repo.write(attestation_path(), "diff_hash: \"ab\x1b[2Jcd\ttab\x7f\"\n"); },
       {},
       1,
       1,
       "  Expected: ab[2Jcd\ttab..."},
      {"verified",
       [](GateRepo& g) { g.write_attestation(g.staged_hash()); },
       {},
       0,
       0,
       "[murvel] Attestation verified"},
      {"CR LF attestation with a quoted hash",
       [](GateRepo& g) {
         // The hash is right and must be read despite the quotes and the CR, which is why the
         // shell steps alone give 0. The refusal comes from the missing `rules` field only.
         g.repo.write(attestation_path(), "---\r\nstaged_diff_hash: '" + g.staged_hash() + "'\r\nagent_model: m\r\n");
       },
       {},
       1,
       0,
       "  ✘ Missing required field: rules (must be a mapping with checked: true)"},
      {"invalid fields",
       [](GateRepo& g) {
         // The missing `rules` is an error and the missing `timestamp` a warning. With murvel both
         // are reported and the commit is refused; without it the matching hash is enough.
         g.repo.write(attestation_path(), "staged_diff_hash: " + g.staged_hash() + "\nagent_model: m\nsummary: s\n");
       },
       {},
       1,
       0,
       "[murvel] Warning: Recommended field missing or empty: timestamp"},
      {"invalid fields, validation off",
       [](GateRepo& g) {
         // The same incomplete attestation as in the case before, so MURVEL_NO_VERIFY is the only
         // cause of the different verdict.
         g.repo.write(attestation_path(), "staged_diff_hash: " + g.staged_hash() + "\nagent_model: m\nsummary: s\n");
       },
       {{"MURVEL_NO_VERIFY", "1"}},
       0,
       0,
       "[murvel] Attestation verified"},
      {"unparsable attestation",
       [](GateRepo& g) { g.repo.write(attestation_path(), "diff_hash: " + g.staged_hash() + "\n: [\n"); },
       {},
       1,
       0,
       "  ✦ murvel · attestation unreadable",
       false,
       false,
       true},
      {"version mismatch",
       [&](GateRepo& g) {
         // Only the working copy of the script changes. It is not staged, so the staged diff and
         // its hash stay the same.
         g.repo.write("scripts/murvel-attestation-check.sh", old_script);
         g.write_attestation(g.staged_hash());
       },
       {},
       0,
       0,
       std::string("[murvel] Hook script is v0.0.1 but murvel v") + MURVEL_VERSION +
           " is installed. Run 'murvel setup' to update hooks.",
       false,
       true},
      {"stale context",
       [](GateRepo& g) {
         // 49 hours are two whole days and one hour, shown as "2 day(s)". No limit is set in the
         // file, so the default one applies.
         g.repo.write(".murvel/.platform/config.yaml",
                      "project_id: 42\ncache:\n  last_synced: '" + murvel::testing::iso_hours_ago(49) + "'\n");
         g.write_attestation(g.staged_hash());
       },
       {},
       0,
       0,
       "[murvel] Warning: Project context is 2 day(s) old. Run 'murvel sync' to refresh."},
      {"legacy configuration only",
       [](GateRepo& g) {
         // The older configuration file alone must still switch the gate on. With no configuration
         // at all the same staged change would pass, as the "not configured" case of the next test
         // shows.
         stdfs::remove(g.root() / ".murvel/.platform/config.yaml");
         g.repo.write(".murvel/config.yaml", "project_name: demo\n");
       },
       {},
       1,
       1,
       "  ✦ murvel · attestation required"},
      // murvel cannot read the attestation: the shell steps decide, and
      // never read it either.
      {"attestation is a directory",
       [](GateRepo& g) { g.repo.write(attestation_path() + "/x", ""); },
       {},
       1,
       1,
       "  ✦ murvel · attestation unreadable",
       true},
  };

  // murvel on the PATH, noting each time it is started.
  TempDir notes;
  // The recording murvel adds a line with its arguments for each start, so the number of lines is
  // the number of starts.
  const stdfs::path started = notes / "started";
  // Three PATHs: a murvel that records its starts, one that does not know the two hook options,
  // and none. All begin without murvel so that the first two can add their own variant.
  ToolPath with(false), older(false), without(false);
  with.add_recording_murvel(started);
  older.add_murvel_without({"--hook-pre-commit", "--git-hook"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GateRepo g;
    g.install_hooks();
    g.stage("src/a.txt", "one\n");
    // Four runs of the gate follow in the same repository. None of them makes a commit, so each
    // sees the staged diff and attestation that this set-up left.
    c.setup(g);
    const std::vector<std::string> hook{"bash", "scripts/murvel-attestation-check.sh"};
    // Cleared so that the record counts the next run only. The older murvel does not write to it,
    // and so the file can be read after both runs.
    stdfs::remove(started);
    auto mode = g.run(hook, with, c.env);
    auto shell = g.run(hook, older, c.env);
    std::vector<std::string> runs = murvel::text::splitlines(murvel::testing::read_file(started));
    // The checks below use `runs[0]`, so an empty record must end the test here.
    ASSERT_FALSE(runs.empty());
    EXPECT_TRUE(murvel::text::starts_with(runs[0], "check --hook-pre-commit ")) << runs[0];
    // One start means that murvel decided alone. When it hands the gate back, the shell steps
    // start murvel again and the record grows.
    EXPECT_EQ(runs.size() > 1, c.handed_back) << runs.size();
    EXPECT_EQ(mode.exit_code, c.exit_code) << mode.out << mode.err;
    EXPECT_TRUE(contains(mode.out + mode.err, c.shown)) << mode.out << mode.err;
    if (!c.shell_differs) {
      // The streams are compared one by one and in full, so a line that moves from output to error
      // stream also counts as a difference.
      EXPECT_EQ(mode.out, shell.out);
      EXPECT_EQ(mode.err, shell.err);
    } else {
      // Here the shell steps have already printed "verified" before the fields are refused. Full
      // equality cannot hold, and only the shared line is checked.
      EXPECT_TRUE(contains(shell.out + shell.err, c.shown)) << shell.out << shell.err;
    }
    EXPECT_EQ(mode.exit_code, shell.exit_code);
    auto bare = g.run(hook, without, c.env);
    EXPECT_EQ(bare.exit_code, c.exit_code_without_murvel) << bare.out << bare.err;

    // The git hook asks murvel first, with no bash in between; a script that
    // is not this build's own runs as the hook always did.
    stdfs::remove(started);
    auto via_hook = g.run({"sh", ".git/hooks/pre-commit"}, with, c.env);
    runs = murvel::text::splitlines(murvel::testing::read_file(started));
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs[0], "check --git-hook scripts/murvel-attestation-check.sh");
    // A script that is not this build's own has to run itself, and it starts murvel a second time.
    // That is one more cause for a second start than in the direct run of the script above.
    EXPECT_EQ(runs.size() > 1, c.handed_back || c.script_differs) << runs.size();
    EXPECT_EQ(via_hook.out, mode.out);
    EXPECT_EQ(via_hook.err, mode.err);
    EXPECT_EQ(via_hook.exit_code, mode.exit_code);
  }
}

// What the pre-commit hook's own call to murvel leaves to the script, and
// what it does itself. Each case lists the murvel runs, in order.
TEST(CommitRoadScript, HookBlockCallsMurvelFirstAndHandsTheRestToTheScript) {
  // The full argument line of the hook's own call, which each case expects to be the first start.
  const std::string direct = "check --git-hook scripts/murvel-attestation-check.sh";
  struct Case {
    std::string name;
    std::function<void(GateRepo&)> setup;
    std::map<std::string, std::string> env;
    // The number of starts must match as well as the prefixes, so an unwanted extra start of
    // murvel fails the case.
    std::vector<std::string> runs;  // prefixes of the murvel runs, in order
    int exit_code;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"verified",
       [](GateRepo& g) { g.write_attestation(g.staged_hash()); },
       {},
       {direct},
       0,
       "[murvel] Attestation verified"},
      {"refused", [](GateRepo&) {}, {}, {direct}, 1, "  ✦ murvel · attestation required"},
      {"not configured",
       [](GateRepo& g) { stdfs::remove(g.root() / ".murvel/.platform/config.yaml"); },
       {},
       {direct},
       0,
       ""},
      // The script records the skip (murvel is not started again by it).
      {"skipped",
       [](GateRepo&) {},
       {{"SKIP_ATTESTATION", "1"}},
       {direct},
       0,
       "[murvel] Attestation skipped (SKIP_ATTESTATION=1)"},
      {"script edited by hand",
       [](GateRepo& g) {
         // One added comment line changes nothing in what the script does, yet the file is no
         // longer this build's own. The hook's call therefore leaves the gate to the script, which
         // makes the second call.
         g.repo.write("scripts/murvel-attestation-check.sh",
                      murvel::scripts::attestation_pre_commit_script() + "# local tweak\n");
         g.write_attestation(g.staged_hash());
       },
       {},
       {direct, "check --hook-pre-commit "},
       0,
       "[murvel] Attestation verified"},
  };
  TempDir notes;
  const stdfs::path started = notes / "started";
  ToolPath with(false);
  with.add_recording_murvel(started);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GateRepo g;
    g.install_hooks();
    g.stage("src/a.txt", "one\n");
    c.setup(g);
    stdfs::remove(started);
    auto r = g.run({"sh", ".git/hooks/pre-commit"}, with, c.env);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_TRUE(contains(r.out + r.err, c.shown)) << r.out << r.err;
    // The record does not exist if murvel was never started. An empty list then makes the count
    // below fail with a clear message.
    std::vector<std::string> runs = stdfs::exists(started)
                                        ? murvel::text::splitlines(murvel::testing::read_file(started))
                                        : std::vector<std::string>{};
    // Checked first because the loop below uses the index of `runs` for `c.runs` as well.
    ASSERT_EQ(runs.size(), c.runs.size()) << murvel::text::join(runs, " | ");
    for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_TRUE(murvel::text::starts_with(runs[i], c.runs[i])) << runs[i];
    // The hook is run without a commit, so no post-commit step takes the marker away: it must
    // remain after a skip and must not appear in the other cases.
    EXPECT_EQ(g.repo.exists(".murvel/.skip-marker"), c.env.count("SKIP_ATTESTATION") > 0);
  }
}

// After a commit, murvel's post-commit mode and the shell steps (with an older
// murvel) print the same outcome; with nothing to hand off, murvel is not
// started at all.
TEST(CommitRoadScript, PostCommitModeAndShellStepsAgree) {
  ToolPath with(true), older(false);
  // Without `--git-hook` the older murvel also leaves the gate before the commit to the script, so
  // that loop turn uses the shell steps on both sides of the commit.
  older.add_murvel_without({"--hook-post-commit", "--git-hook"});
  std::vector<std::string> outs;
  for (const ToolPath* path : {&with, &older}) {
    GateRepo g;
    g.install_hooks();
    g.stage("src/a.txt", "one\n");
    g.write_attestation(g.staged_hash());
    auto commit = g.commit(*path);
    ASSERT_EQ(commit.exit_code, 0) << commit.out << commit.err;
    EXPECT_FALSE(g.repo.exists(attestation_path()));
    std::string head = murvel::text::strip(g.head());
    EXPECT_TRUE(g.repo.exists(".murvel/.platform/attestations/" + head + ".yaml"));
    // The older murvel rejects the unknown option; that attempt is a normal part of handing back
    // and must not show up in the user's terminal.
    EXPECT_FALSE(contains(commit.err, "No such option")) << commit.err;
    // The two repositories can have different commit hashes, so the short hash in the message is
    // masked before the outputs are compared.
    outs.push_back(murvel::text::replace_all(commit.out + commit.err, head.substr(0, 12), "<commit>"));

    // A skipped commit: one log line, the marker consumed.
    g.stage("src/b.txt", "two\n");
    auto skipped = g.commit(*path, {{"SKIP_ATTESTATION", "1"}});
    ASSERT_EQ(skipped.exit_code, 0) << skipped.err;
    EXPECT_FALSE(g.repo.exists(".murvel/.skip-marker"));
    std::vector<std::string> lines = murvel::text::splitlines(g.repo.read(".murvel/.platform/log.jsonl"));
    // The first line belongs to the attested commit, the second to the skipped one. The check also
    // protects the access to `lines[1]`.
    ASSERT_EQ(lines.size(), 2u);
    Value line = murvel::json::parse(lines[1]);
    EXPECT_EQ(line.get("event")->as_str(), "attestation_skipped");
    EXPECT_EQ(line.get("commit")->as_str(), murvel::text::strip(g.head()));
    EXPECT_EQ(line.get("branch")->as_str(), murvel::text::strip(g.repo.git({"rev-parse", "--abbrev-ref", "HEAD"})));
    EXPECT_EQ(line.get("synced")->as_bool(), false);
    // The length of a UTC time to the second, such as 2026-01-01T00:00:00Z: ten characters of
    // date, the T, eight of time and the Z.
    EXPECT_EQ(line.get("timestamp")->as_str().size(), 20u);
  }
  // The loop filled the list in the order of the paths: first the murvel with the hook mode, then
  // the older one. A failed ASSERT in the loop leaves the test, so both entries exist here.
  EXPECT_EQ(outs[0], outs[1]);
  EXPECT_TRUE(contains(outs[0], "[murvel] Attestation saved locally (local mode).")) << outs[0];

  GateRepo g;
  g.install_hooks();
  ToolPath recording(false);
  recording.add_script("murvel", "echo started > \"" + (g.root() / "murvel-started").string() + "\"\n");
  // The repository has neither an attestation nor a skip marker, so there is nothing to archive or
  // log and the script must stay silent.
  auto r = g.run({"bash", "scripts/murvel-post-commit-upload.sh"}, recording);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_FALSE(g.repo.exists("murvel-started"));
}

// The attestation has the right hash but lacks `rules`. Whether it passes depends only on who
// checks it and whether field validation is on.
TEST(CommitRoadScript, FieldValidationNeedsTheBinaryAndHonoursNoVerify) {
  GateRepo g;
  g.install_hooks();
  g.stage("src/a.txt", "one\n");
  g.repo.write(attestation_path(), "staged_diff_hash: '" + g.staged_hash() + "'\nagent_model: m\nsummary: s\n");

  ToolPath with(true), without(false);
  auto refused = g.commit(with);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(contains(refused.out + refused.err, "✦ murvel · attestation fields invalid")) << refused.out;
  EXPECT_TRUE(
      contains(refused.out + refused.err, "  ✘ Missing required field: rules (must be a mapping with checked: true)"));
  EXPECT_TRUE(contains(refused.err, "[murvel] Warning: Recommended field missing or empty: timestamp"));
  EXPECT_EQ(g.murvel({"check"}).exit_code, 1);
  // The option does for a direct `check` what the MURVEL_NO_VERIFY variable does for the script
  // below.
  EXPECT_EQ(g.murvel({"check", "--no-verify"}).exit_code, 0);

  // The hash alone gates when validation is switched off or murvel is absent.
  EXPECT_EQ(g.run({"bash", "scripts/murvel-attestation-check.sh"}, with, {{"MURVEL_NO_VERIFY", "1"}}).exit_code, 0);
  EXPECT_EQ(g.run({"bash", "scripts/murvel-attestation-check.sh"}, without).exit_code, 0);
}

TEST(CommitRoadScript, HashLineRules) {
  GateRepo g;
  g.install_hooks();
  ToolPath without(false);
  g.stage("src/a.txt", "one\n");
  // One hash serves all cases: rewriting the attestation in the working tree stages nothing, so
  // the staged diff stays the same.
  std::string h = g.staged_hash();
  struct Case {
    std::string attestation;
    int exit_code;
  };
  // The shell reader works on lines and is not a YAML parser. It accepts both key names, one pair
  // of quotes and a CR at the end, but a trailing `# comment` counts as part of the value, so the
  // hash no longer matches.
  for (const Case& c : {
           Case{"diff_hash: " + h + "\n", 0},
           Case{"staged_diff_hash: \"" + h + "\"\n", 0},
           Case{"staged_diff_hash: '" + h + "'\r\nsummary: x\r\n", 0},
           Case{"staged_diff_hash: " + h + "  # comment\n", 1},
           Case{"summary: x\n", 1},
           Case{"staged_diff_hash:\n", 1},
       }) {
    g.repo.write(attestation_path(), c.attestation);
    auto r = g.run({"bash", "scripts/murvel-attestation-check.sh"}, without);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.attestation << r.out;
  }
  g.repo.write(attestation_path(), "summary: x\n");
  EXPECT_TRUE(
      contains(g.run({"bash", "scripts/murvel-attestation-check.sh"}, without).out, "  missing key: staged_diff_hash"));
}

// The warning must never turn into a refusal: the attestation is valid in every round, and only
// the age of the context changes.
TEST(CommitRoadScript, StaleContextWarningThroughTheBinary) {
  GateRepo g;
  g.install_hooks();
  ToolPath with(true);
  g.stage("src/a.txt", "one\n");
  g.write_attestation(g.staged_hash());
  // The age as check says it: whole days from a day on, else whole hours.
  for (auto [hours, limit, age] : std::vector<std::tuple<int, std::string, std::string>>{
           {30, "", "1 day(s)"}, {49, "", "2 day(s)"}, {20, "", ""}, {3, "  stale_after_hours: 1\n", "3 hour(s)"}}) {
    // `limit` is appended under `cache:` and needs its two leading spaces. 30 hours give 1 day and
    // 49 give 2. 20 hours are within the default limit, and 3 hours are past the limit of 1 and
    // shown as hours.
    g.repo.write(".murvel/.platform/config.yaml",
                 "project_id: 42\ncache:\n  last_synced: '" + murvel::testing::iso_hours_ago(hours) + "'\n" + limit);
    auto r = g.run({"bash", "scripts/murvel-attestation-check.sh"}, with);
    EXPECT_EQ(r.exit_code, 0);
    std::string warning = "[murvel] Warning: Project context is " + age + " old. Run 'murvel sync' to refresh.";
    // Tests both directions at once: the warning must be there when an age is expected and missing
    // when none is.
    EXPECT_EQ(contains(r.err, warning), !age.empty()) << hours << r.err;
    // With no age the text built above is one that murvel would not print, so its absence proves
    // little. The search for "Project context" catches a warning with any age.
    if (age.empty()) {
      EXPECT_FALSE(contains(r.err, "Project context"));
    }
  }
}

TEST(CommitRoadScript, VersionStampAndMismatchWarning) {
  std::string script = murvel::scripts::attestation_pre_commit_script();
  // The template's placeholder must be filled in, or the comparison of versions would report every
  // installed script as outdated.
  EXPECT_FALSE(contains(script, "__MURVEL_VERSION__"));
  EXPECT_TRUE(contains(script, std::string("MURVEL_HOOK_VERSION=\"") + MURVEL_VERSION + "\""));
  EXPECT_TRUE(murvel::text::starts_with(script, "#!/usr/bin/env bash\nset -euo pipefail\n"));
  EXPECT_TRUE(murvel::text::starts_with(murvel::scripts::post_commit_upload_script(),
                                        "#!/usr/bin/env bash\nset -euo pipefail\n"));

  GateRepo g;
  g.install_hooks();
  // The pattern leaves out the closing quote, which stays in place behind the new number.
  std::string old = murvel::text::replace_all(script, std::string("MURVEL_HOOK_VERSION=\"") + MURVEL_VERSION,
                                              "MURVEL_HOOK_VERSION=\"0.0.1");
  g.repo.write("scripts/murvel-attestation-check.sh", old);
  g.stage("src/a.txt", "one\n");
  g.write_attestation(g.staged_hash());
  auto r = g.run({"bash", "scripts/murvel-attestation-check.sh"}, ToolPath(true));
  // Another version is only reported, on the error stream; the matching hash still decides the
  // gate.
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(contains(r.err, std::string("[murvel] Hook script is v0.0.1 but murvel v") + MURVEL_VERSION +
                                  " is installed. Run 'murvel setup' to update hooks."))
      << r.err;
}

// When the post-commit step runs the commit already exists, so a failure must not end the script
// with an error. Whatever could not be stored has to stay where the next run can find it.
TEST(CommitRoadScript, PostCommitEndsWithZeroEvenWhenItsStepsFail) {
  GateRepo g;
  g.install_hooks();
  ToolPath without(false);
  // The hash must be that of HEAD's diff. Otherwise the script would not take the attestation as
  // belonging to this commit and would never reach the archive step.
  g.write_attestation(head_diff_hash(g));
  // The archive directory cannot be created: a plain file stands in its way.
  g.repo.write(".murvel/.platform/attestations", "not a directory");
  auto r = g.run({"bash", "scripts/murvel-post-commit-upload.sh"}, without);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(g.repo.exists(attestation_path()));  // not lost
  // The log line is written although the archive step failed: the two records do not depend on
  // each other.
  EXPECT_TRUE(contains(g.repo.read(".murvel/.platform/log.jsonl"), "\"summary\":\"\""));

  // A skip whose log line cannot be written keeps its marker for next time.
  GateRepo h;
  h.install_hooks();
  h.repo.write(".murvel/.skip-marker", "");
  h.repo.write(".murvel/.platform/log.jsonl/blocker", "");  // log.jsonl is a directory
  auto s = h.run({"bash", "scripts/murvel-post-commit-upload.sh"}, without);
  EXPECT_EQ(s.exit_code, 0);
  EXPECT_TRUE(h.repo.exists(".murvel/.skip-marker"));
}

// Whether the commit was gated, as the post-commit script reads the hooks
// when murvel is not on the PATH and as murvel does
// (installer::ungated_commit_line): the two must agree, lefthook's hooks
// running murvel's gate from lefthook.yml (at commit-msg) included.
TEST(CommitRoadScript, ScriptAndMurvelAgreeOnWhetherTheGateRan) {
  // A lefthook configuration with the user's own command only. It is both the starting point of
  // each case and, written back later, a file without murvel's gate.
  const std::string user = "pre-commit:\n  commands:\n    lint:\n      run: make lint\n";
  auto lefthook_hook = [](const GateRepo& g, const std::string& hook) {
    // The file only has to look like a hook that lefthook wrote. lefthook itself is not needed,
    // since the test runs the post-commit script directly and never makes a commit through these
    // hooks.
    g.repo.write(".git/hooks/" + hook, "#!/bin/sh\nlefthook run \"" + hook + "\" \"$@\"\n");
    ::chmod((g.root() / ".git/hooks" / hook).c_str(), 0755);
  };
  // Overwrites the hooks that the installation left, the pre-commit hook with murvel's block
  // included. After this the gate can only be reached through lefthook.yml.
  auto lefthook_wrote_its_hooks = [&](const GateRepo& g) {
    for (const char* hook : {"pre-commit", "commit-msg", "post-commit"}) lefthook_hook(g, hook);
  };
  struct Case {
    const char* name;
    // Runs after the installation and changes one part of the chain from git hook to lefthook.yml
    // to murvel's gate.
    std::function<void(const GateRepo&)> arrange;
    bool gated;
  };
  const std::vector<Case> cases = {
      {"murvel's block in the pre-commit hook", [](const GateRepo&) {}, true},
      {"lefthook's hooks, murvel's gate at commit-msg in lefthook.yml", lefthook_wrote_its_hooks, true},
      {"lefthook's commit-msg hook missing",
       [&](const GateRepo& g) {
         lefthook_wrote_its_hooks(g);
         stdfs::remove(g.root() / ".git/hooks/commit-msg");
       },
       false},
      {"lefthook's commit-msg hook not executable",
       [&](const GateRepo& g) {
         // git ignores a hook that is not executable, so a file with the right content still means
         // that the gate did not run.
         lefthook_wrote_its_hooks(g);
         ::chmod((g.root() / ".git/hooks/commit-msg").c_str(), 0644);
       },
       false},
      {"another tool's commit-msg hook",
       [&](const GateRepo& g) {
         lefthook_wrote_its_hooks(g);
         g.repo.write(".git/hooks/commit-msg", "#!/bin/sh\necho other\n");
       },
       false},
      {"lefthook.yml without murvel's gate",
       [&](const GateRepo& g) {
         // Puts back the file as it was before the installation, while lefthook's hooks stay in
         // place.
         lefthook_wrote_its_hooks(g);
         g.repo.write("lefthook.yml", user);
       },
       false},
      {"an older murvel's gate at pre-commit",
       [&](const GateRepo& g) {
         // The added lines are indented so that `~murvel` becomes a second command beside `lint`,
         // under pre-commit. A gate in that place does not count; the accepted case has it at
         // commit-msg.
         lefthook_wrote_its_hooks(g);
         g.repo.write("lefthook.yml",
                      user + "    \"~murvel\":\n      run: |\n        murvel check --git-hook \"$_murvel_script\"\n");
       },
       false},
      {"another tool's pre-commit hook, no lefthook",
       [](const GateRepo& g) { g.repo.write(".git/hooks/pre-commit", "#!/bin/sh\necho other\n"); }, false},
  };
  ToolPath without(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GateRepo g;
    // Written before the installation, which then finds a repository that uses lefthook and adds
    // murvel's gate to this file.
    g.repo.write("lefthook.yml", user);
    g.install_hooks();
    c.arrange(g);
    auto r = g.run({"bash", "scripts/murvel-post-commit-upload.sh"}, without);
    // Only the fixed start of the message is searched for; the rest of the line is free to change.
    const bool script_says = contains(r.err, "[murvel] Commit not gated");
    EXPECT_EQ(script_says, !c.gated) << r.err;
    EXPECT_EQ(murvel::installer::ungated_commit_line(g.root()).has_value(), !c.gated);
  }
}

TEST(CommitRoadScript, JsonEscapingOfTheOfflineLogLine) {
  GateRepo g;
  g.install_hooks();
  ToolPath without(false);
  // git allows double quotes in a branch name, and they would end the JSON string early if the
  // script did not escape them.
  g.repo.git({"checkout", "-q", "-b", "feat/\"quoted\""});
  // The agent is `a\b`, a tab and `c`; in YAML's single quotes the backslash stands for itself.
  // Both characters need an escape in JSON. The hash is HEAD's, so that the script treats the
  // attestation as this commit's.
  g.repo.write(attestation_path(), "staged_diff_hash: " + head_diff_hash(g) +
                                       "\ntimestamp: \"2026-01-01T00:00:00Z\"\nagent_model: m\nagent: 'a\\b\tc'\n");
  g.repo.write(".murvel/.platform/log.jsonl", "{\"commit\":\"old\"}");  // no final line end
  auto r = g.run({"bash", "scripts/murvel-post-commit-upload.sh"}, without);
  ASSERT_EQ(r.exit_code, 0);
  std::vector<std::string> lines = murvel::text::splitlines(g.repo.read(".murvel/.platform/log.jsonl"));
  // The old entry had no line end. Were the new one simply appended, both would share one line and
  // this count would be 1.
  ASSERT_EQ(lines.size(), 2u);
  Value line = murvel::json::parse(lines[1]);
  EXPECT_EQ(line.get("branch")->as_str(), "feat/\"quoted\"");
  EXPECT_EQ(line.get("agent")->as_str(), "a\\b\tc");
  // The time comes from the attestation with its quotes removed, not from the clock.
  EXPECT_EQ(line.get("timestamp")->as_str(), "2026-01-01T00:00:00Z");
}

// The offline log line waits for the log's lock, which murvel holds while an
// upload rewrites the log.
TEST(CommitRoadScript, OfflineLogLineWaitsForTheLogLock) {
  // The script's shell steps can only wait for the lock through the flock program, so without it
  // there is nothing to test.
  if (!murvel::process::which("flock")) GTEST_SKIP() << "flock not installed";
  GateRepo g;
  g.install_hooks();
  ToolPath without(false);
  g.write_attestation(head_diff_hash(g));
  const stdfs::path log = g.repo.root() / ".murvel/.platform/log.jsonl";
  murvel::process::Result r;
  {
    // An optional, so that the lock can be released at a chosen moment and not only at the end of
    // the block.
    std::optional<murvel::file_lock::Locked> held;
    held.emplace(log);
    ASSERT_TRUE(held->acquired());
    // The thread writes `r`, which the test reads only after `join`. From here until the join the
    // checks are EXPECT and not ASSERT: leaving the function with a running thread would end the
    // whole test program.
    std::thread hook([&] { r = g.run({"bash", "scripts/murvel-post-commit-upload.sh"}, without); });
    // The script archives the attestation, then blocks on the lock.
    EXPECT_TRUE(murvel::testing::wait_until(
        [&] { return murvel::testing::lock_waited_for(murvel::file_lock::lock_path(log)); }));
    // The attestation is already gone, which shows that the script got past the archive step and
    // is held up at the log, not earlier.
    EXPECT_FALSE(g.repo.exists(attestation_path()));
    EXPECT_FALSE(stdfs::exists(log));  // nothing written while the lock is held
    // Must come before `join`: the script waits for this lock, and the join waits for the script.
    held.reset();
    hook.join();
  }
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(contains(g.repo.read(".murvel/.platform/log.jsonl"), "\"summary\":\"\""));
}

// Without murvel the scripts keep murvel's rules for its side files: a link
// or a FIFO where a file belongs is refused, named, never opened (so nothing
// blocks) and nothing outside the repository is created or changed.
TEST(CommitRoadScript, ScriptsRefuseLinksAndSpecialFiles) {
  struct Case {
    std::string name;
    // Puts the link or FIFO in place after the hooks are installed and the file is staged;
    // `outside` is a folder beyond the repository that must stay as the plant leaves it.
    std::function<void(GateRepo&, const stdfs::path& outside)> plant;
    bool skip;          // committed with SKIP_ATTESTATION=1
    std::string shown;  // what the commit says
    // A failed record does not stop a skipped commit, so those cases are true. An attestation that
    // may not be read stops the commit at the gate.
    bool committed;
  };
  auto fifo = [](const stdfs::path& p) {
    stdfs::create_directories(p.parent_path());
    // ASSERT works here because the lambda returns nothing, but it leaves only the lambda and not
    // the test that called it.
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  };
  // Used both to place the obstacle and to build the expected message, which names the path
  // relative to the repository.
  const std::string log = ".murvel/.platform/log.jsonl";
  const std::vector<Case> cases = {
      {"lock is a FIFO", [&](GateRepo& g, const stdfs::path&) { fifo(g.root() / (log + ".lock")); }, true,
       "[murvel] Nothing recorded for this commit: " + log +
           ".lock is not a regular file (a FIFO, socket, device or folder) — remove it or move it aside",
       true},
      {"lock links outside",
       [&](GateRepo& g, const stdfs::path& outside) {
         stdfs::create_directories(g.root() / ".murvel/.platform");
         stdfs::create_symlink(outside / "lock", g.root() / (log + ".lock"));
       },
       true, "[murvel] Nothing recorded for this commit: " + log + ".lock is a symbolic link", true},
      {"platform folder links outside",
       [&](GateRepo& g, const stdfs::path& outside) {
         // `remove` deletes a folder only when it is empty, so the configuration has to go first.
         stdfs::remove(g.root() / ".murvel/.platform/config.yaml");
         stdfs::remove(g.root() / ".murvel/.platform");
         // The configuration is put where the link leads, so it can still be found through
         // `.murvel/.platform` and the link itself is what the message is about.
         murvel::testing::write_file(outside / "config.yaml", "project_name: demo\n");
         stdfs::create_symlink(outside, g.root() / ".murvel/.platform");
       },
       true, "[murvel] Nothing recorded for this commit: .murvel/.platform is a symbolic link", true},
      {"attestation is a FIFO", [&](GateRepo& g, const stdfs::path&) { fifo(g.root() / attestation_path()); }, false,
       "  Refusing to read .murvel/.commit-attestation.yaml: it is not a regular file", false},
      {"attestation links outside",
       [&](GateRepo& g, const stdfs::path& outside) {
         // The file behind the link holds the right hash. If the script followed the link the
         // commit would pass, so the refusal can only come from the link.
         murvel::testing::write_file(outside / "attestation.yaml", "staged_diff_hash: " + g.staged_hash() + "\n");
         stdfs::create_symlink(outside / "attestation.yaml", g.root() / attestation_path());
       },
       false, "  Refusing to read .murvel/.commit-attestation.yaml: it is a symbolic link", false},
  };
  // Every path outside with its bytes.
  auto listing = [](const stdfs::path& dir) {
    std::vector<std::string> out;
    // The walk does not follow links to folders, and other entries than regular files are listed
    // by path alone, so a FIFO is never opened here either.
    for (const auto& entry : stdfs::recursive_directory_iterator(dir))
      out.push_back(entry.path().string() + ":" +
                    (entry.is_regular_file() ? murvel::testing::read_file(entry.path()) : ""));
    // The order of a directory walk is not fixed; without sorting two equal folders could compare
    // as different.
    std::sort(out.begin(), out.end());
    return out;
  };
  ToolPath without(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GateRepo g;
    g.install_hooks();
    TempDir outside;
    g.stage("src/a.txt", "one\n");
    c.plant(g, outside.path());
    // Taken after `plant`, which itself writes outside in some cases. What changes from here on is
    // the work of the commit.
    const std::vector<std::string> before = listing(outside.path());
    auto r = g.run(
        {"git", "commit", "-q", "-m", "x"}, without,
        c.skip ? std::map<std::string, std::string>{{"SKIP_ATTESTATION", "1"}} : std::map<std::string, std::string>{});
    EXPECT_EQ(r.exit_code == 0, c.committed) << r.out << r.err;
    EXPECT_TRUE(contains(r.out + r.err, c.shown)) << r.out << r.err;
    // Compares paths and bytes, so a newly created lock or log file is found as well as a changed
    // one.
    EXPECT_EQ(listing(outside.path()), before);
  }
}
