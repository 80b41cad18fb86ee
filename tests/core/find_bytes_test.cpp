#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "murvel/core/text.hpp"

namespace murvel {
namespace {

// The vector search must find what string_view::find finds at every length
// and start, including a needle that straddles a vector's end or ends the
// text, and near-misses that share the needle's first, second and last bytes.
TEST(TextFindBytes, AgreesWithTheStandardSearch) {
  for (std::string_view needle : {"\"ref\"", "\"milestone\"", "\\u", "ab", "x", "a-z-a"}) {
    for (std::size_t len = 0; len < 140; ++len) {
      std::string s(len, '.');
      for (std::size_t i = 0; i < len; i += 7) s[i] = needle[0];
      for (std::size_t i = 3; i < len; i += 11) s[i] = 'a';
      if (len >= needle.size()) s.replace(len - needle.size(), needle.size(), needle);
      if (len >= 2 * needle.size() + 40) s.replace(37, needle.size(), needle);
      for (std::size_t from = 0; from <= len + 1; ++from) {
        const std::size_t want = from > len ? std::string_view::npos : std::string_view(s).find(needle, from);
        ASSERT_EQ(text::find_bytes(s, from, needle), want) << needle << " len " << len << " from " << from;
      }
    }
  }
}

}  // namespace
}  // namespace murvel
