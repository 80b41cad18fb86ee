/*
 * Gives skills one validated record shape and saves new ones. save_skill refuses blank content,
 * then either files the skill in the personal store or sends it to the hosted scope, and passes
 * the outcome of both paths through public_skill, which fills the defaults. The slug ties it
 * together: the context type, the default id and the personal file path all derive from it.
 */
#include "murvel/services/skill_service.hpp"

#include "murvel/core/text.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/personal_context.hpp"
#include "murvel/protocol/http_client.hpp"

namespace murvel::skill_service {

namespace {

// Python-style falsiness, the test the record rules use.
bool falsy(const Value* v) { return !v || !v->truthy(); }

std::string text_of(const Value& v) { return v.to_text(); }

}  // namespace

// For example, a mapping holding only contextType "skill:review", under default scope "team", gets
// the slug "review", the id "team:skill:review" and the status "active".
wire_schema::Record public_skill(const Value& raw, const std::string& default_scope, const Value& default_scope_id) {
  const Value* ct = raw.get("contextType");
  const std::string context_type = falsy(ct) ? std::string() : text_of(*ct);
  std::string slug;
  // A set slug wins; otherwise the six characters of "skill:" are cut from the context type, and a
  // context type without that prefix is used whole.
  if (const Value* s = raw.get("slug"); !falsy(s)) slug = text_of(*s);
  else slug = context_type.rfind("skill:", 0) == 0 ? context_type.substr(6) : context_type;
  const Value* owning = raw.get("owningScope");
  const Value* source = raw.get("source");
  std::string owning_scope = !falsy(owning) ? text_of(*owning) : (!falsy(source) ? text_of(*source) : default_scope);
  Value scope_id;
  // A scopeId that is present is kept even when null. The default id is used only for the default
  // scope, so a skill of another scope never carries it.
  if (const Value* sid = raw.get("scopeId")) scope_id = *sid;
  else if (owning_scope == default_scope) scope_id = default_scope_id;
  const Value* md = raw.get("metadata");
  Value metadata = (md && md->is_dict()) ? *md : Value(Dict{});
  const Value* en = raw.get("enabled");
  // Only an explicit boolean false disables a skill; a missing, null or non-boolean value leaves
  // it enabled.
  const bool enabled = !(en && en->is_bool() && !en->as_bool());
  std::string id;
  if (const Value* i = raw.get("id"); !falsy(i)) id = text_of(*i);
  else id = owning_scope + ":skill:" + slug;
  std::string status;
  if (const Value* st = raw.get("status"); !falsy(st)) status = text_of(*st);
  else status = enabled ? "active" : "disabled";
  const Value* c = raw.get("content");
  // contextType is rebuilt from the slug, so a raw value without the prefix gains it.
  Dict values{{"id", id},
              {"owningScope", owning_scope},
              {"scopeId", scope_id},
              {"status", status},
              {"metadata", metadata},
              {"slug", slug},
              {"content", falsy(c) ? std::string() : text_of(*c)},
              {"enabled", enabled},
              {"contextType", "skill:" + slug}};
  // Set only when the raw mapping named a scope itself. It repeats the resolved scope, so
  // owningScope wins if the two differed.
  if (!falsy(owning) || !falsy(source)) values.set("source", owning_scope);
  return wire_schema::SkillItem(std::move(values));
}

SavedSkill save_skill(const context_realm::ContextTarget& target, const NewSkill& skill) {
  if (text::strip(skill.content).empty()) throw context_realm::WriteRefused(EMPTY_SKILL);
  SavedSkill saved;
  if (target.scope == "personal") {
    const std::string candidate = skill.slug ? *skill.slug : personal_context::slugify_skill_name(skill.name);
    bool existed = false;
    // Looked up before saving, since afterwards the skill would be found every time. Stored
    // context types lose their prefix so that they compare with a bare slug.
    for (const Value& r : personal_context::load_personal_skills()) {
      const Value* ct = r.get("contextType");
      std::string t = (ct && ct->truthy()) ? ct->to_text() : std::string();
      if (t.rfind("skill:", 0) == 0) t = t.substr(6);
      if (t == candidate) {
        existed = true;
        break;
      }
    }
    std::string stored;
    try {
      stored =
          personal_context::save_personal_skill(skill.name, skill.content, skill.slug, skill.description, skill.force);
    } catch (const personal_context::PersonalContextError& e) {
      throw context_realm::WriteRefused(e.what());
    }
    // Uses the slug the store returned, so the item and the saved path name the file actually
    // written.
    Dict record{{"contextType", "skill:" + stored},
                {"content", skill.content},
                {"metadata", Dict{{"name", skill.name}, {"description", skill.description.value_or("")}}}};
    saved.operation = existed ? "updated" : "created";
    saved.item = public_skill(Value(record), "personal", Value()).to_value();
    saved.slug = stored;
    saved.saved_path = paths::user_skill_file(stored).string();
    return saved;
  }
  Dict payload{{"name", skill.name}, {"content", skill.content}};
  // Optional fields are sent only when given, leaving the service to tell an absent value from an
  // empty one.
  if (skill.slug) payload.set("slug", *skill.slug);
  if (skill.description) payload.set("description", *skill.description);
  if (skill.force) payload.set("force", true);
  try {
    Dict answer = http_client::write_scoped_skill(target.scope, target.scope_id, target.api_key.value_or(""),
                                                  target.api_url, Value(payload));
    const Value* op = answer.get("operation");
    saved.operation = op ? op->to_text() : std::string("created");
    saved.item = public_skill(Value(answer), target.scope, target.scope_id).to_value();
  } catch (const http_client::HttpError& e) {
    throw context_realm::WriteRefused(std::string("Failed to create skill: ") + e.what());
  }
  return saved;
}

}  // namespace murvel::skill_service
