/*
 * Checks that cached analysis fragments and data flows become one diagram document with the same
 * fields, even where the cache is absent or holds values of the wrong type. The first test hands
 * parsed JSON straight to diagram_data. The second runs `murvel diagram show` in a repository
 * whose two YAML files supply the same inputs, so it also covers loading, argument checks and the
 * outer v/data envelope.
 */
#include "murvel/commands/diagram.hpp"

#include <gtest/gtest.h>

#include "murvel/core/json.hpp"
#include "support/testing.hpp"

namespace murvel {
namespace {

Value J(const char* text) { return json::parse(text); }

TEST(DiagramData, BuiltFromCacheFragments) {
  struct Case {
    const char* what;
    const char* mode;
    const char* diagram;  // "null": no cache
    const char* flows;
    const char* want;
  };
  // A name of 3 becomes null, a position with x but no y becomes null as a whole, and the
  // connection 7 and the element [1] are dropped. In the data-flow row the step API finds api
  // through data_flow_element_index, while DB has no entry there, so its element is null and just
  // the raw name remains. The flags 1 and "yes" both count as true.
  const std::vector<Case> cases = {
      {"no cache", "architecture", "null", "null",
       R"({"available": false, "mode": "architecture", "geometry_available": false, "elements": [], "connections": [],
           "flows": [], "reason": "no_analysis"})"},
      {"no geometry flag", "architecture",
       R"({"elements": {"api": {"name": 3, "position": {"x": 1}}}, "connections": [{"source": "a"}, 7]})", "null",
       R"({"available": true, "mode": "architecture", "geometry_available": false,
           "elements": [{"slug": "api", "name": null, "type": null, "position": null, "dimensions": null, "parent": null, "is_boundary": false}],
           "connections": [{"source": "a", "target": "", "type": "", "protocol": null}], "flows": [], "reason": "geometry_unavailable"})"},
      {"geometry and flows", "data-flow",
       R"({"metadata": {"geometry_available": 1}, "data_flow_element_index": {"API": "api"},
           "elements": {"api": {"name": "API", "type": "service", "position": {"x": 1, "y": 2.5, "z": 9},
                                "dimensions": {"width": 10, "height": 4}, "parent": "core", "is_boundary": "yes"},
                        "bad": [1]},
           "connections": null})",
       R"({"checkout": {"steps": [{"element": "API", "description": "calls"}, {"element": "DB"}, "x"]}, "odd": 3})",
       R"({"available": true, "mode": "data-flow", "geometry_available": true,
           "elements": [{"slug": "api", "name": "API", "type": "service", "position": {"x": 1.0, "y": 2.5},
                         "dimensions": {"width": 10.0, "height": 4.0}, "parent": "core", "is_boundary": true}],
           "connections": [],
           "flows": [{"name": "checkout", "steps": [{"element": "api", "raw_element": "API", "description": "calls"},
                                                    {"element": null, "raw_element": "DB", "description": null}]}],
           "reason": null})"},
      {"architecture ignores flows", "architecture", R"({"metadata": {"geometry_available": true}})",
       R"({"checkout": {"steps": []}})",
       R"({"available": true, "mode": "architecture", "geometry_available": true, "elements": [], "connections": [],
           "flows": [], "reason": null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Value got = commands::diagram::diagram_data(c.mode, J(c.diagram), J(c.flows));
    // Printing both sides with the same function makes the line breaks and padding of the expected
    // text irrelevant.
    EXPECT_EQ(json::compact(got), json::compact(J(c.want)));
  }
}

TEST(DiagramCommand, JsonRequiredAndEnvelope) {
  testing::TempDir outside;
  testing::RunOptions o;
  o.cwd = outside.path();
  auto r = testing::run_murvel({"diagram", "show", "architecture"}, o);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("Error: murvel diagram show currently requires --json."), std::string::npos) << r.err;
  // --json is present this time, so the 2 cannot come from the check above.
  r = testing::run_murvel({"diagram", "show", "ARCHITECTURE", "--json"}, o);
  EXPECT_EQ(r.exit_code, 2);

  testing::GitRepo repo;
  repo.write(".murvel/.platform/murveldiagram.yaml",
             "metadata:\n  geometry_available: true\nelements:\n  api:\n    name: API\n");
  // The diagram file above has no data_flow_element_index, so step x cannot be resolved: its
  // element comes out null and x survives as raw_element.
  repo.write(".murvel/.platform/murvelstate.yaml", "data_flows:\n  f:\n    steps:\n    - element: x\n");
  o.cwd = repo.root();
  r = testing::run_murvel({"diagram", "show", "data-flow", "--json"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Compared as exact text, closing newline included, so a renamed or reordered field fails here.
  EXPECT_EQ(r.out,
            "{\"v\":1,\"data\":{\"available\":true,\"mode\":\"data-flow\",\"geometry_available\":true,\"elements\":[{"
            "\"slug\":\"api\",\"name\":\"API\",\"type\":null,\"position\":null,\"dimensions\":null,\"parent\":null,"
            "\"is_boundary\":false}],\"connections\":[],\"flows\":[{\"name\":\"f\",\"steps\":[{\"element\":null,"
            "\"raw_element\":\"x\",\"description\":null}]}],\"reason\":null}}\n");
}

}  // namespace
}  // namespace murvel
