// The `memory` commands through the built binary, against the personal store
// and the fake cloud.
#include "murvel/commands/memory.hpp"

#include <gtest/gtest.h>

#include "murvel/core/json.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/services/memory_service.hpp"
#include "support/fake_cloud.hpp"
#include "support/testing.hpp"

namespace murvel {
namespace {

namespace stdfs = std::filesystem;
using testing::FakeCloud;
using testing::GitRepo;
using testing::run_murvel;
using testing::RunOptions;
using testing::write_file;

// Checks where the memory commands read and write: the personal store under the test home, the
// project cache in the repository, or the hosted API played by a fake cloud. The fixture prepares
// these sources, and each test then runs the built binary and compares its streams, exit code and,
// for hosted calls, the requests received. Two things steer the default route, a project id in the
// local config and an API key in the environment, so tests vary link() and options(). The last
// test calls the service functions directly, without a process.
class MemoryCommandTest : public ::testing::Test {
 protected:
  GitRepo repo;
  FakeCloud cloud;
  RunOptions options(bool with_key = true) {
    return cloud.run_options(repo.root(), with_key ? std::optional<std::string>("sk-mem") : std::nullopt);
  }
  // The key becomes the file name, and front is placed as is between the two --- lines, so callers
  // pass complete YAML lines.
  void personal(const std::string& key, const std::string& front, const std::string& body = "text") {
    write_file(repo.home() / ".murvel/user/memory" / (key + ".md"), "---\n" + front + "\n---\n" + body + "\n");
  }
  void link() { repository::save_local_config(repo.root(), Value(Dict{{"project_id", 42}})); }
  void cache(const std::string& json) { repo.write(".murvel/.platform/memories.json", json); }
  static List memories(const std::string& out) {
    const Value doc = json::parse(out);
    return doc.get("data")->get("memories")->as_list();
  }
  static std::vector<std::string> keys(const std::string& out) {
    // Reduces JSON output to entries such as mine@personal, so one comparison covers which
    // memories came back, from which scope and in what order.
    std::vector<std::string> k;
    for (const Value& m : memories(out)) k.push_back(m.get("key")->as_str() + "@" + m.get("owningScope")->as_str());
    return k;
  }
};

TEST_F(MemoryCommandTest, ShowRouting) {
  personal("mine", "name: Mine\ncategory: gotcha");
  personal("old", "name: Old\nstatus: archived");
  cache("[{\"key\": \"proj\", \"content\": \"p\", \"metadata\": {\"category\": \"decision\"}}]");

  struct Case {
    const char* name;
    bool linked, key, as_json;
    std::vector<std::string> args;
    std::vector<std::string> want;
  };
  // A link together with a key selects the project alone; if either is missing, personal and
  // project memories are merged, personal first. The archived memory appears only when its status
  // is asked for. In the filtered case the result is empty because proj is a decision, while the
  // gotcha, mine, lies outside the project scope.
  const std::vector<Case> cases = {
      {"unlinked auto json merges", false, true, true, {}, {"mine@personal", "proj@project"}},
      {"linked auto json: project only", true, true, true, {}, {"proj@project"}},
      {"linked no key auto json: local mode merges", true, false, true, {}, {"mine@personal", "proj@project"}},
      {"personal scope", true, true, true, {"--scope", "personal"}, {"mine@personal"}},
      {"archived personal", true, true, true, {"--local", "--status", "archived"}, {"old@personal"}},
      {"project scope filtered", true, true, true, {"--scope", "project", "-c", "gotcha"}, {}},
      {"search", false, true, true, {"-q", "MINE"}, {"mine@personal"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The repository is shared by all cases, so the unlinked ones must write an empty config to
    // drop the project id an earlier case saved.
    if (c.linked) link();
    else repository::save_local_config(repo.root(), Value(Dict{}));
    std::vector<std::string> args{"memory", "show", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_murvel(args, options(c.key));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(keys(r.out), c.want);
  }
  // The facets describe every memory of the scope, not only the filtered ones.
  auto r = run_murvel({"memory", "show", "--json", "-c", "gotcha"}, options());
  const Value shown = json::parse(r.out);
  // The last case left the repository unlinked, so both sources are merged here. The decision
  // category comes from proj, which the gotcha filter removes from the list but not from the
  // facets.
  EXPECT_EQ(json::compact(*shown.get("data")->get("facets")->get("categories")), "[\"decision\",\"gotcha\"]");
  // Even the linked runs with a key sent nothing, because the project's memories were read from
  // the cache file.
  EXPECT_TRUE(cloud.requests().empty());

  struct Usage {
    std::vector<std::string> args;
    const char* err;
  };
  const std::vector<Usage> usage = {
      {{"--status", "archived"}, "--status archived requires an explicit --scope"},
      {{"--scope", "personal", "--owned"}, "--owned is only valid for project scope"},
      {{"--local", "--scope", "team"}, "--local cannot be combined with a hosted --scope"},
  };
  for (const Usage& u : usage) {
    std::vector<std::string> args{"memory", "show"};
    args.insert(args.end(), u.args.begin(), u.args.end());
    auto res = run_murvel(args, options());
    // Invalid combinations of options exit with 2, apart from the 1 used for operations that fail.
    EXPECT_EQ(res.exit_code, 2) << u.err;
    EXPECT_NE(res.err.find(u.err), std::string::npos) << res.err;
  }
}

TEST_F(MemoryCommandTest, ShowHumanViewsAndKeys) {
  personal("rfc-7807-errors", "name: RFC errors\ndescription: Error [bold]bodies[/bold]\ntags: [api]", "[red]as is");
  personal("rfc-other", "name: Other");
  auto r = run_murvel({"memory"}, options(false));
  EXPECT_EQ(r.exit_code, 0);
  // Square brackets in descriptions and bodies must reach the terminal unchanged, not be taken as
  // style markup.
  EXPECT_NE(r.out.find("[personal] rfc-7807-errors  RFC errors  \u2014 Error [bold]bodies[/bold]"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("filters: category=\u2014 | tag=api | source=\u2014"), std::string::npos);

  r = run_murvel({"memory", "show", "rfc-7807-errors"}, options(false));
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("[red]as is"), std::string::npos);
  r = run_murvel({"memory", "show", "rfc-7"}, options(false));
  // A key that isn't exact falls back to partial matches. One hit, as for rfc-7, is shown with a
  // notice; rfc starts both keys, so the two are reported as candidates; zzz hits nothing.
  EXPECT_EQ(r.err, "no exact key 'rfc-7'; showing 'rfc-7807-errors'\n");
  r = run_murvel({"memory", "show", "rfc"}, options(false));
  EXPECT_EQ(r.err, "no exact key 'rfc'; 2 partial matches:\n");
  r = run_murvel({"memory", "show", "zzz"}, options(false));
  EXPECT_EQ(r.err, "no memory matching key 'zzz'\nNo memories found for the current filters.\n");

  for (int i = 0; i < 51; ++i) personal("m" + std::to_string(100 + i), "name: N");
  r = run_murvel({"memory", "show", "-q", "n"}, options(false));
  // The query matches the name N without regard to case, and neither rfc memory contains that
  // letter, so exactly 51 match. The human view stops at 50 and says so on stderr, while JSON
  // returns them all.
  EXPECT_NE(r.err.find("showing 50 of 51"), std::string::npos) << r.err;
  r = run_murvel({"memory", "show", "-q", "n", "--json"}, options(false));
  EXPECT_EQ(memories(r.out).size(), 51u);
}

TEST_F(MemoryCommandTest, FailingProjectRead) {
  link();  // no cache; the fetch fails
  cloud.fail("memories", 500);
  personal("mine", "name: Mine");
  auto r = run_murvel({"memory", "show", "--json"}, options());
  // With JSON a failed project read is an error with empty stdout, so a script can't mistake
  // personal memories for the project's. The human view falls back to the personal scope, says so
  // and exits with 0.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("project memories unavailable ("), std::string::npos);
  r = run_murvel({"memory", "show"}, options());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.err.find("); showing personal scope"), std::string::npos);
  EXPECT_NE(r.out.find("mine"), std::string::npos);
}

TEST_F(MemoryCommandTest, HostedReads) {
  cloud.set_resource("/api/agent/teams/7/memories",
                     Dict{{"memories", List{Dict{{"key", "t1"}}}}, {"facets", Dict{{"tags", List{"x"}}}}});
  auto r = run_murvel({"memory", "show", "t1", "--scope", "team", "--team-id", "7", "--json", "-t", "x"}, options());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The stubbed memory has only a key, so its team scope is filled in from the request.
  EXPECT_EQ(keys(r.out), std::vector<std::string>{"t1@team"});
  auto seen = cloud.requests_for("/api/agent/teams/7/memories");
  ASSERT_EQ(seen.size(), 1u);
  // The team id goes into the path, not the query, and status=active is sent although the command
  // line didn't give it.
  EXPECT_EQ(seen[0].query, "key=t1&status=active&tag=x");
  EXPECT_EQ(run_murvel({"memory", "show", "--scope", "team"}, options(false)).exit_code, 2);
}

TEST_F(MemoryCommandTest, AddPersonalAndHosted) {
  auto r = run_murvel({"memory", "add", "Use Postgres", "-n", "DB choice", "-t", "db", "-t", "infra", "--json"},
                      options(false));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Value created = json::parse(r.out);
  Value data = *created.get("data");
  EXPECT_EQ(data.get("operation")->as_str(), "created");
  // The key is derived from the name, DB choice becoming db-choice, and the category defaults to
  // project. Comparing compact text fixes the order of the fields as well as their values.
  EXPECT_EQ(
      json::compact(*data.get("item")),
      "{\"id\":\"personal:memory:db-choice\",\"owningScope\":\"personal\",\"scopeId\":null,\"status\":\"active\","
      "\"metadata\":{\"name\":\"DB choice\",\"category\":\"project\",\"description\":null,\"tags\":[\"db\",\"infra\"],"
      "\"source_agent\":null,\"source_tool\":\"cli\"},\"key\":\"db-choice\",\"content\":\"Use Postgres\"}");
  // save behaves as add here: the same name gives the same key, so the existing memory is kept
  // unless --force is given.
  r = run_murvel({"memory", "save", "Other", "-n", "DB choice"}, options(false));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("a memory 'db-choice' already exists \u2014 use --force to overwrite"), std::string::npos);
  r = run_murvel({"memory", "add", "Other", "-n", "DB choice", "--force", "--json"}, options(false));
  const Value updated = json::parse(r.out);
  EXPECT_EQ(updated.get("data")->get("operation")->as_str(), "updated");
  // Each key would place the file outside the memory directory or in a subdirectory of it. From
  // .murvel/user/memory, ../evil leads to .murvel/user/evil.md, and an absolute path would replace
  // the directory altogether when joined to it. Both places are checked after the loop.
  for (const char* bad : {"../evil", "a/b", "/tmp/evil"}) {
    r = run_murvel({"memory", "add", "x", "-n", "x", "--key", bad}, options(false));
    EXPECT_EQ(r.exit_code, 1) << bad;
  }
  EXPECT_FALSE(stdfs::exists(repo.home() / ".murvel/user/evil.md"));
  EXPECT_FALSE(stdfs::exists("/tmp/evil.md"));

  // From here the repository is linked, so an add with a key goes to the cloud instead of the
  // personal store.
  link();
  cloud.set_resource("POST memories", Dict{{"memory", Dict{{"key", "edge"}}}, {"operation", "created"}});
  r = run_murvel({"memory", "add", "Refresh at the edge", "-n", "Edge", "--json"}, options());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Value edge = json::parse(r.out);
  EXPECT_EQ(edge.get("data")->get("item")->get("id")->as_str(), "project:memory:edge");
  // The latest request is the add just made; the hosted body must name the tool that created the
  // memory.
  Value body = json::parse(cloud.requests_for("memories").back().body);
  EXPECT_EQ(body.get("sourceTool")->as_str(), "cli");
  cloud.fail("memories", 409, 1);
  r = run_murvel({"memory", "add", "x", "-n", "Edge", "--json"}, options());
  EXPECT_EQ(r.exit_code, 1);
  // A conflict reported by the server leaves stdout empty, so JSON readers never get a partial
  // document.
  EXPECT_EQ(r.out, "");
  // Linked without a key: saved locally with the notice.
  r = run_murvel({"memory", "add", "x", "-n", "Fallback"}, options(false));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.err.find("No API key found"), std::string::npos);
}

TEST_F(MemoryCommandTest, ArchiveAndRestore) {
  personal("k", "name: K");
  auto r = run_murvel({"memory", "archive", "k", "--json"}, options(false));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Value archived = json::parse(r.out);
  // The answer identifies the memory and its new status only: metadata and content are empty
  // although the stored file has a name and a body.
  EXPECT_EQ(json::compact(*archived.get("data")),
            "{\"primitive\":\"memory\",\"operation\":\"archived\",\"item\":{\"id\":\"personal:memory:k\","
            "\"owningScope\":\"personal\",\"scopeId\":null,\"status\":\"archived\",\"metadata\":{},\"key\":\"k\","
            "\"content\":\"\"}}");
  // Asking for archived memories needs an explicit scope, which --local supplies.
  r = run_murvel({"memory", "show", "--local", "--status", "archived", "--json"}, options(false));
  EXPECT_EQ(memories(r.out).size(), 1u);
  r = run_murvel({"memory", "restore", "k"}, options(false));
  EXPECT_NE(r.out.find("Memory restored: k (personal)"), std::string::npos);
  r = run_murvel({"memory", "archive", "../x", "--json"}, options(false));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Failed to archive memory: "), std::string::npos);

  cloud.set_resource("/api/agent/teams/7/memories/k/archive", Dict{});
  r = run_murvel({"memory", "archive", "k", "--scope", "team", "--team-id", "7"}, options());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The same URL now answers 403, so the refusal must come out as exit code 1 with the message on
  // stderr and nothing on stdout.
  cloud.fail("/api/agent/teams/7/memories/k/archive", 403);
  r = run_murvel({"memory", "archive", "k", "--scope", "team", "--team-id", "7", "--json"}, options());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Failed to archive memory: "), std::string::npos);
}

TEST(MemoryService, KeyResolutionAndFilters) {
  List ms{Dict{{"key", "alpha"}}, Dict{{"key", "alphabet"}},
          Dict{{"key", "beta"}, {"metadata", Dict{{"tags", List{"x"}}}}}};
  // An exact key wins even though alpha also begins alphabet. Otherwise the number of partial
  // matches decides: alp fits two keys and gives candidates, bet fits only beta and gives fuzzy.
  // phab occurs only inside alphabet, which shows that a match needn't be at the start.
  EXPECT_EQ(memory_service::resolve_key(ms, "alpha").second, "exact");
  EXPECT_EQ(memory_service::resolve_key(ms, "alp").second, "candidates");
  EXPECT_EQ(memory_service::resolve_key(ms, "bet").second, "fuzzy");
  EXPECT_EQ(memory_service::resolve_key(ms, "phab").second, "fuzzy");
  EXPECT_EQ(memory_service::resolve_key(ms, "zz").second, "none");
  // The two memories without metadata simply don't match the tag; they cause no error.
  EXPECT_EQ(memory_service::filter_memories(ms, {.tag = "x"}).size(), 1u);
  EXPECT_EQ(commands::memory::detail::display_scope("cache"), "project");
  EXPECT_EQ(commands::memory::detail::display_scope("team"), "team");
  // The memory's own scope, team, wins over the project scope passed in, and the id 4 passed with
  // it isn't used: scopeId comes out null. Missing metadata and content become an empty object and
  // an empty string.
  EXPECT_EQ(
      json::compact(memory_service::contract_memory(Value(Dict{{"key", "k"}, {"scope", "team"}}), "project", Value(4))
                        .to_value()),
      "{\"id\":\"team:memory:k\",\"owningScope\":\"team\",\"scopeId\":null,\"status\":\"active\",\"metadata\":{},"
      "\"key\":\"k\",\"content\":\"\"}");
}

}  // namespace
}  // namespace murvel
