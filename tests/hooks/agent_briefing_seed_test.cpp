// Local workspace seeding and agent detection.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "murvel/agents/registry.hpp"
#include "murvel/core/log.hpp"
#include "murvel/hooks/agent_briefing.hpp"
#include "support/scoped_adapters.hpp"
#include "support/testing.hpp"

namespace murvel::agent_briefing {
namespace {

using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// The marker that opens the seeded block in AGENTS.md; the tests use it to check that the file
// begins with that block.
const std::string kSeedStart = "<!-- murvel-start -->";

// Replaces a registered agent adapter and remembers what it was asked to write. The recording
// fields are mutable because write_skills is const in the interface.
class FakeAdapter : public agents::AgentAdapter {
 public:
  FakeAdapter(std::string name, bool active = false, bool fail = false)
      : name_(std::move(name)), active_(active), fail_(fail) {}
  std::string name() const override { return name_; }
  std::string provider() const override { return "test"; }
  bool detect() const override { return active_; }
  std::vector<stdfs::path> write_skills(const stdfs::path& repo_root, const List& skills,
                                        const agents::SkillWriter&) const override {
    // Counted before the possible throw, so a test can tell an adapter that failed from one that
    // was not called. The received list is stored only on success.
    ++calls;
    if (fail_) throw std::runtime_error("adapter broke");
    received = skills;
    return {};
  }
  mutable int calls = 0;
  mutable List received;

 private:
  std::string name_;
  bool active_, fail_;
};

using testing::ScopedAdapters;

// Collects log messages of every level while it lives and puts the earlier sink and level back at
// the end. The sink holds a pointer to this object, so the object must stay in place and the sink
// must be gone before messages is destroyed, which the destructor body ensures.
struct DebugCapture {
  std::vector<std::string> messages;
  log::Sink previous;
  log::Level old_level;
  DebugCapture() : old_level(log::level()) {
    log::set_level(log::Level::Debug);
    previous =
        log::set_sink([this](const std::string&, log::Level, std::string_view msg) { messages.emplace_back(msg); });
  }
  ~DebugCapture() {
    log::set_sink(previous);
    log::set_level(old_level);
  }
};

Value seed_skill(const std::string& slug, const std::string& content, const std::string& source = "") {
  Dict r;
  r.set("contextType", Value("skill:" + slug));
  r.set("content", Value(content));
  // An empty source leaves the key out of the record entirely instead of storing an empty string.
  if (!source.empty()) r.set("source", Value(source));
  return Value(std::move(r));
}

// --- seeding --------------------------------------------------------------------

TEST(SeedLocalWorkspace, UnknownOrNoAgentsWriteNothing) {
  TempDir ws;
  // The folder exists so that an unwanted Cursor write would have somewhere to go and would show
  // up in the emptiness check.
  stdfs::create_directories(ws / ".cursor");
  List skills = {seed_skill("a", "A")};
  EXPECT_TRUE(seed_local_workspace(ws.path(), {}, skills).empty());
  // The name codex-cli belongs to the adapter; the agent name accepted here is codex, so both
  // entries of this list are unknown.
  EXPECT_TRUE(seed_local_workspace(ws.path(), {"vim", "codex-cli"}, skills).empty());
  EXPECT_TRUE(stdfs::is_empty(ws / ".cursor"));
  EXPECT_FALSE(stdfs::exists(ws / "AGENTS.md"));
}

TEST(SeedLocalWorkspace, BlocksOnlyWithoutSkills) {
  TempDir ws;
  stdfs::create_directories(ws / ".cursor");
  auto codex = std::make_shared<FakeAdapter>("codex-cli");
  ScopedAdapters adapters({codex});
  // No skills are passed, so the instruction blocks are written but the codex adapter is not
  // called and no Cursor skills folder appears.
  auto written = seed_local_workspace(ws.path(), {"codex", "cursor", "copilot"});
  EXPECT_EQ(written, (std::vector<std::string>{"codex", "cursor", "copilot"}));
  std::string agents_md = read_file(ws / "AGENTS.md");
  EXPECT_TRUE(agents_md.starts_with(kSeedStart + "\n## murvel — your local engineering context\n"));
  EXPECT_NE(agents_md.find("- `murvel rules show`"), std::string::npos);
  // The placeholder must have been replaced by the real bullet, or removed, before the block is
  // written.
  EXPECT_EQ(agents_md.find("$RULES_SHOW_BULLET"), std::string::npos);
  EXPECT_EQ(agents_md.find("Project ID"), std::string::npos);
  EXPECT_TRUE(read_file(ws / ".cursor/rules/murvel.mdc").starts_with("---\nalwaysApply: true\n---\n## murvel"));
  EXPECT_TRUE(stdfs::exists(ws / ".github/copilot-instructions.md"));
  EXPECT_FALSE(stdfs::exists(ws / ".cursor/skills"));
  EXPECT_EQ(codex->calls, 0);
}

TEST(SeedLocalWorkspace, RulesLineDependsOnTheInstalledSessionStartHook) {
  TempDir ws;
  // A session start hook that already runs the rules command makes the rules bullet redundant, so
  // CLAUDE.md must omit it. The hook belongs to Claude Code alone, and AGENTS.md, written for
  // codex in the same call, keeps the bullet.
  write_file(ws / ".claude/settings.json",
             R"({"hooks": {"SessionStart": [{"command": "murvel rules context --phase session_start"}]}})");
  seed_local_workspace(ws.path(), {"claude-code", "codex"});
  EXPECT_EQ(read_file(ws / "CLAUDE.md").find("murvel rules show"), std::string::npos);
  EXPECT_NE(read_file(ws / "CLAUDE.md").find("\n### Use it at session start\n- `murvel memory show`"),
            std::string::npos);
  EXPECT_NE(
      read_file(ws / "AGENTS.md")
          .find("\n- `murvel rules show` — the constraints and guidelines to follow here.\n- `murvel memory show`"),
      std::string::npos);

  // With no settings file there is no hook to rely on, and the same agent gets the bullet back.
  TempDir plain;
  seed_local_workspace(plain.path(), {"claude-code"});
  EXPECT_NE(read_file(plain / "CLAUDE.md").find("murvel rules show"), std::string::npos);
}

TEST(SeedLocalWorkspace, SkillsGoEverywhereAndTheLastSharedBlockWins) {
  TempDir ws;
  stdfs::create_directories(ws / ".cursor");
  stdfs::create_directories(ws / ".windsurf");
  auto codex = std::make_shared<FakeAdapter>("codex-cli");
  ScopedAdapters adapters({codex});
  List skills = {seed_skill("tidy", "Tidy up")};
  // Neither Cursor nor Windsurf is requested, yet both receive skill files because their folders
  // exist. Codex and opencode share AGENTS.md, so the later one in this list decides what its
  // block contains.
  auto written = seed_local_workspace(ws.path(), {"codex", "opencode"}, skills);
  EXPECT_EQ(written, (std::vector<std::string>{"codex", "opencode"}));
  EXPECT_EQ(codex->calls, 1);
  EXPECT_EQ(codex->received, skills);
  EXPECT_TRUE(stdfs::exists(ws / ".cursor/skills/murvel-tidy/SKILL.md"));
  EXPECT_TRUE(stdfs::exists(ws / ".windsurf/skills/murvel-tidy/SKILL.md"));
  // opencode was written last and gets no skills section.
  EXPECT_EQ(read_file(ws / "AGENTS.md").find("### Available Skills"), std::string::npos);

  // The same agents in reverse order: codex now writes last, and its block with the skills section
  // is the one that remains.
  seed_local_workspace(ws.path(), {"opencode", "codex"}, skills);
  EXPECT_NE(read_file(ws / "AGENTS.md").find("- **tidy** (`tidy`): "), std::string::npos);
}

TEST(SeedLocalWorkspace, FailuresStayWithTheirAgent) {
  DebugCapture debug;
  TempDir ws;
  auto gemini = std::make_shared<FakeAdapter>("gemini-cli", false, /*fail=*/true);
  ScopedAdapters adapters({gemini});
  List skills = {seed_skill("s", "S")};
  // An exception from the adapter ends in a debug message and does not remove the agent from the
  // result, because its instruction block was written.
  EXPECT_EQ(seed_local_workspace(ws.path(), {"gemini-cli"}, skills), (std::vector<std::string>{"gemini-cli"}));
  EXPECT_EQ(gemini->calls, 1);
  EXPECT_NE(
      std::find(debug.messages.begin(), debug.messages.end(), "write_skills failed for gemini-cli: adapter broke"),
      debug.messages.end());

  // A Cursor skill write that fails takes every agent out of the result,
  // after its block was written.
  stdfs::create_directories(ws / ".cursor");
  // A regular file in this place makes creating the skills folder fail. The .cursor folder has to
  // exist first, since the Cursor step does nothing without it.
  write_file(ws / ".cursor/skills", "a file where the folder belongs");
  EXPECT_TRUE(seed_local_workspace(ws.path(), {"claude-code", "windsurf"}, skills).empty());
  EXPECT_TRUE(stdfs::exists(ws / "CLAUDE.md"));
  EXPECT_TRUE(stdfs::exists(ws / "AGENTS.md"));
  bool logged = false;
  // Only the beginning is compared, as the rest of the message is the error text of the failed
  // write.
  for (const auto& m : debug.messages) logged |= m.starts_with("Local seed failed for windsurf: ");
  EXPECT_TRUE(logged);

  // One unreadable hook file fails that agent only.
  TempDir other;
  // The bytes are not valid UTF-8, so looking for a session start hook throws. That costs cursor
  // its place in the result while copilot, next in the list, is still seeded.
  write_file(other / ".cursor/hooks.json", "\xff\xfe");
  EXPECT_EQ(seed_local_workspace(other.path(), {"cursor", "copilot"}), (std::vector<std::string>{"copilot"}));
}

TEST(SeedAgents, PersonalSkillsWinOverPlatformSkills) {
  TempDir home, ws;
  // Personal skills are looked up below the home directory, so HOME is redirected to keep the real
  // user's skills out of the test.
  ScopedEnv env("HOME", home.path().string());
  write_file(home / ".murvel/user/skills/review/SKILL.md", "---\nname: My Review\n---\nmine");
  write_file(home / ".murvel/user/skills/Bad Name/SKILL.md", "unsafe folder name");
  write_file(ws / ".agents/skills/murvel-review/SKILL.md", "---\nname: Platform Review\n---\nplatform");
  write_file(ws / ".agents/skills/murvel-lint/SKILL.md", "---\nname: Lint\n---\nlint");
  // Platform folders count only when the lock file lists them, so both need an entry here.
  write_file(ws / "skills-lock.json", R"({"skills": {"murvel-review": {}, "murvel-lint": {}}})");
  stdfs::create_directories(ws / ".cursor");

  auto written = seed_agents(ws.path(), {"windsurf"});
  EXPECT_EQ(written, (std::vector<std::string>{"windsurf"}));
  std::string agents_md = read_file(ws / "AGENTS.md");
  // The personal folder review and the platform folder murvel-review reduce to the same slug,
  // review. One entry may remain, and it has to be the personal one; lint has no rival and is
  // kept.
  EXPECT_NE(agents_md.find("- **My Review** (`review`): "), std::string::npos);
  EXPECT_NE(agents_md.find("- **Lint** (`lint`): "), std::string::npos);
  EXPECT_EQ(agents_md.find("Platform Review"), std::string::npos);
  // A personal folder whose name is no slug is not a skill.
  EXPECT_EQ(agents_md.find("Bad Name"), std::string::npos);
  EXPECT_EQ(agents_md.find("unsafe"), std::string::npos);
}

TEST(SeedAgents, PersonalAndPlatformSkillsReachTheSkillFolders) {
  TempDir home, ws;
  ScopedEnv env("HOME", home.path().string());
  write_file(home / ".murvel/user/skills/review/SKILL.md", "---\nname: My Review\n---\nmine");
  write_file(ws / ".agents/skills/murvel-review/SKILL.md", "---\nname: Platform Review\n---\nplatform");
  write_file(ws / ".agents/skills/murvel-lint/SKILL.md", "---\nname: Lint\n---\nlint");
  write_file(ws / "skills-lock.json", R"({"skills": {"murvel-review": {}, "murvel-lint": {}}})");
  stdfs::create_directories(ws / ".cursor");

  EXPECT_EQ(seed_agents(ws.path(), {"cursor"}), (std::vector<std::string>{"cursor"}));
  std::string review = read_file(ws / ".cursor/skills/murvel-review/SKILL.md");
  // Checks the written file rather than the listing: the body comes from the personal skill, and
  // the scope line tells where each skill came from.
  EXPECT_NE(review.find("mine"), std::string::npos);
  EXPECT_NE(review.find("scope: personal"), std::string::npos);
  EXPECT_NE(read_file(ws / ".cursor/skills/murvel-lint/SKILL.md").find("scope: platform"), std::string::npos);
  std::string rule = read_file(ws / ".cursor/rules/murvel.mdc");
  EXPECT_NE(rule.find("- **My Review** (`review`)"), std::string::npos);
}

// --- detection ----------------------------------------------------------------------

TEST(DetectAgents, InstructionFilesInTheRepository) {
  TempDir repo;
  EXPECT_TRUE(detect_agents(repo.path()).empty());
  write_file(repo / "AGENTS.md", "");
  // Three agents read AGENTS.md, so a single empty file reports all of them. Presence is enough;
  // the content plays no part.
  EXPECT_EQ(detect_agents(repo.path()), (std::vector<std::string>{"codex", "opencode", "windsurf"}));
  TempDir other;
  write_file(other / "CLAUDE.md", "");
  write_file(other / ".cursor/rules/murvel.mdc", "");
  EXPECT_EQ(detect_agents(other.path()), (std::vector<std::string>{"claude-code", "cursor"}));
}

TEST(DetectAgentsGlobal, SessionAndHomeArtifacts) {
  // Clears the listed environment variables for the whole test, so that running the suite inside
  // an agent session does not change the result. The guards live in a vector and restore the
  // values when it is destroyed.
  std::vector<std::unique_ptr<ScopedEnv>> scrubbed;
  for (const auto& var : testing::scrubbed_env_vars())
    scrubbed.push_back(std::make_unique<ScopedEnv>(var, std::nullopt));
  // Each row lists what to create in a fresh home and which agents that should reveal. A Gemini
  // settings file alone reveals nothing, whereas the .gemini/tmp folder created further down does
  // count.
  struct Case {
    std::vector<std::string> artifacts;
    std::vector<std::string> expected;
  } cases[] = {
      {{}, {}},
      {{".claude.json"}, {"claude-code"}},
      {{".claude/projects/"}, {"claude-code"}},
      {{".codex/config.toml", ".local/share/opencode/", ".cursor/chats/"}, {"codex", "cursor", "opencode"}},
      {{".gemini/settings.json"}, {}},
  };
  {
    // With no adapters registered, the results of the loop can come only from the files in the
    // home directory.
    ScopedAdapters none({});
    for (const auto& c : cases) {
      TempDir home;
      for (const auto& a : c.artifacts) {
        // A trailing slash in the table asks for a directory; other entries become empty files.
        if (a.ends_with("/")) stdfs::create_directories(home / a);
        else write_file(home / a, "");
      }
      EXPECT_EQ(detect_agents_global(home.path()), c.expected);
    }
  }

  TempDir home;
  write_file(home / ".claude.json", "");
  stdfs::create_directories(home / ".gemini/tmp");
  {
    ScopedAdapters codex(
        {std::make_shared<FakeAdapter>("claude-code"), std::make_shared<FakeAdapter>("codex-cli", true)});
    // The inactive claude-code adapter does not cancel what .claude.json proves, and the active
    // codex-cli adapter is reported under the agent name codex.
    EXPECT_EQ(detect_agents_global(home.path()), (std::vector<std::string>{"claude-code", "codex", "gemini-cli"}));
  }
  {
    ScopedAdapters claude({std::make_shared<FakeAdapter>("claude-code", true)});
    // Adapter and home file both point to claude-code, but it is listed once.
    EXPECT_EQ(detect_agents_global(home.path()), (std::vector<std::string>{"claude-code", "gemini-cli"}));
  }
  {
    // An active adapter whose name matches no known agent adds nothing to the result.
    ScopedAdapters unknown({std::make_shared<FakeAdapter>("emacs", true)});
    EXPECT_EQ(detect_agents_global(home.path()), (std::vector<std::string>{"claude-code", "gemini-cli"}));
  }
  {
    // Without an explicit home the user's home directory is used.
    ScopedAdapters none({});
    ScopedEnv env("HOME", home.path().string());
    EXPECT_EQ(detect_agents_global(), (std::vector<std::string>{"claude-code", "gemini-cli"}));
  }
}

TEST(SessionStartInjection, HookFilesPerAgent) {
  TempDir ws;
  write_file(
      ws / ".cursor/hooks.json",
      R"({"hooks": {"sessionStart": [{"command": "murvel sync --session-start >/dev/null 2>&1; murvel rules context --phase session_start"}]}})");
  // No hook is defined here, only a note containing the phrase, and it still counts: the check
  // looks for text and does not examine the JSON structure.
  write_file(ws / ".gemini/settings.json", R"({"note": "--phase session_start"})");
  write_file(ws / ".claude/settings.json", R"({"hooks": {}})");
  EXPECT_TRUE(detail::has_session_start_injection("cursor", ws.path()));
  EXPECT_TRUE(detail::has_session_start_injection("gemini-cli", ws.path()));
  EXPECT_FALSE(detail::has_session_start_injection("claude-code", ws.path()));
  // These agents have no hook file to search, so the phrase in AGENTS.md must not be mistaken for
  // one.
  for (const char* agent : {"codex", "opencode", "windsurf", "copilot"}) {
    write_file(ws / "AGENTS.md", "--phase session_start");
    EXPECT_FALSE(detail::has_session_start_injection(agent, ws.path())) << agent;
  }
  TempDir empty;
  EXPECT_FALSE(detail::has_session_start_injection("claude-code", empty.path()));
  // A missing file simply means no hook, but an undecodable one throws. Seeding depends on this
  // difference to drop just the affected agent.
  write_file(empty / ".claude/settings.json", "\xff");
  EXPECT_THROW(detail::has_session_start_injection("claude-code", empty.path()), std::exception);
}

}  // namespace
}  // namespace murvel::agent_briefing
