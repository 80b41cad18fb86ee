/*
 * Handles the `context` group's three commands, which print the cached guidance, report the
 * context mode with the personal counts, and copy the personal store to the team scope. The import
 * builds an id for each remote and local item, uploads the local ones whose id the team lacks, and
 * records the import last. That order matters, because the record makes later runs return early.
 * The status command reads the same metadata, so a finished import can change the mode it reports.
 * With the JSON flag, status and import answer through wire_schema instead of plain text.
 */
#include "murvel/commands/context.hpp"

#include <set>
#include <utility>

#include "murvel/core/clock.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/personal_context.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/protocol/http_client.hpp"
#include "murvel/services/cache_view.hpp"
#include "murvel/services/context_cache.hpp"
#include "murvel/services/context_realm.hpp"
#include "murvel/services/memory_service.hpp"
#include "murvel/services/wire_schema.hpp"

namespace murvel::commands::context {

namespace {

// The text form of an identity part: text as it is, null as "None", numbers
// in decimal.
std::string ident_text(const Value* v) {
  // A missing key gives "", which stays distinct from an explicit null, which gives "None".
  if (!v) return "";
  if (v->is_none()) return "None";
  if (v->is_str()) return v->as_str();
  return v->to_text();
}

// Names match regardless of case and outer blanks, so " No-Eval " and "no-eval" give the same key.
std::string name_key(const Value& rule) {
  const Value* name = rule.get("name");
  return text::lower(text::strip(name ? ident_text(name) : std::string()));
}

// The type falls back to `type` when `ruleType` is missing, null or empty. The pair must be built
// the same way as in local_rule_id, or the import would no longer recognise rules the team already
// has.
std::pair<std::string, std::string> remote_rule_id(const Value& rule) {
  const Value* type = rule.get("ruleType");
  if (!type || !type->truthy()) type = rule.get("type");
  return {ident_text(type), name_key(rule)};
}

std::pair<std::string, std::string> local_rule_id(const Value& rule) {
  return {ident_text(rule.get("ruleType")), name_key(rule)};
}

// Only a prefix at position 0 is cut, and only once: "skill:lint" becomes "lint", while
// "my-skill:lint" stays whole.
std::string strip_skill_prefix(std::string s) { return s.rfind("skill:", 0) == 0 ? s.substr(6) : s; }

// A non-empty slug wins over `contextType`; both lose the prefix, so either spelling compares
// equal to local_skill_id.
std::string remote_skill_id(const Value& skill) {
  const Value* slug = skill.get("slug");
  if (slug && slug->truthy()) return strip_skill_prefix(ident_text(slug));
  const Value* ct = skill.get("contextType");
  return strip_skill_prefix(ct ? ident_text(ct) : std::string());
}

std::string local_skill_id(const Value& skill) {
  const Value* ct = skill.get("contextType");
  return strip_skill_prefix(ct ? ident_text(ct) : std::string());
}

// Returns the list by value because callers pass temporary answers that are gone once the
// statement ends. A missing key or a value that is not a list reads as empty, so the import then
// treats the team as having no such items.
List list_in(const Value& answer, const char* key) {
  if (const Value* v = answer.get(key); v && v->is_list()) return v->as_list();
  return {};
}

// The upload keys of a rule, in order, each with the spelling the personal
// store writes it in (the store keeps snake_case field names).
struct RuleKey {
  // The key sent in the upload, and also the first one looked up in the local rule.
  const char* wire;
  // The fallback lookup, used when the first key is absent or null.
  const char* stored;
};
constexpr RuleKey kRuleKeys[] = {{"ruleType", "rule_type"},
                                 {"name", "name"},
                                 {"description", "description"},
                                 {"rationale", "rationale"},
                                 {"status", "status"},
                                 {"commandPattern", "command_pattern"},
                                 {"enforcement", "enforcement"},
                                 {"appliesAt", "applies_at"},
                                 {"applicableFilePatterns", "applicable_file_patterns"},
                                 {"checkType", "check_type"}};

int show() {
  const auto root = repository::get_repo_root();
  // The guidance the refresh wrote for another project reads as none.
  auto raw = cache_view::Door::open(root).bytes(paths::guidance_file(root));
  // No cached file is a failure with exit code 1, while a file that is present but blank is
  // reported below with exit code 0.
  if (!raw) {
    cli::echo("No agent context cached. Run 'murvel sync' first.");
    return 1;
  }
  std::string body = text::strip(text::decode_lossy(*raw));
  cli::echo(body.empty() ? "Agent context is empty." : body);
  return 0;
}

int status(bool as_json) {
  Dict counts = personal_context::personal_counts();
  repository::ContextMode mode = repository::resolve_context_mode();
  Dict meta = personal_context::read_meta();
  std::string current = mode.mode;
  // A resolved "local" mode is raised to "connected" only if the metadata records that mode and a
  // non-empty API key is available for the repository. Any other resolved mode is kept as it is.
  if (current == "local") {
    const Value* recorded = meta.get("mode");
    if (recorded && recorded->is_str() && recorded->as_str() == "connected") {
      repository::ApiContext api = repository::resolve_api_context(mode.repo_root);
      if (api.api_key && !api.api_key->empty()) current = "connected";
    }
  }
  // A missing or non-integer count reads as 0.
  auto count = [&](const char* k) {
    const Value* v = counts.get(k);
    return (v && v->is_int()) ? v->as_int().small : 0;
  };
  // Null unless the mode is "connected"; then it is a ConnectedInfo built from no fields.
  Value connected = current == "connected" ? wire_schema::ConnectedInfo(Dict{}).to_value() : Value();
  wire_schema::Record data = wire_schema::ContextStatusData(
      Dict{{"mode", current},
           {"personal_counts",
            wire_schema::PersonalCounts(
                Dict{{"rules", count("rules")}, {"memories", count("memories")}, {"skills", count("skills")}})
                .to_value()},
           {"connected", connected}});
  if (as_json) {
    wire_schema::emit(data);
    return 0;
  }
  cli::echo("mode: " + current);
  cli::echo("personal: " + std::to_string(count("rules")) + " rules \u00b7 " + std::to_string(count("memories")) +
            " memories \u00b7 " + std::to_string(count("skills")) + " skills");
  return 0;
}

void emit_import(const std::string& operation, Dict item) {
  wire_schema::emit(wire_schema::ContextMutationData(
      Dict{{"primitive", "personal-context"}, {"operation", operation}, {"item", Value(std::move(item))}}));
}

// Returns early if an import is already recorded; otherwise it fetches the team's items, uploads
// what is missing and records the time. If a call throws midway nothing is recorded, and the next
// run compares against the team's lists again before uploading.
int import_personal(bool as_json) {
  Dict meta = personal_context::read_meta();
  // The skipped answer carries the earlier import time and zero counts, so its JSON has the same
  // fields as a real import.
  if (const Value* at = meta.get("imported_at"); at && at->truthy()) {
    Dict item{{"status", "already-imported"}, {"imported_at", *at}, {"rules", 0}, {"memories", 0}, {"skills", 0}};
    if (as_json) emit_import("skipped", std::move(item));
    else cli::echo("Personal context was already imported.");
    return 0;
  }
  context_realm::ContextTarget target = context_realm::resolve_context_target("team");
  const std::string key = target.api_key.value_or("");
  // A reference into `target`, which therefore has to live until the last upload.
  const std::string& url = target.api_url;
  const Value team_id;  // the personal team is reached through the scope alone

  List remote_rules = list_in(http_client::fetch_scoped_rules("team", team_id, key, url), "rules");
  List remote_memories =
      list_in(Value(http_client::fetch_scoped_memories_with_facets("team", team_id, key, url)), "memories");
  Value skills_answer = http_client::fetch_scoped_skills("team", team_id, key, url);
  // The skills answer may be a bare list or a mapping with a "skills" list; both are accepted.
  List remote_skills = skills_answer.is_list() ? skills_answer.as_list() : list_in(skills_answer, "skills");

  // The remote ids are collected before any upload, so each check below is a set lookup and not
  // another request.
  std::set<std::pair<std::string, std::string>> rule_ids;
  for (const Value& r : remote_rules) rule_ids.insert(remote_rule_id(r));
  std::set<std::string> memory_ids, skill_ids;
  for (const Value& m : remote_memories) memory_ids.insert(memory_service::memory_key(m));
  for (const Value& s : remote_skills) skill_ids.insert(remote_skill_id(s));

  long long rules = 0, memories = 0, skills = 0;
  for (const Value& rule : personal_context::personal_rules_as_list()) {
    const Value* st = rule.get("status");
    // A rule without a status counts as active. An explicit null reads as "None" and is skipped,
    // like any other status.
    if (st ? ident_text(st) != "active" : false) continue;
    if (rule_ids.count(local_rule_id(rule))) continue;
    Dict body;
    // Copies only the keys that hold a value, renaming where needed: a rule storing `rule_type` is
    // sent with `ruleType`. Keys that are absent or null in both spellings are left out of the
    // body.
    for (const RuleKey& k : kRuleKeys) {
      const Value* v = rule.get(k.wire);
      if (!v || v->is_none()) v = rule.get(k.stored);
      if (v && !v->is_none()) body.set(k.wire, *v);
    }
    http_client::write_scoped_rule("team", team_id, key, url, Value(std::move(body)));
    ++rules;
  }
  for (const Value& memory : personal_context::load_personal_memories()) {
    std::string id = memory_service::memory_key(memory);
    if (memory_ids.count(id)) continue;
    const Value* content = memory.get("content");
    const Value* md = memory.get("metadata");
    // The id used for the comparison is also sent as the key. Missing content becomes "" and
    // missing metadata an empty mapping.
    Dict body{{"key", id}, {"content", content ? *content : Value("")}, {"metadata", md ? *md : Value(Dict{})}};
    http_client::upload_scoped_memory("team", team_id, key, url, Value(std::move(body)));
    ++memories;
  }
  for (const Value& skill : personal_context::load_personal_skills()) {
    std::string id = local_skill_id(skill);
    if (skill_ids.count(id)) continue;
    const Value* md_raw = skill.get("metadata");
    // A local copy that must outlive `name` and `description`, which point into it.
    Dict md = (md_raw && md_raw->is_dict()) ? md_raw->as_dict() : Dict{};
    const Value* name = md.get("name");
    const Value* description = md.get("description");
    const Value* content = skill.get("content");
    // An absent or empty name falls back to the id, so the upload carries a name whenever the id
    // is not empty.
    Dict body{{"slug", id},
              {"name", name && name->truthy() ? *name : Value(id)},
              {"description", description && description->truthy() ? *description : Value("")},
              {"content", content ? *content : Value("")}};
    for (const char* k : {"category", "personas", "triggers"})
      if (const Value* v = md.get(k); v && !v->is_none()) body.set(k, *v);
    http_client::write_scoped_skill("team", team_id, key, url, Value(std::move(body)));
    ++skills;
  }

  const std::string at = import_time(clock::now());
  // Must stay after the three upload loops: recording earlier would make a rerun stop at the guard
  // above even though some items were never sent.
  personal_context::write_meta("connected", at);
  Dict item{{"status", "imported"}, {"imported_at", at}, {"rules", rules}, {"memories", memories}, {"skills", skills}};
  if (as_json) {
    emit_import("imported", std::move(item));
  } else {
    cli::echo("Imported personal context: " + std::to_string(rules) + " rules, " + std::to_string(memories) +
              " memories, " + std::to_string(skills) + " skills");
  }
  return 0;
}

}  // namespace

std::string import_time(double epoch_seconds) { return clock::utc_iso_micros(epoch_seconds); }

// Only describes the commands; the lambdas do the work when a command runs. The `as_json`
// parameter name has to match the one each lambda reads.
cli::Command build_context_group() {
  cli::Command g = cli::group("context", "View portal-managed agent instructions.");
  g.add(cli::command("show", "Display cached agent instructions from the portal.").run([](cli::Context&) {
    return show();
  }));
  g.add(cli::command("status",
                     "Show context mode (local vs connected) and personal counts.\n\n"
                     "Local mode = your personal context (`~/.murvel/user/`) is authoritative.\n"
                     "Connected = signed in with a linked project. Degrades to local when offline.")
            .option(cli::flag("--json", "Machine-readable JSON for the desktop app / piping.").param("as_json"))
            .run([](cli::Context& ctx) { return status(ctx.args.flag("as_json")); }));
  g.add(
      cli::command("import-personal", "Import active local personal context into the authenticated personal team once.")
          .option(cli::flag("--json", "").param("as_json"))
          .run([](cli::Context& ctx) { return import_personal(ctx.args.flag("as_json")); }));
  return g;
}

}  // namespace murvel::commands::context
