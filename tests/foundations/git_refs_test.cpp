// HEAD read from the files in every state git leaves refs in, always the
// commit `git rev-parse HEAD` names; and the gate's note holding across it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "murvel/core/text.hpp"
#include "murvel/foundations/git_files.hpp"
#include "support/testing.hpp"

namespace {

using murvel::commit_facts::CommitFacts;
using murvel::testing::GitRepo;
namespace git_files = murvel::git_files;
namespace text = murvel::text;

// The expected value comes from git itself. Its output ends in a newline, so it is stripped to
// match the bare hash that head_commit returns.
std::string refs_test_head(const GitRepo& repo) { return text::strip(repo.git({"rev-parse", "HEAD"})); }

// Each call in a test passes different content, so a.txt changes and there is something new to
// commit.
void refs_test_commit(const GitRepo& repo, const std::string& content) {
  repo.write("a.txt", content);
  repo.commit_all("c " + content);
}

}  // namespace

TEST(GitRefs, HeadResolvedAsGitDoes) {
  struct Case {
    std::string name;
    std::function<void(const GitRepo&)> arrange;  // after two commits on the branch
    bool unborn = false;
  };
  const std::vector<Case> cases = {
      {"loose branch", [](const GitRepo&) {}},
      {"packed branch",
       [](const GitRepo& r) {
         r.git({"pack-refs", "--all"});
       }},
      {"loose ref newer than its packed entry",
       [](const GitRepo& r) {
         // Packing first leaves the second commit in packed-refs while the next commit writes a
         // loose ref. Reading the packed entry first would give the older hash.
         r.git({"pack-refs", "--all"});
         refs_test_commit(r, "3\n");
       }},
      {"detached HEAD",
       [](const GitRepo& r) {
         r.git({"checkout", "-q", "--detach", "HEAD~1"});
       }},
      {"packed branch with a slash and a longer neighbour",
       [](const GitRepo& r) {
         // feature/x stays on the first commit. After the checkout HEAD@{1} is where HEAD stood
         // before, the second commit, so feature/x2 differs and a match by prefix would show.
         r.git({"checkout", "-q", "-b", "feature/x", "HEAD~1"});
         r.git({"branch", "feature/x2", "HEAD@{1}"});
         // An annotated tag makes pack-refs add a "^" line with the peeled commit, a line that
         // names no ref.
         r.git({"tag", "-a", "-m", "t", "v1"});
         r.git({"pack-refs", "--all"});
       }},
      {"many packed refs (the file read in blocks)",
       [](const GitRepo& r) {
         const std::string other = text::strip(r.git({"rev-parse", "HEAD~1"}));
         // Written as files to spare 3000 git calls. They hold the first commit while zz-last,
         // sorted after them, holds the second, so a wrong entry gives a wrong hash.
         for (int i = 0; i < 3000; ++i) r.write(".git/refs/heads/bulk-" + std::to_string(i), other + "\n");
         r.git({"checkout", "-q", "-b", "zz-last"});
         r.git({"pack-refs", "--all"});
       }},
      {"symbolic ref to a packed branch",
       [](const GitRepo& r) {
         r.git({"pack-refs", "--all"});
         // HEAD now takes two hops, alias then main, and only the last is in packed-refs.
         r.git({"symbolic-ref", "refs/heads/alias", "refs/heads/main"});
         r.git({"symbolic-ref", "HEAD", "refs/heads/alias"});
       }},
      {"unborn branch beside packed refs",
       [](const GitRepo& r) {
         r.git({"pack-refs", "--all"});
         r.git({"symbolic-ref", "HEAD", "refs/heads/new"});
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GitRepo repo;
    // Set before the first commit, so the branch is main whatever git's configured default; the
    // symbolic ref case relies on it.
    repo.git({"symbolic-ref", "HEAD", "refs/heads/main"});
    refs_test_commit(repo, "1\n");
    refs_test_commit(repo, "2\n");
    c.arrange(repo);
    // An unborn branch has no commit for rev-parse to name, so the expectation is written out.
    if (c.unborn) EXPECT_EQ(git_files::head_commit(repo.root()), std::nullopt);
    else EXPECT_EQ(git_files::head_commit(repo.root()), refs_test_head(repo));
  }
}

// The gate notes HEAD while the branch lives in packed-refs, and the note
// still names the commit after git's maintenance packs the new ref before
// the post-commit step runs.
TEST(GitRefs, GateNoteHoldsWithPackedRefs) {
  GitRepo repo;
  refs_test_commit(repo, "1\n");
  repo.git({"pack-refs", "--all"});
  const std::string before = refs_test_head(repo);
  repo.write("a.txt", "2\n");
  repo.git({"add", "a.txt"});
  gate_copies::note_attested(CommitFacts::of(repo.root()), "h1");
  const std::string note = repo.read(".git/murvel-attested");
  EXPECT_NE(note.find("\n" + before + "\n"), std::string::npos) << note;
  repo.git({"commit", "-q", "-m", "second"});
  repo.git({"pack-refs", "--all"});
  // Without a loose file for the branch, the lookup below can only succeed through packed-refs.
  EXPECT_FALSE(repo.exists(".git/refs/heads/" + text::strip(repo.git({"branch", "--show-current"}))));
  EXPECT_EQ(gate_copies::attested_commit(CommitFacts::of(repo.root()), "h1"), refs_test_head(repo));
}
