/*
 * Lists and prints Markdown docs from the personal directory and the repository's guidance
 * directories, or emits one canonical project doc. Files become records with a `contextType` of
 * "doc:" plus the file stem, a content text and a metadata mapping. Those records are merged by
 * `contextType`, then searched by name or shown as a list. The project option takes a separate
 * path that skips the merge and asks the cache for the doc, fetching it if needed.
 */
#include "murvel/commands/docs.hpp"

#include <algorithm>

#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/display/output.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/services/cache_view.hpp"
#include "murvel/services/context_cache.hpp"
#include "murvel/services/wire_schema.hpp"

namespace murvel::commands::docs {

namespace stdfs = std::filesystem;

namespace {

// Doc records of the *.md files directly in `dir`, in path order.
List read_doc_dir(const stdfs::path& dir) {
  List out;
  // With the error code overload, a missing directory gives an empty list instead of an exception.
  std::error_code ec;
  if (!stdfs::is_directory(dir, ec)) return out;
  std::vector<stdfs::path> files;
  for (const auto& e : stdfs::directory_iterator(dir, ec)) {
    // The scan does not enter subdirectories, and a directory whose own name ends in .md is left
    // out.
    if (e.path().extension() == ".md" && !e.is_directory(ec)) files.push_back(e.path());
  }
  // Directory iteration has no fixed order; sorting keeps the list stable between runs.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::string raw = fs::read(f);
    // One badly encoded file fails the whole command, and the message names its path.
    if (!text::valid_utf8(raw)) throw std::runtime_error("doc file is not valid UTF-8: " + f.string());
    auto [front, body] = detail::parse_doc_md(raw);
    const std::string stem = f.stem().string();
    Dict meta;
    // The front matter may give a display name; without one the stem is used. The slug in
    // `contextType` comes from the stem either way, so guide.md is "doc:guide" whatever its name
    // field says.
    meta.set("name", front.get("name") ? *front.get("name") : Value(stem));
    meta.set("description", front.get("description") ? *front.get("description") : Value(""));
    Dict rec;
    rec.set("contextType", "doc:" + stem);
    rec.set("content", body);
    rec.set("metadata", std::move(meta));
    out.push_back(Value(std::move(rec)));
  }
  return out;
}

std::string context_type(const Value& rec) {
  const Value* t = rec.get("contextType");
  return t ? t->to_text() : "";
}

// Returns a copy, and an empty mapping for missing or non-mapping metadata. Callers must keep the
// result alive while they hold pointers into it.
Value metadata_of(const Value& rec) {
  const Value* m = rec.get("metadata");
  return m && m->truthy() && m->is_dict() ? *m : Value(Dict{});
}

// Each doc is tested by slug and then by display name before moving to the next, so an earlier doc
// with a matching name wins over a later one with a matching slug. The result points into `docs`,
// or is null when nothing matches.
const Value* find_doc_by_slug(const List& docs, const std::string& name) {
  for (const Value& d : docs) {
    if (context_type(d) == "doc:" + name) return &d;
    const Value meta = metadata_of(d);  // kept: `n` points into it
    const Value* n = meta.get("name");
    if (n && n->is_str() && n->as_str() == name) return &d;
  }
  return nullptr;
}

void print_items(const List& items) {
  Dict out;
  out.set("items", Value(items));
  cli::echo(wire_schema::json_answer(Value(std::move(out)), json::Style::Spaced));
}

void display_docs_list(const List& docs) {
  std::vector<std::string> lines;
  for (const Value& d : docs) {
    Value meta = metadata_of(d);
    const Value* ct = d.get("contextType");
    std::string type = ct ? ct->to_text() : "?";
    // A type without the "doc:" prefix is shown whole; "doc:guide" is shown as "guide".
    std::string slug = text::starts_with(type, "doc:") ? type.substr(4) : type;
    const Value* n = meta.get("name");
    std::string name = n ? n->to_text() : slug;
    // Names, slugs and descriptions are escaped because the section is rendered with markup on,
    // where brackets in a title could be read as tags.
    std::string line = "  [bold]" + output::escape(name) + "[/bold] [dim](" + output::escape(slug) + ")[/dim]";
    const Value* desc = meta.get("description");
    if (desc && desc->truthy()) line += "  [dim]\u2014 " + output::escape(desc->to_text()) + "[/dim]";
    lines.push_back(line);
  }
  output::SectionOptions o;
  o.is_markdown = false;
  o.markup = true;
  output::section_display("Docs", text::join(lines, "\n"), o);
}

// Reports a missing doc as a normal answer with available=false and a reason, so the client gets a
// contract line in either case.
void show_canonical_doc_json(const std::string& name) {
  auto unavailable = [&](const char* reason) {
    wire_schema::emit(wire_schema::CanonicalDocData(Dict{{"available", false}, {"name", name}, {"reason", reason}}));
  };
  std::optional<stdfs::path> root = repository::find_repo_root();
  if (!root) return unavailable("no_project");
  // A name that is not a slug never names a cached file; another project's
  // cache reads as none (the fill fetches this project's docs).
  auto [content, updated_at] = cache_view::Door::open(*root).canonical_doc(name, /*fetch=*/true);
  // The local configuration decides the reason: with a project id the doc is "not_found", without
  // one there is "no_project" to look in.
  if (!content) {
    Dict cfg = repository::load_local_config(*root);
    const Value* pid = cfg.get("project_id");
    return unavailable(pid && pid->truthy() ? "not_found" : "no_project");
  }
  wire_schema::emit(wire_schema::CanonicalDocData(Dict{{"available", true},
                                                       {"name", name},
                                                       {"content", *content},
                                                       {"updated_at", updated_at ? Value(*updated_at) : Value()}}));
}

int show(cli::Context& ctx) {
  const std::string name = ctx.args.str("name");
  const bool as_json = ctx.args.flag("as_json");
  // Both requirements are checked before any lookup, the missing name first.
  if (ctx.args.flag("project_scope")) {
    if (name.empty()) throw cli::UsageError("--project requires NAME.");
    if (!as_json) throw cli::UsageError("--project currently requires --json.");
    show_canonical_doc_json(name);
    return 0;
  }
  List personal = read_doc_dir(paths::user_docs_dir());
  // This list shares its name with the `repository` namespace. The call below still compiles
  // because lookup of a name before `::` ignores variables.
  List repository;
  // The synced docs of another project than the configured one are none.
  if (auto root = repository::find_repo_root(); root && cache_view::Door::open(*root).ours()) {
    Value cached = detail::read_synced_docs(*root);
    if (cached.is_list()) repository = cached.as_list();
  }
  List docs = merge_docs(personal, repository);
  if (!name.empty()) {
    // Points into `docs`, so the list must not change until the doc has been printed.
    const Value* doc = find_doc_by_slug(docs, name);
    if (!doc) {
      output::error("Doc not found: " + output::escape(name));
      output::info("Run [bold]murvel docs show[/bold] to list available docs.");
      return 1;
    }
    if (as_json) {
      print_items(List{*doc});
    } else {
      const Value* c = doc->get("content");
      cli::echo(c ? c->to_text() : "");
    }
    return 0;
  }
  // JSON output comes before the empty check, so an empty result still prints an object with an
  // empty `items` list.
  if (as_json) {
    print_items(docs);
  } else if (docs.empty()) {
    output::info("No docs found.");
  } else {
    display_docs_list(docs);
  }
  return 0;
}

}  // namespace

namespace detail {

// Splits off YAML front matter: "---\nname: Guide\n---\nText\n" gives {name: Guide} and "Text". If
// there is no closing marker, the YAML fails to parse or it is not a mapping, the whole text is
// returned unchanged with empty metadata, so the doc still appears under its stem.
std::pair<Dict, std::string> parse_doc_md(const std::string& text) {
  if (!text::starts_with(text, "---")) return {Dict{}, text};
  // The search starts at 3 to pass the opening marker. In the example above it finds 16, so the
  // YAML is the 13 characters from 3 and the body starts at 19.
  std::size_t second = text.find("---", 3);
  if (second == std::string::npos) return {Dict{}, text};
  try {
    Value front = yaml::load(text.substr(3, second - 3));
    Dict meta;
    // Empty front matter is accepted: the metadata stays empty, but the markers are still removed
    // from the body.
    if (front.truthy()) {
      if (!front.is_dict()) return {Dict{}, text};  // front matter must be a mapping
      meta = front.as_dict();
    }
    return {meta, text::strip(text.substr(second + 3))};
  } catch (const std::exception&) {
    return {Dict{}, text};
  }
}

Value read_synced_docs(const stdfs::path& repo_root) {
  // The project's docs are the more specific: on a shared slug they win.
  List docs = merge_docs(read_doc_dir(paths::guidance_scope_dir(repo_root, "system")),
                         read_doc_dir(paths::guidance_scope_dir(repo_root, "project")));
  // Returns null instead of an empty list; `show` tests for a list before using the result.
  if (docs.empty()) return Value();
  return Value(std::move(docs));
}

}  // namespace detail

// Personal [a, b] with repository [b2, c], where b2 shares b's type, gives [a, b2, c]. The search
// covers records already appended, so a type repeated within `repository` keeps its last record.
List merge_docs(const List& personal, const List& repository) {
  List out = personal;
  for (const Value& r : repository) {
    auto same =
        std::find_if(out.begin(), out.end(), [&](const Value& p) { return context_type(p) == context_type(r); });
    if (same != out.end()) *same = r;
    else out.push_back(r);
  }
  return out;
}

// The name is optional: `show` takes an empty one as a request for the list, except with the
// project option, where it is a usage error.
cli::Command build_docs_group() {
  cli::Command g = cli::group("docs",
                              "View unstructured docs (reference content synced from the platform).\n\n"
                              "\b\nExamples:\n"
                              "  murvel docs show           # List all docs\n"
                              "  murvel docs show <name>    # Print one doc's content to stdout\n"
                              "  murvel docs show --json    # Machine-readable list");
  g.add(
      cli::command("show", "List all docs, or print one doc's content by NAME (slug).")
          .argument(cli::Argument("name").optional())
          .option(cli::Option({"--json", "as_json"}).flag().help("Machine-readable JSON ({items}) for agents/piping."))
          .option(
              cli::Option({"--project", "project_scope"})
                  .flag()
                  .help(
                      "Look up NAME as a project-scoped canonical document (architecture, data_trace, "
                      "data_model_catalog, "
                      "api_catalog, technical_glossary) instead of a personal/guidance doc. Requires NAME and --json."))
          .run(show));
  return g;
}

}  // namespace murvel::commands::docs
