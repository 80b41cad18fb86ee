// Searches bounded by a total time limit try start positions window by window;
// they must find exactly what an unbounded search finds.
#include <gtest/gtest.h>

#include <string>

#include "murvel/core/regex.hpp"

using murvel::regex::Flags;
using murvel::regex::Regex;

namespace {

Flags bounded(bool multiline = false) {
  Flags f;
  f.multiline = multiline;
  f.match_limit = 1'000'000;  // 32-byte windows
  f.time_limit = 10;
  return f;
}

}  // namespace

TEST(RegexTimeLimit, FindsWhatAnUnboundedSearchFinds) {
  std::string accents;
  for (int i = 0; i < 1000; ++i) accents += "é";
  struct Case {
    std::string pattern, subject;
    bool multiline;
  };
  for (const Case& c : {
           Case{"needle", accents + "needle", false},
           Case{"^b", std::string(2000, 'a') + "\nb", true},
           Case{"x{50}", std::string(30, '-') + std::string(100, 'x'), false},
           Case{"é{3}n", accents + "n", false},
           Case{"$", "abc", false},
           Case{"zzz", std::string(500, 'a'), false},
       }) {
    Flags plain;
    plain.multiline = c.multiline;
    auto want = Regex(c.pattern, plain).search(c.subject);
    auto got = Regex(c.pattern, bounded(c.multiline)).search(c.subject);
    ASSERT_EQ(got.has_value(), want.has_value()) << c.pattern;
    if (want) {
      EXPECT_EQ(got->spans[0], want->spans[0]) << c.pattern;
    }
  }
  Regex words("\\w+", bounded());
  EXPECT_EQ(words.find_all(accents + " ab cd").size(), 3u);
  EXPECT_EQ(words.sub("ab cd", "_"), "_ _");
}

// Time on the clock, or the processor time the search itself uses.
TEST(RegexTimeLimit, GivesUpOnceTheTimeIsSpent) {
  std::string subject;
  for (int i = 0; i < 20000; ++i) subject += "word" + std::to_string(i) + " other text here\n";
  for (const murvel::regex::Time kind : {murvel::regex::Time::Clock, murvel::regex::Time::Processor}) {
    Flags f = bounded();
    f.match_limit = 200'000;
    f.time_limit = 0.2;
    f.time_kind = kind;
    EXPECT_THROW(Regex("(\\w+)(?s:.){0,3000}\\1\\1\\1[QZ]", f).search(subject), murvel::regex::LimitError);
  }
}
