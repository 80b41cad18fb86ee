/*
 * Runs the commands that create, list and describe cloud projects, and builds the command group
 * that calls them. The commands that talk to the cloud service resolve the repository root first,
 * then the API context from that root, then the key, and stop at the first step that fails. Human
 * output ends such a failure with a message and status 1, while JSON output of the list and
 * metadata commands still prints a valid payload and returns 0. Nothing is shared between
 * commands; what connects them is the repository's local configuration, which create writes
 * through the link step and the show and metadata commands read.
 */
#include "murvel/commands/project.hpp"

#include <filesystem>
#include <system_error>

#include "murvel/core/fs.hpp"
#include "murvel/core/text.hpp"
#include "murvel/display/output.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/protocol/http_client.hpp"
#include "murvel/services/project_link.hpp"
#include "murvel/services/wire_schema.hpp"

namespace murvel::commands::project {

namespace stdfs = std::filesystem;

namespace {

std::string esc(std::string_view text) { return output::escape(text); }

// A missing value and one of another type both become the empty string, so a numeric title of 5
// yields "" and not "5".
std::string text_or_empty(const Value* v) { return (v && v->is_str()) ? v->as_str() : std::string(); }

// Keeps null apart from the empty string, so JSON readers can tell a repository field that was not
// given from one that is blank.
Value text_or_null(const Value* v) { return (v && v->is_str()) ? *v : Value(); }

// Tests only whether the value is truthy, not whether it is a number. A linked value can therefore
// still fail project_id_int: metadata makes that second check, while show prints the value as it
// stands.
bool is_linked(const Value* pid) { return pid && pid->truthy(); }

// The project id as it shows in messages.
std::string id_text(const Value& id) { return id.to_text(); }

constexpr const char* kNoKeyCreate =
    "No API key found. Set MURVEL_API_KEY or run [bold]murvel setup auth <key>[/bold] first.";
constexpr const char* kNoKeyList = "No API key found. Set MURVEL_API_KEY or run [bold]murvel setup auth <key>[/bold].";
constexpr const char* kNoRepoConnect =
    "Not in a git repository \u2014 cannot connect. Run from a git repo or use --no-connect.";

// An unset key and an empty one both come out as "", so callers need a single empty() test before
// any request.
std::string api_key_of(const repository::ApiContext& api) { return api.api_key.value_or(""); }

// Translates the service's camelCase repository keys into the snake_case ones of the output
// contract. An id that does not convert becomes 0, which emit_projects avoids by filtering first;
// an active flag that is missing or not a boolean counts as true.
wire_schema::Record summary_of(const Value& project) {
  const Value* id = project.get("id");
  auto pid = id ? project_link::project_id_int(*id) : std::nullopt;
  const Value* active = project.get("active");
  return wire_schema::ProjectSummary(Dict{{"id", pid ? Value(*pid) : Value(0)},
                                          {"title", text_or_empty(project.get("title"))},
                                          {"description", text_or_empty(project.get("description"))},
                                          {"active", active && active->is_bool() ? *active : Value(true)},
                                          {"github_owner", text_or_null(project.get("githubRepoOwner"))},
                                          {"github_repo", text_or_null(project.get("githubRepoName"))},
                                          {"github_branch", text_or_null(project.get("githubBranch"))}});
}

// Callers without a key or without an answer pass an empty list, which still prints a complete
// payload with an empty "projects" array.
void emit_projects(const List& projects) {
  List items;
  for (const Value& p : projects) {
    // A record without a usable id cannot be listed (nor linked).
    const Value* id = p.get("id");
    if (!p.is_dict() || !id || !project_link::project_id_int(*id)) continue;
    items.push_back(summary_of(p).to_value());
  }
  wire_schema::emit(wire_schema::ProjectListData(Dict{{"projects", std::move(items)}}));
}

// Prints a payload that carries nothing but the id, for JSON callers when no metadata can be had.
// The id is 0 when no usable link exists, and the real one when only the key or the lookup failed.
void emit_metadata(long long project_id) {
  wire_schema::emit(wire_schema::ProjectMetadataData(Dict{{"project_id", project_id}}));
}

}  // namespace

// All local checks come before the one request that creates something: key, repository, then
// configuration. Keep that order, because a project made in the cloud is not removed again by the
// later return paths.
int create(const std::string& title, const std::string& description, bool connect_repo) {
  std::optional<stdfs::path> root = repository::find_repo_root();
  repository::ApiContext api = repository::resolve_api_context(root);
  const std::string api_key = api_key_of(api);
  if (api_key.empty()) {
    output::error(kNoKeyCreate);
    return 1;
  }
  // Checked before anything is created, so a failed link leaves no project
  // behind in the cloud.
  if (connect_repo && !root) {
    output::error(kNoRepoConnect);
    return 1;
  }
  if (connect_repo) repository::load_local_config_for_write(*root);  // a damaged configuration stops here too

  output::info("Creating project: " + esc(title));
  Dict created;
  // Only HttpError is turned into a message and status 1; other exceptions pass on to the caller.
  try {
    created = http_client::create_project(api_key, api.api_url, title, description);
  } catch (const http_client::HttpError& e) {
    output::error("Failed to create project: " + esc(e.what()));
    return 1;
  }
  // The answer is checked even though the request succeeded, since both the link and the closing
  // hint need a numeric id. Without one the command stops before it touches the repository.
  const Value* raw_id = created.get("projectId");
  std::optional<long long> pid = raw_id ? project_link::project_id_int(*raw_id) : std::nullopt;
  if (!pid) {
    output::error("Failed to create project: the cloud service's answer carries no project id");
    return 1;
  }
  // Messages from here on show the title the service returned, not the argument, and show it blank
  // if the answer has none.
  const std::string stored_title = text_or_empty(created.get("title"));
  output::success("Created project: " + esc(stored_title) + " (ID: " + std::to_string(*pid) + ")");

  if (connect_repo) {
    repository::ensure_repo_dir(*root);
    // The callback only prints a notice that linking has to wait; link_repository decides whether
    // to call it. Both success lines below are reached only when the link step returns without
    // throwing.
    project_link::link_repository(*root, *pid, api.api_url, [] {
      output::info("Waiting for the refresh of this repository's context under way to finish...");
    });
    output::success("Updated " + paths::config_yaml({}).string());
    output::success("Saved project mapping to global config");
  }

  // The hint depends on whether the repository was linked. With --no-connect and a new id of 42 it
  // names the command "murvel setup project 42".
  std::string next = connect_repo
                         ? "This repo is now connected. Run [bold]murvel sync[/bold] to refresh context."
                         : "To connect this repo: [bold]murvel setup project " + std::to_string(*pid) + "[/bold]";
  output::console().print();
  output::panel(
      "[green]Project created: " + esc(stored_title) + " (ID: " + std::to_string(*pid) + ")[/green]\n\n" + next,
      "Done!");
  return 0;
}

// With JSON output a missing key, a failed fetch and an account without projects all print the
// same empty list with status 0. Only the human view tells them apart.
int list_cmd(bool as_json) {
  std::optional<stdfs::path> root = repository::find_repo_root();
  repository::ApiContext api = repository::resolve_api_context(root);
  const std::string api_key = api_key_of(api);
  if (api_key.empty()) {
    if (as_json) {
      emit_projects({});
      return 0;
    }
    output::error(kNoKeyList);
    return 1;
  }
  // No value means the fetch failed; an empty list is a successful answer and is handled
  // separately below.
  std::optional<List> projects = http_client::list_projects(api_key, api.api_url);
  if (!projects) {
    if (as_json) {
      emit_projects({});
      return 0;
    }
    output::error("Could not fetch projects. Check your API key and network.");
    return 1;
  }
  if (as_json) {
    emit_projects(*projects);
    return 0;
  }
  if (projects->empty()) {
    output::info("No projects found for this API key.");
    return 0;
  }
  // The raw records go to projects_table, without the id check that emit_projects makes for the
  // JSON list.
  output::Table table = project_link::projects_table(*projects, "Projects");
  output::console().print(table);
  return 0;
}

// Works from the local configuration alone: it asks for no API key and sends no request.
int show() {
  std::optional<stdfs::path> root = repository::find_repo_root();
  if (!root) {
    output::error("Not in a git repository.");
    return 1;
  }
  // Existence is tested apart from content, so a missing file leads to the setup hint and an empty
  // result from the loader to the message about an invalid one.
  if (!repository::local_config_exists(*root)) {
    output::error("No project config found. Run [bold]murvel setup[/bold] first.");
    return 1;
  }
  Dict config = repository::load_local_config(*root);
  if (config.empty()) {
    output::error("Invalid project config. Run [bold]murvel setup[/bold] to recreate.");
    return 1;
  }
  const Value* pid = config.get("project_id");
  // Having no link is a normal state here and returns 0, whereas metadata, which cannot work
  // without one, returns 1 in its human view.
  if (!is_linked(pid)) {
    output::info("No project linked. Run [bold]murvel setup project <pid>[/bold] to link one.");
    return 0;
  }
  std::vector<std::string> lines;
  lines.push_back("  [bold]Project ID[/bold]: " + esc(id_text(*pid)));
  // The address is shown only when it differs from the default, so a line here tells the user that
  // the configuration overrides it.
  const Value* url = config.get("api_url");
  if (url && !url->is_none() && url->to_text() != repository::DEFAULT_URL)
    lines.push_back("  [bold]API URL[/bold]: " + esc(url->to_text()));
  for (auto [key, label] : {std::pair{"local_arch_path", "Arch docs"}, std::pair{"local_rules_path", "Rules docs"}}) {
    const Value* v = config.get(key);
    if (v && v->truthy()) lines.push_back(std::string("  [bold]") + label + "[/bold]: " + esc(v->to_text()));
  }
  output::panel(text::join(lines, "\n"), "murvel Project Config");
  return 0;
}

// Each step needs the one before it: repository, configuration, id, key, record. The JSON
// fallbacks follow the same ladder, giving id 0 until the id has been converted and the real id
// after that.
int metadata(bool as_json) {
  std::optional<stdfs::path> root = repository::find_repo_root();
  // Outside a repository an empty configuration is used, so that case ends in the "No project
  // linked" branch and needs no message of its own.
  Dict config = root ? repository::load_local_config(*root) : Dict{};
  const Value* raw = config.get("project_id");
  if (!is_linked(raw)) {
    if (as_json) {
      emit_metadata(0);
      return 0;
    }
    output::error("No project linked. Run [bold]murvel setup project <pid>[/bold] first.");
    return 1;
  }
  std::optional<long long> pid = project_link::project_id_int(*raw);
  if (!pid) {
    // Never spliced into a URL: refuse it like a missing link.
    if (as_json) {
      emit_metadata(0);
      return 0;
    }
    output::error("The project id in " + paths::config_yaml({}).string() + " is not a number: " + esc(raw->repr()) +
                  ". Run [bold]murvel setup project <pid>[/bold] to link the project again.");
    return 1;
  }
  repository::ApiContext api = repository::resolve_api_context(root);
  const std::string api_key = api_key_of(api);
  if (api_key.empty()) {
    if (as_json) {
      emit_metadata(*pid);
      return 0;
    }
    output::error(kNoKeyList);
    return 1;
  }
  std::optional<Dict> record = http_client::get_project_metadata(api_key, api.api_url, Value(*pid));
  if (!record) {
    if (as_json) {
      emit_metadata(*pid);
      return 0;
    }
    output::error("Could not fetch project metadata. Check your API key and network.");
    return 1;
  }
  const Value* rid = record->get("project_id");
  // The id in the record wins if it converts; otherwise the configured one is kept. With 7
  // configured and no id in the record, the output says 7.
  long long id = rid ? project_link::project_id_int(*rid).value_or(*pid) : *pid;
  // Turns a section of the wrong type into null, so the JSON never carries a string or list where
  // a mapping is expected, and the is_dict tests further down are enough for the human view.
  auto mapping_or_null = [&](const char* key) {
    const Value* v = record->get(key);
    return (v && v->is_dict()) ? *v : Value();
  };
  Value automations = mapping_or_null("automations");
  Value team = mapping_or_null("team");
  Value subscription = mapping_or_null("subscription");
  const Value* connected = automations.get("github_connected");
  const bool github = connected && connected->truthy();
  const Value* active = record->get("active");
  const std::string title = text_or_empty(record->get("title"));
  wire_schema::Record data =
      wire_schema::ProjectMetadataData(Dict{{"project_id", id},
                                            {"title", title},
                                            {"active", active && active->is_bool() ? *active : Value(true)},
                                            {"github_connected", github},
                                            {"team", team},
                                            {"subscription", subscription},
                                            {"automations", automations}});
  if (as_json) {
    wire_schema::emit(data);
    return 0;
  }
  std::vector<std::string> lines;
  lines.push_back("  [bold]Project[/bold]: " + esc(title) + " (ID: " + std::to_string(id) + ")");
  lines.push_back(std::string("  [bold]GitHub connected[/bold]: ") + (github ? "yes" : "no"));
  // Both optional sections appear only for a non-empty mapping. Inside one, a missing tier reads
  // "unknown" while a missing team name is left blank.
  if (subscription.is_dict() && !subscription.as_dict().empty()) {
    const Value* tier = subscription.get("effective_tier");
    lines.push_back("  [bold]Tier[/bold]: " + (tier ? esc(tier->to_text()) : std::string("unknown")));
  }
  if (team.is_dict() && !team.as_dict().empty()) {
    const Value* name = team.get("name");
    lines.push_back("  [bold]Team[/bold]: " + (name ? esc(name->to_text()) : std::string()));
  }
  output::panel(text::join(lines, "\n"), "murvel Project Metadata");
  return 0;
}

// The names given with param(), "as_json" and "connect_repo", are the ones the handlers look up,
// so both sides must change together. Options without param() are read by their long name, as with
// "title".
cli::Command build_project_group() {
  cli::Command g = cli::group("project", "Manage murvel projects.");
  g.add(
      cli::command("create",
                   "Create a new murvel project via the API.\n\n"
                   "\b\nExamples:\n"
                   "  murvel project create -t \"My Service\"\n"
                   "  murvel project create -t \"My Service\" -d \"Backend API\" --no-connect")
          .option(cli::Option({"--title", "-t"}).required().help("Project title"))
          .option(cli::Option({"--description", "-d"}).default_("").help("Project description (optional)"))
          .option(cli::flag_pair("--connect/--no-connect", true, "Connect this repo to the new project (default: yes)")
                      .param("connect_repo"))
          .run([](cli::Context& ctx) {
            return create(ctx.args.str("title"), ctx.args.str("description"), ctx.args.flag("connect_repo"));
          }));
  g.add(cli::command("list",
                     "List all accessible projects.\n\n"
                     "\b\nExample:\n"
                     "  murvel project list\n"
                     "  murvel project list --json")
            .option(cli::flag("--json", "Emit the {v,data} JSON contract for tooling.").param("as_json"))
            .run([](cli::Context& ctx) { return list_cmd(ctx.args.flag("as_json")); }));
  g.add(cli::command("show",
                     "Show current project details.\n\n"
                     "\b\nDisplays the project ID and API URL from " +
                         paths::config_yaml({}).string() + ".")
            .run([](cli::Context&) { return show(); }));
  g.add(cli::command("metadata",
                     "Show platform metadata for the current repo's project.\n\n"
                     "\b\nTeam, subscription tier, GitHub-connection status, and configured\n"
                     "automations \u2014 read-only, sourced from the platform.\n\n"
                     "\b\nExample:\n"
                     "  murvel project metadata --json")
            .option(cli::flag("--json", "Emit the {v,data} JSON contract for tooling.").param("as_json"))
            .run([](cli::Context& ctx) { return metadata(ctx.args.flag("as_json")); }));
  return g;
}

}  // namespace murvel::commands::project
