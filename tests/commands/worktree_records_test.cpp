// A linked worktree governed by its main checkout's configuration files its
// commit records (archive, log line, the change's ledger segment) where that
// configuration lives: `git worktree remove` then loses none of them. What
// stays in the worktree is what is still in flight there.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/user_shell.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/sha256.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/file_lock.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/hooks/scripts.hpp"
#include "support/fake_cloud.hpp"
#include "support/testing.hpp"

namespace murvel {
namespace {

namespace stdfs = std::filesystem;
using testing::GitRepo;
using testing::read_file;
using testing::UserShell;
using testing::write_file;

bool records_has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// Lines of the log at `log` that name `commit`.
int lines_naming(const stdfs::path& log, const std::string& commit) {
  if (!stdfs::exists(log)) return 0;
  int n = 0;
  for (const std::string& line : text::splitlines(read_file(log))) n += records_has(line, commit) ? 1 : 0;
  return n;
}

// The folders of copies kept in the main checkout's git folder for its
// worktrees (murvel-attested.d/worktrees/<name>-<id>), by name.
std::vector<std::string> worktree_copy_folders(const stdfs::path& main) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator(main / ".git/murvel-attested.d/worktrees", ec))
    names.push_back(entry.path().filename().string());
  return names;
}

// A main checkout set up by `murvel setup hooks`, murvel's files committed,
// and a linked worktree of it that has no configuration of its own.
struct MainAndWorktree {
  GitRepo repo;
  UserShell sh;
  stdfs::path wt;

  // `elsewhere`: the folder to put the worktree in (the test's home by default);
  // `env`: variables every program run in either checkout gets.
  explicit MainAndWorktree(const std::optional<stdfs::path>& elsewhere = std::nullopt,
                           std::map<std::string, std::string> env = {})
      : sh(std::move(env)) {
    auto setup = sh.seed_with_hooks(repo);
    EXPECT_EQ(setup.exit_code, 0) << setup.out << setup.err;
    sh.git({"add", "-A"}, repo.root());
    EXPECT_EQ(sh.git({"commit", "-q", "-m", "murvel"}, repo.root(), {{"SKIP_ATTESTATION", "1"}}).exit_code, 0);
    wt = elsewhere.value_or(repo.home()) / "feature";
    EXPECT_EQ(sh.git({"worktree", "add", "-q", wt.string(), "-b", "feature"}, repo.root()).exit_code, 0);
    EXPECT_FALSE(stdfs::exists(wt / ".murvel/.platform/config.yaml"));
  }

  // Stages `file` in `cwd` and writes the attestation of what is staged,
  // naming the change `slug` when given.
  void attest(const stdfs::path& cwd, const std::string& file, const std::string& slug = "") const {
    write_file(cwd / file, file + "\n");
    sh.git({"add", file}, cwd);
    const std::string hash = repository::staged_diff_digest(sh.git({"diff", "--staged"}, cwd).out);
    std::string provenance = "provenance:\n  type: ad-hoc\n";
    if (!slug.empty())
      provenance = "provenance:\n  type: spec\n  ref: " + slug + "\n  murvel_change_specs: [" + slug + "]\n";
    write_file(cwd / ".murvel/.commit-attestation.yaml",
               "staged_diff_hash: " + hash +
                   "\ntimestamp: \"2026-02-11T12:00:00Z\"\nagent_model: m\nagent: claude-code\n"
                   "agent_provider: anthropic\nagent_id: a\nagent_session_id: s\n" +
                   provenance +
                   "task_type: feature\nrules:\n  checked: true\nchanges:\n"
                   "  architecture: {changed: false}\n  data_model: {changed: false}\n"
                   "  data_flows: {changed: false}\n  rules: {changed: false}\n"
                   "  capabilities: {changed: false}\n  surface_area: {changed: false}\n"
                   "  external_services: {changed: false}\n  tech_stack: {changed: false}\n"
                   "summary: " +
                   file + "\n");
  }
};

TEST(WorktreeRecords, RemovingALinkedWorktreeKeepsEveryRecordItFiled) {
  MainAndWorktree f;
  const stdfs::path& main = f.repo.root();
  const stdfs::path log = paths::log_jsonl(main);

  // A change in flight in the worktree, then its commit there.
  auto marked = f.sh.murvel({"ledger", "mark", "spec-approved", "--slug", "add-thing"}, f.wt);
  ASSERT_EQ(marked.exit_code, 0) << marked.out << marked.err;
  ASSERT_TRUE(stdfs::exists(paths::ledger_jsonl(f.wt, "add-thing")));
  f.attest(f.wt, "feature.txt", "add-thing");
  auto commit = f.sh.git({"commit", "-q", "-m", "feature"}, f.wt);
  ASSERT_EQ(commit.exit_code, 0) << commit.out << commit.err;
  const std::string filed = text::strip(f.sh.head(f.wt));
  EXPECT_TRUE(records_has(commit.out + commit.err, "[murvel] Attestation saved locally (local mode).")) << commit.err;

  // Filed beside the main checkout's configuration, nothing of it in the worktree.
  EXPECT_TRUE(stdfs::exists(paths::archived_attestation(main, filed)));
  const std::string segment = read_file(paths::archived_ledger(main, filed));
  EXPECT_TRUE(records_has(segment, "\"spec-approved\"") && records_has(segment, "\"sealed\"")) << segment;
  EXPECT_EQ(lines_naming(log, filed), 1);
  EXPECT_FALSE(stdfs::exists(paths::attestations_dir(f.wt)));
  EXPECT_FALSE(stdfs::exists(paths::log_jsonl(f.wt)));
  EXPECT_FALSE(stdfs::exists(paths::ledger_jsonl(f.wt, "add-thing")));
  EXPECT_FALSE(stdfs::exists(f.wt / ".murvel/.commit-attestation.yaml"));
  // A session start in the worktree counts the lines waiting in that log.
  auto start = f.sh.murvel({"sync", "--session-start"}, f.wt);
  EXPECT_TRUE(records_has(start.out + start.err, "attestation(s) pending upload")) << start.out << start.err;

  // The main checkout's own commit goes into the same log, once.
  f.attest(main, "main.txt");
  auto own = f.sh.git({"commit", "-q", "-m", "main"}, main);
  ASSERT_EQ(own.exit_code, 0) << own.out << own.err;
  const std::string mains = text::strip(f.sh.head(main));
  EXPECT_EQ(lines_naming(log, mains), 1);
  EXPECT_EQ(lines_naming(log, filed), 1);

  auto removed = f.sh.git({"worktree", "remove", f.wt.string()}, main);
  ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
  ASSERT_FALSE(stdfs::exists(f.wt));
  EXPECT_TRUE(stdfs::exists(paths::archived_attestation(main, filed)));
  EXPECT_EQ(read_file(paths::archived_ledger(main, filed)), segment);
  EXPECT_EQ(lines_naming(log, filed), 1);
}

// The example attestation murvel writes again in every checkout stays out of
// `git status` there (it is not committed: setup's commit above takes what
// `git add -A` finds), so a plain `git worktree remove` goes through after an
// attested commit and a sync in the worktree; a fresh clone's sync writes it
// out of sight as well.
TEST(WorktreeRecords, APlainWorktreeRemoveIsNotRefusedForMurvelsExample) {
  MainAndWorktree f;
  const stdfs::path& main = f.repo.root();
  const std::string example = paths::example_attestation({}).string();
  EXPECT_EQ(f.sh.git({"ls-files", "--", example}, main).out, "");

  f.attest(f.wt, "feature.txt");
  auto commit = f.sh.git({"commit", "-q", "-m", "feature"}, f.wt);
  ASSERT_EQ(commit.exit_code, 0) << commit.out << commit.err;
  auto sync = f.sh.murvel({"sync"}, f.wt);
  ASSERT_EQ(sync.exit_code, 0) << sync.out << sync.err;
  ASSERT_TRUE(stdfs::exists(f.wt / example));
  for (const stdfs::path& checkout : {f.wt, main})
    EXPECT_EQ(f.sh.git({"status", "--porcelain", "--untracked-files=all"}, checkout).out, "") << checkout;

  auto removed = f.sh.git({"worktree", "remove", f.wt.string()}, main);
  EXPECT_EQ(removed.exit_code, 0) << removed.out << removed.err;
  EXPECT_FALSE(stdfs::exists(f.wt));

  // One exclude line, however many runs wrote the example.
  int lines = 0;
  for (const std::string& line : text::splitlines(read_file(main / ".git/info/exclude")))
    lines += line == scripts::example_exclude_line() ? 1 : 0;
  EXPECT_EQ(lines, 1);
  EXPECT_EQ(scripts::example_exclude_line(), "/.murvel/example-attestation.yaml");

  const stdfs::path clone = f.repo.home() / "clone";
  ASSERT_EQ(f.sh.git({"clone", "-q", main.string(), clone.string()}, f.repo.home()).exit_code, 0);
  auto fresh = f.sh.murvel({"sync"}, clone);
  EXPECT_EQ(fresh.exit_code, 0) << fresh.out << fresh.err;
  EXPECT_TRUE(stdfs::exists(clone / example));
  EXPECT_EQ(f.sh.git({"status", "--porcelain", "--untracked-files=all"}, clone).out, "");
}

// A worktree on another file system than its main checkout (a tmpfs): the
// change's ledger is copied into the archive whole, then removed.
TEST(WorktreeRecords, AWorktreeOnAnotherFileSystemMovesItsChangeIntoTheArchive) {
  char name[] = "/dev/shm/murvel-wt-XXXXXX";
  if (!::mkdtemp(name)) GTEST_SKIP() << "no /dev/shm to hold a worktree";
  struct Gone {
    stdfs::path path;
    ~Gone() {
      std::error_code ec;
      stdfs::remove_all(path, ec);
    }
  } gone{name};
  MainAndWorktree f(gone.path);
  struct stat here {
  }, there{};
  if (::stat(f.repo.root().c_str(), &here) != 0 || ::stat(name, &there) != 0 || here.st_dev == there.st_dev)
    GTEST_SKIP() << "/dev/shm is on the same file system";
  ASSERT_EQ(f.sh.murvel({"ledger", "mark", "spec-approved", "--slug", "add-thing"}, f.wt).exit_code, 0);
  const std::string live = read_file(paths::ledger_jsonl(f.wt, "add-thing"));
  f.attest(f.wt, "feature.txt", "add-thing");
  auto commit = f.sh.git({"commit", "-q", "-m", "feature"}, f.wt);
  ASSERT_EQ(commit.exit_code, 0) << commit.out << commit.err;
  const std::string filed = text::strip(f.sh.head(f.wt));
  const std::string segment = read_file(paths::archived_ledger(f.repo.root(), filed));
  EXPECT_EQ(segment.rfind(live, 0), 0u) << segment;  // the live records, then the seal
  EXPECT_TRUE(records_has(segment, "\"sealed\"")) << segment;
  EXPECT_FALSE(stdfs::exists(paths::ledger_jsonl(f.wt, "add-thing")));
}

// A sync of the worktree stopped halfway leaves its journal with the
// records; the next sync, in whichever checkout, finishes it once: the
// worktree's own files when it is still there, the records alone when it
// was removed meanwhile.
TEST(WorktreeRecords, AnInterruptedWorktreeSyncIsFinishedFromTheMainCheckout) {
  for (const bool remove_first : {false, true}) {
    SCOPED_TRACE(remove_first ? "worktree removed first" : "worktree still there");
    MainAndWorktree f;
    const stdfs::path& main = f.repo.root();
    ASSERT_EQ(f.sh.murvel({"ledger", "mark", "spec-approved", "--slug", "add-thing"}, f.wt).exit_code, 0);
    f.attest(f.wt, "feature.txt", "add-thing");
    // The commit's own hooks do not run, so the attestation waits for a sync.
    auto commit = f.sh.git({"-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", "feature"}, f.wt);
    ASSERT_EQ(commit.exit_code, 0) << commit.out << commit.err;
    const std::string filed = text::strip(f.sh.head(f.wt));

    testing::RunOptions crashing;
    crashing.cwd = f.wt;
    crashing.crash_points = true;
    crashing.env["MURVEL_TEST_CRASH_AFTER"] = "archive-copy";
    ASSERT_EQ(testing::run_murvel({"sync"}, crashing).signal, 9);
    // The main checkout has a change of the same name in flight of its own.
    ASSERT_EQ(f.sh.murvel({"ledger", "mark", "spec-approved", "--slug", "add-thing"}, main).exit_code, 0);
    ASSERT_TRUE(stdfs::exists(paths::attestation_journal(main)));
    EXPECT_FALSE(stdfs::exists(paths::attestation_journal(f.wt)));
    if (remove_first) {
      ASSERT_EQ(f.sh.git({"worktree", "remove", "--force", f.wt.string()}, main).exit_code, 0);
    }

    auto sync = f.sh.murvel({"sync"}, main);
    EXPECT_EQ(sync.exit_code, 0) << sync.out << sync.err;
    EXPECT_FALSE(stdfs::exists(paths::attestation_journal(main)));
    EXPECT_TRUE(stdfs::exists(paths::archived_attestation(main, filed)));
    EXPECT_EQ(lines_naming(paths::log_jsonl(main), filed), 1);
    if (!remove_first) {
      // The worktree's change moved beside the archive, its pending file gone.
      EXPECT_TRUE(records_has(read_file(paths::archived_ledger(main, filed)), "\"sealed\""));
      EXPECT_FALSE(stdfs::exists(paths::ledger_jsonl(f.wt, "add-thing")));
      EXPECT_FALSE(stdfs::exists(f.wt / ".murvel/.commit-attestation.yaml"));
    }
    // The main checkout's own change is not taken for the worktree's.
    ASSERT_TRUE(stdfs::exists(paths::ledger_jsonl(main, "add-thing")));
    EXPECT_FALSE(records_has(read_file(paths::ledger_jsonl(main, "add-thing")), "\"sealed\""));
  }
}

// A worktree's commit left for a later sync (an agent without git hooks that
// ran `murvel check`, or a gated commit whose sync found the sync lock busy),
// then a plain `git worktree remove`: what files it was kept where removing
// the worktree does not delete it, and the next sync in the main checkout
// files it under its own commit. A copy whose commit went with the worktree
// (reset away before the removal) is said once and set aside.
TEST(WorktreeRecords, ACommitOfAWorktreeRemovedBeforeItsSyncIsFiledFromTheMainCheckout) {
  enum class Road { CheckedHooksOff, LockBusy, ResetAway };
  for (const Road road : {Road::CheckedHooksOff, Road::LockBusy, Road::ResetAway}) {
    SCOPED_TRACE(road == Road::CheckedHooksOff ? "checked, hooks off" : road == Road::LockBusy ? "lock busy" : "reset");
    MainAndWorktree f(std::nullopt, {{"MURVEL_TEST_SYNC_BUDGET_MS", "1500"}});
    const stdfs::path& main = f.repo.root();
    f.attest(f.wt, "feature.txt");
    std::string said;
    if (road == Road::LockBusy) {
      file_lock::Locked busy(paths::sync_lock_target(main));
      ASSERT_TRUE(busy.acquired());
      auto commit = f.sh.git({"commit", "-q", "-m", "feature"}, f.wt);
      ASSERT_EQ(commit.exit_code, 0) << commit.out << commit.err;
      said = commit.out + commit.err;
      EXPECT_TRUE(records_has(said, "Attestation not saved yet")) << said;
    } else {
      auto check = f.sh.murvel({"check"}, f.wt);
      ASSERT_EQ(check.exit_code, 0) << check.out << check.err;
      auto commit = f.sh.git({"-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", "feature"}, f.wt);
      ASSERT_EQ(commit.exit_code, 0) << commit.out << commit.err;
    }
    const std::string made = text::strip(f.sh.head(f.wt));
    if (road == Road::ResetAway) {
      ASSERT_EQ(f.sh.git({"reset", "-q", "--hard", "HEAD~1"}, f.wt).exit_code, 0);
    }
    ASSERT_FALSE(stdfs::exists(paths::archived_attestation(main, made)));

    auto removed = f.sh.git({"worktree", "remove", f.wt.string()}, main);
    ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
    ASSERT_FALSE(stdfs::exists(f.wt));

    auto sync = f.sh.murvel({"sync"}, main);
    EXPECT_EQ(sync.exit_code, 0) << sync.out << sync.err;
    const std::string out = sync.out + sync.err;
    if (road == Road::ResetAway) {
      EXPECT_FALSE(stdfs::exists(paths::archived_attestation(main, made)));
      EXPECT_TRUE(records_has(out, "kept by worktree 'feature', removed since, belongs to no commit")) << out;
      auto again = f.sh.murvel({"sync"}, main);
      EXPECT_FALSE(records_has(again.out + again.err, "removed since")) << again.out << again.err;
      // The copy set aside keeps its folder.
      ASSERT_EQ(worktree_copy_folders(main).size(), 1u);
      int aside = 0;
      for (const auto& entry :
           stdfs::directory_iterator(main / ".git/murvel-attested.d/worktrees" / worktree_copy_folders(main)[0]))
        aside += text::ends_with(entry.path().string(), ".set-aside") ? 1 : 0;
      EXPECT_EQ(aside, 2);  // the copy and its note
      continue;
    }
    ASSERT_TRUE(stdfs::exists(paths::archived_attestation(main, made))) << said << out;
    EXPECT_TRUE(records_has(out, "Attestation archived for commit " + made.substr(0, 12))) << out;
    EXPECT_EQ(lines_naming(paths::log_jsonl(main), made), 1);
    EXPECT_TRUE(records_has(read_file(paths::log_jsonl(main)), "\"branch\": \"feature\"") ||
                records_has(read_file(paths::log_jsonl(main)), "\"branch\":\"feature\""));
    EXPECT_TRUE(records_has(read_file(paths::archived_attestation(main, made)), "summary: feature.txt"));
    // Filed once: nothing of it is left to file again.
    auto again = f.sh.murvel({"sync"}, main);
    EXPECT_EQ(lines_naming(paths::log_jsonl(main), made), 1) << again.out << again.err;
    std::error_code ec;
    for (const auto& entry : stdfs::recursive_directory_iterator(main / ".git/murvel-attested.d", ec))
      EXPECT_FALSE(text::ends_with(entry.path().string(), ".yaml")) << entry.path();
    // Its last copy filed, the removed worktree's folder goes.
    EXPECT_EQ(worktree_copy_folders(main), std::vector<std::string>{});
  }
}

// A hooks-off `git commit --amend` in a worktree removed before any sync:
// the gate's copy was kept on the commit the amend replaced, and the
// worktree's HEAD reflog went with it, but the branch's reflog in the common
// git folder still says which commit the amend made. The main checkout's
// sync files the copy under the amend, and the emptied folder goes. A
// worktree whose copies were all filed while it was there leaves an empty
// folder that the next sync after its removal takes away.
TEST(WorktreeRecords, AnAmendInAWorktreeRemovedBeforeItsSyncIsFiledUnderTheAmend) {
  MainAndWorktree f;
  const stdfs::path& main = f.repo.root();
  f.attest(f.wt, "feature.txt");
  auto first = f.sh.git({"commit", "-q", "-m", "feature"}, f.wt);
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  const std::string replaced = text::strip(f.sh.head(f.wt));
  ASSERT_TRUE(stdfs::exists(paths::archived_attestation(main, replaced)));
  // Filed while the worktree is there: its folder is left, empty.
  EXPECT_EQ(worktree_copy_folders(main).size(), 1u);

  f.attest(f.wt, "more.txt");
  auto check = f.sh.murvel({"check"}, f.wt);
  ASSERT_EQ(check.exit_code, 0) << check.out << check.err;
  auto amend = f.sh.git({"-c", "core.hooksPath=/dev/null", "commit", "-q", "--amend", "-m", "feature, more"}, f.wt);
  ASSERT_EQ(amend.exit_code, 0) << amend.out << amend.err;
  const std::string made = text::strip(f.sh.head(f.wt));
  ASSERT_NE(made, replaced);
  auto removed = f.sh.git({"worktree", "remove", f.wt.string()}, main);
  ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;

  auto sync = f.sh.murvel({"sync"}, main);
  EXPECT_EQ(sync.exit_code, 0) << sync.out << sync.err;
  const std::string out = sync.out + sync.err;
  EXPECT_FALSE(records_has(out, "belongs to no commit")) << out;
  ASSERT_TRUE(stdfs::exists(paths::archived_attestation(main, made))) << out;
  EXPECT_TRUE(records_has(out, "Attestation archived for commit " + made.substr(0, 12))) << out;
  EXPECT_TRUE(records_has(read_file(paths::archived_attestation(main, made)), "summary: more.txt"));
  EXPECT_EQ(lines_naming(paths::log_jsonl(main), made), 1);
  EXPECT_EQ(worktree_copy_folders(main), std::vector<std::string>{});

  // Emptied while the worktree was there, then the worktree removed.
  ASSERT_EQ(f.sh.git({"worktree", "add", "-q", f.wt.string(), "-b", "other"}, main).exit_code, 0);
  f.attest(f.wt, "other.txt");
  ASSERT_EQ(f.sh.git({"commit", "-q", "-m", "other"}, f.wt).exit_code, 0);
  ASSERT_EQ(worktree_copy_folders(main).size(), 1u);
  ASSERT_EQ(f.sh.git({"worktree", "remove", f.wt.string()}, main).exit_code, 0);
  auto later = f.sh.murvel({"sync"}, main);
  EXPECT_EQ(later.exit_code, 0) << later.out << later.err;
  EXPECT_EQ(worktree_copy_folders(main), std::vector<std::string>{});
}

// The amend of a removed worktree's commit is looked for in the reflog of the
// branch its gate ran on alone, which the copy's note names. When that branch
// is gone since (deleted, or renamed: its reflog moves to the new name), the
// copy is set aside with a line naming the branch, never filed under a commit
// it cannot be told to be. A note an older version wrote names no branch:
// every branch's reflog is read for it, and the amend is filed as before.
TEST(WorktreeRecords, AnAmendIsLookedForOnTheBranchItsGateRanOn) {
  enum class Since { Deleted, Renamed, OlderNote };
  for (const Since since : {Since::Deleted, Since::Renamed, Since::OlderNote}) {
    SCOPED_TRACE(since == Since::Deleted ? "deleted" : since == Since::Renamed ? "renamed" : "older note");
    MainAndWorktree f;
    const stdfs::path& main = f.repo.root();
    f.attest(f.wt, "feature.txt");
    ASSERT_EQ(f.sh.git({"commit", "-q", "-m", "feature"}, f.wt).exit_code, 0);
    f.attest(f.wt, "more.txt");
    ASSERT_EQ(f.sh.murvel({"check"}, f.wt).exit_code, 0);
    auto amend = f.sh.git({"-c", "core.hooksPath=/dev/null", "commit", "-q", "--amend", "-m", "feature, more"}, f.wt);
    ASSERT_EQ(amend.exit_code, 0) << amend.out << amend.err;
    const std::string made = text::strip(f.sh.head(f.wt));
    ASSERT_EQ(f.sh.git({"worktree", "remove", f.wt.string()}, main).exit_code, 0);
    ASSERT_EQ(worktree_copy_folders(main).size(), 1u);
    const stdfs::path folder = main / ".git/murvel-attested.d/worktrees" / worktree_copy_folders(main)[0];
    if (since == Since::Deleted) {
      ASSERT_EQ(f.sh.git({"branch", "-q", "-D", "feature"}, main).exit_code, 0);
    } else if (since == Since::Renamed) {
      ASSERT_EQ(f.sh.git({"branch", "-m", "feature", "renamed"}, main).exit_code, 0);
    } else {
      int notes = 0;
      for (const auto& entry : stdfs::directory_iterator(folder)) {
        if (!text::ends_with(entry.path().string(), ".yaml.note")) continue;
        std::vector<std::string> lines = text::split(read_file(entry.path()), "\n");
        ASSERT_EQ(lines.size(), 5u);
        EXPECT_EQ(lines[3], "refs/heads/feature");
        write_file(entry.path(), lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n");
        ++notes;
      }
      ASSERT_EQ(notes, 1);
    }

    auto sync = f.sh.murvel({"sync"}, main);
    EXPECT_EQ(sync.exit_code, 0) << sync.out << sync.err;
    const std::string out = sync.out + sync.err;
    if (since == Since::OlderNote) {
      EXPECT_TRUE(stdfs::exists(paths::archived_attestation(main, made))) << out;
      EXPECT_EQ(worktree_copy_folders(main), std::vector<std::string>{});
      continue;
    }
    EXPECT_FALSE(stdfs::exists(paths::archived_attestation(main, made))) << out;
    EXPECT_TRUE(records_has(out,
                            "belongs to no commit that can be told: branch 'feature', on which its gate ran, has no "
                            "reflog left to show an amend of its commit (deleted or renamed since), and no other "
                            "commit fits: set aside as"))
        << out;
    int aside = 0;
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator(folder, ec))
      aside += text::ends_with(entry.path().string(), ".set-aside") ? 1 : 0;
    EXPECT_EQ(aside, 2);  // the copy and its note
  }
}

// A worktree still there keeps its own: the main checkout's sync leaves its
// waiting copy for it (the change's ledger is the worktree's), and a copy an
// older version kept in the worktree's own git folder is filed there as
// before.
TEST(WorktreeRecords, AWorktreeStillThereFilesItsOwnCopies) {
  MainAndWorktree f;
  const stdfs::path& main = f.repo.root();
  f.attest(f.wt, "feature.txt");
  ASSERT_EQ(f.sh.murvel({"check"}, f.wt).exit_code, 0);
  ASSERT_EQ(f.sh.git({"-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", "feature"}, f.wt).exit_code, 0);
  const std::string made = text::strip(f.sh.head(f.wt));
  auto main_sync = f.sh.murvel({"sync"}, main);
  EXPECT_EQ(main_sync.exit_code, 0) << main_sync.out << main_sync.err;
  EXPECT_FALSE(stdfs::exists(paths::archived_attestation(main, made))) << main_sync.out << main_sync.err;
  // The copy as the older layout kept it: in the worktree's own git folder.
  const stdfs::path own =
      stdfs::path(text::strip(f.sh.git({"rev-parse", "--absolute-git-dir"}, f.wt).out)) / "murvel-attested.d";
  stdfs::create_directories(own);
  int moved = 0;
  for (const auto& entry : stdfs::recursive_directory_iterator(main / ".git/murvel-attested.d")) {
    if (!entry.is_regular_file()) continue;
    stdfs::rename(entry.path(), own / entry.path().filename());
    ++moved;
  }
  ASSERT_EQ(moved, 2);  // the copy and its note
  // The pending file goes: only the copy can file the commit.
  stdfs::remove(f.wt / ".murvel/.commit-attestation.yaml");

  auto sync = f.sh.murvel({"sync"}, f.wt);
  EXPECT_EQ(sync.exit_code, 0) << sync.out << sync.err;
  EXPECT_TRUE(stdfs::exists(paths::archived_attestation(main, made))) << sync.out << sync.err;
  std::error_code ec;
  EXPECT_TRUE(stdfs::is_empty(own, ec));
}

// A change in a worktree whose ledger lock another process holds through the
// commit: the ledger stays live there. No upload in the meantime, neither the
// worktree's own nor the main checkout's, sends that commit without its
// ledger; once the lock is free, a sync moves the ledger beside the archive
// and the commit goes up with it.
TEST(WorktreeRecords, AWorktreeCommitWhoseLedgerWaitsIsUploadedWithIt) {
  testing::FakeCloud cloud;
  cloud.set_api_key("wt-key");
  cloud.load_default_project();
  MainAndWorktree f(std::nullopt, {{"MURVEL_API_URL", cloud.url()},
                                   {"MURVEL_API_KEY", "wt-key"},
                                   {"SSL_CERT_FILE", testing::FakeCloud::ca_file().string()},
                                   {"MURVEL_TEST_SYNC_BUDGET_MS", "15000"}});
  f.sh.add_tool("npx", "exit 1\n");
  const stdfs::path& main = f.repo.root();
  repository::update_local_config(main, [](Dict& config) {
    config.set("project_id", Value(42));
    return true;
  });
  ASSERT_EQ(f.sh.murvel({"ledger", "mark", "spec-approved", "--slug", "add-thing"}, f.wt).exit_code, 0);
  const stdfs::path live = paths::ledger_jsonl(f.wt, "add-thing");
  auto writer = std::make_unique<file_lock::Locked>(live);
  ASSERT_TRUE(writer->acquired());

  f.attest(f.wt, "feature.txt", "add-thing");
  auto commit = f.sh.git({"commit", "-q", "-m", "feature"}, f.wt);
  ASSERT_EQ(commit.exit_code, 0) << commit.out << commit.err;
  const std::string filed = text::strip(f.sh.head(f.wt));
  EXPECT_TRUE(records_has(commit.err, "The ledger of 'add-thing' stays live for now")) << commit.err;
  ASSERT_TRUE(stdfs::exists(paths::archived_attestation(main, filed)));
  ASSERT_TRUE(stdfs::exists(live));
  // Every upload of the commit carries its ledger's records.
  auto uploads_without_ledger = [&] {
    int n = 0;
    for (const auto& seen : cloud.requests_for("attestations")) {
      const Value body = json::parse(seen.body);
      for (const Value& entry : body.get("attestations")->as_list())
        if (entry.get("commit")->as_str() == filed && !entry.get("ledger")) ++n;
    }
    return n;
  };
  auto main_sync = f.sh.murvel({"sync"}, main);
  EXPECT_EQ(uploads_without_ledger(), 0) << commit.err << main_sync.out << main_sync.err;

  writer.reset();
  auto later = f.sh.murvel({"sync"}, f.wt);
  EXPECT_EQ(later.exit_code, 0) << later.out << later.err;
  ASSERT_TRUE(stdfs::exists(paths::archived_ledger(main, filed))) << later.err;
  EXPECT_EQ(uploads_without_ledger(), 0);
  int with_ledger = 0;
  for (const auto& seen : cloud.requests_for("attestations")) {
    const Value body = json::parse(seen.body);
    for (const Value& entry : body.get("attestations")->as_list())
      with_ledger += entry.get("commit")->as_str() == filed && entry.get("ledger") ? 1 : 0;
  }
  EXPECT_EQ(with_ledger, 1) << later.out << later.err;
}

// Codex writes the pending attestation itself and its gate lets it
// through, then the team's commit-msg hook refuses Codex's message; the
// human commits that change with `git commit --no-verify`, or stages one
// more file first. A linked worktree files and tells it as the main
// checkout does: the change is filed under the human's commit, naming no
// Codex session, or, with the file more, the commit is said to be ungated;
// nothing of Codex's refused run is left.
TEST(WorktreeRecords, ANoVerifyCommitAfterARefusedGateGoesAsInTheMainCheckout) {
  for (const bool linked : {false, true})
    for (const bool more : {false, true}) {
      SCOPED_TRACE(std::string(linked ? "linked worktree" : "main checkout") + (more ? ", one more file" : ""));
      MainAndWorktree f;
      const stdfs::path& main = f.repo.root();
      const stdfs::path cwd = linked ? f.wt : main;
      const stdfs::path refuse = main / ".git/hooks/commit-msg";
      ASSERT_FALSE(stdfs::exists(refuse));
      write_file(refuse, "#!/bin/sh\nif grep -q '^wip' \"$1\"; then echo 'no wip commits' >&2; exit 1; fi\n");
      stdfs::permissions(refuse, stdfs::perms::owner_all);
      write_file(cwd / "a.txt", "a\n");
      f.sh.git({"add", "a.txt"}, cwd);
      const std::string hash = repository::staged_diff_digest(f.sh.git({"diff", "--staged"}, cwd).out);
      write_file(cwd / ".murvel/.commit-attestation.yaml",
                 "staged_diff_hash: " + hash +
                     "\ntimestamp: \"2026-02-11T12:00:00Z\"\nagent_model: m\nprovenance:\n  type: ad-hoc\n"
                     "task_type: feature\nrules:\n  checked: true\nchanges:\n"
                     "  architecture: {changed: false}\n  data_model: {changed: false}\n"
                     "  data_flows: {changed: false}\n  rules: {changed: false}\n"
                     "  capabilities: {changed: false}\n  surface_area: {changed: false}\n"
                     "  external_services: {changed: false}\n  tech_stack: {changed: false}\n"
                     "summary: a\n");
      auto refused =
          f.sh.git({"commit", "-q", "-m", "wip a"}, cwd, {{"MURVEL_AGENT", "codex"}, {"CODEX_THREAD_ID", "codex-1"}});
      ASSERT_TRUE(records_has(refused.out + refused.err, "no wip commits")) << refused.out << refused.err;
      if (more) {
        write_file(cwd / "b.txt", "b\n");
        f.sh.git({"add", "b.txt"}, cwd);
      }

      auto made = f.sh.git({"commit", "-q", "--no-verify", "-m", "add a"}, cwd);
      ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
      const std::string said = made.out + made.err;
      const std::string commit = text::strip(f.sh.head(cwd));
      const stdfs::path archive = paths::archived_attestation(main, commit);
      EXPECT_FALSE(records_has(said, "No attestation saved")) << said;
      if (more) {
        EXPECT_FALSE(stdfs::exists(archive)) << said;
        EXPECT_TRUE(records_has(said, "[murvel] Commit not gated: no gate of murvel's ran for " + commit.substr(0, 12)))
            << said;
      } else {
        ASSERT_TRUE(stdfs::exists(archive)) << said;
        EXPECT_FALSE(records_has(read_file(archive), "codex")) << read_file(archive);
        EXPECT_TRUE(records_has(said, "[murvel] Attestation saved")) << said;
      }
      std::vector<std::string> left;
      std::error_code ec;
      for (stdfs::recursive_directory_iterator it(main / ".git/murvel-attested.d", ec), end; !ec && it != end;
           it.increment(ec))
        if (it->is_regular_file()) left.push_back(it->path().filename().string());
      EXPECT_EQ(left, std::vector<std::string>{}) << said;
    }
}

}  // namespace
}  // namespace murvel
