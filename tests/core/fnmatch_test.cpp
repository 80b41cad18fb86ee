/*
 * Pins down the wildcard matching rules through the one-shot function and the compiled Pattern,
 * which one test reuses for several names. Tables give a name, a pattern and the expected result,
 * and a separate table checks the fixed text that a pattern exposes at its two ends.
 */
#include "murvel/core/fnmatch.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace murvel {
namespace {

TEST(Fnmatch, MatchTable) {
  struct Case {
    const char* name;
    const char* pattern;
    bool match;
  };
  // Bracket rows turn on where a set closes. A "]" placed first is a member, so "[]]]" is the set
  // of "]" followed by a plain "]": it matches "]]" but not "a]". By the same rule "[!]" never
  // closes and matches only its own three characters. A reversed range such as "[c-a]" is empty,
  // so its negation accepts "x".
  for (const Case& c : std::vector<Case>{
           // stars cross "/" and match the empty run
           {"src/a/b.ts", "*.ts", true},
           {"src/a/b.ts", "src/*.ts", true},
           {"src/x.ts", "src/*.ts", true},
           {"docs/readme.md", "*.md", true},
           {"x.ts", "x.ts", true},
           {"src/a/b.ts", "src/*", true},
           {"src/", "src/*", true},
           {"src/a/b.ts", "*a*b*", true},
           {"abc", "a**c", true},
           {"", "*", true},
           {"", "", true},
           {"a", "", false},
           {"ab", "a*b*c", false},
           {"aaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*b", true},
           // case-sensitive, whole name
           {"x.ts", "*.TS", false},
           {"x.tsx", "*.ts", false},
           {"lib/src/x.ts", "src/*.ts", false},
           // one character is one code point
           {"é", "?", true},
           {"éa", "?a", true},
           {"é", "??", false},
           {"café.py", "caf?.py", true},
           {"a/b", "a?b", true},
           // sets and ranges
           {"b", "[a-c]", true},
           {"d", "[a-c]", false},
           {"-", "[a-]", true},
           {"-", "[-a]", true},
           {"b", "[c-a]", false},
           {"x", "[!c-a]", true},
           {"app.ts", "[!t]*.ts", true},
           {"test.ts", "[!t]*.ts", false},
           {"]", "[]]", true},
           {"a]", "[]]]", false},
           {"]]", "[]]]", true},
           {"x", "[!]]", true},
           {"]", "[!]]", false},
           {"^", "[^a]", true},
           {"b", "[^a]", false},
           {"é", "[à-ê]", true},
           {"!", "[!]", false},
           {"[!]", "[!]", true},
           // an unclosed bracket and a backslash stand for themselves
           {"[x", "[x", true},
           {"a[", "a[", true},
           {"a\\b", "a\\b", true},
           {"a*b", "a\\*b", false},
           {"a\\xb", "a\\*b", true},
       }) {
    EXPECT_EQ(fnmatch::fnmatch(c.name, c.pattern), c.match) << c.name << " ~ " << c.pattern;
  }
}

TEST(Fnmatch, LiteralEnds) {
  struct Case {
    const char* pattern;
    const char* prefix;
    const char* suffix;
    bool literal;
  };
  for (const Case& c : std::vector<Case>{
           {"src/*.ts", "src/", ".ts", false},
           {"*.py", "", ".py", false},
           {"src/*", "src/", "", false},
           {"a[b", "a[b", "a[b", true},
           {"a?b", "a", "b", false},
           {"", "", "", true},
       }) {
    fnmatch::Pattern p(c.pattern);
    EXPECT_EQ(p.literal_prefix(), c.prefix) << c.pattern;
    EXPECT_EQ(p.literal_suffix(), c.suffix) << c.pattern;
    EXPECT_EQ(p.is_literal(), c.literal) << c.pattern;
  }
}

TEST(Fnmatch, CompiledPatternMatchesManyNames) {
  fnmatch::Pattern p("docs/*.md");
  EXPECT_TRUE(p.match("docs/a.md"));
  EXPECT_TRUE(p.match("docs/sub/b.md"));  // the star crosses slashes
  EXPECT_FALSE(p.match("a.md"));
  // Two stars mean no more than one, and the slash after them must be present in the name, so a
  // top-level "a.md" fails.
  EXPECT_FALSE(fnmatch::fnmatch("a.md", "**/*.md"));
  EXPECT_TRUE(fnmatch::fnmatch(".hidden", "*"));  // a leading dot is not special
  EXPECT_TRUE(fnmatch::fnmatch("ümlaut.txt", "?mlaut.*"));
}

}  // namespace
}  // namespace murvel
