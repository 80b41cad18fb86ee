/*
 * Checks the records that murvel prints as JSON: how they are built from fields, validated, filled
 * with defaults and written. The Envelope tests mostly capture standard output around emit() to
 * pin the exact line, version wrapper and newline included. The Records tests compare the bare
 * JSON of a record, the problems a bad input raises, and the independence of records from their
 * dumps. Expected strings are compared byte for byte, so key order and default values are part of
 * what is tested.
 */
#include "murvel/services/wire_schema.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "murvel/core/json.hpp"

using murvel::Dict;
using murvel::List;
using murvel::Value;

namespace {

// Skips the {"v":1,"data":...} wrapper that emit() adds, so a test can look at the record alone.
std::string dump_json(const murvel::wire_schema::Record& r) { return murvel::json::compact(r.to_value()); }

// GetCapturedStdout() also ends the capture, so one call sees the output of one record. If emit()
// threw, the capture would stay open, which is why the test of failing values captures by hand.
std::string emitted(const murvel::wire_schema::Record& r) {
  ::testing::internal::CaptureStdout();
  murvel::wire_schema::emit(r);
  return ::testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(Envelope, EmptySessionList) {
  EXPECT_EQ(emitted(murvel::wire_schema::SessionListData({{"sessions", List{}}})),
            "{\"v\":1,\"data\":{\"sessions\":[]}}\n");
}

TEST(Envelope, TextIsEscapedToAsciiOnOneLine) {
  auto project = murvel::wire_schema::ProjectSummary(
      {{"id", 1}, {"title", "Caf\xc3\xa9 \xf0\x9f\x98\x80\x7f"}, {"description", "a\nb"}});
  EXPECT_EQ(emitted(murvel::wire_schema::ProjectListData({{"projects", List{project.to_value()}}})),
            "{\"v\":1,\"data\":{\"projects\":[{\"id\":1,\"title\":\"Caf\\u00e9 \\ud83d\\ude00\\u007f\","
            "\"description\":\"a\\nb\",\"active\":true,\"github_owner\":null,\"github_repo\":null,"
            "\"github_branch\":null}]}}\n");
}

// Raw bytes have no JSON form. The empty capture shows that the whole text is built before
// printing starts: a reader never gets half an answer.
TEST(Envelope, UnrepresentableValuesPrintNothing) {
  auto bytes = murvel::wire_schema::ContextMutationData(
      {{"primitive", "rule"}, {"operation", "added"}, {"item", Dict{{"raw", murvel::Bytes{"\x01"}}}}});
  ::testing::internal::CaptureStdout();
  EXPECT_ANY_THROW(murvel::wire_schema::emit(bytes));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// JSON has no NaN or infinity. Both the enveloped path and json_answer() write null in their
// place, while a finite 1.5 beside them is kept.
TEST(Envelope, NonFiniteFloatsAreNull) {
  auto position = murvel::wire_schema::DiagramPosition({{"x", std::nan("")}, {"y", -HUGE_VAL}});
  EXPECT_EQ(emitted(position), "{\"v\":1,\"data\":{\"x\":null,\"y\":null}}\n");
  EXPECT_EQ(murvel::wire_schema::json_answer(Value(List{HUGE_VAL, 1.5}), murvel::json::Style::Spaced), "[null, 1.5]");
}

// Whole numbers given to float fields come out as 10.0 and 20.0. An empty personal_counts is
// filled with its three zero counts, and SpecSummary drops a field it doesn't know.
TEST(Records, DefaultsAreWrittenAndFloatsKeepTheirFraction) {
  EXPECT_EQ(dump_json(murvel::wire_schema::Session({{"slug", "add-x"}, {"chain_verified", true}})),
            "{\"slug\":\"add-x\",\"agent\":null,\"session_id\":null,\"head\":null,\"chain_verified\":true,"
            "\"updated_at\":null}");
  EXPECT_EQ(dump_json(murvel::wire_schema::DiagramPosition({{"x", 10}, {"y", 20}})), "{\"x\":10.0,\"y\":20.0}");
  EXPECT_EQ(dump_json(murvel::wire_schema::ContextStatusData({{"mode", "local"}, {"personal_counts", Dict{}}})),
            "{\"mode\":\"local\",\"personal_counts\":{\"rules\":0,\"memories\":0,\"skills\":0},\"connected\":null}");
  EXPECT_EQ(dump_json(murvel::wire_schema::SpecSummary({{"domain", "auth"}, {"extra", 1}})),
            "{\"domain\":\"auth\",\"updated_at\":null}");
}

// Input may use the alias (owningScope) or the field name (owning_scope), output uses the alias,
// and get() takes the field name. The unknown contextType is kept and written last.
TEST(Records, OwnedItemsTakeAliasesOrNamesAndKeepExtras) {
  const std::string expected =
      "{\"id\":\"r1\",\"owningScope\":\"team\",\"scopeId\":null,\"status\":\"active\",\"metadata\":{},"
      "\"ruleType\":\"command\",\"name\":\"n\",\"description\":\"\",\"rationale\":null,\"commandPattern\":null,"
      "\"enforcement\":null,\"appliesAt\":[],\"applicableFilePatterns\":[],\"checkType\":null,"
      "\"contextType\":{\"k\":[1]}}";
  auto by_alias = murvel::wire_schema::RuleItem.validate(Value(Dict{{"id", "r1"},
                                                                    {"owningScope", "team"},
                                                                    {"ruleType", "command"},
                                                                    {"name", "n"},
                                                                    {"contextType", Dict{{"k", List{1}}}}}));
  auto by_name = murvel::wire_schema::RuleItem({{"id", "r1"},
                                                {"owning_scope", "team"},
                                                {"rule_type", "command"},
                                                {"name", "n"},
                                                {"contextType", Dict{{"k", List{1}}}}});
  EXPECT_EQ(dump_json(by_alias), expected);
  EXPECT_EQ(dump_json(by_name), expected);
  EXPECT_EQ(by_alias.get("owning_scope").as_str(), "team");
  // One extra only: a key given by its alias is matched to its field and not kept a second time.
  EXPECT_EQ(by_alias.extras().size(), 1u);

  // scope_id accepts a number or text and must not convert one into the other.
  for (Value id : {Value(7), Value("7")}) {
    auto item =
        murvel::wire_schema::MemoryItem({{"id", "m"}, {"owning_scope", "personal"}, {"scope_id", id}, {"key", "k"}});
    EXPECT_EQ(item.get("scope_id").kind(), id.kind());
  }
}

// Validation doesn't stop at the first problem. A list item is named by field and zero-based
// index: in appliesAt the 2 is item 1, hence "appliesAt.1".
TEST(Records, ValidationListsEveryOffendingField) {
  try {
    murvel::wire_schema::RuleItem({{"id", 3}, {"owningScope", "team"}, {"appliesAt", List{"x", 2}}});
    FAIL();
  } catch (const murvel::wire_schema::ValidationError& e) {
    EXPECT_EQ(e.problems, (std::vector<std::string>{"id: expected text, got int", "ruleType: field required",
                                                    "name: field required", "appliesAt.1: expected text, got int"}));
    EXPECT_NE(std::string(e.what()).find("4 validation errors for RuleItem"), std::string::npos);
  }
  EXPECT_THROW(murvel::wire_schema::ContextStatusData({{"mode", "local"}}), murvel::wire_schema::ValidationError);
  // A bool doesn't pass as a number, although true could be read as 1.
  EXPECT_THROW(murvel::wire_schema::ProcessLedger({{"records", true}, {"chain_verified", true}}),
               murvel::wire_schema::ValidationError);
  EXPECT_THROW(murvel::wire_schema::ProjectSummary({{"id", 1.5}}), murvel::wire_schema::ValidationError);
  // A float with no fraction is accepted for an int field and stored as Int, so 2.0 passes where
  // 1.5 above fails.
  EXPECT_EQ(murvel::wire_schema::ProjectSummary({{"id", 2.0}}).get("id").kind(), Value::Kind::Int);
  EXPECT_THROW(murvel::wire_schema::SessionListData.validate(Value(List{})), murvel::wire_schema::ValidationError);
  EXPECT_THROW(murvel::wire_schema::SessionListData({{"sessions", List{Dict{{"slug", "x"}}}}}),
               murvel::wire_schema::ValidationError);
}

// Changing a dump must reach neither the record it came from nor another record built with the
// same default list.
TEST(Records, DefaultListsAreNotShared) {
  auto a = murvel::wire_schema::ProcessData({{"has_ledger", false}});
  auto b = murvel::wire_schema::ProcessData({{"has_ledger", false}});
  Dict changed = a.dump();
  changed.get("milestones")->as_list().push_back(Dict{});
  EXPECT_TRUE(b.get("milestones").as_list().empty());
  EXPECT_TRUE(a.get("milestones").as_list().empty());
}

// Each list under affected_elements is sorted, but the keys keep their order (b before a) and
// unmapped_files stays as given.
TEST(Records, ImpactDataSortsAffectedElementsOnly) {
  auto impact =
      murvel::wire_schema::ImpactData({{"affected_elements", Dict{{"b", List{"y", "x"}}, {"a", List{"z", "c"}}}},
                                       {"applicable_rules", Dict{}},
                                       {"unmapped_files", List{"q", "p"}},
                                       {"has_map", true}});
  EXPECT_EQ(dump_json(impact),
            "{\"affected_elements\":{\"b\":[\"x\",\"y\"],\"a\":[\"c\",\"z\"]},\"applicable_rules\":{},"
            "\"unmapped_files\":[\"q\",\"p\"],\"has_map\":true}");
  Dict base{{"applicable_rules", Dict{}}, {"unmapped_files", List{}}, {"has_map", false}};
  Dict not_mapping = base;
  not_mapping.set("affected_elements", List{"a"});
  // A value that is no mapping at all is a ValidationError; lists that can't be sorted, or a
  // scalar in place of a list, raise TypeError below.
  EXPECT_THROW(murvel::wire_schema::ImpactData(not_mapping), murvel::wire_schema::ValidationError);
  Dict mixed = base;
  mixed.set("affected_elements", Dict{{"k", List{"a", 1}}});
  EXPECT_THROW(murvel::wire_schema::ImpactData(mixed), murvel::wire_schema::TypeError);
  Dict scalar = base;
  scalar.set("affected_elements", Dict{{"k", 3}});
  EXPECT_THROW(murvel::wire_schema::ImpactData(scalar), murvel::wire_schema::TypeError);
}

// Output must be valid input, also for nested records, aliases and kept extras.
TEST(Records, EveryDumpValidatesBackToAnEqualDump) {
  auto element = murvel::wire_schema::DiagramElement({{"slug", "api"}, {"position", Dict{{"x", 1}, {"y", 2.5}}}});
  std::vector<murvel::wire_schema::Record> samples = {
      murvel::wire_schema::DiagramData(
          {{"available", true},
           {"mode", "geometry"},
           {"elements", List{element.to_value()}},
           {"flows", List{Dict{{"name", "f"}, {"steps", List{Dict{{"element", "api"}}}}}}}}),
      murvel::wire_schema::RulesData(
          {{"rules",
            List{Dict{{"id", "1"}, {"owningScope", "team"}, {"ruleType", "t"}, {"name", "n"}, {"extra", "kept"}}}}}),
      murvel::wire_schema::SkillsData({{"skills", List{Dict{{"id", "1"}, {"owning_scope", "team"}, {"slug", "s"}}}}}),
      murvel::wire_schema::StateCategoryData({{"available", true}, {"category", "tech_stack"}, {"data", List{1, "x"}}}),
      murvel::wire_schema::ProcessData(
          {{"has_ledger", true}, {"ledger", Dict{{"records", 3}, {"chain_verified", true}}}}),
      murvel::wire_schema::WorkspaceListData({{"workspaces", List{Dict{{"path", "/w"}}}}}),
  };
  for (const auto& r : samples) {
    auto again = r.type().validate(r.to_value());
    EXPECT_EQ(dump_json(again), dump_json(r)) << r.type().name;
  }
  // Adding or removing a record type means changing this count.
  EXPECT_EQ(murvel::wire_schema::all_record_types().size(), 34u);
}
