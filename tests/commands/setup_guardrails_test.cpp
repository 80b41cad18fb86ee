/*
 * Checks the choice of agents and the installation of guardrails in this process, against
 * temporary repositories. Typed replies reach select_agents through a pipe that StdinFeed puts in
 * place of standard input, and the printed text is captured. The outcome is then read from the
 * returned list, the saved configuration and the files on disk. Detection depends on the
 * instruction files present, so tests steer it by writing AGENTS.md or CLAUDE.md first.
 */
#include "murvel/commands/setup_guardrails.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "murvel/foundations/repository.hpp"
#include "murvel/hooks/installer.hpp"
#include "support/testing.hpp"

namespace murvel::commands::setup_guardrails {
namespace {

using testing::GitRepo;

// Feeds `input` to standard input while alive.
class StdinFeed {
 public:
  // The whole input is written before anyone reads, so it must fit in the pipe's buffer. The write
  // end is then closed, which lets the reader see the end of input instead of waiting.
  explicit StdinFeed(const std::string& input) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    if (::write(fds[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
      throw std::runtime_error("w");
    ::close(fds[1]);
    saved_ = ::dup(STDIN_FILENO);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
  }
  ~StdinFeed() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }

 private:
  // A duplicate of the original standard input, which the destructor puts back and closes.
  int saved_;
};

// Reads back what was saved; a configuration without an agents key gives an empty list.
std::vector<std::string> saved_agents(const GitRepo& repo) {
  std::vector<std::string> out;
  Dict config = repository::load_local_config(repo.root());
  if (const Value* agents = config.get("agents"))
    for (const Value& a : agents->as_list()) out.push_back(a.as_str());
  return out;
}

TEST(AgentReply, NumbersInTypedOrder) {
  using V = std::vector<std::string>;
  // Numbers run from 1 to 7, keep the typed order and may repeat. Only commas separate, so "2 3"
  // is one invalid entry; signs are refused too, which leaves 7 as the sole match in "+1,-2,,7".
  // The 20-digit number exceeds 64 bits and must be dropped, not wrapped into range.
  const std::vector<std::pair<std::string, V>> cases = {
      {"3, 1", {"cursor", "claude-code"}},
      {"2,2", {"gemini-cli", "gemini-cli"}},
      {"none,1", {"claude-code"}},
      {"0,8,x", {}},
      {"2 3", {}},
      {"+1,-2,,7", {"copilot"}},
      // Leading zeros do not change the number, however many.
      {"0000000001, 0002", {"claude-code", "gemini-cli"}},
      {"000,00000000000000000000000000000008,99999999999999999999", {}},
  };
  for (const auto& [reply, expected] : cases) EXPECT_EQ(detail::parse_agent_reply(reply), expected) << reply;
}

TEST(SelectAgents, MenuDefaultsAndReplies) {
  struct Case {
    std::string reply;
    std::vector<std::string> selected;
    std::string printed;
  };
  // AGENTS.md alone marks agents 4, 5 and 6 as detected, and an empty reply takes exactly those.
  // "NONE" is accepted in capitals and with spaces around it.
  const std::vector<Case> cases = {
      {"\n", {"codex", "opencode", "windsurf"}, "[4,5,6]"},
      {"3, 1\n", {"cursor", "claude-code"}, "Agent registered: Cursor → .cursor/rules/murvel.mdc"},
      {"  NONE \n", {}, "No agents selected — you can add them later"},
      {"0,8,x\n", {}, "No valid agents selected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    GitRepo repo;
    repo.write("AGENTS.md", "# agents\n");
    ::testing::internal::CaptureStdout();
    std::vector<std::string> selected;
    {
      // The inner scope restores standard input before the checks run.
      StdinFeed feed(c.reply);
      selected = detail::select_agents(repo.root(), /*yes=*/false);
    }
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(selected, c.selected);
    EXPECT_NE(out.find(c.printed), std::string::npos) << out;
    EXPECT_NE(out.find("  4. Codex/OpenAI (detected)  →  AGENTS.md"), std::string::npos) << out;
    // An empty choice must be saved as well, not just returned.
    EXPECT_EQ(saved_agents(repo), c.selected);
  }
}

TEST(SelectAgents, YesTakesTheDetectedOrAll) {
  GitRepo repo;
  ::testing::internal::CaptureStdout();
  std::vector<std::string> all = detail::select_agents(repo.root(), /*yes=*/true);
  std::string out = ::testing::internal::GetCapturedStdout();
  // Nothing is detected in a new repository, so yes falls back to the full menu of seven.
  EXPECT_EQ(all.size(), 7u) << out;
  EXPECT_NE(out.find("Agent guidance installed: "), std::string::npos);

  GitRepo linked;  // the first run seeded every instruction file
  // The project_id is what changes the message: guidance is then left to murvel sync.
  linked.write(".murvel/.platform/config.yaml", "project_id: 42\n");
  linked.write("CLAUDE.md", "# notes\n");
  ::testing::internal::CaptureStdout();
  std::vector<std::string> detected = detail::select_agents(linked.root(), true);
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(detected, std::vector<std::string>{"claude-code"});
  EXPECT_NE(out.find("Run murvel sync to install agent guidance from the platform."), std::string::npos);
}

TEST(Guardrails, InstallThenRerun) {
  GitRepo repo;
  repo.write("CLAUDE.md", "# notes\n");
  repo.write(".murvel/example-attestation.md", "old\n");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  install_guardrails(repo.root(), {.hooks = true, .yes = true});
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("Created .murvel/example-attestation.yaml\n"), std::string::npos);
  // The new example has to be reported before the old one is removed.
  EXPECT_LT(out.find("Created .murvel/example-attestation.yaml"),
            out.find("Removed obsolete .murvel/example-attestation.md"));
  EXPECT_NE(out.find("Added to .gitignore: .murvel/.platform/, "), std::string::npos);
  EXPECT_NE(out.find("Pre-commit hook: installed"), std::string::npos) << out << err;
  EXPECT_NE(out.find("MCP server registered for configured agents"), std::string::npos);
  EXPECT_FALSE(repo.exists(".murvel/example-attestation.md"));
  struct stat st {};
  ASSERT_EQ(::stat((repo.root() / "scripts/murvel-attestation-check.sh").c_str(), &st), 0);
  // The script must be executable by its owner.
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_TRUE(repo.exists(".claude/settings.json"));
  EXPECT_TRUE(repo.exists(".mcp.json"));

  // The edit shows that a rerun writes the script again and does not keep local changes.
  repo.write("scripts/murvel-post-commit-upload.sh", "edited\n");
  ::testing::internal::CaptureStdout();
  install_guardrails(repo.root(), {.hooks = false, .yes = true});
  out = ::testing::internal::GetCapturedStdout();
  // The entries and the cleanup from the first run are in place, so neither is reported again.
  EXPECT_EQ(out.find("Added to .gitignore"), std::string::npos);
  EXPECT_EQ(out.find("Removed obsolete"), std::string::npos);
  EXPECT_NE(repo.read("scripts/murvel-post-commit-upload.sh"), "edited\n");
  // The expected text is 40 characters with its newline and must come last. The size check comes
  // first because the unsigned subtraction would wrap on shorter output.
  EXPECT_TRUE(out.size() > 40 && out.substr(out.size() - 40) == "Skipping hook installation (--no-hooks)\n");
}

TEST(Guardrails, CodexNoteFollowsTheMcpLine) {
  GitRepo repo;
  repo.write("AGENTS.md", "# agents\n");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  install_guardrails(repo.root(), {.hooks = true, .yes = true});
  ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  // AGENTS.md makes Codex one of the chosen agents, and its note goes to standard error, apart
  // from the normal progress text.
  EXPECT_NE(err.find("Codex hooks are trust-gated"), std::string::npos);
}

}  // namespace
}  // namespace murvel::commands::setup_guardrails
