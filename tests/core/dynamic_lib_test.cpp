#include "murvel/core/dynamic_lib.hpp"

#include <gtest/gtest.h>

#include <cstddef>

namespace murvel {
namespace {

TEST(DynamicLib, OpensBindsAndRefuses) {
  EXPECT_EQ(dynamic_lib::open("libmurvel-no-such-library.so.1"), nullptr);
  void* libc = dynamic_lib::open("libc.so.6");
  ASSERT_NE(libc, nullptr);
  std::size_t (*length)(const char*) = nullptr;
  ASSERT_TRUE(dynamic_lib::bind(libc, "strlen", length));
  EXPECT_EQ(length("four"), 4u);
  // A missing function leaves the slot as it was.
  auto* before = length;
  EXPECT_FALSE(dynamic_lib::bind(libc, "murvel_no_such_function", length));
  EXPECT_EQ(length, before);
}

}  // namespace
}  // namespace murvel
