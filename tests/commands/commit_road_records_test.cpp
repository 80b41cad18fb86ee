// Through real git and the installed hooks: every commit the gate lets
// through is filed under its own diff (amends and merge conclusions
// included), a commit the gate did not vouch for gets nothing and is told so,
// and nothing a planted side file says is filed with a ✓.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "commands/gate_fixtures.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/text.hpp"

using murvel::testing::archive_of;
using murvel::testing::GateRepo;
using murvel::testing::head_of;
using murvel::testing::lines_for;
using murvel::testing::TempDir;
using murvel::testing::ToolPath;
namespace stdfs = std::filesystem;
namespace text = murvel::text;

namespace {

const char* const kPending = ".murvel/.commit-attestation.yaml";
const char* const kCopies = ".git/murvel-attested.d";

bool has(const std::string& haystack, const std::string& needle) { return haystack.find(needle) != std::string::npos; }

// The diff a commit holds against its first parent, hashed as the gate does.
std::string commit_hash(const GateRepo& g, const std::string& commit) {
  return murvel::repository::staged_diff_digest(g.repo.git({"diff", commit + "^", commit}));
}

// The archive holds an attestation of the commit's own diff.
void expect_filed(const GateRepo& g, const std::string& commit) {
  ASSERT_TRUE(g.repo.exists(archive_of(commit))) << commit;
  EXPECT_TRUE(has(g.repo.read(archive_of(commit)), "staged_diff_hash: " + commit_hash(g, commit)));
  EXPECT_EQ(lines_for(g, commit), std::make_pair(1, 0));
}

void expect_unfiled(const GateRepo& g, const std::string& commit) {
  EXPECT_FALSE(g.repo.exists(archive_of(commit))) << commit;
  EXPECT_EQ(lines_for(g, commit).first - lines_for(g, commit).second, 0);
}

std::vector<std::string> copies(const GateRepo& g) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(g.root() / kCopies, ec)) out.push_back(e.path().filename().string());
  return out;
}

// Stages `rel` with `content` and attests it, with `summary`.
void stage_and_attest(const GateRepo& g, const std::string& rel, const std::string& content,
                      const std::string& summary = "a change") {
  g.stage(rel, content);
  g.write_attestation(g.staged_hash(), "", "note: " + summary + "\n");
}

// Stages, attests and commits `rel` through the hooks; the commit must pass.
void commit_attested(const GateRepo& g, const ToolPath& path, const std::string& rel, const std::string& content,
                     const std::string& summary = "a change") {
  stage_and_attest(g, rel, content, summary);
  auto commit = g.commit(path);
  ASSERT_EQ(commit.exit_code, 0) << commit.out << commit.err;
}

// The pre-commit hook's own script, run as git would before a commit.
murvel::process::Result run_gate(const GateRepo& g, const ToolPath& path) {
  return g.run({"bash", "scripts/murvel-attestation-check.sh"}, path);
}

}  // namespace

// An amend, and a commit that concludes a merge, pass the gate and are filed
// under the commit git made; the replaced commit's archive stays as it was. A
// skipped amend gets its skip line.
TEST(CommitRoadRecords, AmendsAndMergeConclusionsAreRecorded) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(true);
  ASSERT_NO_FATAL_FAILURE(commit_attested(g, path, "a.txt", "one\n"));
  const std::string first = head_of(g);
  expect_filed(g, first);
  const std::string first_archive = g.repo.read(archive_of(first));

  // The attestation of what is staged for the amend: the diff against the
  // commit it replaces.
  stage_and_attest(g, "b.txt", "two\n", "amended");
  auto amend = g.run({"git", "commit", "-q", "--amend", "-m", "amended"}, path);
  ASSERT_EQ(amend.exit_code, 0) << amend.out << amend.err;
  const std::string amended = head_of(g);
  EXPECT_TRUE(has(amend.out + amend.err, "Attestation verified")) << amend.out << amend.err;
  EXPECT_FALSE(has(amend.out + amend.err, "Nothing archived")) << amend.out << amend.err;
  ASSERT_TRUE(g.repo.exists(archive_of(amended)));
  EXPECT_TRUE(has(g.repo.read(archive_of(amended)), "note: amended"));
  EXPECT_EQ(lines_for(g, amended), std::make_pair(1, 0));
  EXPECT_EQ(g.repo.read(archive_of(first)), first_archive);
  EXPECT_FALSE(g.repo.exists(kPending));

  // A merge concluded by hand.
  const std::string base = head_of(g);
  g.repo.git({"checkout", "-q", "-b", "side"});
  g.stage("side.txt", "side\n");
  g.repo.git({"commit", "-q", "--no-verify", "-m", "side"});
  g.repo.git({"checkout", "-q", "-"});
  ASSERT_NO_FATAL_FAILURE(commit_attested(g, path, "main.txt", "main\n", "on main"));
  g.repo.git({"merge", "-q", "--no-ff", "--no-commit", "side"});
  g.write_attestation(g.staged_hash(), "", "note: merge\n");
  auto merge = g.run({"git", "commit", "-q", "-m", "merge side"}, path);
  ASSERT_EQ(merge.exit_code, 0) << merge.out << merge.err;
  const std::string merged = head_of(g);
  ASSERT_NE(merged, base);
  ASSERT_TRUE(g.repo.exists(archive_of(merged))) << merge.out << merge.err;
  EXPECT_TRUE(has(g.repo.read(archive_of(merged)), "note: merge"));
  EXPECT_EQ(lines_for(g, merged), std::make_pair(1, 0));

  // A skipped amend.
  g.stage("c.txt", "three\n");
  auto skip = g.run({"git", "commit", "-q", "--amend", "-m", "skipped"}, path, {{"SKIP_ATTESTATION", "1"}});
  ASSERT_EQ(skip.exit_code, 0) << skip.out << skip.err;
  EXPECT_EQ(lines_for(g, head_of(g)), std::make_pair(1, 1));
  EXPECT_FALSE(g.repo.exists(archive_of(head_of(g))));
}

// Copies the gate did not keep as they stand are never filed: one with no
// note of the gate's, one changed after the gate kept it. The user is told,
// and no commit is said to be saved.
TEST(CommitRoadRecords, PlantedOrEditedCopiesAreNotFiled) {
  for (const bool edited : {false, true}) {
    SCOPED_TRACE(edited ? "edited after the gate" : "planted");
    GateRepo g;
    g.install_hooks();
    ToolPath path(true);
    const std::string parent = head_of(g);
    g.stage("a.txt", "one\n");
    const std::string tree = text::strip(g.repo.git({"write-tree"}));
    if (edited) {
      // The gate keeps its copy; then the copy is changed before git commits.
      g.write_attestation(g.staged_hash());
      ASSERT_EQ(run_gate(g, path).exit_code, 0);
      for (const std::string& name : copies(g))
        if (text::ends_with(name, ".yaml"))
          g.repo.write(std::string(kCopies) + "/" + name,
                       text::replace_all(g.repo.read(std::string(kCopies) + "/" + name), "A test change.",
                                         "docs: typo fix only"));
      stdfs::remove(g.root() / kPending);
    } else {
      g.repo.write(std::string(kCopies) + "/" + parent + "-" + tree + ".yaml",
                   "staged_diff_hash: " + std::string(64, '0') + "\nsummary: 'docs: typo fix only'\n");
    }
    auto commit = g.run({"git", "commit", "-q", "--no-verify", "-m", "c"}, path);
    ASSERT_EQ(commit.exit_code, 0) << commit.err;
    const std::string out = commit.out + commit.err;
    expect_unfiled(g, head_of(g));
    EXPECT_TRUE(has(out, "is not filed under commit")) << out;
    EXPECT_TRUE(has(out, "No attestation saved for this commit")) << out;
    EXPECT_FALSE(has(out, "Attestation archived")) << out;
    EXPECT_FALSE(has(out, "saved locally")) << out;
  }
}

// A copy left unfiled for an earlier commit holds up no later one: a commit
// the gate kept no copy of is still filed from the pending file, and the
// pending file is never filed under the commit the copy claims.
TEST(CommitRoadRecords, ACopyLeftUnfiledHoldsUpNoLaterCommit) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(true);
  stage_and_attest(g, "a.txt", "one\n");
  ASSERT_EQ(run_gate(g, path).exit_code, 0);
  for (const std::string& name : copies(g))
    if (text::ends_with(name, ".yaml"))
      g.repo.write(std::string(kCopies) + "/" + name,
                   text::replace_all(g.repo.read(std::string(kCopies) + "/" + name), "A test change.", "edited"));
  auto claimed = g.run({"git", "commit", "-q", "--no-verify", "-m", "a"}, path);
  ASSERT_EQ(claimed.exit_code, 0) << claimed.err;
  const std::string first = head_of(g);
  expect_unfiled(g, first);
  EXPECT_TRUE(g.repo.exists(kPending));

  // The next commit, made past the gate, with its own attestation.
  stage_and_attest(g, "b.txt", "two\n", "later");
  auto later = g.run({"git", "commit", "-q", "--no-verify", "-m", "b"}, path);
  ASSERT_EQ(later.exit_code, 0) << later.err;
  const std::string out = later.out + later.err;
  expect_filed(g, head_of(g));
  EXPECT_TRUE(has(g.repo.read(archive_of(head_of(g))), "note: later"));
  EXPECT_TRUE(has(out, "is not filed under commit " + first.substr(0, 12))) << out;
  expect_unfiled(g, first);
}

// A copy left by a commit that never came (an empty message aborts it after
// the gate) makes no later commit "saved".
TEST(CommitRoadRecords, ACopyOfAnAbortedCommitSavesNothingLater) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(true);
  stage_and_attest(g, "a.txt", "one\n");
  auto aborted = g.run({"git", "commit", "-q", "-m", ""}, path);
  ASSERT_NE(aborted.exit_code, 0);
  ASSERT_FALSE(copies(g).empty());
  stdfs::remove(g.root() / kPending);
  g.stage("b.txt", "two\n");
  auto bypass = g.run({"git", "commit", "-q", "--no-verify", "-m", "b"}, path);
  ASSERT_EQ(bypass.exit_code, 0) << bypass.err;
  EXPECT_FALSE(has(bypass.out + bypass.err, "saved")) << bypass.out << bypass.err;
  expect_unfiled(g, head_of(g));
}

// A linked copies folder is neither written nor pruned through: the folder it
// names keeps every file, old ones included, and the gate says why it kept no
// copy. The commit is still filed from the pending file.
TEST(CommitRoadRecords, ALinkedCopiesFolderIsRefused) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(true);
  TempDir outside;
  murvel::testing::write_file(outside.path() / "thesis-draft.tex", "precious\n");
  const auto old = stdfs::file_time_type::clock::now() - std::chrono::hours(24 * 10);
  stdfs::last_write_time(outside.path() / "thesis-draft.tex", old);
  stdfs::create_directory_symlink(outside.path(), g.root() / kCopies);

  stage_and_attest(g, "a.txt", "one\n");
  auto commit = g.commit(path);
  ASSERT_EQ(commit.exit_code, 0) << commit.out << commit.err;
  EXPECT_TRUE(has(commit.out + commit.err, "murvel-attested.d is a symbolic link")) << commit.out << commit.err;
  EXPECT_EQ(murvel::testing::read_file(outside.path() / "thesis-draft.tex"), "precious\n");
  EXPECT_EQ(stdfs::last_write_time(outside.path() / "thesis-draft.tex"), old);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(outside.path())) ++entries;
  EXPECT_EQ(entries, 1u);
  expect_filed(g, head_of(g));
}

// A journal is trusted no further than an attestation: one naming a path, or
// a commit that has an archive already, writes nothing and replaces nothing.
TEST(CommitRoadRecords, AJournalNeverWritesOutsideNorReplacesAnArchive) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(true);
  ASSERT_NO_FATAL_FAILURE(commit_attested(g, path, "a.txt", "one\n"));
  const std::string first = head_of(g);
  const std::string archived = g.repo.read(archive_of(first));
  TempDir outside;
  const std::string escape = stdfs::relative(outside.path() / "pwned", g.root() / ".murvel/.platform/attestations");
  for (const std::string& name : {first, escape, std::string(40, 'a')}) {
    SCOPED_TRACE(name);
    murvel::Dict journal;
    journal.set("source_digest", murvel::Value(""));
    journal.set("commit", murvel::Value(name));
    journal.set("archive", murvel::Value("summary: planted\n"));
    journal.set("line", murvel::Value("{\"commit\": \"" + name + "\", \"summary\": \"planted\"}"));
    journal.set("prior_lines", murvel::Value(0LL));
    g.repo.write(".murvel/.platform/attestation-in-progress.json", murvel::json::spaced(murvel::Value(journal)));
    auto sync = g.murvel({"sync"});
    EXPECT_FALSE(has(sync.out, "✓ Attestation archived")) << sync.out << sync.err;
    EXPECT_EQ(g.repo.read(archive_of(first)), archived);
    EXPECT_FALSE(stdfs::exists(outside.path() / "pwned.yaml"));
    EXPECT_FALSE(g.repo.exists(".murvel/.platform/attestation-in-progress.json"));
    EXPECT_EQ(lines_for(g, name).first, name == first ? 1 : 0);
  }
  // Each journal is set aside whole, none over another.
  std::string aside;
  for (const auto& e : stdfs::directory_iterator(g.root() / ".murvel/.platform"))
    if (has(e.path().filename().string(), "attestation-in-progress.json.unreadable"))
      aside += murvel::testing::read_file(e.path());
  for (const std::string& name : {first, escape, std::string(40, 'a')}) EXPECT_TRUE(has(aside, name)) << name;
}

// A sync between a skip commit and its post-commit step (git still runs,
// its post-commit hook waits) files nothing under the skip commit, though
// the pending attestation attests the very diff; then the step logs the skip.
TEST(CommitRoadRecords, ASkipCommitNeverGetsAnAttestation) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(true);
  TempDir flags;
  const stdfs::path reached = flags.path() / "reached", go = flags.path() / "go";
  const stdfs::path hook = g.root() / text::strip(g.repo.git({"rev-parse", "--git-path", "hooks/post-commit"}));
  stdfs::rename(hook, flags.path() / "post-commit");
  // The step waits (bounded) until the test lets it run.
  murvel::testing::write_file(hook, "#!/bin/sh\n: > '" + reached.string() + "'\nn=0\nwhile [ ! -e '" + go.string() +
                                        "' ] && [ $n -lt 1200 ]; do sleep 0.1; n=$((n+1)); done\nexec '" +
                                        (flags.path() / "post-commit").string() + "'\n");
  stdfs::permissions(hook, stdfs::perms::owner_all);
  stage_and_attest(g, "a.txt", "one\n");
  murvel::process::Result skip;
  std::thread committing([&] { skip = g.commit(path, {{"SKIP_ATTESTATION", "1"}}); });
  for (int n = 0; n < 1200 && !stdfs::exists(reached); ++n) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const bool waited = stdfs::exists(reached);
  const std::string skipped = head_of(g);
  auto sync = g.murvel({"sync"});
  murvel::testing::write_file(go, "");
  committing.join();
  ASSERT_TRUE(waited) << "the post-commit hook never ran";
  ASSERT_EQ(skip.exit_code, 0) << skip.out << skip.err;
  EXPECT_TRUE(has(sync.out, "SKIP_ATTESTATION=1")) << sync.out << sync.err;
  EXPECT_FALSE(has(sync.out, "Attestation archived")) << sync.out;
  EXPECT_FALSE(g.repo.exists(archive_of(skipped)));
  EXPECT_EQ(lines_for(g, skipped), std::make_pair(1, 1));
}

// Skip marker lines that claim a commit already filed under its attestation
// (planted, or left by another version): one naming that commit, one of no
// git process, an older murvel's two lines. With murvel and with the scripts
// alone, the next commit's steps settle them and no skip line names that
// commit.
TEST(CommitRoadRecords, SkipMarkerLinesNeverMarkAFiledCommitSkipped) {
  for (const bool installed : {true, false}) {
    SCOPED_TRACE(installed ? "murvel on the PATH" : "the scripts alone");
    GateRepo g;
    g.install_hooks();
    ToolPath path(installed);
    commit_attested(g, path, "a.txt", "one\n");
    const std::string filed = head_of(g);
    expect_filed(g, filed);
    const std::string parent = text::strip(g.repo.git({"rev-parse", filed + "^"}));
    const std::string tree = text::strip(g.repo.git({"rev-parse", filed + "^{tree}"}));
    const std::string attempt = "head " + parent + " tree " + tree;
    int n = 0;
    for (const std::string& planted :
         {attempt + " git 1 1 commit " + filed + "\n", attempt + "\n", "head " + parent + "\ntree " + tree + "\n"}) {
      SCOPED_TRACE(planted);
      g.repo.write(".murvel/.skip-marker", planted);
      commit_attested(g, path, "b" + std::to_string(++n) + ".txt", "two\n");
      EXPECT_EQ(lines_for(g, filed), std::make_pair(1, 0));
      expect_filed(g, head_of(g));
      EXPECT_FALSE(g.repo.exists(".murvel/.skip-marker")) << g.repo.read(".murvel/.skip-marker");
    }
  }
}

// A pending attestation is filed only under a commit made after it: an older
// commit of the same diff never takes it, the commit it was written for does.
TEST(CommitRoadRecords, AnAttestationDescribesNoCommitMadeBeforeIt) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(true);
  const std::map<std::string, std::string> earlier = {{"GIT_COMMITTER_DATE", "2020-01-01T00:00:00Z"}};
  g.stage("x.txt", "x\n");
  ASSERT_EQ(g.run({"git", "commit", "-q", "--no-verify", "-m", "x"}, path, earlier).exit_code, 0);
  const std::string old = head_of(g);
  g.repo.git({"rm", "-q", "x.txt"});
  ASSERT_EQ(g.run({"git", "commit", "-q", "--no-verify", "-m", "rm x"}, path, earlier).exit_code, 0);
  stage_and_attest(g, "x.txt", "x\n");
  ASSERT_EQ(commit_hash(g, old), g.staged_hash());
  auto sync = g.murvel({"sync"});
  EXPECT_TRUE(has(sync.out, "Nothing archived")) << sync.out << sync.err;
  EXPECT_FALSE(g.repo.exists(archive_of(old)));
  auto commit = g.commit(path);
  ASSERT_EQ(commit.exit_code, 0) << commit.out << commit.err;
  expect_filed(g, head_of(g));
}

// Two gates on one index: each keeps its own copy. The commit both claim
// gets the last gate's, and the earlier copy is set aside, kept and never
// filed, with one line naming it. Notes an older version wrote say nothing
// of when their gate ran: then neither is filed, and the message names both.
TEST(CommitRoadRecords, TwoGatesOnOneIndexKeepTheirCopiesAndTheLastIsFiled) {
  for (const bool timed : {true, false}) {
    SCOPED_TRACE(timed ? "notes with the gate's time" : "notes of an older version");
    GateRepo g;
    g.install_hooks();
    ToolPath path(true);
    g.stage("a.txt", "one\n");
    g.write_attestation(g.staged_hash(), "", "note: session A\n");
    ASSERT_EQ(run_gate(g, path).exit_code, 0);
    g.write_attestation(g.staged_hash(), "", "note: session B\n");
    ASSERT_EQ(run_gate(g, path).exit_code, 0);
    int kept = 0;
    for (const std::string& name : copies(g)) {
      kept += text::ends_with(name, ".yaml");
      if (!timed && text::ends_with(name, ".note")) {
        const std::string rel = std::string(kCopies) + "/" + name;
        std::vector<std::string> lines = text::split(g.repo.read(rel), "\n");
        ASSERT_EQ(lines.size(), 4u) << g.repo.read(rel);
        g.repo.write(rel, lines[0] + "\n" + lines[1] + "\n");
      }
    }
    EXPECT_EQ(kept, 2);
    stdfs::remove(g.root() / kPending);
    auto commit = g.run({"git", "commit", "-q", "--no-verify", "-m", "both"}, path);
    ASSERT_EQ(commit.exit_code, 0) << commit.err;
    const std::string out = commit.out + commit.err;
    if (timed) {
      expect_filed(g, head_of(g));
      EXPECT_TRUE(has(g.repo.read(archive_of(head_of(g))), "note: session B"));
      std::vector<std::string> aside;
      for (const std::string& name : copies(g)) {
        EXPECT_TRUE(text::ends_with(name, ".set-aside")) << name;
        if (text::ends_with(name, ".yaml.set-aside")) aside.push_back(name);
      }
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_TRUE(has(g.repo.read(std::string(kCopies) + "/" + aside[0]), "note: session A"));
      EXPECT_TRUE(has(out, "set aside, never to be filed")) << out;
      EXPECT_TRUE(has(out, aside[0])) << out;
      EXPECT_TRUE(has(out, "[murvel] Attestation saved locally (local mode).")) << out;
      // Set aside, it is filed by no later sync, and waits for nothing.
      auto sync = g.murvel({"sync"});
      EXPECT_FALSE(has(sync.out + sync.err, "Attestation archived")) << sync.out << sync.err;
      EXPECT_FALSE(has(sync.out + sync.err, "Nothing archived")) << sync.out << sync.err;
      EXPECT_EQ(lines_for(g, head_of(g)), std::make_pair(1, 0));
      continue;
    }
    EXPECT_TRUE(has(out, "two gates let different attestations through")) << out;
    expect_unfiled(g, head_of(g));

    // What the message says to do files the one left.
    EXPECT_TRUE(has(out, "Remove each copy that is not this commit's")) << out;
    for (const std::string& name : copies(g)) {
      const std::string rel = std::string(kCopies) + "/" + name;
      if (text::ends_with(name, ".yaml") && has(g.repo.read(rel), "session A")) {
        stdfs::remove(g.root() / rel);
        stdfs::remove(g.root() / (rel + ".note"));
      }
    }
    auto sync = g.murvel({"sync"});
    ASSERT_EQ(sync.exit_code, 0) << sync.out << sync.err;
    expect_filed(g, head_of(g));
    EXPECT_TRUE(has(g.repo.read(archive_of(head_of(g))), "note: session B"));
  }
}

// B's gate passed for b.txt; A staged a.txt too and attested both before git
// wrote the commit: the commit holds a tree no gate saw and takes no
// attestation, with one readable message.
TEST(CommitRoadRecords, ACommitOfATreeNoGateSawGetsNone) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(true);
  stage_and_attest(g, "b.txt", "b\n", "session B");
  ASSERT_EQ(run_gate(g, path).exit_code, 0);
  stage_and_attest(g, "a.txt", "a\n", "session A");
  auto commit = g.run({"git", "commit", "-q", "--no-verify", "-m", "a and b"}, path);
  ASSERT_EQ(commit.exit_code, 0) << commit.err;
  const std::string out = commit.out + commit.err;
  expect_unfiled(g, head_of(g));
  EXPECT_TRUE(has(out, "not the tree")) << out;
  EXPECT_FALSE(has(out, "Attestation not archived")) << out;
  EXPECT_TRUE(has(g.repo.read(kPending), "note: session A"));
}

// Without murvel on the PATH the post-commit script files an amend and a
// merge's conclusion under the commit git made, as murvel does: each diff is
// the one the gate hashed (against the replaced commit, against the first
// parent).
TEST(CommitRoadRecords, TheScriptFilesAmendsAndMergeConclusions) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(false);
  ASSERT_NO_FATAL_FAILURE(commit_attested(g, path, "a.txt", "one\n"));
  ASSERT_TRUE(g.repo.exists(archive_of(head_of(g))));

  stage_and_attest(g, "b.txt", "two\n", "amended");
  auto amend = g.run({"git", "commit", "-q", "--amend", "-m", "amended"}, path);
  ASSERT_EQ(amend.exit_code, 0) << amend.out << amend.err;
  ASSERT_TRUE(g.repo.exists(archive_of(head_of(g)))) << amend.out << amend.err;
  EXPECT_TRUE(has(g.repo.read(archive_of(head_of(g))), "note: amended"));
  EXPECT_EQ(lines_for(g, head_of(g)), std::make_pair(1, 0));
  EXPECT_FALSE(g.repo.exists(kPending));

  // A conflicted merge, resolved and concluded with git commit.
  g.repo.git({"checkout", "-q", "-b", "side"});
  g.stage("c.txt", "side\n");
  g.repo.git({"commit", "-q", "--no-verify", "-m", "side"});
  g.repo.git({"checkout", "-q", "-"});
  g.stage("c.txt", "main\n");
  g.repo.git({"commit", "-q", "--no-verify", "-m", "main"});
  g.run({"git", "merge", "-q", "side"}, path);
  stage_and_attest(g, "c.txt", "both\n", "merge");
  auto merge = g.run({"git", "commit", "-q", "--no-edit"}, path);
  ASSERT_EQ(merge.exit_code, 0) << merge.out << merge.err;
  const std::string merged = head_of(g);
  ASSERT_EQ(text::split(text::strip(g.repo.git({"log", "-1", "--format=%P"})), " ").size(), 2u);
  ASSERT_TRUE(g.repo.exists(archive_of(merged))) << merge.out << merge.err;
  EXPECT_TRUE(has(g.repo.read(archive_of(merged)), "note: merge"));
  EXPECT_EQ(lines_for(g, merged), std::make_pair(1, 0));
  EXPECT_FALSE(has(merge.out + merge.err, "does not attest")) << merge.out << merge.err;
}

// In a linked worktree the gate keeps its note and copies in the worktree's
// own git folder, beside its HEAD and reflog: an amend there is filed under
// the amended commit as in the main checkout, and beside the main checkout's
// records (the worktree's configuration links the same project: none).
TEST(CommitRoadRecords, ALinkedWorktreeFilesItsAmends) {
  GateRepo g;
  g.install_hooks();
  g.repo.commit_all("murvel's scripts");
  ToolPath path(true);
  TempDir holder;
  const stdfs::path tree = holder.path() / "wt";
  g.repo.git({"worktree", "add", "-q", "-b", "wt", tree.string()});
  ASSERT_TRUE(stdfs::exists(tree / ".murvel/.platform/config.yaml"));
  auto run = [&](const std::vector<std::string>& argv) {
    murvel::process::Options options;
    options.pass_murvel_env = true;
    options.cwd = tree.string();
    options.timeout = murvel::testing::PROGRAM_BOUND;
    options.env_set.emplace_back("PATH", path.str());
    std::vector<std::string> args = argv;
    if (args[0] == "git") args[0] = *murvel::process::which("git");
    return murvel::process::run(args, options);
  };
  auto head = [&] { return text::strip(run({"git", "rev-parse", "HEAD"}).out); };
  // Stages `rel` in the worktree and attests what is staged there.
  auto stage_and_attest_there = [&](const std::string& rel, const std::string& summary) {
    murvel::testing::write_file(tree / rel, rel + "\n");
    ASSERT_EQ(run({"git", "add", rel}).exit_code, 0);
    g.write_attestation(murvel::repository::staged_diff_digest(run({"git", "diff", "--staged"}).out), "",
                        "note: " + summary + "\n");
    stdfs::rename(g.root() / kPending, tree / kPending);
  };
  auto log_lines = [&](const std::string& commit) {
    int n = 0;
    for (const std::string& line :
         text::splitlines(murvel::testing::read_file(g.root() / ".murvel/.platform/log.jsonl")))
      n += has(line, commit) ? 1 : 0;
    return n;
  };

  stage_and_attest_there("a.txt", "first");
  auto first = run({"git", "commit", "-q", "-m", "one"});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  ASSERT_TRUE(stdfs::exists(g.root() / archive_of(head()))) << first.out << first.err;

  stage_and_attest_there("b.txt", "amended");
  auto amend = run({"git", "commit", "-q", "--amend", "-m", "amended"});
  ASSERT_EQ(amend.exit_code, 0) << amend.out << amend.err;
  const std::string amended = head();
  EXPECT_FALSE(has(amend.out + amend.err, "Nothing archived")) << amend.out << amend.err;
  ASSERT_TRUE(stdfs::exists(g.root() / archive_of(amended))) << amend.out << amend.err;
  EXPECT_TRUE(has(murvel::testing::read_file(g.root() / archive_of(amended)), "note: amended"));
  EXPECT_EQ(log_lines(amended), 1);
  EXPECT_FALSE(stdfs::exists(tree / kPending));
  // Nothing of the worktree's gate in the main checkout's git folder.
  EXPECT_FALSE(stdfs::exists(g.root() / ".git/murvel-attested"));

  // The gate's copy alone, the pending file gone before the commit: the
  // post-commit step finds the copy in the worktree's folder.
  stage_and_attest_there("c.txt", "copy only");
  ASSERT_EQ(run({"bash", "scripts/murvel-attestation-check.sh"}).exit_code, 0);
  stdfs::remove(tree / kPending);
  auto bare = run({"git", "commit", "-q", "--no-verify", "-m", "three"});
  ASSERT_EQ(bare.exit_code, 0) << bare.out << bare.err;
  ASSERT_TRUE(stdfs::exists(g.root() / archive_of(head()))) << bare.out << bare.err;
  EXPECT_TRUE(has(murvel::testing::read_file(g.root() / archive_of(head())), "note: copy only"));
}
