/*
 * Pins down how attestation checking answers: YAML text is parsed into a Value,
 * validate_attestation_fields turns it into a report of errors and warnings, and the tests compare
 * both lists exactly, wording and order included. The single-field cases start from one complete
 * attestation and change one thing, so an unexpected message points to that field. The other tests
 * cover the slug rules, the slugs taken from provenance and the stripping of YAML delimiters. They
 * share only constant text and the helpers, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "murvel/core/yaml.hpp"
#include "murvel/foundations/repository.hpp"

using murvel::Dict;
using murvel::List;
using murvel::Value;

namespace {

Value fields_test_yaml(const std::string& text) { return murvel::yaml::load(text); }

}  // namespace

namespace {

// Must pass with no errors and no warnings as it stands, because SingleFieldRules expects only the
// message of the field it changes. Without agent_id here, for example, cases that never touch
// agent_id would gain a warning.
const char* FULL_ATTESTATION = R"(
staged_diff_hash: abc
agent_model: model-x
summary: did things
provenance: {type: spec}
task_type: feature
rules: {checked: true}
changes: {architecture: {changed: false}, data_model: {}, data_flows: {}, rules: {}, capabilities: {},
          surface_area: {}, external_services: {}, tech_stack: {}}
timestamp: 2024-01-01T00:00:00Z
agent: claude-code
agent_provider: anthropic
agent_id: a1
agent_session_id: s1
)";

// The full attestation with one field replaced (or removed when `value` is empty).
Value with(const std::string& key, const std::string& value_yaml) {
  // Parsed anew on each call, so a case can edit its copy without changing what the next one
  // starts from.
  Value data = fields_test_yaml(FULL_ATTESTATION);
  // Absent and blank are different inputs: an empty argument erases the key, while the
  // two-character text '' parses to an empty string and leaves the key in place.
  if (value_yaml.empty()) data.as_dict().erase(key);
  else data.as_dict().set(key, fields_test_yaml(value_yaml));
  return data;
}

}  // namespace

// A value that is not a mapping gives this one error and nothing more: no missing-field errors and
// no warnings follow. The type names are Python's, so null reads NoneType and text reads str.
TEST(AttestationFields, NonMappingsNameTheirType) {
  struct Case {
    Value data;
    const char* type;
  } cases[] = {{Value(), "NoneType"}, {Value(List{}), "list"}, {Value("x"), "str"}, {Value(3), "int"}};
  for (const auto& c : cases) {
    auto report = murvel::repository::validate_attestation_fields(c.data);
    ASSERT_EQ(report.errors.size(), 1u);
    EXPECT_EQ(report.errors[0], std::string("Attestation must be a YAML mapping, got: ") + c.type);
    EXPECT_TRUE(report.warnings.empty());
  }
}

// Whole lists are compared, so the order of the checks is part of the result. A missing task_type
// is only a warning, and it comes after the agent fields.
TEST(AttestationFields, EmptyMappingReportsEveryMissingFieldInOrder) {
  auto report = murvel::repository::validate_attestation_fields(Value(Dict{}));
  EXPECT_EQ(report.errors,
            (std::vector<std::string>{
                "Missing required field: staged_diff_hash", "Missing required field: agent_model",
                "Missing required field: summary",
                "Missing required field: provenance (must be a mapping with type: spec/ticket/bug-fix/ad-hoc)",
                "Missing required field: rules (must be a mapping with checked: true)",
                "Missing required field: changes (must include all 8 primitives: architecture, data_model, "
                "data_flows, rules, capabilities, surface_area, external_services, tech_stack)"}));
  EXPECT_EQ(
      report.warnings,
      (std::vector<std::string>{
          "Recommended field missing or empty: timestamp", "Recommended field missing or empty: agent",
          "Recommended field missing or empty: agent_provider", "Recommended field missing or empty: agent_id",
          "Recommended field missing or empty: agent_session_id", "Recommended field missing or empty: task_type"}));
}

TEST(AttestationFields, SingleFieldRules) {
  // The rejected value is appended in its repr form, so Spec appears in quotes and 3 without.
  // Matching is case-sensitive: spec is valid, Spec is not.
  const std::string one_of_prov = "provenance.type must be one of ['spec', 'ticket', 'bug-fix', 'ad-hoc'], got: ";
  const std::string one_of_task =
      "task_type should be one of ['feature', 'bug-fix', 'refactor', 'docs', 'test', 'chore'], got: ";
  const std::string legacy =
      "provenance.type: 'bug-fix' is a legacy value that records no source. Put 'bug-fix' in task_type and set "
      "provenance.type to where the request came from: 'spec', 'ticket' or 'ad-hoc'.";
  // For a required text field, an empty string or null counts as missing, while blanks or a number
  // count as present but wrong, hence two different messages. An unknown provenance type is an
  // error, an unknown task_type only a warning.
  struct Case {
    Value data;
    std::vector<std::string> errors, warnings;
  } cases[] = {
      {with("staged_diff_hash", ""), {"Missing required field: staged_diff_hash"}, {}},
      {[] {
         // A blank staged_diff_hash is accepted when diff_hash holds text. The case after this one
         // has the same blank without diff_hash and is reported as missing.
         Value v = with("staged_diff_hash", "''");
         v.as_dict().set("diff_hash", Value("abc"));
         return v;
       }(),
       {},
       {}},
      {with("staged_diff_hash", "''"), {"Missing required field: staged_diff_hash"}, {}},
      {with("staged_diff_hash", "'   '"), {"staged_diff_hash must be a non-empty string"}, {}},
      {with("agent_model", "42"), {"agent_model must be a non-empty string"}, {}},
      {with("summary", "null"), {"Missing required field: summary"}, {}},
      {with("provenance", "{type: Spec}"), {one_of_prov + "'Spec'"}, {}},
      {with("provenance", "{type: 3}"), {one_of_prov + "3"}, {}},
      {with("provenance", "{type: bug-fix}"), {}, {legacy}},
      {with("provenance", "[bug-fix]"), {"provenance must be a mapping with a 'type' key"}, {}},
      {with("provenance", "{source: x}"), {"provenance.type is required"}, {}},
      {with("task_type", "feat"), {}, {one_of_task + "'feat'"}},
      {with("task_type", "''"), {}, {one_of_task + "''"}},
      {with("rules", "{checked: false}"), {}, {}},
      {with("rules", "{}"), {"rules.checked is required"}, {}},
      {with("rules", "yes"), {"rules must be a mapping with a 'checked' key"}, {}},
      {with("changes",
            "{architecture: 1, data_model: 1, data_flows: 1, capabilities: 1, surface_area: 1, "
            "external_services: 1}"),
       {"changes is missing primitives: rules, tech_stack. Use {changed: false} for unchanged primitives."},
       {}},
      {with("changes", "[]"),
       {"changes must be a mapping with all 8 primitives: architecture, data_model, data_flows, rules, "
        "capabilities, surface_area, external_services, tech_stack"},
       {}},
      {with("agent", "'  '"), {}, {"Recommended field missing or empty: agent"}},
      {with("agent_id", "7"), {}, {}},  // a non-text value counts as filled
  };
  // The cases carry no names, so this index identifies the failing one.
  int i = 0;
  for (const auto& c : cases) {
    auto report = murvel::repository::validate_attestation_fields(c.data);
    EXPECT_EQ(report.errors, c.errors) << "case " << i;
    EXPECT_EQ(report.warnings, c.warnings) << "case " << i;
    ++i;
  }
}

TEST(AttestationFields, ChangeSpecSlugs) {
  EXPECT_TRUE(murvel::repository::is_change_spec_slug("a"));
  EXPECT_TRUE(murvel::repository::is_change_spec_slug("0-add_x"));
  // A slug starts with a lowercase letter or a digit, so 0-add_x passes while -a and _a fail.
  // Slashes, blanks, a trailing newline and letters outside ASCII are refused too.
  for (const char* bad : {"", "-a", "_a", "Add", "a b", "a/b", "../x", "a\n", "é"})
    EXPECT_FALSE(murvel::repository::is_change_spec_slug(bad)) << bad;

  // Entries that are not slugs are dropped silently and duplicates stay: [add-x, Add-X, 3, add-x]
  // gives add-x twice. A wrong shape at any level gives an empty list, not an error.
  struct Case {
    const char* yaml;
    std::vector<std::string> slugs;
  } cases[] = {
      {"provenance: {murvel_change_specs: [add-x, Add-X, 3, add-x]}", {"add-x", "add-x"}},
      {"provenance: {murvel_change_specs: add-x}", {}},
      {"provenance: [x]", {}},
      {"other: 1", {}},
      {"[1, 2]", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(murvel::repository::extract_change_spec_slugs(fields_test_yaml(c.yaml)), c.slugs) << c.yaml;
}

TEST(AttestationFields, StripYamlDelimiters) {
  // Only a first or last line that is exactly --- after trimming is removed; one in the middle, or
  // one followed by a comment, stays. CR LF and a lone CR both become LF, and outer whitespace
  // goes.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"---\r\na: 1\r\nb: 2\r\n---\r\n", "a: 1\nb: 2"},
      {"---", ""},
      {"---\n---\n", ""},
      {"  a: 1\rb: 2  \n", "a: 1\nb: 2"},
      {"---\na: 1\n---\nb: 2\n", "a: 1\n---\nb: 2"},
      {"--- # comment\na: 1", "--- # comment\na: 1"},
      {"  ---  \na\n", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(murvel::repository::strip_yaml_delimiters(c.in), c.out) << c.in;
}
