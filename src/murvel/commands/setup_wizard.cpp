// The interactive setup wizard: key stage, project step and install steps.
#include <cstdlib>
#include <system_error>

#include "murvel/bootstrap/ws_client.hpp"
#include "murvel/commands/setup.hpp"
#include "murvel/commands/setup_cloud.hpp"
#include "murvel/commands/setup_guardrails.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/text.hpp"
#include "murvel/display/output.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/foundations/settings.hpp"
#include "murvel/hooks/agent_briefing.hpp"
#include "murvel/hooks/mcp_config.hpp"
#include "murvel/protocol/http_client.hpp"
#include "murvel/services/context_refresh.hpp"
#include "murvel/services/device_signin.hpp"
#include "murvel/services/platform_skills.hpp"
#include "murvel/services/project_link.hpp"

namespace murvel::commands::setup {

namespace {

// For text that comes from outside, such as paths, names and error messages: square brackets in it
// would otherwise be taken for console markup.
std::string esc(std::string_view s) { return output::escape(s); }

void print(std::string_view markup) { output::console().print(markup); }
void blank() { output::console().print(); }

// The state the stages pass along. interactive_wizard fills in the repository and the URL,
// key_stage the key or the local document paths, project_step the project and the upgrade flag,
// and install_steps turns all of it into files. Each stage relies on the ones before it, so their
// order is fixed.
struct Wizard {
  bool no_hooks = false;
  // Set exactly when in_repo is true. The stages test in_repo and then dereference this without
  // another check.
  std::optional<stdfs::path> repo_path;
  bool in_repo = false;
  std::string api_url;
  // Set wherever has_api_key is set; project_step dereferences it without a test, so the two must
  // change together.
  std::optional<std::string> api_key;
  // One of "env", "config", "prompt" or "device", and empty when there is no key. It selects the
  // closing line for the key, and "prompt" also makes project_step confirm the destination.
  std::string key_source;
  bool has_api_key = false;
  bool use_remote = false;
  // Asked for only when the user declines to connect the repository. After a failed or declined
  // sign-in they stay unset, although setup then goes on in local mode as well.
  std::optional<std::string> local_arch_path, local_rules_path;
  Dict existing_cfg;
  // Holds "id" and "name", and "clone_context" only for a project just picked from the list. Empty
  // means local mode or a skipped choice.
  std::optional<Dict> project_info;
  // True only when the user keeps the project already linked. The hook and MCP questions are then
  // skipped, and the configuration is changed in place instead of being written anew.
  bool upgrade_mode = false;

  // Without a project this is a default Value, which is also what a new configuration gets as its
  // project_id in local mode.
  Value project_id() const { return project_info ? project_info->get_or_none("id") : Value(); }
  std::string project_name() const {
    if (!project_info) return {};
    const Value* name = project_info->get("name");
    return name && name->truthy() ? name->to_text() : project_id().to_text();
  }
};

// Leaves by exception, not by a direct exit, so destructors on the way up still run. Do not call
// it inside a handler that would swallow it.
[[noreturn]] void end(int code) { throw cli::Exit{code}; }

// A document path typed by the user: "~" expanded, made absolute, links resolved.
std::optional<std::string> ask_document(const std::string& question) {
  cli::PromptOptions o;
  o.default_value = std::string();
  o.show_default = false;
  std::string answer = text::strip(cli::prompt(question, o));
  if (answer.empty()) return std::nullopt;
  // Only the user's own home is expanded: with the home /home/u, "~/docs" becomes "/home/u/docs",
  // while "~other/docs" is taken as a relative path.
  if (answer == "~" || text::starts_with(answer, "~/")) answer = paths::home_dir().string() + answer.substr(1);
  std::error_code ec;
  // This form accepts a path whose last parts do not exist, so a typing mistake reaches the
  // clearer message below. If links cannot be resolved, the plain absolute path is used.
  stdfs::path p = stdfs::weakly_canonical(stdfs::absolute(answer), ec);
  if (ec) p = stdfs::absolute(answer);
  if (!stdfs::exists(p, ec)) {
    output::error("Path does not exist: " + esc(p.string()));
    end(1);
  }
  return p.string();
}

// Signs in with a device code: it asks the server for a code, shows it, then waits until the user
// has approved it in a browser. A DeviceAuthError goes up to key_stage, which decides whether
// setup can go on without a key.
device_signin::DeviceToken run_inline_device_flow(const std::string& api_url) {
  device_signin::DeviceFlow flow =
      device_signin::start_device_flow(api_url, std::string("murvel-cli/") + MURVEL_VERSION);
  // The browser gets the complete address, while the text below shows the short one with the code,
  // so that the user can finish on another device.
  if (device_signin::open_verification_browser(flow.verification_uri_complete)) {
    print("  Opening browser to [cyan]" + esc(flow.verification_uri) + "[/cyan]");
  } else {
    print("  Could not open browser automatically. Visit the URL below.");
  }
  blank();
  print("  If the browser doesn't open, visit [cyan]" + esc(flow.verification_uri) + "[/cyan] and enter the code:");
  blank();
  print("    [bold green]" + esc(flow.user_code) + "[/bold green]");
  blank();
  print("  [dim]Waiting for approval...[/dim]");
  // Blocks while it polls, so the address and the code must be on the screen before this call.
  device_signin::DeviceToken token =
      device_signin::poll_for_token(api_url, flow.device_code, flow.interval, flow.expires_in);
  // Saved before the project step, so stopping setup after this point does not cost the user
  // another sign-in.
  device_signin::save_api_key(token.api_key);
  detail::step_done("Signed in", token.user_email.empty() ? std::string("via browser") : token.user_email);
  return token;
}

// Finds a key in a fixed order: the environment, the resolved configuration, a pasted key, a
// browser sign-in. The first hit ends the search. In a repository, running out of choices means
// local mode; outside one there is nothing to set up locally, so the wizard ends with status 0.
void key_stage(Wizard& w, const std::string& resolved_key) {
  const char* env_key = std::getenv("MURVEL_API_KEY");
  // An empty variable counts as unset, so the search goes on to the configuration.
  if (env_key && *env_key) {
    w.api_key = env_key;
    w.key_source = "env";
    w.has_api_key = w.use_remote = true;
    return;
  }
  if (!resolved_key.empty()) {
    w.api_key = resolved_key;
    w.key_source = "config";
    w.has_api_key = w.use_remote = true;
    return;
  }
  // Outside a repository there is no local mode to offer, so the question is skipped and a key is
  // required.
  w.use_remote = w.in_repo ? cli::confirm("Connect this repo to your murvel project in the web portal?", true) : true;
  if (!w.use_remote) {
    w.local_arch_path = ask_document("Path to your architecture docs (file or folder, blank to skip)");
    w.local_rules_path = ask_document("Path to your rules/constraints docs (file or folder, blank to skip)");
    return;
  }
  blank();
  print("[dim]No API key found. Paste one below, or leave blank to sign in via your browser.[/dim]");
  blank();
  cli::PromptOptions hidden;
  hidden.default_value = std::string();
  hidden.show_default = false;
  // The key is not echoed while it is typed, and the empty default above lets Enter alone mean the
  // browser sign-in.
  hidden.hide_input = true;
  std::string pasted = text::strip(cli::prompt("Enter your murvel API key (blank to sign in via browser)", hidden));
  if (!pasted.empty()) {
    w.api_key = pasted;
    w.key_source = "prompt";
    w.has_api_key = true;
    return;
  }
  if (!detail::stdin_is_tty()) {
    blank();
    print(
        "[dim]No key entered. Run[/dim] [bold]murvel auth login[/bold] [dim]to authenticate via browser, then "
        "re-run[/dim] [bold]murvel setup[/bold][dim].[/dim]");
    end(0);
  }
  if (cli::confirm("Sign in via your browser now?", true)) {
    try {
      device_signin::DeviceToken token = run_inline_device_flow(w.api_url);
      w.api_key = token.api_key;
      w.key_source = "device";
      w.has_api_key = true;
    } catch (const device_signin::DeviceAuthError& e) {
      output::warning("Browser sign-in failed: " + esc(e.what()));
      // In a repository a failed sign-in is not fatal: use_remote is cleared, has_api_key stays
      // false, and the later steps write a configuration without a project.
      if (!w.in_repo) {
        print(
            "  [dim]Run[/dim] [bold]murvel auth login[/bold] [dim]then re-run[/dim] [bold]murvel "
            "setup[/bold][dim].[/dim]");
        end(0);
      }
      print("  [dim]Continuing in local mode. Run[/dim] [bold]murvel auth login[/bold] [dim]later to connect.[/dim]");
      w.use_remote = false;
    }
    return;
  }
  if (!w.in_repo) {
    print(
        "  [dim]Run[/dim] [bold]murvel auth login[/bold] [dim]then re-run[/dim] [bold]murvel setup[/bold][dim].[/dim]");
    end(0);
  }
  output::warning("Skipping sign-in — continuing in local mode.");
  print("  [dim]Run[/dim] [bold]murvel auth login[/bold] [dim]later to connect this repo.[/dim]");
  w.use_remote = false;
}

// Checks the key, settles on a project and saves both globally. It needs w.api_key to be set. Each
// failure ends the wizard before the global settings are written, so a key that was refused, or
// that leads to no project for this repository, is not stored by this step.
void project_step(Wizard& w, Dict& config) {
  // Must come before the verification, because that is the first request to carry the pasted key.
  if (w.key_source == "prompt" && !commands::setup_cloud::confirm_key_destination(w.api_url)) end(1);
  auto [ok, detail] = commands::setup_cloud::verify_api_key(*w.api_key, w.api_url);
  if (!ok) {
    output::error("API key verification failed — " + esc(detail));
    end(1);
  }
  if (w.in_repo) {
    w.existing_cfg = repository::load_local_config_for_write(*w.repo_path);
    const Value existing_pid = w.existing_cfg.get_or_none("project_id");
    if (existing_pid.truthy()) {
      const Value* configured_name = w.existing_cfg.get("project_name");
      std::string name =
          configured_name && configured_name->truthy() ? configured_name->to_text() : existing_pid.to_text();
      // Stays true when the listing fails or gives nothing, so the user can still keep the linked
      // project under its saved name. Only a list that arrived without the project rules it out.
      bool ask = true;
      try {
        if (std::optional<List> projects = http_client::list_projects(*w.api_key, w.api_url)) {
          const Value* found = nullptr;
          for (const Value& p : *projects)
            if (p.is_dict() && p.get("id") && *p.get("id") == existing_pid) {
              found = &p;
              break;
            }
          if (found) {
            // The platform's title replaces the saved name, so a project renamed there gets its
            // new name in the configuration as well.
            if (const Value* title = found->get("title"); title && title->truthy()) name = title->to_text();
          } else {
            output::warning("Project " + esc(existing_pid.to_text()) + " not found on platform — running full setup");
            ask = false;
          }
        }
      } catch (const std::exception&) {
      }
      // Answering no leaves project_info empty, and so leads to the full project list below.
      if (ask && cli::confirm("  Found existing project: " + name + " (" + existing_pid.to_text() +
                                  "). Keep and refresh hooks + MCP?",
                              true)) {
        Dict info;
        info.set("id", existing_pid);
        info.set("name", Value(name));
        w.project_info = info;
        w.upgrade_mode = true;
      }
    }
  }
  if (!w.project_info) {
    // In a repository the choice cannot be skipped, so an empty result there means there was
    // nothing to pick from, and the reason is already on the screen. Outside one, an empty result
    // is a valid skip.
    w.project_info = commands::setup_cloud::discover_or_select_project(w.repo_path, *w.api_key, w.api_url, !w.in_repo);
    if (!w.project_info && w.in_repo) end(1);
  }
  if (!w.project_info) {
    detail::step_skip("Project", "skipped");
  } else {
    detail::step_done("Project linked", w.project_name() + " (" + w.project_id().to_text() + ")");
  }
  // A URL chosen by a repository's configuration never goes into the global one.
  const std::string user_url = repository::user_api_url();
  // Affects only what is saved. If the repository names another server, this run still talks to
  // that server, while the global settings keep the user's own URL.
  const std::string saved_url = repository::same_origin(w.api_url, user_url) ? w.api_url : user_url;
  // Key, URL and project mapping go in through one update, so they are stored together. The
  // mapping is keyed by the repository's path and is left out when there is no repository.
  config = settings::update_config([&](Dict& global) {
    global.set("api_key", Value(*w.api_key));
    global.set("api_url", Value(saved_url));
    if (w.in_repo && w.project_info)
      project_link::set_project_mapping(global, w.repo_path->string(), w.project_id().to_text());
  });
}

void install_platform_skills(const stdfs::path& repo_path) {
  // Setup tries again at once, even after a recent failure.
  const platform_skills::EnsureReport report =
      platform_skills::ensure_platform_skills(repo_path, platform_skills::SKILLS_INSTALL_TIMEOUT, /*retry_now=*/true);
  const std::string by_hand = "npx skills add " + std::string(platform_skills::SKILLS_PACKAGE);
  // Judged by the skills found in the repository, not by how this attempt went, so skills left by
  // an earlier run count as installed even if the attempt failed.
  if (!agent_briefing::installed_platform_slugs(repo_path).empty()) {
    detail::step_done("Platform skills", "installed via npx");
  } else if (report.no_npx) {
    detail::step_skip("Platform skills", "needs Node — run `" + by_hand + "`");
  } else {
    // Node is there: the install was refused or failed, and says why.
    const std::string why =
        report.why_not.empty() ? "the install brought in no skill its lock vouches for" : report.why_not;
    detail::step_skip("Platform skills", "not installed: " + why + " — run `" + by_hand + "` to install them");
  }
}

// Handed as a callback to both the configuration step and the context sync, either of which may
// have to wait for another run's refresh.
void waiting_for_refresh() {
  output::info("Waiting for the refresh of this repository's context under way to finish...");
}

// Carries out what the earlier stages settled. The configuration comes first because
// install_guardrails reads its project_id to decide between local guidance and the platform's. A
// step that reports failure prints a skip line and the next one still runs; an exception ends the
// wizard.
void install_steps(Wizard& w) {
  // 1. Config
  if (w.in_repo) {
    const stdfs::path& root = *w.repo_path;
    repository::ensure_repo_dir(root);
    // Keeping the project changes only the three keys set here, so other entries, such as the
    // agent list, survive.
    if (w.upgrade_mode) {
      // Read again now: what other runs wrote while the questions were open
      // (a refresh's record of the cache, say) stays.
      w.existing_cfg = repository::update_local_config(root, [&](Dict& config) {
        config.set("api_url", Value(w.api_url));
        config.set("api_key_env", Value("MURVEL_API_KEY"));
        config.set("project_name", Value(w.project_name()));
        return true;
      });
      detail::step_done("Config updated");
    } else {
      // The cache holds one project's context and its cache section says
      // which: linking another project drops that context (as linking by
      // command does), and the section is carried into the new configuration
      // so that the next refresh still knows what the cache holds. No refresh
      // of the old project writes meanwhile or after.
      project_link::while_no_refresh(
          root,
          [&] {
            // Loaded inside the callback, while no refresh runs, so the cache section carried over
            // below is the current one.
            Dict previous = repository::load_local_config_for_write(root);
            if (w.project_info)
              previous = project_link::drop_other_project_cache(root, std::move(previous), w.project_id());
            // Starts empty, so the cache section is the only thing taken over from the previous
            // configuration. The agent list is written again when the hook step below makes its
            // selection.
            Dict fresh;
            fresh.set("project_id", w.project_id());
            fresh.set("api_url", Value(w.api_url));
            fresh.set("api_key_env", Value("MURVEL_API_KEY"));
            if (w.local_arch_path) fresh.set("local_arch_path", Value(*w.local_arch_path));
            if (w.local_rules_path) fresh.set("local_rules_path", Value(*w.local_rules_path));
            // An empty or malformed section is left out, so it is not carried over as if it
            // described a cache.
            if (const Value* cache = previous.get("cache"); cache && cache->is_dict() && !cache->as_dict().empty())
              fresh.set("cache", *cache);
            repository::save_local_config(root, Value(fresh));
          },
          waiting_for_refresh);
      detail::step_done("Config written");
    }
  } else {
    detail::step_skip("Config", "no git repository");
  }

  // 2. Hooks
  if (w.in_repo) {
    bool install = false;
    if (!w.no_hooks) {
      // An upgrade counts as consent given earlier, so it asks nothing. --no-hooks wins over that,
      // since it is tested first.
      if (w.upgrade_mode) {
        install = true;
      } else {
        blank();
        print(
            "  [dim]murvel collects rich information for you about how your agents are changing your system, and "
            "helps your agents adhere to your rules.\n  Commit hooks are the mechanism that makes this happen. When "
            "enabled, your agent will naturally be steered to consider system architecture\n  and rules while "
            "implementing, and the system will collect telemetry alongside each commit.[/dim]");
        blank();
        install = cli::confirm("  Enable murvel commit hooks?", true);
      }
    }
    if (install) {
      // On an upgrade the detected agents are taken without showing the menu; on a first setup the
      // user picks them.
      if (commands::setup_guardrails::install_guardrails(*w.repo_path, {.hooks = true, .yes = w.upgrade_mode})) {
        detail::step_done(w.upgrade_mode ? "Hooks refreshed" : "Hooks installed");
      } else {
        detail::step_skip("Hooks", "not installed — the warning above says why and what to do");
      }
    } else {
      detail::step_skip("Hooks",
                        w.no_hooks ? "--no-hooks — run murvel setup hooks later" : "run murvel setup hooks later");
    }
  } else {
    detail::step_skip("Hooks", "no git repository");
  }

  // 3. MCP server
  if (w.in_repo) {
    // Does not look at no_hooks: --no-hooks leaves out the hook step but not this one.
    bool install = w.upgrade_mode;
    if (!install) {
      blank();
      print(
          "  [dim]The murvel MCP server lets agents fetch additional detailed context from the murvel cloud.\n  "
          "Without it, your priority repo context is still available locally.\n\n");
      blank();
      install = cli::confirm("  Enable murvel MCP server?", true);
    }
    if (install) {
      // In local mode there is neither project nor key, so the entry is made with a default
      // project id and an empty key. A false result is reported as an entry already there, not as
      // a failure.
      if (mcp_config::install_murvel_entry(*w.repo_path, w.project_id(), w.api_url, w.api_key.value_or(""))) {
        detail::step_done("MCP server configured");
      } else {
        detail::step_done("MCP server", "already configured");
      }
    } else {
      detail::step_skip("MCP server", "run murvel setup mcp later");
    }
  } else {
    detail::step_skip("MCP server", "no git repository");
  }

  // 4. Context sync: a success line only for a refresh that brought
  // everything; what it kept is named, as `murvel sync` names it.
  bool sync_ok = false;
  // Needs a key, a project and a repository to hold the cache. When one is missing the step prints
  // nothing, and sync_ok stays false for the closing hint.
  if (w.has_api_key && w.project_info && w.in_repo) {
    context_refresh::RefreshOptions refresh_options;
    refresh_options.on_wait = waiting_for_refresh;
    context_refresh::RefreshResult refresh = context_refresh::refresh_context_cache_detailed(
        *w.api_key, w.api_url, *w.repo_path, w.project_id(), refresh_options);
    // Stays true for a partial refresh, so the closing hint then points at the rules and the
    // state, not at another sync.
    sync_ok = refresh.ok;
    if (refresh.ok && refresh.not_refreshed.empty()) {
      detail::step_done("Context synced");
    } else if (refresh.ok) {
      detail::step_skip("Context sync",
                        "refreshed except: " + text::join(refresh.not_refreshed, ", ") + " (kept as they were)");
    } else {
      detail::step_skip("Context sync", "failed");
    }
  }

  // 5. Platform skills
  if (w.in_repo) install_platform_skills(*w.repo_path);

  // 6. Bootstrap of a cloned state: reconciles the state cloned from another
  // project with this codebase. An upgrade keeps no clone context, so it never
  // bootstraps. Ctrl+C propagates (exit 130).
  const Value clone = w.project_info ? w.project_info->get_or_none("clone_context") : Value();
  if (w.has_api_key && w.project_info && w.in_repo && clone.truthy()) {
    blank();
    print("  [dim]Running bootstrap to reconcile cloned state with your codebase...[/dim]");
    ws_client::Options options;
    options.clone_context = clone;
    // A failed bootstrap does not end setup; the line below names the command that tries it again.
    if (ws_client::run_bootstrap(w.project_info->get_or_none("id"), *w.api_key, w.api_url, *w.repo_path, true,
                                 options)) {
      detail::step_done("Bootstrap complete");
    } else {
      detail::step_skip("Bootstrap", "failed — run murvel state bootstrap to retry");
    }
  }

  // 7. Closing block
  blank();
  const std::string glint(output::GLINT);
  // The hint names the next useful command: looking at the rules after a sync, syncing when there
  // is a key but no synced context, and otherwise adding a key and then a project. A run outside a
  // repository with a key gets the second one.
  std::string hint = sync_ok         ? "murvel rules show " + glint + " murvel state show"
                     : w.has_api_key ? "murvel sync to download project context"
                                     : "murvel setup auth <key> " + glint + " murvel setup project <pid>";
  print("  [green]" + std::string(output::SPARKLE) + "[/green] [bold]Ready[/bold] [dim]" + glint + " " + esc(hint) +
        "[/dim]");
  blank();
  print(
      "  [dim]Now what?? Just use your coding agents like normal. They'll automatically get your murvel\n  rules, "
      "context, and skills, saving tokens and producing better-aligned outputs.\n  All changes are tracked, giving "
      "you full visibility + control as your system evolves.[/dim]");
  blank();
}

}  // namespace

namespace detail {

// Settles the workspace, then runs the key, project and install stages in that order. Returns 1
// for a named path that is not a directory and 0 once the steps have run, even if some were
// skipped. Other endings leave as exceptions.
int interactive_wizard(bool no_hooks, const std::optional<std::string>& named_path) {
  Wizard w;
  w.no_hooks = no_hooks;
  stdfs::path workspace;
  if (named_path) {
    std::error_code ec;
    workspace = stdfs::weakly_canonical(stdfs::absolute(*named_path), ec);
    if (ec) workspace = stdfs::absolute(*named_path);
    if (!stdfs::is_directory(workspace, ec)) {
      output::error("Not a directory: " + esc(workspace.string()));
      return 1;
    }
    // The named folder need not be a repository or its root: the search starts from it, and
    // finding none leads to remote-only mode.
    w.repo_path = repository::find_repo_root(workspace);
  } else {
    w.repo_path = repository::find_repo_root();
    // Agents read the settings of the home directory in every session on the
    // machine: wiring murvel there takes the user's explicit word.
    const stdfs::path here = w.repo_path ? *w.repo_path : stdfs::current_path();
    std::error_code ec;
    // Compares the directories themselves, not their spelling, so reaching the home directory
    // through a link is noticed too. If the comparison fails it gives false and setup goes on.
    if (stdfs::equivalent(here, paths::home_dir(), ec)) {
      throw cli::UserError("Not setting up murvel in your home directory (" + here.string() +
                           "): its agent settings apply to every session on this machine. Run murvel setup in a "
                           "project, or pass --repo-path " +
                           here.string() + " to set up the home directory itself.");
    }
    workspace = here;
  }
  // A path inside a repository is widened to its root: naming proj/src sets up proj.
  if (w.repo_path) workspace = *w.repo_path;
  w.in_repo = w.repo_path.has_value();
  // Does not return, so everything below can count on a terminal to ask at.
  if (!stdin_is_tty()) non_interactive_setup(w.repo_path, no_hooks, workspace);
  // A damaged configuration stops the wizard before anything is asked or written.
  if (w.in_repo) repository::load_local_config_for_write(*w.repo_path);

  output::bridge_banner();
  Dict config = settings::load_config();
  repository::ApiContext resolved = repository::resolve_api_context(w.repo_path);
  w.api_url = resolved.api_url;
  // Shown only when it differs from the default, so the user sees an unusual server before being
  // asked for a key.
  if (w.api_url != repository::DEFAULT_URL) {
    print("  [dim]API: " + esc(w.api_url) + "[/dim]");
    blank();
  }
  // A missing key is passed as an empty string, which key_stage treats as none found. Its
  // questions come before the header, so the step lines below stay together.
  key_stage(w, resolved.api_key.value_or(""));

  blank();
  output::command_header("setup");
  if (w.in_repo) {
    step_done("Git repository");
  } else {
    step_skip("Git repository", "remote-only mode");
  }
  // Without a key project_step must not run, since it dereferences the key. Both lines are then
  // shown as skipped.
  if (!w.has_api_key) {
    step_skip("API key");
    step_skip("Project");
  } else {
    if (w.key_source == "env") step_done("API key", "from MURVEL_API_KEY");
    else if (w.key_source == "config") step_done("API key", "from config");
    else if (w.key_source == "device") step_done("API key", "via browser sign-in");
    else step_done("API key");
    project_step(w, config);
  }
  install_steps(w);
  return 0;
}

}  // namespace detail

}  // namespace murvel::commands::setup
