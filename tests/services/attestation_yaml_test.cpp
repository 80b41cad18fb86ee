// The attestation writer's YAML: the values read by line stay on one line,
// the rest keeps the usual folded layout, and the text loads back the same.
#include "murvel/services/attestation.hpp"

#include <gtest/gtest.h>

#include "murvel/core/yaml.hpp"
#include "support/testing.hpp"

namespace murvel::attestation {
namespace {

TEST(AttestationYaml, LineReadValuesAreNeverFolded) {
  std::string words;
  for (int i = 0; i < 30; ++i) words += " word";
  Dict data;
  for (const char* key : {"staged_diff_hash", "diff_hash", "timestamp", "agent_model", "agent", "summary"})
    data.set(key, Value(std::string(key) + words));
  data.set("process", Value(Dict{{"note", Value("process" + words)}}));
  const std::string body = attestation_yaml(Value(data));
  for (const char* key : {"staged_diff_hash", "diff_hash", "timestamp", "agent_model", "agent"})
    EXPECT_NE(("\n" + body).find(std::string("\n") + key + ": " + key + words + "\n"), std::string::npos) << key << "\n"
                                                                                                          << body;
  EXPECT_EQ(body.find("summary: summary" + words + "\n"), std::string::npos) << body;  // folded as ever
  EXPECT_EQ(body.rfind("staged_diff_hash: ", 0), 0u) << body;
  EXPECT_EQ(testing::typed(yaml::load(body)), testing::typed(Value(data)));
  // The layout of everything else is the whole mapping's.
  Dict rest{{"summary", data.get_or_none("summary")}, {"process", data.get_or_none("process")}};
  yaml::DumpOptions ordered;
  ordered.sort_keys = false;
  EXPECT_EQ(attestation_yaml(Value(rest)), yaml::dump(Value(rest), ordered));
}

}  // namespace
}  // namespace murvel::attestation
