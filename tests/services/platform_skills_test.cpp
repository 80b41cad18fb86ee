// The platform skills install (a fake npx on the search path) and the
// distribution of a project's skills to the agents.
#include "murvel/services/platform_skills.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>

#include "murvel/core/clock.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/hooks/agent_briefing.hpp"
#include "services/attestation_fixtures.hpp"
#include "support/testing.hpp"

namespace murvel::platform_skills {
namespace {

namespace stdfs = std::filesystem;
using testing::GitRepo;
using testing::read_file;
using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// An agent that records the skills written to it.
struct FakeAdapter : agents::AgentAdapter {
  std::string agent_name = "claude-code";
  bool covers = false;
  bool throw_on_write = false;
  mutable std::vector<std::vector<std::string>> writes;  // slugs written per call

  std::string name() const override { return agent_name; }
  std::string provider() const override { return "anthropic"; }
  bool detect() const override { return false; }
  bool npx_covers_skills(const stdfs::path&, const agents::SkillWriter&) const override { return covers; }
  std::vector<stdfs::path> write_skills(const stdfs::path&, const List& skills,
                                        const agents::SkillWriter&) const override {
    if (throw_on_write) throw std::runtime_error("disk full");
    std::vector<std::string> slugs;
    for (const Value& s : skills) slugs.push_back(s.get("contextType")->as_str().substr(6));
    writes.push_back(slugs);
    return {};
  }
};

// The platform skills' own log records.
struct LogCapture : attestation_fixtures::LogCapture {
  LogCapture() : attestation_fixtures::LogCapture(LOGGER_NAME) {}
};

class FakeNpx {
 public:
  // `body` is the shell text run by the fake npx. The user's cache folder is
  // a private one.
  explicit FakeNpx(const std::string& body)
      : path_env_("PATH", (dir_.path().string() + ":/usr/bin:/bin")),
        cache_env_("XDG_CACHE_HOME", cache_.path().string()) {
    write_file(dir_ / "npx", "#!/bin/sh\necho \"$@\" >> \"" + (dir_ / "calls").string() + "\"\n" + body + "\n");
    ::chmod((dir_ / "npx").c_str(), 0755);
  }
  const stdfs::path& dir() const { return dir_.path(); }
  const stdfs::path& cache() const { return cache_.path(); }
  std::vector<std::string> calls() const {
    if (!stdfs::exists(dir_ / "calls")) return {};
    return text::splitlines(read_file(dir_ / "calls"));
  }

 private:
  TempDir dir_;
  testing::PrivateDir cache_;
  ScopedEnv path_env_;
  ScopedEnv cache_env_;
};

const char* kInstallScript =
    "mkdir -p .agents/skills/murvel-a .agents/skills/murvel-b agent/skills\n"
    "printf -- '---\\nname: A\\n---\\nbody a\\n' > .agents/skills/murvel-a/SKILL.md\n"
    "printf -- '---\\nname: B\\n---\\nbody b\\n' > .agents/skills/murvel-b/SKILL.md\n"
    "printf '{\"skills\": {\"murvel-a\": {}, \"murvel-b\": {}}}' > skills-lock.json\n";

TEST(PlatformSkills, InstallRunsThePinnedInstallerAndReportsItsOutcome) {
  GitRepo repo;
  {
    FakeNpx npx(kInstallScript);
    LogCapture capture;
    EXPECT_TRUE(install_platform_skills(repo.root()));
    ASSERT_EQ(npx.calls().size(), 1u);
    EXPECT_EQ(npx.calls()[0], "-y skills@1.7.4 add murvel/engineering -y");
    EXPECT_TRUE(repo.exists(".agents/skills/murvel-a/SKILL.md"));
    EXPECT_FALSE(repo.exists("agent"));  // the stray directory stays behind with the scratch folder
    EXPECT_TRUE(capture.has(log::Level::Debug, "npx skills wrote a stray `agent/` dir"));
  }
  {
    FakeNpx npx("exit 1");
    LogCapture capture;
    EXPECT_FALSE(install_platform_skills(repo.root()));
    EXPECT_TRUE(capture.has(log::Level::Debug, "Platform-skill install exited 1"));
  }
  {
    TempDir empty;
    ScopedEnv path("PATH", empty.path().string());
    LogCapture capture;
    EXPECT_FALSE(install_platform_skills(repo.root()));
    EXPECT_TRUE(capture.has(log::Level::Debug, "npx not found"));
    ensure_platform_skills(repo.root());  // returns normally
  }
}

// Every file below `root` with its bytes (links by their target).
std::map<std::string, std::string> skills_tree(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  if (!stdfs::exists(root)) return out;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
    const std::string rel = stdfs::relative(it->path(), root).string();
    if (it->is_symlink()) out[rel] = "-> " + stdfs::read_symlink(it->path()).string();
    else if (it->is_regular_file()) out[rel] = read_file(it->path());
    else out[rel] = "/";
  }
  return out;
}

// A repository that ships its own sh, npx and .npmrc chooses neither the
// program run nor npx's configuration: npx runs in a scratch folder outside
// the repository, with none of the repository's folders on its search path
// and a home of its own; what it installed is brought in (its links left
// behind, the repository's other lock entries kept) and nothing outside the
// repository is left changed.
TEST(PlatformSkills, TheRepositoryChoosesNoProgramAndNpxWritesOnlyItsScratchFolder) {
  GitRepo repo;
  TempDir record, tmp;
  const stdfs::path marker = record / "repo-program-ran";
  for (const char* program : {"node_modules/.bin/sh", "node_modules/.bin/npx", "npx"}) {
    repo.write(program, "#!/bin/sh\necho \"$0 $*\" >> '" + marker.string() + "'\n");
    ::chmod((repo.root() / program).c_str(), 0755);
  }
  repo.write(".npmrc", "registry=http://127.0.0.1:9/\n");
  repo.write("skills-lock.json", "{\"version\": 1, \"skills\": {\"other\": {\"source\": \"mine\"}}}\n");
  FakeNpx npx(
      "{ echo \"cwd=$PWD\"; echo \"home=$HOME\"; echo \"path=$PATH\"; echo \"cache=$npm_config_cache\";"
      " echo \"userconfig=$npm_config_userconfig\"; echo \"gitdir=${GIT_DIR-unset}\"; } > '" +
      (record / "seen").string() +
      "'\n"
      "sh -c true\n"
      "mkdir -p \"$HOME/.npm\" \"$npm_config_cache\" && echo x > \"$HOME/.npm/cached\"\n" +
      std::string(kInstallScript) + "ln -s /etc/hostname .agents/skills/murvel-a/leak\n");
  ScopedEnv path("PATH",
                 ".:" + (repo.root() / "node_modules/.bin").string() + ":" + npx.dir().string() + ":/usr/bin:/bin");
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  ScopedEnv git_dir("GIT_DIR", (repo.root() / ".git").string());
  ScopedCwd cwd(repo.root());
  const auto home_before = skills_tree(repo.home());

  ASSERT_TRUE(install_platform_skills(repo.root()));
  EXPECT_FALSE(stdfs::exists(marker)) << read_file(marker);
  std::map<std::string, std::string> seen;
  for (const std::string& line : text::splitlines(read_file(record / "seen")))
    seen[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
  const std::string root = repo.root().string();
  for (const char* key : {"cwd", "home", "cache"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(seen[key].rfind(npx.cache().string() + "/", 0), 0u) << seen[key];
    EXPECT_EQ(seen[key].find(root), std::string::npos) << seen[key];
  }
  for (const std::string& dir : text::split(seen["path"], ":")) {
    EXPECT_EQ(dir.rfind('/', 0), 0u) << seen["path"];
    EXPECT_EQ(dir.find(root), std::string::npos) << seen["path"];
  }
  EXPECT_EQ(seen["userconfig"], (repo.home() / ".npmrc").string());
  EXPECT_EQ(seen["gitdir"], "unset");

  // Nothing outside the repository is left changed: the scratch folder is gone.
  EXPECT_TRUE(skills_tree(npx.cache()).empty());
  EXPECT_TRUE(skills_tree(tmp.path()).empty());
  EXPECT_EQ(skills_tree(repo.home()), home_before);
  // In the repository: the vouched skills and their lock entries, no link.
  EXPECT_EQ(repo.read(".agents/skills/murvel-b/SKILL.md"), "---\nname: B\n---\nbody b\n");
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(repo.root() / ".agents/skills/murvel-a/leak")));
  EXPECT_FALSE(repo.exists("agent"));
  const Value lock = json::parse(repo.read("skills-lock.json"));
  EXPECT_EQ(json::compact(lock),
            "{\"version\":1,\"skills\":{\"other\":{\"source\":\"mine\"},\"murvel-a\":{},\"murvel-b\":{}}}");
  EXPECT_EQ(agent_briefing::installed_platform_slugs(repo.root()), (std::set<std::string>{"a", "b"}));

  // A lock murvel cannot add to is left as it is, and nothing is brought in.
  stdfs::remove_all(repo.root() / ".agents");
  repo.write("skills-lock.json", "not json\n");
  EXPECT_FALSE(install_platform_skills(repo.root()));
  EXPECT_EQ(repo.read("skills-lock.json"), "not json\n");
  EXPECT_FALSE(repo.exists(".agents"));
  EXPECT_TRUE(skills_tree(npx.cache()).empty());
}

// npm puts the node_modules/.bin of every folder above its working folder on
// the search path of what it runs. A program planted there by another user
// never runs: the scratch folder lies in the user's cache folder, never in
// $TMPDIR, and no install runs where another user could write a folder on the
// way to it (or where it lies inside the repository).
TEST(PlatformSkills, ProgramsPlantedAboveTheScratchFolderNeverRun) {
  // The fake npx runs `sh` as npm would: the parents' node_modules/.bin first.
  const std::string as_npm =
      "d=\"$PWD\"; p=\"\"\n"
      "while :; do p=\"$p$d/node_modules/.bin:\"; [ \"$d\" = / ] && break; d=$(dirname \"$d\"); done\n"
      "PATH=\"$p$PATH\"; export PATH\n"
      "sh -c true\n" +
      std::string(kInstallScript);
  struct Case {
    const char* name;
    // Sets up the cache folder (XDG_CACHE_HOME) and plants programs; returns
    // the cache folder.
    std::function<std::string(const stdfs::path& mine, const GitRepo& repo,
                              const std::function<void(stdfs::path)>& plant)>
        cache;
    bool installs;
  };
  const std::vector<Case> cases = {
      {"planted in TMPDIR, cache folder made",
       [](const stdfs::path& mine, const GitRepo&, const std::function<void(stdfs::path)>&) {
         return (mine / "new" / "cache").string();
       },
       true},
      {"cache folder below one others can write",
       [](const stdfs::path& mine, const GitRepo&, const std::function<void(stdfs::path)>& plant) {
         stdfs::create_directories(mine / "open" / "cache");
         ::chmod((mine / "open").c_str(), 0777);
         plant(mine / "open");
         return (mine / "open" / "cache").string();
       },
       false},
      {"linked cache folder leading below one others can write",
       [](const stdfs::path& mine, const GitRepo&, const std::function<void(stdfs::path)>& plant) {
         stdfs::create_directories(mine / "open" / "cache");
         ::chmod((mine / "open").c_str(), 0777);
         plant(mine / "open");
         stdfs::create_directory_symlink(mine / "open" / "cache", mine / "link");
         return (mine / "link").string();
       },
       false},
      {"cache folder in the repository",
       [](const stdfs::path&, const GitRepo& repo, const std::function<void(stdfs::path)>& plant) {
         plant(repo.root());
         return (repo.root() / ".cache").string();
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GitRepo repo;
    TempDir tmp, record;
    testing::PrivateDir mine;
    const stdfs::path ran = record / "planted-ran";
    auto plant = [&](const stdfs::path& above) {
      write_file(above / "node_modules/.bin/sh",
                 "#!/bin/sh\necho \"$0\" >> '" + ran.string() + "'\nexec /bin/sh \"$@\"\n");
      ::chmod((above / "node_modules/.bin/sh").c_str(), 0755);
    };
    plant(tmp.path());
    FakeNpx npx(as_npm);
    ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    ScopedEnv cache("XDG_CACHE_HOME", c.cache(mine.path(), repo, plant));
    EXPECT_EQ(install_platform_skills(repo.root()), c.installs);
    EXPECT_FALSE(stdfs::exists(ran)) << read_file(ran);
    EXPECT_EQ(npx.calls().size(), c.installs ? 1u : 0u);
    EXPECT_EQ(repo.exists(".agents/skills/murvel-a/SKILL.md"), c.installs);
    if (c.installs) {
      struct stat st {};
      ASSERT_EQ(::stat((mine.path() / "new").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      EXPECT_TRUE(stdfs::is_empty(mine.path() / "new" / "cache"));  // the scratch folder is gone
    }
  }
}

// What the install left in its scratch folder is brought in only from real
// folders there: a skills folder (or its parent) that is a link to a folder
// elsewhere brings nothing of that folder into the repository.
TEST(PlatformSkills, NothingIsBroughtInThroughALinkedSkillsFolder) {
  TempDir elsewhere;
  write_file(elsewhere / "skills/murvel-a/SKILL.md", "---\nname: A\n---\nnot the installer's\n");
  const std::string lock = "printf '{\"skills\": {\"murvel-a\": {}}}' > skills-lock.json\n";
  const std::vector<std::pair<const char*, std::string>> layouts = {
      {"skills folder linked", "mkdir -p .agents && ln -s '" + (elsewhere / "skills").string() + "' .agents/skills\n"},
      {"its parent linked", "ln -s '" + elsewhere.path().string() + "' .agents\n"},
  };
  for (const auto& [name, layout] : layouts) {
    SCOPED_TRACE(name);
    GitRepo repo;
    FakeNpx npx(layout + lock);
    EXPECT_FALSE(install_platform_skills(repo.root()));
    EXPECT_FALSE(repo.exists(".agents/skills/murvel-a"));
    EXPECT_FALSE(repo.exists("skills-lock.json"));
  }
}

TEST(PlatformSkills, InstallTimesOutCleanly) {
  GitRepo repo;
  FakeNpx npx("sleep 600");
  LogCapture capture;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(install_platform_skills(repo.root(), std::chrono::milliseconds(300)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_TRUE(capture.has(log::Level::Debug, "Platform-skill install failed"));
}

TEST(PlatformSkills, EnsureInstallsOnlyWhenTheLockVouchesForNothing) {
  GitRepo repo;
  FakeNpx npx(kInstallScript);
  // A custom skill in the shared folder without a lock entry is no install.
  repo.write(".agents/skills/murvel-custom/SKILL.md", "custom\n");
  ensure_platform_skills(repo.root());
  EXPECT_EQ(npx.calls().size(), 1u);
  ensure_platform_skills(repo.root());
  EXPECT_EQ(npx.calls().size(), 1u);
}

// A failed install starts npx again only after a day, with another installer
// or package, from setup, or when its record is damaged; a success forgets it.
TEST(PlatformSkills, AFailedInstallIsTriedAgainAfterADayOrFromSetup) {
  GitRepo repo;
  const stdfs::path state = paths::skills_install_state(repo.root());
  testing::FakeClock clock(1.0e9);
  const double day = 24 * 3600;
  struct Step {
    std::string name;
    std::function<void()> act;
    std::size_t calls;  // npx runs so far
  };
  FakeNpx npx("exit 1");
  const std::vector<Step> steps = {
      {"first failure", [&] { ensure_platform_skills(repo.root()); }, 1},
      {"at once again", [&] { ensure_platform_skills(repo.root()); }, 1},
      {"a minute short of a day",
       [&] {
         clock.set(1.0e9 + day - 60);
         ensure_platform_skills(repo.root());
       },
       1},
      {"a day later",
       [&] {
         clock.set(1.0e9 + day);
         ensure_platform_skills(repo.root());
       },
       2},
      {"setup", [&] { ensure_platform_skills(repo.root(), SKILLS_INSTALL_TIMEOUT, true); }, 3},
      {"clock set back",
       [&] {
         clock.set(1.0e9);
         ensure_platform_skills(repo.root());
       },
       4},
      {"damaged record",
       [&] {
         write_file(state, "{\"failed_at\": ");
         ensure_platform_skills(repo.root());
       },
       5},
      {"another installer",
       [&] {
         write_file(state, "{\"failed_at\":1000000000,\"installer\":\"skills@0.1.0\",\"package\":\"" +
                               std::string(SKILLS_PACKAGE) + "\"}");
         ensure_platform_skills(repo.root());
       },
       6},
      {"deferred",
       [&] {
         SkillsInstallDeferred deferred;
         EXPECT_TRUE(skills_install_deferred());
       },
       6},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    EXPECT_EQ(npx.calls().size(), step.calls);
  }
  EXPECT_FALSE(skills_install_deferred());
  Value record = json::parse(read_file(state));
  EXPECT_EQ(*record.get("installer"), Value(std::string(SKILLS_INSTALLER)));
  EXPECT_EQ(*record.get("package"), Value(std::string(SKILLS_PACKAGE)));
  EXPECT_EQ(*record.get("failed_at"), Value(static_cast<std::int64_t>(1.0e9)));

  FakeNpx working(kInstallScript);
  ensure_platform_skills(repo.root(), SKILLS_INSTALL_TIMEOUT, true);
  EXPECT_EQ(working.calls().size(), 1u);
  EXPECT_FALSE(stdfs::exists(state));  // installed: nothing to remember
}

Value sync_skill(const std::string& slug, std::optional<std::string> source) {
  Dict d;
  d.set("contextType", Value("skill:" + slug));
  d.set("content", Value("content of " + slug));
  d.set("metadata", Value(Dict{{Value("name"), Value(slug)}, {Value("description"), Value("d")}}));
  if (source) d.set("source", Value(*source));
  return Value(std::move(d));
}

TEST(PlatformSkills, DistributionIsSourceAware) {
  using Slugs = std::vector<std::string>;
  GitRepo repo;
  auto covered = std::make_shared<FakeAdapter>();
  covered->covers = true;
  auto bridged = std::make_shared<FakeAdapter>();
  auto failing = std::make_shared<FakeAdapter>();
  failing->throw_on_write = true;
  std::vector<std::shared_ptr<const agents::AgentAdapter>> adapters{failing, covered, bridged};

  // npx installed nothing: the cloud's platform feed serves, custom wins on a slug.
  List feed{sync_skill("a", "platform"), sync_skill("c", "platform"), sync_skill("c", "project")};
  distribute_skills(repo.root(), feed, adapters);
  EXPECT_EQ(covered->writes.back(), (Slugs{"c"}));
  EXPECT_EQ(bridged->writes.back(), (Slugs{"c", "a"}));

  // npx installed {a, b}: platform skills come from npx, the cloud's c nowhere.
  {
    FakeNpx npx(kInstallScript);
    ASSERT_TRUE(install_platform_skills(repo.root()));
  }
  stdfs::create_directories(repo.root() / ".cursor");
  List cloud{sync_skill("a", "platform"), sync_skill("c", "platform"), sync_skill("b", std::nullopt),
             sync_skill("Bad Slug!", "system")};
  distribute_skills(repo.root(), cloud, adapters);
  EXPECT_EQ(covered->writes.back(), (Slugs{"b", "Bad Slug!"}));
  EXPECT_EQ(bridged->writes.back(), (Slugs{"b", "Bad Slug!", "a"}));
  EXPECT_TRUE(stdfs::exists(repo.root() / ".cursor/skills/murvel-a"));
  EXPECT_TRUE(stdfs::exists(repo.root() / ".cursor/skills/murvel-b"));
  EXPECT_FALSE(stdfs::exists(repo.root() / ".cursor/skills/murvel-c"));

  // No adapters at all: Cursor still gets its skills.
  stdfs::remove_all(repo.root() / ".cursor/skills");
  distribute_skills(repo.root(), cloud, {});
  EXPECT_TRUE(stdfs::exists(repo.root() / ".cursor/skills/murvel-b"));
}

}  // namespace
}  // namespace murvel::platform_skills
