/*
 * Turns loosely shaped rule mappings into validated records and back, and saves new rules. The
 * conversions meet in public_rule: flatten_rule_sections feeds it one mapping per cached entry, by
 * way of public_rule_or_skip so that a malformed entry drops out alone, and save_rule feeds it
 * either the rule just stored locally or the hosted answer, so both give the same item shape.
 * rules_sections goes the opposite way, grouping records by type and keying them by slug.
 */
#include "murvel/services/rule_service.hpp"

#include "murvel/core/text.hpp"
#include "murvel/display/cache_views.hpp"
#include "murvel/display/output.hpp"
#include "murvel/protocol/http_client.hpp"
#include "murvel/services/hook_rules.hpp"

namespace murvel::rule_service {

namespace {

// The value of a key when it is set: present and truthy.
const Value* set_value(const Dict& d, std::string_view key) {
  // A key holding a falsy value gives null just like a missing key, so callers move on to their
  // next spelling or default.
  const Value* v = d.get(key);
  return v && v->truthy() ? v : nullptr;
}

// The order of the keys is their precedence: with ruleType before type, an empty ruleType still
// lets type answer. The pointer leads into the mapping, which must outlive it.
const Value* first_set(const Dict& d, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    if (const Value* v = set_value(d, k)) return v;
  }
  return nullptr;
}

std::string text_or(const Value* v, std::string_view fallback) { return v ? v->to_text() : std::string(fallback); }

}  // namespace

namespace {

// An unknown type lands in checks, and so does the empty text rules_sections passes when a record
// has no type, so no record is lost for its type.
std::string_view section_for_type(std::string_view rule_type) {
  if (rule_type == "principle") return "principles";
  if (rule_type == "process") return "process";
  if (rule_type == "adr") return "adrs";
  if (rule_type == "constraint") return "constraints";
  return "checks";
}

// Keys that public_rule handles itself, in both spellings, and so does not copy over as extras.
// Each key it sets must be listed here, or the raw value would overwrite the prepared one. The
// keys slug and source are not listed, so they also travel on as extras.
constexpr std::string_view kNotExtras[] = {"id",
                                           "owningScope",
                                           "scopeId",
                                           "status",
                                           "metadata",
                                           "ruleType",
                                           "type",
                                           "name",
                                           "description",
                                           "rationale",
                                           "commandPattern",
                                           "command_pattern",
                                           "enforcement",
                                           "appliesAt",
                                           "applies_at",
                                           "applicableFilePatterns",
                                           "applicable_files",
                                           "checkType",
                                           "check_type"};

bool is_declared_key(const Value& key) {
  // A key that is not text matches no name in the list, so its entry is kept as an extra.
  if (!key.is_str()) return false;
  for (std::string_view k : kNotExtras) {
    if (k == key.as_str()) return true;
  }
  return false;
}

// "A new list of the value's items": a list is copied, a text gives its
// characters, a mapping its keys; anything else is left for the record's
// validation to refuse.
Value items_of(const Value* v) {
  if (!v) return Value(List{});
  if (v->is_list()) return *v;
  if (v->is_str()) {
    List chars;
    // Walking code points keeps a multi-byte character whole: the text "né" gives two items, not
    // three.
    for (char32_t cp : text::code_points(v->as_str())) chars.push_back(Value(text::encode(cp)));
    return Value(std::move(chars));
  }
  if (v->is_dict()) {
    List keys;
    for (const auto& [k, _] : v->as_dict()) keys.push_back(k);
    return Value(std::move(keys));
  }
  return *v;
}

}  // namespace

// Builds the record by filling defaults first and validating last. For example, a raw mapping with
// slug "no-push" and ruleType "process", under default scope "team", gets the name "no-push", the
// status "active" and the id "team:process:no-push".
wire_schema::Record public_rule(const Dict& raw, std::string_view default_scope, const Value& default_scope_id) {
  std::string rule_type = text_or(first_set(raw, {"ruleType", "type"}), "check");
  std::string name = text_or(first_set(raw, {"name", "slug"}), "");
  std::string slug = text_or(set_value(raw, "slug"), "");
  std::string owning = text_or(first_set(raw, {"owningScope", "source"}), default_scope);
  // The default id belongs to the default scope alone. With default scope "team", a rule whose
  // source is "org" and that has no scopeId of its own gets none, not the team's id.
  Value fallback_id = owning == default_scope ? default_scope_id : Value();
  // Read with get, not set_value: a scopeId that is present but null is kept as given, and the
  // fallback applies only when the key is absent.
  const Value* scope_id = raw.get("scopeId");
  const Value* command_pattern = set_value(raw, "commandPattern");
  const Value* check_type = set_value(raw, "checkType");
  const Value* id = set_value(raw, "id");

  Dict values;
  values.set("id", Value(id ? id->to_text() : owning + ":" + rule_type + ":" + slug));
  values.set("owningScope", Value(owning));
  values.set("scopeId", scope_id ? *scope_id : fallback_id);
  values.set("status", Value(text_or(set_value(raw, "status"), "active")));
  // Metadata is rebuilt with the slug alone; whatever metadata the raw mapping held is not carried
  // over.
  values.set("metadata", Value(Dict{{"slug", Value(slug)}}));
  values.set("ruleType", Value(rule_type));
  values.set("name", Value(name));
  values.set("description", Value(text_or(set_value(raw, "description"), "")));
  values.set("rationale", raw.get_or_none("rationale"));
  // The camelCase value wins only when truthy; otherwise the snake_case one is taken as it stands,
  // or none when that is missing too. checkType follows the same rule.
  values.set("commandPattern", command_pattern ? *command_pattern : raw.get_or_none("command_pattern"));
  values.set("enforcement", raw.get_or_none("enforcement"));
  values.set("appliesAt", items_of(first_set(raw, {"appliesAt", "applies_at"})));
  values.set("applicableFilePatterns", items_of(first_set(raw, {"applicableFilePatterns", "applicable_files"})));
  values.set("checkType", check_type ? *check_type : raw.get_or_none("check_type"));
  // Extras go in last, yet cannot replace a field set above, because those names are all declared
  // keys.
  for (const auto& [key, value] : raw) {
    if (!is_declared_key(key)) values.set(key, value);
  }
  return wire_schema::RuleItem(std::move(values));
}

// Only a validation failure turns into an empty result; any other exception still reaches the
// caller.
std::optional<wire_schema::Record> public_rule_or_skip(const Dict& raw, std::string_view default_scope,
                                                       const Value& default_scope_id, bool warn) {
  try {
    return public_rule(raw, default_scope, default_scope_id);
  } catch (const wire_schema::ValidationError& e) {
    if (!warn) return std::nullopt;
    // The slug comes first here, unlike in public_rule, so the warning shows the key under which
    // flatten_rule_sections found the entry, unless the entry carries its own slug.
    const Value* name = first_set(raw, {"slug", "name", "id"});
    output::warning("Skipping rule " +
                    output::escape(name ? text::quoted(name->to_text()) : std::string("without a name")) + ": " +
                    output::escape(text::join(e.problems, "; ")));
    return std::nullopt;
  }
}

std::vector<wire_schema::Record> flatten_rule_sections(const Dict& data, std::string_view default_scope,
                                                       const Value& default_scope_id, bool warn_skipped) {
  std::vector<wire_schema::Record> out;
  for (const auto& [key, rule_type] : cache_views::RULE_SECTION_ORDER) {
    const Value* section = set_value(data, key);
    // A missing, empty or wrongly shaped section is passed over without a warning; only single
    // entries are reported.
    if (!section || !section->is_dict()) continue;
    for (const auto& [slug, value] : section->as_dict()) {
      // An entry may be plain text in place of a mapping: "no-push: Never push to main" is read as
      // a rule with that text as its description.
      Dict body = value.is_dict() ? value.as_dict() : Dict{{"description", Value(value.to_text())}};
      Dict raw{{"slug", slug}, {"ruleType", Value(rule_type)}};
      // The body is laid over the slug and type taken from the section, so an entry that states
      // its own slug or ruleType keeps it.
      for (const auto& [k, v] : body) raw.set(k, v);
      // An entry's own source stands in for the default scope, for this entry only.
      const Value* source = set_value(body, "source");
      std::string scope = source ? source->to_text() : std::string(default_scope);
      const Value* scope_id = body.get("scopeId");
      if (auto rule = public_rule_or_skip(raw, scope, scope_id ? *scope_id : default_scope_id, warn_skipped))
        out.push_back(std::move(*rule));
    }
  }
  return out;
}

// Groups records by section and files each under its slug. The name becomes title, and the type is
// not repeated in the entry because the section already expresses it.
Dict rules_sections(const std::vector<wire_schema::Record>& items) {
  static constexpr std::string_view kMoved[] = {"id",   "owningScope", "scopeId", "metadata", "ruleType",
                                                "name", "description", "status",  "rationale"};
  Dict sections;
  for (const wire_schema::Record& item : items) {
    const Dict& dump = item.dump();
    std::string_view key = section_for_type(dump.get_or_none("ruleType").str_or(""));
    Value* section = sections.get(key);
    if (!section) {
      sections.set(key, Value(Dict{}));
      // Fetched again after the insert, so that the entry below is written into the stored section
      // itself.
      section = sections.get(key);
    }
    Dict entry{{"title", dump.get_or_none("name")},
               {"description", dump.get_or_none("description")},
               {"status", dump.get_or_none("status")},
               {"rationale", dump.get_or_none("rationale")}};
    // Everything not placed or left out on purpose is copied under its own name, commandPattern
    // and extras included. A new record field therefore reaches the cache unless it is added to
    // kMoved.
    for (const auto& [k, v] : dump) {
      bool moved = false;
      for (std::string_view m : kMoved) moved = moved || (k.is_str() && k.as_str() == m);
      if (!moved) entry.set(k, v);
    }
    const Value* metadata = dump.get("metadata");
    const Value* slug = metadata ? metadata->get("slug") : nullptr;
    // public_rule writes an empty slug when the raw mapping has none; the id then serves as key,
    // so such rules do not all share the empty key. Two records with the same key in one section
    // leave only the later one.
    Value entry_key = slug && slug->truthy() ? *slug : dump.get_or_none("id");
    section->as_dict().set(entry_key, Value(std::move(entry)));
  }
  return sections;
}

namespace {

// Why a new rule could never act as asked, refused before anything is
// written; nothing when it can.
std::optional<std::string> new_rule_problem(const context_realm::ContextTarget& target,
                                            const personal_context::NewRule& rule) {
  // This check comes first and applies to personal and hosted targets alike; the one below
  // concerns personal rules only.
  if (auto problem = hook_rules::enforcement_problem(rule.rule_type, rule.command_pattern)) return problem;
  // A personal process rule that blocks is enforced only by the local hooks,
  // which need a command to match; a hosted one is the service's to judge.
  const bool has_pattern = rule.command_pattern && !rule.command_pattern->empty();
  // All four conditions must hold. A personal process rule with enforcement "block" and an empty
  // pattern is refused, since empty counts as absent; the same rule without enforcement passes, as
  // does one for a hosted scope.
  if (target.scope == "personal" && rule.rule_type == "process" && !has_pattern && rule.enforcement == "block")
    return std::string(
        "an enforcement of block needs a command pattern: without one the hooks have no command to "
        "match, so this rule would never block anything and only ever be given as advice. Add a "
        "command pattern (--command-pattern, or command_pattern over MCP; for example "
        "'git\\s+push\\s.*--force'), or leave out the enforcement to save it as an advisory rule.");
  return std::nullopt;
}

}  // namespace

// Checks the rule, then takes one of two paths by target scope. The slug is returned only on the
// personal path; a hosted save leaves it empty.
SavedRule save_rule(const context_realm::ContextTarget& target, const personal_context::NewRule& rule) {
  if (auto problem = new_rule_problem(target, rule)) throw context_realm::WriteRefused("Rule not saved: " + *problem);
  SavedRule saved;
  if (target.scope == "personal") {
    std::string candidate = personal_context::slugify_rule_name(rule.name);
    bool existed = false;
    try {
      // Must run before the add, after which the rule would be found every time and be reported as
      // "updated". Type and slug must both match, so the same slug under another type counts as
      // new.
      for (const Value& r : personal_context::personal_rules_as_list()) {
        if (r.get("ruleType") && *r.get("ruleType") == Value(rule.rule_type) && r.get("slug") &&
            *r.get("slug") == Value(candidate)) {
          existed = true;
          break;
        }
      }
      saved.slug = personal_context::add_personal_rule(rule);
      // Reached only when the add succeeded, so the hooks' prepared form is rebuilt from a store
      // that already holds the new rule.
      hook_rules::refresh_quietly(std::nullopt);
    } catch (const personal_context::PersonalContextError& e) {
      throw context_realm::WriteRefused(e.what());
    }
    List phases;
    for (const auto& p : rule.applies_at) phases.push_back(Value(p));
    auto opt = [](const std::optional<std::string>& v) { return v ? Value(*v) : Value(); };
    // The item is built from the request and the slug the store returned, not by reading the store
    // again. Optional fields left out become none.
    Dict raw{{"slug", Value(*saved.slug)},
             {"ruleType", Value(rule.rule_type)},
             {"name", Value(rule.name)},
             {"description", Value(rule.description)},
             {"rationale", opt(rule.rationale)},
             {"status", Value(rule.status)},
             {"commandPattern", opt(rule.command_pattern)},
             {"enforcement", opt(rule.enforcement)},
             {"appliesAt", Value(std::move(phases))}};
    saved.operation = existed ? "updated" : "created";
    saved.item = public_rule(raw, "personal", Value()).to_value();
    return saved;
  }

  Dict rule_data{{"ruleType", Value(rule.rule_type)},
                 {"name", Value(rule.name)},
                 {"description", Value(rule.description)},
                 {"status", Value(rule.status)}};
  // Empty optional texts are left out of the payload, not sent as empty values. Enforcement is
  // sent whenever it was given, and force only when true.
  if (rule.rationale && !rule.rationale->empty()) rule_data.set("rationale", Value(*rule.rationale));
  if (rule.command_pattern && !rule.command_pattern->empty())
    rule_data.set("commandPattern", Value(*rule.command_pattern));
  if (rule.enforcement) rule_data.set("enforcement", Value(*rule.enforcement));
  if (!rule.applies_at.empty()) {
    List phases;
    for (const auto& p : rule.applies_at) phases.push_back(Value(p));
    rule_data.set("appliesAt", Value(std::move(phases)));
  }
  try {
    if (rule.force) rule_data.set("force", Value(true));
    Dict answer = http_client::write_scoped_rule(target.scope, target.scope_id, target.api_key.value_or(""),
                                                 target.api_url, Value(rule_data));
    const Value* operation = answer.get("operation");
    // An answer that names no operation is taken as a creation.
    saved.operation = operation && operation->truthy() ? operation->to_text() : "created";
    // Converting the answer happens inside the try, so an answer that fails validation is reported
    // to the user in the same way as a failed request.
    saved.item = public_rule(answer, target.scope, target.scope_id).to_value();
  } catch (const std::runtime_error& e) {
    throw context_realm::WriteRefused(std::string("Failed to create rule: ") + e.what());
  } catch (const wire_schema::ValidationError& e) {
    throw context_realm::WriteRefused(std::string("Failed to create rule: ") + e.what());
  }
  return saved;
}

}  // namespace murvel::rule_service
