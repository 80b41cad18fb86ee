// The guardrail installer and its agent selection: what `setup hooks` and the
// setup wizard put in place in a repository (example attestation, the two git
// hook scripts, .gitignore lines, the agent preference and local guidance,
// git hooks, agent hook rows and MCP registrations). Prints its steps.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace murvel::commands::setup_guardrails {

namespace stdfs = std::filesystem;

// The label of an agent key in the agent menu (agents/table.hpp: label); an
// unknown key is shown as it is.
std::string_view agent_label(std::string_view agent);

inline constexpr std::string_view PRE_COMMIT_COMMAND = "bash scripts/murvel-attestation-check.sh";
inline constexpr std::string_view POST_COMMIT_COMMAND = "bash scripts/murvel-post-commit-upload.sh";

struct GuardrailOptions {
  bool hooks = true;  // false: no git hooks, no MCP registration, no Codex note
  bool yes = false;   // take the detected agents without asking
};

// Installs the guardrails; errors other than the MCP step's propagate.
// False when git hooks were asked for and one of the two is not in place (or
// not run by git): the warning printed says why and what to do.
bool install_guardrails(const stdfs::path& repo_root, const GuardrailOptions& options = {});

// Tells the user, once each, the trust steps Codex (a trusted project, then
// trusted hooks) and Gemini CLI (a trusted folder) need before they read
// what setup wrote for them; nothing for other agents.
void print_trust_steps(const stdfs::path& repo_root, const std::vector<std::string>& agents);

// Reached only by the tests; not part of the module's surface.
namespace detail {

// Asks for the agents (a numbered menu; with `yes` the detected ones, or all
// seven when none is detected), saves them as the configuration's "agents"
// and, without a linked project, writes their local guidance. Returns the
// selection (empty when none was chosen; then nothing is saved).
std::vector<std::string> select_agents(const stdfs::path& repo_root, bool yes);

// The numbers typed at the menu, turned into agent keys in the order typed
// (duplicates kept, anything that is not a number 1..7 skipped).
std::vector<std::string> parse_agent_reply(std::string_view reply);

}  // namespace detail

}  // namespace murvel::commands::setup_guardrails
