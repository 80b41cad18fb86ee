#include "murvel/services/session_summary.hpp"

#include <sys/stat.h>

#include <optional>
#include <system_error>
#include <vector>

#include "murvel/core/clock.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/services/attestation_log.hpp"
#include "murvel/services/cache_view.hpp"
#include "murvel/services/context_cache.hpp"

namespace murvel::session_summary {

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
  // The resources the last complete refresh kept as they were
  // (cache.not_refreshed): their copies are older than the rest.
  std::vector<std::string> kept;
  if (linked && config)
    if (const Value* cache = config->get("cache"); cache && cache->is_dict())
      if (const Value* names = cache->get("not_refreshed"); names && names->is_list())
        for (const Value& name : names->as_list())
          if (name.is_str() && !name.as_str().empty()) kept.push_back(text::terminal_line(name.as_str()));
  if (!kept.empty()) return "  cache: fresh except " + text::join(kept, ", ") + " (kept as they were)";
  return "  cache: fresh";
}

std::int64_t count_pending(const stdfs::path& cache_dir) {
  try {
    // The log of the checkout that keeps the records (a linked worktree's
    // are its main checkout's), when the cache is a checkout's own.
    stdfs::path log = cache_dir / paths::LOG_NAME;
    const stdfs::path root = cache_dir.parent_path().parent_path();
    if (cache_dir == paths::platform_dir(root)) log = paths::log_jsonl(repository::records_root(root));
    // The side file's count while it matches the log; else one streamed pass.
    return attestation_log::log_tally(log).pending;
  } catch (const std::exception&) {
    return 0;  // an unreadable log: nothing to report
  }
}

}  // namespace

std::string generate_session_summary(const stdfs::path& cache_dir, const Value& project_id,
                                     const std::optional<std::string>& agent_name, Refresh refresh) {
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
  if (refresh == Refresh::failed) lines.push_back("  refresh: failed \u2014 run 'murvel sync' to see why");
  if (refresh == Refresh::time_spent)
    lines.push_back(
        "  refresh: not done \u2014 the time allowed for this sync was spent before it could ask; run 'murvel sync' "
        "later");
  if (refresh == Refresh::waited)
    lines.push_back("  refresh: not done \u2014 another murvel run held a lock it needed; run 'murvel sync' later");
  std::int64_t pending = count_pending(cache_dir);
  if (pending > 0)
    lines.push_back("  " + std::to_string(pending) + " attestation(s) pending upload \u2014 run 'murvel sync'");
  return text::join(lines, "\n");
}

}  // namespace murvel::session_summary
