/*
 * Reads memory records from the local cache or the service, narrows and looks them up in memory,
 * and saves new ones to the personal store or a hosted scope. Records are loosely typed values, so
 * the small readers turn missing fields into empty ones, and memory_key gives search, lookup and
 * the personal duplicate check one notion of a key. On the way out public_memory renames the
 * fields and contract_memory builds on it to add identity and ownership; both branches of
 * save_memory end there. The filters, facets and key lookup work only on the list they are given,
 * so a caller loads the records first.
 */
#include "murvel/services/memory_service.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include "murvel/agents/registry.hpp"
#include "murvel/core/cli_errors.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/personal_context.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/protocol/http_client.hpp"
#include "murvel/services/cache_view.hpp"
#include "murvel/services/context_cache.hpp"

namespace murvel::memory_service {

namespace {

// Returns a reference into `record`, or to a shared empty Dict when the metadata is missing or not
// a mapping, so the result must not outlive the record.
const Dict& metadata_of(const Value& record) {
  static const Dict empty;
  const Value* m = record.get("metadata");
  return (m && m->is_dict()) ? m->as_dict() : empty;
}

// Absent and null both read as empty text, which callers take as "not set"; a value of another
// type is compared and collected in its text form.
std::string meta_text(const Value& record, const char* key) {
  const Value* v = metadata_of(record).get(key);
  return (v && !v->is_none()) ? v->to_text() : std::string();
}

// Accepts a bare list as well as an object holding the list under `key`; any other shape gives an
// empty list, not an error.
List list_of(const Value& answer, const char* key) {
  if (answer.is_list()) return answer.as_list();
  const Value* inner = answer.get(key);
  return (inner && inner->is_list()) ? inner->as_list() : List{};
}

}  // namespace

Dict load_memories(const std::optional<stdfs::path>& repo_root, const Value& project_id,
                   const std::optional<std::string>& api_key, const std::string& api_url) {
  // A cache that holds another project's context counts as no cache.
  if (repo_root && !cache_view::another_projects(repository::load_local_config(*repo_root), project_id)) {
    std::error_code ec;
    // A missing, unreadable or unparsable cache, or one whose document is no list, falls through
    // to the service. An empty list is still a hit: it returns no items with source "cache" and
    // nothing is fetched.
    if (stdfs::is_regular_file(paths::memories_file(*repo_root), ec)) {
      if (auto raw = fs::try_read(paths::memories_file(*repo_root))) {
        try {
          Value doc = json::parse(*raw);
          if (doc.is_list()) return Dict{{"items", doc}, {"source", "cache"}};
        } catch (const json::ParseError&) {
        }
      }
    }
  }
  if (project_id.truthy() && api_key && !api_key->empty()) {
    try {
      Value answer = http_client::fetch_memories(project_id, *api_key, api_url);
      return Dict{{"items", list_of(answer, "memories")}, {"source", "api"}};
    } catch (const http_client::HttpError& e) {
      // Callers handle one error type whether the fetch failed or could not be tried; the
      // service's own message is kept.
      throw MemoryUnavailableError(e.what());
    }
  }
  throw MemoryUnavailableError("no memory cache; run `murvel sync`");
}

std::string memory_key(const Value& record) {
  if (const Value* k = record.get("key"); k && k->truthy()) return k->to_text();
  std::string name = meta_text(record, "name");
  return name.empty() ? std::string() : slugify_memory_key(name);
}

Dict compute_facets(const List& memories) {
  std::set<std::string> categories, tags, agents;
  for (const Value& m : memories) {
    if (std::string c = meta_text(m, "category"); !c.empty()) categories.insert(c);
    if (std::string a = meta_text(m, "source_agent"); !a.empty()) agents.insert(a);
    // Unlike category and agent, tags are not converted to text: an entry that is no string is
    // skipped, which matches the tag test in filter_memories.
    if (const Value* t = metadata_of(m).get("tags"); t && t->is_list())
      for (const Value& tag : t->as_list())
        if (tag.is_str() && !tag.as_str().empty()) tags.insert(tag.as_str());
  }
  auto as_list = [](const std::set<std::string>& s) {
    List out;
    for (const auto& v : s) out.push_back(Value(v));
    return Value(std::move(out));
  };
  return Dict{{"categories", as_list(categories)}, {"tags", as_list(tags)}, {"sourceAgents", as_list(agents)}};
}

// The filters are combined with "and", and one that is set but empty counts as absent. Only the
// search ignores case; category, agent and tag must match exactly. Order is kept.
List filter_memories(const List& memories, const Filters& f) {
  const std::string needle = f.search ? text::lower(*f.search) : std::string();
  List out;
  for (const Value& m : memories) {
    if (!needle.empty()) {
      bool hit = false;
      // One field containing the needle is enough. The key comes from memory_key, so a record
      // without its own key is also found by the slug of its name.
      for (const std::string& hay : {memory_key(m), meta_text(m, "name"), meta_text(m, "description"),
                                     m.get("content") ? m.get("content")->to_text() : std::string()})
        if (text::lower(hay).find(needle) != std::string::npos) hit = true;
      if (!hit) continue;
    }
    if (f.category && !f.category->empty() && meta_text(m, "category") != *f.category) continue;
    if (f.source_agent && !f.source_agent->empty() && meta_text(m, "source_agent") != *f.source_agent) continue;
    if (f.tag && !f.tag->empty()) {
      const Value* tags = metadata_of(m).get("tags");
      bool has = false;
      if (tags && tags->is_list())
        for (const Value& t : tags->as_list()) has = has || (t.is_str() && t.as_str() == *f.tag);
      if (!has) continue;
    }
    out.push_back(m);
  }
  return out;
}

// Sorts each record into match groups in one pass, then returns the strongest group that is not
// empty. With keys "deploy-db", "deploy-web" and "pre-deploy", "deploy" gives the first two as
// "candidates", while "pre" gives the last as "fuzzy".
std::pair<List, std::string> resolve_key(const List& memories, std::string_view key) {
  List exact, prefix, inner;
  const std::string wanted = text::lower(key);
  for (const Value& m : memories) {
    std::string k = memory_key(m);
    // The exact test respects case. An exact match lands in `prefix` too, which does no harm
    // because `exact` is returned first.
    if (k == key) exact.push_back(m);
    std::string lk = text::lower(k);
    if (lk.rfind(wanted, 0) == 0) prefix.push_back(m);
    else if (lk.find(wanted) != std::string::npos) inner.push_back(m);
  }
  if (!exact.empty()) return {exact, "exact"};
  // Substring matches count only when no key starts with the wanted text, so a single prefix match
  // stays "fuzzy" however many keys contain the text further in.
  List& partial = prefix.empty() ? inner : prefix;
  if (partial.empty()) return {List{}, "none"};
  return {partial, partial.size() == 1 ? "fuzzy" : "candidates"};
}

Dict public_memory(const Value& record, const std::string&, const Value&) {
  Dict out;
  out.set("key", memory_key(record));
  // Scope and scope id are copied only from the record; contract_memory fills in the defaults.
  if (const Value* s = record.get("scope"); s && s->truthy()) out.set("scope", *s);
  // Presence decides here, not truth: a null "scopeId" is passed on as null and "scope_id" is then
  // not consulted.
  if (const Value* s = record.get("scopeId")) out.set("scopeId", *s);
  else if (const Value* s2 = record.get("scope_id")) out.set("scopeId", *s2);
  const Value* content = record.get("content");
  out.set("content", content && !content->is_none() ? Value(content->to_text()) : Value(""));
  const Value* status = record.get("status");
  out.set("status", status && status->truthy() ? Value(status->to_text()) : Value("active"));
  out.set("metadata", Value(metadata_of(record)));
  // The first spelling present wins, so "created_at" takes precedence over "createdAt" when a
  // record carries both.
  for (auto [from, to] : {std::pair{"created_at", "createdAt"}, std::pair{"createdAt", "createdAt"},
                          std::pair{"updated_at", "updatedAt"}, std::pair{"updatedAt", "updatedAt"}})
    if (const Value* v = record.get(from); v && !out.contains(to)) out.set(to, *v);
  return out;
}

std::string slugify_memory_key(std::string_view name) { return personal_context::slugify_memory_key(name); }

namespace {

// Writes a hosted memory: {"memory": {...}, "operation"?}. A refusal by the
// service (an answer in the 4xx range) throws cli::InvalidInput with its
// reason; a failed exchange throws std::runtime_error.
Dict save_hosted_memory(const context_realm::ContextTarget& target, const NewMemory& m) {
  List tags;
  for (const auto& t : m.tags) tags.push_back(Value(t));
  Dict body;
  // An empty key is left out of the body just like an absent one.
  if (m.key && !m.key->empty()) body.set("key", *m.key);
  body.set("name", m.name);
  body.set("content", m.content);
  body.set("category", m.category);
  if (m.description) body.set("description", *m.description);
  body.set("tags", Value(std::move(tags)));
  body.set("sourceTool", m.source_tool);
  body.set("force", m.force);
  try {
    return http_client::upload_scoped_memory(target.scope, target.scope_id, target.api_key.value_or(""), target.api_url,
                                             Value(std::move(body)));
  } catch (const http_client::InvalidRequestError& e) {
    throw cli::InvalidInput(e.what());
  } catch (const http_client::HttpError& e) {
    // A 409 thus becomes InvalidInput with the service's reason, while a 503 becomes a plain
    // runtime_error, to which save_memory adds its "Failed to save memory: " prefix.
    if (e.status >= 400 && e.status < 500) throw cli::InvalidInput(e.what());
    throw std::runtime_error(e.what());
  }
}

}  // namespace

// Moves scope and scopeId out of the public form into owningScope and scopeId, settles an id, then
// copies over the fields that remain.
wire_schema::Record contract_memory(const Value& record, const std::string& default_scope,
                                    const Value& default_scope_id) {
  Dict pub = public_memory(record, default_scope, default_scope_id);
  std::string owning = default_scope;
  if (const Value* s = pub.get("scope")) {
    if (!s->is_none()) owning = s->to_text();
    // `s` points into `pub`, so its text is taken before the erase. Without the erase the final
    // loop would copy "scope" into the item beside owningScope.
    pub.erase("scope");
  }
  Value scope_id;
  if (const Value* sid = pub.get("scopeId")) {
    scope_id = *sid;
    pub.erase("scopeId");
  } else if (owning == default_scope) {
    // The default id belongs to the default scope alone. With defaults "project" and "p1", a
    // record of scope "org" without an id of its own keeps a null scopeId instead of being given
    // "p1".
    scope_id = default_scope_id;
  }
  const Value* k = pub.get("key");
  const std::string key_text = (k && k->truthy()) ? k->to_text() : std::string();
  std::string id;
  // Without an id of its own a record gets one built from scope and key: scope "project" and key
  // "db-rules" give "project:memory:db-rules".
  if (const Value* i = record.get("id"); i && i->truthy()) id = i->to_text();
  else id = owning + ":memory:" + key_text;
  Dict values{{"id", id}, {"owningScope", owning}, {"scopeId", scope_id}};
  // This cannot overwrite the three values set above: public_memory never emits id or owningScope,
  // and scopeId was erased from `pub`.
  for (const auto& [name, v] : pub) values.set(name, v);
  return wire_schema::MemoryItem(std::move(values));
}

// Any scope but "personal" goes to the service and returns early; the rest handles the personal
// store, where the duplicate check has to come before the write.
SavedMemory save_memory(const context_realm::ContextTarget& target, const NewMemory& m) {
  SavedMemory saved;
  if (target.scope != "personal") {
    Dict result;
    try {
      result = save_hosted_memory(target, m);
    } catch (const std::invalid_argument& e) {
      throw context_realm::WriteRefused(e.what());
    } catch (const std::runtime_error& e) {
      throw context_realm::WriteRefused(std::string("Failed to save memory: ") + e.what());
    }
    const Value* memory = result.get("memory");
    // An answer without a memory object still counts as saved; the key is then empty and the item
    // holds only defaults.
    Value record = (memory && memory->is_dict()) ? *memory : Value(Dict{});
    saved.key = memory_key(record);
    const Value* op = result.get("operation");
    saved.operation = op ? op->to_text() : "updated";
    saved.item = contract_memory(record, target.scope, target.scope_id).to_value();
    return saved;
  }
  const std::string candidate = m.key ? *m.key : slugify_memory_key(m.name);
  bool existed = false;
  // Archived memories count too: saving over one would silently revive it.
  for (bool archived : {false, true}) {
    // Comparing through memory_key also catches stored records that have no key and are known only
    // by the slug of their name.
    for (const Value& r : personal_context::load_personal_memories(archived))
      if (memory_key(r) == candidate) existed = true;
    if (existed) break;
  }
  if (existed && !m.force)
    throw context_realm::WriteRefused("a memory '" + candidate + "' already exists \u2014 use --force to overwrite");
  std::optional<std::string> source_agent;
  // Naming the active agent is optional: if detection throws, the memory is saved without a source
  // agent.
  try {
    if (auto adapter = agents::registry::detect_active_agent()) source_agent = adapter->name();
  } catch (const std::exception&) {
  }
  try {
    // The store returns the key it used, and the path, record and item below are built from that
    // key, not from `candidate`.
    saved.key = personal_context::save_personal_memory({.name = m.name,
                                                        .content = m.content,
                                                        .source_tool = m.source_tool,
                                                        .category = m.category,
                                                        .description = m.description,
                                                        .tags = m.tags,
                                                        .key = m.key,
                                                        .source_agent = source_agent});
  } catch (const personal_context::PersonalContextError& e) {
    throw context_realm::WriteRefused(e.what());
  }
  saved.saved_path = (personal_context::memory_dir() / (saved.key + ".md")).string();
  // `existed` was settled before the write; checking now would find the memory just saved.
  saved.operation = existed ? "updated" : "created";
  List tag_list;
  for (const auto& t : m.tags) tag_list.push_back(Value(t));
  // The record is rebuilt from the input, not read back from the file, so the item carries no
  // createdAt or updatedAt. It has no id either, so contract_memory derives "personal:memory:"
  // plus the key.
  Value record = Dict{{"key", saved.key},
                      {"scope", "personal"},
                      {"status", "active"},
                      {"content", m.content},
                      {"metadata", Dict{{"name", m.name},
                                        {"category", m.category},
                                        {"description", m.description ? Value(*m.description) : Value()},
                                        {"tags", Value(std::move(tag_list))},
                                        {"source_agent", source_agent ? Value(*source_agent) : Value()},
                                        {"source_tool", m.source_tool}}}};
  saved.item = contract_memory(record, target.scope, target.scope_id).to_value();
  return saved;
}

}  // namespace murvel::memory_service
