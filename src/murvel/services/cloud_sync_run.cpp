// The sync run sequence and the session summary.
#include <sys/stat.h>

#include <optional>
#include <system_error>

#include "murvel/core/clock.hpp"
#include "murvel/core/deadline.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/process.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/foundations/groundwork.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/turnstile.hpp"
#include "murvel/hooks/scripts.hpp"
#include "murvel/services/attestation.hpp"
#include "murvel/services/attestation_log.hpp"
#include "murvel/services/cache_view.hpp"
#include "murvel/services/cloud_sync.hpp"
#include "murvel/services/context_cache.hpp"
#include "murvel/services/hook_rules.hpp"
#include "murvel/services/ledger_archive.hpp"
#include "murvel/services/sync_diagnostics.hpp"

namespace murvel::cloud_sync {

namespace {
// Defined further down.
bool pending_attestation_awaits_commit(const stdfs::path& repo_root);
bool pending_attestation_still_staged(const stdfs::path& repo_root);
void refresh_local_static_files(const stdfs::path& repo_root);

const log::Logger& logger() {
  static const log::Logger instance(LOGGER_NAME);
  return instance;
}

void debug_with_error(std::string_view message, const std::exception& e) {
  logger().debug(std::string(message) + " (" + sync_diagnostics::short_exc(e) + ": " + e.what() + ")");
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
    debug_with_error(message, e);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Run sequence

std::optional<std::vector<std::string>> detail::configured_agents(const stdfs::path& repo_root) {
  Dict config = groundwork::load_local_config(repo_root);
  const Value* agents = config.get("agents");
  if (!agents || !agents->truthy()) return std::nullopt;
  std::vector<std::string> out;
  if (agents->is_list()) {
    for (const Value& a : agents->as_list())
      if (a.is_str()) out.push_back(a.as_str());
  } else if (agents->is_str()) {
    out.push_back(agents->as_str());
  }
  return out;
}

namespace {

// A pending attestation exists and its staged_diff_hash equals the hash of
// the staged changes (also true when git cannot tell).
bool pending_attestation_still_staged(const stdfs::path& repo_root) {
  const stdfs::path pending = paths::commit_attestation(repo_root);
  std::error_code ec;
  if (!stdfs::is_regular_file(pending, ec)) return false;
  std::optional<std::string> text = fs::try_read(pending, fs::CONFIG_MAX);
  if (!text) return false;
  Dict parsed = attestation::parse_attestation_yaml(*text);
  const Value* hash = parsed.get("staged_diff_hash");
  if (!hash || !hash->is_str() || hash->as_str().empty()) return false;
  process::Options o;
  o.cwd = repo_root.string();
  o.timeout = deadline::clamp(std::chrono::milliseconds(10000));
  o.stderr_mode = process::Stderr::Discard;
  groundwork::pin_diff_environment(o);
  try {
    process::Result r = process::run(groundwork::plain_git_diff({"--staged"}), o);
    // When the staged changes cannot be read, keeping the attestation pending
    // is the safe answer: the post-commit sync will consume it.
    if (!r.ok()) return true;
    return groundwork::staged_diff_digest(r.out) == text::strip(hash->as_str());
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

// Rewrites .murvel/example-attestation.yaml; file-system errors are logged.
void refresh_local_static_files(const stdfs::path& repo_root) {
  try {
    std::string text = scripts::example_attestation_for(repo_root);
    const stdfs::path target = paths::example_attestation(repo_root);
    fs::create_directories(target.parent_path());
    fs::WriteOptions o;
    o.make_parents = false;
    fs::write_atomic(target, text, o);
  } catch (const std::system_error& e) {  // std::filesystem::filesystem_error included
    debug_with_error("Failed to refresh example-attestation.yaml", e);
  }
}

}  // namespace

Dict run_sync(const stdfs::path& repo_root, std::string_view api_key, std::string_view api_url, const Value& project_id,
              const RunSyncOptions& options) {
  Dict result;
  result.set("attestations_uploaded", false);
  result.set("cache_refreshed", false);
  // However the sync ends, the hooks' prepared rules follow the rules files
  // it wrote and those edited by hand since the last sync. With a linked
  // project, the repository's are prepared only in the refreshes' turn, taken
  // without waiting: a link to another project (which drops the cache) or
  // another refresh holding it never finds a prepared form of the rules it
  // replaced written after it; that refresh prepares them when it ends.
  struct PreparedRules {
    const stdfs::path& root;
    bool linked;
    ~PreparedRules() {
      try {
        std::optional<turnstile::Locked> turn;
        if (linked) turn.emplace(paths::refresh_lock(root), 0);
        hook_rules::refresh_quietly(!turn || turn->acquired() ? std::optional<stdfs::path>(root) : std::nullopt);
      } catch (const std::exception& e) {
        logger().debug(std::string("Prepared rules not refreshed: ") + e.what());
      }
    }
  } prepared_rules{repo_root, project_id.truthy() && !api_key.empty()};
  std::optional<deadline::Scope> budget;
  if (options.budget) budget.emplace(*options.budget);
  std::optional<SkillsInstallDeferred> no_install;
  if (options.session_start) no_install.emplace();
  // The identity of the attestation and the hooks of the Entire clean-up
  // come from one `git config` run.
  groundwork::GitSettingsScope git_settings(repo_root);
  // Everything the sync keeps lives under .murvel/.platform: a link on the
  // way there that leads out of the repository stops the sync before it
  // writes anything.
  fs::require_inside(repo_root, paths::platform_dir(repo_root), /*refuse_final_link=*/false);

  // The session-start sync runs while a commit may still be on its way: an
  // attestation that still describes the staged changes, or that was written
  // after HEAD was committed, belongs to a commit to come, and the
  // post-commit sync will consume it.
  if (options.session_start && pending_attestation_awaits_commit(repo_root)) {
    logger().debug("Pending attestation belongs to a commit to come; left for the post-commit sync");
  } else {
    attestation_filing::AttestationResult attestation = attestation_filing::process_pending_attestation(repo_root);
    // An attestation set aside is told once: by the caller that takes the
    // result, else here.
    if (options.attestation_result) *options.attestation_result = std::move(attestation);
    else if (attestation.set_aside && attestation.error) logger().warning(*attestation.error);
  }
  // Ledgers an earlier filing had to leave live (their lock was busy) are
  // sealed and moved beside their commit's archive now, when their lock is free.
  ledger_archive::archive_unmoved_segments(repo_root);

  refresh_local_static_files(repo_root);

  SyncSeams seams = detail::sync_seams();
  best_effort("Entire hook strip skipped (best-effort)", [&] {
    if (!seams.cleanup_entire) throw ComponentUnavailableError("hook installer unavailable");
    seams.cleanup_entire(repo_root);
  });
  best_effort("Gitignore self-heal skipped (best-effort)", [&] {
    std::vector<std::string> entries(groundwork::MURVEL_GITIGNORE_ENTRIES.begin(),
                                     groundwork::MURVEL_GITIGNORE_ENTRIES.end());
    groundwork::ensure_gitignore(repo_root, entries);
  });
  best_effort("Agent hook self-heal skipped (best-effort)", [&] {
    if (!seams.install_session_start_hook) throw ComponentUnavailableError("hook installer unavailable");
    seams.install_session_start_hook(repo_root, detail::configured_agents(repo_root));
  });
  best_effort("Agent MCP self-heal skipped (best-effort)", [&] {
    if (!seams.install_mcp_for_agents) throw ComponentUnavailableError("MCP module unavailable");
    seams.install_mcp_for_agents(repo_root, detail::configured_agents(repo_root));
  });

  if (!project_id.truthy() || api_key.empty()) return result;

  // The log and the archive of the checkout that keeps this one's records.
  const stdfs::path records = groundwork::records_root(repo_root);
  attestation_upload::UploadResult upload =
      attestation_upload::upload_attestations(api_key, api_url, records, paths::attestations_dir(records), project_id);
  result.set("attestations_uploaded", upload.ok);
  if (options.upload_result) *options.upload_result = upload;

  RefreshOptions refresh_options;
  refresh_options.wait_for_turn = options.wait_for_refresh;
  refresh_options.on_wait = options.on_refresh_wait;
  RefreshResult refresh = refresh_context_cache_detailed(api_key, api_url, repo_root, project_id, refresh_options);
  result.set("cache_refreshed", refresh.ok);
  if (options.refresh_result) *options.refresh_result = refresh;
  return result;
}

// ---------------------------------------------------------------------------
// Session summary

namespace {

std::optional<Value> load_yaml_file(const stdfs::path& path) {
  std::error_code ec;
  if (!stdfs::is_regular_file(path, ec)) return std::nullopt;
  try {
    std::optional<std::string> text = fs::try_read(path, fs::CONFIG_MAX);
    if (!text) return std::nullopt;
    Value v = yaml::load(*text);
    if (v.is_none()) v = Dict{};
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::int64_t count_elements(const stdfs::path& cache_dir) {
  auto state = load_yaml_file(cache_dir / paths::STATE_NAME);
  if (!state || !state->is_dict()) return 0;
  const Value* arch = state->get("architecture");
  Value architecture = arch ? *arch : Value(Dict{});
  if (!architecture.is_dict()) return 0;
  const Value* elements = architecture.get("elements");
  const Value& target = elements ? *elements : architecture;
  if (!target.is_dict()) return 0;
  std::int64_t n = 0;
  for (const auto& [k, v] : target.as_dict())
    if (v.is_dict()) ++n;
  return n;
}

std::int64_t count_rules(const stdfs::path& cache_dir) {
  auto rules = load_yaml_file(cache_dir / paths::RULES_NAME);
  if (!rules || !rules->is_dict()) return 0;
  std::int64_t n = 0;
  for (const char* section : {"principles", "adrs", "checks", "invariants", "constraints", "guardrails"}) {
    const Value* s = rules->get(section);
    if (s && s->is_dict()) n += static_cast<std::int64_t>(s->as_dict().size());
  }
  return n;
}

bool is_spec_file(const stdfs::directory_entry& entry) {
  std::error_code ec;
  if (!entry.is_regular_file(ec)) return false;
  std::string ext = entry.path().extension().string();
  return ext == ".md" || ext == ".yaml" || ext == ".yml";
}

// The spec cache holds one directory per domain (specs/<domain>/spec.md); a
// domain counts once. Spec files lying directly in specs/ count too.
std::int64_t count_specs(const stdfs::path& cache_dir) {
  const stdfs::path dir = cache_dir / paths::SPECS_NAME;
  std::error_code ec;
  if (!stdfs::is_directory(dir, ec)) return 0;
  std::int64_t n = 0;
  try {
    for (const auto& entry : stdfs::directory_iterator(dir)) {
      if (is_spec_file(entry)) {
        ++n;
      } else if (entry.is_directory() && !entry.is_symlink()) {
        for (const auto& inner : stdfs::directory_iterator(entry.path())) {
          if (is_spec_file(inner)) {
            ++n;
            break;
          }
        }
      }
    }
  } catch (const std::exception&) {
    return 0;
  }
  return n;
}

// Whether a cache file was last changed more than STALE_THRESHOLD_SECONDS
// ago; a file whose time cannot be read is skipped.
bool file_is_stale(const stdfs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  const double modified = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  return clock::now() - modified > static_cast<double>(STALE_THRESHOLD_SECONDS);
}

// Empty when neither the state nor the rules are cached (or what is cached
// is another project's). A linked project's cache is stale or fresh by the
// freshness rule every other place follows (its last complete refresh);
// without a linked project, by the age of the cache files.
std::string cache_line(const stdfs::path& cache_dir, const std::optional<Value>& config, bool another_project,
                       bool linked) {
  bool any = false, old_files = false;
  for (std::string_view name : {paths::STATE_NAME, paths::RULES_NAME}) {
    std::error_code ec;
    if (another_project || !stdfs::exists(cache_dir / name, ec)) continue;
    any = true;
    if (!linked && !old_files) old_files = file_is_stale(cache_dir / name);
  }
  if (!any) return "  cache: empty \u2014 run 'murvel sync' to populate";
  const bool stale = linked ? config && context_cache::is_cache_stale(*config) : old_files;
  if (stale) return "  cache: stale \u2014 run 'murvel sync' to refresh";
  return "  cache: fresh";
}

std::int64_t count_pending(const stdfs::path& cache_dir) {
  try {
    // The log of the checkout that keeps the records (a linked worktree's
    // are its main checkout's), when the cache is a checkout's own.
    stdfs::path log = cache_dir / paths::LOG_NAME;
    const stdfs::path root = cache_dir.parent_path().parent_path();
    if (cache_dir == paths::platform_dir(root)) log = paths::log_jsonl(groundwork::records_root(root));
    // The side file's count while it matches the log; else one streamed pass.
    return attestation_log::log_tally(log).pending;
  } catch (const std::exception&) {
    return 0;  // an unreadable log: nothing to report
  }
}

}  // namespace

std::string generate_session_summary(const stdfs::path& cache_dir, const Value& project_id,
                                     const std::optional<std::string>& agent_name, std::optional<bool> refreshed) {
  std::vector<std::string> lines;
  lines.push_back("murvel session context loaded");
  if (project_id.truthy()) lines.push_back("  project: " + project_id.to_text());
  if (agent_name && !agent_name->empty()) lines.push_back("  agent: " + *agent_name);
  // A cache that holds another project's context counts as no cache: none
  // of it is this project's.
  std::optional<Value> config = load_yaml_file(cache_dir / paths::CONFIG_NAME);
  const bool another_project =
      config && config->is_dict() && cache_view::another_projects(config->as_dict(), project_id);
  auto counted = [&](std::int64_t (*count)(const stdfs::path&)) {
    return std::to_string(another_project ? 0 : count(cache_dir));
  };
  lines.push_back("  elements: " + counted(count_elements));
  lines.push_back("  rules: " + counted(count_rules));
  lines.push_back("  specs: " + counted(count_specs));
  lines.push_back(cache_line(cache_dir, config, another_project, project_id.truthy()));
  if (refreshed && !*refreshed) lines.push_back("  refresh: failed \u2014 run 'murvel sync' to see why");
  std::int64_t pending = count_pending(cache_dir);
  if (pending > 0)
    lines.push_back("  " + std::to_string(pending) + " attestation(s) pending upload \u2014 run 'murvel sync'");
  return text::join(lines, "\n");
}

}  // namespace murvel::cloud_sync
