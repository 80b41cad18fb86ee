// The attestation's field rules: what a valid attestation holds, what is
// only recommended, and the change slugs its provenance names.
#include <array>
#include <string>
#include <vector>

#include "murvel/core/text.hpp"
#include "murvel/foundations/attestation_fields.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/repository.hpp"

namespace murvel::repository {

// The ledger's slugs and the attestation's change slugs are one pattern.
bool is_change_spec_slug(std::string_view s) { return paths::is_valid_slug(s); }

namespace {

// The separator goes in front of every item but the first, so {"a", "b"} with "/" gives "a/b", and
// an empty array gives an empty string.
template <std::size_t N>
std::string joined(const std::array<std::string_view, N>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < N; ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// ['a', 'b'] -- the printed form of a list of texts.
template <std::size_t N>
std::string printed_list(const std::array<std::string_view, N>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < N; ++i) {
    if (i) out += ", ";
    out += text::quoted(items[i]);
  }
  return out + "]";
}

// A value that is not text matches nothing, and the type test must come before as_str(). Text is
// compared exactly, with no trimming or case folding.
template <std::size_t N>
bool is_one_of(const Value& value, const std::array<std::string_view, N>& items) {
  if (!value.is_str()) return false;
  for (auto item : items)
    if (value.as_str() == item) return true;
  return false;
}

// Absent: a missing key or a null value.
const Value* present(const Dict& d, std::string_view key) {
  const Value* v = d.get(key);
  // Only null counts as absent here: false or an empty string still comes back as a value, and the
  // caller judges it. The pointer refers into the mapping and owns nothing.
  return (v && !v->is_none()) ? v : nullptr;
}

// False for a number, list or mapping, so callers that demand text must test the type themselves.
bool is_blank_text(const Value& v) { return v.is_str() && text::strip(v.as_str()).empty(); }

// A null pointer means the field is absent. Adds at most one error: either the field is missing,
// or its value is not text or is only whitespace.
void check_required_text(const Value* value, std::string_view field, std::vector<std::string>& errors) {
  if (!value) {
    errors.push_back("Missing required field: " + std::string(field));
  } else if (!value->is_str() || is_blank_text(*value)) {
    errors.push_back(std::string(field) + " must be a non-empty string");
  }
}

// Absence of these yields warnings, in this order, and never errors. The task type is left out
// because warn_of handles it separately.
constexpr std::array<std::string_view, 5> RECOMMENDED_FIELDS = {
    attestation_fields::TIMESTAMP, attestation_fields::AGENT, attestation_fields::AGENT_PROVIDER,
    attestation_fields::AGENT_ID, attestation_fields::AGENT_SESSION_ID};

}  // namespace

namespace {

// The diff hash, with the older key as fallback for an empty value.
void check_diff_hash(const Dict& d, std::vector<std::string>& errors) {
  const Value* hash = d.get(attestation_fields::STAGED_DIFF_HASH);
  // An empty string falls through just as a missing key does. With an empty staged hash and "ab12"
  // under the older key, "ab12" is checked; with no older key either, the field is reported as
  // missing, not as empty.
  if (!hash || !hash->truthy()) hash = d.get(attestation_fields::DIFF_HASH);
  if (hash && hash->is_none()) hash = nullptr;
  // Errors name the newer key even when the value came from the older one.
  check_required_text(hash, attestation_fields::STAGED_DIFF_HASH, errors);
}

// The provenance mapping and its type; returns the type when one is given.
const Value* check_provenance(const Dict& d, std::vector<std::string>& errors) {
  const Value* provenance = present(d, attestation_fields::PROVENANCE);
  if (!provenance) {
    errors.push_back("Missing required field: provenance (must be a mapping with type: " +
                     joined(VALID_PROVENANCE_TYPES, "/") + ")");
    return nullptr;
  }
  if (!provenance->is_dict()) {
    errors.push_back("provenance must be a mapping with a 'type' key");
    return nullptr;
  }
  const Value* prov_type = present(provenance->as_dict(), attestation_fields::PROVENANCE_TYPE);
  if (!prov_type) {
    errors.push_back("provenance.type is required");
  } else if (!is_one_of(*prov_type, VALID_PROVENANCE_TYPES)) {
    errors.push_back("provenance.type must be one of " + printed_list(VALID_PROVENANCE_TYPES) +
                     ", got: " + prov_type->repr());
  }
  // An unknown type is returned too, after its error is recorded, so that warn_of can still
  // recognise the legacy value.
  return prov_type;
}

void check_rules(const Dict& d, std::vector<std::string>& errors) {
  const Value* rules = present(d, attestation_fields::RULES);
  if (!rules) {
    errors.push_back("Missing required field: rules (must be a mapping with checked: true)");
  } else if (!rules->is_dict()) {
    errors.push_back("rules must be a mapping with a 'checked' key");
  } else if (!rules->as_dict().contains(attestation_fields::RULES_CHECKED)) {
    errors.push_back("rules.checked is required");
  }
}

// Every primitive must be a key of `changes`.
void check_changes(const Dict& d, std::vector<std::string>& errors) {
  const Value* changes = present(d, attestation_fields::CHANGES);
  if (!changes) {
    errors.push_back("Missing required field: changes (must include all 8 primitives: " + joined(V2_PRIMITIVES, ", ") +
                     ")");
    return;
  }
  if (!changes->is_dict()) {
    errors.push_back("changes must be a mapping with all 8 primitives: " + joined(V2_PRIMITIVES, ", "));
    return;
  }
  // Absent primitives are gathered into one error, listed in the order of V2_PRIMITIVES, instead
  // of one error each.
  std::string missing;
  for (auto primitive : V2_PRIMITIVES) {
    if (changes->as_dict().contains(primitive)) continue;
    if (!missing.empty()) missing += ", ";
    missing += primitive;
  }
  if (!missing.empty())
    errors.push_back("changes is missing primitives: " + missing + ". Use {changed: false} for unchanged primitives.");
}

// What is only warned of, in its order: a task type of no known kind, the
// legacy provenance type, then the recommended fields missing or empty.
void warn_of(const Dict& d, const Value* prov_type, std::vector<std::string>& warnings) {
  const Value* task_type = present(d, attestation_fields::TASK_TYPE);
  // An empty string is present but of no known kind, so it is warned of here and not again by the
  // absence check at the end.
  if (task_type && !is_one_of(*task_type, VALID_TASK_TYPES)) {
    warnings.push_back("task_type should be one of " + printed_list(VALID_TASK_TYPES) + ", got: " + task_type->repr());
  }
  if (prov_type && prov_type->is_str() && prov_type->as_str() == "bug-fix") {
    warnings.push_back(
        "provenance.type: 'bug-fix' is a legacy value that records no source. Put 'bug-fix' in task_type and "
        "set provenance.type to where the request came from: 'spec', 'ticket' or 'ad-hoc'.");
  }
  for (auto field : RECOMMENDED_FIELDS) {
    const Value* value = present(d, field);
    // Only blank text counts as empty: a number such as 7 raises no warning.
    if (!value || is_blank_text(*value))
      warnings.push_back("Recommended field missing or empty: " + std::string(field));
  }
  // Kept out of the loop, which would warn a second time about a blank task type.
  if (!task_type) warnings.push_back("Recommended field missing or empty: task_type");
}

}  // namespace

// Anything but a mapping gives a single error and ends the check. Otherwise no failed check stops
// the next, so one report holds the problems of all fields, with errors in call order. The
// provenance check must run before the warnings, which need the type it returns.
FieldReport validate_attestation_fields(const Value& data) {
  FieldReport report;
  if (!data.is_dict()) {
    report.errors.push_back(std::string("Attestation must be a YAML mapping, got: ") + data.type_name());
    return report;
  }
  const Dict& d = data.as_dict();
  check_diff_hash(d, report.errors);
  check_required_text(present(d, attestation_fields::AGENT_MODEL), attestation_fields::AGENT_MODEL, report.errors);
  check_required_text(present(d, attestation_fields::SUMMARY), attestation_fields::SUMMARY, report.errors);
  const Value* prov_type = check_provenance(d, report.errors);
  check_rules(d, report.errors);
  check_changes(d, report.errors);
  warn_of(d, prov_type, report.warnings);
  return report;
}

// Extraction is lenient where validation reports: a provenance that is no mapping, or specs that
// are no list, give an empty result, and entries that are not valid slugs are skipped. Order and
// duplicates are kept.
std::vector<std::string> extract_change_spec_slugs(const Value& parsed) {
  std::vector<std::string> slugs;
  const Value* provenance = parsed.get(attestation_fields::PROVENANCE);
  if (!provenance || !provenance->is_dict()) return slugs;
  const Value* specs = provenance->get(attestation_fields::CHANGE_SPECS);
  if (!specs || !specs->is_list()) return slugs;
  for (const Value& entry : specs->as_list())
    if (entry.is_str() && is_change_spec_slug(entry.as_str())) slugs.push_back(entry.as_str());
  return slugs;
}

// Removes at most one delimiter line from each end, so "---\na: 1\n---\n" becomes "a: 1" and a
// "---" further inside stays.
std::string strip_yaml_delimiters(std::string_view content) {
  // Outer whitespace goes first; otherwise a blank line at either end would hide the delimiter.
  std::vector<std::string> lines = text::splitlines(text::strip(content));
  auto is_delimiter = [](const std::string& line) { return text::strip(line) == "---"; };
  if (!lines.empty() && is_delimiter(lines.front())) lines.erase(lines.begin());
  // Emptiness is tested again because content of a lone "---" has just lost its only line, and
  // back() needs an element.
  if (!lines.empty() && is_delimiter(lines.back())) lines.pop_back();
  return text::join(lines, "\n");
}

}  // namespace murvel::repository
