// The skills commands: record parsing and mapping as tables, the commands
// through the built binary against the personal store and the fake cloud.
#include "murvel/commands/skills.hpp"

#include <gtest/gtest.h>

#include "murvel/core/json.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/services/skill_service.hpp"
#include "support/fake_cloud.hpp"
#include "support/testing.hpp"

namespace murvel::commands::skills {
namespace {

namespace stdfs = std::filesystem;
using testing::FakeCloud;
using testing::GitRepo;
using testing::run_murvel;
using testing::RunOptions;
using testing::TempDir;
using testing::write_file;

// Front matter counts only if the text starts with the delimiter, a second one closes it, and the
// YAML between them is a mapping. When any of these fails, the metadata is empty and the body is
// the whole text, untouched. The closing delimiter need not stand on its own line: "name: a---b"
// ends the block after "a", and the body starts at "b". After a block that parses, the body loses
// its surrounding blank space.
TEST(SkillFiles, ParseSkillMd) {
  struct Case {
    const char* text;
    const char* metadata;  // JSON
    const char* body;
  };
  const std::vector<Case> cases = {
      {"---\nname: Spec\ncategory: context\n---\n\n# Spec\n", "{\"name\":\"Spec\",\"category\":\"context\"}", "# Spec"},
      {"---\nname: x\nnever closed", "{}", "---\nname: x\nnever closed"},
      {"---\n---\nbody\n", "{}", "body"},
      {"---\nname: [x\n---\nbody", "{}", "---\nname: [x\n---\nbody"},
      {"---\nname: a---b\n---\nrest", "{\"name\":\"a\"}", "b\n---\nrest"},
      {"\n---\nname: x\n---\nbody", "{}", "\n---\nname: x\n---\nbody"},
      {"---\n- a list\n---\nbody", "{}", "---\n- a list\n---\nbody"},
  };
  for (const Case& c : cases) {
    auto [metadata, body] = detail::parse_skill_md(c.text);
    // Metadata is compared as compact JSON text, so the order of the keys counts as well as their
    // values.
    EXPECT_EQ(json::compact(Value(metadata)), c.metadata) << c.text;
    EXPECT_EQ(body, c.body) << c.text;
  }
}

// The steps build on one directory: first no cache, then skills.json alone, then a skills folder
// beside it. The order matters because once the folder exists, skills.json is no longer consulted.
TEST(SkillFiles, ReadSkillsCache) {
  TempDir root;
  const stdfs::path dir = murvel::paths::platform_dir(root.path());
  EXPECT_FALSE(detail::read_skills_from_cache(root.path()));
  write_file(dir / "skills.json", "[]");
  // An empty list is a cache that holds no skills, which differs from the empty result for a
  // missing or malformed file.
  EXPECT_EQ(*detail::read_skills_from_cache(root.path()), Value(List{}));
  write_file(dir / "skills.json", "{not json");
  EXPECT_FALSE(detail::read_skills_from_cache(root.path()));
  stdfs::create_directories(dir / "skills");
  write_file(dir / "skills.json", "[{\"contextType\":\"skill:x\"}]");
  EXPECT_FALSE(detail::read_skills_from_cache(root.path()));  // the directory wins even when empty
  // zeta is written before alpha, yet alpha comes first in the result, so the order follows the
  // names. The bytes in bad.md are not valid UTF-8; that file is left out and the other two are
  // still read. The source comes from the scope in the front matter, and is null without one.
  write_file(dir / "skills/zeta.md", "---\nscope: platform\n---\nZ");
  write_file(dir / "skills/alpha.md", "A");
  write_file(dir / "skills/bad.md", "\xff\xfe");
  Value skills = *detail::read_skills_from_cache(root.path());
  EXPECT_EQ(json::compact(skills),
            "[{\"contextType\":\"skill:alpha\",\"content\":\"A\",\"metadata\":{},\"enabled\":true,\"source\":null},"
            "{\"contextType\":\"skill:zeta\",\"content\":\"Z\",\"metadata\":{\"scope\":\"platform\"},\"enabled\":true,"
            "\"source\":\"platform\"}]");
}

// The call passes project and 42 as defaults, and the rows show when the raw skill overrides them.
// A platform source changes the owning scope and drops the scope id to null; an explicit null
// scopeId stays null instead of becoming 42. Only a real false disables: enabled 0 still gives
// true. Metadata that is a list becomes an empty object, the numeric id 7 becomes the string "7",
// and a missing contextType is built from the slug.
TEST(SkillFiles, PublicSkill) {
  struct Case {
    Dict raw;
    const char* want;
  };
  const std::vector<Case> cases = {
      {Dict{{"contextType", "skill:spec"}},
       "{\"id\":\"project:skill:spec\",\"owningScope\":\"project\",\"scopeId\":42,\"status\":\"active\","
       "\"metadata\":{},\"slug\":\"spec\",\"content\":\"\",\"enabled\":true,\"contextType\":\"skill:spec\"}"},
      {Dict{{"contextType", "skill:spec"}, {"source", "platform"}},
       "{\"id\":\"platform:skill:spec\",\"owningScope\":\"platform\",\"scopeId\":null,\"status\":\"active\","
       "\"metadata\":{},\"slug\":\"spec\",\"content\":\"\",\"enabled\":true,\"contextType\":\"skill:spec\","
       "\"source\":\"platform\"}"},
      {Dict{{"contextType", "skill:s"}, {"enabled", false}, {"scopeId", Value()}, {"metadata", List{}}},
       "{\"id\":\"project:skill:s\",\"owningScope\":\"project\",\"scopeId\":null,\"status\":\"disabled\","
       "\"metadata\":{},\"slug\":\"s\",\"content\":\"\",\"enabled\":false,\"contextType\":\"skill:s\"}"},
      {Dict{{"slug", "x"}, {"enabled", 0}, {"status", "draft"}, {"id", 7}, {"content", "c"}},
       "{\"id\":\"7\",\"owningScope\":\"project\",\"scopeId\":42,\"status\":\"draft\",\"metadata\":{},\"slug\":\"x\","
       "\"content\":\"c\",\"enabled\":true,\"contextType\":\"skill:x\"}"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(json::compact(skill_service::public_skill(Value(c.raw), "project", Value(42)).to_value()), c.want);
}

TEST(SkillFiles, FindBySlugAndLabels) {
  // Both entries answer to "spec", the first through its metadata slug and the second through its
  // contextType, so the earlier one in the list wins. Letter case must match.
  List skills{Dict{{"contextType", "skill:other"}, {"metadata", Dict{{"slug", "spec"}}}},
              Dict{{"contextType", "skill:spec"}}};
  EXPECT_EQ(detail::find_skill_by_slug(skills, "spec"), &skills[0]);
  EXPECT_EQ(detail::find_skill_by_slug(skills, "Spec"), nullptr);
  EXPECT_EQ(detail::source_label(Value("project")), "custom");
  EXPECT_EQ(detail::source_label(Value("team")), "team");
  EXPECT_EQ(detail::source_label(Value()), "unknown");
  EXPECT_EQ(detail::source_badge(Value("team")), "");
  EXPECT_EQ(detail::source_badge(Value("platform")), " [dim](murvel)[/dim]");
}

// Each test gets its own repository, home folder and fake cloud, so links, saved skills and
// recorded requests don't carry over from one test to the next.
class SkillsCommandTest : public ::testing::Test {
 protected:
  GitRepo repo;
  FakeCloud cloud;
  // Passing false leaves the key out of the run, which is how the tests reach the keyless paths.
  RunOptions options(bool with_key = true) {
    return cloud.run_options(repo.root(), with_key ? std::optional<std::string>("sk-skills") : std::nullopt);
  }
  void personal_skill(const std::string& slug, const std::string& text) {
    write_file(repo.home() / ".murvel/user/skills" / slug / "SKILL.md", text);
  }
  // Expects out to be a JSON document with a data member, and returns it by value because the
  // parsed document ends with this call.
  Value data(const std::string& out) {
    const Value doc = json::parse(out);
    return *doc.get("data");
  }
};

TEST_F(SkillsCommandTest, ShowReadsCacheBeforeCloud) {
  personal_skill("mine", "---\nname: Mine\ncategory: qa\n---\nbody");
  repository::save_local_config(repo.root(), Value(Dict{{"project_id", 42}}));
  repo.write(".murvel/.platform/skills/spec.md", "---\nname: Spec\ncategory: context\npersonas: [dev]\n---\nS");
  auto r = run_murvel({"skills", "show", "--json"}, options());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Value listed = data(r.out);
  Value skills = *listed.get("skills");
  ASSERT_EQ(skills.as_list().size(), 1u);  // personal items left out of the linked JSON list
  // The cached file names no scope id, so 42 comes from the project_id in the local config.
  EXPECT_EQ(*skills.as_list()[0].get("scopeId"), Value(42));
  // A key was supplied, so the absence of requests shows that the cache alone answered.
  EXPECT_TRUE(cloud.requests().empty());

  r = run_murvel({"skills", "show"}, options());
  EXPECT_NE(r.out.find("Mine"), std::string::npos);
  EXPECT_NE(r.out.find("Spec"), std::string::npos);
  // The cached skill lists dev among its personas; the personal one has none, so the filter drops
  // it.
  r = run_murvel({"skills", "show", "-p", "dev"}, options());
  EXPECT_EQ(r.out.find("Mine"), std::string::npos);
  // The category filter respects letter case: the cached skill has "context", so "Context" matches
  // nothing.
  r = run_murvel({"skills", "show", "-c", "Context"}, options());
  EXPECT_NE(r.out.find("No skills found."), std::string::npos);
  r = run_murvel({"skills", "show", "nope"}, options());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Skill not found: nope"), std::string::npos);
  // With --json an unknown slug is an empty list and exit 0, not the error the plain view gives.
  r = run_murvel({"skills", "show", "nope", "--json"}, options());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{\"v\":1,\"data\":{\"skills\":[]}}\n");
}

TEST_F(SkillsCommandTest, ShowFallsBackToTheCloudWithFilters) {
  repository::save_local_config(repo.root(), Value(Dict{{"project_id", 42}}));
  // No cache is written in this test, so show has to ask the cloud. Of the two skills loaded here
  // only a has the category ops, and one must be left in the output.
  cloud.set_resource("skills",
                     Dict{{"skills", List{Dict{{"contextType", "skill:a"}, {"metadata", Dict{{"category", "ops"}}}},
                                          Dict{{"contextType", "skill:b"}}}}});
  auto r = run_murvel({"skills", "show", "--json", "-c", "ops"}, options());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Value shown = data(r.out);
  EXPECT_EQ(shown.get("skills")->as_list().size(), 1u);
  ASSERT_EQ(cloud.requests_for("skills").size(), 1u);
  // The filter also goes out in the query, besides holding for the printed list.
  EXPECT_EQ(cloud.requests_for("skills")[0].query, "category=ops");
  r = run_murvel({"skills", "show", "--json"}, options(false));  // no key: personal only
  const Value personal_only = data(r.out);
  EXPECT_EQ(personal_only.get("skills")->as_list().size(), 0u);
  // Combining --local with a team scope is a usage error, exit 2, unlike the exit 1 of a command
  // that fails.
  r = run_murvel({"skills", "show", "--local", "--scope", "team"}, options());
  EXPECT_EQ(r.exit_code, 2);
}

// The repository is not linked and no key is given, so add writes to the personal store under the
// home folder.
TEST_F(SkillsCommandTest, AddPersonal) {
  repo.write("skill.md", "\n# Debug flow\n\nSteps.\n\n");
  auto r = run_murvel({"skills", "add", "skill.md", "-n", "Debug flow", "--json"}, options(false));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Value d = data(r.out);
  EXPECT_EQ(d.get("operation")->as_str(), "created");
  // The slug is derived from the name, lowercased with a hyphen for the space. The file keeps the
  // source text exactly, blank lines at both ends included.
  EXPECT_EQ(d.get("item")->get("slug")->as_str(), "debug-flow");
  EXPECT_EQ(*d.get("item")->get("metadata"), Value(Dict{{"name", "Debug flow"}, {"description", ""}}));
  EXPECT_EQ(testing::read_file(repo.home() / ".murvel/user/skills/debug-flow/SKILL.md"),
            "\n# Debug flow\n\nSteps.\n\n");
  // The same slug again without --force is refused, and stdout stays empty so a JSON reader gets
  // no partial document.
  r = run_murvel({"skills", "add", "skill.md", "-n", "Debug flow", "--json"}, options(false));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // A dash as the file name reads the content from stdin; the lambda sets that input on a fresh
  // set of options.
  r = run_murvel({"skills", "add", "-", "-n", "Debug flow", "--force", "--json"}, [&] {
    auto o = options(false);
    o.input = "from stdin\n";
    return o;
  }());
  const Value updated = data(r.out);
  EXPECT_EQ(updated.get("operation")->as_str(), "updated");

  struct Bad {
    std::vector<std::string> args;
    std::string err;
  };
  repo.write("blank.md", " \n\n ");
  // Blank text counts as empty, a directory is reported as a missing file, and a slug holding a
  // path separator is refused.
  const std::vector<Bad> bad = {
      {{"skills", "add", "blank.md", "-n", "x"}, "Skill content is empty."},
      {{"skills", "add", ".", "-n", "x"}, "File not found: ."},
      {{"skills", "add", "skill.md", "-n", "x", "--slug", "../x"}, "Invalid skill slug '../x'"},
      {{"skills", "add", "skill.md", "-n", "x", "--slug", "a/b"}, "Invalid skill slug 'a/b'"},
      {{"skills", "add", "skill.md", "-n", "x", "--slug", "/tmp/evil"}, "Invalid skill slug '/tmp/evil'"},
  };
  for (const Bad& b : bad) {
    auto res = run_murvel(b.args, options(false));
    EXPECT_EQ(res.exit_code, 1) << b.err;
    EXPECT_NE(res.err.find(b.err), std::string::npos) << res.err;
  }
  // Joined to the skills folder, "../x" would land one level up, here; an absolute slug would
  // replace the folder altogether, hence the next check.
  EXPECT_FALSE(stdfs::exists(repo.home() / ".murvel/user/x"));
  EXPECT_FALSE(stdfs::exists("/tmp/evil/SKILL.md"));
}

TEST_F(SkillsCommandTest, AddHostedAndFallback) {
  repo.write("skill.md", "# S\n");
  repository::save_local_config(repo.root(), Value(Dict{{"project_id", 42}}));
  // Linked without a key: saved locally with the notice on stderr.
  auto r = run_murvel({"skills", "add", "skill.md", "-n", "Local one", "--json"}, options(false));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("No API key found"), std::string::npos);
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);

  // The answer says "updated", and the command must report that operation as its own.
  cloud.set_resource("POST skills", Dict{{"contextType", "skill:s"}, {"operation", "updated"}});
  r = run_murvel({"skills", "add", "skill.md", "-n", "S", "--force", "--json"}, options());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Value updated_again = data(r.out);
  EXPECT_EQ(updated_again.get("operation")->as_str(), "updated");
  // The posted content keeps its final newline, and no slug is sent when none was given.
  EXPECT_EQ(json::parse(cloud.requests_for("skills").back().body),
            Value(Dict{{"name", "S"}, {"content", "# S\n"}, {"force", true}}));
  // A missing key falls back to a local save, but a server error fails the command with nothing on
  // stdout. The message must not contain the API key.
  cloud.fail("skills", 500);
  r = run_murvel({"skills", "add", "skill.md", "-n", "S", "--json"}, options());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Failed to create skill: "), std::string::npos);
  EXPECT_EQ(r.err.find("sk-skills"), std::string::npos);
}

}  // namespace
}  // namespace murvel::commands::skills
