/*
 * Runs the `state` command group over the project's cached architecture files: it shows them, maps
 * files to elements and rules, compares committed states, reports the impact of changes and starts
 * the analysis that produces the state. Lookup, context and the non-JSON impact views share
 * load_map_or_exit, which turns the cached map into indexes by file and ends the command when
 * there is no usable map. The show command reads the state file itself, and diff reads from git
 * instead of the cache. Bootstrap backs up the state files, runs the remote analysis and puts them
 * back if it fails. build_state_group ties the handlers to their options.
 */
#include "murvel/commands/state.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "murvel/bootstrap/ws_client.hpp"
#include "murvel/commands/monitor.hpp"
#include "murvel/commands/state_diff.hpp"
#include "murvel/core/clock.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/process.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/display/cache_views.hpp"
#include "murvel/display/output.hpp"
#include "murvel/foundations/git_run.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/foundations/section_names.hpp"
#include "murvel/foundations/worktree_list.hpp"
#include "murvel/services/cache_view.hpp"
#include "murvel/services/context_cache.hpp"
#include "murvel/services/wire_schema.hpp"

namespace murvel::commands::state {

namespace {

// The newest "*.md" plan: the repository's .claude/plans and the user's
// per-project plans folder pooled, else the global ~/.claude/plans. Throws
// cli::UsageError "No plan files found. Checked: ..." when there is none.
std::string resolve_latest_plan(const std::optional<stdfs::path>& repo_root);

std::string esc(std::string_view s) { return output::escape(s); }

// Measures with text::length and not in bytes, so a non-ASCII character does not shift the column.
// Text that already fills the width comes back unchanged, without a separating space, so the width
// has to exceed the longest entry.
std::string pad(std::string_view s, std::size_t width) {
  std::string out(s);
  while (text::length(out) < width) out += ' ';
  return out;
}

// Uses the non-throwing form of exists, so a path that cannot be examined, for instance for lack
// of permission, reads as absent instead of ending the command with an exception.
bool path_exists(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::exists(p, ec);
}

// A text option counts as given only when it is not empty.
std::optional<std::string> given_text(const cli::Args& args, std::string_view name) {
  const auto& v = args.value(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// Ends the command by throwing cli::Exit, so the destructors of its callers still run. The
// attribute tells the compiler that control does not come back.
[[noreturn]] void map_missing(const stdfs::path& map_path) {
  cli::echo("Error: murvelmap not found at " + map_path.string() + "\nRun 'murvel sync' to populate the cache.", true);
  throw cli::Exit{1};
}

}  // namespace

// ---------------------------------------------------------------------------
// Cache loading

MapCache load_map_or_exit(const stdfs::path& repo_root) {
  // The configured project's cache: another project's reads as one without a
  // map.
  const cache_view::Door door = cache_view::Door::open(repo_root);
  // Has to stay alive for the whole function: map_path and map_data are references into it, and
  // the corrupt lambda reads map_path through its capture.
  cache_view::Read map_read = door.yaml(paths::MAP_NAME);
  const stdfs::path& map_path = map_read.file;
  MapCache out;
  // Throws on each path, so the code after a call to it does not run. It serves two cases: a file
  // that cannot be read as a map, and a map whose keys turn out not to be file paths.
  auto corrupt = [&] {
    cli::echo("Error: murvelmap at " + map_path.string() +
                  " is corrupt or unparseable.\nRun 'murvel sync' to regenerate the cache.",
              true);
    throw cli::Exit{1};
  };
  // Damage and absence are told apart because the user gets a different message for each. Past
  // both checks the value is used as a mapping without a further test.
  if (map_read.damaged()) corrupt();
  if (map_read.none()) map_missing(map_path);
  const Dict& map_data = map_read.value.as_dict();
  cache_view::Read rules_read = door.yaml(paths::RULES_NAME);
  std::optional<Dict> rules_data;
  if (rules_read.entry()) rules_data = std::move(rules_read.value.as_dict());
  // Records that a rules file was read, not that a rule applies to a file. It can be true while
  // file_to_rules is empty, and the impact views receive it separately for that reason.
  out.has_rules = rules_data.has_value();
  // The state is optional here. When it is absent or unusable, state_data keeps its default, and
  // the users of the cache test for that before they look for facts.
  if (cache_view::Read state = door.yaml(paths::STATE_NAME); state.entry()) out.state_data = std::move(state.value);
  try {
    // Has to come before the rule index, which takes the finished element index as an input to
    // work out the rules that reach a file.
    out.file_to_elements = impact_index::build_file_to_elements(map_data);
  } catch (const impact_index::TypeError&) {
    corrupt();  // keys that are no file paths: the map cannot be used
  }
  if (rules_data && !rules_data->empty()) {
    try {
      out.file_to_rules = impact_index::build_file_to_rules(*rules_data, out.file_to_elements);
    } catch (const impact_index::TypeError&) {
      out.file_to_rules = {};  // unusable rules read as no rules for files
    }
  }
  return out;
}

namespace detail {

// Serves the verbose views, where the map adds evidence but is not required. No folder, no file,
// or a document that is not a mapping gives nothing without a word; unreadable bytes or broken
// YAML also print a warning. The caller goes on in either case.
std::optional<Dict> load_map_data(const std::optional<stdfs::path>& cache_dir) {
  if (!cache_dir) return std::nullopt;
  stdfs::path map_file = *cache_dir / paths::MAP_NAME;
  if (!path_exists(map_file)) return std::nullopt;
  Value doc;
  try {
    std::optional<std::string> raw = fs::try_read(map_file);
    // Thrown to reach the handler below, so that unreadable bytes and malformed YAML end in the
    // same warning.
    if (!raw || !text::valid_utf8(*raw)) throw yaml::Error("unreadable");
    doc = yaml::load(*raw);
  } catch (const std::exception&) {
    output::warning("Map cache is corrupt. Run [bold]murvel sync[/bold] to refresh.");
    return std::nullopt;
  }
  if (!doc.is_dict()) return std::nullopt;
  return doc.as_dict();
}

// Takes the first line that begins with the marker and strips the rest of it, so "# System:
// Billing " gives "Billing". A marker with nothing after it gives empty text and not none, which
// is why _show_overview also tests for empty.
std::optional<std::string> extract_system_name(const stdfs::path& cache_dir) {
  stdfs::path system_file = cache_dir / paths::SYSTEM_CONTEXT_NAME;
  std::optional<std::string> raw = fs::try_read(system_file);
  if (!raw || !text::valid_utf8(*raw)) return std::nullopt;
  constexpr std::string_view marker = "# System: ";
  for (const std::string& line : text::splitlines(*raw)) {
    if (text::starts_with(line, marker)) return text::strip(std::string_view(line).substr(marker.size()));
  }
  return std::nullopt;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// show

namespace {

constexpr const char* JSON_COMBINATION_ERROR =
    "--json requires -c/--category and is not combinable with -e, -v, or --system.";

// Reports a missing analysis or category inside the emitted contract instead of failing, so a tool
// gets a well-formed answer and exit code 0 and has to look at "available".
void show_category_json(const std::string& category) {
  stdfs::path repo_root = repository::get_repo_root();
  // Another project's cache reads as none; the fill fetches this one's.
  auto [data, cache_present] = cache_view::Door::open(repo_root).state_category(category, /*fetch=*/true);
  Dict values{{"category", Value(category)}};
  // Without a cache nothing is known about the category, so this case is tested first and has its
  // own reason. An unknown name in an existing cache falls to the next branch.
  if (!cache_present) {
    values.set("available", Value(false));
    values.set("reason", Value("no_analysis"));
  } else if (!data.is_dict() && !data.is_list()) {
    // Null, or a plain value that the contract cannot carry as a category.
    values.set("available", Value(false));
    values.set("reason", Value("unknown_category"));
  } else {
    values.set("available", Value(true));
    values.set("data", data);
  }
  wire_schema::emit(wire_schema::StateCategoryData(std::move(values)));
}

// The data model is counted by its "entities", since its own top-level keys would give a
// misleading number. With one entity the line ends in "(1 entity)", and a data model mapping
// without entities shows "(0 entities)". A plain value has nothing to count, so its key stands
// alone.
std::string count_line(const std::string& key, const Value& val) {
  std::size_t count = 0;
  std::string noun;
  if (val.is_dict() && key == section_names::DATA_MODEL) {
    const Value* entities = val.get("entities");
    if (entities && entities->is_dict()) count = entities->as_dict().size();
    else if (entities && entities->is_list()) count = entities->as_list().size();
    noun = count == 1 ? "entity" : "entities";
  } else if (val.is_dict() || val.is_list()) {
    count = val.is_dict() ? val.as_dict().size() : val.as_list().size();
    noun = count == 1 ? "entry" : "entries";
  } else {
    return "  [bold]" + esc(key) + "[/bold]";
  }
  return "  [bold]" + esc(key) + "[/bold] (" + std::to_string(count) + " " + noun + ")";
}

std::string meta_text(const Dict& meta, const char* key) {
  const Value* v = meta.get(key);
  return v ? v->to_text() : std::string("?");
}

// The body is read as markup, so text that comes from the cache has to be escaped before it is
// joined into it. An unescaped square bracket could otherwise be taken for a style tag.
void show_section(const std::string& title, const std::string& body) {
  output::section_display(title, body, {.color = "green", .is_markdown = false, .markup = true});
}

void _show_overview(const Dict& data, const std::optional<stdfs::path>& cache_dir) {
  std::vector<std::string> lines;
  Dict meta;
  // When the state has no metadata mapping, meta stays empty and the version, serial and commit
  // all show "?", so the overview still prints.
  if (const Value* m = data.get("metadata"); m && m->is_dict()) meta = m->as_dict();
  std::string commit = "?";
  // Shortens the commit id to its first 8 characters: "0123456789abcdef" is shown as "01234567". A
  // shorter id is kept whole.
  if (const Value* c = meta.get("commit_sha")) commit = text::slice(c->to_text(), 0, 8);
  lines.push_back("[bold]Version[/bold]: " + esc(meta_text(meta, "version")) +
                  "  [bold]Serial[/bold]: " + esc(meta_text(meta, "serial")) + "  [bold]Commit[/bold]: " + esc(commit));
  lines.emplace_back();
  for (const auto& [key, val] : data) {
    std::string k = key.to_text();
    // Metadata has already been shown in the first line, so it is not listed again as a category.
    if (k == "metadata") continue;
    lines.push_back(count_line(k, val));
  }
  if (cache_dir) {
    std::optional<std::string> system_name = detail::extract_system_name(*cache_dir);
    if (system_name && !system_name->empty()) {
      lines.emplace_back();
      lines.push_back("[dim]Part of system:[/dim] [bold]" + esc(*system_name) + "[/bold]");
      lines.push_back("[dim]Run [bold]murvel state show --system[/bold] for cross-project context.[/dim]");
    }
  }
  show_section("Project State", text::join(lines, "\n"));
}

// Tells three outcomes apart. A context that is absent or blank is normal for a project outside a
// system and exits 0 with a hint; one that exists but cannot be read is an error and exits 1;
// otherwise the text is rendered as Markdown.
int _show_system_context(const cache_view::Door& door) {
  cache_view::Read system = door.text(paths::SYSTEM_CONTEXT_NAME);
  if (system.none()) {
    output::info("No system context cached. This project may not be part of a system.");
    output::info("Run [bold]murvel sync[/bold] to fetch system context.");
    return 0;
  }
  // The damage test stands first so that as_str() is reached only for a value that was read as
  // text.
  if (system.damaged() || !text::valid_utf8(system.value.as_str())) {
    output::error("Failed to read system context cache.");
    return 1;
  }
  std::string content = system.value.as_str();
  if (text::strip(content).empty()) {
    output::info("System context cache is empty. Run [bold]murvel sync[/bold] to refresh.");
    return 0;
  }
  // The mappings are an addition, so a missing or blank file just leaves them out. They are
  // decoded leniently, unlike the context itself, so a stray byte here does not cost the user the
  // whole page.
  if (std::optional<std::string> mappings = door.bytes(door.cache_dir() / paths::SYSTEM_MAPPINGS_NAME)) {
    std::string mappings_text = text::strip(text::decode_lossy(*mappings));
    if (!mappings_text.empty()) {
      // Trimming the end of the context first gives exactly one blank line before the new heading.
      // The fence makes the renderer show the YAML as it is instead of reading it as Markdown.
      content = text::rstrip(content) + "\n\n## Cross-Project Mappings\n\n```yaml\n" + mappings_text + "\n```\n";
    }
  }
  output::markdown(content);
  return 0;
}

int _show_category(const Dict& data, const std::string& category, bool verbose,
                   const std::optional<stdfs::path>& cache_dir) {
  const Value* cat_data = data.get(category);
  // A category that is present but none has nothing to show and is treated like an unknown name.
  // The answer lists the other top-level keys so that the user can pick a valid one.
  if (!cat_data || cat_data->is_none()) {
    output::error("Unknown category: " + esc(category));
    std::vector<std::string> keys;
    for (const auto& [key, val] : data) {
      if (key.to_text() != "metadata") keys.push_back(key.to_text());
    }
    output::info("Available categories: " + esc(text::join(keys, ", ")));
    return 1;
  }
  // The map supplies file evidence, which the summary does not show, so it is read for the verbose
  // form alone.
  std::optional<Dict> map_data = verbose ? detail::load_map_data(cache_dir) : std::nullopt;
  // The formatter works on a whole state document. Handing it one that holds just the metadata and
  // the chosen category limits the output to that category, and an empty mapping stands in when
  // the state has no metadata.
  Dict subset;
  const Value* meta = data.get("metadata");
  subset.set("metadata", meta ? *meta : Value(Dict{}));
  subset.set(category, *cat_data);
  show_section("State: " + category, cache_views::format_declarative_state(Value(subset), map_data, !verbose));
  return 0;
}

void _append_map_evidence(std::vector<std::string>& lines, const Dict& map_data, const std::string& entry_path) {
  // Holds pointers to the values inside map_data, which avoids copying the file lists. The map
  // must not change while they are in use.
  std::vector<std::pair<std::string, const Value*>> matches;
  for (const auto& [key, value] : map_data) {
    std::string dot_path = key.to_text();
    if (dot_path == "metadata") continue;
    // Takes the entry itself and what lies below it. The added dot keeps out neighbours with a
    // longer name: "architecture.api" matches "architecture.api.auth" but not
    // "architecture.api-server".
    if (dot_path == entry_path || text::starts_with(dot_path, entry_path + ".")) matches.emplace_back(dot_path, &value);
  }
  lines.emplace_back();
  if (matches.empty()) {
    lines.push_back("[dim]No file evidence in map for this entry.[/dim]");
    return;
  }
  lines.push_back("[bold]evidence[/bold]");
  // Sorting by path puts the entry's own files first, because a prefix sorts before the longer
  // paths that begin with it. The loop below counts on this when it prints those files directly
  // under "evidence" without a heading.
  std::stable_sort(matches.begin(), matches.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, value] : matches) {
    if (key != entry_path) lines.push_back("  [bold]" + esc(key) + "[/bold]");
    // A matching key whose value is not a list keeps its heading but contributes no files.
    if (!value->is_list()) continue;
    for (const Value& item : value->as_list()) lines.push_back("    " + cache_views::format_file_entry(item));
  }
}

int _show_entry(const Dict& data, const std::string& entry_path, bool verbose,
                const std::optional<stdfs::path>& cache_dir) {
  // The resolved pointer leads into this document, so it has to live until the lines have been
  // built.
  Value doc(data);
  const Value* resolved = impact_index::resolve_dot_path(doc, entry_path);
  if (!resolved) {
    output::error("Entry not found: " + esc(entry_path));
    output::info("Use [bold]murvel state show[/bold] to see available top-level keys.");
    return 1;
  }
  std::vector<std::string> lines{"[bold]" + esc(entry_path) + "[/bold]", ""};
  // The value's kind decides the layout: a mapping is rendered with its nesting, a list as one
  // bullet per item, and a plain value as a single line.
  if (resolved->is_dict()) {
    cache_views::render_dict(lines, *resolved, 2);
  } else if (resolved->is_list()) {
    for (const Value& item : resolved->as_list()) lines.push_back("  \u2022 " + esc(item.to_text()));
  } else {
    lines.push_back("  " + esc(resolved->to_text()));
  }
  // Evidence is added when a non-empty map could be loaded. Without one the entry is still shown,
  // so -v does not turn a missing map into a failure.
  if (verbose) {
    std::optional<Dict> map_data = detail::load_map_data(cache_dir);
    if (map_data && !map_data->empty()) _append_map_evidence(lines, *map_data, entry_path);
  }
  show_section("Entry: " + entry_path, text::join(lines, "\n"));
  return 0;
}

// Dispatches in a fixed order: JSON, system context, then the state file with entry before
// category before overview. The options arrive through given_text, so an empty -c or -e acts as if
// it had not been given.
int show(cli::Context& ctx) {
  std::optional<std::string> category = given_text(ctx.args, "category");
  std::optional<std::string> entry = given_text(ctx.args, "entry");
  bool verbose = ctx.args.flag("verbose");
  bool system = ctx.args.flag("system");
  // Handled before the synced cache is required, because the JSON form reports a missing cache in
  // its answer and should not stop with the message meant for people.
  if (ctx.args.flag("as_json")) {
    if (!category || entry || verbose || system) throw cli::UsageError(JSON_COMBINATION_ERROR);
    show_category_json(*category);
    return 0;
  }
  cache_views::ProjectCache synced = cache_views::require_synced_cache();
  const stdfs::path& cache = synced.cache_dir;
  // A cache that holds another project's context reads as no cache.
  const cache_view::Door door(synced.repo_root, synced.config);
  const bool another_project = !door.ours();
  // Comes before the check for a state file, since the system context is a separate file and can
  // be shown for a project that has no state yet.
  if (system) {
    if (category || entry || verbose) {
      output::error("--system cannot be combined with -c, -e, or -v.");
      return 1;
    }
    return _show_system_context(door);
  }
  stdfs::path decl_state_file = cache / paths::STATE_NAME;
  // Another project's state is answered in the same way as no state, so its contents are not shown
  // under this project's name.
  if (another_project || !path_exists(decl_state_file)) {
    output::error("No project state found. Run [bold]murvel state bootstrap --help[/bold] to get started.");
    return 1;
  }
  Value doc;
  try {
    std::optional<std::string> raw = fs::try_read(decl_state_file);
    if (!raw || !text::valid_utf8(*raw)) throw yaml::Error("unreadable");
    doc = yaml::load(*raw);
  } catch (const std::exception&) {
    output::error("State cache is corrupt. Run [bold]murvel sync[/bold] to refresh.");
    return 1;
  }
  // Text that is valid YAML may still not be a state: an empty file, for instance, loads as none.
  // This is kept apart from the parse failure above because the message differs.
  if (!doc.is_dict()) {
    output::error("State cache is empty or corrupt. Run [bold]murvel sync[/bold] to refresh.");
    return 1;
  }
  const Dict& data = doc.as_dict();
  // When both -e and -c are given, the entry wins and the category is not looked at.
  if (entry) return _show_entry(data, *entry, verbose, cache);
  if (category) return _show_category(data, *category, verbose, cache);
  _show_overview(data, cache);
  return 0;
}

// ---------------------------------------------------------------------------
// lookup and context

struct FileLookup {
  stdfs::path repo_root;
  MapCache cache;
  // The normalized form of the argument and the key into both indexes. Later comparisons with
  // paths from the map must use this and not the text the user typed.
  std::string path;
  std::vector<std::string> matches;  // sorted
};

// Shared by lookup and context. It does not return when the map is missing or corrupt, so its
// callers have just two cases to handle: a file with elements and a file without.
FileLookup look_up_file(const std::string& filepath) {
  FileLookup out;
  out.repo_root = repository::get_repo_root();
  out.cache = load_map_or_exit(out.repo_root);
  out.path = worktree_list::normalize_filepath(filepath, out.repo_root);
  out.matches = impact_index::lookup_elements(out.path, out.cache.file_to_elements);
  // Gives the same order on each run, which matters to hooks and scripts that read the output.
  std::sort(out.matches.begin(), out.matches.end());
  return out;
}

int lookup(cli::Context& ctx) {
  FileLookup found = look_up_file(ctx.args.str("filepath"));
  // An untracked file is an ordinary answer and exits 0, so a hook that runs after an edit does
  // not fail on a new file.
  if (found.matches.empty()) {
    cli::echo(found.path + ": not tracked in map");
    return 0;
  }
  // Prints the bare dot-paths through cli::echo, without markup or headings, so that a program can
  // take one element from each line.
  if (ctx.args.str("fmt", "brief") == "brief") {
    for (const std::string& dot_path : found.matches) cli::echo(dot_path);
    return 0;
  }
  // The indexes built earlier keep the link from file to element but not the methods and roles, so
  // the map is read once more. If this read gives nothing, an empty mapping stands in and the
  // element names are still printed.
  Dict map_data = impact_index::load_yaml_safe(paths::resolve(found.repo_root, paths::MAP_NAME)).value_or(Dict{});
  output::Console console = output::make_console();
  for (const std::string& dot_path : found.matches) {
    console.print("[cyan]" + std::string(output::SPARK) + "[/cyan] [bold]" +
                  esc(impact_index::get_element_display_name(dot_path)) + "[/bold] [dim](" + esc(dot_path) + ")[/dim]");
    const Value* items = map_data.get(dot_path);
    if (!items || !items->is_list()) continue;
    for (const Value& item : items->as_list()) {
      if (!item.is_dict()) continue;
      const Value* file = item.get("file");
      // An element can list many files, and just the records for the requested one are of
      // interest. If the file appears in several records, the details of each are printed.
      if (!file || !file->is_str() || file->as_str() != found.path) continue;
      const Value* methods = item.get("methods");
      if (methods && methods->truthy()) {
        std::vector<std::string> names;
        // The methods may be a list or a single value. Both end up as one comma-separated line.
        if (methods->is_list()) {
          for (const Value& m : methods->as_list()) names.push_back(m.to_text());
        } else {
          names.push_back(methods->to_text());
        }
        console.print("  methods: " + esc(text::join(names, ", ")));
      }
      const Value* role = item.get("role");
      if (role && role->truthy()) console.print("  role: " + esc(role->to_text()));
    }
  }
  return 0;
}

int context(cli::Context& ctx) {
  FileLookup found = look_up_file(ctx.args.str("filepath"));
  output::Console console = output::make_console();
  if (found.matches.empty()) {
    console.print("[dim]" + esc(found.path) + ": not tracked in map[/dim]");
    return 0;
  }
  console.print("[bold]" + esc(found.path) + "[/bold]");
  console.print();
  console.print("[bold]Elements:[/bold]");
  const Value& state = found.cache.state_data;
  // A missing state does not end the command. The elements are still listed, and the rules after
  // them, since those come from other files; just the facts are left out.
  bool has_state = state.is_dict() && !state.as_dict().empty();
  for (const std::string& dot_path : found.matches) {
    console.print("  [cyan]" + std::string(output::SPARK) + "[/cyan] [bold]" +
                  esc(impact_index::get_element_display_name(dot_path)) + "[/bold] [dim](" + esc(dot_path) + ")[/dim]");
    if (!has_state) continue;
    const Value* record = impact_index::resolve_dot_path(state, dot_path);
    if (!record || !record->is_dict()) continue;
    const Value* facts = record->get("facts");
    if (!facts) continue;
    // Facts come in two shapes. A list prints its values, a mapping prints "key: value" lines, and
    // another kind of value prints nothing.
    if (facts->is_list()) {
      for (const Value& fact : facts->as_list()) console.print("    [dim]" + esc(fact.to_text()) + "[/dim]");
    } else if (facts->is_dict()) {
      for (const auto& [key, value] : facts->as_dict()) {
        console.print("    [dim]" + esc(key.to_text()) + ": " + esc(value.to_text()) + "[/dim]");
      }
    }
  }
  // The index stores numbers instead of records, and rule(id) turns a number back into its record.
  // A file without rules gives a null pointer or an empty list, and the heading is then left out
  // as well.
  const auto* ids = found.cache.file_to_rules.find(found.path);
  if (ids && !ids->empty()) {
    std::vector<impact_index::RuleRecord> rules;
    // Copied into a separate list so that sorting for display leaves the index in its own order.
    for (std::uint32_t id : *ids) rules.push_back(found.cache.file_to_rules.rule(id));
    std::stable_sort(rules.begin(), rules.end(),
                     [](const impact_index::RuleRecord& a, const impact_index::RuleRecord& b) {
                       // Compared in text form, because a slug is a general value and need not be
                       // a string.
                       return a.slug.to_text() < b.slug.to_text();
                     });
    console.print();
    console.print("[bold]Rules:[/bold]");
    for (const auto& rule : rules) {
      console.print("  [yellow]" + esc(text::upper(rule.type)) + ":[/yellow] " + esc(rule.label));
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// diff

constexpr const char* STATE_PATHS[] = {".murvelstate", ".murvel/cache/state.yaml"};

// The committed state text at `ref`, or none.
std::optional<std::string> committed_state(const std::string& ref) {
  // Tries the two locations in their listed order and takes the first that gives text, so a commit
  // that holds both is read from .murvelstate. An empty file counts as not found and moves on to
  // the next location.
  for (const char* path : STATE_PATHS) {
    process::Result r;
    try {
      process::Options options;
      options.timeout = git_run::TIME_LIMIT;
      // The --end-of-options argument makes git read what follows as a revision even if it starts
      // with a dash. The "ref:path" form prints the file as it was in that commit, without
      // touching the working tree.
      r = process::run({"git", "show", "--end-of-options", ref + ":" + path}, options);
    } catch (const process::StartError&) {
      // A git that cannot be started would fail for the second location too, so this ends the
      // command instead of trying on.
      throw cli::UserError("git is not available");
    }
    // A ref that does not exist and a file that is absent at that ref both give a non-zero exit.
    // The two are not told apart, and diff reports either as no state found at the ref.
    if (r.exit_code != 0) continue;
    std::string out = text::decode_lossy(r.out);
    if (!out.empty()) return out;
  }
  return std::nullopt;
}

// Gives a clear argument error that names the option at fault, before git is started. An empty ref
// is let through here.
void refuse_option_like(const std::string& ref, const char* option) {
  if (!ref.empty() && ref[0] == '-') {
    throw cli::BadParameter("a git ref cannot begin with '-': " + ref, std::string("'") + option + "'");
  }
}

int diff(cli::Context& ctx) {
  std::string from_ref = ctx.args.str("from_ref", "HEAD~1");
  std::string to_ref = ctx.args.str("to_ref", "HEAD");
  refuse_option_like(from_ref, "--from");
  refuse_option_like(to_ref, "--to");
  // Both texts are fetched before either is checked, and the checks then run from old to new. With
  // neither side present, the message names the --from ref.
  std::optional<std::string> old_text = committed_state(from_ref);
  std::optional<std::string> new_text = committed_state(to_ref);
  if (!old_text) {
    output::error("No .murvelstate found at ref '" + esc(from_ref) + "'");
    return 1;
  }
  if (!new_text) {
    output::error("No .murvelstate found at ref '" + esc(to_ref) + "'");
    return 1;
  }
  // Catches the YAML error here so that the message can name the ref it belongs to. None means
  // that the error has already been printed and the caller just returns.
  auto parse = [](const std::string& text, const std::string& ref) -> std::optional<Value> {
    try {
      return yaml::load(text);
    } catch (const yaml::Error& e) {
      output::error("Invalid state at ref '" + esc(ref) + "': not valid YAML: " + esc(e.what()));
      return std::nullopt;
    }
  };
  std::optional<Value> old_state = parse(*old_text, from_ref);
  if (!old_state) return 1;
  std::optional<Value> new_state = parse(*new_text, to_ref);
  if (!new_state) return 1;
  // Pairs pointers instead of values, so the states are not copied for the check. A text that
  // holds nothing but comments parses as none and stops here, before the comparison, which is thus
  // given mappings on both sides.
  for (const auto& [value, ref] : {std::pair{&*old_state, &from_ref}, std::pair{&*new_state, &to_ref}}) {
    if (!value->is_dict()) {
      output::error("Invalid state at ref '" + esc(*ref) + "': expected YAML mapping, got " + value->type_name());
      return 1;
    }
  }
  Value result = state_diff::compute_state_diff(*old_state, *new_state);
  // A result that is not truthy means the states match. It gets a sentence for people in either
  // format and exit code 0.
  if (!result.truthy()) {
    output::info("No differences found.");
    return 0;
  }
  if (ctx.args.str("fmt", "yaml") == "json") {
    cli::echo(wire_schema::json_answer(result, json::Style::Indented));
  } else {
    cli::echo(yaml::dump(result));
  }
  return 0;
}

// ---------------------------------------------------------------------------
// impact

// Merges directory-proximity suggestions into the touched elements.
impact_index::Impact with_suggestions(impact_index::Impact impact, const impact_index::ElementIndex& file_to_elements) {
  // Takes the impact by value and returns the extended copy. Files that the map does not know are
  // assigned to elements by their folder, so a new file beside mapped ones still shows up under a
  // likely element.
  impact_index::Suggestions s = impact_index::suggest_elements_for_unmapped(impact.unmapped_files, file_to_elements);
  for (const auto& [dot_path, files] : s.suggested) {
    // A linear search, because the elements are kept as a list of pairs in display order. Existing
    // elements keep their places and newly suggested ones go to the end.
    auto it = std::find_if(impact.affected_elements.begin(), impact.affected_elements.end(),
                           [&key = dot_path](const auto& e) { return e.first == key; });
    if (it == impact.affected_elements.end()) {
      impact.affected_elements.emplace_back(dot_path, std::vector<std::string>{});
      // Adding an element can move the whole list in memory, so the position is taken afresh
      // afterwards instead of reusing the old iterator.
      it = std::prev(impact.affected_elements.end());
    }
    // The set removes duplicates and sorts: files {b, a} joined with suggestions {b, c} become a,
    // b, c.
    std::set<std::string> merged(it->second.begin(), it->second.end());
    merged.insert(files.begin(), files.end());
    it->second.assign(merged.begin(), merged.end());
  }
  // What is left are files for which no element could even be suggested. The test in impact_plan
  // for a plan from another project relies on this shorter list.
  impact.unmapped_files.assign(s.remaining.begin(), s.remaining.end());
  return impact;
}

// Keeps the order of the affected elements, which the fact filter receives as its list of
// candidates.
std::vector<std::string> element_keys(const impact_index::Impact& impact) {
  std::vector<std::string> keys;
  for (const auto& [dot_path, files] : impact.affected_elements) keys.push_back(dot_path);
  return keys;
}

// Whether a touched element holds a list of facts in the state: when none
// does, no fact can be relevant and the diff text need not be asked of git
// (the whole diff of a large change costs far more than the rest of the view).
bool any_facts(const std::vector<std::string>& dot_paths, const Value& state_data) {
  if (!state_data.truthy()) return false;
  for (const std::string& dot_path : dot_paths) {
    const Value* entry = impact_index::resolve_dot_path(state_data, dot_path);
    if (!entry || !entry->is_dict()) continue;
    const Value* facts = entry->as_dict().get("facts");
    // One non-empty list is enough, so the search stops at the first. Facts held in a mapping do
    // not count here, although the context command prints them.
    if (facts && facts->is_list() && !facts->as_list().empty()) return true;
  }
  return false;
}

// Works without load_map_or_exit, so that a missing map becomes part of the answer instead of
// ending the command with a message.
int impact_json(const stdfs::path& repo_root, bool staged) {
  std::vector<std::string> files;
  if (staged) {
    for (const auto& [path, status] : worktree_list::get_staged_files_with_status(repo_root)) files.push_back(path);
  } else {
    files = worktree_list::get_uncommitted_files(repo_root);
  }
  impact_index::Impact result = impact_index::impact_for_files(repo_root, files);
  // Another project's map reads as none.
  if (files.empty()) {
    // With no changed files, whether a map exists is asked of the cache directly. If that fails,
    // has_map keeps the value it already had and the answer is still emitted.
    try {
      cache_view::CacheData cache = cache_view::load_cache(repo_root, false);
      result.has_map = cache.map_data.truthy();
    } catch (const std::exception&) {
    }
  }
  wire_schema::emit(wire_schema::ImpactData.validate(Value(result.to_dict())));
  return 0;
}

int impact_plan(const std::string& plan_file, const MapCache& cache, bool brief) {
  std::string plan_name = stdfs::path(plan_file).filename().string();
  std::optional<std::string> raw;
  std::error_code ec;
  // A folder passes the earlier existence test, so it is ruled out here. The text then stays none
  // and the user gets the same message as for an unreadable file.
  if (!stdfs::is_directory(plan_file, ec)) raw = fs::try_read(plan_file);
  if (!raw || !text::valid_utf8(*raw)) {
    output::error("Cannot read plan file: " + esc(plan_file));
    return 1;
  }
  const std::string& content = *raw;
  std::vector<std::string> file_paths = impact_index::extract_file_paths_from_plan(content);
  output::Console console = output::make_console();
  // A plan that names no files is a valid plan, so this exits 0 with a note.
  if (file_paths.empty()) {
    output::command_header("state impact", &console);
    console.print("  [dim]plan: " + esc(plan_name) + "[/dim]");
    console.print();
    console.print("  [dim]No file paths found in plan.[/dim]");
    return 0;
  }
  impact_index::Impact impact =
      with_suggestions(impact_index::analyze_plan_impact(file_paths, cache.file_to_elements, cache.file_to_rules),
                       cache.file_to_elements);
  // Tested after the suggestions were merged. When paths were found but not one reached an
  // element, even by its folder, the plan probably belongs to another repository, and a list of
  // unmapped files would be of little use.
  if (impact.affected_elements.empty() && !impact.unmapped_files.empty()) {
    console.print();
    output::command_header("state impact", &console);
    console.print("  [dim]plan: " + esc(plan_name) + "[/dim]");
    console.print();
    console.print("  [yellow]\u26a0[/yellow] No extracted paths match this project's map");
    console.print("  [dim]This plan may be for a different project.[/dim]");
    console.print();
    return 0;
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> facts;
  // Facts are chosen by comparing the words of the plan with the facts of the touched elements.
  // The brief view hides them, so the work is skipped.
  if (!brief)
    facts =
        impact_index::filter_facts_by_tokens(impact_index::tokenize(content), element_keys(impact), cache.state_data);
  cache_views::ImpactView view;
  view.header = "murvel state impact";
  view.footer_suffix = "plan: " + plan_name;
  view.verbose = !brief;
  // The view holds a pointer to the local list, which therefore has to outlive the render call.
  // Null tells the renderer that no facts were gathered.
  view.relevant_facts = brief ? nullptr : &facts;
  cache_views::render_impact(console, cache_view::impact_rows(impact), cache.has_rules, view);
  return 0;
}

int impact_worktree(const stdfs::path& repo_root, const MapCache& cache, bool staged, bool brief) {
  // The status map does two jobs: its paths are the files to analyze, and the whole map goes to
  // the view so that the files can be shown with their status.
  worktree_list::StatusMap file_statuses = staged ? worktree_list::get_staged_files_with_status(repo_root)
                                                  : worktree_list::get_uncommitted_files_with_status(repo_root);
  std::vector<std::string> files;
  for (const auto& [path, status] : file_statuses) files.push_back(path);
  output::Console console = output::make_console();
  if (files.empty()) {
    output::command_header("state impact", &console);
    console.print(staged ? "  [dim]No staged changes.[/dim]" : "  [dim]No uncommitted changes.[/dim]");
    return 0;
  }
  impact_index::Impact impact = with_suggestions(
      impact_index::analyze_plan_impact(files, cache.file_to_elements, cache.file_to_rules), cache.file_to_elements);
  std::vector<std::pair<std::string, std::vector<std::string>>> facts;
  // Keeps apart two cases that both leave the list empty: no diff was examined, or one was
  // examined and no fact matched. In the second the view still gets the empty list and not null.
  bool have_facts = false;
  if (!brief && any_facts(element_keys(impact), cache.state_data)) {
    // The same choice between staged and uncommitted changes as for the file list above, so the
    // facts are matched against the changes being shown.
    std::optional<std::string> diff_text =
        staged ? worktree_list::get_staged_diff(repo_root) : worktree_list::get_uncommitted_diff(repo_root);
    if (diff_text && !diff_text->empty()) {
      facts = impact_index::filter_facts_by_tokens(impact_index::tokenize(*diff_text), element_keys(impact),
                                                   cache.state_data);
      have_facts = true;
    }
  }
  cache_views::ImpactView view;
  view.header = staged ? "murvel state impact \u2014 touchpoints of staged changes"
                       : "murvel state impact \u2014 touchpoints of uncommitted changes";
  view.verbose = !brief;
  view.relevant_facts = have_facts ? &facts : nullptr;
  view.file_statuses = &file_statuses;
  view.attest_hint = true;
  cache_views::render_impact(console, cache_view::impact_rows(impact), cache.has_rules, view);
  return 0;
}

// Settles the mode first, then loads the cache, then runs one of three views: plan file, live
// watcher or working tree. The option conflicts checked before the load are reported even in a
// repository without a map.
int impact(cli::Context& ctx) {
  std::optional<std::string> plan_file = given_text(ctx.args, "plan_file");
  if (plan_file && !path_exists(*plan_file)) {
    throw cli::BadParameter("Path '" + *plan_file + "' does not exist.", "'--file' / '-f'");
  }
  bool plan = ctx.args.flag("plan"), staged = ctx.args.flag("staged"), live = ctx.args.flag("live");
  // Here verbose is passed to the live watcher alone. The plan and working-tree views show facts
  // unless --brief is given, so -v changes nothing for them.
  bool seed_diff = ctx.args.flag("seed_diff"), brief = ctx.args.flag("brief"), verbose = ctx.args.flag("verbose");
  bool as_json = ctx.args.flag("as_json");
  // The same default as on the option itself; the two have to be changed together.
  std::int64_t debounce = ctx.args.integer("debounce").value_or(500);
  if (brief && verbose) throw cli::UsageError("Cannot use --brief with --verbose.");
  if (staged && (plan_file || plan || live))
    throw cli::UsageError("Cannot combine --staged with --file, --plan, or --live.");
  stdfs::path repo_root = repository::get_repo_root();
  // Answered before the cache is loaded, because load_map_or_exit would print an error and leave
  // the tool without its JSON.
  if (as_json) {
    if (plan_file || plan || live) {
      throw cli::UsageError("--json emits working-tree impact; not combinable with --file/--plan/--live.");
    }
    return impact_json(repo_root, staged);
  }
  if (plan) {
    if (plan_file) throw cli::UsageError("Cannot use --plan with --file.");
    // From here on --plan is just a --file whose path was found automatically, so the plan branch
    // below, with its check against --live, covers both.
    plan_file = resolve_latest_plan(repo_root);
  }
  MapCache cache = load_map_or_exit(repo_root);
  if (plan_file) {
    if (live) throw cli::UsageError("Cannot use --live with --file.");
    return impact_plan(*plan_file, cache, brief);
  }
  if (live) {
    // The cache stays in this frame until the watcher returns. The map is loaded once before it
    // starts.
    commands::monitor::run_live_watcher(repo_root, cache.file_to_elements, cache.file_to_rules, cache.state_data,
                                        cache.has_rules, seed_diff, debounce, verbose);
    return 0;
  }
  return impact_worktree(repo_root, cache, staged, brief);
}

// ---------------------------------------------------------------------------
// bootstrap

// The state cache files as they were before a run: bytes of each file that
// existed, none for each that did not.
using Snapshot = std::vector<std::pair<stdfs::path, std::optional<std::string>>>;

// Also records the files that do not exist, so that restore can remove what a failed run created.
// The contents are held in memory and need no backup files beside the cache.
Snapshot back_up(const stdfs::path& cache_dir) {
  Snapshot out;
  for (std::string_view name : STATE_FILES) {
    stdfs::path p = cache_dir / name;
    std::error_code ec;
    if (!stdfs::exists(p, ec)) {
      out.emplace_back(p, std::nullopt);
      continue;
    }
    // A file that exists but cannot be read must not be deleted on restore.
    out.emplace_back(p, fs::read(p));
  }
  return out;
}

// Puts back exactly the files of `snapshot`: their bytes where they existed,
// no file where none did. Returns whether anything existed before.
bool restore(const Snapshot& snapshot) {
  bool any = false;
  for (const auto& [path, bytes] : snapshot) {
    std::error_code ec;
    if (bytes) {
      any = true;
      fs::WriteOptions o;
      // The run may have changed the cache folder itself, so writing a file back also makes the
      // folder if it is gone.
      o.make_parents = true;
      fs::write_atomic(path, *bytes, o);
    } else {
      fs::remove(path, ec);
    }
  }
  return any;
}

// Checks the project and the key, stops at an existing state unless told to refresh, and then
// wraps the long analysis in a backup. The local record of the run is written after success alone,
// so a failed attempt does not raise the serial.
int bootstrap(cli::Context& ctx) {
  bool refresh = ctx.args.flag("refresh");
  stdfs::path repo_root = repository::get_repo_root();
  Dict config = repository::load_local_config_for_write(repo_root);
  const Value* project_id = config.get("project_id");
  if (!project_id || !project_id->truthy()) {
    output::error("No project_id in " + paths::config_yaml({}).string() +
                  ". Run [bold]murvel setup project[/bold] first.");
    return 1;
  }
  repository::ApiContext api = repository::resolve_api_context(repo_root);
  if (!api.api_key || api.api_key->empty()) {
    output::error("No API key configured. Set MURVEL_API_KEY or add api_key to config.");
    return 1;
  }
  stdfs::path cache_dir = paths::platform_dir(repo_root);
  stdfs::path state_file = paths::resolve(repo_root, paths::STATE_NAME);
  // Another project's cached state is no state of this one.
  if (cache_view::Door(repo_root, config).ours() && path_exists(state_file) && !refresh) {
    output::warning("State already exists. Use [bold]--refresh[/bold] to re-analyze.");
    output::info("Current state:");
    // Listing the categories is a courtesy. If the file cannot be read or parsed, the list is left
    // out and the command still ends with 0.
    try {
      std::optional<std::string> raw = fs::try_read(state_file);
      if (raw && text::valid_utf8(*raw)) {
        Value doc = yaml::load(*raw);
        if (doc.is_dict()) {
          std::vector<std::string> keys;
          for (const auto& [key, val] : doc.as_dict()) {
            if (key.to_text() != "metadata") keys.push_back(key.to_text());
          }
          output::info("  Categories: " + esc(text::join(keys, ", ")));
        }
      }
    } catch (const std::exception&) {
    }
    return 0;
  }
  // Taken outside the try block, so a failure to read the old files ends the command before the
  // analysis has changed anything.
  Snapshot before = back_up(cache_dir);
  bool success = false;
  try {
    success = ws_client::run_bootstrap(*project_id, *api.api_key, api.api_url, repo_root, refresh);
  } catch (const cli::Interrupted&) {
    output::error("Bootstrap cancelled.");
    if (restore(before)) output::info("Restored previous state files.");
    // 130 is the shell convention for a program stopped by Ctrl-C: 128 plus 2, the number of
    // SIGINT.
    throw cli::Exit{130};
  } catch (...) {
    // Catches everything else, whatever its type, because the old files have to be put back before
    // the command ends. The returned flag picks the wording, so the message speaks of a restored
    // state just when there was one.
    bool had = restore(before);
    output::error(had ? "Bootstrap failed. Previous state has been restored."
                      : "Bootstrap failed. Check the errors above and try again.");
    throw cli::Exit{1};
  }
  // The analysis can also report failure by its result without throwing. The recovery is the same,
  // but it ends with a normal return.
  if (!success) {
    bool had = restore(before);
    output::error(had ? "Bootstrap failed. Previous state has been restored."
                      : "Bootstrap failed. Check the errors above and try again.");
    return 1;
  }
  // Read again: the bootstrap takes a while, and what others wrote meanwhile stays.
  repository::update_local_config(repo_root, [](Dict& latest) {
    // Starts at 0, so a record that is missing, not an integer or too large for 64 bits gives
    // serial 1 after this run. A stored serial of 4 becomes 5.
    std::int64_t serial = 0;
    if (const Value* record = latest.get("state_bootstrap"); record && record->is_dict()) {
      const Value* s = record->get("serial");
      if (s && s->is_int() && !s->as_int().is_big()) serial = s->as_i64();
    }
    latest.set("state_bootstrap", Value(Dict{{"method", Value("websocket")},
                                             {"completed_at", Value(clock::utc_iso_now())},
                                             {"serial", Value(static_cast<long long>(serial + 1))}}));
    return true;
  });
  output::info("State saved locally and synced to murvel servers.");
  output::info("Run [bold]murvel state show[/bold] to review the generated state.");
  output::info("Run [bold]murvel sync[/bold] on other machines to pull this state.");
  return 0;
}

// ---------------------------------------------------------------------------
// Help texts

std::string group_help() {
  const std::pair<const char*, const char*> examples[] = {
      {"murvel state show", "List top-level keys"},
      {"murvel state show -c architecture", "Architecture summary"},
      {"murvel state show -c architecture -v", "Full details + evidence"},
      {"murvel state show -e architecture.api-server", "Drill into a single entry"},
      {"murvel state show --system", "Cross-project system context"},
      {"murvel state impact", "Impact of uncommitted changes"},
      {"murvel state impact --file plan.md", "Impact of a plan file"},
      {"murvel state impact --live", "Live file watcher"},
      {"murvel state lookup -f <path>", "File \u2192 elements (for hooks)"},
      {"murvel state context -f <path>", "File \u2192 elements + facts + rules"},
  };
  std::string out = "Navigate project state.\n\n\b\nExamples:";
  // The column has to be wider than the longest command. "murvel state show -e
  // architecture.api-server" has 44 characters, so 48 leaves four spaces before the comment.
  for (const auto& [cmd, comment] : examples) out += "\n    " + pad(cmd, 48) + "# " + comment;
  return out;
}

std::string impact_help() {
  const std::pair<const char*, const char*> modes[] = {
      {"murvel state impact", "Uncommitted changes (default)"},
      {"murvel state impact --staged", "Staged changes only"},
      {"murvel state impact --file plan.md", "Analyze a specific plan file"},
      {"murvel state impact --plan", "Analyze latest ~/.claude/plans/ file"},
      {"murvel state impact --live", "Live file watcher"},
      {"murvel state impact --live --diff", "Live watcher, seeded with uncommitted"},
      {"murvel state impact --live -v", "Live watcher with element facts"},
  };
  std::string out = "Show how changes affect project architecture.\n\n\b\nModes:";
  // The longest mode, "murvel state impact --file plan.md", has 34 characters, so this width keeps
  // at least three spaces before its description.
  for (const auto& [cmd, what] : modes) out += "\n      " + pad(cmd, 37) + what;
  out +=
      "\n\n\b\nMaps changed files to architecture elements and rules using the\n"
      "murvelmap cache. Requires 'murvel sync' to have been run.";
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Plans

namespace {

std::string resolve_latest_plan(const std::optional<stdfs::path>& repo_root) {
  std::vector<stdfs::path> candidates;
  // Adds the Markdown files directly inside a folder, without going into subfolders. A folder that
  // does not exist or cannot be opened adds nothing, because the plan locations are all optional.
  auto add_entries = [&](const stdfs::path& dir) {
    std::error_code ec;
    if (!stdfs::is_directory(dir, ec)) return;
    for (const auto& entry : stdfs::directory_iterator(dir, ec)) {
      std::string name = entry.path().filename().string();
      if (name.size() >= 3 && text::ends_with(name, ".md")) candidates.push_back(entry.path());
    }
  };
  const char* home_env = std::getenv("HOME");
  // Without HOME the search goes on from the filesystem root, so the function needs no separate
  // error for that case.
  stdfs::path home = home_env ? stdfs::path(home_env) : stdfs::path("/");
  stdfs::path local_plans;
  if (repo_root) {
    local_plans = *repo_root / ".claude" / "plans";
    add_entries(local_plans);
    std::string root_text = repo_root->string();
    // Builds the folder name from the repository path: the leading slashes are dropped, the
    // remaining ones become dashes and one dash goes in front. "/home/me/app" gives
    // "-home-me-app", and the root folder "/" gives just "-".
    std::size_t start = root_text.find_first_not_of('/');
    std::string encoded =
        "-" + (start == std::string::npos ? std::string() : text::replace_all(root_text.substr(start), "/", "-"));
    add_entries(home / ".claude" / "projects" / encoded / "plans");
  }
  stdfs::path global_plans_dir = home / ".claude" / "plans";
  // The global folder is a fallback and not part of the pool. One plan that belongs to the project
  // is preferred even when a newer one lies in the global folder.
  if (candidates.empty()) add_entries(global_plans_dir);
  if (candidates.empty()) {
    throw cli::UsageError("No plan files found. Checked:\n  " + (repo_root ? local_plans.string() : "(no repo)") +
                          "\n  " + global_plans_dir.string());
  }
  auto safe_mtime = [](const stdfs::path& p) -> double {
    std::error_code ec;
    auto t = stdfs::last_write_time(p, ec);
    if (ec) return 0.0;
    return std::chrono::duration<double>(t.time_since_epoch()).count();
  };
  // The list is known not to be empty here, since the empty case has thrown, so the first
  // candidate can be read as the starting point.
  std::size_t best = 0;
  double best_time = safe_mtime(candidates[0]);
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    double t = safe_mtime(candidates[i]);
    // The strict comparison keeps the earlier candidate on a tie, and the repository's own plans
    // were added before those from the home folder.
    if (t > best_time) {
      best = i;
      best_time = t;
    }
  }
  return candidates[best].string();
}

}  // namespace

// Ties the options to the handlers by name: the last name in an option's list is the key the
// handler asks for. The flag --file is stored as "plan_file" for impact but as "filepath" for
// lookup and context, so a renamed key has to be changed in the handler too.
cli::Command build_state_group() {
  cli::Command g = cli::group("state", group_help());
  g.add(cli::command("show",
                     "Display project state from the local cache.\n\n\b\n"
                     "With no flags, lists top-level keys and entry counts.\n"
                     "Use -c to show a category summary (slugs, types, descriptions).\n"
                     "Use -e for dot-notation navigation (e.g. -e architecture lists keys,\n"
                     "-e architecture.api-server drills into a single entry).\n"
                     "Add -v to show full details including facts, relationships, and file evidence.\n"
                     "Use --system to show cross-project system context.")
            .option(cli::Option({"--category", "-c", "category"})
                        .help("Show a specific top-level category (e.g. architecture, tech_stack)"))
            .option(cli::Option({"--entry", "-e", "entry"})
                        .help("Dot-notation path into the state tree (e.g. architecture.api-server)"))
            .option(cli::Option({"--verbose", "-v", "verbose"})
                        .flag()
                        .help("Show full details (facts, relationships, evidence)"))
            .option(cli::Option({"--system", "-s", "system"}).flag().help("Show cross-project system context"))
            .option(cli::Option({"--json", "as_json"})
                        .flag()
                        .help("Emit the versioned state-category contract for -c (for tooling)."))
            .run(show));
  // The handler repeats "brief" as its own fallback, so a change of the default format has to be
  // made in both places.
  g.add(
      cli::command("lookup",
                   "Look up which architecture elements a file belongs to.\n\n\b\n"
                   "Brief format (default) outputs one dot-path per line \u2014 ideal for\n"
                   "PostToolUse hooks that need machine-readable output.\n"
                   "Full format shows element names, methods, and roles.\n\n\b\n"
                   "Hook example (Claude Code PostToolUse for Write/Edit):\n"
                   "  murvel state lookup -f \"$FILE_PATH\"")
          .option(cli::Option({"--file", "-f", "filepath"}).required().help("File path to look up."))
          .option(cli::Option({"--format", "fmt"}).choices({"brief", "full"}).default_("brief").help("Output format."))
          .run(lookup));
  g.add(cli::command("context",
                     "Show full architecture context for a file.\n\n\b\n"
                     "Displays elements, applicable rules, and facts from the architecture\n"
                     "state. Designed for PreToolUse hooks that want to provide context\n"
                     "before an agent edits a file.\n\n\b\n"
                     "Hook example (Claude Code PreToolUse for Write/Edit):\n"
                     "  murvel state context -f \"$FILE_PATH\"")
            .option(cli::Option({"--file", "-f", "filepath"}).required().help("File path to look up."))
            .run(context));
  // The two refs and the format have the same defaults here and in diff(), and the help text names
  // the refs once more.
  g.add(cli::command("diff",
                     "Show diff between two .murvelstate versions.\n\n\b\n"
                     "Examples:\n"
                     "  murvel state diff                         # HEAD~1 vs HEAD\n"
                     "  murvel state diff --from main --to HEAD   # branch comparison\n"
                     "  murvel state diff --format json           # JSON output")
            .option(cli::Option({"--from", "from_ref"})
                        .default_("HEAD~1")
                        .help("Git ref for the old state (default: HEAD~1)"))
            .option(cli::Option({"--to", "to_ref"}).default_("HEAD").help("Git ref for the new state (default: HEAD)"))
            .option(cli::Option({"--format", "fmt"}).choices({"yaml", "json"}).default_("yaml").help("Output format"))
            .run(diff));
  g.add(
      cli::command("bootstrap",
                   "Generate project state by analyzing the local codebase.\n\n\b\n"
                   "An agent explores your codebase via tool calls proxied over WebSocket.\n"
                   "No local LLM key needed \u2014 you see every file accessed in real time.\n\n\b\n"
                   "Connect the repository's GitHub hosting to your project on the murvel\n"
                   "website to regenerate state automatically on every merged pull request.\n\n\b\n"
                   "Examples:\n"
                   "  murvel state bootstrap              # First-time state generation\n"
                   "  murvel state bootstrap --refresh    # Re-analyze to update existing state")
          .option(
              cli::Option({"--refresh", "refresh"}).flag().help("Re-run bootstrap on existing state to update/enrich."))
          .run(bootstrap));
  // Declares the options without their conflicts. Which of them may be combined is decided in
  // impact(), so a new mode also needs its checks there.
  g.add(cli::command("impact", impact_help())
            .option(cli::Option({"--file", "-f", "plan_file"})
                        .path()
                        .help("Analyze a plan/spec file instead of uncommitted changes."))
            .option(cli::Option({"--plan", "plan"}).flag().help("Analyze the latest plan from ~/.claude/plans/."))
            .option(cli::Option({"--staged", "staged"})
                        .flag()
                        .help("Analyze only staged changes (git diff --staged) instead of the full working tree."))
            .option(cli::Option({"--live", "live"}).flag().help("Live file watcher mode (updates as files change)."))
            .option(cli::Option({"--diff", "seed_diff"}).flag().help("Pre-load uncommitted changes (use with --live)."))
            .option(cli::Option({"--brief", "brief"}).flag().help("Hide element facts (show only element names)."))
            .option(cli::Option({"--verbose", "-v", "verbose"})
                        .flag()
                        .help("Show relevant facts per element (also works with --live)."))
            .option(cli::Option({"--debounce", "debounce"})
                        .integer()
                        .default_("500")
                        .hidden()
                        .help("Debounce interval in milliseconds for --live mode."))
            .option(cli::Option({"--json", "as_json"})
                        .flag()
                        .help("Emit the versioned working-tree impact contract (for tooling)."))
            .run(impact));
  return g;
}

}  // namespace murvel::commands::state
