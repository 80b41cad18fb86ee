// The sync engine: what happens after a commit and at every sync.
//
// This half consumes the pending attestation (finds its commit by diff hash,
// fills the environmental fields, re-derives the `process` section, archives
// it with the change's ledger segment and loop state, logs it in log.jsonl),
// uploads the unsent log lines, installs and distributes the platform skills
// and keeps the sync diagnostics. The run sequence ties it together with the
// best-effort self-heals and the context-cache refresh (seven downloads in
// parallel, ETags, validation and pruning, then the cache writes); the
// session summary tells an agent what the cache holds.
//
// Nothing here prints: results come back as records, messages go to the
// module's logger. The attestation log is appended and rewritten only under
// its advisory lock (log.jsonl.lock), so an upload's rewrite never drops a
// line appended meanwhile by another process.
//
// Crash safety: the processing of the pending attestation and the upload run
// under the sync lock (sync.lock), so concurrent syncs never log or upload an
// attestation twice. Before anything lasting is written, the attestation
// taken in hand is recorded in attestation-in-progress.json (its archive
// copy, its log line and the digest of the pending file); every step after
// that can be repeated, and the next sync completes a journal left by a sync
// that stopped halfway. Files under .murvel/ are never written through a
// symbolic link that leads outside the repository, and the log is never
// appended to or rewritten through a link at all.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "murvel/agents/base.hpp"
#include "murvel/core/json_lines.hpp"
#include "murvel/core/value.hpp"
#include "murvel/protocol/http_client.hpp"
#include "murvel/services/upload_tally.hpp"

namespace murvel::cloud_sync {

namespace stdfs = std::filesystem;

inline constexpr const char* LOGGER_NAME = "murvel.services.cloud_sync";

// ---------------------------------------------------------------------------
// Records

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
void note_head_handled(const stdfs::path& repo_root);

// Whether an attestation may wait to be filed: the pending file, or a copy
// the pre-commit gate kept of the one it let through.
bool attestation_waiting(const stdfs::path& repo_root);

// Logs `commit` as made with SKIP_ATTESTATION=1 in the log of the checkout
// that keeps the records of `repo_root` (groundwork::records_root), unless
// the log says so already (the commit's post-commit step and the next commit's gate may both
// get here). False when the line could not be written; `why` then says why.
bool log_skipped_commit(const stdfs::path& repo_root, const std::string& commit, std::string* why = nullptr);

// What settling the skip marker did.
struct SkipSettled {
  // The commit made with SKIP_ATTESTATION=1 by the git process this step
  // runs in (logged, or noted for a later step when `unrecorded`); for an
  // attempt that names no process (an older hook's), HEAD when its skip was
  // logged now.
  std::optional<std::string> skipped;
  // Why the skip of this process's commit could not be logged: it stays in
  // the marker for the next step that settles it.
  std::optional<std::string> unrecorded;
};
// Settles the skip marker's attempts (git_files::SkipAttempt) under its lock,
// so that every commit made with SKIP_ATTESTATION=1 gets one skip line,
// whatever other commits, skipped or not, are made beside it:
// - in the post-commit step (`post_commit`), the attempt of the git process
//   it runs in is logged under the commit that process made (when the line
//   cannot be written, the commit is noted in the attempt for a later step);
// - an attempt whose commit is noted is logged under it;
// - any other attempt whose git still runs is left to it;
// - one whose git has ended is logged under its commit (of its HEAD and
//   tree) when that was made and its own post-commit step did not log it,
//   unless a gate let an attestation through on the same HEAD (a copy
//   waits, or the commit's archive exists): then the commit may be the
//   gate's, made while the skip's own ref update failed, and the attempt is
//   dropped, as it is when no commit was made for it;
// - an attempt that names no git process (an older hook's, one made without
//   /proc) is logged under its commit once that was made, and dropped once
//   HEAD has moved on from its HEAD without it, or by a gate run (not
//   `post_commit`), whose commit supersedes it.
// Anything at the marker's place that is not a regular file is removed (a
// link itself, never what it names). Without the lock, skips are still
// logged (log_skipped_commit passes over one logged already) and the marker
// stays as it is, but for a noted commit, which is added to it.
SkipSettled settle_skip_marker(const stdfs::path& repo_root, bool post_commit);

// Result of uploading attestations.
struct UploadResult {
  bool ok = true;
  std::int64_t uploaded = 0;
  std::int64_t skipped_invalid = 0;
  bool already_synced = false;
  // The request went out but its answer did not come in time: it may have
  // arrived, and the next sync sends it again.
  bool unanswered = false;
  std::optional<std::string> error;
  // Entries the cloud service refused, with its reasons: their lines stay
  // unsent (`ok` is false). When it refused entries without naming them,
  // nothing is marked sent and `error` says so.
  struct Rejection {
    std::string commit;
    std::string reason;
  };
  std::vector<Rejection> rejected;
  // Log lines of fs::RECORD_LINE_MAX bytes or more: damaged, never sent.
  std::int64_t skipped_long = 0;
  // What the cloud service took could not be marked sent within the time
  // allowed (rewriting the log would have overrun the sync's budget): the
  // log is left as it was, and its lines go again with the next upload, as
  // after any rewrite that fails.
  bool marks_deferred = false;
};

// Detailed result of a context cache refresh attempt.
struct RefreshResult {
  bool ok = false;
  std::optional<std::string> stage;
  // The failing error's class name only, never its message; none for
  // failures that are no error (such as "missing_project_id").
  std::optional<std::string> error;
  // Set exactly when a debug report was written.
  std::optional<stdfs::path> log_path;
  // Of a refresh that went through: the resources that did not arrive or
  // could not be written ("specs", "agent context", "guardrails", "skills",
  // "custom docs", "memories"); their cached content is what it was. A
  // resource the cloud answers 404 for is none for this project: it arrived,
  // empty.
  std::vector<std::string> not_refreshed;
  // Of a refresh that did not wait for its turn (stage "wait_for_turn"):
  // another refresh of the repository was under way, and brings the cache up
  // to date; nothing was changed here.
  bool left_to_running = false;
  explicit operator bool() const { return ok; }
};

// ---------------------------------------------------------------------------
// Constants

// A full SHA-1 or SHA-256 commit name in lower case (matched as a whole).
inline constexpr std::string_view GIT_HASH_RE = "^[0-9a-f]{40}([0-9a-f]{24})?$";
inline constexpr std::string_view GIT_EMPTY_TREE_SHA = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
// Commits searched for the attestation's diff hash, newest first.
inline constexpr int DEFAULT_MAX_COMMITS = 20;

// The platform skills package that npx installs.
inline constexpr std::string_view SKILLS_PACKAGE = "murvel/engineering";
// The installer npx runs, pinned to an exact version: npx never fetches
// whatever happens to be the newest release of it.
inline constexpr std::string_view SKILLS_INSTALLER = "skills@1.7.4";
inline constexpr std::array<std::string_view, 6> SKILLS_INSTALL_CMD = {"npx", "-y",           SKILLS_INSTALLER,
                                                                       "add", SKILLS_PACKAGE, "-y"};
inline constexpr std::chrono::milliseconds SKILLS_INSTALL_TIMEOUT{120000};

// Time budgets of the syncs that hooks run: the post-commit sync holds
// `git commit`, the session-start sync an agent's start. What does not finish
// within the budget is left for the next sync; nothing is lost.
inline constexpr std::chrono::milliseconds POST_COMMIT_SYNC_BUDGET{10000};
inline constexpr std::chrono::milliseconds SESSION_START_SYNC_BUDGET{5000};
// Longest wait for another sync of the same repository (shortened by a budget).
inline constexpr std::chrono::milliseconds SYNC_LOCK_TIMEOUT{60000};
// After the cloud service refused a batch of attestations for what it holds,
// they go one request each, newest first: at most MAX_SINGLE_UPLOADS per
// sync, and none more once REFUSED_ALIKE_STOP in a row were refused alike (a
// service that refuses everything). While a budget applies, these requests and the log's
// rewrite use at most half of what the budget left when the upload began:
// the other half is the context refresh's, which runs next.
inline constexpr int MAX_SINGLE_UPLOADS = 8;
inline constexpr int REFUSED_ALIKE_STOP = 3;
// At session start, a pending attestation last written more than this after
// HEAD's commit time belongs to a commit still to come. git records whole
// seconds, and the pre-commit gate may rewrite the file during the commit.
inline constexpr double SESSION_START_GRACE_SECONDS = 2.0;

// Debug log size cap: a log larger than this is cut to its last TAIL bytes
// before the next record is appended.
inline constexpr std::uintmax_t SYNC_LOG_MAX_BYTES = 256000;
inline constexpr std::uintmax_t SYNC_LOG_TAIL_BYTES = 128000;

// ---------------------------------------------------------------------------
// Pending attestation processing

// Files what waits under the sync lock: completes a journal left by an
// interrupted sync, files the gate's copies of recent commits (of several
// for one commit, the last gate's; the others are set aside and named in
// `notices`), then, when no copy was filed, the pending
// .murvel/.commit-attestation.yaml under the commit whose diff it attests
// (never one a post-commit step or sync handled while the file held other
// bytes); merges a legacy .murvellog once; enriches, re-derives `process`,
// records the journal, archives (never over an existing archive) and logs,
// then removes what was filed and the journal. A decision taken to its end
// notes HEAD as handled. Reading or archiving failures, and a lock that
// cannot be had in time, come back in `error` with the file left in place; a
// pending file that is not UTF-8 text or is a symbolic link is set aside
// (`set_aside`) and processing ends there. The archive, the log, the journal
// and the sync lock are those of the checkout that keeps the records of
// `repo_root` (groundwork::records_root); the pending file, the gate's copies
// and the change's live files are the checkout's own.
AttestationResult process_pending_attestation(const stdfs::path& repo_root);

namespace detail {
// Reached by the tests and the module's own files; not part of its surface.
// The attestation text as a mapping (delimiter lines stripped); an empty
// mapping for invalid YAML, several documents, an empty document or a
// document that is not a mapping.
Dict parse_attestation_yaml(std::string_view content);

// The newest of the last `max_commits` commits whose diff (rename-aware; the
// diff against the empty tree for a root commit), with CR LF turned into LF,
// hashes to `diff_hash`; none otherwise. git runs in `cwd` (the process's
// working directory when none). With `not_before` (seconds since the epoch),
// only commits made at that second or later count: an attestation cannot
// describe a commit made before it was written. A commit `excluded` answers
// true for never counts.
std::optional<std::string> find_commit_by_diff_hash(std::string_view diff_hash, int max_commits = DEFAULT_MAX_COMMITS,
                                                    const std::optional<stdfs::path>& cwd = std::nullopt,
                                                    std::optional<std::int64_t> not_before = std::nullopt,
                                                    const std::function<bool(const std::string&)>& excluded = {});

// Exactly 40 or 64 lower-case hexadecimal digits.
bool is_valid_commit_hash(std::string_view value);

// The branch as `git rev-parse --abbrev-ref HEAD` names it in `repo_root`,
// read from the repository's files when they leave no doubt (HEAD names a
// branch whose loose ref exists, and no other ref the short name could mean
// exists, loose or packed); none otherwise, and then git must be asked.
std::optional<std::string> branch_from_files(const stdfs::path& repo_root);

// Test seam, for crash-safety tests only: in the crash-test build of the
// binary (murvel_crash_test, which defines murvel_crash_points_armed; the
// installed murvel does not), when the environment variable
// MURVEL_TEST_CRASH_AFTER names `step` exactly, the process kills itself
// (SIGKILL) at that point, as a crash or `kill -9` would. The steps of the
// attestation processing are "journal", "archive-copy", "ledger-segment",
// "log-line" and "pending-removed"; the refresh's are "refresh-marked",
// "refresh-pruned", "refresh-cache-files", "refresh-guidance",
// "refresh-skills", "refresh-custom-docs", "refresh-memories",
// "refresh-distributed", "refresh-instructions" and "refresh-written".
// Nothing else reads the variable.
void crash_point(std::string_view step);
}  // namespace detail

// ---------------------------------------------------------------------------
// Enrichment

namespace detail {
// Reached by the tests and the module's own files; not part of its surface.
// Fills `developer` from the git identity and, from the active agent's
// adapter, `agent` (canonicalised when present), `agent_provider`,
// `agent_session_id` and `telemetry`; a present value is never overwritten
// (except the canonicalised `agent`). Best-effort: never throws for a source.
void enrich_attestation(Dict& parsed, const stdfs::path& repo_root);
}  // namespace detail

// ---------------------------------------------------------------------------
// Archive and log

namespace detail {
// Reached by the tests and the module's own files; not part of its surface.
// Writes <attestations_dir>/<commit>.yaml, archives the change's ledger
// segment (when `repo_root` is given) and appends the log line. The commit is
// `commit_override`, else HEAD, else "unknown". File-system errors of the
// archive copy and the log append propagate (std::system_error).
void log_attestation(const stdfs::path& murvellog_path, const stdfs::path& attestations_dir, const Dict& parsed,
                     const std::optional<std::string>& commit_override = std::nullopt,
                     const std::optional<stdfs::path>& repo_root = std::nullopt);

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
void archive_unmoved_segments(const stdfs::path& repo_root);

// The commits whose ledger segment still waits to be moved beside their
// archive (the markers' commits): their upload waits for it. A linked
// worktree keeps the marker of its own change beside that change's ledger,
// in the worktree, while its records are filed in the main checkout: the
// markers of `repo_root`'s linked worktrees count too.
std::set<std::string> unmoved_segment_commits(const stdfs::path& repo_root);
}  // namespace detail

// Calls `on_line` for every line of the log (or of any JSON-lines file: a
// ledger segment; split at LF only, without the LF), reading a chunk at a time
// so that memory does not grow with the file;
// false, calling nothing, when there is no log or it is refused or not a
// regular file. Throws std::system_error on a read error.
// A line of fs::RECORD_LINE_MAX bytes or more is damaged: by default it is
// read past in constant memory and not handed on; `keep` hands it on whole
// (for a rewrite that must keep every byte), `refuse` throws.
enum class LongLines { skip, keep, refuse };
bool for_each_log_line(const stdfs::path& log_path, const std::function<void(std::string_view)>& on_line);
// The same over the log open on `fd`, from byte `start` on.
void for_each_log_line(int fd, const stdfs::path& log_path, std::int64_t start,
                       const std::function<void(std::string_view)>& on_line, LongLines long_lines = LongLines::skip);

namespace detail {
// Reached by the tests and the module's own files; not part of its surface.
// The log's tally: the side file's when it matches, else a streamed pass over
// the log, whose result is kept in the side file (under the log's lock, when
// it is free) only when the log did not change during the pass. No log: zero.
// Throws std::system_error when the log cannot be read.
upload_tally::LogTally log_tally(const stdfs::path& log_path);
}  // namespace detail

// Appends `text` to the attestation log under its lock. When the log's last
// byte is not a newline, one is written first, so a line never glues onto a
// previous one.
void append_to_log(const stdfs::path& log_path, std::string_view text);

// ---------------------------------------------------------------------------
// Upload

// Sends every unsent log line whose commit is a full commit hash, with its
// archived attestation and ledger segment, in one request (`repo_root`: the
// checkout that keeps the records, groundwork::records_root); then marks the sent
// commits `synced` in the log (rewritten atomically, under the log's lock).
// A batch the cloud service refuses for what it holds goes one entry at a
// time, within the bounds above; what it refuses stays unsent.
UploadResult upload_attestations(std::string_view api_key, std::string_view api_url, const stdfs::path& repo_root,
                                 const stdfs::path& attestations_dir, const Value& project_id);

// Tests only: replaces the cloud client's attestation upload until called
// again with an empty function.
using UploadTransport =
    std::function<Dict(std::string_view api_key, std::string_view api_url, const Value& project_id, const List& entries,
                       const std::optional<http_client::Headers>& extra_headers)>;
void set_upload_transport_for_testing(UploadTransport transport);

// ---------------------------------------------------------------------------
// Diagnostics

// MURVEL_DEBUG is 1, true, yes or on (trimmed, any case). Read on every call.
bool murvel_debug_enabled();

namespace detail {
// Reached by the tests and the module's own files; not part of its surface.
// The bare class name of an error, never any part of its message.
std::string short_exc(const std::exception& exc);

// Appends a failure report to .murvel/.platform/logs/sync.log (created 0600
// before anything is written; cut to its last 128000 bytes when larger than
// 256000). Every occurrence of a text in `secrets` (pass the API key in use)
// and of MURVEL_API_KEY's value is masked in the report.
// Returns the log's path when the record was written, else none; never
// throws for an ordinary error.
std::optional<stdfs::path> write_sync_debug_log(const stdfs::path& repo_root, std::string_view stage,
                                                const std::exception& exc,
                                                const std::vector<std::string>& secrets = {});
}  // namespace detail

// ---------------------------------------------------------------------------
// Platform skills

// Runs the pinned npx install in the repository root; true only when it ran
// and exited 0. Never throws for a missing npx, a failed start, a failing run
// or a run past `timeout` (the process group is killed).
bool install_platform_skills(const stdfs::path& repo_root, std::chrono::milliseconds timeout = SKILLS_INSTALL_TIMEOUT);

// A failed install is not tried again with the same installer and package
// before this has passed (npx downloads its package on every start).
inline constexpr std::chrono::hours SKILLS_RETRY_AFTER{24};

// Installs only when the npx lock vouches for no platform skill. A failed
// install is remembered (when, and which installer and package) in
// paths::skills_install_state and not tried again within
// SKILLS_RETRY_AFTER, unless `retry_now` (the setup wizard); a successful
// one forgets it.
void ensure_platform_skills(const stdfs::path& repo_root, std::chrono::milliseconds timeout = SKILLS_INSTALL_TIMEOUT,
                            bool retry_now = false);

// While one lives, the context refresh starts no platform-skill install: the
// session-start sync holds an agent's start and never waits on npx (a later
// sync installs).
class SkillsInstallDeferred {
 public:
  SkillsInstallDeferred();
  ~SkillsInstallDeferred();
  SkillsInstallDeferred(const SkillsInstallDeferred&) = delete;
  SkillsInstallDeferred& operator=(const SkillsInstallDeferred&) = delete;
};
bool skills_install_deferred();

namespace detail {
// Reached by the tests and the module's own files; not part of its surface.
// Writes custom skills (always from the cloud, winning on a shared slug) and
// platform skills (from the npx install when present, else the cloud's) to
// each adapter not already served by npx, then to Cursor and Windsurf.
void distribute_skills(const stdfs::path& repo_root, const List& skills_list,
                       const std::vector<std::shared_ptr<const agents::AgentAdapter>>& adapters);
}  // namespace detail

// ---------------------------------------------------------------------------
// Sync run sequence

// Age in seconds beyond which a cache file counts as stale in the summary.
inline constexpr std::int64_t STALE_THRESHOLD_SECONDS = 86400;
// Worker threads of the context-cache refresh: one per pooled download.
inline constexpr int REFRESH_WORKERS = 7;

struct RunSyncOptions {
  // The sync that agents run at session start, resume and compaction: a
  // pending attestation whose staged_diff_hash still equals the hash of the
  // staged changes is left pending for the post-commit sync.
  bool session_start = false;
  // Time budget of the whole run (see POST_COMMIT_SYNC_BUDGET); none: unbounded.
  std::optional<std::chrono::milliseconds> budget;
  // When set, receive the detailed results of the steps (the attestation
  // result stays empty when the attestation was left pending).
  std::optional<AttestationResult>* attestation_result = nullptr;
  std::optional<UploadResult>* upload_result = nullptr;
  std::optional<RefreshResult>* refresh_result = nullptr;
  // Whether the refresh waits while another one of the repository is under
  // way (RefreshOptions). The syncs that hooks run do not: the one running
  // brings the cache up to date.
  bool wait_for_refresh = true;
  std::function<void()> on_refresh_wait;
};

// Consumes the pending attestation, rewrites the example attestation, runs
// the four best-effort self-heals and, with a project id and a key, uploads
// the unsent attestations and refreshes the context cache. Returns
// {"attestations_uploaded": bool, "cache_refreshed": bool}.
Dict run_sync(const stdfs::path& repo_root, std::string_view api_key, std::string_view api_url, const Value& project_id,
              const RunSyncOptions& options = {});

namespace detail {
// Used by the module's own files only.
// The configuration's "agents" (a list, or a single name) when truthy, else
// none: the agent selection of the self-heals and the instruction files.
std::optional<std::vector<std::string>> configured_agents(const stdfs::path& repo_root);
}  // namespace detail

// Components the sync reaches only when a step runs. An empty function is a
// component missing from the build: its step fails softly.
struct SyncSeams {
  std::function<void(const stdfs::path&)> cleanup_entire;
  std::function<void(const stdfs::path&, const std::optional<std::vector<std::string>>&)> install_session_start_hook;
  std::function<void(const stdfs::path&, const std::optional<std::vector<std::string>>&)> install_mcp_for_agents;
  std::function<void(const stdfs::path&)> ensure_platform_skills;
};
namespace detail {
// Reached by the tests and the module's own files; not part of its surface.
SyncSeams sync_seams();
}  // namespace detail
// Tests only: replaces the components until called again with nothing.
void set_sync_seams_for_testing(std::optional<SyncSeams> seams);

// ---------------------------------------------------------------------------
// Context-cache refresh

// What the refresh gathered for the write stage.
struct GatheredContext {
  Value project_context;
  Value system_context;
  Value declarative_state;  // none: unchanged (not modified)
  Value specs;              // mapping domain -> content, or none
  Value canonical_docs;     // mapping name -> content, or none
  Dict new_etags;
  Value agent_context;  // none when its download failed
  Value guardrails;
  Value skills;
  Value custom_docs;
  // The non-fatal downloads that failed, by the names of
  // RefreshResult::not_refreshed: their values are none, and what they feed
  // in the cache stays as it was.
  std::vector<std::string> not_arrived;
};

// How a refresh takes its turn: refreshes of one repository take turns on
// refresh.lock. One that finds another under way waits (at most
// SYNC_LOCK_TIMEOUT, shortened to the time budget), having called `on_wait`
// once; without `wait_for_turn` it changes nothing and reports
// `left_to_running`.
struct RefreshOptions {
  bool wait_for_turn = true;
  std::function<void()> on_wait;
};

// Downloads the project context, then seven downloads at once on their own
// threads, validates and prunes specs and canonical docs, then writes the
// caches. A refresh for a project the configuration no longer names (a link
// to another project came first) writes nothing: stage "project_changed";
// linking another project waits for a refresh under way (project_link), so
// none writes the old project's context after the link. Never throws for an
// ordinary error: a failure names its stage and the error's class name only.
RefreshResult refresh_context_cache_detailed(std::string_view api_key, std::string_view api_url,
                                             const stdfs::path& repo_root, const Value& project_id,
                                             const RefreshOptions& options = {});
bool refresh_context_cache(std::string_view api_key, std::string_view api_url, const stdfs::path& repo_root,
                           const Value& project_id);

namespace detail {
// Reached by the tests and the module's own files; not part of its surface.
// The write stage ("write_local_caches"). Returns the resources left as they
// were: those that did not arrive, and those a guarded step could not write.
std::vector<std::string> write_local_caches(std::string_view api_key, std::string_view api_url,
                                            const stdfs::path& repo_root, const Value& project_id,
                                            const GatheredContext& gathered);
}  // namespace detail

// ---------------------------------------------------------------------------
// Session summary

// "murvel session context loaded" and what the cache in `cache_dir` (the
// platform directory) holds; local files only. The pending count comes from
// the log's tally (detail::log_tally), so the log is read only when its side file no
// longer matches it. The cache line follows the one freshness rule of
// context_cache::context_freshness, read from the configuration beside the
// cache. `refreshed` is what the refresh just made of the cache, when one was
// tried: false adds a line saying that it failed.
std::string generate_session_summary(const stdfs::path& cache_dir, const Value& project_id,
                                     const std::optional<std::string>& agent_name,
                                     std::optional<bool> refreshed = std::nullopt);

}  // namespace murvel::cloud_sync
