/*
 * Checks dynamic values against constant tables of fields and writes accepted records to standard
 * output as JSON. RecordType::validate runs a Validator over the table, which converts values,
 * fills in defaults and collects problems; validate then throws them all in one ValidationError or
 * returns a Record. A Record keeps its type and its data, with declared fields in table order
 * ahead of undeclared ones, and its extras method counts on that order. emit wraps a Record in a
 * versioned envelope and prints it.
 */
#include "murvel/services/wire_schema.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "murvel/core/json.hpp"

namespace murvel::wire_schema {

// ---------------------------------------------------------------------------
// Field types and record tables (constant data, no start-up work)

namespace {

// Types are chained by address, each inner one declared before the type that points to it.
// OPT_LIST_MAPPING leads to LIST_MAPPING and then to MAPPING, so convert accepts null or a list in
// which each item is a mapping.
constexpr FieldType TEXT{Kind::Text};
constexpr FieldType OPT_TEXT{Kind::Optional, &TEXT};
constexpr FieldType INTEGER{Kind::Integer};
constexpr FieldType OPT_INTEGER{Kind::Optional, &INTEGER};
constexpr FieldType FLOAT{Kind::Float};
constexpr FieldType BOOLEAN{Kind::Boolean};
constexpr FieldType MAPPING{Kind::Mapping};
constexpr FieldType OPT_MAPPING{Kind::Optional, &MAPPING};
constexpr FieldType LIST_MAPPING{Kind::ListOf, &MAPPING};
constexpr FieldType OPT_LIST_MAPPING{Kind::Optional, &LIST_MAPPING};
constexpr FieldType LIST_TEXT{Kind::ListOf, &TEXT};
constexpr FieldType MAP_LIST_TEXT{Kind::MappingOf, &LIST_TEXT};
constexpr FieldType MAP_MAPPING{Kind::MappingOf, &MAPPING};
constexpr FieldType INT_TEXT_NULL{Kind::IntTextNull};
constexpr FieldType MAP_LIST_NULL{Kind::MapListNull};

// Only the address of a record is taken here, so these constants can stand above the definitions
// of the records, and the records' tables can in turn point back to them.
constexpr FieldType REC_SESSION{Kind::Record, nullptr, &Session};
constexpr FieldType LIST_SESSION{Kind::ListOf, &REC_SESSION};
constexpr FieldType REC_PROCESS_LEDGER{Kind::Record, nullptr, &ProcessLedger};
constexpr FieldType OPT_PROCESS_LEDGER{Kind::Optional, &REC_PROCESS_LEDGER};
constexpr FieldType REC_PROJECT_SUMMARY{Kind::Record, nullptr, &ProjectSummary};
constexpr FieldType LIST_PROJECT_SUMMARY{Kind::ListOf, &REC_PROJECT_SUMMARY};
constexpr FieldType REC_PERSONAL_COUNTS{Kind::Record, nullptr, &PersonalCounts};
constexpr FieldType REC_CONNECTED_INFO{Kind::Record, nullptr, &ConnectedInfo};
constexpr FieldType OPT_CONNECTED_INFO{Kind::Optional, &REC_CONNECTED_INFO};
constexpr FieldType REC_RULE_ITEM{Kind::Record, nullptr, &RuleItem};
constexpr FieldType LIST_RULE_ITEM{Kind::ListOf, &REC_RULE_ITEM};
constexpr FieldType REC_MEMORY_ITEM{Kind::Record, nullptr, &MemoryItem};
constexpr FieldType LIST_MEMORY_ITEM{Kind::ListOf, &REC_MEMORY_ITEM};
constexpr FieldType REC_SKILL_ITEM{Kind::Record, nullptr, &SkillItem};
constexpr FieldType LIST_SKILL_ITEM{Kind::ListOf, &REC_SKILL_ITEM};
constexpr FieldType REC_SPEC_SUMMARY{Kind::Record, nullptr, &SpecSummary};
constexpr FieldType LIST_SPEC_SUMMARY{Kind::ListOf, &REC_SPEC_SUMMARY};
constexpr FieldType REC_DIAGRAM_POSITION{Kind::Record, nullptr, &DiagramPosition};
constexpr FieldType OPT_DIAGRAM_POSITION{Kind::Optional, &REC_DIAGRAM_POSITION};
constexpr FieldType REC_DIAGRAM_DIMENSIONS{Kind::Record, nullptr, &DiagramDimensions};
constexpr FieldType OPT_DIAGRAM_DIMENSIONS{Kind::Optional, &REC_DIAGRAM_DIMENSIONS};
constexpr FieldType REC_DIAGRAM_ELEMENT{Kind::Record, nullptr, &DiagramElement};
constexpr FieldType LIST_DIAGRAM_ELEMENT{Kind::ListOf, &REC_DIAGRAM_ELEMENT};
constexpr FieldType REC_DIAGRAM_CONNECTION{Kind::Record, nullptr, &DiagramConnection};
constexpr FieldType LIST_DIAGRAM_CONNECTION{Kind::ListOf, &REC_DIAGRAM_CONNECTION};
constexpr FieldType REC_DIAGRAM_FLOW_STEP{Kind::Record, nullptr, &DiagramFlowStep};
constexpr FieldType LIST_DIAGRAM_FLOW_STEP{Kind::ListOf, &REC_DIAGRAM_FLOW_STEP};
constexpr FieldType REC_DIAGRAM_FLOW{Kind::Record, nullptr, &DiagramFlow};
constexpr FieldType LIST_DIAGRAM_FLOW{Kind::ListOf, &REC_DIAGRAM_FLOW};
constexpr FieldType REC_WORKSPACE{Kind::Record, nullptr, &Workspace};
constexpr FieldType LIST_WORKSPACE{Kind::ListOf, &REC_WORKSPACE};

using D = Default;

// An OPT_ type paired with D::Null ends as null both when the key is absent and when it is given
// as null.
constexpr Field SESSION[] = {
    {"slug", &TEXT},
    {"agent", &OPT_TEXT, D::Null},
    {"session_id", &OPT_TEXT, D::Null},
    {"head", &OPT_TEXT, D::Null},
    {"chain_verified", &BOOLEAN},
    {"updated_at", &OPT_TEXT, D::Null},
};
constexpr Field SESSION_LIST_DATA[] = {{"sessions", &LIST_SESSION}};
constexpr Field PROCESS_LEDGER[] = {{"records", &INTEGER}, {"head", &OPT_TEXT, D::Null}, {"chain_verified", &BOOLEAN}};
// The two list fields differ on null: an absent "milestones" becomes an empty list but an explicit
// null is refused, while "tests" stays null in both cases.
constexpr Field PROCESS_DATA[] = {
    {"has_ledger", &BOOLEAN},
    {"tier", &OPT_TEXT, D::Null},
    {"slug", &OPT_TEXT, D::Null},
    {"ledger", &OPT_PROCESS_LEDGER, D::Null},
    {"milestones", &LIST_MAPPING, D::EmptyList},
    {"review_rounds", &OPT_INTEGER, D::Null},
    {"tests", &OPT_LIST_MAPPING, D::Null},
    {"spec", &OPT_MAPPING, D::Null},
};
// ImpactData sets the sorting flag, so the lists in "affected_elements" are put in order before
// these types are checked.
constexpr Field IMPACT_DATA[] = {
    {"affected_elements", &MAP_LIST_TEXT},
    {"applicable_rules", &MAP_MAPPING},
    {"unmapped_files", &LIST_TEXT},
    {"has_map", &BOOLEAN},
};
// For {"id": 4.0} the id is stored as the integer 4, title and description become empty text,
// active becomes true and the three github fields become null.
constexpr Field PROJECT_SUMMARY[] = {
    {"id", &INTEGER},
    {"title", &TEXT, D::EmptyText},
    {"description", &TEXT, D::EmptyText},
    {"active", &BOOLEAN, D::True},
    {"github_owner", &OPT_TEXT, D::Null},
    {"github_repo", &OPT_TEXT, D::Null},
    {"github_branch", &OPT_TEXT, D::Null},
};
constexpr Field PROJECT_LIST_DATA[] = {{"projects", &LIST_PROJECT_SUMMARY}};
constexpr Field PROJECT_METADATA_DATA[] = {
    {"project_id", &INTEGER},
    {"title", &TEXT, D::EmptyText},
    {"active", &BOOLEAN, D::True},
    {"github_connected", &BOOLEAN, D::False},
    {"team", &OPT_MAPPING, D::Null},
    {"subscription", &OPT_MAPPING, D::Null},
    {"automations", &OPT_MAPPING, D::Null},
};
constexpr Field PERSONAL_COUNTS[] = {
    {"rules", &INTEGER, D::Zero}, {"memories", &INTEGER, D::Zero}, {"skills", &INTEGER, D::Zero}};
constexpr Field CONNECTED_INFO[] = {{"team", &OPT_TEXT, D::Null}, {"tier", &OPT_TEXT, D::Null}};
// An empty mapping for "personal_counts" is enough: the nested record fills in its own defaults
// and yields three zeros.
constexpr Field CONTEXT_STATUS_DATA[] = {
    {"mode", &TEXT}, {"personal_counts", &REC_PERSONAL_COUNTS}, {"connected", &OPT_CONNECTED_INFO, D::Null}};
constexpr Field SESSION_SHOW_DATA[] = {
    {"available", &BOOLEAN},
    {"agent", &OPT_TEXT, D::Null},
    {"session_id", &OPT_TEXT, D::Null},
    {"session_source", &OPT_TEXT, D::Null},
    {"facts", &OPT_MAPPING, D::Null},
    {"process", &OPT_MAPPING, D::Null},
    {"shipped", &LIST_MAPPING, D::EmptyList},
    {"impact", &OPT_MAPPING, D::Null},
    {"reason", &OPT_TEXT, D::Null},
};
// The fourth entry is a second spelling accepted on input, and the fifth is the text D::Text falls
// back to. "status" has an empty fourth entry only to reach the fifth, so an absent status becomes
// "active".
constexpr Field CONTEXT_OWNED_ITEM[] = {
    {"id", &TEXT},
    {"owning_scope", &TEXT, D::Required, "owningScope"},
    {"scope_id", &INT_TEXT_NULL, D::Null, "scopeId"},
    {"status", &TEXT, D::Text, {}, "active"},
    {"metadata", &MAPPING, D::EmptyMapping},
};
// These nine rows follow the five of CONTEXT_OWNED_ITEM, since RuleItem names ContextOwnedItem as
// its base: a rule has fourteen declared fields.
constexpr Field RULE_ITEM[] = {
    {"rule_type", &TEXT, D::Required, "ruleType"},
    {"name", &TEXT},
    {"description", &TEXT, D::EmptyText},
    {"rationale", &OPT_TEXT, D::Null},
    {"command_pattern", &OPT_TEXT, D::Null, "commandPattern"},
    {"enforcement", &OPT_TEXT, D::Null},
    {"applies_at", &LIST_TEXT, D::EmptyList, "appliesAt"},
    {"applicable_file_patterns", &LIST_TEXT, D::EmptyList, "applicableFilePatterns"},
    {"check_type", &OPT_TEXT, D::Null, "checkType"},
};
constexpr Field RULES_DATA[] = {{"rules", &LIST_RULE_ITEM}};
constexpr Field MEMORY_ITEM[] = {{"key", &TEXT}, {"content", &TEXT, D::EmptyText}};
constexpr Field MEMORIES_DATA[] = {{"memories", &LIST_MEMORY_ITEM}, {"facets", &MAPPING, D::EmptyMapping}};
constexpr Field SKILL_ITEM[] = {{"slug", &TEXT}, {"content", &TEXT, D::EmptyText}, {"enabled", &BOOLEAN, D::True}};
constexpr Field SKILLS_DATA[] = {{"skills", &LIST_SKILL_ITEM}};
// "item" is checked only for being a mapping; its contents pass through as they are.
constexpr Field CONTEXT_MUTATION_DATA[] = {{"primitive", &TEXT}, {"operation", &TEXT}, {"item", &MAPPING}};
constexpr Field SPEC_SUMMARY[] = {{"domain", &TEXT}, {"updated_at", &OPT_TEXT, D::Null}};
// With "available" false and nothing else given, the record still carries an empty "specs" list
// and a null "reason", so readers find these keys in either case.
constexpr Field SPEC_LIST_DATA[] = {
    {"available", &BOOLEAN}, {"specs", &LIST_SPEC_SUMMARY, D::EmptyList}, {"reason", &OPT_TEXT, D::Null}};
constexpr Field CANONICAL_DOC_DATA[] = {
    {"available", &BOOLEAN},         {"name", &TEXT},
    {"content", &OPT_TEXT, D::Null}, {"updated_at", &OPT_TEXT, D::Null},
    {"reason", &OPT_TEXT, D::Null},
};
constexpr Field SPEC_SHOW_DATA[] = {
    {"available", &BOOLEAN},         {"domain", &TEXT},
    {"content", &OPT_TEXT, D::Null}, {"updated_at", &OPT_TEXT, D::Null},
    {"reason", &OPT_TEXT, D::Null},
};
// "data" may be a mapping, a list or null, and what it holds is not looked into.
constexpr Field STATE_CATEGORY_DATA[] = {
    {"available", &BOOLEAN}, {"category", &TEXT}, {"data", &MAP_LIST_NULL, D::Null}, {"reason", &OPT_TEXT, D::Null}};
// Whole numbers are accepted and stored as floating point: an x of 3 becomes 3.0.
constexpr Field DIAGRAM_POSITION[] = {{"x", &FLOAT}, {"y", &FLOAT}};
constexpr Field DIAGRAM_DIMENSIONS[] = {{"width", &FLOAT}, {"height", &FLOAT}};
constexpr Field DIAGRAM_ELEMENT[] = {
    {"slug", &TEXT},
    {"name", &OPT_TEXT, D::Null},
    {"type", &OPT_TEXT, D::Null},
    {"position", &OPT_DIAGRAM_POSITION, D::Null},
    {"dimensions", &OPT_DIAGRAM_DIMENSIONS, D::Null},
    {"parent", &OPT_TEXT, D::Null},
    {"is_boundary", &BOOLEAN, D::False},
};
constexpr Field DIAGRAM_CONNECTION[] = {
    {"source", &TEXT}, {"target", &TEXT}, {"type", &TEXT}, {"protocol", &OPT_TEXT, D::Null}};
constexpr Field DIAGRAM_FLOW_STEP[] = {
    {"element", &OPT_TEXT, D::Null}, {"raw_element", &OPT_TEXT, D::Null}, {"description", &OPT_TEXT, D::Null}};
constexpr Field DIAGRAM_FLOW[] = {{"name", &TEXT}, {"steps", &LIST_DIAGRAM_FLOW_STEP, D::EmptyList}};
// Nested records give dotted paths in problems: text given as x in the first element is reported
// at elements.0.position.x.
constexpr Field DIAGRAM_DATA[] = {
    {"available", &BOOLEAN},
    {"mode", &TEXT},
    {"geometry_available", &BOOLEAN, D::False},
    {"elements", &LIST_DIAGRAM_ELEMENT, D::EmptyList},
    {"connections", &LIST_DIAGRAM_CONNECTION, D::EmptyList},
    {"flows", &LIST_DIAGRAM_FLOW, D::EmptyList},
    {"reason", &OPT_TEXT, D::Null},
};
// "project_id" is text or null here but an integer in PROJECT_METADATA_DATA: 7 is refused here,
// and "7" is refused there.
constexpr Field WORKSPACE[] = {{"path", &TEXT}, {"project_id", &OPT_TEXT, D::Null}};
constexpr Field WORKSPACE_LIST_DATA[] = {{"workspaces", &LIST_WORKSPACE}};

// N is deduced from the array, so a row added to a table is counted without another edit. The
// record keeps a pointer to the array, not a copy, so the table must live as long as the record
// does.
template <std::size_t N>
constexpr RecordType record(std::string_view name, const Field (&fields)[N], const RecordType* base = nullptr,
                            bool keeps_extras = false, bool sorts = false) {
  return RecordType{name, base, fields, N, keeps_extras, sorts};
}

}  // namespace

// constinit makes the compiler refuse a record that would need work at start-up, so code running
// during static initialisation elsewhere can already use these records and the addresses between
// them.
constinit const RecordType Session = record("Session", SESSION);
constinit const RecordType SessionListData = record("SessionListData", SESSION_LIST_DATA);
constinit const RecordType ProcessLedger = record("ProcessLedger", PROCESS_LEDGER);
constinit const RecordType ProcessData = record("ProcessData", PROCESS_DATA);
// The last argument turns on sorting of "affected_elements" before validation.
constinit const RecordType ImpactData = record("ImpactData", IMPACT_DATA, nullptr, false, true);
constinit const RecordType ProjectSummary = record("ProjectSummary", PROJECT_SUMMARY);
constinit const RecordType ProjectListData = record("ProjectListData", PROJECT_LIST_DATA);
constinit const RecordType ProjectMetadataData = record("ProjectMetadataData", PROJECT_METADATA_DATA);
constinit const RecordType PersonalCounts = record("PersonalCounts", PERSONAL_COUNTS);
constinit const RecordType ConnectedInfo = record("ConnectedInfo", CONNECTED_INFO);
constinit const RecordType ContextStatusData = record("ContextStatusData", CONTEXT_STATUS_DATA);
constinit const RecordType SessionShowData = record("SessionShowData", SESSION_SHOW_DATA);
// The last argument keeps undeclared keys. Validator reads this flag from the type being validated
// and not from its base, so RuleItem, MemoryItem and SkillItem each set it again.
constinit const RecordType ContextOwnedItem = record("ContextOwnedItem", CONTEXT_OWNED_ITEM, nullptr, true);
constinit const RecordType RuleItem = record("RuleItem", RULE_ITEM, &ContextOwnedItem, true);
constinit const RecordType RulesData = record("RulesData", RULES_DATA);
constinit const RecordType MemoryItem = record("MemoryItem", MEMORY_ITEM, &ContextOwnedItem, true);
constinit const RecordType MemoriesData = record("MemoriesData", MEMORIES_DATA);
constinit const RecordType SkillItem = record("SkillItem", SKILL_ITEM, &ContextOwnedItem, true);
constinit const RecordType SkillsData = record("SkillsData", SKILLS_DATA);
constinit const RecordType ContextMutationData = record("ContextMutationData", CONTEXT_MUTATION_DATA);
constinit const RecordType SpecSummary = record("SpecSummary", SPEC_SUMMARY);
constinit const RecordType SpecListData = record("SpecListData", SPEC_LIST_DATA);
constinit const RecordType CanonicalDocData = record("CanonicalDocData", CANONICAL_DOC_DATA);
constinit const RecordType SpecShowData = record("SpecShowData", SPEC_SHOW_DATA);
constinit const RecordType StateCategoryData = record("StateCategoryData", STATE_CATEGORY_DATA);
constinit const RecordType DiagramPosition = record("DiagramPosition", DIAGRAM_POSITION);
constinit const RecordType DiagramDimensions = record("DiagramDimensions", DIAGRAM_DIMENSIONS);
constinit const RecordType DiagramElement = record("DiagramElement", DIAGRAM_ELEMENT);
constinit const RecordType DiagramConnection = record("DiagramConnection", DIAGRAM_CONNECTION);
constinit const RecordType DiagramFlowStep = record("DiagramFlowStep", DIAGRAM_FLOW_STEP);
constinit const RecordType DiagramFlow = record("DiagramFlow", DIAGRAM_FLOW);
constinit const RecordType DiagramData = record("DiagramData", DIAGRAM_DATA);
constinit const RecordType Workspace = record("Workspace", WORKSPACE);
constinit const RecordType WorkspaceListData = record("WorkspaceListData", WORKSPACE_LIST_DATA);

// This list is kept by hand: a new record type is missing from it until its address is added here.
const std::vector<const RecordType*>& all_record_types() {
  static const std::vector<const RecordType*> types = {
      &Session,           &SessionListData,   &ProcessLedger,       &ProcessData,       &ImpactData,
      &ProjectSummary,    &ProjectListData,   &ProjectMetadataData, &PersonalCounts,    &ConnectedInfo,
      &ContextStatusData, &SessionShowData,   &ContextOwnedItem,    &RuleItem,          &RulesData,
      &MemoryItem,        &MemoriesData,      &SkillItem,           &SkillsData,        &ContextMutationData,
      &SpecSummary,       &SpecListData,      &CanonicalDocData,    &SpecShowData,      &StateCategoryData,
      &DiagramPosition,   &DiagramDimensions, &DiagramElement,      &DiagramConnection, &DiagramFlowStep,
      &DiagramFlow,       &DiagramData,       &Workspace,           &WorkspaceListData};
  return types;
}

// ---------------------------------------------------------------------------
// Validation

namespace {

std::string describe(const Value& v) { return v.type_name(); }

// Serves one validate call and collects the problems of the whole value, nested records included.
// When convert returns nothing, at least one problem has been added, so an empty problem list
// means the data is complete.
class Validator {
 public:
  std::vector<std::string> problems;

  // Builds the output in the order of all_fields, then appends extras in input order. A failed
  // field is left out of the result, so the caller must look at the problems before using the
  // returned data.
  Dict record(const RecordType& type, const Dict& raw, const std::string& loc) {
    Dict input_copy;
    const Dict* input = &raw;
    // Sorting works on a copy because the input belongs to the caller. A TypeError from
    // coerce_sets is not collected as a problem: it ends the validation at once.
    if (type.sorts_affected_elements) {
      if (const Value* affected = raw.get("affected_elements")) {
        input_copy = raw;
        input_copy.set("affected_elements", coerce_sets(*affected));
        input = &input_copy;
      }
    }
    Dict out;
    const auto fields = type.all_fields();
    for (const Field* field : fields) {
      // The alias wins when both spellings are present. A key given with null counts as given, so
      // its default is not used and its type decides whether null is accepted.
      const Value* given = nullptr;
      if (!field->alias.empty()) given = input->get(field->alias);
      if (!given) given = input->get(field->name);
      const std::string where = join(loc, field->key());
      if (!given) {
        // The loop goes on after a missing field, so one run reports every missing or mistyped
        // field.
        if (field->fallback == Default::Required) {
          problems.push_back(where + ": field required");
          continue;
        }
        out.set(field->key(), default_of(*field));
        continue;
      }
      if (auto converted = convert(*field->type, *given, where)) out.set(field->key(), std::move(*converted));
    }
    // Both spellings of a declared field are skipped: from scopeId 4 and scope_id 9 the 4 is
    // stored, and the 9 is not carried along as an extra. Keys that are not text are kept.
    if (type.keeps_extras) {
      for (const auto& [key, value] : *input) {
        if (key.is_str() && is_declared(fields, key.as_str())) continue;
        out.set(key, value);
      }
    }
    return out;
  }

 private:
  // The top level has an empty path, so "rules" gets no leading dot; below it, "rules" and "0"
  // give "rules.0".
  static std::string join(const std::string& loc, std::string_view key) {
    return loc.empty() ? std::string(key) : loc + "." + std::string(key);
  }

  static bool is_declared(const std::vector<const Field*>& fields, const std::string& key) {
    for (const Field* f : fields)
      if (f->name == key || (!f->alias.empty() && f->alias == key)) return true;
    return false;
  }

  // Defaults go into the output without passing through convert, so a table row must pair its type
  // with a fallback of that type. Required does not get this far, because record reports it first.
  static Value default_of(const Field& field) {
    switch (field.fallback) {
      case Default::EmptyText:
        return Value(std::string());
      case Default::EmptyList:
        return Value(List{});
      case Default::EmptyMapping:
        return Value(Dict{});
      case Default::True:
        return Value(true);
      case Default::False:
        return Value(false);
      case Default::Zero:
        return Value(0);
      case Default::Text:
        return Value(field.text);
      case Default::Null:
      case Default::Required:
        break;
    }
    return Value();
  }

  // Returns the empty result itself, so a caller can report a problem and give up the value in one
  // return statement.
  std::optional<Value> fail(const std::string& where, const std::string& expected, const Value& got) {
    problems.push_back(where + ": expected " + expected + ", got " + describe(got));
    return std::nullopt;
  }

  // Accepts 3.0 and refuses 3.5, infinities and NaN. The bound of 9.2e18 lies just under 2^63,
  // about 9.223e18, so the cast to long long made by the callers cannot overflow.
  static bool whole_float(const Value& v) {
    if (!v.is_float()) return false;
    const double d = v.as_float();
    return std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18;
  }

  // Returns the value, converted where the type allows it, or nothing once a problem has been
  // added. Containers call it again for their members with a longer path.
  std::optional<Value> convert(const FieldType& type, const Value& v, const std::string& where) {
    switch (type.kind) {
      case Kind::Text:
        if (v.is_str()) return v;
        return fail(where, "text", v);
      case Kind::Integer:
        if (v.is_int()) return v;
        if (whole_float(v)) return Value(static_cast<long long>(v.as_float()));
        return fail(where, "an integer", v);
      case Kind::Float:
        if (v.is_float()) return v;
        if (v.is_int()) return Value(v.to_double());
        return fail(where, "a number", v);
      case Kind::Boolean:
        if (v.is_bool()) return v;
        return fail(where, "a boolean", v);
      case Kind::Mapping:
        if (v.is_dict()) return v;
        return fail(where, "a mapping", v);
      case Kind::MappingOf: {
        if (!v.is_dict()) return fail(where, "a mapping", v);
        Dict out;
        // A bad entry does not stop the loop, so the remaining entries are still checked and
        // reported; the partly filled mapping is then dropped as a whole.
        bool ok = true;
        for (const auto& [key, value] : v.as_dict()) {
          if (!key.is_str()) {
            problems.push_back(where + ": expected text keys, got " + describe(key));
            ok = false;
            continue;
          }
          auto converted = convert(*type.inner, value, join(where, key.as_str()));
          if (converted) out.set(key, std::move(*converted));
          else ok = false;
        }
        if (!ok) return std::nullopt;
        return Value(std::move(out));
      }
      case Kind::ListOf: {
        if (!v.is_list()) return fail(where, "a list", v);
        List out;
        bool ok = true;
        const List& items = v.as_list();
        // The zero-based index becomes part of the path: a bad title in the third project is
        // reported at projects.2.title.
        for (std::size_t i = 0; i < items.size(); ++i) {
          auto converted = convert(*type.inner, items[i], join(where, std::to_string(i)));
          if (converted) out.push_back(std::move(*converted));
          else ok = false;
        }
        if (!ok) return std::nullopt;
        return Value(std::move(out));
      }
      case Kind::Optional:
        // Null is accepted before the inner type sees it. Any other mismatch is reported in the
        // inner type's words, so an OPT_TEXT field says "expected text" without mentioning null.
        if (v.is_none()) return v;
        return convert(*type.inner, v, where);
      case Kind::IntTextNull:
        if (v.is_none() || v.is_int() || v.is_str()) return v;
        if (whole_float(v)) return Value(static_cast<long long>(v.as_float()));
        return fail(where, "an integer, text or null", v);
      case Kind::MapListNull:
        if (v.is_none() || v.is_dict() || v.is_list()) return v;
        return fail(where, "a mapping, a list or null", v);
      case Kind::Record: {
        if (!v.is_dict()) return fail(where, "a mapping for " + std::string(type.record->name), v);
        // record returns a mapping even when fields failed, so growth of the problem list is the
        // sign of failure. Comparing with the earlier count keeps a sibling's problems from
        // refusing this record: 2 before and 2 after is accepted, 2 and 3 is not.
        const std::size_t before = problems.size();
        Dict nested = record(*type.record, v.as_dict(), where);
        if (problems.size() != before) return std::nullopt;
        return Value(std::move(nested));
      }
    }
    // Each case above returns, so this is reached only by a kind value outside those listed.
    return fail(where, "a known type", v);
  }
};

}  // namespace

// Puts the base's fields first, through as many levels as there are. The vector is built anew on
// each call, but its pointers lead into the records' own tables and stay valid after the vector is
// gone.
std::vector<const Field*> RecordType::all_fields() const {
  std::vector<const Field*> out;
  if (base) out = base->all_fields();
  for (std::size_t i = 0; i < field_count; ++i) out.push_back(&fields[i]);
  return out;
}

// Throws with a headline and one indented line for each problem, such as "2 validation errors for
// Session". An input that is not a mapping gives exactly one problem, named after the record
// because there is no field path yet.
Record RecordType::validate(const Value& input) const {
  Validator validator;
  Dict data;
  if (!input.is_dict()) {
    validator.problems.push_back(std::string(name) + ": expected a mapping, got " + input.type_name());
  } else {
    data = validator.record(*this, input.as_dict(), "");
  }
  if (!validator.problems.empty()) {
    const std::size_t n = validator.problems.size();
    std::string message = std::to_string(n) + " validation error" + (n == 1 ? "" : "s") + " for " + std::string(name);
    // The message must be finished before the throw below moves the problems into the exception.
    for (const auto& problem : validator.problems) message += "\n  " + problem;
    throw ValidationError(message, std::move(validator.problems));
  }
  // The Record holds a pointer to this type and not a copy, so the type has to outlive it; the
  // constants above do.
  return Record(this, std::move(data));
}

// Values put together in code pass the same checks as parsed input, so this throws ValidationError
// too.
Record RecordType::operator()(Dict values) const { return validate(Value(std::move(values))); }

// Looks a field up by its name and not by its alias: "scope_id" is found, "scopeId" throws
// out_of_range, and so does the key of an extra. The reference points into this Record's data and
// must not be used after the Record is gone.
const Value& Record::get(std::string_view field_name) const {
  for (const Field* field : type_->all_fields()) {
    if (field->name != field_name) continue;
    if (const Value* v = data_.get(field->key())) return *v;
  }
  throw std::out_of_range(std::string(type_->name) + " has no field " + std::string(field_name));
}

// Tells extras by position alone: for a RuleItem the first fourteen entries are skipped and the
// fifteenth onward are returned. This needs each declared field to be present exactly once, which
// validate ensures by throwing when one is missing, and a mapping that keeps insertion order.
Dict Record::extras() const {
  const auto fields = type_->all_fields();
  Dict out;
  std::size_t index = 0;
  for (const auto& [key, value] : data_) {
    if (index++ < fields.size()) continue;  // declared fields come first
    out.set(key, value);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Set sorting, envelope

namespace {

// Text compares with text, and numbers and booleans compare as doubles, so large integers that
// round to the same double count as equal. Any other pair throws TypeError, which stops the sort
// in coerce_sets.
bool less_than(const Value& a, const Value& b) {
  if (a.is_str() && b.is_str()) return a.as_str() < b.as_str();  // UTF-8 byte order is code-point order
  const bool a_num = a.is_number() || a.is_bool(), b_num = b.is_number() || b.is_bool();
  if (a_num && b_num) return a.to_double() < b.to_double();
  throw TypeError(std::string("'<' not supported between instances of '") + b.type_name() + "' and '" + a.type_name() +
                  "'");
}

}  // namespace

// Turns each value of a mapping into a sorted list: a list keeps its members, duplicates included,
// and a mapping gives its keys. Both ["z", "b"] and {"z": 1, "b": 2} become ["b", "z"]. An input
// that is not a mapping comes back unchanged, so that validation can report it with its path.
Value coerce_sets(const Value& raw) {
  if (!raw.is_dict()) return raw;
  Dict out;
  for (const auto& [key, value] : raw.as_dict()) {
    List members;
    if (value.is_list()) {
      members = value.as_list();
    } else if (value.is_dict()) {
      for (const auto& item : value.as_dict()) members.push_back(item.first);
    } else {
      throw TypeError(std::string("'") + value.type_name() + "' object is not iterable");
    }
    // The stable sort leaves members that compare equal in input order. A list of one member needs
    // no comparison, so a lone member of an unsortable type passes here and is left to the type
    // check.
    std::stable_sort(members.begin(), members.end(), less_than);
    out.set(key, Value(std::move(members)));
  }
  return Value(std::move(out));
}

// JSON has no notation for NaN, so the writer is asked to put null in its place.
std::string json_answer(const Value& value, json::Style style, int indent) {
  json::WriteOptions options;
  options.style = style;
  options.indent = indent;
  options.nan_as_null = true;
  return json::dump(value, options);
}

// "v" is set ahead of "data", next to the payload and not inside it, so a reader can check the
// contract version without knowing the record's type.
std::string envelope(const Record& data) {
  Dict env;
  env.set("v", Value(CONTRACT_VERSION));
  env.set("data", data.to_value());
  return json_answer(Value(std::move(env)));
}

// Standard output is buffered, so a full disk or closed pipe may show only at the flush; both
// results are checked, and a failure of either throws system_error.
void emit(const Record& data) {
  const std::string line = envelope(data) + "\n";
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot write to standard output");
}

}  // namespace murvel::wire_schema
