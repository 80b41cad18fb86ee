// What the post-commit steps and the syncs have handled, kept in
// <git dir>/murvel-handled (the folder git_files::gate_git_dir names): for
// each commit, the SHA-256 of the pending attestation file as it stood when a
// step first handled the commit, or nothing when there was none. An attestation whose bytes differ from that
// was written after the commit's own step had run, so it is never the
// commit's. Beside those, the commits post-commit steps took for their own
// ("<commit> own <step>"): each commit is one step's, the first that took it,
// and only that step speaks of it. A step that owes the line of a commit it
// takes notes so with the take ("<commit> own tell-<step>"), and the process
// that says the line first takes its telling ("<commit> own told-<process>"):
// the step itself, or, when the step ended before it could (killed), a later
// step or sync. These two have the take's shape, so an older murvel, which
// takes only the first such entry of a commit for its taker, keeps them when
// it cuts the record and reads nothing more into them. Best-effort and
// bounded (the latest few hundred entries); a line that is not such an entry
// is ignored. A record made where there was none opens with a line that
// says it is whole; a cut leaves it out. git runs the post-commit hook for
// every `git commit` (with --no-verify or --amend too), for cherry-picks,
// reverts and the commits of a rebase, but not for the commit `git merge`
// makes by itself nor for `git am`; a sync notes the HEAD it saw as well.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "murvel/foundations/commit_facts.hpp"

namespace murvel::handled_record {

namespace stdfs = std::filesystem;
using commit_facts::CommitFacts;

// Both take the run's CommitFacts (the git folder worked out once, for the
// post-commit step and the syncs).
// Notes that `commit` was handled, with the digest of the pending file as it
// stands ("" for none), unless the commit has an entry already.
void note_handled(const CommitFacts& facts, std::string_view commit, std::string_view pending_digest);
// Commit -> the digest first noted for it ("" for no pending file).
std::map<std::string, std::string> handled_commits(const CommitFacts& facts);

// Takes `commit` for the post-commit step of this process: Mine when this
// step is the first to take it (or took it before), Another's when another
// step took it first, Unknown when the record cannot be read or written. Two
// steps taking one commit at once both append their entry, then read the
// record back: the first entry wins.
// With `owes_line` the step owes the commit's line as well: it takes the
// telling before it says the line (take_telling), and if it ends before that,
// a later step or sync tells it (untold_commits).
enum class Taken { Mine, Anothers, Unknown };
Taken take_commit(const CommitFacts& facts, std::string_view commit, bool owes_line = false);
// The commits some post-commit step took (take_commit), or whose telling a
// run took (take_telling).
std::set<std::string> taken_commits(const CommitFacts& facts);

// The same of the record of another checkout of the repository, whose own
// git folder is `git_dir`: the commits taken there, and whether the record
// holds every entry it ever took (`whole`: none was cut away since it was
// made), so that a commit it does not name was never taken there. A record
// that is not there is whole (nothing was ever taken there); one an older
// murvel made, or that was cut, is not.
struct Claims {
  std::set<std::string> taken;
  bool whole = false;
};
Claims claims_in(const stdfs::path& git_dir);

// Takes the telling of `commit`'s line for this process, as take_commit takes
// a commit: Mine when it is the first to take it (or took it before),
// Another's when another process did first, Unknown when the record cannot be
// read or written.
Taken take_telling(const CommitFacts& facts, std::string_view commit);
// The same in the record of the checkout whose own git folder is `git_dir`.
Taken take_telling_in(const std::optional<stdfs::path>& git_dir, std::string_view commit);
// The commits whose step took them owing their line and ended without taking
// its telling: a step whose pid is free, or held by a process that started at
// another time, in this pid namespace. A step /proc cannot judge (in another
// pid namespace, or of a build that names its steps otherwise) is never taken
// for ended.
std::vector<std::string> untold_commits(const CommitFacts& facts);

}  // namespace murvel::handled_record
