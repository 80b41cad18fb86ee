// What the post-commit steps and the syncs have handled, kept in
// <git dir>/murvel-handled (the folder git_files::gate_git_dir names): for
// each commit, the SHA-256 of the pending attestation file as it stood when a
// step first handled the commit, or nothing when there was none. An attestation whose bytes differ from that
// was written after the commit's own step had run, so it is never the
// commit's. Beside those, the commits post-commit steps took for their own
// ("<commit> own <step>"): each commit is one step's, the first that took it,
// and only that step speaks of it. Best-effort and bounded (the latest few
// hundred entries); a line that is not such an entry is ignored. git runs the post-commit hook
// for every `git commit` (with --no-verify or --amend too), for cherry-picks,
// reverts and the commits of a rebase, but not for the commit `git merge`
// makes by itself nor for `git am`; a sync notes the HEAD it saw as well.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>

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
enum class Taken { Mine, Anothers, Unknown };
Taken take_commit(const CommitFacts& facts, std::string_view commit);
// The commits some post-commit step took (take_commit).
std::set<std::string> taken_commits(const CommitFacts& facts);

}  // namespace murvel::handled_record
