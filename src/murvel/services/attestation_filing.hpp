// Filing a commit's attestation: what the post-commit step and every sync do
// with the attestation that waits.
//
// An attestation waits as the pending .murvel/.commit-attestation.yaml an
// agent wrote, or as the copies the pre-commit gate kept of the ones it let
// through. Each is filed under the commit whose staged diff it attests, one
// commit for one attestation (never HEAD for want of one, never a commit that
// has its archive or was made with SKIP_ATTESTATION=1, nor one that came in
// from another clone): enriched with the environment's fields, its `process`
// section derived again from the change's ledger, archived as
// attestations/<commit>.yaml with the change's ledger segment and loop state
// (ledger_archive), and logged in log.jsonl (attestation_log). The filing runs
// under the sync lock (sync.lock), so concurrent syncs never file an
// attestation twice; before anything lasting is written, the attestation taken
// in hand is recorded in its journal (attestation_journal), and the next sync
// completes a journal left by one that stopped halfway. Nothing here prints:
// results come back as records, messages go to the module's logger.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murvel/core/value.hpp"
#include "murvel/foundations/commit_facts.hpp"
#include "murvel/services/attestation_log.hpp"

namespace murvel::attestation_filing {

namespace stdfs = std::filesystem;
using commit_facts::CommitFacts;

inline constexpr const char* LOGGER_NAME = "murvel.services.attestation_filing";

inline constexpr std::string_view GIT_EMPTY_TREE_SHA = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
// Longest wait for another sync of the same repository (shortened by a budget).
inline constexpr std::chrono::milliseconds SYNC_LOCK_TIMEOUT{60000};
// Why nothing was filed, or uploaded, when another sync held the sync lock
// throughout.
inline constexpr std::string_view SYNC_LOCK_BUSY =
    "Could not take the sync lock (another murvel sync may still be running)";
// At session start, a pending attestation last written more than this after
// HEAD's commit time belongs to a commit still to come. git records whole
// seconds, and the pre-commit gate may rewrite the file during the commit.
inline constexpr double SESSION_START_GRACE_SECONDS = 2.0;

// Result of processing a pending attestation.
struct AttestationResult {
  bool found = false;
  std::optional<std::string> matched_commit;
  std::optional<std::string> error;
  std::vector<std::string> change_spec_slugs;
  // Where a pending attestation that cannot be used (not UTF-8 text, or a
  // symbolic link) was moved; `error` then says why.
  std::optional<stdfs::path> set_aside;
  // Why nothing was archived although an attestation is pending: no commit
  // holds the staged diff it attests, the commit that does already has its
  // archive or was a skipped one. The attestation stays where it was.
  std::optional<std::string> kept_pending;
  // Every commit this run filed an attestation under, in the order filed
  // (`matched_commit` is the last). `replaced`: the commit an amend replaced,
  // whose gate's copy was filed; the record attests the change staged
  // against that commit.
  struct Filed {
    std::string commit;
    std::optional<std::string> replaced;
  };
  std::vector<Filed> filed;
  // What this run set aside for the user to know of, a line each (copies of
  // earlier gates for a commit whose last gate's copy was filed).
  std::vector<std::string> notices;
};

// Notes HEAD as handled by a post-commit step that found no attestation
// waiting: an attestation written after it is never filed under it.
void note_head_handled(const CommitFacts& facts);

// Whether an attestation may wait to be filed: the pending file, or a copy
// the pre-commit gate kept of the one it let through.
bool attestation_waiting(const CommitFacts& facts);

// Files what waits under the sync lock: completes a journal left by an
// interrupted sync, files the gate's copies of recent commits (of several
// for one commit, the last gate's; the others are set aside and named in
// `notices`), then, when no copy was filed, the pending
// .murvel/.commit-attestation.yaml under the commit whose diff it attests
// (never one a post-commit step or sync handled while the file held other
// bytes), and when one was, under HEAD alone, when it attests HEAD's own
// change and HEAD has no record (a commit made without the gate); merges a legacy .murvellog once; enriches, re-derives
// `process`, records the journal, archives (never over an existing archive) and logs, then removes what was filed and
// the journal. A decision taken to its end notes HEAD as handled. Reading or archiving failures, and a lock that cannot
// be had in time, come back in `error` with the file left in place; a pending file that is not UTF-8 text or is a
// symbolic link is set aside
// (`set_aside`) and processing ends there. The archive, the log, the journal
// and the sync lock are those of the checkout that keeps the records of
// `repo_root` (repository::records_root); the pending file, the gate's copies
// and the change's live files are the checkout's own.
// The post-commit step and the sync pass their run's CommitFacts; the form
// taking the root works them out again, for other callers.
AttestationResult process_pending_attestation(const CommitFacts& facts);
AttestationResult process_pending_attestation(const stdfs::path& repo_root);

// The commit the pending attestation waits to be filed under, when that
// commit has no record yet: a recent commit (with `head_only`, HEAD alone)
// whose own change it attests, made after it was written, with no archive,
// not made with SKIP_ATTESTATION=1, and not handled by a post-commit step or
// sync while the pending file held other bytes. Nothing when there is none,
// or the pending file is not a regular file of UTF-8 text naming a hash.
// What replacing the pending file would take from that commit.
std::optional<std::string> unrecorded_commit_of_pending(const stdfs::path& repo_root, bool head_only = false);

// Whether the pending attestation attests `commit`'s own change and was
// written for it (as unrecorded_commit_of_pending finds it, whatever record
// the commit has). Not for a post-commit step's own commit that amends one
// whose git is still in its hooks: the pending attestation is that one's.
bool pending_attests(const CommitFacts& facts, const std::string& commit);
// Whether the pending attestation attests a post-commit step's own `commit`
// but is left to the git of the commit it amends, still in its hooks: the
// case pending_attests leaves out.
bool pending_left_to_amended_git(const CommitFacts& facts, const std::string& commit);

// Whether `commit` has its attestation, filed or waiting: its archive, a copy
// a gate kept for it, or the pending attestation written for it
// (pending_attests). Such a commit went through a gate, or was attested for:
// no skip marker's line makes it a skipped one (skip_records).
bool has_attestation(const CommitFacts& facts, const std::string& commit);

// Before a new pending attestation replaces the waiting one: when the waiting
// one belongs to a commit that has no record yet (unrecorded_commit_of_pending),
// it is filed first. `filed` names the commit it was filed under; `unfiled`
// the commit it could not be filed under, with why, and `gate_copy_kept`
// whether the gate kept its own copy of that commit's attestation (the next
// sync files that one). `amended`: the commit it was written for when
// `git commit --amend` replaced that commit (`amended_by`), so that no commit
// takes it. All empty when the waiting file is no commit's.
// The wait for the sync lock is bounded by the caller's file_lock::Waits.
struct WaitingFiled {
  std::optional<std::string> filed;
  std::optional<std::string> unfiled;
  std::string why;
  bool gate_copy_kept = false;
  std::optional<std::string> amended;
  std::optional<std::string> amended_by;
  // Whether a writer has something to say after replacing it.
  bool replaced_unfiled() const { return unfiled || amended; }
};
WaitingFiled file_waiting_before_replace(const stdfs::path& repo_root);
// What a writer says after replacing the waiting attestation of `unfiled`
// or `amended`.
std::string replaced_unfiled_line(const WaitingFiled& waiting);
// Longest wait of a writer that files the waiting attestation before
// replacing it (`murvel attest`, the MCP tool) for another sync's lock: a
// person waits at the terminal, told what for.
inline constexpr std::chrono::milliseconds REPLACE_WAIT_BUDGET{10000};

namespace detail {
// Reached by the tests and the module's own files; not part of its surface.
// The newest of the last `max_commits` commits whose diff (rename-aware; the
// diff against the empty tree for a root commit), with CR LF turned into LF,
// hashes to `diff_hash`; none otherwise. git runs in `cwd` (the process's
// working directory when none). With `not_before` (seconds since the epoch),
// only commits made at that second or later count: an attestation cannot
// describe a commit made before it was written. A commit `excluded` answers
// true for never counts.
std::optional<std::string> find_commit_by_diff_hash(std::string_view diff_hash,
                                                    int max_commits = attestation_log::DEFAULT_MAX_COMMITS,
                                                    const std::optional<stdfs::path>& cwd = std::nullopt,
                                                    std::optional<std::int64_t> not_before = std::nullopt,
                                                    const std::function<bool(const std::string&)>& excluded = {});

// Fills `developer` from the git identity and, within an agent's session,
// canonicalises a present `agent`. Who made the commit (`agent`,
// `agent_provider`, `agent_session_id`) is never taken from the session
// filing it, which may be another one's: the writers and the gate put them
// in (attestation::maker_fields), and what they did not know stays empty.
// Only in the maker's own session (its agent is the active adapter's and its
// session id the one this process's environment names) is `telemetry` added
// from that adapter. A present value is never
// overwritten (except the canonicalised `agent`). Best-effort: never throws
// for a source.
void enrich_attestation(Dict& parsed, const stdfs::path& repo_root);
}  // namespace detail

}  // namespace murvel::attestation_filing
