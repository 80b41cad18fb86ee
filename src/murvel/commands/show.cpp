/*
 * Builds the `show` command group, whose subcommands print project context for the current
 * repository. `rules` and `arch` print a configured local docs path if there is one, then need a
 * linked project, and only then read the cache; `state` and `map` begin at the link check. Cache
 * reads go through read_cached, and the YAML ones are driven by a CacheView that pairs a file with
 * its messages and formatter. An unlinked project is answered with a hint and exit code 0, while a
 * linked project with no cache file gives 1.
 */
#include "murvel/commands/show.hpp"

#include <system_error>

#include "murvel/core/cli_errors.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/display/cache_views.hpp"
#include "murvel/display/output.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/hooks/scripts.hpp"
#include "murvel/services/cache_view.hpp"

namespace murvel::commands::show {

namespace {

namespace stdfs = std::filesystem;

const char* LINK_HINT = "Run [bold]murvel setup project <pid>[/bold] to link a project, then [bold]murvel sync[/bold].";

// A project_id that is present but not truthy counts as unlinked, just like an absent key.
bool linked(const Dict& config) {
  const Value* pid = config.get("project_id");
  return pid && pid->truthy();
}

// A cache file of the configured project through the cache door: none says
// `missing` (exit 1); a damaged file is named, with what is wrong with it; a
// refused link keeps its own message.
std::optional<cache_view::Read> read_cached(const cache_views::ProjectCache& cache, std::string_view name, bool yaml,
                                            const char* missing) {
  const cache_view::Door door(cache.repo_root, cache.config);
  // The staleness result goes to check_cache before the file is read, so whatever it reports comes
  // ahead of the content.
  cache_views::check_cache(cache.cache_dir, door.stale());
  cache_view::Read read = yaml ? door.yaml(name) : door.text(name);
  if (read.damaged()) read.raise();
  if (read.none()) {
    output::error(missing);
    return std::nullopt;
  }
  return read;
}

// One heading per category with its entries, names escaped.
std::string format_sections(const Value& data, const char* empty_text) {
  // Data that is not a mapping, such as a list or a scalar at the top of the file, gives
  // empty_text instead of an error.
  if (!data.is_dict()) return empty_text;
  std::vector<std::string> lines;
  for (const auto& [key, value] : data.as_dict()) {
    // YAML keys need not be strings, so the type is tested before as_str. A file holding only
    // `metadata` adds no lines and ends as empty_text.
    if (key.is_str() && key.as_str() == "metadata") continue;
    // A mapping contributes its keys, a list its elements, and a scalar itself. So `a: {x: 1, y:
    // 2}` shows a count of 2 with bullets x and y, `a: z` a count of 1, and a null value just the
    // heading with (0).
    std::vector<std::string> names;
    if (value.is_dict()) {
      for (const auto& [k, v] : value.as_dict()) names.push_back(k.to_text());
    } else if (value.is_list()) {
      // A list element that is a mapping with a `name` is shown by that name; any other element is
      // shown as its full text.
      for (const Value& v : value.as_list())
        names.push_back(v.is_dict() && v.get("name") ? v.get("name")->to_text() : v.to_text());
    } else if (!value.is_none()) {
      names.push_back(value.to_text());
    }
    // show_yaml_view prints this with markup on, so brackets in cached text must be escaped while
    // the tags added here stay live.
    lines.push_back("[bold]" + output::escape(key.to_text()) + "[/bold] [dim](" + std::to_string(names.size()) +
                    ")[/dim]");
    for (const auto& n : names) lines.push_back("  \u2022 " + output::escape(n));
  }
  // empty_text appears only when there is no heading at all; a category with zero entries still
  // counts as content.
  return lines.empty() ? std::string(empty_text) : text::join(lines, "\n");
}

// What differs between the YAML views. A null colour leaves the default of SectionOptions in
// place, and `format` gets the parsed root of the file.
struct CacheView {
  std::string_view file;
  const char* missing;
  const char* title;
  const char* colour;
  std::string (*format)(const Value&);
};

// Returns the exit code. When read_cached gives nothing it has already printed the `missing` text,
// so this adds no message of its own.
int show_yaml_view(const cache_views::ProjectCache& cache, const CacheView& view) {
  std::optional<cache_view::Read> read = read_cached(cache, view.file, /*yaml=*/true, view.missing);
  if (!read) return 1;
  output::SectionOptions o;
  if (view.colour) o.color = view.colour;
  // The formatter returns finished display markup, so Markdown rendering is off and markup is on.
  o.is_markdown = false;
  o.markup = true;
  output::section_display(view.title, view.format(read->value), o);
  return 0;
}

// The order of checks matters: a local rules path wins even when a project is linked, and the
// cache is read only once a link is known to exist.
int rules(cli::Context&) {
  cache_views::ProjectCache cache = cache_views::load_project_cache();
  if (auto local = cache_views::get_local_path(cache.config, "local_rules_path")) {
    cache_views::print_local_docs(*local);
    return 0;
  }
  if (!linked(cache.config)) {
    cache_views::no_docs_configured("rules", "local_rules_path");
    return 0;
  }
  return show_yaml_view(cache, {paths::RULES_NAME, "No rules cached. Run [bold]murvel sync[/bold].", "Project Rules",
                                nullptr, &cache_views::format_declarative_rules});
}

// Follows the same order as rules(), but reads plain text instead of YAML and so does not go
// through show_yaml_view.
int arch(cli::Context&) {
  cache_views::ProjectCache cache = cache_views::load_project_cache();
  if (auto local = cache_views::get_local_path(cache.config, "local_arch_path")) {
    cache_views::print_local_docs(*local);
    return 0;
  }
  if (!linked(cache.config)) {
    cache_views::no_docs_configured("architecture", "local_arch_path");
    return 0;
  }
  std::optional<cache_view::Read> read = read_cached(cache, paths::ARCHITECTURE_NAME, /*yaml=*/false,
                                                     "No architecture cached. Run [bold]murvel sync[/bold].");
  if (!read) return 1;
  // This refers into `read`, which has to stay alive until the section has been printed.
  const std::string& content = read->value.as_str();
  output::SectionOptions o;
  o.color = "blue";
  // Markdown rendering depends on the first character after leading whitespace: "\n# Title" is
  // rendered, while "Title\n# Part" is shown as plain text.
  o.is_markdown = text::starts_with(text::lstrip(content), "#");
  output::section_display("Architecture Overview", content, o);
  return 0;
}

// Serves both `state` (true) and `map` (false). Neither has a local docs path, so without a linked
// project there is nothing to print but the hint.
int state_or_map(bool state) {
  cache_views::ProjectCache cache = cache_views::load_project_cache();
  if (!linked(cache.config)) {
    output::info(state ? "No remote project linked. State requires a synced remote project."
                       : "No remote project linked. Map requires a synced remote project.");
    output::info(LINK_HINT);
    return 0;
  }
  if (state)
    return show_yaml_view(
        cache,
        {paths::STATE_NAME, "No project state found. Run [bold]murvel state bootstrap --help[/bold] to get started.",
         "Project State", "green", &format_state});
  return show_yaml_view(
      cache, {paths::MAP_NAME, "No map cached. Run [bold]murvel sync[/bold].", "Code Map", "cyan", &format_map});
}

}  // namespace

// These two sit outside the unnamed namespace because the header exports them; state_or_map passes
// their addresses as formatters.
std::string format_state(const Value& state) { return format_sections(state, "No state defined."); }
std::string format_map(const Value& map) { return format_sections(map, "No map entries."); }

cli::Command build_show_group() {
  cli::Command g = cli::group("show",
                              "Show cached project context.\n\n"
                              "Deprecated: use `murvel state show` and `murvel rules show` instead.\n\n"
                              "\b\nExamples:\n"
                              "  murvel show rules          # Display project rules\n"
                              "  murvel show arch           # Display architecture overview\n"
                              "  murvel show state          # Dump full cached state as JSON\n"
                              "  murvel show map            # Display code map (.murvelmap)\n"
                              "  murvel show example        # Print attestation template");
  g.add(cli::command("rules", "Display project rules from the local cache.").run(rules));
  g.add(cli::command("arch", "Display architecture overview from the local cache.").run(arch));
  // The handler reads nothing from its context, so -v is accepted but the output is the same with
  // it.
  g.add(cli::command("state",
                     "Display project state from the local cache.\n\n"
                     "Deprecated: use `murvel state show` instead.\n\n"
                     "Shows a concise view from .murvelstate (declarative state).")
            .option(
                cli::Option({"-v", "--verbose"}).flag().hidden().help("Deprecated. Use murvel state show -v instead."))
            .run([](cli::Context&) {
              cli::echo("Note: 'murvel show state' is deprecated. Use 'murvel state show' instead.", true);
              return state_or_map(true);
            }));
  g.add(cli::command("example", "Print the example attestation template to stdout.").run([](cli::Context&) {
    // With markup off, square brackets in the template are printed as written instead of being
    // taken for style tags.
    output::PrintOptions plain;
    plain.markup = false;
    output::console().print(scripts::example_attestation_for(repository::find_repo_root()), plain);
    return 0;
  }));
  g.add(cli::command("map", "Display code evidence map from the local cache.").run([](cli::Context&) {
    return state_or_map(false);
  }));
  return g;
}

}  // namespace murvel::commands::show
