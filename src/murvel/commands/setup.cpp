#include "murvel/commands/setup.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <set>
#include <system_error>

#include "murvel/commands/setup_cloud.hpp"
#include "murvel/commands/setup_guardrails.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/text.hpp"
#include "murvel/display/output.hpp"
#include "murvel/foundations/commit_facts.hpp"
#include "murvel/foundations/git_files.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/foundations/settings.hpp"
#include "murvel/hooks/agent_briefing.hpp"
#include "murvel/hooks/installer.hpp"
#include "murvel/hooks/mcp_config.hpp"
#include "murvel/hooks/scripts.hpp"
#include "murvel/protocol/http_client.hpp"
#include "murvel/services/health_probe.hpp"
#include "murvel/services/project_link.hpp"
#include "murvel/services/ungated_commit.hpp"

namespace murvel::commands::setup {

namespace {

// Wires one agent (an AGENT_FILE_MAP key) into the workspace `target`:
// session-start hook rows, instruction block, git hook scripts and hooks
// (only with `hooks` and a .git entry in the target), MCP entry. No network.
EnsureResult ensure_impl(const stdfs::path& target, const std::string& agent, bool hooks = true);

std::string esc(std::string_view s) { return output::escape(s); }

std::string sorted_keys() {
  std::vector<std::string> keys = agent_briefing::agent_keys();
  std::sort(keys.begin(), keys.end());
  return text::join(keys, ", ");
}

std::string parts_of(const EnsureResult& r) {
  std::vector<std::string> parts;
  if (!r.mode.empty()) parts.push_back("instructions (" + r.mode + ")");
  if (r.hooks_done) parts.emplace_back("hooks");
  if (r.mcp_done) parts.emplace_back("mcp");
  return text::join(parts, ", ");
}

// The closing lines of one agent: ✓ for what was done (none when nothing
// was), ✗ for what was not. True when everything asked for was done.
bool report_ensured(const std::string& agent, const EnsureResult& r, const std::string& verb,
                    const std::string& suffix) {
  if (const std::string done = parts_of(r); !done.empty()) output::success(esc(agent) + ": " + verb + done + suffix);
  if (r.not_done.empty()) return true;
  output::error(esc(agent) + ": not done: " + esc(text::join(r.not_done, ", ")) + " (the warnings above say why)");
  return false;
}

// The saved agents of a configuration, resolved to keys (duplicates kept).
std::vector<std::string> saved_agents(const Dict& config) {
  std::vector<std::string> out;
  const Value* agents = config.get("agents");
  if (!agents || !agents->is_list()) return out;
  for (const Value& a : agents->as_list())
    if (auto key = agent_briefing::resolve_file_map_agent(a.to_text())) out.push_back(*key);
  return out;
}

// Whether the checkout has a configuration of its own or, a linked
// worktree, its main checkout's: what puts it under the commit gate.
bool has_own_or_shared_config(const stdfs::path& root) {
  if (repository::local_config_exists(root)) return true;
  auto main = repository::main_checkout_of(root);
  return main && fs::present(paths::config_yaml(*main));
}

// The least configuration that puts a checkout under the commit gate: the
// agents `setup` would have saved.
void save_minimal_config(const stdfs::path& root, const std::vector<std::string>& agents) {
  std::set<std::string> sorted(agents.begin(), agents.end());
  List list;
  for (const auto& a : sorted) list.push_back(Value(a));
  Dict config;
  config.set("agents", Value(std::move(list)));
  repository::ensure_repo_dir(root);
  repository::save_local_config(root, Value(std::move(config)));
}

// Writes the least configuration, naming `agents`, when the checkout has
// none at all (a linked worktree that reads its main checkout's keeps that
// one); a configuration that exists, with its saved agents list, is never
// changed. The check and the write happen under the configuration's lock, so
// runs at the same time create it once. True when this run created it;
// throws when the lock cannot be had (nothing is written then).
bool create_missing_config(const stdfs::path& root, const std::vector<std::string>& agents) {
  if (has_own_or_shared_config(root)) return false;
  repository::ensure_repo_dir(root);
  repository::ConfigTurn turn(root);
  if (has_own_or_shared_config(root)) return false;
  save_minimal_config(root, agents);
  return true;
}

// The group's help, which names the configuration by its one path.
std::string group_help() {
  return "Set up murvel — works inside a git repository or standalone.\n"
         "\n"
         "\b\n"
         "Running `murvel setup` with no subcommand launches the interactive wizard.\n"
         "Inside a git repo it configures hooks, MCP, and project linking.\n"
         "Outside a repo it saves your API key for remote project browsing.\n"
         "\n"
         "\b\n"
         "Subcommands for non-interactive use:\n"
         "    murvel setup auth <api-key>          Save and verify an API key\n"
         "    murvel setup project <pid>           Link this repo to a project\n"
         "    murvel setup project --check-access  List accessible projects\n"
         "    murvel setup ensure [--agent <a>]    Wire agents up promptlessly (local, idempotent)\n"
         "    murvel setup hooks                   Install git hooks\n"
         "    murvel setup mcp                     Install MCP server entry\n"
         "    murvel setup doctor                  Read-only install health check\n"
         "    murvel setup remove                  Uninstall murvel from this repo\n"
         "\n"
         "\b\n"
         "Upgrading: `scripts/run.sh` (or your package manager) only replaces the CLI\n"
         "binary — it does not touch any repo. Re-run `murvel setup` in each repo\n"
         "afterward to refresh that repo's hooks/config to the new version (an\n"
         "existing `" +
         paths::config_yaml({}).string() +
         "` is detected and this becomes a\n"
         "refresh, not a fresh setup). Pass --no-hooks on that re-run to keep your\n"
         "existing (pre-upgrade) hook behavior instead of picking up the new hooks.\n"
         "\n"
         "\b\n"
         "Note: without hooks installed, murvel runs in advisory mode — commands like\n"
         "`murvel sync`, `murvel state show`, `murvel rules show` all work normally,\n"
         "you just lose the pre-commit attestation gate and auto-sync-after-commit.";
}

// --- setup ensure -------------------------------------------------------------

int ensure_command(const std::optional<std::string>& agent_opt, const std::optional<std::string>& dir_opt) {
  std::error_code ec;
  stdfs::path target = stdfs::current_path();
  if (dir_opt && !dir_opt->empty()) {
    target = stdfs::weakly_canonical(stdfs::absolute(*dir_opt), ec);
    if (ec) target = stdfs::absolute(*dir_opt);
  }
  if (!stdfs::is_directory(target, ec)) {
    output::error("Not a directory: " + esc(target.string()));
    return 1;
  }
  // Every file written from here on stays inside the workspace: a link
  // leading outside (.claude to the home folder, say) is refused, not
  // written through.
  fs::add_root(target);
  std::vector<std::string> agents;
  if (agent_opt) {
    auto key = agent_briefing::resolve_file_map_agent(*agent_opt);
    if (!key) {
      output::error("Unknown agent " + esc(text::quoted(*agent_opt)) + ". Valid: " + sorted_keys());
      return 1;
    }
    agents.push_back(*key);
  } else {
    agents = detail::infer_agents(target);
    if (agents.empty()) {
      output::error("No agent inferable. Pass --agent (one of: " + sorted_keys() + ")");
      return 1;
    }
  }
  bool gated = false;
  bool complete = true;
  for (const auto& agent : agents) {
    EnsureResult r = ensure_impl(target, agent, true);
    gated = gated || r.hooks_done;
    if (!report_ensured(agent, r, "ensured ", " — " + esc(target.string()))) complete = false;
  }
  // Hooks without a configuration let every commit through: the wiring is
  // only complete with the configuration `setup` would have written. An
  // existing configuration is only read: its agents list stays the user's.
  if (gated) {
    try {
      if (create_missing_config(target, agents))
        output::success("Created " + paths::config_yaml({}).string() + ": commits here are gated");
    } catch (const std::exception& e) {
      output::error("Could not create " + paths::config_yaml({}).string() + ": " + esc(e.what()));
      complete = false;
    }
  }
  commands::setup_guardrails::print_trust_steps(target, agents);
  return complete ? 0 : 1;
}

// --- setup hooks ----------------------------------------------------------------

int hooks_command() {
  const stdfs::path root = repository::get_repo_root();
  // A damaged configuration stops here. None at all is no reason to stop:
  // the installer saves the agents it selects, which is the configuration
  // that puts this checkout under the gate (scripts and CI have no terminal
  // for the wizard).
  repository::load_local_config_for_write(root);
  const bool had_config = has_own_or_shared_config(root);
  const bool installed = commands::setup_guardrails::install_guardrails(root, {.hooks = true, .yes = true});
  if (!had_config) create_missing_config(root, {});
  if (!installed) {
    // The warning above names what keeps the gate off and what to do.
    output::error("Hooks not installed: the warning above says why and what to do");
    return 1;
  }
  if (!had_config) output::success("Created " + paths::config_yaml({}).string() + ": commits here are gated");
  output::success("Hooks installed");
  return 0;
}

// --- setup doctor -----------------------------------------------------------------

int doctor_command() {
  // A working directory that was deleted leaves "." to check: every row then
  // reports what it cannot find, and the doctor still exits 0.
  std::error_code ec;
  stdfs::path dir = stdfs::current_path(ec);
  if (ec) dir = ".";
  if (std::optional<stdfs::path> root = repository::find_repo_root()) dir = *root;
  output::command_header("setup doctor");
  using health_probe::CheckStatus;
  std::vector<health_probe::DoctorCheck> checks = health_probe::run_doctor_checks(dir);
  output::Table table;
  table.header_style("bold cyan");
  table.add_column("Check", {.style = "bold"});
  table.add_column("Result");
  table.add_column("Detail / Fix");
  int passed = 0, warned = 0, failed = 0;
  for (const auto& check : checks) {
    std::string verdict = check.status == CheckStatus::PASS   ? "[green]PASS[/green]"
                          : check.status == CheckStatus::WARN ? "[yellow]WARN[/yellow]"
                                                              : "[red]FAIL[/red]";
    if (check.status == CheckStatus::PASS) ++passed;
    else if (check.status == CheckStatus::WARN) ++warned;
    else ++failed;
    std::string cell = esc(check.detail);
    if (!check.fix.empty() && check.status != CheckStatus::PASS)
      cell = check.detail.empty() ? "[dim]" + esc(check.fix) + "[/dim]" : cell + " → [dim]" + esc(check.fix) + "[/dim]";
    table.add_row({esc(check.label), verdict, cell});
  }
  output::console().print(table);
  output::console().print();
  std::vector<std::string> parts{std::to_string(passed) + "/" + std::to_string(checks.size()) + " passed"};
  if (warned > 0) parts.push_back(std::to_string(warned) + " warning(s)");
  if (failed > 0) parts.push_back(std::to_string(failed) + " failed");
  output::console().print("  [dim]" + text::join(parts, " · ") + "[/dim]");
  output::console().print();
  return 0;
}

// --- setup remove -----------------------------------------------------------------

// The lines of the file open on `fd` (a last line without a line break
// counts), read in pieces.
std::size_t count_lines(int fd) {
  std::size_t lines = 0;
  char buf[65536];
  char last = '\n';
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    lines += static_cast<std::size_t>(std::count(buf, buf + n, '\n'));
    last = buf[n - 1];
  }
  return lines + (last != '\n' ? 1 : 0);
}

// What deleting .murvel/ takes of the commit records in a repository linked
// to no project, where they were never uploaded: a line naming them and how
// many, or nothing when it holds none (or .murvel/ is a link, deleted as one).
std::optional<std::string> local_records_line(const stdfs::path& root, const Dict& config) {
  const Value* project_id = config.get("project_id");
  if ((project_id && project_id->truthy()) || fs::is_symlink(paths::repo_dir(root))) return std::nullopt;
  std::size_t archived = 0;
  std::error_code ec;
  for (stdfs::directory_iterator it(paths::attestations_dir(root), ec), end; !ec && it != end; it.increment(ec)) {
    const stdfs::path name = it->path().filename();
    if (name.extension() == ".yaml" && git_files::is_object_name(name.stem().string()) &&
        it->symlink_status(ec).type() == stdfs::file_type::regular)
      ++archived;
  }
  std::optional<std::size_t> log_lines;
  if (fs::Fd log(fs::open_regular(paths::log_jsonl(root))); log.get() >= 0) log_lines = count_lines(log.get());
  std::vector<std::string> parts;
  if (archived > 0) parts.push_back(std::to_string(archived) + " archived attestation(s)");
  if (log_lines && *log_lines > 0)
    parts.push_back("the attestation log (" + std::to_string(*log_lines) + (*log_lines == 1 ? " line)" : " lines)"));
  if (parts.empty()) return std::nullopt;
  return "  This deletes " + text::join(parts, " and ") +
         ", the only copy of these records: this repository is linked to no project, so none was uploaded.";
}

// The agents list of a configuration as written, or nothing when it has
// none.
std::optional<std::vector<std::string>> listed_agents(const Dict& config) {
  std::optional<std::vector<std::string>> agents;
  if (const Value* a = config.get("agents"); a && a->is_list()) {
    agents.emplace();
    for (const Value& v : a->as_list()) agents->push_back(v.to_text());
  }
  return agents;
}

// Says which commit records deleting .murvel/ takes with it, then asks
// whether to go on. True when the user agrees.
bool confirm_remove(const stdfs::path& root, const Dict& config) {
  std::optional<std::string> records;
  try {
    records = local_records_line(root, config);
  } catch (const std::system_error& e) {
    records = "  This deletes the attestation archive and log in " + paths::platform_dir(root).string() +
              " (they could not be counted: " + e.what() + "), the only copy of these records.";
  }
  if (records) output::console().print(esc(*records));
  return cli::confirm(
      "  This removes murvel's hooks, MCP entries, and .murvel/ config/cache from this repo (including "
      "any local memory/state — irreversible). Continue?",
      false);
}

// Takes murvel's blocks out of the git hooks, or says why they stay. True
// when lefthook's commands go too. `beside_lefthook` gets each hook of the
// user's that murvel had set aside and that went to "<hook>.old", beside
// lefthook's hook.
bool remove_git_hooks_step(const stdfs::path& root, std::vector<installer::BesideLefthook>& beside_lefthook) {
  try {
    if (installer::hooks_dir_is_shared(root)) {
      detail::step_skip("Git hooks",
                        "kept: " + installer::resolve_hooks_dir(root).string() +
                            " is shared by your repositories (core.hooksPath in your global git configuration), "
                            "so the others keep their gate; here commits now pass with a \"Commit not gated\" "
                            "line until you delete scripts/murvel-attestation-check.sh");
      return true;
    }
    if (auto main = repository::main_checkout_of(root);
        main && has_own_or_shared_config(*main) && installer::git_hooks_dir(*main) == installer::git_hooks_dir(root)) {
      // A linked worktree runs its main checkout's hooks, unless its own
      // configuration (git config --worktree) names another folder.
      detail::step_skip("Git hooks",
                        "kept: " + installer::resolve_hooks_dir(root).string() + " also serves the main checkout " +
                            main->string() +
                            ", which murvel still governs (and through it this worktree); run murvel setup "
                            "remove there to take them out");
      return false;
    }
    std::vector<std::string> left;
    if (!installer::remove_hooks(root, &left, &beside_lefthook).empty()) {
      detail::step_done("Git hooks removed", text::join(left, "; "));
    } else if (!left.empty()) {
      detail::step_skip("Git hooks", text::join(left, "; "));
    } else {
      detail::step_skip("Git hooks", "no murvel block found in " + installer::resolve_hooks_dir(root).string());
    }
  } catch (const std::exception& e) {
    detail::step_skip("Git hooks", std::string("error: ") + e.what());
  }
  return true;
}

// `path` as the user knows it: from the repository's root when it lies
// there, else whole.
std::string shown_in(const stdfs::path& root, const stdfs::path& path) {
  const stdfs::path rel = path.lexically_relative(root);
  return rel.empty() || *rel.begin() == ".." ? path.string() : rel.string();
}

// Says where each hook of the user's in `beside_lefthook` waits, and what
// puts it back.
void say_beside_lefthook(const stdfs::path& root, const std::vector<installer::BesideLefthook>& beside_lefthook) {
  for (const installer::BesideLefthook& hook : beside_lefthook)
    detail::step_skip("Your own hook " + shown_in(root, hook.old.parent_path() / hook.old.stem()),
                      "set aside by murvel as " + hook.was + ", it waits as " + hook.old.filename().string() +
                          " beside lefthook's hook; " +
                          (hook.mv ? "it is a link whose target is gone, which lefthook uninstall does not put "
                                     "back: once lefthook's hook is gone, " +
                                         *hook.mv + " puts it back"
                                   : std::string("lefthook uninstall puts it back")));
}

// Takes murvel's commands out of lefthook's configuration, and gives back
// the user's hooks lefthook set aside for them. `beside_lefthook`: the
// hooks of the user's that the removal of murvel's blocks moved to
// "<hook>.old" (murvel set them aside, not lefthook).
void remove_lefthook_step(const stdfs::path& root, std::vector<installer::BesideLefthook> beside_lefthook) {
  try {
    std::string left;
    std::vector<installer::SetAsideHook> set_aside;
    bool added_keys = false;
    if (std::optional<stdfs::path> changed =
            installer::remove_lefthook_commands(root, &left, &set_aside, &added_keys)) {
      const std::string config = changed->lexically_relative(root).string();
      detail::step_done("lefthook commands removed", config + " — commit it, so that clones drop them too");
      for (const installer::SetAsideHook& hook : set_aside) {
        const auto murvels = std::find_if(beside_lefthook.begin(), beside_lefthook.end(),
                                          [&hook](const installer::BesideLefthook& b) { return b.old == hook.old; });
        if (murvels != beside_lefthook.end() && hook.left) continue;  // said below, with the others still there
        if (murvels != beside_lefthook.end()) {
          const std::string was = murvels->was;
          beside_lefthook.erase(murvels);
          detail::step_done("Your own hook " + shown_in(root, hook.hook) + " put back",
                            "set aside by murvel as " + was);
        } else if (hook.left) {
          detail::step_skip("Your own hook " + shown_in(root, hook.old), *hook.left);
        } else {
          detail::step_done("Your own hook " + shown_in(root, hook.hook) + " put back",
                            "lefthook had set it aside as " + hook.old.filename().string());
        }
      }
      // Each clone's own hooks were set aside for the keys murvel added.
      if (added_keys)
        detail::step_skip("Other clones", "once they pull the commit of " + config +
                                              ", each runs lefthook uninstall && lefthook install to get back "
                                              "the hooks lefthook set aside there");
    } else if (!left.empty()) {
      detail::step_skip("lefthook commands", left);
    }
  } catch (const std::exception& e) {
    detail::step_skip("lefthook commands", std::string("error: ") + e.what());
  }
  say_beside_lefthook(root, beside_lefthook);
}

// Cleans up what an Entire install left in the repository.
void cleanup_entire_step(const stdfs::path& root) {
  try {
    if (installer::cleanup_entire(root).empty()) {
      detail::step_skip("Leftover Entire install", "none found");
    } else {
      detail::step_done("Leftover Entire install cleaned up");
    }
  } catch (const std::exception& e) {
    detail::step_skip("Leftover Entire install", std::string("error: ") + e.what());
  }
}

// Runs `action` as one step: `done` when it went through, `label` and the
// error when it threw.
void run_step(std::string_view done, std::string_view label, const std::function<void()>& action) {
  try {
    action();
    detail::step_done(done);
  } catch (const std::exception& e) {
    detail::step_skip(label, std::string("error: ") + e.what());
  }
}

// Deletes the repository's .murvel/ folder.
void remove_repo_dir_step(const stdfs::path& root) {
  const stdfs::path dir = paths::repo_dir(root);
  if (!fs::present(dir)) {
    detail::step_skip(".murvel/", "not found");
    return;
  }
  try {
    // A linked .murvel goes as a link: nothing outside the repository is
    // deleted through it.
    if (stdfs::is_symlink(dir)) {
      fs::remove(dir);
    } else {
      fs::remove_all(dir);  // does not follow links inside the tree
    }
    detail::step_done(".murvel/ removed", dir.string());
  } catch (const std::filesystem::filesystem_error& e) {
    detail::step_skip(".murvel/", std::string("error: ") + e.what());
  }
}

// The closing lines: the CLI itself stays, and how to take it out.
void print_uninstall_hint() {
  output::console().print();
  output::console().print("  [dim]murvel removed from this repo. The CLI package itself is still installed —[/dim]");
  // The binary that runs, wherever it was installed.
  std::error_code self_ec;
  const stdfs::path self = stdfs::read_symlink("/proc/self/exe", self_ec);
  if (!self_ec && !self.empty()) {
    output::console().print("  [dim]remove " + esc(self.string()) +
                            " (or uninstall it the way you installed it) if you want it gone.[/dim]");
  } else {
    output::console().print("  [dim]uninstall it the way you installed it if you want it gone.[/dim]");
  }
  output::console().print();
}

int remove_command(bool yes) {
  const stdfs::path root = repository::get_repo_root();
  Dict config = repository::load_local_config(root);
  std::optional<std::vector<std::string>> agents = listed_agents(config);
  if (!yes && !confirm_remove(root, config)) {
    output::console().print("  [dim]Cancelled.[/dim]");
    return 0;
  }
  output::console().print();
  output::command_header("setup remove");
  // Each step says what it did, or that there was nothing to do.
  // lefthook's configuration is this checkout's own: its commands go where
  // the hooks' blocks go, or where the hooks are kept only because other
  // repositories share their folder.
  std::vector<installer::BesideLefthook> beside_lefthook;
  if (remove_git_hooks_step(root, beside_lefthook)) remove_lefthook_step(root, beside_lefthook);
  cleanup_entire_step(root);
  run_step("Agent session-start hooks removed", "Agent session-start hooks",
           [&] { installer::remove_session_start_hooks(root, agents); });
  run_step("MCP entries removed", "MCP entries", [&] { mcp_config::remove_mcp_for_agents(root, agents); });
  remove_repo_dir_step(root);
  print_uninstall_hint();
  return 0;
}

// --- setup mcp ----------------------------------------------------------------------

int mcp_command() {
  const stdfs::path root = repository::get_repo_root();
  Dict config = repository::load_local_config_for_write(root);
  const Value& project_id = config.get_or_none("project_id");
  repository::ApiContext api = repository::resolve_api_context(root);
  if (mcp_config::install_murvel_entry(root, project_id, api.api_url, api.api_key.value_or(""))) {
    output::success("MCP server installed in .mcp.json");
  } else {
    output::warning("MCP server already configured in .mcp.json");
  }
  return 0;
}

// --- setup auth ---------------------------------------------------------------------

int auth_command(const std::string& key_arg) {
  settings::load_config();  // a damaged global configuration stops here, before anything is sent
  std::string key = key_arg;
  if (key == "-") {
    // Read from standard input, so the key need not stand in shell history.
    std::string line;
    char c;
    while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') line.push_back(c);
    key = text::strip(line);
    if (key.empty()) {
      output::error("No API key on standard input");
      return 1;
    }
  }
  std::optional<stdfs::path> root = repository::find_repo_root();
  const std::string url = repository::resolve_api_context(root).api_url;
  output::command_header("setup auth");
  if (!commands::setup_cloud::confirm_key_destination(url)) return 1;
  auto [ok, detail] = commands::setup_cloud::verify_api_key(key, url);
  if (!ok) {
    output::error("API key verification failed — " + esc(detail));
    return 1;
  }
  // The URL stored with the key is the user's own, never one a repository chose.
  const std::string saved_url =
      repository::same_origin(url, repository::user_api_url()) ? url : repository::user_api_url();
  settings::update_config([&](Dict& config) {
    config.set("api_key", Value(key));
    config.set("api_url", Value(saved_url));
  });
  output::success("API key verified and saved to global config");
  return 0;
}

// --- setup project ------------------------------------------------------------------

int project_command(const std::optional<std::int64_t>& project_id, bool check_access) {
  std::optional<stdfs::path> root = repository::find_repo_root();
  repository::ApiContext api = repository::resolve_api_context(root);
  const std::string key = api.api_key.value_or("");
  if (key.empty()) {
    output::error("No API key found");
    output::console().print("  [dim]murvel setup auth <key>  or  set MURVEL_API_KEY[/dim]");
    return 1;
  }
  if (check_access) {
    output::command_header("setup project");
    std::optional<List> projects = http_client::list_projects(key, api.api_url);
    if (!projects) {
      output::error("Could not fetch projects — check your API key and network");
      return 1;
    }
    if (projects->empty()) {
      output::console().print("  [dim]No projects found for this API key.[/dim]");
      return 0;
    }
    output::Table table = project_link::projects_table(*projects, "Accessible Projects");
    output::console().print(table);
    return 0;
  }
  if (!project_id) {
    output::error("Provide a project ID: [bold]murvel setup project <pid>[/bold]");
    output::console().print("  [dim]murvel setup project --check-access to list projects[/dim]");
    return 1;
  }
  if (!root) {
    output::error("Not in a git repository — linking a project requires a repo");
    return 1;
  }
  repository::load_local_config_for_write(*root);  // a damaged configuration stops here
  repository::ensure_repo_dir(*root);
  project_link::link_repository(*root, *project_id, api.api_url, [] {
    output::info("Waiting for the refresh of this repository's context under way to finish...");
  });
  output::success("Linked to project " + std::to_string(*project_id));
  return 0;
}

}  // namespace

// --- shared pieces ----------------------------------------------------------------

namespace detail {

void step_done(std::string_view label, std::string_view detail) {
  std::string line = "  [green]●[/green] " + esc(label);
  if (!detail.empty()) line += " [dim]" + std::string(output::GLINT) + " " + esc(detail) + "[/dim]";
  output::console().print(line);
}

void step_skip(std::string_view label, std::string_view detail) {
  std::string line = "  [dim]○[/dim] [dim]" + esc(label);
  if (!detail.empty()) line += " — " + esc(detail);
  output::console().print(line + "[/dim]");
}

bool stdin_is_tty() { return ::isatty(STDIN_FILENO) == 1; }

std::vector<std::string> infer_agents(const stdfs::path& target) {
  std::vector<std::string> agents = agent_briefing::detect_agents(target);
  if (agents.empty()) agents = saved_agents(repository::load_local_config(target));
  if (agents.empty()) agents = agent_briefing::detect_agents_global();
  return agents;
}

}  // namespace detail

namespace {

// A warning printed once per run.
void warn_once(const std::string& line) {
  static std::set<std::string> said;
  if (said.insert(line).second) output::warning(line);
}

// The commit gate of the repository `target`: the hook scripts (written when
// missing), murvel's .gitignore lines and the git hooks, with the hook rows
// of `agents`. True when both git hooks are in place (otherwise a warning
// says why); never throws.

bool install_commit_gate(const stdfs::path& target, const std::vector<std::string>& agents) {
  try {
    const stdfs::path scripts_dir = target / "scripts";
    std::error_code ec;
    if (!stdfs::is_directory(scripts_dir, ec)) fs::create_directories(scripts_dir);
    const std::pair<const char*, std::string (*)()> scripts[] = {
        {"murvel-attestation-check.sh", &scripts::attestation_pre_commit_script},
        {"murvel-post-commit-upload.sh", &scripts::post_commit_upload_script}};
    for (const auto& [name, text_of] : scripts) {
      const stdfs::path path = scripts_dir / name;
      if (fs::present(path)) continue;
      installer::write_shell_script(path, text_of());
      installer::make_executable(path);
    }
    if (std::vector<std::string> added = repository::ensure_gitignore(target); !added.empty())
      output::info("Added to .gitignore: " + esc(text::join(added, ", ")));
    installer::InstallResult r = installer::install_hooks(target, commands::setup_guardrails::PRE_COMMIT_COMMAND,
                                                          commands::setup_guardrails::POST_COMMIT_COMMAND, agents);
    auto ok = [](installer::HookStatus s) {
      return s == installer::HookStatus::Installed || s == installer::HookStatus::AddedToExisting ||
             s == installer::HookStatus::Updated;
    };
    // What `setup hooks` would say about a hook that is not in place, and
    // about a hooks folder that other repositories share, is said here too,
    // once however many agents are wired.
    if (!ok(r.pre_commit.status)) warn_once("Pre-commit hook: " + esc(r.pre_commit.message));
    if (!ok(r.post_commit.status)) warn_once("Post-commit hook: " + esc(r.post_commit.message));
    // Where a hook of the user's went (switched off, or beside lefthook's
    // hook), said by the run that moved it.
    if (r.pre_commit.moved_users_hook()) output::success("Pre-commit hook: " + esc(r.pre_commit.message));
    if (r.post_commit.moved_users_hook()) output::success("Post-commit hook: " + esc(r.post_commit.message));
    if (r.lefthook) {
      // Said once, however many agents are wired.
      static std::set<std::string> said;
      const std::string line = "lefthook: " + esc(r.lefthook->message);
      if (!ok(r.lefthook->status)) {
        warn_once(line);
      } else if (!(r.lefthook->status == installer::HookStatus::Updated &&
                   text::starts_with(r.lefthook->message, "up to date")) &&
                 said.insert(line).second) {
        output::success(line);
      }
    }
    for (const auto& move : r.lefthook_moves) warn_once("lefthook: " + esc(move));
    // The commits no step of murvel's took, as every murvel run names them.
    for (const auto& line : ungated_commit::made_past_steps_lines(commit_facts::CommitFacts::of(target)))
      scripts::echo(line, true);
    if (!r.shared_note.empty()) warn_once("Git hooks: " + esc(r.shared_note));
    if (!r.outside_note.empty()) warn_once("Git hooks: " + esc(r.outside_note));
    return ok(r.pre_commit.status) && ok(r.post_commit.status);
  } catch (const std::exception& e) {
    warn_once(std::string("Git hooks not installed: ") + esc(e.what()));
    return false;
  }
}

EnsureResult ensure_impl(const stdfs::path& target, const std::string& agent, bool hooks) {
  EnsureResult result;
  Dict config = repository::load_local_config_for_write(target);
  const Value& project_id = config.get_or_none("project_id");
  try {
    installer::install_session_start_hooks(target, std::vector<std::string>{agent});
  } catch (const installer::SettingsFileError&) {
    result.not_done.emplace_back("agent settings (session-start hook)");  // told already, naming the file or the link
  } catch (const fs::RefusedError&) {
    result.not_done.emplace_back("agent settings (session-start hook)");
  } catch (const std::exception& e) {
    output::warning("Session-start hook for " + esc(agent) + " not installed: " + esc(e.what()));
    result.not_done.emplace_back("agent settings (session-start hook)");
  }
  try {
    if (project_id.truthy()) {
      agent_briefing::write_agent_briefing(target, agent, project_id.to_text());
      result.mode = "connected";
    } else {
      // The seeding tells a refusal itself and leaves the agent out of what
      // it wrote.
      const std::vector<std::string> seeded = agent_briefing::seed_agents(target, std::vector<std::string>{agent});
      if (std::find(seeded.begin(), seeded.end(), agent) != seeded.end()) result.mode = "local";
    }
  } catch (const fs::RefusedError&) {
    // Told as a warning once; the hooks and the MCP entry are still set up.
  }
  if (result.mode.empty()) result.not_done.emplace_back("instructions");
  if (hooks && fs::present(target / ".git")) {
    result.hooks_done = install_commit_gate(target, {agent});
    if (!result.hooks_done) result.not_done.emplace_back("git hooks");
  }
  try {
    mcp_config::install_mcp_for_agent(agent, target);
    result.mcp_done = true;
  } catch (const std::exception&) {
    result.mcp_done = false;
    result.not_done.emplace_back("mcp");
  }
  return result;
}

// Installs the commit gate, which needs no agent, in a repository where none
// was found. True when it is missing (an error says so).
bool install_gate_without_agents(const std::optional<stdfs::path>& repo_path, bool no_hooks,
                                 const stdfs::path& target) {
  if (!repo_path || no_hooks || !fs::present(target / ".git")) return false;
  const bool had_config = has_own_or_shared_config(target);
  if (install_commit_gate(target, {})) {
    if (!had_config) create_missing_config(target, {});
    output::success("Commit gate installed (git hooks, scripts/, " + paths::config_yaml({}).string() + ")");
    return false;
  }
  output::error("Commit gate not installed: the warning above says why and what to do");
  return true;
}

// Promptless setup where no coding agent was found: the commit gate and how
// to go on. The exit code: 1 when the gate is missing.
int setup_without_agents(const std::optional<stdfs::path>& repo_path, bool no_hooks, const stdfs::path& target) {
  output::Console& console = output::console();
  output::info("No coding agent detected in this workspace or on this machine.");
  const bool gate_missing = install_gate_without_agents(repo_path, no_hooks, target);
  console.print("  [dim]Wire one up with[/dim] [bold]murvel setup ensure --agent <a>[/bold]  [dim](options: " +
                sorted_keys() + ")[/dim]");
  repository::ApiContext api = repository::resolve_api_context(repo_path);
  if (api.api_key && !api.api_key->empty()) {
    console.print("  [dim]API key found — then connect via[/dim] [bold]murvel setup[/bold] [dim]in a terminal.[/dim]");
  } else {
    console.print(
        "  [dim]Then authenticate with[/dim] [bold]murvel auth login[/bold] [dim]and connect via[/dim] "
        "[bold]murvel setup[/bold][dim].[/dim]");
  }
  return gate_missing ? 1 : 0;
}

// Saves `agents` as the repository's agents list, unless it names them
// already.
void save_inferred_agents(const stdfs::path& repo_path, const std::vector<std::string>& agents) {
  repository::ensure_repo_dir(repo_path);  // the oldest layout is converted first
  repository::update_local_config(repo_path, [&](Dict& config) {
    std::set<std::string> saved;
    if (const Value* a = config.get("agents"); a && a->is_list())
      for (const Value& v : a->as_list()) saved.insert(v.to_text());
    std::set<std::string> inferred(agents.begin(), agents.end());
    if (saved == inferred) return false;
    List list;
    for (const auto& a : inferred) list.push_back(Value(a));
    config.set("agents", Value(std::move(list)));
    return true;
  });
}

// How to link the workspace to a project, from a terminal.
void print_connect_hint(const std::optional<stdfs::path>& repo_path) {
  output::Console& console = output::console();
  repository::ApiContext api = repository::resolve_api_context(repo_path);
  if (api.api_key && !api.api_key->empty()) {
    console.print(
        "  [dim]API key found — run[/dim] [bold]murvel setup[/bold] [dim]in a terminal to link this "
        "workspace to your project.[/dim]");
  } else {
    console.print(
        "  [dim]To connect this workspace to your murvel project: run[/dim] [bold]murvel auth login[/bold] "
        "[dim](browser sign-in), then[/dim] [bold]murvel setup[/bold] [dim]in a terminal.[/dim]");
  }
}

}  // namespace

namespace detail {

void non_interactive_setup(const std::optional<stdfs::path>& repo_path, bool no_hooks, const stdfs::path& target) {
  repository::load_local_config_for_write(target);  // a damaged configuration stops here
  output::console().print("  [dim]non-interactive shell detected — running promptless setup[/dim]");
  std::vector<std::string> agents = infer_agents(target);
  if (agents.empty()) throw cli::Exit{setup_without_agents(repo_path, no_hooks, target)};
  if (repo_path) save_inferred_agents(*repo_path, agents);
  bool gate_missing = false;
  bool incomplete = false;
  for (const auto& agent : agents) {
    EnsureResult r = ensure_impl(target, agent, !no_hooks);
    gate_missing = gate_missing || (!no_hooks && fs::present(target / ".git") && !r.hooks_done);
    if (!report_ensured(agent, r, "", "")) incomplete = true;
  }
  commands::setup_guardrails::print_trust_steps(target, agents);
  print_connect_hint(repo_path);
  if (gate_missing) {
    output::error("Commit gate not installed: the warning above says why and what to do");
    throw cli::Exit{1};
  }
  throw cli::Exit{incomplete ? 1 : 0};
}

}  // namespace detail

namespace {

// `setup auth`: saves and verifies an API key.
cli::Command auth_subcommand() {
  return cli::command("auth",
                      "Save and verify an API key.\n"
                      "\n"
                      "Pass - to read the key from standard input, so it does not stand in your shell history.\n"
                      "\n"
                      "\b\n"
                      "Example:\n"
                      "    murvel setup auth mv_live_0123456789abcdef")
      .argument(cli::Argument("api_key").metavar("API_KEY"))
      .run([](cli::Context& ctx) { return auth_command(ctx.args.str("api_key")); });
}

// `setup project`: links the repository to a project, or lists them.
cli::Command project_subcommand() {
  return cli::command("project",
                      "Link this repo to a project, or list accessible projects.\n"
                      "\n"
                      "\b\n"
                      "Examples:\n"
                      "    murvel setup project 42              # Link to project 42\n"
                      "    murvel setup project --check-access  # List projects you can access")
      .argument(cli::Argument("project_id").integer().optional().metavar("PROJECT_ID"))
      .option(cli::flag("--check-access", "List accessible projects instead of linking"))
      .run([](cli::Context& ctx) {
        return project_command(ctx.args.integer("project_id"), ctx.args.flag("check_access"));
      });
}

// `setup doctor`: the read-only health check.
cli::Command doctor_subcommand() {
  return cli::command("doctor",
                      "Read-only repo-health check for murvel install integrity.\n"
                      "\n"
                      "Diagnoses silently broken installs (a dangling core.hooksPath, missing hook rows, stale agent "
                      "hooks). Always exits 0; reports pass/fail with fix hints.\n"
                      "\n"
                      "\b\n"
                      "Example:\n"
                      "    murvel setup doctor")
      .run([](cli::Context&) { return doctor_command(); });
}

// `setup hooks`: installs or refreshes the git hooks and scripts.
cli::Command hooks_subcommand() {
  return cli::command("hooks",
                      "Install/refresh git hooks, attestation scripts, and agent guidance.\n"
                      "\n"
                      "\b\n"
                      "Safe to re-run after upgrading murvel — picks up new hook scripts,\n"
                      "guidance content, and formats. Reads existing project config, no prompts.\n"
                      "\n"
                      "\b\n"
                      "Example:\n"
                      "    scripts/run.sh --version && murvel setup hooks")
      .run([](cli::Context&) { return hooks_command(); });
}

// `setup ensure`: wires agents into one workspace.
cli::Command ensure_subcommand() {
  return cli::command("ensure",
                      "Ensure agents are fully wired up in ONE workspace — instruction block, hooks, and MCP "
                      "registration. Local filesystem only, no network round trip.\n"
                      "\n"
                      "\b\n"
                      "Built for callers (e.g. an IDE/desktop launch path) that need a specific\n"
                      "agent usable in a specific workspace right before spawning it, without\n"
                      "paying for a full `murvel sync` (which talks to the cloud for a\n"
                      "project-linked workspace). The connected-vs-local instruction-block\n"
                      "choice needs no network either: it reads whether\n" +
                          paths::config_yaml({}).string() +
                          " already has a project_id, the same file\n"
                          "`murvel setup`/`murvel sync` themselves write — so the answer is already\n"
                          "on disk by the time a workspace is \"connected\".\n"
                          "\n"
                          "\b\n"
                          "Idempotent — safe to call before every launch. Exits 0 even when\n"
                          "everything was already in place. With no --agent, infers targets from\n"
                          "workspace files, machine signals, and the saved config agent list.\n"
                          "\n"
                          "\b\n"
                          "Example:\n"
                          "    murvel setup ensure --agent codex --dir /path/to/workspace")
      .option(cli::Option{"--agent"}.help("Agent to ensure. One of: " + sorted_keys() +
                                          ". Omit to infer from the workspace/machine."))
      .option(
          cli::Option{"--dir", "dir_opt"}.help("Workspace directory to ensure (defaults to the current directory)."))
      .run([](cli::Context& ctx) { return ensure_command(ctx.args.value("agent"), ctx.args.value("dir_opt")); });
}

// `setup remove`: takes murvel out of the repository.
cli::Command remove_subcommand() {
  return cli::command("remove",
                      "Remove murvel from this repo — git hooks, MCP entries, and .murvel/.\n"
                      "\n"
                      "\b\n"
                      "Undoes: the murvel-marked blocks of the pre-commit and post-commit hooks\n"
                      "(any other content of those files stays), the agents' session-start hooks,\n"
                      "the MCP server entries, and the local .murvel/ configuration and cache.\n"
                      "The murvel CLI itself is not uninstalled.\n"
                      "\n"
                      "\b\n"
                      "To reinstall in advisory mode only (no git hooks): murvel setup --no-hooks")
      .option(cli::flag("--yes", "Skip the confirmation prompt."))
      .run([](cli::Context& ctx) { return remove_command(ctx.args.flag("yes")); });
}

// `setup mcp`: installs the MCP server entry.
cli::Command mcp_subcommand() {
  return cli::command("mcp", "Install murvel MCP server entry in Claude Code config.").run([](cli::Context&) {
    return mcp_command();
  });
}

}  // namespace

cli::Command build_setup_group() {
  cli::Command g = cli::group("setup", group_help());
  g.invoke_without_command = true;
  g.option(
      cli::flag("--no-hooks", "On re-run/upgrade, don't touch existing git commit hooks — keep prior hook behavior."));
  g.option(cli::Option{"--repo-path"}.help(
      "Workspace to set up (defaults to the repository around the current directory, else the current directory). "
      "Needed to set up your home directory itself."));
  g.run([](cli::Context& ctx) {
    if (ctx.invoked_subcommand) return 0;
    return detail::interactive_wizard(ctx.args.flag("no_hooks"), ctx.args.value("repo_path"));
  });

  g.add(auth_subcommand());
  g.add(project_subcommand());
  g.add(doctor_subcommand());
  g.add(hooks_subcommand());
  g.add(ensure_subcommand());
  g.add(remove_subcommand());
  g.add(mcp_subcommand());
  return g;
}

}  // namespace murvel::commands::setup
