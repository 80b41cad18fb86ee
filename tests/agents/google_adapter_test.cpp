/*
 * Puts GoogleAdapterAdapter through identity, detection, outfile path and skill writing checks,
 * expecting the same name, provider and hook rows as the Gemini adapter's tests do. Each test that
 * touches the disk builds its own AgentHome, then calls the adapter. Skill writing takes no writer
 * argument here, and reading sessions is not exercised.
 */
#include "murvel/agents/google_adapter.hpp"

#include <gtest/gtest.h>

#include "agents/agent_home.hpp"
#include "murvel/core/json.hpp"

using namespace murvel;
using namespace murvel::agent_test;
using google_adapter::GoogleAdapterAdapter;

TEST(GoogleAdapter, IdentityAndRows) {
  GoogleAdapterAdapter adapter;
  EXPECT_EQ(adapter.name(), "gemini-cli");
  EXPECT_EQ(adapter.provider(), "google");
  EXPECT_EQ(json::compact(Value(adapter.session_context_capabilities())),
            R"({"tokens":false,"trace":false,"writes":false,"steps":false,"makeup":false})");
  // These rows equal the ones expected from GeminiAdapter, so a changed command has to be changed
  // for both adapters.
  EXPECT_EQ(json::compact(adapter.get_hook_configs()),
            R"([{"type":"gemini-hook","event":"SessionStart","matcher":"","command":"murvel rules context --phase session_start --event SessionStart --agent gemini-cli","phase":"session_start"},)"
            R"({"type":"gemini-hook","event":"SessionStart","matcher":"","command":"murvel loop status --brief --from-hook --agent gemini-cli","phase":"loop_status"}])");
}

TEST(GoogleAdapter, Detect) {
  AgentHome h;
  GoogleAdapterAdapter adapter;
  stdfs::path deep = h.outside() / "a" / "b" / "c";
  stdfs::create_directories(deep);
  // Starting in c and finding the settings in a means the search has to climb two levels.
  murvel::testing::ScopedCwd cwd(deep);
  EXPECT_FALSE(adapter.detect());
  {
    // The variables must be gone before the folder check below, or that check could not come out
    // false.
    ScopedEnv key("GEMINI_API_KEY", "");
    ScopedEnv outfile("GEMINI_TELEMETRY_OUTFILE", "/x");
    EXPECT_TRUE(adapter.detect());
  }
  stdfs::create_directories(h.outside() / "a" / ".gemini" / "settings.json");  // a folder, not a file
  EXPECT_FALSE(adapter.detect());
  stdfs::remove(h.outside() / "a" / ".gemini" / "settings.json");
  write_file(h.outside() / "a" / ".gemini" / "settings.json", "{}");
  EXPECT_TRUE(adapter.detect());
}

TEST(GoogleAdapter, DetectInARemovedWorkingDirectory) {
  AgentHome h;
  stdfs::path gone = h.outside() / "gone";
  stdfs::create_directories(gone);
  murvel::testing::ScopedCwd cwd(gone);
  // The current path can no longer be resolved after this, and the expected answer is false, not
  // an exception.
  stdfs::remove(gone);
  EXPECT_FALSE(GoogleAdapterAdapter().detect());
}

TEST(GoogleAdapter, OutfileMustLieUnderTheHome) {
  AgentHome h;
  // Appending to the home's own text makes a neighbour that a plain prefix comparison would
  // mistake for a path inside the home.
  stdfs::path sibling = h.home().string() + "-alice";
  stdfs::create_directories(sibling);
  write_file(h.outside() / "log.json", "{}");
  write_file(h.home() / "log.json", "{}");
  // Together the links show that the target counts: a name under the home does not help a file
  // that lies outside, and the reverse is accepted.
  stdfs::create_symlink(h.outside() / "log.json", h.home() / "out-link.json");
  stdfs::create_symlink(h.home() / "log.json", h.outside() / "in-link.json");
  struct {
    stdfs::path path;
    bool ok;
  } cases[] = {
      {h.home(), true},
      {h.home() / "log.json", true},
      {sibling / "x", false},
      {h.home() / "out-link.json", false},
      {h.outside() / "in-link.json", true},
  };
  for (const auto& c : cases) EXPECT_EQ(GoogleAdapterAdapter::_validate_outfile_path(c.path), c.ok) << c.path;
}

TEST(GoogleAdapter, WriteSkillsStaysInItsFolder) {
  AgentHome h;
  GoogleAdapterAdapter adapter;
  List skills;
  skills.push_back(json::parse(R"({"contextType":"skill","content":"Body","metadata":{"slug":"lint","name":"Lint"},"source":"project"})"));
  adapter.write_skills(h.repo(), skills);
  EXPECT_TRUE(stdfs::is_regular_file(h.repo() / ".gemini" / "skills" / "murvel-lint" / "SKILL.md"));
  EXPECT_FALSE(stdfs::exists(h.repo() / ".agents"));

  // A repository that ships .gemini as a link to a folder elsewhere: nothing
  // is written there, and nothing is raised.
  AgentHome other;
  stdfs::create_directory_symlink(other.outside(), other.repo() / ".gemini");
  // The capture has to exist before the write, because the debug line is the only sign that the
  // distribution failed.
  DebugLines debug(google_adapter::LOGGER_NAME);
  adapter.write_skills(other.repo(), skills);
  EXPECT_FALSE(stdfs::exists(other.outside() / "skills"));
  EXPECT_TRUE(debug.has_prefix("Skill distribution to Gemini CLI failed (best-effort)"));
}
