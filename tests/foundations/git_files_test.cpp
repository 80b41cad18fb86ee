#include "murvel/foundations/git_files.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "murvel/core/text.hpp"
#include "murvel/foundations/groundwork.hpp"
#include "support/testing.hpp"

using murvel::testing::GitRepo;
namespace git_files = murvel::git_files;
namespace text = murvel::text;
namespace stdfs = std::filesystem;

namespace {

std::string head_of(const GitRepo& repo) { return text::strip(repo.git({"rev-parse", "HEAD"})); }

// A change staged and the gate's note written for it, as the pre-commit gate
// leaves them just before git makes the commit.
void stage_and_note(const GitRepo& repo, const std::string& content, const std::string& hash = "h1") {
  repo.write("a.txt", content);
  repo.git({"add", "a.txt"});
  git_files::note_attested(repo.root(), hash);
}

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
  auto move = git_files::last_head_move(repo.root());
  ASSERT_TRUE(move);
  EXPECT_EQ(move->from, first);
  EXPECT_EQ(move->to, head_of(repo));
  EXPECT_EQ(move->message, "commit: second");

  repo.git({"checkout", "-q", "--detach"});
  EXPECT_EQ(git_files::head_commit(repo.root()), head_of(repo));
  repo.git({"checkout", "-q", "-"});
  // A ref only in packed-refs is read there; a reflog whose last line is
  // longer than what is read of it: git is asked instead.
  repo.git({"pack-refs", "--all"});
  EXPECT_EQ(git_files::head_commit(repo.root()), head_of(repo));
  repo.write("a.txt", "3\n");
  repo.commit_all(std::string(10000, 'x'));
  EXPECT_EQ(git_files::last_head_move(repo.root()), std::nullopt);
}

// The commit a pending attestation belongs to is read from the files only
// when they show the very commit the gate let through; every other history
// goes to the search by diff.
TEST(GitFiles, AttestedCommitOnlyForThePlainCommitTheGateSaw) {
  struct Case {
    std::string name;
    std::function<void(const GitRepo&)> after_seed;  // ends with HEAD where the sync looks
    std::string hash;                                // the pending attestation's hash
    bool found;
  };
  const std::vector<Case> cases = {
      {"plain commit",
       [](const GitRepo& r) {
         stage_and_note(r, "2\n");
         r.git({"commit", "-q", "-m", "c"});
       },
       "h1", true},
      {"another hash pending",
       [](const GitRepo& r) {
         stage_and_note(r, "2\n");
         r.git({"commit", "-q", "-m", "c"});
       },
       "h2", false},
      {"amended",
       [](const GitRepo& r) {
         stage_and_note(r, "2\n");
         r.git({"commit", "-q", "--amend", "-m", "c"});
       },
       "h1", false},
      {"HEAD moved on since",
       [](const GitRepo& r) {
         stage_and_note(r, "2\n");
         r.git({"commit", "-q", "-m", "c"});
         r.write("b.txt", "x\n");
         r.commit_all("next");
       },
       "h1", false},
      {"reset back after the commit",
       [](const GitRepo& r) {
         stage_and_note(r, "2\n");
         r.git({"commit", "-q", "-m", "c"});
         r.git({"reset", "-q", "--soft", "HEAD~1"});
       },
       "h1", false},
      {"another commit made past the gate on the same HEAD",
       [](const GitRepo& r) {
         stage_and_note(r, "2\n");
         r.write("b.txt", "unrelated\n");
         r.git({"add", "b.txt"});
         r.git({"commit", "-q", "--no-verify", "-m", "other"});
       },
       "h1", false},
      {"no note",
       [](const GitRepo& r) {
         r.write("a.txt", "2\n");
         r.commit_all("c");
       },
       "h1", false},
      {"note from before an earlier commit",
       [](const GitRepo& r) {
         git_files::note_attested(r.root(), "h1");
         r.write("b.txt", "x\n");
         r.commit_all("skipped");
         r.write("a.txt", "2\n");
         r.commit_all("c");
       },
       "h1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GitRepo repo;
    repo.write("a.txt", "1\n");
    repo.commit_all("seed");
    c.after_seed(repo);
    std::optional<std::string> found = git_files::attested_commit(repo.root(), c.hash);
    if (c.found) {
      EXPECT_EQ(found, head_of(repo));
    } else {
      EXPECT_EQ(found, std::nullopt);
    }
  }
}

// The gate's diff of HEAD against the tree it wrote hashes as the staged diff
// does (`murvel attest`'s hash), on an unborn branch, for a rename and with
// the attestation itself staged; whether the attestation is in it comes from
// the same diff.
TEST(GitFiles, GatedDiffHashesAsTheStagedDiffAndNamesTheWatchedPath) {
  const std::string watched = ".murvel/.commit-attestation.yaml";
  struct Case {
    const char* name;
    std::function<void(const GitRepo&)> stage;
    bool touched;
  };
  const std::vector<Case> cases = {
      {"unborn branch",
       [](const GitRepo& r) {
         r.git({"add", "a.txt"});
       },
       false},
      {"nothing staged", [](const GitRepo& r) { r.commit_all("first"); }, false},
      {"rename",
       [](const GitRepo& r) {
         r.commit_all("first");
         r.git({"mv", "a.txt", "b.txt"});
       },
       false},
      {"attestation added",
       [&](const GitRepo& r) {
         r.commit_all("first");
         r.write(watched, "staged_diff_hash: x\n");
         r.git({"add", "-f", watched});
       },
       true},
      {"attestation renamed away",
       [&](const GitRepo& r) {
         r.write(watched, "staged_diff_hash: x\n");
         r.git({"add", "-f", watched});
         r.commit_all("first");
         r.git({"mv", watched, "kept.yaml"});
       },
       true},
      {"a name that only ends like it",
       [&](const GitRepo& r) {
         r.commit_all("first");
         r.write("x.murvel/.commit-attestation.yaml", "y\n");
         r.git({"add", "-f", "x.murvel/.commit-attestation.yaml"});
       },
       false},
  };
  for (const Case& c : cases) {
    // With a plain git folder the gate diffs a private copy of the index;
    // with GIT_DIR set it diffs HEAD against the tree it wrote.
    for (const bool plain : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (plain ? "" : ", GIT_DIR set"));
      GitRepo repo;
      repo.write("a.txt", "one\ntwo\n");
      c.stage(repo);
      std::optional<murvel::testing::ScopedEnv> git_dir;
      if (!plain) git_dir.emplace("GIT_DIR", (repo.root() / ".git").string());
      auto gated = git_files::gated_diff(repo.root(), watched);
      ASSERT_TRUE(gated);
      EXPECT_EQ(gated->hash, murvel::groundwork::get_staged_diff_hash(repo.root()));
      EXPECT_EQ(gated->view.tree, text::strip(repo.git({"write-tree"})));
      EXPECT_EQ(gated->touched, c.touched);
      // The copy of the index is gone.
      for (const auto& e : stdfs::directory_iterator(repo.root() / ".git"))
        EXPECT_FALSE(text::starts_with(e.path().filename().string(), "murvel-gate-index")) << e.path();
    }
  }
}

// A replace ref puts another commit in HEAD's place for every git command that
// follows it; the hash is of HEAD's own tree all the same.
TEST(GitFiles, GatedDiffIgnoresReplaceRefs) {
  GitRepo repo;
  repo.write("a.txt", "one\n");
  repo.commit_all("first");
  const std::string first = head_of(repo);
  repo.write("a.txt", "two\n");
  repo.commit_all("second");
  repo.write("a.txt", "three\n");
  repo.git({"add", "a.txt"});
  auto before = git_files::gated_diff(repo.root(), "x");
  ASSERT_TRUE(before);
  repo.git({"replace", head_of(repo), first});
  auto after = git_files::gated_diff(repo.root(), "x");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->hash, before->hash);
  EXPECT_EQ(after->view, before->view);
  EXPECT_EQ(murvel::groundwork::get_staged_diff_hash(repo.root()), before->hash);
}

// Keeping a copy prunes the folder's week-old files of its own names only:
// never a name of another form, a young file, a folder or a link (nor what
// it names). Two attestations of one index keep two copies, each with its
// note; the same bytes again keep one.
TEST(GitFiles, CopiesKeepTheirOwnAndPruneOnlyOldFilesOfTheirOwnNames) {
  GitRepo repo;
  repo.write("a.txt", "one\n");
  repo.commit_all("first");
  repo.write("a.txt", "two\n");
  repo.git({"add", "a.txt"});
  const stdfs::path dir = repo.root() / ".git/murvel-attested.d";
  stdfs::create_directories(dir);
  murvel::testing::TempDir outside;
  murvel::testing::write_file(outside.path() / "draft.tex", "precious\n");
  const std::string id(40, 'a');
  struct Entry {
    std::string name;
    bool old;
    bool stays;
  };
  const std::vector<Entry> entries = {
      {id + "-" + id + "-0123456789abcdef.yaml", true, false},
      {id + "-" + id + "-0123456789abcdef.yaml.note", true, false},
      {"none-" + id + ".yaml", true, false},
      {id + "-" + id + "-0123456789abcdef.yaml.x", true, true},
      {"thesis.tex", true, true},
      {id + "-" + id + "-fedcba9876543210.yaml", false, true},
  };
  const auto week_ago = stdfs::file_time_type::clock::now() - std::chrono::hours(24 * 8);
  for (const Entry& e : entries) {
    murvel::testing::write_file(dir / e.name, "x\n");
    if (e.old) stdfs::last_write_time(dir / e.name, week_ago);
  }
  const std::string link = "none-" + std::string(40, 'b') + ".yaml";
  stdfs::create_symlink(outside.path() / "draft.tex", dir / link);

  auto gated = git_files::gated_diff(repo.root(), "x");
  ASSERT_TRUE(gated);
  EXPECT_FALSE(git_files::keep_attested_copy(repo.root(), "summary: A\n", gated->hash, gated->view));
  EXPECT_FALSE(git_files::keep_attested_copy(repo.root(), "summary: B\n", gated->hash, gated->view));
  EXPECT_FALSE(git_files::keep_attested_copy(repo.root(), "summary: B\n", gated->hash, gated->view));
  for (const Entry& e : entries) EXPECT_EQ(stdfs::exists(dir / e.name), e.stays) << e.name;
  EXPECT_TRUE(stdfs::is_symlink(dir / link));
  EXPECT_EQ(murvel::testing::read_file(outside.path() / "draft.tex"), "precious\n");
  int copies = 0, notes = 0;
  const std::string prefix = gated->view.head + "-" + gated->view.tree + "-";
  for (const auto& e : stdfs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (!text::starts_with(name, prefix)) continue;
    copies += text::ends_with(name, ".yaml");
    notes += text::ends_with(name, ".yaml.note");
  }
  EXPECT_EQ(copies, 2);
  EXPECT_EQ(notes, 2);
}

// A copies folder that is a link, or a file, is never written through: the
// gate is told why it kept no copy.
TEST(GitFiles, ACopiesFolderThatIsNoFolderIsRefused) {
  for (const bool as_link : {true, false}) {
    SCOPED_TRACE(as_link ? "link" : "file");
    GitRepo repo;
    repo.write("a.txt", "one\n");
    repo.git({"add", "a.txt"});
    murvel::testing::TempDir outside;
    const stdfs::path dir = repo.root() / ".git/murvel-attested.d";
    if (as_link) stdfs::create_directory_symlink(outside.path(), dir);
    else murvel::testing::write_file(dir, "mine\n");
    auto gated = git_files::gated_diff(repo.root(), "x");
    ASSERT_TRUE(gated);
    std::optional<std::string> problem =
        git_files::keep_attested_copy(repo.root(), "summary: A\n", gated->hash, gated->view);
    ASSERT_TRUE(problem);
    EXPECT_TRUE(text::starts_with(*problem, ".git/murvel-attested.d is ")) << *problem;
    EXPECT_TRUE(stdfs::is_empty(outside.path()));
    EXPECT_TRUE(git_files::attested_copies(repo.root()).empty());
  }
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

// The handled-commits note is input like any file: a commit's first entry
// stands, lines that are no entry count for nothing, the note stays bounded,
// and a link in its place is replaced, never written through.
TEST(GitFiles, TheHandledCommitsNoteKeepsFirstEntriesAndStaysBounded) {
  GitRepo repo;
  repo.write("a.txt", "1\n");
  repo.commit_all("first");
  const stdfs::path note = repo.root() / ".git/murvel-handled";
  const std::string c1(40, '1'), c2(40, '2'), digest(64, 'd');
  repo.write(".git/murvel-handled", c2 + " " + digest + "\n" + "junk line\n" + c1 + " " + std::string(63, 'd') + "\n" +
                                        std::string(40, 'Z') + " none\n");
  git_files::note_handled(repo.root(), c1, "");
  git_files::note_handled(repo.root(), c1, digest);  // later: the first one stands
  git_files::note_handled(repo.root(), c2, "");
  git_files::note_handled(repo.root(), "not a commit", "");
  const std::map<std::string, std::string> handled = git_files::handled_commits(repo.root());
  EXPECT_EQ(handled, (std::map<std::string, std::string>{{c1, ""}, {c2, digest}}));

  for (int i = 0; i < 2000; ++i) {
    std::string id = std::to_string(i);
    git_files::note_handled(repo.root(), std::string(40 - id.size(), 'a') + id, "");
  }
  EXPECT_LT(stdfs::file_size(note), 40000u);
  EXPECT_EQ(git_files::handled_commits(repo.root()).count(std::string(36, 'a') + "1999"), 1u);

  murvel::testing::TempDir outside;
  murvel::testing::write_file(outside.path() / "notes.txt", "mine\n");
  stdfs::remove(note);
  stdfs::create_symlink(outside.path() / "notes.txt", note);
  git_files::note_handled(repo.root(), c1, "");
  EXPECT_EQ(murvel::testing::read_file(outside.path() / "notes.txt"), "mine\n");
  EXPECT_FALSE(stdfs::is_symlink(note));
  EXPECT_EQ(git_files::handled_commits(repo.root()).count(c1), 1u);
}

namespace {

// Field 22 of /proc/<pid>/stat: when the process started, in clock ticks.
std::string leftover_start_of(pid_t pid) {
  const std::string stat = murvel::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  std::vector<std::string> fields = text::split(text::strip(stat.substr(stat.rfind(')') + 1)), " ");
  return fields.at(19);
}

std::string leftover_pid_namespace() {
  const std::string link = stdfs::read_symlink("/proc/self/ns/pid").string();
  return link.substr(link.find('[') + 1, link.rfind(']') - link.find('[') - 1);
}

pid_t leftover_dead_pid() {
  pid_t pid = murvel::testing::fork_alone();
  if (pid == 0) _exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

}  // namespace

// Copies of the index that gates left when they were killed go once their
// gate is provably gone; a running gate's copy, and any copy whose gate
// cannot be judged, stays.
TEST(GitFiles, OnlyIndexCopiesOfGatesThatAreGoneAreRemoved) {
  GitRepo repo;
  repo.write("a.txt", "one\n");
  repo.commit_all("one");
  const stdfs::path git_dir = repo.root() / ".git";
  const std::string ns = leftover_pid_namespace();
  const std::string dead = std::to_string(leftover_dead_pid());
  const pid_t live = ::getppid();  // a process that runs, as another gate would
  const std::string live_start = leftover_start_of(live);
  const std::string own = std::to_string(::getpid()) + "-" + leftover_start_of(::getpid()) + "-" + ns;
  struct Case {
    std::string name;
    bool removed;
  };
  const std::vector<Case> cases{
      {"murvel-gate-index-" + dead + "-123-" + ns, true},                                  // its process is gone
      {"murvel-gate-index-" + dead + "-123-" + ns + ".lock", true},                        // git's lock goes with it
      {"murvel-gate-index-" + std::to_string(live) + "-" + live_start + "1-" + ns, true},  // the pid is reused
      {"murvel-gate-index-" + std::to_string(live) + "-" + live_start + "-" + ns, false},  // a running gate's
      {"murvel-gate-index-" + dead + "-123-1" + ns, false},  // another pid namespace: cannot tell
      {"murvel-gate-index-" + dead, false},                  // the older naming, just written
      {"murvel-gate-index-" + own, false},                   // this process's own
      {"murvel-gate-index-notapid", false},
      {"murvel-gate-indexes", false},
  };
  for (const Case& c : cases) murvel::testing::write_file(git_dir / c.name, "DIRC");
  std::vector<stdfs::path> told = git_files::remove_abandoned_index_copies(repo.root());
  for (const Case& c : cases) EXPECT_EQ(stdfs::exists(git_dir / c.name), !c.removed) << c.name;
  // The copies removed are told, their locks are not.
  std::vector<std::string> names;
  for (const stdfs::path& p : told) names.push_back(p.filename().string());
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected{"murvel-gate-index-" + dead + "-123-" + ns,
                                    "murvel-gate-index-" + std::to_string(live) + "-" + live_start + "1-" + ns};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  EXPECT_TRUE(stdfs::exists(git_dir / "index"));

  // The gate's own copy goes when the gate is done with it.
  for (const Case& c : cases) stdfs::remove(git_dir / c.name);
  repo.write("a.txt", "two\n");
  repo.git({"add", "a.txt"});
  ASSERT_TRUE(git_files::gated_diff(repo.root(), "x"));
  for (const auto& entry : stdfs::directory_iterator(git_dir))
    EXPECT_FALSE(text::starts_with(entry.path().filename().string(), "murvel-gate-index-")) << entry.path();
}

// The marker's lines: each attempt once, "done" lines settle theirs, an
// older murvel's two lines are one attempt, and anything else is passed over.
TEST(GitFiles, SkipMarkerLinesAreReadAsAttempts) {
  const std::string h(40, 'a'), t(40, 'b'), c(40, 'c'), h2(64, 'd');
  using Attempt = git_files::SkipAttempt;
  struct Case {
    std::string name;
    std::string content;
    std::vector<Attempt> attempts;
  };
  const std::vector<Case> cases = {
      {"one with its git", "head " + h + " tree " + t + " git 12 345\n", {{h, t, "12 345", ""}}},
      {"unborn branch, no tree, no git", "head none tree unknown\n", {{"none", "unknown", "", ""}}},
      {"a noted commit", "head " + h + " tree " + t + " git 12 345 commit " + c + "\n", {{h, t, "12 345", c}}},
      {"older two-line form, no line end", "head " + h + "\ntree " + t, {{h, t, "", ""}}},
      {"settled by its done line",
       "head " + h + " tree " + t + " git 1 2\nhead " + h2 + " tree " + t + " git 3 4\ndone head " + h + " tree " + t +
           " git 1 2\n",
       {{h2, t, "3 4", ""}}},
      {"a done line for another owner settles nothing",
       "head " + h + " tree " + t + "\ndone head " + h + " tree " + t + " git 1 2\n",
       {{h, t, "", ""}}},
      {"twice is once", "head " + h + " tree " + t + "\nhead " + h + " tree " + t + "\n", {{h, t, "", ""}}},
      {"not murvel's",
       "head HEAD tree " + t + "\nhead " + h + " tree " + t + " git x 1\nhead " + h + " tree " + t +
           " git 1 2 commit zz\nhead " + h + "\n\ngarbage\n",
       {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(git_files::skip_attempts(c.content), c.attempts);
  }
  // The text written back reads as the same attempts.
  const std::vector<Attempt> attempts = {{h, t, "1 2", ""}, {"none", "unknown", "", ""}, {h, t, "1 2", c}};
  EXPECT_EQ(git_files::skip_attempts(git_files::skip_marker_text(attempts)), attempts);
}

// The commit an attempt became: one made on its HEAD with its tree (an amend
// of its HEAD too), never an unrelated one; with any tree for the attempt's
// own git, whose index may have changed after the hook.
TEST(GitFiles, SkipAttemptFindsTheCommitMadeForIt) {
  GitRepo repo;
  repo.write("a.txt", "1\n");
  repo.git({"add", "a.txt"});
  git_files::SkipAttempt first = git_files::skip_attempt(repo.root());
  EXPECT_EQ(first.head, "none");
  EXPECT_EQ(git_files::skip_attempt_commit(repo.root(), first), std::nullopt);  // not made yet
  repo.commit_all("first");
  EXPECT_EQ(git_files::skip_attempt_commit(repo.root(), first), head_of(repo));

  repo.write("a.txt", "2\n");
  repo.git({"add", "a.txt"});
  git_files::SkipAttempt second = git_files::skip_attempt(repo.root());
  EXPECT_EQ(second.head, head_of(repo));
  // The index changes before git makes the commit: its tree is another.
  repo.write("b.txt", "b\n");
  repo.git({"add", "b.txt"});
  repo.git({"commit", "-q", "-m", "second"});
  EXPECT_EQ(git_files::skip_attempt_commit(repo.root(), second), std::nullopt);
  EXPECT_EQ(git_files::skip_attempt_commit(repo.root(), second, 20, /*any_tree=*/true), head_of(repo));

  // An amend replaces its HEAD: found through HEAD's reflog.
  repo.write("a.txt", "3\n");
  repo.git({"add", "a.txt"});
  git_files::SkipAttempt amend = git_files::skip_attempt(repo.root());
  repo.git({"commit", "-q", "--amend", "-m", "second, amended"});
  EXPECT_EQ(git_files::skip_attempt_commit(repo.root(), amend), head_of(repo));

  // Attempts on a HEAD no commit was made on name nothing.
  git_files::SkipAttempt stray{std::string(40, '0'), amend.tree, "", ""};
  EXPECT_EQ(git_files::skip_attempt_commit(repo.root(), stray, 20, true), std::nullopt);
}

TEST(GitFiles, GitProcessStateTellsOnlyAGitThatStillRuns) {
  EXPECT_EQ(git_files::git_process_state("not a pid"), git_files::GitProcess::Unknown);
  EXPECT_EQ(git_files::git_process_state(std::to_string(::getpid()) + " 1"), git_files::GitProcess::Ended);
  EXPECT_EQ(git_files::git_process_state("999999999 1"), git_files::GitProcess::Ended);
}
