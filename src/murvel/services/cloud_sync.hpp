// The sync engine: what happens after a commit and at every sync.
//
// The run sequence ties together the filing of the attestation that waits
// (attestation_filing), the upload of the log's unsent lines
// (attestation_upload), the best-effort self-heals and the context-cache
// refresh (seven downloads in parallel, ETags, validation and pruning, then
// the cache writes); the platform skills are installed and distributed here,
// and the session summary tells an agent what the cache holds.
//
// Nothing here prints: results come back as records, messages go to the
// module's logger. Failures are reported as sync_diagnostics says.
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
#include "murvel/core/value.hpp"
#include "murvel/protocol/http_client.hpp"
#include "murvel/services/attestation_filing.hpp"
#include "murvel/services/attestation_upload.hpp"

namespace murvel::cloud_sync {

namespace stdfs = std::filesystem;

inline constexpr const char* LOGGER_NAME = "murvel.services.cloud_sync";

// ---------------------------------------------------------------------------
// Records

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
  std::optional<attestation_filing::AttestationResult>* attestation_result = nullptr;
  std::optional<attestation_upload::UploadResult>* upload_result = nullptr;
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
// the log's tally (attestation_log::log_tally), so the log is read only when its side file no
// longer matches it. The cache line follows the one freshness rule of
// context_cache::context_freshness, read from the configuration beside the
// cache. `refreshed` is what the refresh just made of the cache, when one was
// tried: false adds a line saying that it failed.
std::string generate_session_summary(const stdfs::path& cache_dir, const Value& project_id,
                                     const std::optional<std::string>& agent_name,
                                     std::optional<bool> refreshed = std::nullopt);

}  // namespace murvel::cloud_sync
