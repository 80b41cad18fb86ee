#include "murvel/core/gitignore.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace murvel {
namespace {

using Lines = std::vector<std::string>;

TEST(Gitignore, VerdictTable) {
  struct Case {
    Lines lines;
    const char* path;
    bool ignored;
  };
  const std::vector<Case> cases = {
      // Unanchored names match at any depth, as a file or a directory with its contents.
      {{"gen"}, "gen", true},
      {{"gen"}, "gen/a.txt", true},
      {{"gen"}, "src/gen/a.txt", true},
      {{"gen"}, "generated", false},
      // A trailing slash: only what lies below, never the directory's own path.
      {{"gen/"}, "gen", false},
      {{"gen/"}, "gen/a.txt", true},
      {{"gen/"}, "src/gen/x", true},
      // A leading or inner slash anchors at the root.
      {{"/gen"}, "gen/a", true},
      {{"/gen"}, "src/gen", false},
      {{"doc/*.md"}, "doc/a.md", true},
      {{"doc/*.md"}, "doc/sub/a.md", false},
      {{"doc/*.md"}, "x/doc/a.md", false},
      // Globs stay within one segment; "**" spans them.
      {{"*.log"}, "a/b/c.log", true},
      {{"a?c"}, "a/c", false},
      {{"a/**/b"}, "a/b", true},
      {{"a/**/b"}, "a/x/y/b", true},
      {{"**/foo"}, "x/foo", true},
      {{"**/foo"}, "foo", true},
      {{"**/"}, "top.txt", false},
      {{"**/"}, "dir/file", true},
      {{"**"}, "anything/at/all", true},
      {{"a/**"}, "a", false},
      {{"a/**"}, "a/b", true},
      {{"[!a]*.c"}, "b.c", true},
      {{"[!a]*.c"}, "a.c", false},
      {{"[^a]*.c"}, "a.c", false},
      {{"[a-c].txt"}, "b.txt", true},
      {{"[unclosed"}, "[unclosed", true},
      // The last matching pattern decides; "!" brings a path back.
      {{"*.log", "!keep.log"}, "keep.log", false},
      {{"*.log", "!keep.log"}, "other.log", true},
      {{"!keep.log", "*.log"}, "keep.log", true},
      {{"build/", "!build/keep.txt"}, "build/keep.txt", false},
      // Comments, blanks, escapes and white space.
      {{"# comment", "", "   "}, "# comment", false},
      {{"\\#name"}, "#name", true},
      {{"\\!bang"}, "!bang", true},
      {{"  spaced.txt  "}, "spaced.txt", true},
      {{"trail\\ "}, "trail ", true},
      {{"a\\*b"}, "a*b", true},
      {{"a\\*b"}, "axb", false},
      {{"/"}, "x", false},
      {{"Gen"}, "gen", false},
      // Paths come in with a leading "/" or "./" at times.
      {{"x.txt"}, "./x.txt", true},
      {{"x.txt"}, "/x.txt", true},
      {{}, "x", false},
  };
  for (const auto& c : cases) {
    gitignore::Matcher m(c.lines);
    std::string shown;
    for (const auto& l : c.lines) shown += "[" + l + "]";
    EXPECT_EQ(m.ignored(c.path), c.ignored) << shown << " on " << c.path;
  }
}

TEST(Gitignore, InvalidLinesAreSkippedAndTheOthersHold) {
  // As git does: "!" alone and a trailing lone backslash are no patterns.
  for (const std::string line : {"!", "x\\"}) EXPECT_THROW(gitignore::translate(line), gitignore::PatternError) << line;
  gitignore::Matcher m(Lines{".env", "!", "x\\", "build/"});
  EXPECT_TRUE(m.ignored(".env"));
  EXPECT_TRUE(m.ignored("build/out.o"));
  EXPECT_FALSE(m.ignored("x"));
  EXPECT_FALSE(m.ignored("src/main.cpp"));
}

}  // namespace
}  // namespace murvel
