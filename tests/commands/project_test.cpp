// The `project` commands through the built binary against the fake cloud.
#include <gtest/gtest.h>

#include <future>

#include "murvel/commands/project.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/foundations/settings.hpp"
#include "murvel/services/device_signin.hpp"
#include "murvel/services/project_link.hpp"
#include "support/fake_cloud.hpp"
#include "support/testing.hpp"

namespace murvel {
namespace {

namespace stdfs = std::filesystem;
using testing::FakeCloud;
using testing::GitRepo;
using testing::run_murvel;
using testing::RunOptions;
using testing::TempDir;

// The key the fake cloud is set up with and that runs are given by default; CreateFailures also
// searches the error text for it.
constexpr const char* kKey = "sk-projects";
// Create and list share one path, so canned answers are set under method plus path, while fail()
// and requests_for() are given the path alone.
constexpr const char* kCreate = "POST /api/agent/projects";
constexpr const char* kList = "GET /api/agent/projects";

// gtest builds a new fixture for each test, so each one starts with its own repository and fake
// cloud, and no link or canned answer set on them carries over.
class ProjectTest : public ::testing::Test {
 protected:
  // The members declared below are already constructed when this body runs. The id 77 is what the
  // create tests later look for in the output and in both config files.
  ProjectTest() {
    cloud.set_api_key(kKey);
    cloud.set_resource(kCreate, Dict{{"projectId", 77}, {"title", "My Service"}});
  }
  // Runs start in the repository root. Tests that need another directory change cwd on the
  // returned copy, which leaves later calls unaffected.
  RunOptions options(bool with_key = true) {
    return cloud.run_options(repo.root(), with_key ? std::optional<std::string>(kKey) : std::nullopt);
  }
  // Unwraps the --json output and returns the data part. The output must not be empty, because
  // back() is undefined on an empty string.
  Value envelope(const std::string& out) {
    EXPECT_EQ(out.back(), '\n');
    // The first newline must also be the last character, so the whole answer is one line: in 10
    // characters, find() has to give 9.
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
    Value v = json::parse(out);
    EXPECT_EQ(*v.get("v"), Value(1));
    return *v.get("data");
  }
  // Takes a Value rather than a number so that tests can store ids as strings, including malformed
  // ones.
  void link(Value project_id) {
    repository::save_local_config(repo.root(), Value(Dict{{"project_id", std::move(project_id)}}));
  }

  GitRepo repo;
  FakeCloud cloud;
};

TEST_F(ProjectTest, CreateLinksTheRepository) {
  // Seeds an old link and an unrelated setting: creating a project must replace the id 1 with 77
  // but keep api_key_env.
  repository::save_local_config(repo.root(), Value(Dict{{"api_key_env", "MY_KEY"}, {"project_id", 1}}));
  // An entry for another path, checked at the end to show that linking adds to the projects map
  // instead of replacing it.
  settings::save_config(Dict{{"projects", Dict{{"/elsewhere", "5"}}}});
  auto r = run_murvel({"project", "create", "-t", "My Service", "-d", "Backend API"}, options());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Created project: My Service (ID: 77)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("This repo is now connected. Run murvel sync to refresh context."), std::string::npos);
  auto sent = cloud.requests_for("/api/agent/projects");
  ASSERT_EQ(sent.size(), 1u);
  // Compares the whole body, so an extra field in the request would fail here too.
  EXPECT_EQ(json::parse(sent[0].body), Value(Dict{{"title", "My Service"}, {"description", "Backend API"}}));

  Dict local = repository::load_local_config(repo.root());
  // The same id is kept in two forms: a number in the repository's config, and the string "77" in
  // the global one, keyed by the repository's root path.
  EXPECT_EQ(*local.get("project_id"), Value(77));
  EXPECT_EQ(local.get("api_url")->as_str(), cloud.url());
  EXPECT_EQ(local.get("api_key_env")->as_str(), "MY_KEY");
  Dict global = settings::load_config();
  EXPECT_EQ(global.get("projects")->get(repo.root().string())->as_str(), "77");
  EXPECT_EQ(global.get("projects")->get("/elsewhere")->as_str(), "5");
}

TEST_F(ProjectTest, CreateOutsideARepository) {
  TempDir elsewhere;
  auto o = options();
  o.cwd = elsewhere.path();
  // Linking needs a repository: refused before the project is created.
  auto r = run_murvel({"project", "create", "-t", "Orphan"}, o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Not in a git repository \u2014 cannot connect. Run from a git repo or use --no-connect."),
            std::string::npos)
      << r.err;
  // No request at all may have gone out; otherwise a project would exist in the cloud with no
  // repository linked to it.
  EXPECT_TRUE(cloud.requests().empty());

  r = run_murvel({"project", "create", "-t", "Loose", "--no-connect"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("To connect this repo: murvel setup project 77"), std::string::npos) << r.out;
  // With --no-connect nothing is linked, so not even the global config file may appear.
  EXPECT_FALSE(stdfs::exists(repo.home() / ".murvel/config.yaml"));
}

TEST_F(ProjectTest, CreateFailures) {
  auto r = run_murvel({"project", "create", "-t", "X"}, options(false));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("No API key found. Set MURVEL_API_KEY or run murvel setup auth <key> first."),
            std::string::npos);
  cloud.fail("/api/agent/projects", 500, 1);
  r = run_murvel({"project", "create", "-t", "X"}, options());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Failed to create project: Creating the project failed: the cloud service answered HTTP 500"),
            std::string::npos)
      << r.err;
  // The error repeats the HTTP status, but the API key must not show up in it.
  EXPECT_EQ(r.err.find(kKey), std::string::npos);
  // A missing title is a usage error with exit code 2, distinct from the 1 used for failures while
  // running.
  r = run_murvel({"project", "create"}, options());
  EXPECT_EQ(r.exit_code, 2);
}

TEST_F(ProjectTest, ListAsTableAndJson) {
  // Exactly 60 characters, the longest description the table is expected to print whole; the
  // second project's has 61.
  const std::string sixty(60, 'd');
  // The first project sets each field, with a null branch; the second leaves out all but id and
  // description to bring out the defaults.
  cloud.set_resource(kList, List{Dict{{"id", 1},
                                      {"title", "One"},
                                      {"description", sixty},
                                      {"active", false},
                                      {"githubRepoOwner", "acme"},
                                      {"githubRepoName", "one"},
                                      {"githubBranch", Value()}},
                                 Dict{{"id", 2}, {"description", sixty + "e"}}});
  auto r = run_murvel({"project", "list", "--json"}, options());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Comparing text also fixes the key order. The cloud's githubRepoOwner comes out as
  // github_owner, a missing title becomes "", a missing active becomes true, and missing GitHub
  // fields become null.
  EXPECT_EQ(json::compact(envelope(r.out)),
            "{\"projects\":[{\"id\":1,\"title\":\"One\",\"description\":\"" + sixty +
                "\",\"active\":false,\"github_owner\":\"acme\",\"github_repo\":\"one\",\"github_branch\":null},"
                "{\"id\":2,\"title\":\"\",\"description\":\"" +
                sixty +
                "e\",\"active\":true,\"github_owner\":null,"
                "\"github_repo\":null,\"github_branch\":null}]}");
  r = run_murvel({"project", "list"}, options());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Projects"), std::string::npos);
  EXPECT_NE(r.out.find(sixty), std::string::npos);
  // The 61-character description is cut to 57 characters plus "...", which makes 60 again. The
  // full 60-character match above can therefore only come from the first project.
  EXPECT_NE(r.out.find(std::string(57, 'd') + "..."), std::string::npos);

  // Without a key or when the fetch fails: an empty list with --json, an
  // error without.
  const std::string empty = "{\"v\":1,\"data\":{\"projects\":[]}}\n";
  r = run_murvel({"project", "list", "--json"}, options(false));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, empty);
  // Even a warning on stderr would fail here: with --json, a missing key looks just like having no
  // projects.
  EXPECT_EQ(r.err, "");
  cloud.fail("/api/agent/projects", 500);
  r = run_murvel({"project", "list", "--json"}, options());
  EXPECT_EQ(r.out, empty);
  r = run_murvel({"project", "list"}, options());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Could not fetch projects. Check your API key and network."), std::string::npos);
}

TEST_F(ProjectTest, Show) {
  TempDir elsewhere;
  auto o = options();
  o.cwd = elsewhere.path();
  auto r = run_murvel({"project", "show"}, o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Not in a git repository."), std::string::npos);
  r = run_murvel({"project", "show"}, options());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("No project config found. Run murvel setup first."), std::string::npos);

  // A config file that exists but holds no project_id gets a different message from a missing
  // file, and exit code 0.
  repository::save_local_config(repo.root(), Value(Dict{{"agents", List{"cursor"}}}));
  r = run_murvel({"project", "show"}, options());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("No project linked. Run murvel setup project <pid> to link one."), std::string::npos);

  repository::save_local_config(repo.root(), Value(Dict{{"project_id", 42},
                                                        {"api_url", "https://eu.example.test"},
                                                        {"local_arch_path", "docs/arch"},
                                                        {"local_rules_path", "docs/rules"}}));
  r = run_murvel({"project", "show"}, options());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Captures r by reference and so searches the latest output. A missing text gives npos, the
  // largest size value, so it fails as the left side of EXPECT_LT.
  auto at = [&](const char* s) { return r.out.find(s); };
  EXPECT_LT(at("Project ID: 42"), at("API URL: https://eu.example.test"));
  EXPECT_LT(at("API URL"), at("Arch docs: docs/arch"));
  EXPECT_LT(at("Arch docs"), at("Rules docs: docs/rules"));
  EXPECT_NE(at("murvel Project Config"), std::string::npos);
}

TEST_F(ProjectTest, Metadata) {
  // Not linked: the default record with --json, an error without.
  auto r = run_murvel({"project", "metadata", "--json"}, options());
  EXPECT_EQ(r.exit_code, 0);
  // An unlinked repository is reported as project_id 0, with active defaulting to true.
  EXPECT_EQ(r.out,
            "{\"v\":1,\"data\":{\"project_id\":0,\"title\":\"\",\"active\":true,\"github_connected\":false,"
            "\"team\":null,\"subscription\":null,\"automations\":null}}\n");
  r = run_murvel({"project", "metadata"}, options());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("No project linked. Run murvel setup project <pid> first."), std::string::npos);

  // Stored as a string on purpose: the JSON output below must still give the number 42.
  link("42");
  // Each field probes a fallback: a top-level github_connected that must be ignored, a
  // subscription without a tier, and an empty team.
  cloud.set_resource("metadata", Dict{{"title", "Demo"},
                                      {"github_connected", true},
                                      {"automations", Dict{{"nightly", true}}},
                                      {"subscription", Dict{{"plan", "x"}}},
                                      {"team", Dict{}}});
  r = run_murvel({"project", "metadata", "--json"}, options());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Value data = envelope(r.out);
  EXPECT_EQ(*data.get("project_id"), Value(42));
  EXPECT_EQ(*data.get("github_connected"), Value(false));  // only automations.github_connected counts
  EXPECT_EQ(cloud.requests_for("metadata").back().project_id, "42");
  r = run_murvel({"project", "metadata"}, options());
  EXPECT_NE(r.out.find("Project: Demo (ID: 42)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("GitHub connected: no"), std::string::npos);
  EXPECT_NE(r.out.find("Tier: unknown"), std::string::npos);
  // An empty team record prints no Team line at all, whereas the missing tier above is shown as
  // unknown.
  EXPECT_EQ(r.out.find("Team:"), std::string::npos);

  cloud.fail("metadata", 500);
  r = run_murvel({"project", "metadata", "--json"}, options());
  const Value metadata = envelope(r.out);
  // When the fetch fails, the JSON record keeps the linked id instead of falling back to the 0 of
  // an unlinked repository.
  EXPECT_EQ(*metadata.get("project_id"), Value(42));
  r = run_murvel({"project", "metadata"}, options());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Could not fetch project metadata. Check your API key and network."), std::string::npos);

  // An id that is not a number never reaches a URL.
  cloud.clear_requests();
  link("../../admin");
  r = run_murvel({"project", "metadata"}, options());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("is not a number"), std::string::npos) << r.err;
  EXPECT_TRUE(cloud.requests().empty());
}

TEST(ProjectId, OnlyWholeNumbers) {
  // Digits are accepted as a number or a string. Signs, spaces and path parts are refused, true is
  // not read as 1, and 1.5 is not rounded.
  const std::vector<std::pair<Value, std::optional<long long>>> cases = {{Value(42), 42},
                                                                         {Value("42"), 42},
                                                                         {Value("4 2"), std::nullopt},
                                                                         {Value("-1"), std::nullopt},
                                                                         {Value("../1"), std::nullopt},
                                                                         {Value(true), std::nullopt},
                                                                         {Value(1.5), std::nullopt},
                                                                         {Value(), std::nullopt}};
  for (const auto& [in, want] : cases) EXPECT_EQ(project_link::project_id_int(in), want) << in.repr();
}

// A sign-in and project links running at the same moment all keep their
// change in the global configuration.
TEST_F(ProjectTest, ConcurrentWritersLoseNothing) {
  constexpr int kRepos = 6;
  // Declared before runs so that it is destroyed after it: the destructor of a std::async future
  // waits for its task, so the directories outlast the commands using them even on an early
  // return.
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::future<process::Result>> runs;
  // The repositories are prepared in a loop of their own, so that the launches below follow each
  // other closely and overlap.
  for (int i = 0; i < kRepos; ++i) {
    dirs.push_back(std::make_unique<TempDir>());
    process::run({"git", "init", "-q", dirs.back()->path().string()});
  }
  for (int i = 0; i < kRepos; ++i) {
    auto o = options();
    o.cwd = dirs[i]->path();
    // std::launch::async is needed for the overlap: a deferred task would not start until get(),
    // after the key writes had ended. The options are captured by copy because o ends with each
    // pass.
    runs.push_back(std::async(std::launch::async, [o] { return run_murvel({"project", "create", "-t", "P"}, o); }));
  }
  // Writes the same global config from the test process while the commands add their links to it.
  for (int i = 0; i < 20; ++i) device_signin::save_api_key("sk-" + std::to_string(i));
  // get() waits for each command, so the config is read only after the last writer has finished.
  for (auto& f : runs) EXPECT_EQ(f.get().exit_code, 0);
  Dict global = settings::load_config();
  // The loop ends at i = 19. An older key here would mean that a command had written back a stale
  // copy of the file.
  EXPECT_EQ(global.get("api_key")->as_str(), "sk-19");
  ASSERT_TRUE(global.get("projects"));
  // Each repository has its own path and thus its own entry, so fewer than six means that one
  // writer overwrote another's link.
  EXPECT_EQ(global.get("projects")->as_dict().size(), static_cast<std::size_t>(kRepos));
}

}  // namespace
}  // namespace murvel
