// The context cache of a cloud-linked repository, through the built binary
// against the fake cloud serving two projects whose resources share ETags:
// which project the cache holds, how fresh it is, where the synced docs are
// read, the upload's answer that does not come in time, and setup's hints.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "gate_fixtures.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/foundations/file_lock.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/foundations/settings.hpp"
#include "murvel/hooks/scripts.hpp"
#include "murvel/protocol/http_client.hpp"
#include "support/fake_cloud.hpp"
#include "support/testing.hpp"

namespace murvel {
namespace {

namespace stdfs = std::filesystem;
namespace resource = http_client::resource;

using testing::FakeCloud;
using testing::GitRepo;
using testing::iso_hours_ago;
using testing::run_murvel;
using testing::RunOptions;
using testing::TempDir;
using testing::write_file;

constexpr const char* kPcKey = "sk-two-projects";

bool pc_has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

class ProjectCacheTest : public ::testing::Test {
 protected:
  ProjectCacheTest() {
    cloud.set_api_key(kPcKey);
    cloud.load_default_project();  // project 42, and every project without its own resources
    cloud.load_second_project();   // project 43: other content under the same ETags
    write_file(bin.path() / "npx", "#!/bin/sh\nexit 1\n");
    ::chmod((bin.path() / "npx").c_str(), 0755);
    repo.write("README", "x\n");
    repo.commit_all("initial");
  }

  RunOptions options() const {
    RunOptions o = cloud.run_options(repo.root(), kPcKey);
    o.env["PATH"] = bin.path().string() + ":" + std::getenv("PATH");
    o.env["MURVEL_TEST_SYNC_BUDGET_MS"] = "600000";
    return o;
  }
  // The same environment for a program run as git runs the hooks, with
  // `changed` variables set to other values or added.
  process::Options hook_options(const std::map<std::string, std::string>& changed) const {
    process::Options p;
    p.pass_murvel_env = true;
    p.cwd = repo.root().string();
    p.timeout = testing::PROGRAM_BOUND;
    const std::map<std::string, std::string> env = options().env;
    for (const auto& [k, v] : env) {
      auto other = changed.find(k);
      p.env_set.emplace_back(k, other == changed.end() ? v : other->second);
    }
    for (const auto& [k, v] : changed)
      if (!env.count(k)) p.env_set.emplace_back(k, v);
    return p;
  }

  process::Result murvel(const std::vector<std::string>& args) const { return run_murvel(args, options()); }

  void link(int project) {
    auto r = murvel({"setup", "project", std::to_string(project)});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }
  void sync_ok() {
    auto r = murvel({"sync"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    ASSERT_TRUE(pc_has(r.out, "Context cache refreshed")) << r.out;
  }

  // Stages `rel` with `content` and writes an attestation of the staged diff.
  void stage_attested(const std::string& rel, const std::string& content) {
    repo.write(rel, content);
    repo.git({"add", rel});
    std::string hash = repository::staged_diff_digest(repo.git({"diff", "--staged"}));
    repo.write(".murvel/.commit-attestation.yaml", "staged_diff_hash: " + hash + "\nsummary: s\n");
  }

  std::string platform(const std::string& rel) const { return repo.read(".murvel/.platform/" + rel); }
  Dict config() const { return repository::load_local_config(repo.root()); }
  Value config_value(const char* key) const {
    Dict c = config();
    return c.get_or_none(key);
  }
  void set_cache_key(const std::string& key, Value v) {
    Dict c = config();
    Value& cache = c["cache"];
    if (!cache.is_dict()) cache = Dict{};
    cache.as_dict().set(key, std::move(v));
    repository::save_local_config(repo.root(), Value(std::move(c)));
  }

  GitRepo repo;
  TempDir bin;
  FakeCloud cloud;
};

// Switching projects: the new project's requests carry none of the old
// project's tags, so a service that tags both alike cannot answer "not
// modified" with the old project's content; tags return for the project that
// obtained them.
TEST_F(ProjectCacheTest, SwitchingProjectsSendsNoTagOfTheOldProject) {
  link(42);
  sync_ok();
  ASSERT_TRUE(pc_has(platform("murvelstate.yaml"), "API"));
  link(43);
  cloud.clear_requests();
  sync_ok();
  for (std::string_view name : {resource::STATE, resource::SPECS}) {
    auto seen = cloud.requests_for(std::string(name));
    ASSERT_EQ(seen.size(), 1u) << name;
    EXPECT_EQ(seen[0].project_id, "43");
    EXPECT_EQ(seen[0].headers.count("if-none-match"), 0u) << name << " carried " << seen[0].headers["if-none-match"];
    EXPECT_EQ(seen[0].status, 200);
  }
  // Everything cached is project 43's; nothing of 42 is left beside it.
  std::string state = platform("murvelstate.yaml");
  EXPECT_TRUE(pc_has(state, "Z")) << state;
  EXPECT_FALSE(pc_has(state, "API")) << state;
  EXPECT_TRUE(repo.exists(".murvel/.platform/specs/search/spec.md"));
  EXPECT_FALSE(repo.exists(".murvel/.platform/specs/auth"));
  EXPECT_FALSE(repo.exists(".murvel/docs/overview.md"));
  EXPECT_TRUE(pc_has(platform("murvelrules.yaml"), "forty-three-rule"));
  EXPECT_FALSE(pc_has(platform("murvelrules.yaml"), "small-modules"));
  EXPECT_TRUE(pc_has(platform("memories.json"), "Use Mongo."));
  EXPECT_EQ(platform("guidance.md"), "Project 43 guidance.");
  EXPECT_FALSE(repo.exists(".murvel/guidance/system/style.md"));
  EXPECT_FALSE(repo.exists(".murvel/.platform/skills/review.md"));
  auto summary = murvel({"sync", "--session-start"});
  EXPECT_TRUE(pc_has(summary.out, "  elements: 3\n  rules: 1\n  specs: 1\n  cache: fresh")) << summary.out;

  // The next sync of 43 sends 43's own tags and keeps its content.
  cloud.clear_requests();
  sync_ok();
  for (std::string_view name : {resource::STATE, resource::SPECS}) {
    auto seen = cloud.requests_for(std::string(name));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].status, 304) << name;
  }
  EXPECT_TRUE(pc_has(platform("murvelstate.yaml"), "Z"));
  EXPECT_TRUE(repo.exists(".murvel/.platform/specs/search/spec.md"));
}

// Linked to a project the key cannot see (by the command or by hand): nothing
// of the project cached before is shown or injected as this one's, and the
// session summary says the refresh failed.
TEST_F(ProjectCacheTest, AProjectTheKeyCannotSeeShowsNothingOfTheOldOne) {
  struct Case {
    const char* how;
    bool by_command;
  };
  for (const Case& c : {Case{"setup project", true}, Case{"edited configuration", false}}) {
    SCOPED_TRACE(c.how);
    link(42);
    sync_ok();
    ASSERT_TRUE(pc_has(repo.read("CLAUDE.md"), "Follow the project rules."));
    cloud.fail("projects/99", 403);
    if (c.by_command) {
      link(99);
    } else {
      Dict cfg = config();
      cfg.set("project_id", 99);
      repository::save_local_config(repo.root(), Value(std::move(cfg)));
    }
    auto start = murvel({"sync", "--session-start"});
    EXPECT_EQ(start.exit_code, 0);
    EXPECT_TRUE(pc_has(start.out, "  project: 99\n")) << start.out;
    EXPECT_TRUE(pc_has(start.out, "  elements: 0\n  rules: 0\n  specs: 0\n  cache: empty")) << start.out;
    EXPECT_TRUE(pc_has(start.out, "  refresh: failed \u2014 run 'murvel sync' to see why")) << start.out;
    EXPECT_FALSE(pc_has(start.out, "cache: fresh")) << start.out;

    auto rules = murvel({"rules", "show"});
    EXPECT_FALSE(pc_has(rules.out + rules.err, "small-modules")) << rules.out;
    auto memories = murvel({"memory", "show", "--json"});
    EXPECT_FALSE(pc_has(memories.out + memories.err, "Use Postgres.")) << memories.out;
    auto docs = murvel({"docs", "show", "style"});
    EXPECT_EQ(docs.exit_code, 1) << docs.out;
    EXPECT_FALSE(repo.exists(".murvel/.platform/guidance.md"));
    EXPECT_FALSE(pc_has(repo.read("CLAUDE.md"), "Follow the project rules.")) << repo.read("CLAUDE.md");
    EXPECT_FALSE(repo.exists(".murvel/.platform/specs/auth"));

    auto sync = murvel({"sync"});
    EXPECT_NE(sync.exit_code, 0);
    EXPECT_FALSE(pc_has(sync.out, "\u2713 Context cache refreshed")) << sync.out;
    cloud.clear_failures();
  }
}

// One rule decides freshness: the time of the last successful refresh against
// stale_after_hours. A not-modified answer is a successful refresh; a failed
// one is not, and check, the pre-commit hook and the session start all say
// the same.
TEST_F(ProjectCacheTest, FreshnessHasOneAnswerEverywhere) {
  link(42);
  sync_ok();
  // A change staged and attested, so that `check` reaches its notice.
  stage_attested("a.txt", "a\n");
  ASSERT_EQ(murvel({"check", "--no-verify"}).exit_code, 0);
  // A day and more without a change to the state: the files stay old, the
  // refresh (answered 304) still counts.
  set_cache_key("last_synced", iso_hours_ago(30));
  auto old_time = stdfs::file_time_type::clock::now() - std::chrono::hours(48);
  for (const char* f : {"murvelstate.yaml", "murvelrules.yaml"})
    stdfs::last_write_time(repo.root() / ".murvel/.platform" / f, old_time);
  auto start = murvel({"sync", "--session-start"});
  EXPECT_TRUE(pc_has(start.out, "  cache: fresh")) << start.out;
  EXPECT_FALSE(pc_has(start.out, "refresh: failed")) << start.out;
  EXPECT_FALSE(pc_has(murvel({"check", "--no-verify"}).err, "Project context")) << "fresh after a not-modified refresh";

  // stale_after_hours 1, the last refresh three hours ago, and the refresh
  // failing now.
  set_cache_key("stale_after_hours", 1);
  set_cache_key("last_synced", iso_hours_ago(3));
  cloud.fail(std::string(resource::CONTEXT), 500);
  start = murvel({"sync", "--session-start"});
  EXPECT_TRUE(pc_has(start.out, "  cache: stale \u2014 run 'murvel sync' to refresh\n")) << start.out;
  EXPECT_TRUE(pc_has(start.out, "  refresh: failed")) << start.out;

  auto check = murvel({"check", "--no-verify"});
  EXPECT_TRUE(pc_has(check.err, "Project context is 3 hour(s) old")) << check.err;
  auto script_step = murvel({"check", "--hook-context-notice", ".murvel/.platform/config.yaml"});
  EXPECT_EQ(script_step.out, "Project context is 3 hour(s) old\n");

  // The pre-commit hook as git runs it.
  testing::ToolPath path(true);
  repo.write("scripts/murvel-attestation-check.sh", scripts::attestation_pre_commit_script());
  repo.write("scripts/murvel-post-commit-upload.sh", scripts::post_commit_upload_script());
  auto hooks = murvel({"setup", "hooks"});
  ASSERT_EQ(hooks.exit_code, 0) << hooks.out << hooks.err;
  auto commit = process::run({*process::which("git"), "commit", "-q", "-m", "a"},
                             hook_options({{"PATH", path.str()}, {"MURVEL_NO_VERIFY", "1"}}));
  EXPECT_TRUE(pc_has(commit.err, "[murvel] Warning: Project context is 3 hour(s) old. Run 'murvel sync' to refresh."))
      << commit.err;
  EXPECT_FALSE(pc_has(commit.err, "day(s) old")) << commit.err;

  // A successful refresh clears it everywhere.
  cloud.clear_failures();
  sync_ok();
  EXPECT_FALSE(pc_has(murvel({"check", "--no-verify"}).err, "Project context"));
  EXPECT_EQ(murvel({"check", "--hook-context-notice", ".murvel/.platform/config.yaml"}).out, "");
  EXPECT_TRUE(pc_has(murvel({"sync", "--session-start"}).out, "  cache: fresh"));
}

// The docs the sync writes are the docs `docs show` reads.
TEST_F(ProjectCacheTest, DocsShowFindsTheSyncedCustomDocs) {
  link(42);
  sync_ok();
  auto list = murvel({"docs", "show"});
  EXPECT_TRUE(pc_has(list.out, "style (style)")) << list.out;
  EXPECT_TRUE(pc_has(list.out, "howto (howto)")) << list.out;
  EXPECT_FALSE(pc_has(list.out, "No docs found.")) << list.out;
  auto one = murvel({"docs", "show", "style"});
  EXPECT_EQ(one.exit_code, 0) << one.err;
  EXPECT_EQ(one.out, "# Style\n\n");
  auto json_list = murvel({"docs", "show", "--json"});
  Value parsed = json::parse(json_list.out);
  Value items = *parsed.get("items");
  ASSERT_EQ(items.as_list().size(), 2u) << json_list.out;
}

// An upload whose answer does not come within the post-commit step's budget
// says so; the next sync sends it again (at least once, not exactly once).
TEST_F(ProjectCacheTest, AnUploadAnsweredTooLateSaysSoAndIsSentAgain) {
  link(42);
  sync_ok();
  stage_attested("b.txt", "b\n");
  repo.git({"commit", "-q", "-m", "b"});
  const std::string commit = text::strip(repo.git({"rev-parse", "HEAD"}));

  cloud.clear_requests();
  // No answer at all until the step has ended, and a budget that leaves a
  // loaded machine time to send the upload before it runs out.
  cloud.set_hanging(true);
  std::error_code ec;
  stdfs::create_symlink(MURVEL_BINARY, bin.path() / "murvel", ec);
  repo.write("scripts/murvel-post-commit-upload.sh", scripts::post_commit_upload_script());
  auto step = process::run({"bash", "scripts/murvel-post-commit-upload.sh"},
                           hook_options({{"MURVEL_TEST_SYNC_BUDGET_MS", "6000"}}));
  cloud.set_hanging(false);
  std::string said = step.out + step.err;
  EXPECT_TRUE(pc_has(said, "no answer from the cloud service in time")) << said;
  EXPECT_FALSE(pc_has(said, "could not reach")) << said;
  // The closing line agrees: no claim that the upload failed.
  EXPECT_TRUE(pc_has(said,
                     "[murvel] Attestation saved locally. No answer to the upload in time \u2014 the next "
                     "'murvel sync' sends it again.\n"))
      << said;
  EXPECT_FALSE(pc_has(said, "Upload failed")) << said;

  // The request did arrive.
  testing::wait_until([&] { return !cloud.requests_for(std::string(resource::ATTESTATIONS)).empty(); });
  auto uploads_of = [&] {
    int n = 0;
    for (const auto& request : cloud.requests_for(std::string(resource::ATTESTATIONS))) {
      Value body = json::parse(request.body);
      for (const Value& entry : body.get("attestations")->as_list())
        if (entry.get("commit")->as_str() == commit) ++n;
    }
    return n;
  };
  EXPECT_EQ(uploads_of(), 1);
  auto again = murvel({"sync"});
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_EQ(uploads_of(), 2);
}

// Promptless setup with no agent: the hint follows whether a key is stored.
TEST_F(ProjectCacheTest, PromptlessSetupHintFollowsTheStoredKey) {
  struct Case {
    bool key;
    const char* hint;
    const char* not_hint;
  };
  for (const Case& c : {Case{false, "Then authenticate with murvel auth login", "API key found"},
                        Case{true, "API key found", "murvel auth login"}}) {
    RunOptions o;
    o.cwd = repo.root();
    if (c.key) settings::update_config([](Dict& global) { global.set("api_key", kPcKey); });
    auto r = run_murvel({"setup", "--no-hooks"}, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(pc_has(r.out, "No coding agent detected")) << r.out;
    EXPECT_TRUE(pc_has(r.out, c.hint)) << r.out;
    EXPECT_FALSE(pc_has(r.out, c.not_hint)) << r.out;
  }
}

// Linking another project, or one the key cannot see, removes the skills
// murvel wrote into the agents' folders for the old project, and only those:
// a user's skill, a copy the user edited and a folder reached through a link
// stay.
TEST_F(ProjectCacheTest, AnotherProjectTakesTheOldProjectsSkillsOutOfTheAgentsFolders) {
  struct Case {
    const char* how;
    int next;
    bool forbidden;
    bool by_hand;  // the configuration edited, then a sync
  };
  for (const char* dir : {".claude", ".cursor", ".gemini"}) stdfs::create_directories(repo.root() / dir);
  TempDir outside;
  stdfs::create_directories(outside.path() / "skills/murvel-review");
  stdfs::create_symlink(outside.path(), repo.root() / ".agents");
  for (const Case& c :
       {Case{"another project", 43, false, false}, Case{"a project the key cannot see", 99, true, false},
        Case{"a project the key cannot see, edited in", 99, true, true}}) {
    SCOPED_TRACE(c.how);
    link(42);
    Dict cfg = config();
    cfg.set("agents", List{"claude-code", "gemini"});
    repository::save_local_config(repo.root(), Value(std::move(cfg)));
    sync_ok();
    const std::string written = platform("skills/review.md");
    const char* agent_copies[] = {".claude/skills/murvel-review/SKILL.md", ".cursor/skills/murvel-review/SKILL.md",
                                  ".gemini/skills/murvel-review/SKILL.md"};
    for (const char* copy : agent_copies) ASSERT_TRUE(repo.exists(copy)) << copy;
    for (const char* copy : agent_copies) ASSERT_EQ(repo.read(copy), written) << copy;
    // What is not murvel's own writing: a user's skill, an edited copy, and
    // the same bytes behind a link that leads out of the repository.
    repo.write(".claude/skills/mine/SKILL.md", "my skill\n");
    repo.write(".claude/skills/murvel-review/notes.md", "my notes\n");
    repo.write(".gemini/skills/murvel-review/SKILL.md", written + "My own line.\n");
    write_file(outside.path() / "skills/murvel-review/SKILL.md", written);

    if (c.forbidden) cloud.fail("projects/99", 403);
    if (c.by_hand) {
      Dict edited = config();
      edited.set("project_id", c.next);
      repository::save_local_config(repo.root(), Value(std::move(edited)));
      murvel({"sync"});
    } else {
      link(c.next);
    }
    if (!c.forbidden) sync_ok();

    EXPECT_FALSE(repo.exists(".claude/skills/murvel-review/SKILL.md"));
    EXPECT_EQ(repo.read(".claude/skills/murvel-review/notes.md"), "my notes\n");
    EXPECT_FALSE(repo.exists(".cursor/skills/murvel-review"));
    EXPECT_EQ(repo.read(".claude/skills/mine/SKILL.md"), "my skill\n");
    EXPECT_EQ(repo.read(".gemini/skills/murvel-review/SKILL.md"), written + "My own line.\n");
    EXPECT_EQ(testing::read_file(outside.path() / "skills/murvel-review/SKILL.md"), written);
    cloud.clear_failures();
    for (const char* mine : {".claude/skills", ".gemini/skills"}) stdfs::remove_all(repo.root() / mine);
  }
}

// What only one of the two projects' context holds.
const std::vector<std::string>& markers_of(int project) {
  static const std::vector<std::string> p42 = {
      "Follow the project rules.", "Review carefully.", "Use Postgres.", "# Style", "# Auth spec", "small-modules"};
  static const std::vector<std::string> p43 = {"Project 43 guidance.", "Use Mongo.", "# Search spec", "# Layout",
                                               "forty-three-rule"};
  return project == 42 ? p42 : p43;
}

// The files of the repository (git's own folder left out) that hold
// something of `project`'s context, each with what it holds.
std::vector<std::string> files_of_project(const stdfs::path& root, int project) {
  std::vector<std::string> found;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    const std::string text = testing::read_file(it->path());
    for (const std::string& marker : markers_of(project))
      if (pc_has(text, marker)) found.push_back(it->path().lexically_relative(root).string() + ": " + marker);
  }
  return found;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// `setup project` while a sync of the linked project downloads: the link
// waits for that refresh and says so, then drops what it wrote.
TEST_F(ProjectCacheTest, ALinkWaitsForTheRefreshUnderWayThenDropsWhatItWrote) {
  link(42);
  sync_ok();
  // The refresh's download is held until the link has said that it waits.
  cloud.set_hanging(true);
  testing::SpawnedMurvel sync({"sync"}, options());
  testing::wait_until([&] { return cloud.in_flight() > 0; });
  ASSERT_GT(cloud.in_flight(), 0);
  testing::SpawnedMurvel link43({"setup", "project", "43"}, options());
  link43.wait_for_output("Waiting for the refresh of this repository's context under way");
  cloud.set_hanging(false);
  auto linked = link43.wait();
  auto synced = sync.wait();
  EXPECT_EQ(linked.exit_code, 0) << linked.out << linked.err;
  EXPECT_TRUE(pc_has(linked.out + linked.err, "Waiting for the refresh of this repository's context under way"))
      << linked.out << linked.err;
  EXPECT_TRUE(pc_has(linked.out, "Linked to project 43")) << linked.out;
  EXPECT_TRUE(pc_has(synced.out, "\u2713 Context cache refreshed")) << synced.out << synced.err;
  EXPECT_EQ(config_value("project_id"), Value(43));
  EXPECT_EQ(joined(files_of_project(repo.root(), 42)), "");
}

// A sync of project 42 whose refresh begins after `setup project 43`
// (its upload was still waiting on the cloud): it writes nothing, says why,
// and the link holds.
TEST_F(ProjectCacheTest, ARefreshForAProjectNoLongerLinkedWritesNothing) {
  link(42);
  sync_ok();
  stage_attested("b.txt", "b\n");
  repo.git({"commit", "-q", "-m", "b"});
  cloud.set_hanging(true);
  testing::SpawnedMurvel sync({"sync"}, options());
  testing::wait_until([&] { return cloud.in_flight() > 0; });
  ASSERT_EQ(cloud.in_flight(), 1);  // the upload, answered when the cloud stops hanging
  auto linked = murvel({"setup", "project", "43"});
  EXPECT_EQ(linked.exit_code, 0) << linked.out << linked.err;
  EXPECT_FALSE(pc_has(linked.out + linked.err, "Waiting")) << linked.out << linked.err;
  cloud.set_hanging(false);
  auto synced = sync.wait();
  EXPECT_EQ(synced.exit_code, 1) << synced.out << synced.err;
  EXPECT_TRUE(
      pc_has(synced.out + synced.err, "Context cache not refreshed: this repository is now linked to another project"))
      << synced.out << synced.err;
  EXPECT_EQ(config_value("project_id"), Value(43));
  const Value cache = config_value("cache");
  EXPECT_FALSE(cache.is_dict() && cache.get("etags")) << Value(config()).repr();
  EXPECT_EQ(joined(files_of_project(repo.root(), 42)), "");
  EXPECT_FALSE(repo.exists(".murvel/.platform/murvelstate.yaml"));
}

// Syncs over and over while `setup project` switches between 42 and 43:
// every link holds, and once the syncs running at the switch have ended,
// nothing of the project linked before is in the repository.
TEST_F(ProjectCacheTest, SyncsInALoopAgainstSwitchingLinksLoseNoLinkAndWriteNothingOfTheOldProject) {
  link(42);
  sync_ok();
  cloud.set_delay(std::chrono::milliseconds(15));
  std::srand(7);
  for (int round = 0; round < 12; ++round) {
    const int from = round % 2 == 0 ? 42 : 43, to = round % 2 == 0 ? 43 : 42;
    SCOPED_TRACE("round " + std::to_string(round) + ": " + std::to_string(from) + " -> " + std::to_string(to));
    std::vector<std::unique_ptr<testing::SpawnedMurvel>> syncs;
    for (int i = 0; i < 3; ++i) {
      syncs.push_back(std::make_unique<testing::SpawnedMurvel>(std::vector<std::string>{"sync"}, options()));
      std::this_thread::sleep_for(std::chrono::milliseconds(std::rand() % 60));
    }
    auto linked = murvel({"setup", "project", std::to_string(to)});
    EXPECT_EQ(linked.exit_code, 0) << linked.out << linked.err;
    EXPECT_TRUE(pc_has(linked.out, "Linked to project " + std::to_string(to))) << linked.out;
    EXPECT_EQ(config_value("project_id"), Value(to));
    for (auto& s : syncs) s->wait();
    EXPECT_EQ(config_value("project_id"), Value(to)) << "the link was lost";
    const Value cache = config_value("cache");
    const Value* holder = cache.is_dict() ? cache.get("project_id") : nullptr;
    EXPECT_TRUE(!holder || *holder == Value(to)) << Value(config()).repr();
    EXPECT_EQ(joined(files_of_project(repo.root(), from)), "");
  }
}

// A commit while another process refreshes the context: the post-commit step
// files and uploads, leaves the refresh to that process without waiting for
// it, and says so; the commit is not held.
TEST_F(ProjectCacheTest, ACommitBesideARefreshUnderWayDoesNotWaitForIt) {
  link(42);
  sync_ok();
  testing::ToolPath path(true);
  auto hooks = murvel({"setup", "hooks"});
  ASSERT_EQ(hooks.exit_code, 0) << hooks.out << hooks.err;
  cloud.load_project_version(2);
  file_lock::Locked refreshing(repo.root() / ".murvel/.platform/refresh", 0);
  ASSERT_TRUE(refreshing.acquired());

  stage_attested("c.txt", "c\n");
  cloud.clear_requests();
  process::Options o = hook_options({{"PATH", path.str()}, {"MURVEL_NO_VERIFY", "1"}});
  o.timeout = std::chrono::seconds(50);  // waiting for the lock would take the refresh's 60 s
  auto commit = process::run({*process::which("git"), "commit", "-q", "-m", "c"}, o);
  EXPECT_EQ(commit.exit_code, 0) << commit.out << commit.err;
  const std::string head = text::strip(repo.git({"rev-parse", "HEAD"}));
  EXPECT_EQ(text::strip(repo.git({"log", "-1", "--format=%s"})), "c");
  EXPECT_TRUE(repo.exists(".murvel/.platform/attestations/" + head + ".yaml"));
  auto sent = cloud.requests_for(std::string(resource::ATTESTATIONS));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(pc_has(sent[0].body, head));
  EXPECT_TRUE(pc_has(commit.err, "another refresh of this repository is under way")) << commit.err;
  EXPECT_TRUE(pc_has(commit.err, "[murvel] Attestation saved and uploaded.")) << commit.err;
  EXPECT_TRUE(cloud.requests_for(std::string(resource::CONTEXT)).empty());
  EXPECT_EQ(platform("guidance.md"), "Follow the project rules.");
}

}  // namespace
}  // namespace murvel
