/*
 * Puts murvel's guardrails into a repository: files and scripts first, then the choice of agents,
 * then the git hooks, agent hooks and MCP registrations that depend on that choice. The chosen
 * agents are saved in the local configuration and also handed on as a list to each later step.
 * Whether a project is linked decides where agent guidance comes from: the platform on the next
 * sync, or a local seed written at once. The configuration must therefore hold its project_id
 * before install_guardrails runs. Only the state of the two git hooks decides the result; trouble
 * with lefthook, agent hooks or MCP is printed as a warning.
 */
#include "murvel/commands/setup_guardrails.hpp"

#include <algorithm>
#include <system_error>

#include "murvel/agents/table.hpp"
#include "murvel/core/cli.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/text.hpp"
#include "murvel/display/output.hpp"
#include "murvel/foundations/commit_facts.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/hooks/agent_briefing.hpp"
#include "murvel/hooks/installer.hpp"
#include "murvel/hooks/mcp_config.hpp"
#include "murvel/hooks/scripts.hpp"
#include "murvel/services/ungated_commit.hpp"

namespace murvel::commands::setup_guardrails {

namespace {

std::string esc(std::string_view s) { return output::escape(s); }

// Works on the text of the paths alone, so it can still name a file that has just been removed.
std::string rel(const stdfs::path& path, const stdfs::path& root) { return path.lexically_relative(root).string(); }

// Any other status counts as a hook that is not in place: it is printed as a warning, and for the
// two git hooks it makes install_guardrails return false.
bool is_success(installer::HookStatus status) {
  return status == installer::HookStatus::Installed || status == installer::HookStatus::AddedToExisting ||
         status == installer::HookStatus::Updated;
}

// The content goes first, since the executable bit is set on a file that must already exist.
void write_script(const stdfs::path& path, const std::string& content) {
  installer::write_shell_script(path, content);
  installer::make_executable(path);
}

}  // namespace

// For an unknown key the returned view points at the caller's own characters, so it must not
// outlive the string passed in.
std::string_view agent_label(std::string_view agent) {
  const agents::table::Agent* row = agents::table::find_key(agent);
  return row ? row->label : agent;
}

namespace detail {

// Splits at commas and keeps each part that is a plain number within the menu. With seven agents,
// "2, 9,x,1" gives the second key and then the first: 9 is out of range and x is not a number.
// Signs and inner spaces also rule a part out.
std::vector<std::string> parse_agent_reply(std::string_view reply) {
  const std::vector<std::string> keys = agent_briefing::agent_keys();
  std::vector<std::string> out;
  for (const auto& part : text::split(reply, ",")) {
    std::string p = text::strip(part);
    if (p.empty() || p.find_first_not_of("0123456789") != std::string::npos) continue;
    // At least one character is kept, so "000" becomes "0" and is then dropped by the range test
    // below.
    p.erase(0, std::min(p.find_first_not_of('0'), p.size() - 1));  // "0001" is 1
    // Zeros are stripped before the length is tested, so a padded small number still counts. Nine
    // digits fit in an unsigned long on every platform, so stoul cannot throw here.
    if (p.size() > 9) continue;                                    // out of range
    std::size_t n = std::stoul(p);
    if (n >= 1 && n <= keys.size()) out.push_back(keys[n - 1]);
  }
  return out;
}

std::vector<std::string> select_agents(const stdfs::path& repo_root, bool yes) {
  const std::vector<std::string> keys = agent_briefing::agent_keys();
  const std::vector<std::string> in_repo = agent_briefing::detect_agents(repo_root);
  // Agents found in the repository win; those found on the machine count only when the repository
  // shows none. The menu marks just the first kind as detected, though both kinds are preselected.
  const std::vector<std::string> defaults = in_repo.empty() ? agent_briefing::detect_agents_global() : in_repo;
  auto contains = [](const std::vector<std::string>& list, const std::string& item) {
    for (const auto& x : list)
      if (x == item) return true;
    return false;
  };

  std::vector<std::string> selected;
  if (yes) {
    // Without a question there must still be a selection, so finding no agent at all means taking
    // every known one.
    selected = defaults.empty() ? keys : defaults;
  } else {
    output::Console& console = output::console();
    console.print();
    console.print("[bold]Agent instruction files[/bold]");
    console.print("Select which coding agents you use — guidance will be installed on next sync.");
    console.print();
    std::vector<std::string> numbers;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const std::string& key = keys[i];
      std::string line = "  " + std::to_string(i + 1) + ". " + esc(agent_label(key));
      if (contains(in_repo, key)) line += " [dim](detected)[/dim]";
      line += "  →  " + esc(*agent_briefing::agent_file(key));
      console.print(line);
      if (contains(defaults, key)) numbers.push_back(std::to_string(i + 1));
    }
    console.print();
    cli::PromptOptions prompt;
    // The default is written the way a user would type it: with the first and third agents
    // preselected it is "1,3", and pressing Enter sends that through the same parser as a typed
    // answer.
    prompt.default_value = numbers.empty() ? std::string("none") : text::join(numbers, ",");
    std::string reply = cli::prompt("Which agents? (comma-separated numbers, or 'none' to skip)", prompt);
    // Both early returns come before the configuration is touched, so an "agents" list saved by an
    // earlier run stays as it was.
    if (text::lower(text::strip(reply)) == "none") {
      output::info("No agents selected — you can add them later in " + paths::config_yaml({}).string());
      return {};
    }
    selected = parse_agent_reply(reply);
    if (selected.empty()) {
      output::info("No valid agents selected");
      return {};
    }
  }

  List saved;
  for (const auto& agent : selected) saved.push_back(Value(agent));
  const Dict config = repository::update_local_config(repo_root, [&](Dict& c) {
    c.set("agents", Value(std::move(saved)));
    return true;
  });
  for (const auto& agent : selected)
    output::info("Agent registered: " + esc(agent_label(agent)) + " → " +
                 esc(agent_briefing::agent_file(agent).value_or(agent)));

  const Value* project_id = config.get("project_id");
  // Uses the configuration as just updated. With a linked project the guidance comes from the
  // platform, so nothing is seeded here; without one, this is where the agents get their
  // instruction blocks.
  if (project_id && project_id->truthy()) {
    output::info("Run [bold]murvel sync[/bold] to install agent guidance from the platform.");
  } else {
    std::vector<std::string> written = agent_briefing::seed_agents(repo_root, selected);
    if (!written.empty()) output::success("Agent guidance installed: " + esc(text::join(written, ", ")));
  }
  return selected;
}

}  // namespace detail

bool install_guardrails(const stdfs::path& repo_root, const GuardrailOptions& options) {
  repository::load_local_config_for_write(repo_root);  // a damaged configuration stops here, before any write
  repository::ensure_repo_dir(repo_root);
  fs::create_directories(paths::platform_dir(repo_root));

  const stdfs::path example = paths::example_attestation(repo_root);
  scripts::write_example_attestation(repo_root);
  output::success("Created " + esc(rel(example, repo_root)));
  const stdfs::path obsolete = paths::obsolete_example_attestation(repo_root);
  // Only a plain file or a link is removed. A directory of that name is left alone.
  if (fs::is_regular_file_nofollow(obsolete) || fs::is_symlink(obsolete)) {
    fs::remove(obsolete);
    output::info("Removed obsolete " + esc(rel(obsolete, repo_root)));
  }

  const stdfs::path scripts_dir = repo_root / "scripts";
  std::error_code ec;
  // This test follows links, so a scripts folder that is a link to a directory is accepted. The
  // error code keeps the test from throwing when the path cannot be read.
  if (!stdfs::is_directory(scripts_dir, ec)) fs::create_directories(scripts_dir);
  // The two script names must match the paths in PRE_COMMIT_COMMAND and POST_COMMIT_COMMAND, which
  // are the commands the git hooks run. Renaming a file here alone would leave the hook calling a
  // script that is not there.
  const stdfs::path pre = scripts_dir / "murvel-attestation-check.sh";
  write_script(pre, scripts::attestation_pre_commit_script());
  output::success("Created " + esc(rel(pre, repo_root)));
  const stdfs::path post = scripts_dir / "murvel-post-commit-upload.sh";
  write_script(post, scripts::post_commit_upload_script());
  output::success("Created " + esc(rel(post, repo_root)));

  std::vector<std::string> added = repository::ensure_gitignore(repo_root);
  if (!added.empty()) output::info("Added to .gitignore: " + esc(text::join(added, ", ")));

  // Must come before the hooks are installed, since the hook and MCP steps below take this list.
  const std::vector<std::string> agents = detail::select_agents(repo_root, options.yes);
  // In local mode the selection seeded each agent's instruction block, which
  // offers `murvel rules show` to an agent whose session-start hook is not
  // there yet.
  std::vector<std::string> briefed_without_hook;
  // Read again because select_agents has just written to it.
  const Dict config = repository::load_local_config(repo_root);
  const Value* project_id = config.get("project_id");
  if (!(project_id && project_id->truthy()))
    for (const auto& agent : agents)
      if (!agent_briefing::rules_given_at_session_start(agent, repo_root)) briefed_without_hook.push_back(agent);
  // Stands before the test of options.hooks, so a run with --no-hooks goes through it too.
  installer::cleanup_entire(repo_root);

  if (!options.hooks) {
    output::info("Skipping hook installation (--no-hooks)");
    // Counts as success because no hook was asked for. The scripts, the .gitignore lines and the
    // agent selection are already in place by now.
    return true;
  }
  installer::InstallResult result =
      installer::install_hooks(repo_root, PRE_COMMIT_COMMAND, POST_COMMIT_COMMAND, agents);
  // Where the hooks just installed now give the rules at session start, the
  // blocks are seeded again, in the selection's order as every later run
  // seeds them (agents may share a file), so that a file the user commits
  // after this setup is not rewritten by the next `setup hooks`.
  if (std::any_of(briefed_without_hook.begin(), briefed_without_hook.end(), [&](const std::string& agent) {
        return agent_briefing::rules_given_at_session_start(agent, repo_root);
      }))
    agent_briefing::seed_agents(repo_root, agents);
  const std::string pre_line = "Pre-commit hook: " + esc(result.pre_commit.message);
  is_success(result.pre_commit.status) ? output::success(pre_line) : output::warning(pre_line);
  const std::string post_line = "Post-commit hook: " + esc(result.post_commit.message);
  is_success(result.post_commit.status) ? output::success(post_line) : output::warning(post_line);
  // Set only when there is a lefthook result to report. It is shown to the user but does not
  // affect the return value.
  if (result.lefthook) {
    const std::string line = "lefthook: " + esc(result.lefthook->message);
    is_success(result.lefthook->status) ? output::success(line) : output::warning(line);
  }
  for (const auto& move : result.lefthook_moves) output::warning("lefthook: " + esc(move));
  // The commits no step of murvel's took, as every murvel run names them.
  for (const auto& line : ungated_commit::made_past_steps_lines(commit_facts::CommitFacts::of(repo_root)))
    scripts::echo(line, true);
  for (const auto& problem : result.agent_problems) output::warning("Agent hooks: " + esc(problem));

  // An exception here must not undo the report on the git hooks, so it becomes a warning and setup
  // goes on to the trust steps.
  try {
    mcp_config::install_mcp_for_agents(repo_root, agents);
    output::success("MCP server registered for configured agents");
  } catch (const std::exception&) {
    output::warning("MCP registration skipped (best-effort)");
  }

  print_trust_steps(repo_root, agents);
  // Both hooks are needed: an installed pre-commit hook with a failed post-commit hook still gives
  // false.
  return is_success(result.pre_commit.status) && is_success(result.post_commit.status);
}

void print_trust_steps(const stdfs::path& repo_root, const std::vector<std::string>& agents) {
  // The loop only sets flags, so an agent listed twice, or under two names that resolve to the
  // same key, still gets its notice once.
  bool codex = false, gemini = false;
  for (const auto& agent : agents) {
    auto key = agent_briefing::resolve_file_map_agent(agent);
    codex = codex || key == "codex";
    gemini = gemini || key == "gemini-cli";
  }
  const std::string root = json::dump(Value(repo_root.string()));  // a double-quoted string in TOML and JSON alike
  if (codex) {
    output::console().print();
    // The whole text is escaped because it holds square brackets, as in [projects...], which the
    // console would otherwise read as markup.
    output::warning(
        esc("Codex hooks are trust-gated. Codex reads this project's .codex/ folder (hooks, MCP server, "
            "MURVEL_AGENT) only once the project is trusted, and then skips each hook until you trust it: start codex "
            "once in this project and answer its two questions (trust the folder, then review and trust the hooks), "
            "or add [projects." +
            root +
            "] trust_level = \"trusted\" to ~/.codex/config.toml, open Codex and approve "
            "them via /hooks. Until then they won't fire (no session brief, no auto-marks, no gate). For "
            "CI/automation, run "
            "codex exec with --dangerously-bypass-hook-trust."));
  }
  if (gemini) {
    output::console().print();
    output::warning(
        esc("Gemini CLI reads .gemini/settings.json (murvel's hooks and MCP server) only in a trusted "
            "folder: trust it when Gemini asks, or add " +
            root + ": \"TRUST_FOLDER\" to ~/.gemini/trustedFolders.json (--skip-trust is not enough)."));
    // Printed apart from the trust step because it holds even in a trusted folder: what it
    // describes is not cured by trusting anything.
    output::warning(
        esc("Gemini CLI gets murvel's session-start hooks only: the rules reach it as session context, but no block "
            "or ask rule stops a Gemini shell command. Gemini also runs its shell commands with core.hooksPath empty "
            "and your global git configuration hidden, so the commit gate never runs for a commit Gemini makes and "
            "your git identity is missing there. Set a repository-local identity (git config user.name \"...\" and "
            "git config user.email \"...\" in this repository), and make the commits yourself, or have Gemini run "
            "murvel check before each commit and murvel sync after it."));
  }
}

}  // namespace murvel::commands::setup_guardrails
