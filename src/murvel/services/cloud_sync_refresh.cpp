// The context-cache refresh: downloads (seven of them in parallel), ETags,
// validation and pruning of specs and canonical docs, and the write stage.
#include <algorithm>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "murvel/agents/registry.hpp"
#include "murvel/core/deadline.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/foundations/groundwork.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/turnstile.hpp"
#include "murvel/hooks/agent_briefing.hpp"
#include "murvel/hooks/installer.hpp"
#include "murvel/hooks/mcp_config.hpp"
#include "murvel/protocol/http_client.hpp"
#include "murvel/services/cloud_sync.hpp"
#include "murvel/services/context_cache.hpp"
#include "murvel/services/sync_diagnostics.hpp"

namespace murvel::cloud_sync {

namespace {
// Defined further down.
Value nf(std::string_view label, const std::function<Value()>& fn, bool* failed = nullptr);
std::function<Value()> none_when_missing(std::string_view label, std::function<Value()> fetch, Value none_of_it);
void prune_canonical_docs_dir(const stdfs::path& repo_root, const std::set<std::string>& server_names);
void prune_spec_dirs(const stdfs::path& repo_root, const std::set<std::string>& server_domains);

const log::Logger& logger() {
  static const log::Logger instance(LOGGER_NAME);
  return instance;
}

// A value of an unexpected shape in what the cloud sent or the cache holds.
class UnexpectedShapeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

constexpr std::size_t SKILL_FILE_MAX_CHARS = 100000;

void write_file(const stdfs::path& path, std::string_view text, bool make_parents) {
  fs::WriteOptions o;
  o.make_parents = make_parents;
  fs::write_atomic(path, text, o);
}

std::string json_indented(const Value& v) { return json::indented(v, 2); }

bool is_safe_name(const Value* v) { return v && v->is_str() && groundwork::is_change_spec_slug(v->as_str()); }

std::string repr_of(const Value* v) { return v ? v->repr() : std::string("None"); }

// --- write stage helpers ----------------------------------------------------

List skills_list_of(const Value& skills) {
  if (skills.is_list()) return skills.as_list();
  if (skills.is_dict()) {
    const Value* inner = skills.get("skills");
    if (inner && inner->is_list()) return inner->as_list();
    if (inner && !inner->is_none()) throw UnexpectedShapeError("skills value is not a list");
  }
  return {};
}

List memories_list_of(const Value& memories) {
  if (memories.is_list()) return memories.as_list();
  if (memories.is_dict()) {
    const Value* m = memories.get("memories");
    if (!m) m = memories.get("data");
    if (m && m->is_list()) return m->as_list();
  }
  return {};
}

Dict constraint_entry(const Dict& rule) {
  auto get_or = [&](const char* key, Value fallback) {
    const Value* v = rule.get(key);
    return v ? *v : fallback;
  };
  Dict entry;
  entry.set("description", get_or("description", Value("")));
  entry.set("status", get_or("status", Value("active")));
  const Value* check = rule.get("checkCondition");
  entry.set("condition", check && check->truthy() ? *check : get_or("invariantCondition", Value("{}")));
  entry.set("inherited", get_or("inheritedFromSystem", Value(false)));
  return entry;
}

// The constraint entries the guardrails carry, by rule name, in order.
Dict constraint_entries(const Value& guardrails) {
  Dict entries;
  if (!guardrails.truthy()) return entries;
  if (!guardrails.is_dict()) throw UnexpectedShapeError("guardrails value is not a mapping");
  const Value* rules = guardrails.get("rules");
  if (!rules || !rules->truthy()) return entries;
  if (!rules->is_list()) throw UnexpectedShapeError("guardrail rules are not a list");
  for (const Value& rule : rules->as_list()) {
    if (!rule.is_dict()) throw UnexpectedShapeError("guardrail rule is not a mapping");
    const Value* type = rule.get("ruleType");
    if (!type || !type->is_str() || (type->as_str() != "constraint" && type->as_str() != "guardrail")) continue;
    const Value* name = rule.get("name");
    std::string key = name && name->is_str() && !name->as_str().empty() ? name->as_str() : std::string("unknown");
    entries.set(key, constraint_entry(rule.as_dict()));
  }
  return entries;
}

// The cached rules file as a document: an empty mapping when it is missing,
// empty or not YAML (logged).
Value cached_rules(const stdfs::path& rules_file) {
  Value existing = Dict{};
  std::error_code missing;  // a looping link counts as missing, as a broken one does: the door refuses both
  if (stdfs::exists(rules_file, missing)) {
    std::string text = fs::read(rules_file);
    try {
      Value loaded = yaml::load(text);
      if (loaded.truthy()) existing = std::move(loaded);
    } catch (const yaml::Error&) {
      logger().debug("Corrupt murvelrules.yaml, overwriting");
    }
  }
  return existing;
}

// Puts `entries` into the "constraints" section of the rules document,
// replacing entries of the same name and keeping the others.
void put_constraints(Value& rules, const Dict& entries) {
  if (!rules.is_dict()) throw UnexpectedShapeError("murvelrules.yaml does not hold a mapping");
  Value& section = rules.as_dict()["constraints"];
  if (section.is_none()) section = Dict{};
  if (!section.is_dict()) throw UnexpectedShapeError("the constraints section is not a mapping");
  for (const auto& [k, v] : entries) section.as_dict().set(k, v);
}

// The rules document the refresh writes in place of the project context's
// "rules": those rules with the constraints merged in, the constraints of
// the cached file kept when the guardrails did not arrive. One write, so that
// no failure or kill between two writes leaves the file without them.
Value rules_with_constraints(const stdfs::path& rules_file, const Value& context_rules, const Dict& entries,
                             bool guardrails_arrived) {
  Value rules = context_rules;
  if (!guardrails_arrived && rules.is_dict()) {
    Value cached = cached_rules(rules_file);
    const Value* kept = cached.is_dict() ? cached.get("constraints") : nullptr;
    if (kept && kept->is_dict() && !kept->as_dict().empty()) put_constraints(rules, kept->as_dict());
  }
  if (!entries.empty()) put_constraints(rules, entries);
  return rules;
}

bool has_name(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

void write_skill_cache(const stdfs::path& repo_root, const List& skills) {
  if (skills.empty()) return;
  const stdfs::path dir = paths::skills_dir(repo_root);
  fs::create_directories(dir);
  std::set<std::string> accepted;
  for (const Value& skill : skills) {
    std::string slug;
    try {
      slug = agent_briefing::extract_slug(skill);
    } catch (const agent_briefing::UnsafeSlugError& e) {
      logger().warning(std::string("Skipping skill with unsafe slug during sync cache: ") + e.what());
      continue;
    }
    accepted.insert(slug);
    std::string text = agent_briefing::build_skill_file(skill, "skill_md");
    if (text::length(text) > SKILL_FILE_MAX_CHARS) continue;
    write_file(dir / (slug + ".md"), text, false);
  }
  for (const auto& entry : stdfs::directory_iterator(dir)) {
    const stdfs::path& p = entry.path();
    std::error_code looping;  // a link that loops is no folder, as a broken one is not
    if (p.extension() != ".md" || entry.is_directory(looping)) continue;
    if (!accepted.count(p.stem().string())) fs::remove(p);
  }
  std::error_code ec;
  fs::remove(paths::skills_index(repo_root), ec);
}

void write_custom_docs(const stdfs::path& repo_root, const Value& custom_docs) {
  if (!custom_docs.is_dict()) throw UnexpectedShapeError("custom docs value is not a mapping");
  for (const char* scope : {"system", "project"}) {
    const stdfs::path dir = paths::guidance_scope_dir(repo_root, scope);
    const Value* docs = custom_docs.get(scope);
    std::error_code ec;
    if (!docs || !docs->truthy()) {
      fs::remove_all(dir, ec);
      continue;
    }
    if (!docs->is_list()) throw UnexpectedShapeError("custom docs of a scope are not a list");
    std::vector<std::pair<std::string, std::string>> valid;
    for (const Value& doc : docs->as_list()) {
      if (!doc.is_dict()) continue;
      const Value* content = doc.get("content");
      if (!content || !content->is_str()) continue;
      const Value* slug = doc.get("slug");
      try {
        valid.emplace_back(agent_briefing::validate_slug(slug ? *slug : Value(), "custom doc"), content->as_str());
      } catch (const agent_briefing::UnsafeSlugError& e) {
        logger().warning(std::string("Skipping custom doc with unsafe slug: ") + e.what());
      }
    }
    if (valid.empty()) continue;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    for (const auto& [slug, content] : valid) write_file(dir / (slug + ".md"), content, false);
  }
}

using AdapterList = std::vector<std::shared_ptr<const agents::AgentAdapter>>;

AdapterList select_adapters(const stdfs::path& repo_root) {
  std::shared_ptr<const agents::AgentAdapter> active;
  try {
    active = agents::registry::detect_active_agent();
  } catch (const std::exception&) {
    logger().debug("Active adapter detection failed (non-fatal)");
  }
  AdapterList configured;
  try {
    Dict config = groundwork::load_local_config(repo_root);
    const Value* names = config.get("agents");
    if (names && names->is_list()) {
      for (const Value& name : names->as_list()) {
        if (!name.is_str()) continue;
        if (auto adapter = agents::registry::get_adapter_by_name(name.as_str())) configured.push_back(adapter);
      }
    }
  } catch (const std::exception&) {
    logger().debug("Config-based adapter lookup failed (non-fatal)");
  }
  if (configured.empty() && active) configured.push_back(active);
  return configured;
}

std::vector<std::string> instruction_file_agents(const stdfs::path& repo_root) {
  if (auto configured = detail::configured_agents(repo_root)) return *configured;
  std::vector<std::string> out = agent_briefing::detect_agents(repo_root);
  if (out.empty()) out.push_back("claude-code");
  return out;
}

// --- seams ------------------------------------------------------------------

std::optional<SyncSeams>& seams_override() {
  static std::optional<SyncSeams> instance;
  return instance;
}

}  // namespace

void set_sync_seams_for_testing(std::optional<SyncSeams> seams) { seams_override() = std::move(seams); }

SyncSeams detail::sync_seams() {
  if (seams_override()) return *seams_override();
  SyncSeams s;
  s.cleanup_entire = [](const stdfs::path& root) { installer::cleanup_entire(root); };
  s.install_session_start_hook = [](const stdfs::path& root, const std::optional<std::vector<std::string>>& agents) {
    installer::install_session_start_hook(root, agents);
  };
  s.install_mcp_for_agents = [](const stdfs::path& root, const std::optional<std::vector<std::string>>& agents) {
    mcp_config::install_mcp_for_agents(root, agents);
  };
  s.ensure_platform_skills = [](const stdfs::path& root) { ensure_platform_skills(root); };
  return s;
}

// ---------------------------------------------------------------------------
// Write stage

std::vector<std::string> detail::write_local_caches(std::string_view api_key, std::string_view api_url,
                                                    const stdfs::path& repo_root, const Value& project_id,
                                                    const GatheredContext& g) {
  std::vector<std::string> not_refreshed = g.not_arrived;
  const stdfs::path platform = paths::platform_dir(repo_root);
  const stdfs::path rules_file = paths::rules_yaml(repo_root);

  // What the cloud sent in a shape the stage cannot use ends it before
  // anything is written.
  const Value* content = nullptr;
  if (g.agent_context.truthy()) {
    if (!g.agent_context.is_dict()) throw UnexpectedShapeError("agent context is not a mapping");
    content = g.agent_context.get("content");
    if (content && !content->truthy()) content = nullptr;
    if (content && !content->is_str()) throw UnexpectedShapeError("agent context content is not text");
  }
  if (!g.system_context.is_none() && !g.system_context.is_str() && !g.system_context.is_dict())
    throw UnexpectedShapeError("the system context is neither text nor a mapping");
  const Dict entries = constraint_entries(g.guardrails);
  Value project_context = g.project_context;
  const Value* context_rules = project_context.is_dict() ? project_context.get("rules") : nullptr;
  const bool rules_from_context = context_rules && !context_rules->is_none();
  if (rules_from_context) {
    project_context.as_dict().set(
        "rules", rules_with_constraints(rules_file, *context_rules, entries, !has_name(g.not_arrived, "guardrails")));
  }

  // 1. The cache writer's files (the rules with their constraints), and the
  // new ETags in the configuration.
  context_cache::CacheValues values;
  values.system_context = g.system_context;
  values.declarative_state = g.declarative_state;
  values.specs = g.specs;
  values.canonical_docs = g.canonical_docs;
  values.etags = Value(g.new_etags);
  context_cache::write_cache_files(repo_root, project_context, values);
  sync_diagnostics::crash_point("refresh-cache-files");

  // 2. Platform directory.
  fs::create_directories(platform);

  // 3. Agent instructions.
  if (content) {
    write_file(paths::guidance_file(repo_root), content->as_str(), false);
    const Value* resolved = g.agent_context.get("resolved");
    if (resolved && resolved->truthy())
      write_file(paths::resolved_instructions(repo_root), json_indented(*resolved), false);
    sync_diagnostics::crash_point("refresh-guidance");
  }

  // 4. Constraints merged into the rules file, when the project context
  // brought no rules to write them with.
  if (!rules_from_context && !entries.empty()) {
    Value rules = cached_rules(rules_file);
    put_constraints(rules, entries);
    write_file(rules_file, yaml::dump_ordered(rules), false);
  }

  // 5. Skill cache.
  const bool skills_downloaded = !g.skills.is_none();
  bool skills_listed = false;
  List skills;
  try {
    skills = skills_list_of(g.skills);
    skills_listed = true;
    write_skill_cache(repo_root, skills);
  } catch (const std::exception& e) {
    logger().debug(std::string("Skills cache failed (non-fatal): ") + e.what());
    if (!has_name(not_refreshed, "skills")) not_refreshed.emplace_back("skills");
  }
  sync_diagnostics::crash_point("refresh-skills");

  // 6. Custom docs.
  if (!g.custom_docs.is_none()) {
    try {
      write_custom_docs(repo_root, g.custom_docs);
    } catch (const std::exception& e) {
      logger().debug(std::string("Custom docs write failed (non-fatal): ") + e.what());
      not_refreshed.emplace_back("custom docs");
    }
    sync_diagnostics::crash_point("refresh-custom-docs");
  }

  // 7. Adapters that receive the skills.
  AdapterList adapters = select_adapters(repo_root);

  // 8. Memories (downloaded here, after the pool).
  try {
    const Value downloaded = none_when_missing(
        "Memories", [&] { return http_client::fetch_memories(project_id, api_key, api_url); }, Value(List{}))();
    List memories = memories_list_of(downloaded);
    if (!memories.empty()) write_file(paths::memories_file(repo_root), json_indented(Value(memories)), false);
  } catch (const std::exception& e) {
    logger().debug(std::string("Memory fetch/cache failed (non-fatal): ") + e.what());
    not_refreshed.emplace_back("memories");
  }
  sync_diagnostics::crash_point("refresh-memories");

  SyncSeams seams = detail::sync_seams();
  // 9. Platform skills.
  if (!seams.ensure_platform_skills) throw std::runtime_error("platform skills installer unavailable");
  if (skills_install_deferred()) {
    logger().debug("Platform-skill install left for a later sync: this one does not wait on it");
  } else {
    seams.ensure_platform_skills(repo_root);
  }

  // 10. Skill distribution: never from a skills value that could not be
  // read, which would take the agents' skills away.
  if (skills_downloaded && skills_listed) {
    detail::distribute_skills(repo_root, skills, adapters);
    sync_diagnostics::crash_point("refresh-distributed");
  }

  // 11. Agent instruction files.
  if (content) {
    for (const std::string& agent : instruction_file_agents(repo_root)) {
      try {
        agent_briefing::write_agent_briefing_from_portal(repo_root, agent, project_id, content->as_str(), skills);
      } catch (const std::exception& e) {
        logger().debug("Agent file write failed for " + agent + ": " + e.what());
      }
    }
    sync_diagnostics::crash_point("refresh-instructions");
  }

  // 12. Hydration bookkeeping starts afresh.
  context_cache::clear_all_hydrate_attempts(repo_root);
  return not_refreshed;
}

// ---------------------------------------------------------------------------
// Refresh

namespace {

// Removes the cached spec directories of domains the cloud no longer serves.
void prune_spec_dirs(const stdfs::path& repo_root, const std::set<std::string>& server_domains) {
  const stdfs::path dir = paths::specs_dir(repo_root);
  std::error_code looping;  // a link that loops is no folder, as a broken one is not
  if (!stdfs::is_directory(dir, looping)) return;
  for (const auto& entry : stdfs::directory_iterator(dir)) {
    if (!entry.is_directory(looping) || entry.is_symlink()) continue;
    if (server_domains.count(entry.path().filename().string())) continue;
    std::error_code ec;
    fs::remove_all(entry.path(), ec);
  }
}

// Removes the cached canonical docs (<name>.md) the cloud no longer serves.
void prune_canonical_docs_dir(const stdfs::path& repo_root, const std::set<std::string>& server_names) {
  const stdfs::path dir = paths::canonical_docs_dir(repo_root);
  std::error_code looping;  // a link that loops is no file, as a broken one is not
  if (!stdfs::is_directory(dir, looping)) return;
  for (const auto& entry : stdfs::directory_iterator(dir)) {
    const stdfs::path& p = entry.path();
    if (!entry.is_regular_file(looping) || p.extension() != ".md") continue;
    if (server_names.count(p.stem().string())) continue;
    std::error_code ec;
    fs::remove(p, ec);
  }
}

// Runs `fn`; on an ordinary error logs "<label> fetch failed (non-fatal): ..."
// at DEBUG, sets *failed and gives none.
Value nf(std::string_view label, const std::function<Value()>& fn, bool* failed) {
  try {
    return fn();
  } catch (const std::exception& e) {
    logger().debug(std::string(label) + " fetch failed (non-fatal): " + e.what());
    if (failed) *failed = true;
    return Value();
  }
}

// An optional resource the cloud answers 404 for: the project has none of it,
// a definite answer and no failure; `none_of_it` is what an empty answer of
// the resource looks like.
std::function<Value()> none_when_missing(std::string_view label, std::function<Value()> fetch, Value none_of_it) {
  return [label, fetch = std::move(fetch), none_of_it = std::move(none_of_it)]() -> Value {
    try {
      return fetch();
    } catch (const http_client::HttpError& e) {
      if (e.status != 404) throw;
      logger().debug(std::string(label) + ": none for this project (404)");
      return none_of_it;
    }
  };
}

// One pooled download: its value, or the error it raised.
struct Outcome {
  Value value;
  std::exception_ptr error;
  Value take() {
    if (error) std::rethrow_exception(error);
    return std::move(value);
  }
};

// Joins every started worker when the pool goes out of scope, also when
// starting a later one failed.
struct Pool {
  std::vector<std::thread> workers;
  void submit(Outcome& slot, std::function<Value()> fn) {
    workers.emplace_back([&slot, fn = std::move(fn)] {
      try {
        slot.value = fn();
      } catch (...) {
        slot.error = std::current_exception();
      }
    });
  }
  void join() {
    for (auto& w : workers)
      if (w.joinable()) w.join();
  }
  ~Pool() { join(); }
};

// The rows of a specs-batch list as a mapping name -> content, warning about
// malformed rows and unsafe names.
Dict collect_rows(const List& rows, const char* name_key, const char* malformed_msg, const char* unsafe_msg) {
  Dict out;
  for (const Value& row : rows) {
    if (!row.is_dict()) {
      logger().warning(malformed_msg);
      continue;
    }
    const Value* name = row.get(name_key);
    if (!is_safe_name(name)) {
      logger().warning(std::string(unsafe_msg) + repr_of(name));
      continue;
    }
    const Value* content = row.get("content");
    if (content && content->is_str() && !content->as_str().empty()) out.set(name->as_str(), *content);
  }
  return out;
}

std::set<std::string> keys_of(const Dict& d) {
  std::set<std::string> out;
  for (const auto& [k, v] : d) out.insert(k.as_str());
  return out;
}

}  // namespace

RefreshResult refresh_context_cache_detailed(std::string_view api_key, std::string_view api_url,
                                             const stdfs::path& repo_root, const Value& project_id,
                                             const RefreshOptions& options) {
  if (!project_id.truthy()) {
    RefreshResult r;
    r.ok = false;
    r.stage = "missing_project_id";
    return r;
  }
  const std::string key(api_key), url(api_url);
  std::string stage = "init";
  std::vector<std::string> not_refreshed;
  try {
    // The refresh replaces and prunes these folders wholesale: never through
    // a link that leads out of the repository.
    for (const stdfs::path& folder :
         {paths::platform_dir(repo_root), paths::guidance_dir(repo_root), paths::canonical_docs_dir(repo_root)}) {
      try {
        fs::require_inside(repo_root, folder, /*refuse_final_link=*/false);
      } catch (const fs::LinkRefusedError& refused) {
        logger().warning(refused.what());
        throw;
      }
    }
    // Refreshes of one repository take turns: two at once would leave the
    // files of one moment beside the files and tags of another. One that
    // may not wait (a hook's) leaves the cache to the refresh under way,
    // which brings it up to date; one that waits does so within its budget.
    // A refresh that does not get its turn changes nothing.
    stage = "wait_for_turn";
    std::optional<turnstile::Locked> turn;
    turn.emplace(paths::refresh_lock(repo_root), 0);
    if (!turn->acquired() && turn->problem().empty() && options.wait_for_turn) {
      if (options.on_wait) options.on_wait();
      turn.reset();
      turn.emplace(paths::refresh_lock(repo_root),
                   std::chrono::duration<double>(deadline::clamp(attestation_filing::SYNC_LOCK_TIMEOUT)).count());
    }
    if (!turn->acquired()) {
      RefreshResult r;
      r.ok = false;
      r.stage = stage;
      if (!turn->problem().empty()) {
        // Not a refresh still running: a lock file that cannot be used.
        logger().warning("Refresh lock unusable: " + turn->problem());
        r.error = "LockFileError";
      } else {
        r.left_to_running = !options.wait_for_turn;
      }
      return r;
    }
    // A link to another project waits for the refresh under way (it takes
    // this turn too): one for a project the configuration no longer names
    // began after that link, and writes nothing of the old project.
    auto project_changed = [&] {
      RefreshResult r;
      r.ok = false;
      r.stage = "project_changed";
      return r;
    };
    auto configured_now = [&] {
      const Dict config = groundwork::load_local_config(repo_root);
      const Value& configured = config.get_or_none("project_id");
      return configured.truthy() && (configured.is_str() || configured.is_int()) &&
             (project_id.is_str() || project_id.is_int()) && configured.to_text() == project_id.to_text();
    };
    stage = "init";
    // ETags are the project's: a conditional request is made only with the
    // tags a refresh of this very project obtained, and never while an
    // earlier refresh's changes stand unfinished (its files may not be the
    // ones its tags describe). A cache that holds another project's context
    // is dropped before anything is fetched, so that neither a not-modified
    // answer nor a failed refresh leaves that context standing in for this
    // project's.
    Dict stored_etags;
    bool other_project = false;
    if (!configured_now()) return project_changed();
    try {
      Dict config = groundwork::load_local_config(repo_root);
      const Value* cache = config.get("cache");
      const Value* etags = cache && cache->is_dict() ? cache->get("etags") : nullptr;
      if (context_cache::cache_holds(config, project_id)) {
        if (etags && etags->is_dict() && !context_cache::refresh_under_way(config)) stored_etags = etags->as_dict();
      } else {
        other_project = context_cache::cache_holder(config).has_value();
      }
    } catch (const std::exception&) {
      stored_etags = Dict{};
    }
    // Before the first change to the cache: the mark that it is under way,
    // cleared only when the refresh completes.
    bool marked = false;
    auto begin_changes = [&] {
      if (marked) return;
      marked = true;
      context_cache::mark_refresh_under_way(repo_root);
      sync_diagnostics::crash_point("refresh-marked");
    };
    if (other_project) {
      groundwork::ConfigTurn config_turn(repo_root);
      if (!configured_now()) return project_changed();
      begin_changes();
      context_cache::forget_project_cache(repo_root, project_id);
    }

    stage = "fetch_context";
    Value context = http_client::fetch_context(project_id, key, url);
    if (!context.is_dict()) throw http_client::ResponseError("the project context is not a mapping");
    const Value* systems_v = context.get("systems");
    Value systems = systems_v && systems_v->truthy() ? *systems_v : Value();

    Outcome sys_out, state_out, specs_out, agent_out, guard_out, skills_out, docs_out;
    bool specs_failed = false, agent_failed = false, guard_failed = false, skills_failed = false, docs_failed = false;
    // A 404 of an optional download is the empty answer: a specs batch
    // without specs or documents (and without a tag), an agent context
    // without content, guardrails without rules, no skills, no custom docs.
    const Value no_specs(List{Value(Dict{{"specs", List{}}, {"canonical_docs", List{}}}), Value()});
    {
      Pool pool;
      pool.submit(sys_out, [&] { return http_client::fetch_system_context(project_id, key, url, systems); });
      pool.submit(state_out, [&] {
        auto [state, etags] = http_client::fetch_declarative_state(project_id, key, url, stored_etags);
        return Value(List{std::move(state), Value(std::move(etags))});
      });
      pool.submit(specs_out, [&] {
        return nf("Specs",
                  none_when_missing(
                      "Specs",
                      [&]() -> Value {
                        const Value* stored = stored_etags.get("specs");
                        std::optional<std::string> etag;
                        if (stored && stored->is_str()) etag = stored->as_str();
                        auto got = http_client::fetch_all_specs(key, url, project_id, etag);
                        if (!got) return Value();
                        return Value(List{got->first, got->second ? Value(*got->second) : Value()});
                      },
                      no_specs),
                  &specs_failed);
      });
      pool.submit(agent_out, [&] {
        return nf("Agent context",
                  none_when_missing(
                      "Agent context", [&] { return http_client::fetch_agent_context(project_id, key, url); }, Dict{}),
                  &agent_failed);
      });
      pool.submit(guard_out, [&] {
        return nf("Guardrails",
                  none_when_missing(
                      "Guardrails", [&] { return http_client::fetch_guardrails(project_id, key, url); },
                      Dict{{"rules", List{}}}),
                  &guard_failed);
      });
      pool.submit(skills_out, [&] {
        return nf("Skills",
                  none_when_missing(
                      "Skills", [&] { return http_client::fetch_skills(project_id, key, url); }, List{}),
                  &skills_failed);
      });
      pool.submit(docs_out, [&] {
        return nf("Custom docs",
                  none_when_missing(
                      "Custom docs", [&] { return http_client::fetch_custom_docs(project_id, key, url); }, Dict{}),
                  &docs_failed);
      });
      pool.join();
    }

    GatheredContext g;
    g.project_context = context;

    stage = "fetch_system_context";
    g.system_context = sys_out.take();

    stage = "fetch_declarative_state";
    Value state_pair = state_out.take();
    if (!state_pair.is_list() || state_pair.as_list().size() != 2 || !state_pair.as_list()[1].is_dict())
      throw UnexpectedShapeError("the declarative state download gave no pair");
    g.declarative_state = state_pair.as_list()[0];
    g.new_etags = state_pair.as_list()[1].as_dict();

    Value specs_pair = specs_out.take();
    Value response;
    Value specs_etag;
    if (specs_pair.truthy() && specs_pair.is_list() && specs_pair.as_list().size() == 2) {
      response = specs_pair.as_list()[0];
      specs_etag = specs_pair.as_list()[1];
    }
    g.agent_context = agent_out.take();
    g.guardrails = guard_out.take();
    g.skills = skills_out.take();
    g.custom_docs = docs_out.take();

    const Value* spec_rows = response.is_dict() ? response.get("specs") : nullptr;
    // A full answer without its list of specs brought no specs, and its tag
    // (which would answer "not modified" over the specs not written) is not
    // stored, nor the older one, which no longer describes the docs.
    if (!response.is_none() && !(spec_rows && spec_rows->is_list())) {
      specs_failed = true;
      g.new_etags.erase("specs");
    }
    for (const auto& [failed, name] : {std::pair{specs_failed, "specs"}, std::pair{agent_failed, "agent context"},
                                       std::pair{guard_failed, "guardrails"}, std::pair{skills_failed, "skills"},
                                       std::pair{docs_failed, "custom docs"}})
      if (failed) g.not_arrived.emplace_back(name);

    // Before anything of this project is written: still the one configured?
    {
      groundwork::ConfigTurn config_turn(repo_root);
      if (!configured_now()) return project_changed();
      begin_changes();
    }
    if (spec_rows && spec_rows->is_list()) {
      Dict specs = collect_rows(spec_rows->as_list(), "domain", "Skipping malformed spec row during sync",
                                "Skipping spec with unsafe domain during sync: ");
      if (specs_etag.truthy()) g.new_etags.set("specs", specs_etag);
      if (!specs.empty()) prune_spec_dirs(repo_root, keys_of(specs));
      g.specs = Value(std::move(specs));
    }
    const Value* doc_rows = response.is_dict() ? response.get("canonical_docs") : nullptr;
    if (doc_rows && doc_rows->is_list()) {
      Dict docs = collect_rows(doc_rows->as_list(), "name", "Skipping malformed canonical doc row during sync",
                               "Skipping canonical doc with unsafe name during sync: ");
      if (specs_etag.truthy() && !specs_failed) g.new_etags.set("specs", specs_etag);
      if (!docs.empty()) prune_canonical_docs_dir(repo_root, keys_of(docs));
      g.canonical_docs = Value(std::move(docs));
    }
    sync_diagnostics::crash_point("refresh-pruned");

    stage = "write_local_caches";
    not_refreshed = detail::write_local_caches(key, url, repo_root, project_id, g);
    sync_diagnostics::crash_point("refresh-written");
    context_cache::record_refresh(repo_root, project_id, not_refreshed);
  } catch (const std::exception& e) {
    RefreshResult r;
    r.ok = false;
    r.stage = stage;
    r.error = sync_diagnostics::short_exc(e);
    if (sync_diagnostics::murvel_debug_enabled())
      r.log_path = sync_diagnostics::write_sync_debug_log(repo_root, stage, e, {key});
    return r;
  }
  RefreshResult r;
  r.ok = true;
  r.not_refreshed = std::move(not_refreshed);
  return r;
}

bool refresh_context_cache(std::string_view api_key, std::string_view api_url, const stdfs::path& repo_root,
                           const Value& project_id) {
  return refresh_context_cache_detailed(api_key, api_url, repo_root, project_id).ok;
}

}  // namespace murvel::cloud_sync
