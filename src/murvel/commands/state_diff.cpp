/*
 * Walks the top-level keys of both states once and builds a nested report of what differs. Pairs
 * equal in kind and value are dropped early; metadata mappings go straight to the field
 * comparison, and everything else goes to category_diff. That sorts entries by slug and hands
 * those that are mappings on both sides to the same field comparison. No state is kept between
 * calls.
 */
#include "murvel/commands/state_diff.hpp"

#include <string>

#include "murvel/foundations/section_names.hpp"

namespace murvel::commands::state_diff {

namespace {

Value change(const Value& old_value, const Value& new_value) {
  return Value(Dict{{"old", old_value}, {"new", new_value}});
}

// Keys of `a` in order, then the keys only in `b`.
List union_keys(const Dict& a, const Dict& b) {
  List keys;
  for (const auto& [k, v] : a) keys.push_back(k);
  for (const auto& [k, v] : b) {
    if (!a.contains(k)) keys.push_back(k);
  }
  return keys;
}

// Field-level changes of two mappings: {field: {old, new}}.
Dict field_changes(const Dict& old_map, const Dict& new_map) {
  Dict out;
  // The new mapping goes first, so its order leads and dropped fields come last.
  for (const Value& key : union_keys(new_map, old_map)) {
    const Value* o = old_map.get(key);
    const Value* n = new_map.get(key);
    Value ov = o ? *o : Value();
    Value nv = n ? *n : Value();
    // Presence is tested apart from value: a field that is null on one side and missing on the
    // other is still reported, as old null and new null.
    if (!o || !n || !(ov == nv) || ov.kind() != nv.kind()) out.set(key, change(ov, nv));
  }
  return out;
}

bool same(const Value& a, const Value& b) { return a.kind() == b.kind() && a == b; }

Value category_diff(const std::string& name, const Value& old_value, const Value& new_value) {
  const Value* old_entries = &old_value;
  const Value* new_entries = &new_value;
  if (name == section_names::DATA_MODEL && old_value.is_dict() && new_value.is_dict()) {
    const Value* o = old_value.get("entities");
    const Value* n = new_value.get("entities");
    // Unless both sides hold an entities mapping, the category's own keys are compared as entries.
    if (o && n && o->is_dict() && n->is_dict()) {
      old_entries = o;
      new_entries = n;
    }
  }
  // A category missing on one side arrives here as null, so it is given whole, not as a list of
  // added or removed slugs.
  if (!old_entries->is_dict() || !new_entries->is_dict()) return change(old_value, new_value);
  const Dict& om = old_entries->as_dict();
  const Dict& nm = new_entries->as_dict();
  List added, removed;
  Dict modified;
  for (const auto& [slug, entry] : nm) {
    const Value* before = om.get(slug);
    if (!before) {
      added.push_back(slug);
    } else if (!same(*before, entry)) {
      if (before->is_dict() && entry.is_dict())
        modified.set(slug, Value(field_changes(before->as_dict(), entry.as_dict())));
      else modified.set(slug, change(*before, entry));
    }
  }
  for (const auto& [slug, entry] : om) {
    if (!nm.contains(slug)) removed.push_back(slug);
  }
  Dict out;
  if (!added.empty()) out.set("added", Value(std::move(added)));
  if (!removed.empty()) out.set("removed", Value(std::move(removed)));
  if (!modified.empty()) out.set("modified", Value(std::move(modified)));
  // For example, a data_model with equal entities but another key changed leaves out empty, and is
  // then given whole.
  if (out.empty() && !same(old_value, new_value)) return change(old_value, new_value);  // outside the entries
  return Value(std::move(out));
}

}  // namespace

Value compute_state_diff(const Value& old_state, const Value& new_state) {
  // Stands in for a state that is not a mapping; it must outlive the references below.
  Dict empty;
  const Dict& om = old_state.is_dict() ? old_state.as_dict() : empty;
  const Dict& nm = new_state.is_dict() ? new_state.as_dict() : empty;
  Dict out;
  for (const Value& key : union_keys(nm, om)) {
    const Value* o = om.get(key);
    const Value* n = nm.get(key);
    Value ov = o ? *o : Value();
    Value nv = n ? *n : Value();
    if (o && n && same(ov, nv)) continue;
    std::string name = key.to_text();
    if (name == "metadata" && ov.is_dict() && nv.is_dict()) {
      Dict changes = field_changes(ov.as_dict(), nv.as_dict());
      if (!changes.empty()) out.set(key, Value(std::move(changes)));
      continue;
    }
    Value d = category_diff(name, ov, nv);
    if (d.truthy()) out.set(key, std::move(d));
  }
  return Value(std::move(out));
}

}  // namespace murvel::commands::state_diff
