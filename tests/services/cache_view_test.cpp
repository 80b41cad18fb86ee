#include "murvel/services/cache_view.hpp"

#include <gtest/gtest.h>

#include "murvel/foundations/paths.hpp"
#include "support/testing.hpp"

using murvel::testing::TempDir;
using murvel::testing::write_file;

namespace {

TEST(LoadCache, EachFileAMappingOrNone) {
  TempDir dir;
  murvel::cache_view::CacheData empty = murvel::cache_view::load_cache(dir.path());
  EXPECT_TRUE(empty.state.is_none());
  EXPECT_TRUE(empty.map_data.is_none());
  EXPECT_TRUE(empty.rules_data.is_none());

  write_file(murvel::paths::resolve(dir.path(), "murvelstate.yaml"), "architecture: {a: {}}\n");
  write_file(murvel::paths::resolve(dir.path(), "murvelmap.yaml"), "- not\n- a mapping\n");
  write_file(murvel::paths::resolve(dir.path(), "murvelrules.yaml"), "checks: {a: [\n");
  murvel::cache_view::CacheData got = murvel::cache_view::load_cache(dir.path());
  ASSERT_TRUE(got.state.is_dict());
  EXPECT_TRUE(got.state.as_dict().contains("architecture"));
  EXPECT_TRUE(got.map_data.is_none());
  EXPECT_TRUE(got.rules_data.is_none());
}

}  // namespace
