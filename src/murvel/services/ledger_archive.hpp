// A filed change's files beside its archived attestation.
//
// When an attestation is archived under its commit, the change it completes
// is sealed, and its live ledger (as `<commit>.ledger.jsonl`) and loop state
// move beside the archive copy in the attestations folder; its session
// pointers are cleared. A ledger moves only under its lock: one that a writer
// holds too long stays live, marked (paths::unmoved_ledger) with the commit
// it waits for, and a later sync moves it there once it provably is that
// commit's. Nothing here throws for an ordinary error; what could not be done
// is told and left for the next sync.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "murvel/core/value.hpp"
#include "murvel/foundations/commit_facts.hpp"

namespace murvel::ledger_archive {

namespace stdfs = std::filesystem;

inline constexpr const char* LOGGER_NAME = "murvel.services.ledger_archive";

// Throws paths::UnsafeSlugError unless `commit` can be used as an archive file
// name (not empty, "." or "..", no path separator, NUL or line break).
void require_archive_name(std::string_view commit);

// Throws fs::LinkRefusedError unless every component of `folder` stays inside
// `root` (a link among them leading within it).
void require_folder_inside(const stdfs::path& root, const stdfs::path& folder);

// Seals the attested change, moves its ledger and loop state beside the
// archive copy and clears its session pointers. Best-effort, never throws. A
// slug that is not a change slug moves nothing. The ledger moves only under
// its lock: when that cannot be had in time (at most 10 s, within the run's
// budget) it stays live, the user is warned, and paths::unmoved_ledger records
// the commit it waits for; a ledger an earlier commit left live that way is
// moved beside that commit's archive instead.
void archive_ledger_segment(const stdfs::path& repo_root, const stdfs::path& attestations_dir, const Dict& parsed,
                            std::string_view commit);

// The later step for ledgers left live: each one whose marker names a commit
// that provably has it (that commit's archived attestation completes the
// change, has no segment yet, and the ledger still holds the head record its
// `process` section names) is sealed and moved beside that archive under its
// lock; a marker that names nothing so is removed. Best-effort, never throws;
// a lock still busy is told and the ledger waits for the next sync.
// A sync passes its run's CommitFacts (where the records go, worked out
// once).
void archive_unmoved_segments(const commit_facts::CommitFacts& facts);

// The same for the ledger of `slug` alone, by a writer that has just taken
// its lock, before it reads the tail: a ledger still owed to commits filed
// while the lock was held is theirs up to this moment, so it moves beside
// their archives now, sealed, and the record about to be written starts the
// change's ledger anew for its next commit. The lock file stays for the
// caller. Cheap when no marker names the change; best-effort, never throws
// (what could not be moved waits for the next sync, with the new record in
// it). It is ledger::append's under-lock step (ledger::set_under_lock_step,
// set by main): the ledger's store lies below this module and never calls
// it itself.
void archive_owed_segments(const stdfs::path& repo_root, std::string_view slug);

// Whether the `process` section derived for `commit` from the live ledger of
// `slug` names as its head the head of another commit that the ledger still
// owes its segment to (the marker's commits, their archives in
// `attestations_dir`): `commit` then made no record of its own since, and
// those records are not its own. False when that cannot be told.
bool head_owed_to_another_commit(const stdfs::path& repo_root, const stdfs::path& attestations_dir,
                                 std::string_view slug, std::string_view commit, const Value& section);

// The commits whose ledger segment still waits to be moved beside their
// archive (the markers' commits): their upload waits for it. A linked
// worktree keeps the marker of its own change beside that change's ledger,
// in the worktree, while its records are filed in the main checkout: the
// markers of `repo_root`'s linked worktrees count too.
std::set<std::string> unmoved_segment_commits(const stdfs::path& repo_root);

}  // namespace murvel::ledger_archive
