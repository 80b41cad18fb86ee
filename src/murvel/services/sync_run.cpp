#include "murvel/services/sync_run.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>

#include "murvel/core/deadline.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/process.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/attestation_fields.hpp"
#include "murvel/foundations/file_lock.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/hooks/scripts.hpp"
#include "murvel/services/attestation.hpp"
#include "murvel/services/attestation_filing.hpp"
#include "murvel/services/attestation_upload.hpp"
#include "murvel/services/hook_rules.hpp"
#include "murvel/services/ledger_archive.hpp"
#include "murvel/services/platform_skills.hpp"
#include "murvel/services/sync_diagnostics.hpp"
#include "murvel/services/sync_seams.hpp"

namespace murvel::sync_run {

namespace {

const log::Logger& logger() {
  static const log::Logger instance(LOGGER_NAME);
  return instance;
}

// A step whose component is missing from this build.
class ComponentUnavailableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

template <class Fn>
void best_effort(std::string_view message, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    sync_diagnostics::debug_with_error_inline(logger(), message, e);
  }
}

// A pending attestation exists and its staged_diff_hash equals the hash of
// the staged changes (also true when git cannot tell).
bool pending_attestation_still_staged(const stdfs::path& repo_root) {
  const stdfs::path pending = paths::commit_attestation(repo_root);
  std::error_code ec;
  if (!stdfs::is_regular_file(pending, ec)) return false;
  std::optional<std::string> text = fs::try_read(pending, fs::CONFIG_MAX);
  if (!text) return false;
  Dict parsed = attestation::parse_attestation_yaml(*text);
  const Value* hash = parsed.get(attestation_fields::STAGED_DIFF_HASH);
  if (!hash || !hash->is_str() || hash->as_str().empty()) return false;
  process::Options o;
  o.cwd = repo_root.string();
  o.timeout = deadline::clamp(std::chrono::milliseconds(10000));
  o.stderr_mode = process::Stderr::Discard;
  try {
    repository::HashedDiff diff = repository::run_hashed_diff({"--staged"}, std::move(o));
    // When the staged changes cannot be read, keeping the attestation pending
    // is the safe answer: the post-commit sync will consume it.
    if (!diff.result.ok()) return true;
    return diff.hash == text::strip(hash->as_str());
  } catch (const std::exception&) {
    return true;
  }
}

// The session-start sync leaves the pending attestation for the post-commit
// sync: it still describes the staged changes, or it was last written more
// than SESSION_START_GRACE_SECONDS after HEAD was committed (or there is no
// HEAD yet).
bool pending_attestation_awaits_commit(const stdfs::path& repo_root) {
  const stdfs::path pending = paths::commit_attestation(repo_root);
  struct stat st {};
  if (::lstat(pending.c_str(), &st) != 0) return false;
  if (pending_attestation_still_staged(repo_root)) return true;
  // Written after HEAD was committed (an attestation for the next commit, the
  // staged changes having moved on since): it must not be filed under HEAD.
  process::Options o;
  o.cwd = repo_root.string();
  o.timeout = deadline::clamp(std::chrono::milliseconds(10000));
  o.stderr_mode = process::Stderr::Discard;
  try {
    process::Result r = process::run({"git", "log", "-1", "--format=%ct", "HEAD"}, o);
    if (!r.ok()) return true;  // no commit yet: the attestation awaits the first one
    auto committed = text::parse_int(text::strip(text::decode_lossy(r.out)));
    if (!committed) return true;
    const double written = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    return written > static_cast<double>(*committed) + attestation_filing::SESSION_START_GRACE_SECONDS;
  } catch (const std::exception&) {
    return true;
  }
}

// Rewrites .murvel/example-attestation.yaml (kept out of `git status`);
// file-system errors are logged.
void refresh_local_static_files(const stdfs::path& repo_root) {
  try {
    scripts::write_example_attestation(repo_root);
  } catch (const std::system_error& e) {  // std::filesystem::filesystem_error included
    sync_diagnostics::debug_with_error_inline(logger(), "Failed to refresh example-attestation.yaml", e);
  }
}

// However the sync ends, the hooks' prepared rules follow the rules files it
// wrote and those edited by hand since the last sync. With a linked project,
// the repository's are prepared only in the refreshes' turn, taken without
// waiting: a link to another project (which drops the cache) or another
// refresh holding it never finds a prepared form of the rules it replaced
// written after it; that refresh prepares them when it ends.
struct PreparedRules {
  const stdfs::path& root;
  bool linked;
  ~PreparedRules() {
    try {
      std::optional<file_lock::Locked> turn;
      if (linked) turn.emplace(paths::refresh_lock_target(root), 0);
      hook_rules::refresh_quietly(!turn || turn->acquired() ? std::optional<stdfs::path>(root) : std::nullopt);
    } catch (const std::exception& e) {
      logger().debug(std::string("Prepared rules not refreshed: ") + e.what());
    }
  }
};

// The session-start sync runs while a commit may still be on its way: an
// attestation that still describes the staged changes, or that was written
// after HEAD was committed, belongs to a commit to come, and the post-commit
// sync will consume it. Ledgers an earlier filing had to leave live (their
// lock was busy) are sealed and moved beside their commit's archive now,
// when their lock is free.
void file_attestations(const CommitFacts& facts, const RunSyncOptions& options) {
  if (options.session_start && pending_attestation_awaits_commit(facts.root)) {
    // The checks run within the start's time: once it is spent, they could
    // not tell, and the attestation is left as it is, which is said.
    if (deadline::expired())
      logger().warning(
          "The pending attestation is left for the next murvel sync: the time this session start allows ran out "
          "before it could tell which commit the attestation belongs to");
    else logger().debug("Pending attestation belongs to a commit to come; left for the post-commit sync");
  } else {
    attestation_filing::AttestationResult attestation = attestation_filing::process_pending_attestation(facts);
    // An attestation set aside or left pending is told once: by the caller
    // that takes the result, else here.
    if (options.attestation_result) *options.attestation_result = std::move(attestation);
    else if (attestation.set_aside && attestation.error) logger().warning(*attestation.error);
    else if (attestation.error) logger().warning("Attestation kept pending: " + *attestation.error);
  }
  ledger_archive::archive_unmoved_segments(facts);
}

// The four self-heals, each on its own: one that fails is logged at DEBUG and
// the next still runs.
void self_heal(const stdfs::path& repo_root) {
  sync_seams::SyncSeams seams = sync_seams::current();
  best_effort("Entire hook strip skipped (best-effort)", [&] {
    if (!seams.cleanup_entire) throw ComponentUnavailableError("hook installer unavailable");
    seams.cleanup_entire(repo_root);
  });
  best_effort("Gitignore self-heal skipped (best-effort)", [&] {
    std::vector<std::string> entries(repository::MURVEL_GITIGNORE_ENTRIES.begin(),
                                     repository::MURVEL_GITIGNORE_ENTRIES.end());
    repository::ensure_gitignore(repo_root, entries);
  });
  best_effort("Agent hook self-heal skipped (best-effort)", [&] {
    if (!seams.install_session_start_hook) throw ComponentUnavailableError("hook installer unavailable");
    seams.install_session_start_hook(repo_root, context_refresh::configured_agents(repo_root));
  });
  best_effort("Agent MCP self-heal skipped (best-effort)", [&] {
    if (!seams.install_mcp_for_agents) throw ComponentUnavailableError("MCP module unavailable");
    seams.install_mcp_for_agents(repo_root, context_refresh::configured_agents(repo_root));
  });
}

// The network half: the upload, then the refresh, whatever the upload did.
void upload_and_refresh(const CommitFacts& facts, std::string_view api_key, std::string_view api_url,
                        const Value& project_id, const RunSyncOptions& options, Dict& result) {
  const stdfs::path& repo_root = facts.root;
  // The log and the archive of the checkout that keeps this one's records.
  const stdfs::path& records = facts.records();
  attestation_upload::UploadResult upload =
      attestation_upload::upload_attestations(api_key, api_url, records, paths::attestations_dir(records), project_id);
  result.set("attestations_uploaded", upload.ok);
  if (options.upload_result) *options.upload_result = upload;

  context_refresh::RefreshOptions refresh_options;
  refresh_options.wait_for_turn = options.wait_for_refresh;
  context_refresh::RefreshResult refresh =
      context_refresh::refresh_context_cache_detailed(api_key, api_url, repo_root, project_id, refresh_options);
  result.set("cache_refreshed", refresh.ok);
  if (options.refresh_result) *options.refresh_result = refresh;
}

}  // namespace

std::chrono::milliseconds hook_budget(std::chrono::milliseconds budget) {
  const char* override_ms = std::getenv("MURVEL_TEST_SYNC_BUDGET_MS");
  if (!override_ms || !*override_ms) return budget;
  char* end = nullptr;
  long long ms = std::strtoll(override_ms, &end, 10);
  return (end && *end == '\0' && ms > 0) ? std::chrono::milliseconds(ms) : budget;
}

std::string awaited_lock(const CommitFacts& facts, const stdfs::path& lock_file, const std::string& more) {
  const stdfs::path& root = facts.root;
  const stdfs::path& records = facts.records();
  const stdfs::path rel = lock_file.lexically_relative(root);
  const std::string shown = !rel.empty() && *rel.begin() != ".." ? rel.string() : lock_file.string();
  const std::string then = more.empty() ? "" : "; " + more;
  if (lock_file == file_lock::lock_path(paths::sync_lock_target(records)))
    return "another murvel sync of this repository to finish (it holds " + shown + then + ")";
  if (lock_file == file_lock::lock_path(paths::refresh_lock_target(root)))
    return "another refresh of this repository to finish (it holds " + shown + then + ")";
  if (lock_file == file_lock::lock_path(paths::config_yaml(root)))
    return "another murvel run to finish changing the configuration (it holds " + shown + then + ")";
  return "another process to let go of " + shown + (more.empty() ? "" : " (" + more + ")");
}

std::string awaited_lock(const stdfs::path& repo_root, const stdfs::path& lock_file, const std::string& more) {
  return awaited_lock(CommitFacts::of(repo_root), lock_file, more);
}

Dict run_sync(const stdfs::path& repo_root, std::string_view api_key, std::string_view api_url, const Value& project_id,
              const RunSyncOptions& options) {
  return run_sync(CommitFacts::of(repo_root), api_key, api_url, project_id, options);
}

Dict run_sync(const CommitFacts& facts, std::string_view api_key, std::string_view api_url, const Value& project_id,
              const RunSyncOptions& options) {
  const stdfs::path& repo_root = facts.root;
  Dict result;
  result.set("attestations_uploaded", false);
  result.set("cache_refreshed", false);
  PreparedRules prepared_rules{repo_root, project_id.truthy() && !api_key.empty()};
  std::optional<deadline::Scope> budget;
  if (options.budget) budget.emplace(*options.budget);
  // The run's waits for other runs share one deadline, and are told; what
  // the time went to is noted for the refresh to name.
  file_lock::Waits waits(options.wait_budget, options.on_wait);
  std::optional<platform_skills::SkillsInstallDeferred> no_install;
  if (options.session_start) no_install.emplace();
  // The identity of the attestation and the hooks of the Entire clean-up
  // come from one `git config` run.
  repository::GitSettingsScope git_settings(repo_root);
  // Everything the sync keeps lives under .murvel/.platform: a link on the
  // way there that leads out of the repository stops the sync before it
  // writes anything.
  fs::require_inside(repo_root, paths::platform_dir(repo_root), /*refuse_final_link=*/false);

  file_attestations(facts, options);
  refresh_local_static_files(repo_root);
  self_heal(repo_root);

  if (!project_id.truthy() || api_key.empty()) return result;
  upload_and_refresh(facts, api_key, api_url, project_id, options, result);
  return result;
}

}  // namespace murvel::sync_run
