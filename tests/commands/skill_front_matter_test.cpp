// A personal skill's detail view shows its front matter as the text it is.
#include <gtest/gtest.h>

#include <algorithm>

#include "murvel/core/text.hpp"
#include "support/testing.hpp"

namespace murvel {
namespace {

using testing::GitRepo;
using testing::run_murvel;

TEST(SkillFrontMatter, DetailViewShowsTheFrontMatterLinesAsText) {
  GitRepo repo;
  testing::write_file(repo.home() / ".murvel/user/skills/mine/SKILL.md",
                      "---\nname: Mine\ncategory: qa\n---\n# Body\n\ntext here\n");
  auto r = run_murvel({"skills", "show", "mine", "--local"}, {.cwd = repo.root(), .env = {{"COLUMNS", "80"}}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The panel's inner lines, without the border.
  std::vector<std::string> shown;
  for (const std::string& line : text::splitlines(r.out))
    if (text::starts_with(line, "\u2502")) shown.push_back(text::strip(line.substr(3, line.size() - 6)));
  const std::vector<std::string> front = {"---", "name: Mine", "category: qa", "---"};
  EXPECT_NE(std::search(shown.begin(), shown.end(), front.begin(), front.end()), shown.end()) << r.out;
  // No rule drawn for a delimiter.
  for (const std::string& line : shown) EXPECT_EQ(line.find("\u2500\u2500\u2500"), std::string::npos) << r.out;
  EXPECT_NE(std::find(shown.begin(), shown.end(), "Body"), shown.end()) << r.out;
  EXPECT_NE(std::find(shown.begin(), shown.end(), "text here"), shown.end()) << r.out;
}

}  // namespace
}  // namespace murvel
