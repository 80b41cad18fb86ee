/*
 * Reads and changes memories for the command line, and prints the outcome as text or as versioned
 * JSON. Reading runs through show, which picks a source, collects the items, filters them,
 * resolves a key and then chooses between JSON, one memory in full and an index with a filter
 * footer. Writing runs through add and change_archive_state, which first resolve a target scope
 * and then send the change there. The builders at the end declare the options under the names that
 * these handlers look up, so an option and its lookup have to change together.
 */
#include "murvel/commands/memory.hpp"

#include <cstdio>

#include "murvel/core/text.hpp"
#include "murvel/display/output.hpp"
#include "murvel/foundations/personal_context.hpp"
#include "murvel/protocol/http_client.hpp"
#include "murvel/services/context_realm.hpp"
#include "murvel/services/context_resolution.hpp"
#include "murvel/services/memory_service.hpp"
#include "murvel/services/wire_schema.hpp"

namespace murvel::commands::memory {

namespace {

// Stored names, keys and tags are free text, so they pass through here before they are joined into
// a markup string. Without it a bracket in a name could be read as a style tag.
std::string esc(std::string_view t) { return output::escape(t); }

// Diagnostics go to standard error only, never mixed with the JSON on stdout.
void _diag(const std::string& message) { output::fail_line(message, true); }

// Returns the exit code 1 so that a handler can report and leave in one statement, `return
// fail(...)`.
int fail(bool as_json, const std::string& message) {
  output::fail_line(message, as_json);
  return 1;
}

// Gives callers a dict in every case, so a memory with missing or malformed metadata reads as one
// with no fields. The shared empty dict is static because a reference is returned; otherwise the
// reference belongs to the given value, which has to stay alive while it is used.
const Dict& metadata_of(const Value& v) {
  static const Dict empty;
  const Value* m = v.get("metadata");
  return (m && m->is_dict()) ? m->as_dict() : empty;
}

// Missing, null and other falsy values all come back as an empty string, which callers test to
// leave a part of the line out.
std::string meta_text(const Value& v, const char* key) {
  const Value* x = metadata_of(v).get(key);
  return (x && x->truthy()) ? x->to_text() : std::string();
}

// Joins a facet list for display: the values a and b give "a, b". A null pointer, a value that is
// not a list and an empty list all give a dash, so a footer column is never blank.
std::string fmt(const Value* list) {
  std::vector<std::string> parts;
  if (list && list->is_list())
    for (const Value& v : list->as_list()) parts.push_back(v.to_text());
  std::string joined = text::join(parts, ", ");
  return joined.empty() ? "\u2014" : joined;
}

// The scope recorded on the memory wins over the fallback. This matters in a merged listing, where
// personal and project items stand side by side under one display scope.
std::string scope_label_of(const Value& memory, const std::string& fallback) {
  const Value* s = memory.get("scope");
  return (s && s->truthy()) ? s->to_text() : fallback;
}

// Prints one line per memory, up to BROWSE_CAP lines. The description is added when there is one,
// and the name when it differs from the key.
void print_index(const List& memories, const std::string& display_scope) {
  output::Console& c = output::console();
  std::size_t shown = 0;
  for (const Value& m : memories) {
    if (shown == BROWSE_CAP) break;
    ++shown;
    const std::string key = memory_service::memory_key(m);
    std::string name = meta_text(m, "name");
    // An unnamed memory takes its key as its name, which the test below then drops, so the key is
    // not printed twice.
    if (name.empty()) name = key;
    // The escaped bracket prints a literal "[" around the scope label instead of opening a style
    // tag.
    std::string line = "[dim]\\[" + esc(scope_label_of(m, display_scope)) + "][/dim] [bold]" + esc(key) + "[/bold]";
    if (!name.empty() && name != key) line += "  " + esc(name);
    if (std::string d = meta_text(m, "description"); !d.empty()) line += "  [dim]\u2014 " + esc(d) + "[/dim]";
    c.print(line);
  }
  // The notice is a diagnostic and not part of the listing. With 60 memories and the cap of 50, 50
  // lines are printed and the notice says "showing 50 of 60"; with exactly 50 there is no notice.
  if (memories.size() > BROWSE_CAP)
    _diag("showing " + std::to_string(BROWSE_CAP) + " of " + std::to_string(memories.size()) +
          " \u2014 narrow with a key, -q, or --category");
}

// Shows which filter values exist. A decorated console gets aligned, styled rows; other output
// gets one line with fixed labels.
void print_footer(const Value& facets) {
  output::Console& c = output::console();
  if (output::is_decorated(c)) {
    c.print("\n[dim]Filter by:[/dim]");
    c.print("  [dim]category[/dim] " + esc(fmt(facets.get("categories"))));
    c.print("  [dim]tag[/dim]      " + esc(fmt(facets.get("tags"))));
    c.print("  [dim]source[/dim]   " + esc(fmt(facets.get("sourceAgents"))));
  } else {
    // This branch prints with markup off, so the values are left unescaped here; escaping them as
    // well could put stray backslashes in the output.
    c.print("filters: category=" + fmt(facets.get("categories")) + " | tag=" + fmt(facets.get("tags")) +
                " | source=" + fmt(facets.get("sourceAgents")),
            {.markup = false});
  }
}

// Prints a heading, then a line of category, tags and agent, then the description and, after a
// blank line, the content. Parts that are absent leave no gap, since each is added only when it
// has text.
void print_full(const Value& m, const std::string& label) {
  output::Console& c = output::console();
  const std::string key = memory_service::memory_key(m);
  std::string name = meta_text(m, "name");
  if (name.empty()) name = key;
  c.print("[dim]\\[" + esc(label) + "][/dim] [bold]" + esc(name) + "[/bold]  [dim](" + esc(key) + ")[/dim]");
  std::vector<std::string> bits;
  if (std::string cat = meta_text(m, "category"); !cat.empty()) bits.push_back(esc(cat));
  if (const Value* tags = metadata_of(m).get("tags"); tags && tags->is_list())
    for (const Value& t : tags->as_list()) bits.push_back("#" + esc(t.to_text()));
  if (std::string a = meta_text(m, "source_agent"); !a.empty()) bits.push_back("[dim]" + esc(a) + "[/dim]");
  if (!bits.empty()) c.print("  " + text::join(bits, "  "));
  if (std::string d = meta_text(m, "description"); !d.empty()) c.print("  [dim]" + esc(d) + "[/dim]");
  c.print();
  const Value* content = m.get("content");
  // The content is printed with markup off, so code or brackets in a memory appear as they were
  // stored. Missing or null content prints as an empty line.
  c.print(content && !content->is_none() ? content->to_text() : std::string(), {.markup = false});
}

// Both the help text of show and the choices of add are built from this list, so a category added
// in the service appears in both.
std::vector<std::string> categories() {
  return std::vector<std::string>(memory_service::VALID_MEMORY_CATEGORIES.begin(),
                                  memory_service::VALID_MEMORY_CATEGORIES.end());
}

// One definition keeps the accepted realms and the default of "auto" the same for each subcommand
// that takes a scope. An empty help text leaves the option without one, as the archive and restore
// commands do.
cli::Option scope_option(const std::string& help) {
  std::vector<std::string> realms(context_realm::CONTEXT_REALMS.begin(), context_realm::CONTEXT_REALMS.end());
  cli::Option o = cli::Option({"--scope"}).choices(realms).default_("auto").show_default_value();
  if (!help.empty()) o.help(help);
  return o;
}

// ---------------------------------------------------------------------------

int show(const cli::Args& a) {
  // nonempty turns an option given as an empty string into no filter. The key is not const because
  // the hosted branches below clear it once the request has dealt with it.
  std::optional<std::string> key = a.nonempty("key");
  const std::optional<std::string> search = a.nonempty("search");
  const std::optional<std::string> category = a.nonempty("category");
  const std::optional<std::string> source_agent = a.nonempty("source_agent");
  const std::optional<std::string> tag = a.nonempty("tag");
  std::string scope = a.str("scope", "auto");
  const bool local = a.flag("local");
  const std::string status = a.str("status", "active");
  const bool owned = a.flag("owned");
  const bool as_json = a.flag("as_json");
  const std::optional<long long> team_id = a.integer("team_id");
  const std::optional<long long> system_id = a.integer("system_id");

  std::optional<std::filesystem::path> repo_root;
  Value project_id;
  std::optional<std::string> api_key;
  std::string api_url;
  Value default_scope_id;
  // Plain auto asks for the repository's context and keeps the scope as "auto", so personal and
  // project items can be combined below. An explicit scope, or --local, is resolved to a single
  // target, and `scope` is then replaced by what that target says.
  if (scope == "auto" && !local) {
    repository::ContextMode mode = repository::resolve_context_mode();
    repo_root = mode.repo_root;
    project_id = mode.project_id;
    api_key = mode.api_key;
    api_url = mode.api_url;
    default_scope_id = project_id;
  } else {
    context_realm::ContextTarget t =
        context_realm::resolve_context_target(scope, {.local = local, .team_id = team_id, .system_id = system_id});
    repo_root = t.repo_root;
    api_key = t.api_key;
    api_url = t.api_url;
    project_id = t.scope_id;
    default_scope_id = t.scope_id;
    scope = t.scope;
  }
  // These two checks come after the resolution because they judge the resolved scope and not the
  // option as typed.
  if (scope == "auto" && status == "archived") throw cli::UsageError("--status archived requires an explicit --scope");
  if (owned && scope != "auto" && scope != "project") throw cli::UsageError("--owned is only valid for project scope");

  List personal;
  // Personal items are left out of JSON in auto mode when a project is known: `show --json` in a
  // connected repository carries project memory alone, while the text form of the same command
  // merges both. Without a project, or with personal scope, JSON includes them. The argument
  // selects archived items in place of active ones.
  if ((scope == "auto" || scope == "personal") && (!as_json || scope == "personal" || project_id.is_none()))
    personal = personal_context::load_personal_memories(status == "archived");

  List project_items;
  // Names where the items came from. The branches below replace it, and display_scope later turns
  // it into the label shown to the user.
  std::string marker = "personal";
  bool via_service = false;
  List memories;
  Value facets;
  Dict loaded;
  const std::string key_text = api_key.value_or("");
  if (scope == "team" || scope == "system") {
    // The hosted scopes are fetched with a credential, so a missing key ends the command here,
    // before any request is made.
    if (key_text.empty()) throw cli::UsageError("--scope " + scope + " requires a signed-in, user-scoped credential");
    Value target_id =
        scope == "team" ? (team_id ? Value(*team_id) : Value()) : (system_id ? Value(*system_id) : Value());
    Dict r = http_client::fetch_scoped_memories_with_facets(scope, target_id, key_text, api_url,
                                                            {.category = category,
                                                             .source_agent = source_agent,
                                                             .tag = tag,
                                                             .key = key,
                                                             .search = search,
                                                             .status = status});
    memories = r.get("memories")->as_list();
    facets = *r.get("facets");
    marker = scope;
    // The key went out with the request, so it is cleared to keep resolve_key from matching a
    // second time on the returned list.
    key.reset();
  } else if (scope == "project" && !repo_root && project_id.is_none()) {
    throw cli::UsageError("--scope project requires a connected project");
  } else if (scope == "project" && (status == "archived" || owned)) {
    // Owned and archived items are asked for from the service and not through load_memories, so
    // this path needs both a credential and a project id.
    if (key_text.empty() || project_id.is_none())
      throw cli::UsageError("owned or archived project memory requires a signed-in credential");
    // Unlike the team and system request, this one sets resolved to false, which goes with the
    // promise of --owned to leave inherited memories out.
    Dict r = http_client::fetch_scoped_memories_with_facets("project", project_id, key_text, api_url,
                                                            {.category = category,
                                                             .source_agent = source_agent,
                                                             .tag = tag,
                                                             .key = key,
                                                             .search = search,
                                                             .resolved = false,
                                                             .status = status});
    memories = r.get("memories")->as_list();
    facets = *r.get("facets");
    marker = "project";
    key.reset();
    // Marks the list as already filtered by the request, so the merging and local filtering below
    // are skipped.
    via_service = true;
  } else if ((scope == "auto" || scope == "project") && (repo_root || !project_id.is_none())) {
    try {
      loaded = memory_service::load_memories(repo_root, project_id, api_key, api_url);
      const Value* items = loaded.get("items");
      if (items && items->is_list()) project_items = items->as_list();
      if (const Value* src = loaded.get("source")) marker = src->to_text();
    } catch (const std::runtime_error& e) {
      // A failed load is treated by what the caller can still use. With a project id, JSON output
      // ends with 1 rather than pass off a partial list as complete, and text output warns and
      // goes on with whatever personal items were loaded. Without a project id the failure is
      // silent.
      if (!project_id.is_none()) {
        if (as_json) {
          _diag(std::string("project memories unavailable (") + e.what() + ")");
          return 1;
        }
        _diag(std::string("project memories unavailable (") + e.what() + "); showing personal scope");
      }
    }
  }

  // Locally collected items meet here. Team, system and service-side project results skip this
  // block because their filters and facets came with the response.
  if (scope != "team" && scope != "system" && !via_service) {
    List merged = context_resolution::merge_memories(personal, project_items);
    // "merged" is set when both sides have items. In project scope the personal list was never
    // loaded, so the second branch decides: the load's source if there are items, otherwise plain
    // "project".
    if (!personal.empty() && !project_items.empty()) {
      marker = "merged";
    } else if (scope == "project") {
      const Value* src = loaded.get("source");
      marker = project_items.empty() ? "project" : (src ? src->to_text() : std::string("project"));
    }
    // The facets are computed before filtering, so the footer still offers all the values of the
    // merged list when the current filter matches little or nothing.
    facets = Value(memory_service::compute_facets(merged));
    memories = memory_service::filter_memories(merged, {search, category, source_agent, tag});
  }

  if (key) {
    // The key is looked up among the filtered memories, so a key that exists but lacks the
    // requested tag counts as no match.
    auto [matches, kind] = memory_service::resolve_key(memories, *key);
    memories = std::move(matches);
    // An exact match passes without a note. The other kinds tell the user that what follows is not
    // what was typed; "fuzzy" names the memory chosen in its place, so that kind must come with at
    // least one match.
    if (kind == "fuzzy")
      _diag("no exact key '" + *key + "'; showing '" + memory_service::memory_key(memories.front()) + "'");
    else if (kind == "candidates")
      _diag("no exact key '" + *key + "'; " + std::to_string(memories.size()) + " partial matches:");
    else if (kind == "none") _diag("no memory matching key '" + *key + "'");
  }

  const std::string display = detail::display_scope(marker);
  if (as_json) {
    List items;
    // JSON carries each remaining memory in contract form, without the BROWSE_CAP limit of the
    // text index. The default scope id is the project's in auto mode and the resolved target's
    // otherwise.
    for (const Value& m : memories)
      items.push_back(memory_service::contract_memory(m, display, default_scope_id).to_value());
    wire_schema::emit(wire_schema::MemoriesData(Dict{{"memories", Value(std::move(items))}, {"facets", facets}}));
    return 0;
  }
  // The full view needs a key as well as a single result: a search with -q that finds one memory
  // still prints an index line and the footer.
  if (key && memories.size() == 1) {
    print_full(memories.front(), scope_label_of(memories.front(), display));
    return 0;
  }
  // An empty result is not an error. The note goes out, the footer still shows the available
  // filters, and the command returns 0.
  if (!memories.empty()) print_index(memories, display);
  else _diag("No memories found for the current filters.");
  print_footer(facets);
  return 0;
}

}  // namespace

namespace {

// Builds the memory from the options, resolves where it belongs, saves it and reports the result.
// The defaults for category and scope repeat those declared in add_command.
int add(const cli::Args& a) {
  const std::string name = a.str("name");
  const bool as_json = a.flag("as_json");
  memory_service::NewMemory memory{.name = name,
                                   .content = a.str("content"),
                                   .category = a.str("category", "project"),
                                   .description = a.nonempty("description"),
                                   .tags = a.list("tags"),
                                   .key = a.nonempty("key"),
                                   .force = a.flag("force")};

  // The target is resolved outside the try block, so a bad scope or id is not reported as a
  // refused write but passes up to the caller.
  context_realm::ContextTarget target = context_realm::resolve_context_target(
      a.str("scope", "auto"),
      {.local = a.flag("local"), .team_id = a.integer("team_id"), .system_id = a.integer("system_id")});
  memory_service::SavedMemory saved;
  // WriteRefused is the one failure turned into a message and exit code 1 here; other exceptions
  // leave this function.
  try {
    saved = memory_service::save_memory(target, memory);
  } catch (const context_realm::WriteRefused& e) {
    return fail(as_json, e.what());
  }
  // The save has succeeded by now, but in the personal store and not in a project. The user is
  // told in both output modes; with JSON the notice goes out as a diagnostic, so the document on
  // standard output stays parseable.
  if (target.fell_back_to_local()) {
    const std::string notice =
        "No API key found \u2014 saved to your personal (local) context only. Sign in to save it to the project.";
    if (as_json) _diag(notice);
    else output::warning(notice);
  }

  if (as_json) {
    wire_schema::emit(wire_schema::ContextMutationData(
        Dict{{"primitive", "memory"}, {"operation", saved.operation}, {"item", saved.item}}));
    return 0;
  }
  output::success("Memory saved: " + esc(name) + " [dim](" + esc(saved.key) + ", " + target.scope + ")[/dim]");
  // The path is present when the service reports a file, and is left out of the output otherwise.
  if (saved.saved_path)
    output::console().print("  [dim]saved to your personal (local) context \u2014 " + esc(*saved.saved_path) +
                            "[/dim]");
  output::console().print("  [dim]recall with: murvel memory show " + esc(saved.key) + "[/dim]");
  return 0;
}

// Archives or restores by key; both commands share this code and differ in the flag. Personal
// memories change in the local store, the other scopes through a request.
int change_archive_state(const cli::Args& a, bool archived) {
  const std::string key = a.str("key");
  const bool as_json = a.flag("as_json");
  context_realm::ContextTarget target = context_realm::resolve_context_target(
      a.str("scope", "auto"), {.team_id = a.integer("team_id"), .system_id = a.integer("system_id")});
  const std::string verb = archived ? "archive" : "restore";
  // Two handlers are needed because std::invalid_argument derives from std::logic_error and not
  // from std::runtime_error. Both end the command with the same message and code 1.
  try {
    if (target.scope == "personal") {
      personal_context::set_personal_memory_archived(key, archived);
    } else {
      http_client::set_scoped_memory_archived(target.scope, target.scope_id, key, archived, target.api_key.value_or(""),
                                              target.api_url);
    }
  } catch (const std::runtime_error& e) {
    return fail(as_json, "Failed to " + verb + " memory: " + e.what());
  } catch (const std::invalid_argument& e) {
    return fail(as_json, "Failed to " + verb + " memory: " + e.what());
  }
  const std::string word = archived ? "archived" : "restored";
  if (as_json) {
    // The item in the JSON is built from the key and the new status, not read back from the store,
    // so it carries no name or content. A restore gives the operation "restored" but the status
    // "active".
    Value record = Dict{{"key", key}, {"status", archived ? "archived" : "active"}};
    wire_schema::emit(wire_schema::ContextMutationData(
        Dict{{"primitive", "memory"},
             {"operation", word},
             {"item", memory_service::contract_memory(record, target.scope, target.scope_id).to_value()}}));
    return 0;
  }
  output::success("Memory " + word + ": " + esc(key) + " [dim](" + target.scope + ")[/dim]");
  return 0;
}

// The category is free text here, whereas add limits it to the listed choices, so an unknown
// category simply filters. param() sets the name under which show looks the value up: --source
// arrives as source_agent and --json as as_json.
cli::Command show_command() {
  return cli::command("show",
                      "Show memories \u2014 a compact index, one memory by KEY, or a search.\n\n"
                      "\b\nPass a KEY to read a single memory in full (forgiving: exact key, else a\n"
                      "prefix/substring match). Use -q to search by topic when you don't know the\n"
                      "key. Reads are cache-first, so they work offline after a `murvel sync`.")
      .argument(cli::Argument("key").optional())
      .option(cli::Option({"--search", "-q"}).help("Substring search over name, description and content"))
      .option(cli::Option({"--category", "-c"}).help("Filter by category (" + text::join(categories(), ", ") + ")"))
      .option(
          cli::Option({"--source", "-s"}).param("source_agent").help("Filter by the agent that recorded the memory"))
      .option(cli::Option({"--tag", "-t"}).help("Filter to memories carrying this tag"))
      .option(scope_option("Ownership scope. auto merges personal + resolved project memory."))
      .option(cli::Option({"--team-id"}).integer().help("Team ID when --scope team."))
      .option(cli::Option({"--system-id"}).integer().help("System ID when --scope system."))
      .option(cli::flag("--local", "Alias for --scope personal."))
      .option(cli::Option({"--status"}).choices({"active", "archived"}).default_("active").show_default_value())
      .option(cli::flag("--owned", "Project scope: show only project-owned memories, without inheritance."))
      .option(cli::flag("--json", "Versioned JSON: {\"v\": 1, \"data\": {\"memories\": [...], \"facets\": {...}}}.")
                  .param("as_json"))
      .run([](cli::Context& ctx) { return show(ctx.args); });
}

// Takes the command name as a parameter so that `add` and `save` share one set of options and one
// handler. --tag can be repeated here and is stored as "tags", while show takes a single "tag".
cli::Command add_command(const std::string& name) {
  return cli::command(name,
                      "Add a single durable, non-obvious fact to shared memory.\n\n"
                      "\b\nCONTENT is the fact itself. Save: conventions, gotchas, decisions and why,\n"
                      "cross-repo/cross-team rules. Skip: the current task/TODOs, anything obvious\n"
                      "from the code, secrets or customer data.\n\n"
                      "Provenance (which tool, which agent) is recorded automatically.\n\n"
                      "\b\nExample:\n"
                      "    murvel memory add \"Auth tokens refresh at the edge, not the server\" -n \"Token refresh\"")
      .argument(cli::Argument("content"))
      .option(cli::Option({"--name", "-n"}).required().help("Short name for the memory"))
      .option(cli::Option({"--category", "-c"})
                  .choices(categories())
                  .default_("project")
                  .help("Memory category (default: project)"))
      .option(cli::Option({"--description"}).help("Optional one-line summary shown in the memory index"))
      .option(cli::Option({"--tag", "-t"}).param("tags").multiple().help("Freeform tag (repeatable)"))
      .option(cli::Option({"--key"}).help("Stable key (derived from name if omitted)"))
      .option(cli::flag("--local", "Force a write to your personal (local) context, even if signed in."))
      .option(scope_option("Ownership scope. auto uses project when connected, personal otherwise."))
      .option(cli::Option({"--team-id"}).integer().help("Team ID when --scope team."))
      .option(cli::Option({"--system-id"}).integer().help("System ID when --scope system."))
      .option(cli::flag("--force", "Update an existing owned memory with the same key."))
      .option(cli::flag("--json",
                        "Versioned JSON: {\"v\": 1, \"data\": {\"primitive\": \"memory\", \"operation\": \"...\", "
                        "\"item\": {...}}}.")
                  .param("as_json"))
      .run([](cli::Context& ctx) { return add(ctx.args); });
}

// The flag is captured by value because the handler runs after this function has returned.
cli::Command archive_command(bool archived) {
  const std::string word = archived ? "archived" : "restored";
  return cli::command(archived ? "archive" : "restore",
                      archived ? "Archive a memory. Hosted scopes require owner/admin authority."
                               : "Restore an archived memory. Hosted scopes require owner/admin authority.")
      .argument(cli::Argument("key"))
      .option(scope_option(""))
      .option(cli::Option({"--team-id"}).integer())
      .option(cli::Option({"--system-id"}).integer())
      .option(cli::flag("--json", "Versioned JSON: {\"v\": 1, \"data\": {\"primitive\": \"memory\", \"operation\": \"" +
                                      word + "\", \"item\": {...}}}.")
                  .param("as_json"))
      .run([archived](cli::Context& ctx) { return change_archive_state(ctx.args, archived); });
}

}  // namespace

namespace detail {

// "cache", "api" and "merged" say how project memory was obtained, which users need not see, so
// they collapse to one label. Scope names such as "team" pass through unchanged.
std::string display_scope(const std::string& marker) {
  if (marker == "cache" || marker == "api" || marker == "merged") return "project";
  return marker;
}

}  // namespace detail

cli::Command build_memory_group() {
  cli::Command g = cli::group("memory",
                              "View and manage Murvel memories.\n\n"
                              "\b\nMemories are durable, non-obvious facts shared across agents. Personal\n"
                              "memory stays local; team, system, and project memory is hosted in Murvel.\n"
                              "Check what's known before you start; save what's worth keeping.\n\n"
                              "\b\nExamples:\n"
                              "  murvel memory show                      # Compact index + available filters\n"
                              "  murvel memory show rfc-7807-errors      # One memory in full, by key\n"
                              "  murvel memory show -q \"error bodies\"    # Search name/description/content\n"
                              "  murvel memory show -t auth              # Only memories tagged 'auth'\n"
                              "  murvel memory show --json               # {\"v\": 1, \"data\": {\"memories\": [...], "
                              "\"facets\": {...}}}\n"
                              "  murvel memory add \"All APIs return RFC-7807 error bodies\" -n \"RFC-7807 errors\"");
  // Lets the group run without a subcommand, so a bare `murvel memory` shows the index. When a
  // subcommand was given, the group's own handler does nothing and returns 0.
  g.without_command();
  g.run([](cli::Context& ctx) {
    if (!ctx.invoked_subcommand) return ctx.invoke("show");
    return 0;
  });
  g.add(show_command());
  g.add(add_command("add"));
  g.add(add_command("save"));
  g.add(archive_command(true));
  g.add(archive_command(false));
  return g;
}

}  // namespace murvel::commands::memory
