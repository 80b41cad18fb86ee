/*
 * Implements the `skills` command group. `show` gathers skill records from the personal context,
 * the repository cache or the HTTP service, filters them, turns them into public records and
 * prints a list, one skill in detail, or JSON. `add` reads a skill from a file or stdin, checks
 * it, and saves it through skill_service to the realm that the options resolve to. Records travel
 * as loosely typed Values, so the helpers treat missing or oddly typed fields as absent. The
 * functions in `detail` parse skill files, read the cache, look up slugs and name sources.
 */
#include "murvel/commands/skills.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <system_error>

#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/display/output.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/personal_context.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/protocol/http_client.hpp"
#include "murvel/services/cache_view.hpp"
#include "murvel/services/context_cache.hpp"
#include "murvel/services/context_realm.hpp"
#include "murvel/services/context_resolution.hpp"
#include "murvel/services/skill_service.hpp"
#include "murvel/services/wire_schema.hpp"

namespace murvel::commands::skills {

namespace stdfs = std::filesystem;

namespace {

std::string esc(std::string_view t) { return output::escape(t); }

// Python-style falsiness, the test the record rules use.
bool falsy(const Value* v) { return !v || !v->truthy(); }

// Accepts a bare list or a mapping with a `skills` list. Any other shape becomes an empty list, so
// an unexpected answer reads as no skills.
List skills_of(const Value& answer) {
  if (answer.is_list()) return answer.as_list();
  if (const Value* s = answer.get("skills"); s && s->is_list()) return s->as_list();
  return {};
}

// Returns a reference into `v`, or to a shared empty mapping when metadata is missing or not a
// mapping. Callers can look up fields without a check, but `v` must outlive the result.
const Dict& metadata_of(const Value& v) {
  static const Dict empty;
  const Value* m = v.get("metadata");
  return (m && m->is_dict()) ? m->as_dict() : empty;
}

// Entries are converted to text, so the persona filter in show() can compare them as strings. A
// value that is not a list gives no personas.
std::vector<std::string> personas_of(const Dict& metadata) {
  std::vector<std::string> out;
  const Value* p = metadata.get("personas");
  if (p && p->is_list())
    for (const Value& v : p->as_list()) out.push_back(v.to_text());
  return out;
}

// Returns the exit code 1, so a caller can report and leave with a single `return fail(...)`.
int fail(bool as_json, const std::string& message) {
  output::fail_line(message, as_json);
  return 1;
}

void display_list(const List& items) {
  std::vector<std::string> lines;
  for (const Value& item : items) {
    const Dict& md = metadata_of(item);
    std::string name;
    // A falsy name falls through just like a missing one: first metadata `name`, then the record's
    // `contextType`, then "?".
    if (const Value* n = md.get("name"); !falsy(n)) name = n->to_text();
    else if (const Value* ct = item.get("contextType"); !falsy(ct)) name = ct->to_text();
    else name = "?";
    std::string category_badge;
    if (const Value* c = md.get("category"); !falsy(c)) category_badge = " [dim](" + esc(c->to_text()) + ")[/dim]";
    // The record's own `source` wins over the metadata `scope`. With neither, the value stays
    // empty and source_badge adds nothing.
    Value source;
    if (const Value* s = item.get("source"); !falsy(s)) source = *s;
    else if (const Value* s2 = md.get("scope")) source = *s2;
    std::string persona_tags;
    std::vector<std::string> personas = personas_of(md);
    if (!personas.empty()) persona_tags = " [dim]\u2192 " + esc(text::join(personas, ", ")) + "[/dim]";
    const Value* enabled = item.get("enabled");
    // Only a boolean false marks a skill as disabled; a missing or non-boolean value leaves it
    // unmarked. The backslash makes the bracket literal, so [disabled] is not read as a style tag.
    std::string status = (enabled && enabled->is_bool() && !enabled->as_bool()) ? " [dim]\\[disabled][/dim]" : "";
    lines.push_back("  [bold]" + esc(name) + "[/bold]" + category_badge + detail::source_badge(source) + persona_tags +
                    status);
  }
  output::section_display("Skills", text::join(lines, "\n"), {.is_markdown = false, .markup = true});
}

// A skill's text with its leading front matter (a "---" line, the fields, a
// "---" line) fenced as code, so the Markdown view shows those lines as they
// are instead of as a rule and a heading.
std::string front_matter_as_text(const std::string& content) {
  // Line ends are kept so that the joined lines match the start of `content` byte for byte, which
  // the substr at the end relies on.
  std::vector<std::string> lines = text::splitlines(content, /*keepends=*/true);
  // Trailing whitespace, including the line end, is ignored, but an indented "---" is not a
  // delimiter.
  auto is_delimiter = [](const std::string& line) { return text::rstrip(line) == "---"; };
  if (lines.empty() || !is_delimiter(lines[0])) return content;
  std::size_t close = 1;
  while (close < lines.size() && !is_delimiter(lines[close])) ++close;
  // With no closing delimiter the opening "---" is ordinary text, so the content goes back
  // unchanged.
  if (close == lines.size()) return content;
  std::string head;
  for (std::size_t i = 0; i <= close; ++i) head += lines[i];
  // Measured before a newline may be added. For "---\na: 1\n---" the head is 12 bytes and grows to
  // 13; substr(12) gives an empty rest, while substr(13) would be past the end and throw.
  const std::size_t consumed = head.size();
  if (head.back() != '\n') head += '\n';
  // Finds the longest run of backticks in the head, since a Markdown code block is closed by a
  // fence at least as long as its opening one.
  std::size_t run = 0, longest = 0;
  for (char c : head) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  // One backtick more than the longest run inside, but at least 3: a longest run of 0 or 2 gives
  // 3, and a run of 3 gives 4.
  const std::string fence(std::max<std::size_t>(3, longest + 1), '`');
  return fence + "\n" + head + fence + "\n" + content.substr(consumed);
}

// Builds one Markdown document for a single skill: a bold name, the metadata lines that have a
// value, then the content. Name and source fall back as in display_list, except that the last
// resort is "Unknown".
void display_detail(const Value& item) {
  const Dict& md = metadata_of(item);
  std::string name;
  if (const Value* n = md.get("name"); !falsy(n)) name = n->to_text();
  else if (const Value* ct = item.get("contextType"); !falsy(ct)) name = ct->to_text();
  else name = "Unknown";
  std::vector<std::string> lines{"**" + name + "**"};
  Value source;
  if (const Value* s = item.get("source"); !falsy(s)) source = *s;
  else if (const Value* s2 = md.get("scope")) source = *s2;
  if (source.truthy()) lines.push_back("  *source:* " + detail::source_label(source));
  if (const Value* c = md.get("category"); !falsy(c)) lines.push_back("  *category:* " + c->to_text());
  std::vector<std::string> personas = personas_of(md);
  if (!personas.empty()) lines.push_back("  *personas:* " + text::join(personas, ", "));
  // A null or missing value leaves the status line out; any other value is judged by truthiness.
  if (const Value* e = item.get("enabled"); e && !e->is_none())
    lines.push_back(std::string("  *status:* ") + (e->truthy() ? "enabled" : "disabled"));
  // The blank line ends the header paragraph, so the content starts a Markdown block of its own.
  lines.push_back("");
  if (const Value* content = item.get("content"); !falsy(content))
    lines.push_back(front_matter_as_text(content->to_text()));
  output::section_display("Skill", text::join(lines, "\n"), {.is_markdown = true});
}

// Works in stages: gather records, filter them by category and persona, convert them to public
// records, then print. The default scope and id picked while gathering are handed to public_skill
// for each record.
int show(const cli::Args& a) {
  const std::string scope = a.str("scope", "auto");
  const bool local = a.flag("local");
  const bool as_json = a.flag("as_json");
  const std::optional<std::string> category = a.nonempty("category");
  const std::optional<std::string> persona = a.nonempty("persona");
  const std::optional<std::string> slug = a.nonempty("slug");

  Value skills;
  std::string default_scope;
  Value default_scope_id;
  // An explicit scope or --local reads from one realm only. Plain `auto` takes the other branch,
  // which merges personal skills with those of the repository.
  if (scope != "auto" || local) {
    context_realm::ContextTarget target = context_realm::resolve_context_target(
        scope, {.local = local, .team_id = a.integer("team_id"), .system_id = a.integer("system_id")});
    if (target.scope == "personal") {
      skills = personal_context::load_personal_skills();
    } else {
      skills = skills_of(http_client::fetch_scoped_skills(target.scope, target.scope_id, target.api_key.value_or(""),
                                                          target.api_url, category, persona));
    }
    default_scope = target.scope;
    default_scope_id = target.scope_id;
  } else {
    // Loaded before looking for a repository, so personal skills are listed outside of one too.
    List personal = personal_context::load_personal_skills();
    List repository;
    if (std::optional<stdfs::path> root = repository::find_repo_root()) {
      Dict config = repository::load_local_config(*root);
      // Another project's cached skills are none of this one's: the cloud
      // answers instead, as with no cache.
      std::optional<Value> cached;
      if (cache_view::Door(*root, config).ours()) cached = detail::read_skills_from_cache(*root);
      // An index holding an empty list still counts as a cache. The service is asked only when no
      // cache could be read or it belongs to another project.
      if (cached) {
        repository = cached->is_list() ? cached->as_list() : List{};
      } else if (const Value* pid = config.get("project_id"); pid && pid->truthy()) {
        repository::ApiContext api = repository::resolve_api_context(root);
        // Without an API key no request is made, and the result is just the personal skills.
        if (api.api_key && !api.api_key->empty())
          repository = skills_of(http_client::fetch_skills(*pid, *api.api_key, api.api_url, category, persona));
      }
      // Recorded whether the skills came from the cache or the service, because public_skill and
      // the JSON filter below both use it.
      if (const Value* pid = config.get("project_id")) default_scope_id = *pid;
    }
    skills = context_resolution::merge_skills(personal, repository);
    // With 3 personal skills and none from the repository the default is "personal"; a single
    // repository skill makes it "project".
    default_scope = repository.empty() ? "personal" : "project";
  }
  List records = skills.is_list() ? skills.as_list() : List{};

  List kept;
  // Filters here as well as in the requests, because personal and cached records were never
  // filtered by the service. When both filters are given, a record must pass both.
  for (const Value& r : records) {
    const Dict& md = metadata_of(r);
    if (category) {
      const Value* c = md.get("category");
      // The match is exact and case-sensitive, and a record without a string category is dropped.
      if (!c || !c->is_str() || c->as_str() != *category) continue;
    }
    if (persona) {
      std::vector<std::string> ps = personas_of(md);
      if (std::find(ps.begin(), ps.end(), *persona) == ps.end()) continue;
    }
    kept.push_back(r);
  }

  List items;
  for (const Value& r : kept) {
    wire_schema::Record item = skill_service::public_skill(r, default_scope, default_scope_id);
    // Once an owning id is known, JSON output leaves out personal skills; the text views keep
    // them.
    if (as_json && !default_scope_id.is_none() && item.get("owning_scope").to_text() == "personal") continue;
    // The slug is compared after conversion, so it is the public record's slug that must match.
    if (slug && item.get("slug").to_text() != *slug) continue;
    items.push_back(item.to_value());
  }

  // JSON output ends with 0 even when nothing matched: an unknown slug gives an empty `skills`
  // list, not an error.
  if (as_json) {
    wire_schema::emit(wire_schema::SkillsData(Dict{{"skills", Value(items)}}));
    return 0;
  }
  if (slug) {
    if (items.empty()) {
      output::error("Skill not found: " + esc(*slug));
      output::info("Run [bold]murvel skills show[/bold] to list available skills.");
      return 1;
    }
    // If several records share the slug, the first one in merged order is shown.
    display_detail(items.front());
    return 0;
  }
  // Without a slug or JSON the loop above skips nothing, so `kept` is empty exactly when `items`
  // is.
  if (kept.empty()) {
    output::info("No skills found.");
    return 0;
  }
  display_list(items);
  return 0;
}

// The content is read and checked before the target is resolved, so a bad file is refused before
// anything is saved.
int add(const cli::Args& a) {
  const std::string source = a.str("source");
  const std::string name = a.str("name");
  const std::optional<std::string> slug = a.nonempty("slug");
  const std::optional<std::string> description = a.nonempty("description");
  const bool force = a.flag("force");
  const bool as_json = a.flag("as_json");

  std::string content;
  if (source == "-") {
    // Reads until end of input. Since "-" means stdin, a file of that name has to be given as
    // "./-".
    content.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::error_code ec;
    // The error_code overload makes a path that cannot be examined come back as false instead of
    // throwing. Directories are turned down here too.
    if (!stdfs::is_regular_file(source, ec)) return fail(as_json, "File not found: " + source);
    auto raw = fs::try_read(source);
    if (!raw) return fail(as_json, "File not found: " + source);
    if (!text::valid_utf8(*raw)) return fail(as_json, "Cannot read " + source + ": not valid UTF-8 text");
    content = std::move(*raw);
  }
  // Content made up only of whitespace counts as empty.
  if (text::strip(content).empty()) return fail(as_json, skill_service::EMPTY_SKILL);

  context_realm::ContextTarget target = context_realm::resolve_context_target(
      a.str("scope", "auto"),
      {.local = a.flag("local"), .team_id = a.integer("team_id"), .system_id = a.integer("system_id")});

  // Left out with --json so that this line does not mix with the JSON answer.
  if (target.hosted() && !as_json) output::info("Creating skill: " + esc(name));
  skill_service::SavedSkill saved;
  try {
    saved = skill_service::save_skill(target, {name, content, slug, description, force});
  } catch (const context_realm::WriteRefused& e) {
    // Only a refused write is turned into an error line and exit code 1; other exceptions pass on
    // to the caller.
    return fail(as_json, e.what());
  }
  // Falling back to the personal context is a notice, not a failure: the result is still printed
  // below and the command returns 0.
  if (target.fell_back_to_local()) {
    const std::string notice =
        "No API key found \u2014 saved to your personal (local) context only. Sign in to save it to the project.";
    if (as_json) output::fail_line(notice, true);
    else output::warning(notice);
  }
  if (as_json) {
    wire_schema::emit(wire_schema::ContextMutationData(
        Dict{{"primitive", "skill"}, {"operation", saved.operation}, {"item", saved.item}}));
    return 0;
  }
  // A saved path marks a write to the personal context. `slug` is dereferenced here without a
  // check, so save_skill must set it whenever it sets the path.
  if (saved.saved_path) {
    output::success("Skill saved: " + esc(name) + " [dim](" + esc(*saved.slug) + ")[/dim]");
    output::console().print("  [dim]saved to your personal (local) context \u2014 " + esc(*saved.saved_path) +
                            "[/dim]");
    return 0;
  }
  output::success("Skill created: " + esc(name));
  output::console().print("  [dim]murvel sync to update your local cache[/dim]");
  return 0;
}

// Shared by `show` and `add`. The default "auto" has to agree with the fallback both handlers pass
// when they read `scope`.
cli::Option scope_option() {
  std::vector<std::string> realms(context_realm::CONTEXT_REALMS.begin(), context_realm::CONTEXT_REALMS.end());
  return cli::Option({"--scope"}).choices(realms).default_("auto").show_default_value();
}

}  // namespace

namespace detail {

// Splits a skill file into its front matter fields and a body stripped of outer whitespace. When
// there is no usable front matter, the fields are empty and the body is the whole text, untouched.
std::pair<Dict, std::string> parse_skill_md(std::string_view text) {
  const std::string whole(text);
  if (text.rfind("---", 0) != 0) return {Dict{}, whole};
  // The search starts after the opening dashes. In "---\nname: a\n---\nBody" it finds offset 12,
  // so the YAML is the 9 characters from offset 3 and the body starts at 15, then is stripped to
  // "Body".
  std::size_t close = text.find("---", 3);
  if (close == std::string_view::npos) return {Dict{}, whole};
  try {
    Value front = yaml::load(text.substr(3, close - 3));
    // An empty block, as in "---\n---\nBody", is still front matter: its delimiters are removed,
    // though it yields no fields.
    if (!front.truthy()) return {Dict{}, text::strip(text.substr(close + 3))};
    // A front matter that is not a mapping counts as none, so one odd file
    // cannot hide the other skills.
    if (!front.is_dict()) return {Dict{}, whole};
    return {front.as_dict(), text::strip(text.substr(close + 3))};
  } catch (const std::exception&) {
    // A YAML error keeps the text whole, so the skill can still be listed, just without metadata.
    return {Dict{}, whole};
  }
}

// Reads the skills directory if it exists, else the index file. An empty optional means no usable
// cache, which show() takes as the cue to ask the service; once the directory exists, the index is
// not consulted.
std::optional<Value> read_skills_from_cache(const stdfs::path& repo_root) {
  std::error_code ec;
  const stdfs::path dir = paths::skills_dir(repo_root);
  if (stdfs::is_directory(dir, ec)) {
    std::vector<stdfs::path> files;
    // With error_code a failing step ends the loop instead of throwing, and the files found so far
    // are still used.
    for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".md") files.push_back(it->path());
    // Directory iteration has no guaranteed order, so sorting by file name keeps the listing the
    // same from run to run.
    std::sort(files.begin(), files.end(),
              [](const stdfs::path& x, const stdfs::path& y) { return x.filename().string() < y.filename().string(); });
    List records;
    for (const auto& f : files) {
      auto raw = fs::try_read(f);
      // An unreadable or non-UTF-8 file is skipped on its own, and the remaining skills still
      // load.
      if (!raw || !text::valid_utf8(*raw)) continue;
      auto [metadata, body] = parse_skill_md(*raw);
      const Value* scope = metadata.get("scope");
      // `scope` points into `metadata`, so its value is copied out before the metadata is moved
      // into the record.
      Value source = scope ? *scope : Value();
      // The file name supplies the identifier: debug.md becomes "skill:debug", the form
      // find_skill_by_slug looks for.
      records.push_back(Dict{{"contextType", "skill:" + f.stem().string()},
                             {"content", body},
                             {"metadata", Value(std::move(metadata))},
                             {"enabled", true},
                             {"source", source}});
    }
    // A directory without a single readable skill file counts as no cache, not as an empty one.
    if (records.empty()) return std::nullopt;
    return Value(std::move(records));
  }
  auto raw = fs::try_read(paths::skills_index(repo_root));
  if (!raw || !text::valid_utf8(*raw)) return std::nullopt;
  try {
    // Any valid JSON is passed on as it is, so the caller has to check that it got a list.
    return json::parse(*raw);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Returns a pointer into `skills`, valid only while that list is alive and unchanged, or null when
// nothing matches. Each record is tested by contextType and then by metadata slug, so an earlier
// slug match beats a later contextType match.
const Value* find_skill_by_slug(const List& skills, std::string_view slug) {
  const std::string wanted = "skill:" + std::string(slug);
  for (const Value& r : skills) {
    const Value* ct = r.get("contextType");
    if (ct && ct->is_str() && ct->as_str() == wanted) return &r;
    const Value* s = metadata_of(r).get("slug");
    if (s && s->is_str() && s->as_str() == slug) return &r;
  }
  return nullptr;
}

// Turns a source into the word shown in the detail view: "project" reads "custom" and "platform"
// reads "murvel". Other text passes through unchanged, and null or empty gives "unknown".
std::string source_label(const Value& source) {
  const std::string s = source.is_str() ? source.as_str() : (source.is_none() ? std::string() : source.to_text());
  if (s == "platform") return "murvel";
  if (s == "system") return "system";
  if (s == "project") return "custom";
  if (s == "personal") return "personal";
  return s.empty() ? "unknown" : s;
}

// Unlike source_label, a source outside these four gives no badge at all. The leading space is
// part of the badge because display_list joins it directly to the text before it.
std::string source_badge(const Value& source) {
  if (!source.is_str()) return {};
  const std::string& s = source.as_str();
  if (s == "platform") return " [dim](murvel)[/dim]";
  if (s == "system") return " [dim](system)[/dim]";
  if (s == "project") return " [dim](custom)[/dim]";
  if (s == "personal") return " [dim](personal)[/dim]";
  return {};
}

}  // namespace detail

// Option names form a contract with the handlers, which look values up by string: --team-id is
// read as "team_id", and --json is stored as "as_json" through param(). Renaming one side alone
// breaks the lookup.
cli::Command build_skills_group() {
  cli::Command g = cli::group("skills",
                              "View and manage project skills.\n\n"
                              "\b\nExamples:\n"
                              "    murvel skills show                     # List all skills\n"
                              "    murvel skills show -c context          # Filter by category\n"
                              "    murvel skills show -p feature-developer # Filter by persona\n"
                              "    murvel skills show spec                # Show detail for a single skill");
  g.add(cli::command("show",
                     "Display project skills. Optionally filter by category or persona, or show a single skill by "
                     "slug.")
            .argument(cli::Argument("slug").optional())
            .option(cli::Option({"--category", "-c"}).help("Filter by category"))
            .option(cli::Option({"--persona", "-p"}).help("Filter by persona"))
            .option(scope_option())
            .option(cli::Option({"--team-id"}).integer())
            .option(cli::Option({"--system-id"}).integer())
            .option(cli::flag("--local", "Alias for --scope personal."))
            .option(cli::flag("--json", "").param("as_json"))
            .run([](cli::Context& ctx) { return show(ctx.args); }));
  // --name is required, so add() can read it without a check for a missing value, whereas slug and
  // description are read as optional.
  g.add(cli::command("add",
                     "Add a skill from a file (or - for stdin).\n\n"
                     "Signed into a project \u2192 the skill is created on the platform. Otherwise (or\n"
                     "with --local) it's written to your personal (local) context and picked up by\n"
                     "every agent in any workspace.\n\n"
                     "\b\nExample:\n"
                     "    murvel skills add ./debug-flow.md -n \"Debug flow\"\n"
                     "    cat SKILL.md | murvel skills add - -n \"Release checklist\"")
            .argument(cli::Argument("source").path())
            .option(cli::Option({"--name", "-n"}).required().help("Short name for the skill"))
            .option(cli::Option({"--slug"}).help("Stable slug (derived from name if omitted)"))
            .option(cli::Option({"--description", "-d"}).help("One-line summary"))
            .option(cli::flag("--force", "Overwrite an existing personal skill with the same slug (local mode)"))
            .option(cli::flag("--local", "Force a write to your personal (local) context, even if signed in."))
            .option(scope_option())
            .option(cli::Option({"--team-id"}).integer())
            .option(cli::Option({"--system-id"}).integer())
            .option(cli::flag("--json", "").param("as_json"))
            .run([](cli::Context& ctx) { return add(ctx.args); }));
  return g;
}

}  // namespace murvel::commands::skills
