/*
 * Runs the Regex wrapper over small subjects and compares matches, spans, replacements and thrown
 * errors with fixed expectations. Most tests build a Regex from a pattern and optional Flags, call
 * match, search, fullmatch, find_all or sub, and read the result through str(), group() or spans.
 * Spans count bytes, not characters, and a group that took no part is nullopt, which differs from
 * a group that matched empty text. Bad patterns surface as regex::Error during construction, while
 * exhausted limits surface as regex::LimitError during a search.
 */
#include "murvel/core/regex.hpp"

#include <gtest/gtest.h>

namespace murvel {
namespace {

using regex::Flags;
using regex::Regex;
using Opt = std::optional<std::string>;

// The checkbox and the status mark are both optional, but the id must be uppercase W and T, each
// followed by at least one digit. A parenthesised note after the id must close before the final
// `**`, so `**W1-T1 (open**` fails as a whole.
const char* kWave =
    R"(^\s*-\s*(?:\[(?P<box>[ xX])\]\s*)?(?:✅\s*|❌\s*|⬜\s*)?\*\*(?P<id>W\d+-T\d+)(?:\s*\([^)]*\))?\*\*\s*(?P<desc>.*))";

TEST(Regex, WavePatternWithUnicodeDigitsAndSpaces) {
  struct Case {
    std::string line;
    bool matches;
    Opt box, id, desc;
  };
  const Case cases[] = {
      {"- [ ] **W1-T1** Do thing", true, " ", "W1-T1", "Do thing"},
      {"  - [x] ✅ **W12-T3 (backend)** Fix it", true, "x", "W12-T3", "Fix it"},
      {"- [X]❌**W2-T10**", true, "X", "W2-T10", ""},
      {"- ⬜ **W3-T4 (a)**   spaced ", true, std::nullopt, "W3-T4", "spaced "},
      {"- **W١-T٢** arabic digits", true, std::nullopt, "W١-T٢", "arabic digits"},
      {"\u3000-\u3000**W1-T1**\u00a0desc", true, std::nullopt, "W1-T1", "desc"},
      {"\t-\u2003[ ]\u2003**W7-T8** tab", true, " ", "W7-T8", "tab"},
      {"- **W1-T1** multi\nline", true, std::nullopt, "W1-T1", "multi"},
      {"- **W1-T** x", false, {}, {}, {}},
      {"* **W1-T1** x", false, {}, {}, {}},
      {"- [y] **W1-T1** x", false, {}, {}, {}},
      {"- **w1-t1** x", false, {}, {}, {}},
      {"- **W1-T1 (open** x", false, {}, {}, {}},
  };
  const Regex wave(kWave);
  for (const auto& c : cases) {
    // match() anchors at the start but need not reach the end: for "multi\nline" the dot stops at
    // the newline and desc is just "multi".
    auto m = wave.match(c.line);
    ASSERT_EQ(m.has_value(), c.matches) << c.line;
    if (!m) continue;
    EXPECT_EQ(m->group("box"), c.box) << c.line;
    EXPECT_EQ(m->group("id"), c.id) << c.line;
    EXPECT_EQ(m->group("desc"), c.desc) << c.line;
  }
}

TEST(Regex, GroupsSpansAndNames) {
  // Both spellings of a named group, `(?P<key>` and `(?<value>`, are used here; the last group has
  // no name and is reached by its number, 3.
  const Regex re(R"((?P<key>\w+)=(?<value>\d+)?(x)?)");
  auto m = re.search("  é_1=42;");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->str(), "é_1=42");
  EXPECT_EQ(m->group("key"), Opt("é_1"));
  EXPECT_EQ(m->group("value"), Opt("42"));
  EXPECT_EQ(m->groups[3], std::nullopt);
  // Two spaces put the start at 2; é takes two bytes and `_1=42` five, so the end is 2 + 7 = 9.
  EXPECT_EQ(m->spans[0], (std::pair<std::size_t, std::size_t>{2, 9}));  // byte offsets
  EXPECT_EQ(m->spans[3].first, std::string::npos);
  EXPECT_EQ(m->group("missing"), std::nullopt);
  auto empty_value = re.search("k=");
  ASSERT_TRUE(empty_value);
  EXPECT_EQ(empty_value->group("value"), std::nullopt);
}

TEST(Regex, MatchSearchFullmatch) {
  const Regex re("a|ab");
  EXPECT_EQ(re.match("ab")->str(), "a");
  EXPECT_EQ(re.fullmatch("ab")->str(), "ab");  // backtracks to the longer branch
  EXPECT_FALSE(re.fullmatch("abc"));
  EXPECT_FALSE(re.match("ca"));
  EXPECT_EQ(re.match("ca", 1)->str(), "a");
  EXPECT_EQ(re.search("xxab")->spans[0].first, 2u);
  // A start offset past the end, here 5 in a subject of 4 bytes, gives no match rather than an
  // error.
  EXPECT_FALSE(re.search("xxab", 5));

  // `^` is the real start, not the start offset.
  EXPECT_FALSE(Regex("^b").search("ab", 1));
  // `$` also matches before a final newline; \Z only at the very end.
  EXPECT_TRUE(Regex("b$").search("ab\n"));
  EXPECT_FALSE(Regex(R"(b\Z)").search("ab\n"));
  EXPECT_TRUE(Regex(R"(b\Z)").search("ab"));
  EXPECT_TRUE(Regex(R"(\\Z)").search("\\Z"));  // an escaped backslash is left alone
}

TEST(Regex, Flags) {
  Flags icase;
  icase.ignore_case = true;
  // Case folding must cover letters outside ASCII, since Ä has to match ä.
  EXPECT_TRUE(Regex("ÄB", icase).fullmatch("äb"));
  EXPECT_FALSE(Regex("ÄB").fullmatch("äb"));

  Flags multi;
  multi.multiline = true;
  EXPECT_EQ(Regex("^b", multi).search("a\nb")->str(), "b");
  EXPECT_FALSE(Regex("^b").search("a\nb"));

  Flags dotall;
  dotall.dotall = true;
  EXPECT_TRUE(Regex("a.b", dotall).fullmatch("a\nb"));
  EXPECT_FALSE(Regex("a.b").fullmatch("a\nb"));
  EXPECT_TRUE(Regex("a.b").fullmatch("a\rb"));  // only \n ends a line
}

TEST(Regex, FindAllAndSubFollowEmptyMatchRules) {
  auto spans = [](const std::vector<regex::Match>& ms) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (const auto& m : ms) out.push_back(m.spans[0]);
    return out;
  };
  using Spans = std::vector<std::pair<std::size_t, std::size_t>>;
  // The empty branch wins first at 0, then a non-empty match is tried from the same place and
  // gives 0 to 1, and the end yields one more empty match. A loop that stepped forward after each
  // empty match would lose the middle one.
  EXPECT_EQ(spans(Regex("|a").find_all("a")), (Spans{{0, 0}, {0, 1}, {1, 1}}));
  EXPECT_EQ(spans(Regex("a|(?=b)").find_all("ab")), (Spans{{0, 1}, {1, 1}}));
  EXPECT_EQ(Regex(R"(\b)").find_all("ab cd").size(), 4u);
  EXPECT_EQ(spans(Regex("é").find_all("éaé")), (Spans{{0, 2}, {3, 5}}));
  EXPECT_TRUE(Regex("z").find_all("abc").empty());

  // Empty matches before a, b and at the end each add a dash. The x is replaced by one dash, and
  // the empty match right after it adds another, hence the double dash before d.
  EXPECT_EQ(Regex("x*").sub("abxd", "-"), "-a-b--d-");
  // The third argument caps the replacements at two, so the last a stays.
  EXPECT_EQ(Regex("a").sub("aaa", "$1\\1", 2), "$1\\1$1\\1a");  // literal replacement
  EXPECT_EQ(Regex(R"((\d+))").sub("a1b22", [](const regex::Match& m) { return "<" + *m.groups[1] + ">"; }),
            "a<1>b<22>");
}

TEST(Regex, InvalidUtf8SubjectDoesNotThrow) {
  const Regex re("b+");
  const std::string subject = std::string("a\xff\xfe") + "bb";
  auto m = re.search(subject);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->str(), "bb");
  // The dot does not match a broken byte, so a full match over "a\xff" must fail quietly instead
  // of throwing.
  EXPECT_FALSE(Regex("^.+$").fullmatch("a\xff"));
}

TEST(Regex, CompileErrorsCarryTheMessage) {
  for (const char* bad : {"(", "a)", "[a", "(?P<x>a)(?P<x>b)", "*a", "a{2,1}"}) {
    try {
      Regex re(bad);
      ADD_FAILURE() << bad;
    } catch (const regex::Error& e) {
      EXPECT_NE(std::string(e.what()).find("at position"), std::string::npos) << e.what();
    }
  }
}

TEST(Regex, LimitsStopCatastrophicBacktracking) {
  Flags limited;
  limited.match_limit = 10000;
  limited.depth_limit = 1000;
  const Regex re("(a+)+$", limited);
  EXPECT_THROW(re.search(std::string(40, 'a') + "b"), regex::LimitError);
  // The same object must still work after a search that hit its limit.
  EXPECT_TRUE(re.search("aaa"));
}

TEST(Regex, MovesAndEscape) {
  Regex a("x+");
  Regex b(std::move(a));
  EXPECT_EQ(b.search("axxb")->str(), "xx");
  EXPECT_EQ(b.pattern(), "x+");
  // The moved-from object is given a new value before it is searched again.
  a = std::move(b);
  EXPECT_TRUE(a.search("x"));

  EXPECT_EQ(regex::escape("a.b-c d#é"), "a\\.b\\-c\\ d\\#é");
  const std::string text = "1+1=2? (yes) [ok] {x} ^$|*\\ & ~ # \t";
  // Escaping must round-trip: whatever the text holds, the escaped pattern matches exactly that
  // text, including blanks and `#`.
  EXPECT_TRUE(Regex(regex::escape(text)).fullmatch(text));
}

}  // namespace
}  // namespace murvel
