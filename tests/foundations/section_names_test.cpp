/*
 * Checks that the record sections are the full section list without its data model entry, with
 * both sizes and the end positions pinned.
 */
#include "murvel/foundations/section_names.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace sn = murvel::section_names;

TEST(SectionNames, RecordSectionsAreAllButTheDataModelInOrder) {
  EXPECT_EQ(sn::ALL_STATE_SECTIONS.size(), 7u);
  EXPECT_EQ(sn::RECORD_SECTIONS.size(), 6u);
  const auto& all = sn::ALL_STATE_SECTIONS;
  EXPECT_NE(std::find(all.begin(), all.end(), "data_model"), all.end());
  EXPECT_EQ(std::find(sn::RECORD_SECTIONS.begin(), sn::RECORD_SECTIONS.end(), "data_model"), sn::RECORD_SECTIONS.end());
  // Same relative order: the record sections are a subsequence of all sections.
  auto it = all.begin();
  for (auto name : sn::RECORD_SECTIONS) {
    // Each search resumes at the previous match, so a name out of order runs to the end and fails.
    it = std::find(it, all.end(), name);
    ASSERT_NE(it, all.end()) << name;
  }
  EXPECT_EQ(all[0], "architecture");
  EXPECT_EQ(all[6], "external_services");
}
