/*
 * Checks how guidance documents are read, combined and shown. A text is split into front matter
 * and body, the cached system and project folders are folded into one list keyed by contextType,
 * and that list is laid over the user's personal documents. The first two tests call these steps
 * directly. The last runs `murvel docs show` over a repository and a home folder, including the
 * separate --project path that reads .murvel/docs.
 */
#include "murvel/commands/docs.hpp"

#include <gtest/gtest.h>

#include "murvel/core/json.hpp"
#include "murvel/foundations/paths.hpp"
#include "support/testing.hpp"

namespace murvel {
namespace {

TEST(Docs, FrontMatterTable) {
  struct Case {
    const char* text;
    const char* meta;  // JSON
    const char* body;
  };
  // The closing marker is found even in the middle of a line, so `name: a---b` ends the header
  // after a and leaves b as the body. A body after a valid header is stripped, while text with no
  // header keeps its newline. If the header is broken YAML or not a mapping, the metadata is empty
  // and the whole text, markers included, is the body.
  for (const Case& c : std::vector<Case>{
           {"plain text\n", "{}", "plain text\n"},
           {"---\nname: Style\ndescription: How we write\n---\n\nBody line\n",
            R"({"name": "Style", "description": "How we write"})", "Body line"},
           {"---\n---\n  rest  \n", "{}", "rest"},
           {"---\nname: a---b\n", R"({"name": "a"})", "b"},
           {"---\nname: x\ndescription: a---rest of it\n", R"({"name": "x", "description": "a"})", "rest of it"},
           {"---\nname: [unclosed\n---\nbody", "{}", "---\nname: [unclosed\n---\nbody"},
           {"---\n- a list\n---\nbody", "{}", "---\n- a list\n---\nbody"},
       }) {
    auto [meta, body] = commands::docs::detail::parse_doc_md(c.text);
    EXPECT_EQ(json::compact(Value(meta)), json::compact(json::parse(c.meta))) << c.text;
    EXPECT_EQ(body, c.body) << c.text;
  }
}

TEST(Docs, CacheReadAndMerge) {
  testing::TempDir root;
  const stdfs::path dir = paths::guidance_dir(root.path());
  testing::write_file(dir / "system/b.md", "system bee");
  testing::write_file(dir / "project/b.md", "---\nname: Bee\n---\nbee body");
  testing::write_file(dir / "project/a.md", "no front matter\n");
  // Neither this file nor the one in the subfolder reaches the list, which takes .md files lying
  // directly in the folder.
  testing::write_file(dir / "project/skip.txt", "x");
  testing::write_file(dir / "project/sub/c.md", "x");
  Value cached = commands::docs::detail::read_synced_docs(root.path());
  ASSERT_TRUE(cached.is_list());
  // The project's doc replaces the system doc of its slug, in place.
  EXPECT_EQ(json::compact(cached),
            R"([{"contextType":"doc:b","content":"bee body","metadata":{"name":"Bee","description":""}},)"
            R"({"contextType":"doc:a","content":"no front matter\n","metadata":{"name":"a","description":""}}])");
  testing::TempDir empty;
  // The folder exists but holds no .md file, and the result is none, not an empty list.
  testing::write_file(paths::guidance_dir(empty.path()) / "project/x.txt", "");
  EXPECT_TRUE(commands::docs::detail::read_synced_docs(empty.path()).is_none());

  // doc:p has no counterpart in the cache and stays where it is, and doc:a, missing from the
  // personal list, goes to the end.
  List personal = {Dict{{"contextType", "doc:b"}, {"content", "mine"}}, Dict{{"contextType", "doc:p"}}};
  List merged = commands::docs::merge_docs(personal, cached.as_list());
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(*merged[0].get("content"), Value("bee body"));  // the repository's wins, in place
  EXPECT_EQ(*merged[1].get("contextType"), Value("doc:p"));
  EXPECT_EQ(*merged[2].get("contextType"), Value("doc:a"));
}

TEST(Docs, Command) {
  testing::GitRepo repo;
  repo.write(".murvel/guidance/project/style.md", "---\nname: Style [x]\ndescription: d\n---\nUse tabs.\n");
  repo.write(".murvel/docs/architecture.md", "# Arch\n");
  testing::write_file(repo.home() / ".murvel/user/docs/style.md", "personal style");
  testing::write_file(repo.home() / ".murvel/user/docs/notes.md", "my notes");
  testing::RunOptions o;
  o.cwd = repo.root();
  auto r = testing::run_murvel({"docs", "show", "style"}, o);
  EXPECT_EQ(r.out, "Use tabs.\n");
  // The lookup accepts the front matter name as well as the slug. The home folder has a style
  // document too, and the repository's copy is the one returned.
  r = testing::run_murvel({"docs", "show", "Style [x]", "--json"}, o);
  EXPECT_EQ(
      r.out,
      R"({"items": [{"contextType": "doc:style", "content": "Use tabs.", "metadata": {"name": "Style [x]", "description": "d"}}]})"
      "\n");
  r = testing::run_murvel({"docs", "show", "missing"}, o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Doc not found: missing"), std::string::npos) << r.err;
  r = testing::run_murvel({"docs", "show"}, o);
  EXPECT_NE(r.out.find("Style [x] (style)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("notes (notes)"), std::string::npos) << r.out;

  r = testing::run_murvel({"docs", "show", "architecture", "--project"}, o);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("--project currently requires --json."), std::string::npos);
  r = testing::run_murvel({"docs", "show", "--project", "--json"}, o);
  EXPECT_NE(r.err.find("--project requires NAME."), std::string::npos);
  r = testing::run_murvel({"docs", "show", "architecture", "--project", "--json"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Value env = json::parse(r.out);
  EXPECT_EQ(*env.get("data")->get("content"), Value("# Arch\n"));
  EXPECT_TRUE(env.get("data")->get("reason")->is_none());
  for (const char* name : {"../docs/architecture", "a/b", ".."}) {
    r = testing::run_murvel({"docs", "show", name, "--project", "--json"}, o);
    EXPECT_EQ(r.out, std::string(R"({"v":1,"data":{"available":false,"name":")") + name +
                         R"(","content":null,"updated_at":null,"reason":"no_project"}})"
                         "\n");
  }
}

}  // namespace
}  // namespace murvel
