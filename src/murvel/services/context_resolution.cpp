#include "murvel/services/context_resolution.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace murvel::context_resolution {

Dict merge_rule_sections(const Value& personal, const Value& project) {
  Dict merged;
  for (const Value* side : {&personal, &project}) {
    if (!side->is_dict()) continue;
    for (const auto& [key, section] : side->as_dict()) {
      if (!section.is_dict() || section.as_dict().empty()) continue;
      Value* target = merged.get(key);
      if (!target) {
        merged.set(key, Value(Dict{}));
        target = merged.get(key);
      }
      Dict& entries = target->as_dict();
      for (const auto& [slug, entry] : section.as_dict()) entries.set(slug, entry);
    }
  }
  return merged;
}

List merge_memories(const List& personal, const List& project) {
  List out;
  for (const List* side : {&personal, &project})
    for (const Value& m : *side)
      if (m.is_dict()) out.push_back(m);
  return out;
}

namespace {
std::string skill_slug(const Value& record) {
  if (const Value* s = record.get("slug"); s && s->truthy()) return s->to_text();
  const Value* ct = record.get("contextType");
  std::string t = (ct && ct->truthy()) ? ct->to_text() : std::string();
  return t.rfind("skill:", 0) == 0 ? t.substr(6) : t;
}
}  // namespace

List merge_skills(const List& personal, const List& repository) {
  List out;
  std::vector<std::string> slugs;
  for (const List* side : {&personal, &repository}) {
    for (const Value& s : *side) {
      if (!s.is_dict()) continue;
      std::string slug = skill_slug(s);
      auto at = slug.empty() ? slugs.end() : std::find(slugs.begin(), slugs.end(), slug);
      if (at != slugs.end() && side == &repository) {
        out[static_cast<std::size_t>(at - slugs.begin())] = s;
        continue;
      }
      out.push_back(s);
      slugs.push_back(slug);
    }
  }
  return out;
}

}  // namespace murvel::context_resolution
