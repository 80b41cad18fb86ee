// `context import-personal` carries every field of a personal rule, in the
// spelling the personal store writes it, into the upload body.
#include <gtest/gtest.h>

#include "murvel/core/json.hpp"
#include "support/fake_cloud.hpp"
#include "support/testing.hpp"

namespace murvel {
namespace {

using testing::FakeCloud;
using testing::GitRepo;
using testing::run_murvel;
using testing::write_file;

const std::string kImportTeam = "/api/agent/teams/personal/";

TEST(PersonalImportFields, EveryStoredRuleFieldReachesTheBody) {
  GitRepo repo;
  FakeCloud cloud;
  cloud.set_resource("GET " + kImportTeam + "rules", Dict{{"rules", List{}}});
  cloud.set_resource("GET " + kImportTeam + "memories", Dict{{"memories", List{}}, {"facets", Dict{}}});
  cloud.set_resource("GET " + kImportTeam + "skills", List{});
  for (const char* kind : {"rules", "memories", "skills"}) cloud.set_resource("POST " + kImportTeam + kind, Dict{});

  // Written by the binary users get: the process rule with its pattern and phase.
  auto local = cloud.run_options(repo.root(), std::nullopt);
  auto r = run_murvel({"rules", "add", "-t", "process", "-n", "Ask reset", "-d", "d", "--command-pattern",
                       "git reset --hard", "--enforcement", "ask", "--applies-at", "pre_tool_use", "--local"},
                      local);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The fields the add command has no option for, stored by hand in the same
  // spelling; an empty list is copied too, a null is not.
  const auto rules_file = repo.home() / ".murvel/user/rules.yaml";
  std::string stored = testing::read_file(rules_file);
  stored +=
      "constraints:\n  size:\n    name: Size\n    description: small\n    status: active\n"
      "    applicable_file_patterns: ['*.py']\n    check_type: max_lines\n    rationale: null\n"
      "    command_pattern: ''\n";
  write_file(rules_file, stored);

  r = run_murvel({"context", "import-personal", "--json"}, cloud.run_options(repo.root(), "sk-ctx"));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::vector<std::string> bodies;
  for (const auto& s : cloud.requests_for(kImportTeam + "rules"))
    if (s.method == "POST") bodies.push_back(json::compact(json::parse(s.body)));
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0],
            "{\"ruleType\":\"process\",\"name\":\"Ask reset\",\"description\":\"d\",\"status\":\"active\","
            "\"commandPattern\":\"git reset --hard\",\"enforcement\":\"ask\",\"appliesAt\":[\"pre_tool_use\"]}");
  EXPECT_EQ(bodies[1],
            "{\"ruleType\":\"constraint\",\"name\":\"Size\",\"description\":\"small\",\"status\":\"active\","
            "\"commandPattern\":\"\",\"applicableFilePatterns\":[\"*.py\"],\"checkType\":\"max_lines\"}");
}

}  // namespace
}  // namespace murvel
