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
  for (const Case& c : std::vector<Case>{
           {"src/a/b.ts", "src/*.ts", true},     {"src/x.ts", "src/*.ts", true},
           {"lib/src/x.ts", "src/*.ts", false},  {"docs/readme.md", "*.md", true},
           {"x.ts", "*.TS", false},              {"app.ts", "[!t]*.ts", true},
           {"test.ts", "[!t]*.ts", false},       {"a]", "[]]]", false},
           {"]", "[]]", true},                   {"[x", "[x", true},
           {"b", "[a-c]", true},                 {"-", "[a-]", true},
           {"b", "[c-a]", false},                {"x", "[!c-a]", true},
           {"é", "?", true},                     {"a/b", "a?b", true},
           {"abc", "a**c", true},                {"", "*", true},
           {"a", "", false},                     {"x.ts", "x.ts", true},
       }) {
    EXPECT_EQ(fnmatch::fnmatch(c.name, c.pattern), c.match) << c.name << " ~ " << c.pattern;
  }
}

TEST(Fnmatch, CompiledPatternMatchesManyNames) {
  fnmatch::Pattern p("docs/*.md");
  EXPECT_TRUE(p.match("docs/a.md"));
  EXPECT_TRUE(p.match("docs/sub/b.md"));  // the star crosses slashes
  EXPECT_FALSE(p.match("a.md"));
  EXPECT_FALSE(fnmatch::fnmatch("a.md", "**/*.md"));
  EXPECT_TRUE(fnmatch::fnmatch(".hidden", "*"));  // a leading dot is not special
  EXPECT_TRUE(fnmatch::fnmatch("ümlaut.txt", "?mlaut.*"));
}

}  // namespace
}  // namespace murvel
