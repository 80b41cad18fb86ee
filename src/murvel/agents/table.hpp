// What murvel knows about each coding agent, one row per agent.
//
// Every place that needs a per-agent fact (its names, its instruction file,
// its hook and MCP files, the variables that give it away, the shape of its
// hook answers) reads it here; the adapters (agents/<agent>.hpp) hold the
// behaviour. Adding an agent is a row here, its adapter and its test (see
// "Adding an agent" in docs/architecture.md).
//
// Two names per agent: `name` is the registry name (what `--agent` and
// MURVEL_AGENT carry, and adapters answer to), `key` the name in the
// configuration's "agents" list and the setup menu. They differ for Codex
// only ("codex-cli" and "codex"); both stay, as stored configurations and
// installed hook rows carry them.
//
// The table depends on the core only, so that every layer may read it.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace murvel::agents::table {

// A variable that announces the agent: set to `value`, or to any non-empty
// value when `value` is empty. Unused entries have an empty `variable`.
struct EnvSign {
  std::string_view variable;
  std::string_view value;
};

// The agent's repository MCP file: JSON with "mcpServers", or Codex's TOML.
// No entry trusts the server: its write tools (rules, memories, attestations)
// always wait for the user's confirmation.
enum class McpKind { None, Json, Toml };

// Where setup puts MURVEL_AGENT for the commands the agent runs: the "env"
// map of a JSON settings file, or Codex's [shell_environment_policy.set].
enum class AgentVariable { None, SettingsEnv, ShellPolicy };

// How a hook file lists its rows: {"hooks": {event: [{"matcher", "hooks":
// [handler]}]}}, or Cursor's {"version": 1, "hooks": {event: [handler]}}.
enum class HookShape { MatcherGroups, Flat };

// What the stop gate answers to keep the agent working: {"decision":
// "block", "reason"} or Cursor's {"followup_message"}; None: the agent gets
// no answer.
enum class StopAnswer { None, Decision, FollowupMessage };

// Where hook context goes: "hookSpecificOutput" (nothing after Stop or
// SessionEnd), or Cursor's {"additional_context"} at session start only.
enum class ContextAnswer { HookSpecificOutput, SessionStartOnly };

// What the agent's Stop payload names its session by: "session_id", or
// Cursor's "conversation_id" (with "status" and "loop_count").
enum class StopPayload { SessionId, Conversation };

struct Agent {
  std::string_view name;                          // registry name
  std::string_view key;                           // configuration and menu name
  std::array<std::string_view, 2> aliases;        // further spellings of `name`
  std::string_view label;                         // shown in the setup menu
  std::string_view instruction_file;              // relative to the repository root
  bool owns_instruction_file;                     // written whole (a rule file), not a managed block
  std::array<std::string_view, 3> context_files;  // instruction files the context makeup counts
  std::string_view skills_dir;                    // folder of SKILL.md files the context makeup counts
  bool native_skills;                             // no skills section in its instruction file
  bool records_plan_approvals;                    // a hook records plan approvals on its own
  std::string_view hook_type;                     // hook rows' "type"; empty: murvel installs no hooks
  std::string_view hook_dir;                      // the hook file: <hook_dir>/<hook_file_name>
  std::string_view hook_file_name;
  HookShape hook_shape;
  bool tags_hook_rows;          // handlers carry murvel's stage tag
  bool brief_checks_hook_file;  // local guidance drops `rules show` when the hook file injects it
  std::string_view mcp_file;    // relative to the repository root
  McpKind mcp_kind;
  AgentVariable agent_variable;
  std::string_view agent_variable_file;            // where MURVEL_AGENT goes
  std::array<EnvSign, 3> session_env;              // variables the agent puts into its shells
  std::array<EnvSign, 3> detect_env;               // what the adapter's own detection reads (empty: files)
  std::string_view session_id_env;                 // the variable carrying its session id
  std::array<std::string_view, 2> home_artifacts;  // below the home directory: the agent is installed
  bool ask_as_context;                             // no "ask" decision: an ask rule is handed over as context
  StopAnswer stop_answer;
  StopPayload stop_payload;
  ContextAnswer context_answer;
};

// The rows in menu order: agent lists, the setup menu and the unknown-agent
// message follow it.
inline constexpr std::array<Agent, 7> AGENTS = {{
    {.name = "claude-code",
     .key = "claude-code",
     .aliases = {"claude", "claudecode"},
     .label = "Claude Code",
     .instruction_file = "CLAUDE.md",
     .owns_instruction_file = false,
     .context_files = {"CLAUDE.md", "CLAUDE.local.md", ".claude/CLAUDE.md"},
     .skills_dir = ".claude/skills",
     .native_skills = true,
     .records_plan_approvals = true,
     .hook_type = "claude-code-hook",
     .hook_dir = ".claude",
     .hook_file_name = "settings.json",
     .hook_shape = HookShape::MatcherGroups,
     .tags_hook_rows = false,  // its settings schema is closed; it drops unknown keys
     .brief_checks_hook_file = true,
     .mcp_file = ".mcp.json",
     .mcp_kind = McpKind::Json,
     .agent_variable = AgentVariable::SettingsEnv,
     .agent_variable_file = ".claude/settings.json",
     .session_env = {{{"CLAUDECODE", "1"}, {"CLAUDE_CODE", "1"}, {"CLAUDE_CODE_ENTRYPOINT", "cli"}}},
     .detect_env = {{{"CLAUDECODE", "1"}, {"CLAUDE_CODE", "1"}, {"CLAUDE_CODE_ENTRYPOINT", "cli"}}},
     .session_id_env = "CLAUDE_CODE_SESSION_ID",
     .home_artifacts = {".claude.json", ".claude/projects"},
     .ask_as_context = false,
     .stop_answer = StopAnswer::Decision,
     .stop_payload = StopPayload::SessionId,
     .context_answer = ContextAnswer::HookSpecificOutput},
    {.name = "gemini-cli",
     .key = "gemini-cli",
     .aliases = {"gemini", ""},
     .label = "Gemini CLI",
     .instruction_file = "GEMINI.md",
     .owns_instruction_file = false,
     .context_files = {"GEMINI.md", "", ""},
     .skills_dir = "",
     .native_skills = false,
     .records_plan_approvals = false,
     .hook_type = "gemini-hook",
     .hook_dir = ".gemini",
     .hook_file_name = "settings.json",
     .hook_shape = HookShape::MatcherGroups,
     .tags_hook_rows = true,
     .brief_checks_hook_file = true,
     .mcp_file = ".gemini/settings.json",
     .mcp_kind = McpKind::Json,
     .agent_variable = AgentVariable::None,
     .agent_variable_file = "",
     .session_env = {{{"GEMINI_CLI", "1"}, {}, {}}},
     .detect_env = {},
     .session_id_env = "",
     .home_artifacts = {".gemini/tmp", ""},
     .ask_as_context = false,
     .stop_answer = StopAnswer::None,
     .stop_payload = StopPayload::SessionId,
     .context_answer = ContextAnswer::HookSpecificOutput},
    {.name = "cursor",
     .key = "cursor",
     .aliases = {"", ""},
     .label = "Cursor",
     .instruction_file = ".cursor/rules/murvel.mdc",
     .owns_instruction_file = true,
     .context_files = {"", "", ""},
     .skills_dir = "",
     .native_skills = false,
     .records_plan_approvals = false,
     .hook_type = "cursor-hook",
     .hook_dir = ".cursor",
     .hook_file_name = "hooks.json",
     .hook_shape = HookShape::Flat,
     .tags_hook_rows = true,
     .brief_checks_hook_file = true,
     .mcp_file = ".cursor/mcp.json",
     .mcp_kind = McpKind::Json,
     .agent_variable = AgentVariable::None,
     .agent_variable_file = "",
     .session_env = {{{"CURSOR_TRACE_ID", ""}, {"CURSOR_AGENT", ""}, {}}},
     .detect_env = {{{"CURSOR_TRACE_ID", ""}, {}, {}}},
     .session_id_env = "",
     .home_artifacts = {".cursor/chats", ""},
     .ask_as_context = false,
     .stop_answer = StopAnswer::FollowupMessage,
     .stop_payload = StopPayload::Conversation,
     .context_answer = ContextAnswer::SessionStartOnly},
    {.name = "codex-cli",
     .key = "codex",
     .aliases = {"codex", "openai-codex"},
     .label = "Codex/OpenAI",
     .instruction_file = "AGENTS.md",
     .owns_instruction_file = false,
     .context_files = {"AGENTS.md", "", ""},
     .skills_dir = "",
     .native_skills = false,
     .records_plan_approvals = false,
     .hook_type = "codex-hook",
     .hook_dir = ".codex",
     .hook_file_name = "hooks.json",
     .hook_shape = HookShape::MatcherGroups,
     .tags_hook_rows = true,
     // Its hooks run only once the user trusts them, so the local guidance
     // keeps pointing at `rules show`.
     .brief_checks_hook_file = false,
     .mcp_file = ".codex/config.toml",
     .mcp_kind = McpKind::Toml,
     .agent_variable = AgentVariable::ShellPolicy,
     .agent_variable_file = ".codex/config.toml",
     .session_env = {{{"CODEX_THREAD_ID", ""}, {"CODEX_CLI_SESSION", ""}, {}}},
     .detect_env = {},  // ~/.codex/config.toml first, then its session variable or folders
     .session_id_env = "CODEX_THREAD_ID",
     .home_artifacts = {".codex/config.toml", ""},
     .ask_as_context = true,
     .stop_answer = StopAnswer::Decision,
     .stop_payload = StopPayload::SessionId,
     .context_answer = ContextAnswer::HookSpecificOutput},
    {.name = "opencode",
     .key = "opencode",
     .aliases = {"", ""},
     .label = "OpenCode",
     .instruction_file = "AGENTS.md",
     .owns_instruction_file = false,
     .context_files = {"", "", ""},
     .skills_dir = "",
     .native_skills = true,
     .records_plan_approvals = false,
     .hook_type = "",
     .hook_dir = "",
     .hook_file_name = "",
     .hook_shape = HookShape::MatcherGroups,
     .tags_hook_rows = false,
     .brief_checks_hook_file = false,
     .mcp_file = "",
     .mcp_kind = McpKind::None,
     .agent_variable = AgentVariable::None,
     .agent_variable_file = "",
     .session_env = {},
     .detect_env = {},
     .session_id_env = "",
     .home_artifacts = {".local/share/opencode", ""},
     .ask_as_context = false,
     .stop_answer = StopAnswer::None,
     .stop_payload = StopPayload::SessionId,
     .context_answer = ContextAnswer::HookSpecificOutput},
    {.name = "windsurf",
     .key = "windsurf",
     .aliases = {"", ""},
     .label = "Windsurf",
     .instruction_file = "AGENTS.md",
     .owns_instruction_file = false,
     .context_files = {"", "", ""},
     .skills_dir = "",
     .native_skills = false,
     .records_plan_approvals = false,
     .hook_type = "",
     .hook_dir = "",
     .hook_file_name = "",
     .hook_shape = HookShape::MatcherGroups,
     .tags_hook_rows = false,
     .brief_checks_hook_file = false,
     .mcp_file = "",
     .mcp_kind = McpKind::None,
     .agent_variable = AgentVariable::None,
     .agent_variable_file = "",
     .session_env = {},
     .detect_env = {},
     .session_id_env = "",
     .home_artifacts = {"", ""},
     .ask_as_context = false,
     .stop_answer = StopAnswer::None,
     .stop_payload = StopPayload::SessionId,
     .context_answer = ContextAnswer::HookSpecificOutput},
    {.name = "copilot",
     .key = "copilot",
     .aliases = {"github-copilot", "copilot-cli"},
     .label = "GitHub Copilot",
     .instruction_file = ".github/copilot-instructions.md",
     .owns_instruction_file = false,
     .context_files = {"", "", ""},
     .skills_dir = "",
     .native_skills = false,
     .records_plan_approvals = false,
     .hook_type = "",
     .hook_dir = "",
     .hook_file_name = "",
     .hook_shape = HookShape::MatcherGroups,
     .tags_hook_rows = false,
     .brief_checks_hook_file = false,
     .mcp_file = "",
     .mcp_kind = McpKind::None,
     .agent_variable = AgentVariable::None,
     .agent_variable_file = "",
     .session_env = {},
     .detect_env = {},
     .session_id_env = "",
     .home_artifacts = {"", ""},
     .ask_as_context = false,
     .stop_answer = StopAnswer::None,
     .stop_payload = StopPayload::SessionId,
     .context_answer = ContextAnswer::HookSpecificOutput},
}};

// The agents with an adapter, in the order the registry registers them and
// the detections try them.
inline constexpr std::array<std::string_view, 4> DETECTION_ORDER = {"claude-code", "codex-cli", "gemini-cli", "cursor"};

// The row of a registry name, exactly as given; nullptr for any other text.
const Agent* find(std::string_view name);
// The row of a configuration key, exactly as given; nullptr otherwise.
const Agent* find_key(std::string_view key);
// The row of a user-typed name: a key, or any spelling normalize() turns
// into a registry name; nullptr for an unknown agent.
const Agent* resolve(std::string_view raw);

// The registry spelling of an agent name: lower case, without surrounding
// blanks, '_' and ' ' as '-', an alias as its registry name ("codex" ->
// "codex-cli"); an unknown name stays as so spelt. Idempotent.
std::string normalize(std::string_view raw);

// True when the variable announces the agent (see EnvSign).
bool env_matches(const EnvSign& sign);
// True when one of the signs announces the agent; false for none.
bool any_env_matches(const std::array<EnvSign, 3>& signs);

// The agent whose own session variables (session_env) are set, by registry
// name, trying DETECTION_ORDER; nothing outside any agent. Never throws.
std::optional<std::string> agent_from_environment();

// The row whose hook rows have this "type"; nullptr for any other text.
const Agent* find_hook_type(std::string_view hook_type);

}  // namespace murvel::agents::table
