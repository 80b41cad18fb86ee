/*
 * Builds the `spec` command group and does its two kinds of work: scaffolding a change folder from
 * the text templates, and showing domain specs. The scaffold checks the slug and the target folder
 * before it writes, and asks get_affected_elements for a list from the cached state to put into
 * the design. The show path checks the domain, finds the repository root and splits four ways, by
 * whether a domain was given and whether JSON was asked for. The human views fetch through
 * http_client and exit 1 on a missing key, project or spec, while the JSON views read through the
 * cache door and report what is unavailable inside the emitted contract, with exit code 0.
 */
#include "murvel/commands/spec.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include "murvel/commands/spec_templates.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/display/output.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/protocol/http_client.hpp"
#include "murvel/services/cache_view.hpp"
#include "murvel/services/change_folders.hpp"
#include "murvel/services/context_cache.hpp"
#include "murvel/services/wire_schema.hpp"

namespace murvel::commands::spec {

namespace {

constexpr const char* kSpecHelp =
    "Manage behavioral specifications.\n"
    "\n"
    "\b\n"
    "Examples:\n"
    "    murvel spec new add-payments       # Scaffold a change spec\n"
    "    murvel spec show                   # Index of domain specs from platform\n"
    "    murvel spec show auth              # One domain spec in full";

constexpr const char* kNewHelp =
    "Scaffold a new change spec for a feature.\n"
    "\n"
    "Creates .murvel/changes/<feature_slug>/ with proposal.md, design.md,\n"
    "tasks.md, and a deltas/ directory for delta specs.";

constexpr const char* kNoKey = "No API key found \u2014 run murvel setup or set MURVEL_API_KEY";
constexpr const char* kNoProject = "No project linked \u2014 run murvel setup project <pid>";
// Measured with text::length. Three dots are added after the cut, so a shortened description comes
// out at 83, not 80.
constexpr std::size_t kDescriptionMax = 80;

std::string esc(std::string_view text) { return output::escape(text); }

// The path as shown to the user: relative to the repository root.
std::string shown_path(const stdfs::path& path, const stdfs::path& root) {
  // Works on the text of the paths without touching the disk, so spec_new can name a folder that
  // does not exist yet. With root /r, the folder /r/.murvel/changes/auth is shown as
  // ".murvel/changes/auth".
  return path.lexically_relative(root).generic_string();
}

// Parent creation is switched off, so the target folder has to exist already. That is why spec_new
// makes both the change folder and its deltas folder before the first call.
void write_file(const stdfs::path& path, std::string_view content) {
  fs::WriteOptions o;
  o.make_parents = false;
  fs::write_atomic(path, content, o);
}

// Replaces one placeholder wherever it occurs and leaves the rest of the text alone. A placeholder
// spelled differently from the one in the template would stay in the written file as it is.
std::string fill(std::string_view text, std::string_view placeholder, std::string_view value) {
  return text::replace_all(text, placeholder, value);
}

// Refuses first and writes afterwards: a bad slug, an existing change folder or a linked parent
// ends the call before a folder or file of the scaffold is made.
int spec_new(const std::string& slug) {
  // The slug becomes a folder name and also a file name under deltas, so it is checked before a
  // path is built from it.
  if (!repository::is_change_spec_slug(slug)) {
    throw cli::UsageError("FEATURE_SLUG must use lowercase letters, digits, hyphens, or underscores");
  }
  const stdfs::path root = repository::get_repo_root();
  const stdfs::path change_dir = paths::change_dir(root, slug);
  const stdfs::path deltas = paths::change_deltas_dir(root, slug);
  const std::string shown = shown_path(change_dir, root);
  // An existing change may already hold edited files, and the writes below would replace them with
  // fresh templates.
  if (fs::present(change_dir)) {
    output::error("Change spec already exists: " + esc(shown));
    return 1;
  }
  // Proposals are written inside the repository only: a linked .murvel or
  // changes folder could lead anywhere.
  if (auto linked = change_folders::linked_directory(root, paths::changes_dir(root))) {
    output::error("Refusing to write through a symbolic link: " + esc(shown_path(*linked, root)));
    return 1;
  }
  // Empty text means no usable cached state. It selects the design template without the elements
  // section and drops the closing note, so the scaffold works in a repository that has not been
  // synced.
  const std::string affected = detail::get_affected_elements(root);

  fs::create_directories(change_dir);
  fs::create_directories(deltas);
  write_file(paths::change_proposal(root, slug), commands::spec_templates::PROPOSAL_TEMPLATE);
  write_file(paths::change_design(root, slug),
             affected.empty() ? std::string(commands::spec_templates::DESIGN_TEMPLATE_NO_CONTEXT)
                              : fill(commands::spec_templates::DESIGN_TEMPLATE, "{affected_elements}", affected));
  write_file(paths::change_tasks(root, slug), commands::spec_templates::TASKS_TEMPLATE);
  // The key is the file's base name: "data_model" becomes deltas/data_model.md. A new primitive
  // type therefore needs an entry in the table and no change here.
  for (const auto& [key, text] : commands::spec_templates::TECHNICAL_DELTA_TEMPLATES) {
    write_file(deltas / (std::string(key) + ".md"), text);
  }
  write_file(deltas / (slug + ".md"), fill(commands::spec_templates::CAPABILITY_DELTA_TEMPLATE, "{domain}", slug));

  output::Console& console = output::console();
  output::success("Created change spec: " + esc(shown));
  console.print("  [dim]proposal.md \u2014 what and why[/dim]");
  console.print("  [dim]design.md \u2014 architectural approach[/dim]");
  console.print("  [dim]tasks.md \u2014 implementation checklist[/dim]");
  console.print("  [dim]deltas/<primitive-type>.md \u2014 declared intent per primitive type[/dim]");
  console.print("  [dim]deltas/" + esc(slug) + ".md \u2014 capabilities for this domain[/dim]");
  console.print();
  console.print("  [dim]Tip: delete deltas/<file>.md for primitive types this change doesn't touch. Rename " +
                esc(slug) + ".md or add more <domain>.md files for capability domains beyond '" + esc(slug) +
                "'.[/dim]");
  if (!affected.empty()) {
    console.print();
    output::info("Architectural context injected into design.md from cached state");
  }
  return 0;
}

// --- spec views -------------------------------------------------------------------

struct Credentials {
  // Built by credentials() after both checks have passed, so a caller that holds one has a
  // non-empty key and a truthy project id.
  std::string key, url;
  Value project_id;
};

// The key and linked project the human views need, or the message (exit 1).
std::optional<Credentials> credentials(const stdfs::path& root) {
  // The key is tested before the project. With both missing, the user sees the message about the
  // key and meets the one about the project on the next run.
  repository::ApiContext api = repository::resolve_api_context(root);
  if (!api.api_key || api.api_key->empty()) {
    output::error(kNoKey);
    return std::nullopt;
  }
  const Dict config = repository::load_local_config(root);
  // A missing entry reads as none and so counts as no linked project. The returned Credentials
  // holds its own copy of the id, since config ends with this function.
  const Value& project_id = config.get_or_none("project_id");
  if (!project_id.truthy()) {
    output::error(kNoProject);
    return std::nullopt;
  }
  return Credentials{*api.api_key, api.api_url, project_id};
}

// The fallback covers a missing field alone. A field that is present but none still goes through
// to_text().
std::string plain(const Value* v, std::string_view absent) { return v ? v->to_text() : std::string(absent); }

int show_index_human(const stdfs::path& root) {
  auto creds = credentials(root);
  if (!creds) return 1;
  List specs;
  try {
    Value result = http_client::fetch_specs_list(creds->key, creds->url, creds->project_id);
    // A missing or none "specs" counts as an empty index, which is a normal answer with exit code
    // 0. Another kind of value is thrown from inside the try, so the handler below reports it in
    // the same way as a failed request.
    const Value* list = result.get("specs");
    if (list && list->is_list()) specs = list->as_list();
    else if (list && !list->is_none()) throw http_client::ResponseError("the spec index is not a list");
  } catch (const std::exception& e) {
    output::error("Failed to fetch specs: " + esc(e.what()));
    return 1;
  }
  if (specs.empty()) {
    output::info("No domain specs found. Run an analysis to generate initial specs.");
    return 0;
  }
  output::Console& console = output::console();
  console.print();
  console.print("  [bold]Domain Specs[/bold]  [dim](" + std::to_string(specs.size()) + " domains)[/dim]");
  console.print();
  for (const Value& entry : specs) {
    console.print("    [cyan]" + esc(plain(entry.get("domain"), "unknown")) + "[/cyan]  [dim]" +
                  esc(plain(entry.get("updated_at"), "")) + "[/dim]");
  }
  console.print();
  console.print("  [dim]murvel spec show <domain> to view full spec[/dim]");
  return 0;
}

// Reads the configuration again on each call. The JSON views use it to choose a reason once they
// have found nothing to show.
bool project_linked(const stdfs::path& root) {
  const Dict config = repository::load_local_config(root);
  return config.get_or_none("project_id").truthy();
}

// Exits 0 with or without specs, so the consumer has to read "available". An empty list gives
// "not_synced" when a project is linked and "no_project" when none is.
int list_specs_json(const stdfs::path& root) {
  // Another project's cache reads as none; the fill fetches this one's.
  List entries = cache_view::Door::open(root).specs(/*fetch=*/true);
  if (!entries.empty()) {
    List summaries;
    for (const Value& e : entries) summaries.push_back(wire_schema::SpecSummary.validate(e).to_value());
    wire_schema::emit(wire_schema::SpecListData(Dict{{"available", true}, {"specs", std::move(summaries)}}));
  } else {
    wire_schema::emit(wire_schema::SpecListData(
        Dict{{"available", false}, {"reason", project_linked(root) ? "not_synced" : "no_project"}}));
  }
  return 0;
}

int show_spec_human(const stdfs::path& root, const std::string& domain) {
  auto creds = credentials(root);
  if (!creds) return 1;
  Value content;
  try {
    Value result = http_client::fetch_spec_content(creds->key, creds->url, creds->project_id, domain);
    // A missing "content" field leaves the value none. The truthy test after the try then treats
    // missing, none and empty content alike, as no spec for this domain.
    if (const Value* c = result.get("content")) content = *c;
  } catch (const std::exception& e) {
    output::error("Failed to fetch spec: " + esc(e.what()));
    return 1;
  }
  if (!content.truthy()) {
    output::error("No spec found for domain: " + esc(domain));
    return 1;
  }
  output::console().print();
  // The spec is the service's text: shown as it is, never read as markup.
  output::PrintOptions raw;
  raw.markup = false;
  output::console().print(content.to_text(), raw);
  return 0;
}

int show_spec_json(const stdfs::path& root, const std::string& domain) {
  context_cache::CachedSpec cached = cache_view::Door::open(root).spec(domain, /*fetch=*/true);
  if (cached.content) {
    // The "updated_at" key is present in a successful answer even when the cache holds no time for
    // the spec; its value is then none.
    wire_schema::emit(
        wire_schema::SpecShowData(Dict{{"available", true},
                                       {"domain", domain},
                                       {"content", *cached.content},
                                       {"updated_at", cached.updated_at ? Value(*cached.updated_at) : Value()}}));
    return 0;
  }
  std::string reason;
  // The causes are tested from the outside in. Without a project nothing can be looked up; with a
  // project but no key the fetch could not be made, so "not_synced"; with both, the spec is
  // reported as "not_found".
  if (!project_linked(root)) {
    reason = "no_project";
  } else {
    repository::ApiContext api = repository::resolve_api_context(root);
    reason = api.api_key && !api.api_key->empty() ? "not_found" : "not_synced";
  }
  wire_schema::emit(wire_schema::SpecShowData(Dict{{"available", false}, {"domain", domain}, {"reason", reason}}));
  return 0;
}

int spec_show(const std::optional<std::string>& domain, bool as_json) {
  // Raised as an argument error before the output form is chosen, so a bad domain gives no JSON
  // answer even with --json.
  if (domain && !is_domain_segment(*domain)) {
    throw cli::BadParameter("DOMAIN must be a single name, without '/', '\\' or '..'");
  }
  const stdfs::path root = repository::get_repo_root();
  if (!domain) return as_json ? list_specs_json(root) : show_index_human(root);
  return as_json ? show_spec_json(root, *domain) : show_spec_human(root, *domain);
}

// --- affected elements --------------------------------------------------------------

// The element line's text of a value: text as it is, others in their plain form.
std::string as_text(const Value& v) { return v.to_text(); }

}  // namespace

// Since ".." is refused wherever it stands, "a..b" fails although it has no separator, while
// "v1.2" passes. A NUL character is refused as well.
bool is_domain_segment(std::string_view domain) {
  return !domain.empty() && domain != "." && domain.find("..") == std::string_view::npos &&
         domain.find_first_of("/\\") == std::string_view::npos && domain.find('\0') == std::string_view::npos;
}

namespace detail {

std::string get_affected_elements(const stdfs::path& repo_root) {
  // The synced state of the cache; another project's gives no context.
  const stdfs::path state_file = paths::resolve(repo_root, paths::STATE_NAME);
  // Ownership is asked before the file is opened. Like the other early exits in this function, it
  // gives empty text instead of an error, because the list is an optional extra in the design.
  if (!cache_view::Door::open(repo_root).ours() || !fs::present(state_file)) return {};
  try {
    std::optional<std::string> bytes = fs::try_read(state_file);
    if (!bytes || !text::valid_utf8(*bytes)) return {};
    Value doc = yaml::load(*bytes);
    if (!doc.is_dict() || doc.as_dict().empty()) return {};
    const Value& arch = doc.as_dict().get_or_none("architecture");
    if (!arch.truthy() || !arch.is_dict()) return {};
    // The heading ends in a newline and the join adds another, which leaves the blank line
    // Markdown wants before a list. It also takes the first slot, so a size of 1 further down
    // means that no element was added.
    std::vector<std::string> lines{"The following architecture elements may be affected:\n"};
    for (const auto& [key, element] : arch.as_dict()) {
      // An element that is not a mapping is passed over and the others are still listed, unlike a
      // description of the wrong kind, which gives up the whole list.
      if (!element.is_dict()) continue;
      const Dict& e = element.as_dict();
      const Value* type = e.get("type");
      const Value* description = e.get("description");
      std::string desc;
      if (description) {
        // A description that is no text cannot be measured: no context at all.
        if (!description->is_str()) return {};
        desc = description->as_str();
      }
      // A description of 100 characters becomes its first 80 followed by "...", while one of
      // exactly 80 is kept whole.
      if (text::length(desc) > kDescriptionMax) desc = text::slice(desc, 0, kDescriptionMax) + "...";
      lines.push_back("- **" + as_text(key) + "** (" + (type ? as_text(*type) : std::string("unknown")) + "): " + desc);
    }
    if (lines.size() == 1) return {};
    return text::join(lines, "\n");
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace detail

cli::Command build_spec_group() {
  cli::Command group = cli::group("spec", kSpecHelp);
  group.add(cli::command("new", kNewHelp).argument(cli::Argument("feature_slug")).run([](cli::Context& ctx) {
    return spec_new(ctx.args.str("feature_slug"));
  }));
  group.add(
      cli::command("show", "Show domain specs \u2014 an index, or one DOMAIN in full.")
          .argument(cli::Argument("domain").optional())
          .option(cli::Option({"--json", "as_json"}).flag().help("Emit the versioned spec contract (for tooling)."))
          .run([](cli::Context& ctx) { return spec_show(ctx.args.value("domain"), ctx.args.flag("as_json")); }));
  // Passes no domain, so this name can reach the two index views but not a single spec.
  group.add(cli::command("list",
                         "Deprecated alias for `murvel spec show`. Kept hidden for the desktop app, which pins the "
                         "JSON form of this name.")
                .option(cli::Option({"--json", "as_json"}).flag())
                .hidden()
                .run([](cli::Context& ctx) { return spec_show(std::nullopt, ctx.args.flag("as_json")); }));
  return group;
}

}  // namespace murvel::commands::spec
