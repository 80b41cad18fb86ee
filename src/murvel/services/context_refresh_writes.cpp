// The refresh's write stage ("write_local_caches"): the cache writer's files,
// the agent instructions, the constraints of the rules file, the skill cache,
// the custom docs and the memories; then the platform skills, the skills of
// each agent, the agents' instruction files and the hydration bookkeeping.
// Its steps run in this order; a guarded one absorbs its own errors, so that
// the steps after it still run, and names its resource as not refreshed.
#include <algorithm>
#include <exception>
#include <memory>
#include <set>
#include <system_error>

#include "murvel/agents/registry.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/hooks/agent_briefing.hpp"
#include "murvel/services/context_cache.hpp"
#include "murvel/services/context_refresh.hpp"
#include "murvel/services/context_resources.hpp"
#include "murvel/services/platform_skills.hpp"
#include "murvel/services/sync_diagnostics.hpp"
#include "murvel/services/sync_seams.hpp"

namespace murvel::context_refresh {

namespace {

using detail::UnexpectedShapeError;

const log::Logger& logger() {
  static const log::Logger instance(LOGGER_NAME);
  return instance;
}

constexpr std::size_t SKILL_FILE_MAX_CHARS = 100000;

void write_file(const stdfs::path& path, std::string_view text, bool make_parents) {
  fs::WriteOptions o;
  o.make_parents = make_parents;
  fs::write_atomic(path, text, o);
}

std::string json_indented(const Value& v) { return json::indented(v, 2); }

bool has_name(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// --- shapes ---------------------------------------------------------------------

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

// The agent context's "content" when it carries some; none otherwise.
const Value* agent_content(const Value& agent_context) {
  if (!agent_context.truthy()) return nullptr;
  if (!agent_context.is_dict()) throw UnexpectedShapeError("agent context is not a mapping");
  const Value* content = agent_context.get("content");
  if (content && !content->truthy()) return nullptr;
  if (content && !content->is_str()) throw UnexpectedShapeError("agent context content is not text");
  return content;
}

// --- constraints ----------------------------------------------------------------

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

// --- the guarded writers --------------------------------------------------------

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
    Dict config = repository::load_local_config(repo_root);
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
  if (auto configured = configured_agents(repo_root)) return *configured;
  std::vector<std::string> out = agent_briefing::detect_agents(repo_root);
  if (out.empty()) out.push_back("claude-code");
  return out;
}

// --- the stage ------------------------------------------------------------------

// One write stage: what it was handed, and the resources it keeps as they were.
class WriteStage {
 public:
  WriteStage(std::string_view api_key, std::string_view api_url, const stdfs::path& repo_root, const Value& project_id,
             const GatheredContext& gathered)
      : api_key_(api_key),
        api_url_(api_url),
        repo_root_(repo_root),
        project_id_(project_id),
        g_(gathered),
        not_refreshed_(gathered.not_arrived) {}
  std::vector<std::string> run();

 private:
  void write_cache_files(const Dict& constraints);
  void write_guidance();
  void write_constraints(const Dict& constraints);
  void write_skills();
  void write_docs();
  void write_memories();
  void install_platform_skills();
  void write_instruction_files();

  std::string_view api_key_, api_url_;
  const stdfs::path& repo_root_;
  const Value& project_id_;
  const GatheredContext& g_;
  std::vector<std::string> not_refreshed_;
  const Value* content_ = nullptr;  // the agent context's content, when it has some
  bool rules_from_context_ = false;
  bool skills_listed_ = false;  // the skills value could be read as a list
  List skills_;
};

std::vector<std::string> WriteStage::run() {
  // What the cloud sent in a shape the stage cannot use ends it before
  // anything is written.
  content_ = agent_content(g_.agent_context);
  if (!g_.system_context.is_none() && !g_.system_context.is_str() && !g_.system_context.is_dict())
    throw UnexpectedShapeError("the system context is neither text nor a mapping");
  const Dict constraints = constraint_entries(g_.guardrails);

  write_cache_files(constraints);                           // 1, with the rules and their constraints
  fs::create_directories(paths::platform_dir(repo_root_));  // 2
  write_guidance();                                         // 3
  write_constraints(constraints);                           // 4
  write_skills();                                           // 5
  write_docs();                                             // 6
  // 7. Adapters that receive the skills.
  const AdapterList adapters = select_adapters(repo_root_);
  write_memories();           // 8
  install_platform_skills();  // 9
  // 10. Skill distribution: never from a skills value that could not be
  // read, which would take the agents' skills away.
  if (!g_.skills.is_none() && skills_listed_) {
    platform_skills::distribute_skills(repo_root_, skills_, adapters);
    sync_diagnostics::crash_point("refresh-distributed");
  }
  write_instruction_files();  // 11
  // 12. Hydration bookkeeping starts afresh.
  context_cache::clear_all_hydrate_attempts(repo_root_);
  return not_refreshed_;
}

// 1. The cache writer's files (the rules with their constraints), and the
// new ETags in the configuration.
void WriteStage::write_cache_files(const Dict& constraints) {
  Value project_context = g_.project_context;
  const Value* context_rules = project_context.is_dict() ? project_context.get("rules") : nullptr;
  rules_from_context_ = context_rules && !context_rules->is_none();
  if (rules_from_context_) {
    project_context.as_dict().set("rules",
                                  rules_with_constraints(paths::rules_yaml(repo_root_), *context_rules, constraints,
                                                         !has_name(g_.not_arrived, "guardrails")));
  }
  context_cache::CacheValues values;
  values.system_context = g_.system_context;
  values.declarative_state = g_.declarative_state;
  values.specs = g_.specs;
  values.canonical_docs = g_.canonical_docs;
  values.etags = Value(g_.new_etags);
  context_cache::write_cache_files(repo_root_, project_context, values);
  sync_diagnostics::crash_point("refresh-cache-files");
}

// 3. Agent instructions.
void WriteStage::write_guidance() {
  if (!content_) return;
  write_file(paths::guidance_file(repo_root_), content_->as_str(), false);
  const Value* resolved = g_.agent_context.get("resolved");
  if (resolved && resolved->truthy())
    write_file(paths::resolved_instructions(repo_root_), json_indented(*resolved), false);
  sync_diagnostics::crash_point("refresh-guidance");
}

// 4. Constraints merged into the rules file, when the project context
// brought no rules to write them with.
void WriteStage::write_constraints(const Dict& constraints) {
  if (rules_from_context_ || constraints.empty()) return;
  const stdfs::path rules_file = paths::rules_yaml(repo_root_);
  Value rules = cached_rules(rules_file);
  put_constraints(rules, constraints);
  write_file(rules_file, yaml::dump_ordered(rules), false);
}

// 5. Skill cache.
void WriteStage::write_skills() {
  try {
    skills_ = skills_list_of(g_.skills);
    skills_listed_ = true;
    write_skill_cache(repo_root_, skills_);
  } catch (const std::exception& e) {
    logger().debug(std::string("Skills cache failed (non-fatal): ") + e.what());
    if (!has_name(not_refreshed_, "skills")) not_refreshed_.emplace_back("skills");
  }
  sync_diagnostics::crash_point("refresh-skills");
}

// 6. Custom docs.
void WriteStage::write_docs() {
  if (g_.custom_docs.is_none()) return;
  try {
    write_custom_docs(repo_root_, g_.custom_docs);
  } catch (const std::exception& e) {
    logger().debug(std::string("Custom docs write failed (non-fatal): ") + e.what());
    not_refreshed_.emplace_back("custom docs");
  }
  sync_diagnostics::crash_point("refresh-custom-docs");
}

// 8. Memories (downloaded here, after the pool).
void WriteStage::write_memories() {
  const Resource& memories = resource("memories");
  try {
    const Dict no_tags;
    const Value no_systems;
    const Value downloaded =
        detail::answer_or_empty(memories, Ask{project_id_, api_key_, api_url_, no_systems, no_tags});
    List list = memories_list_of(downloaded);
    if (!list.empty()) write_file(paths::memories_file(repo_root_), json_indented(Value(list)), false);
  } catch (const std::exception& e) {
    logger().debug(std::string("Memory fetch/cache failed (non-fatal): ") + e.what());
    not_refreshed_.emplace_back(memories.name);
  }
  sync_diagnostics::crash_point("refresh-memories");
}

// 9. Platform skills.
void WriteStage::install_platform_skills() {
  sync_seams::SyncSeams seams = sync_seams::current();
  if (!seams.ensure_platform_skills) throw std::runtime_error("platform skills installer unavailable");
  if (platform_skills::skills_install_deferred()) {
    logger().debug("Platform-skill install left for a later sync: this one does not wait on it");
  } else {
    seams.ensure_platform_skills(repo_root_);
  }
}

// 11. Agent instruction files.
void WriteStage::write_instruction_files() {
  if (!content_) return;
  for (const std::string& agent : instruction_file_agents(repo_root_)) {
    try {
      agent_briefing::write_agent_briefing_from_portal(repo_root_, agent, project_id_, content_->as_str(), skills_);
    } catch (const std::exception& e) {
      logger().debug("Agent file write failed for " + agent + ": " + e.what());
    }
  }
  sync_diagnostics::crash_point("refresh-instructions");
}

}  // namespace

std::vector<std::string> detail::write_local_caches(std::string_view api_key, std::string_view api_url,
                                                    const stdfs::path& repo_root, const Value& project_id,
                                                    const GatheredContext& gathered) {
  return WriteStage(api_key, api_url, repo_root, project_id, gathered).run();
}

}  // namespace murvel::context_refresh
