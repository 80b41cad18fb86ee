// What the rows of the resource table name: the downloads, the empty
// answers a 404 stands for, and the cache files forgetting a project removes.
#include "murvel/services/context_resources.hpp"

#include <optional>
#include <stdexcept>
#include <utility>

#include "murvel/foundations/paths.hpp"
#include "murvel/services/project_skills.hpp"

namespace murvel::context_refresh {

namespace rows {

// --- the downloads ------------------------------------------------------------

Value request_context(const Ask& a) { return http_client::fetch_context(a.project_id, a.api_key, a.api_url); }

// Of these downloads the only one that reads a.systems, so its Ask must carry them; the write
// stage's Ask for the memories holds a none value there.
Value request_system_context(const Ask& a) {
  return http_client::fetch_system_context(a.project_id, a.api_key, a.api_url, a.systems);
}

Value request_declarative_state(const Ask& a) {
  // A download hands back a single Value, so the state and its ETags travel as a two-item list,
  // state first; whoever unpacks it relies on that order.
  auto [state, etags] = http_client::fetch_declarative_state(a.project_id, a.api_key, a.api_url, a.stored_etags);
  return Value(List{std::move(state), Value(std::move(etags))});
}

Value request_specs(const Ask& a) {
  const Value* stored = a.stored_etags.get(SPECS_TAG);
  std::optional<std::string> etag;
  // A stored tag that is not text counts as no tag, so a damaged entry in the configuration does
  // not make the request fail here.
  if (stored && stored->is_str()) etag = stored->as_str();
  auto got = http_client::fetch_all_specs(a.api_key, a.api_url, a.project_id, etag);
  // None is not the same answer as no_specs(): that one is a pair holding empty lists, this one
  // holds no pair to unpack.
  if (!got) return Value();
  return Value(List{got->first, got->second ? Value(*got->second) : Value()});
}

Value request_agent_context(const Ask& a) {
  return http_client::fetch_agent_context(a.project_id, a.api_key, a.api_url);
}
Value request_guardrails(const Ask& a) { return http_client::fetch_guardrails(a.project_id, a.api_key, a.api_url); }
Value request_skills(const Ask& a) { return http_client::fetch_skills(a.project_id, a.api_key, a.api_url); }
Value request_custom_docs(const Ask& a) { return http_client::fetch_custom_docs(a.project_id, a.api_key, a.api_url); }
// Asked for by write_memories inside its guard, so an error thrown here leaves the memories file
// as it was and names the resource as not refreshed.
Value request_memories(const Ask& a) { return http_client::fetch_memories(a.project_id, a.api_key, a.api_url); }

// --- what a 404 of an optional resource stands for: its empty answer ---------

Value no_specs() { return Value(List{Value(Dict{{"specs", List{}}, {"canonical_docs", List{}}}), Value()}); }
// Given as custom docs, an empty mapping names no scope, so write_custom_docs removes both scope
// folders; a none value would make write_docs return early and keep them.
Value no_mapping() { return Value(Dict{}); }
Value no_rules() { return Value(Dict{{"rules", List{}}}); }
Value no_list() { return Value(List{}); }

// --- the cache files ------------------------------------------------------------

std::vector<stdfs::path> context_files(const stdfs::path& root) {
  return {paths::resolve(root, paths::MAP_NAME), paths::resolve(root, paths::RULES_NAME),
          paths::prepared_rules(paths::rules_yaml(root)), paths::resolve(root, paths::DIAGRAM_NAME),
          paths::resolve(root, paths::ARCHITECTURE_NAME)};
}
std::vector<stdfs::path> system_context_files(const stdfs::path& root) {
  return {paths::resolve(root, paths::SYSTEM_CONTEXT_NAME), paths::resolve(root, paths::SYSTEM_MAPPINGS_NAME)};
}
std::vector<stdfs::path> state_files(const stdfs::path& root) { return {paths::resolve(root, paths::STATE_NAME)}; }
std::vector<stdfs::path> spec_files(const stdfs::path& root) {
  return {paths::specs_dir(root), paths::canonical_docs_dir(root)};
}
// write_guidance writes the second file only when the answer has a truthy "resolved", so it may be
// missing while the first exists.
std::vector<stdfs::path> agent_context_files(const stdfs::path& root) {
  return {paths::guidance_file(root), paths::resolved_instructions(root)};
}
// The constraints are merged into the rules file.
std::vector<stdfs::path> guardrail_files(const stdfs::path& root) { return {paths::rules_yaml(root)}; }
// The first path is a folder that write_skill_cache fills with one .md file per slug, so removal
// has to take folders with their contents.
std::vector<stdfs::path> skill_files(const stdfs::path& root) {
  return {paths::skills_dir(root), paths::skills_index(root)};
}
// These must stay the same two scopes that write_custom_docs loops over; a scope added only there
// would outlive the project.
std::vector<stdfs::path> custom_doc_files(const stdfs::path& root) {
  return {paths::guidance_scope_dir(root, "system"), paths::guidance_scope_dir(root, "project")};
}
std::vector<stdfs::path> memory_files(const stdfs::path& root) { return {paths::memories_file(root)}; }

void forget_agent_skills(const stdfs::path& root) { project_skills::remove_cached_project_skills(root); }

}  // namespace rows

const Resource& resource(std::string_view name) {
  for (const Resource& r : RESOURCES)
    if (r.name == name) return r;
  // write_memories looks its row up before its try block, so a misspelt or removed name ends the
  // write stage instead of being absorbed.
  throw std::out_of_range("no resource named " + std::string(name));
}

}  // namespace murvel::context_refresh
