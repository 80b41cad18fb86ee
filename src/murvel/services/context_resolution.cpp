/*
 * Folds two layers of rule sections into one mapping, the later side overwriting entry by entry
 * rather than replacing whole sections.
 */
#include "murvel/services/context_resolution.hpp"

namespace murvel::context_resolution {

Dict merge_rule_sections(const Value& personal, const Value& project) {
  Dict merged;
  // The order is the precedence: swapping the two would let a personal entry win.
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

}  // namespace murvel::context_resolution
