// The example attestation: what `murvel attest --example` prints passes the
// gate's field validation with warnings only, and the shell readers find
// its keys on their own lines.
#include <gtest/gtest.h>

#include <string>

#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/hooks/scripts.hpp"

namespace murvel::scripts {
namespace {

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

TEST(ExampleAttestation, ValidatesWithWarningsOnlyAndKeepsTheLineRules) {
  std::string example = murvel::scripts::example_attestation();
  EXPECT_TRUE(murvel::text::starts_with(example, "---\n"));
  EXPECT_TRUE(murvel::text::ends_with(example, "\n---\n"));
  Value doc = murvel::yaml::load(murvel::repository::strip_yaml_delimiters(example));
  murvel::repository::FieldReport report = murvel::repository::validate_attestation_fields(doc);
  EXPECT_TRUE(report.errors.empty());
  bool placeholder_warned = false;
  for (const auto& w : report.warnings) placeholder_warned |= contains(w, "task_type should be one of");
  EXPECT_TRUE(placeholder_warned);
  // The shell readers take the first line naming each key: it must be the key.
  for (const char* key : {"diff_hash:", "timestamp:"}) {
    for (const std::string& line : murvel::text::splitlines(example)) {
      if (!contains(line, key)) continue;
      EXPECT_FALSE(murvel::text::starts_with(murvel::text::strip(line), "#")) << line;
      break;
    }
  }
  for (const std::string& line : murvel::text::splitlines(example)) EXPECT_FALSE(contains(line, "agent:")) << line;
}

}  // namespace
}  // namespace murvel::scripts
