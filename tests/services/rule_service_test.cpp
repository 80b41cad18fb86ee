/*
 * Checks how loosely written rule mappings become uniform public records and how those records are
 * grouped back into named sections. YAML text is parsed into a mapping, public_rule fills defaults
 * and resolves aliases, and flatten_rule_sections yields such records for a whole rules document.
 * In the other direction, rules_sections takes records made by public_rule. Results are mostly
 * compared as compact JSON, so member order and the difference between null and an empty string
 * count as well as the values.
 */
#include "murvel/services/rule_service.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "murvel/core/json.hpp"
#include "murvel/core/yaml.hpp"

using murvel::Dict;
using murvel::Value;

namespace {

// The text must hold a mapping, since the result is taken with as_dict; the dictionary is moved
// out of the local value.
Dict rule_yaml(const std::string& yaml_text) {
  Value v = murvel::yaml::load(yaml_text);
  return std::move(v.as_dict());
}

}  // namespace

// The id is built from scope, type and slug, so with nothing given it ends in a bare colon:
// "personal:check:".
TEST(RuleRecords, PublicRuleOfAnEmptyMapping) {
  auto item = murvel::rule_service::public_rule(Dict{}, "personal", Value());
  EXPECT_EQ(murvel::json::compact(item.to_value()),
            R"({"id":"personal:check:","owningScope":"personal","scopeId":null,"status":"active",)"
            R"("metadata":{"slug":""},"ruleType":"check","name":"","description":"","rationale":null,)"
            R"("commandPattern":null,"enforcement":null,"appliesAt":[],"applicableFilePatterns":[],"checkType":null})");
}

TEST(RuleRecords, PublicRuleAliasesScopesAndExtras) {
  struct Case {
    const char* raw;
    const char* key;
    const char* expected;  // compact JSON of the dumped member
  };
  // Empty values fall through to the next source: a blank ruleType and type give "check", and an
  // empty appliesAt yields to applies_at. Scope works differently: an explicit null scopeId beats
  // the 42 passed in, and a personal source clears it. A given id is turned into text, so 7
  // becomes "7".
  const Case cases[] = {
      {"{type: adr}", "ruleType", "\"adr\""},
      {"{ruleType: '', type: ''}", "ruleType", "\"check\""},
      {"{slug: no-verify}", "name", "\"no-verify\""},
      {"{slug: no-verify}", "metadata", "{\"slug\":\"no-verify\"}"},
      {"{slug: no-verify}", "slug", "\"no-verify\""},
      {"{}", "scopeId", "42"},
      {"{source: personal}", "owningScope", "\"personal\""},
      {"{source: personal}", "scopeId", "null"},
      {"{scopeId: null}", "scopeId", "null"},
      {"{id: 7}", "id", "\"7\""},
      {"{ruleType: process, slug: skip-tests}", "id", "\"project:process:skip-tests\""},
      {"{applies_at: [session_start]}", "appliesAt", "[\"session_start\"]"},
      {"{appliesAt: [], applies_at: [session_start]}", "appliesAt", "[\"session_start\"]"},
      {"{command_pattern: 'x+'}", "commandPattern", "\"x+\""},
      {"{createdAt: '2025'}", "createdAt", "\"2025\""},
  };
  for (const Case& c : cases) {
    auto item = murvel::rule_service::public_rule(rule_yaml(c.raw), "project", Value(42));
    const Value* v = item.dump().get(c.key);
    // Stops here on a missing member, as the next line dereferences the pointer.
    ASSERT_NE(v, nullptr) << c.raw << " " << c.key;
    EXPECT_EQ(murvel::json::compact(*v), c.expected) << c.raw << " " << c.key;
  }
  // Aliases are consumed when read, whereas an unknown key such as createdAt above is carried
  // through.
  auto item = murvel::rule_service::public_rule(rule_yaml("{type: adr, command_pattern: x, check_type: y}"), "project",
                                                Value(42));
  for (const char* absent : {"type", "command_pattern", "check_type"}) EXPECT_FALSE(item.dump().contains(absent));
  // Unlike a numeric id, a numeric rationale is rejected, not converted.
  EXPECT_THROW(murvel::rule_service::public_rule(rule_yaml("{rationale: 5}"), "p", Value()),
               murvel::wire_schema::ValidationError);
}

TEST(RuleRecords, FlattenRuleSections) {
  Value data = murvel::yaml::load(R"(
constraints: {c: {}}
principles: {no-verify: plain text, bare: }
guardrails: {g: {}}
invariants: {i: {}}
checks: {p: {ruleType: process}}
adrs: {mine: {source: personal}, none: {source: personal, scopeId: null}}
)");
  // Records come out in a section order that differs from the input's. An entry's own ruleType
  // wins over its section, so p under checks is a process rule; invariants become check and
  // guardrails become constraint. The source personal keeps scope 42 here, unlike in public_rule
  // alone, unless scopeId is explicitly null.
  auto items = murvel::rule_service::flatten_rule_sections(data.as_dict(), "project", Value(42));
  std::vector<std::string> got;
  for (const auto& r : items) {
    const Dict& d = r.dump();
    // to_text renders null as None, which keeps the missing description of "bare" apart from the
    // empty one of "mine".
    got.push_back(d.get_or_none("ruleType").to_text() + ":" + d.get_or_none("name").to_text() + ":" +
                  d.get_or_none("description").to_text() + ":" + d.get_or_none("owningScope").to_text() + ":" +
                  murvel::json::compact(d.get_or_none("scopeId")));
  }
  EXPECT_EQ(got,
            (std::vector<std::string>{"principle:no-verify:plain text:project:42", "principle:bare:None:project:42",
                                      "adr:mine::personal:42", "adr:none::personal:null", "process:p::project:42",
                                      "check:i::project:42", "constraint:c::project:42", "constraint:g::project:42"}));
}

TEST(RuleRecords, RulesSections) {
  std::vector<murvel::wire_schema::Record> items;
  for (const char* raw : {"{type: principle, slug: a}", "{type: invariant, slug: b}", "{type: constraint, slug: c}",
                          "{type: invariant, slug: b, description: second}", "{type: check, id: only-id}"}) {
    items.push_back(murvel::rule_service::public_rule(rule_yaml(raw), "personal", Value()));
  }
  // Both invariants land under checks with slug b, and the later one replaces the earlier, leaving
  // the description "second". The rule without a slug is keyed by its id and gets an empty title
  // and no slug member.
  Dict sections = murvel::rule_service::rules_sections(items);
  EXPECT_EQ(
      murvel::json::compact(Value(sections)),
      R"({"principles":{"a":{"title":"a","description":"","status":"active","rationale":null,)"
      R"("commandPattern":null,"enforcement":null,"appliesAt":[],"applicableFilePatterns":[],"checkType":null,"slug":"a"}},)"
      R"("checks":{"b":{"title":"b","description":"second","status":"active","rationale":null,)"
      R"("commandPattern":null,"enforcement":null,"appliesAt":[],"applicableFilePatterns":[],"checkType":null,"slug":"b"},)"
      R"("only-id":{"title":"","description":"","status":"active","rationale":null,)"
      R"("commandPattern":null,"enforcement":null,"appliesAt":[],"applicableFilePatterns":[],"checkType":null}},)"
      R"("constraints":{"c":{"title":"c","description":"","status":"active","rationale":null,)"
      R"("commandPattern":null,"enforcement":null,"appliesAt":[],"applicableFilePatterns":[],"checkType":null,"slug":"c"}}})");
}
