// The tools of the murvel MCP server: read-only views of the repository's
// local context cache (.murvel/.platform/), which `murvel sync` keeps current,
// and the writers of tools.hpp.
#include <algorithm>
#include <system_error>

#include "murvel/core/fs.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/personal_context.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/foundations/section_names.hpp"
#include "murvel/foundations/worktree_list.hpp"
#include "murvel/mcp_server/server.hpp"
#include "murvel/mcp_server/tools.hpp"
#include "murvel/services/cache_view.hpp"
#include "murvel/services/context_cache.hpp"
#include "murvel/services/findings_service.hpp"
#include "murvel/services/impact_index.hpp"
#include "murvel/services/memory_service.hpp"

namespace murvel::mcp_server {

namespace {

// Refusal of the tools below that cannot work without a repository. memories() does not use it:
// with no root it still answers, from the personal memories alone.
constexpr const char* kNoRepo = "Not in a git repository: start the server from inside the repository.";
// Appended straight to a message, so the text before it has to end in a space, as kNoMap does.
constexpr const char* kSyncHint = "Run `murvel sync` to refresh the local context cache.";

// Where an answer came from: the local cache, or the cloud (in a connected
// repository, when the cache lacked it; the answer is then cached too).
constexpr const char* kFromCache = "cache";
constexpr const char* kFromCloud = "cloud";

// Entries listed when a dot path does not resolve (enough to pick from).
constexpr std::size_t MAX_SUGGESTIONS = 50;

// A text property whose schema asks for at least one character. The `query` of get_memories is
// built by hand instead, because an empty query has a meaning there: mentions() lets it match
// every record.
Value string_prop(const std::string& description) { return text_prop(description, true); }

// Keys as text, in the order the mapping yields them. Anything that is not a mapping gives an
// empty list, which is why state_entry() offers no suggestions when a path runs on past a plain
// value.
std::vector<std::string> keys_of(const Value& v) {
  std::vector<std::string> keys;
  if (v.is_dict())
    for (const auto& [k, _] : v.as_dict()) keys.push_back(k.to_text());
  return keys;
}

// The entries of a category: a mapping of entries, data_model's "entities",
// or a list.
std::size_t entry_count(const std::string& category, const Value& v) {
  // This category keeps its entries one level deeper, so counting its own keys would mislead:
  // {"entities": {"User": ..., "Order": ...}, "notes": ..., "version": ...} counts 2, not 3.
  // Without an "entities" mapping it is counted like the other categories.
  if (category == section_names::DATA_MODEL && v.is_dict()) {
    const Value* entities = v.get("entities");
    if (entities && entities->is_dict()) return entities->as_dict().size();
  }
  if (v.is_dict()) return v.as_dict().size();
  if (v.is_list()) return v.as_list().size();
  // A plain value or none holds no entries; state_entry() still lists such a category, with 0.
  return 0;
}

// Answers in two shapes: without `path`, the metadata and a count per category; with it, the value
// found by walking the mappings one dot segment at a time. Damage is tested before absence,
// because a damaged cache brings its own advice in what_to_do() and must not be reported as merely
// empty.
ToolResult state_entry(const std::optional<stdfs::path>& root, const Dict& args) {
  if (!root) return ToolResult::error(kNoRepo);
  // Another project's cache reads as none; the fill fetches this one's.
  cache_view::Read read = cache_view::Door::open(*root).state(/*fetch=*/true);
  if (read.damaged()) return ToolResult::error(read.what_to_do());
  if (!read.entry()) return ToolResult::error(std::string("No architecture state in the local cache. ") + kSyncHint);
  const Value& state = read.value;
  const char* source = read.fetched ? kFromCloud : kFromCache;
  const Value* path_arg = args.get("path");
  if (!path_arg) {
    Dict categories;
    for (const auto& [k, v] : state.as_dict()) {
      // Metadata is returned under its own name below, so it is left out of the counts.
      if (k.to_text() == "metadata") continue;
      categories.set(k.to_text(), static_cast<long long>(entry_count(k.to_text(), v)));
    }
    const Value* metadata = state.get("metadata");
    return ToolResult::ok(Dict{{"metadata", metadata ? *metadata : Value()},
                               {"categories", Value(std::move(categories))},
                               {"source", source}});
  }
  const std::string path = path_arg->as_str();
  // `at` moves down inside read.value without copying, so `read` has to live until the result is
  // built. For `data_model.entities.User` it goes from the state to data_model, to entities, to
  // User, and `walked` ends up as that same path.
  const Value* at = &state;
  std::string walked;
  for (const std::string& segment : text::split(path, ".")) {
    // Just mappings can be entered: a segment that follows a list or a plain value fails, so list
    // items cannot be picked by number.
    const Value* next = at->is_dict() ? at->get(segment) : nullptr;
    // "metadata" is refused as the first segment because it is no category; deeper down, a key of
    // that name is looked up like the others.
    if (!next || (segment == "metadata" && walked.empty())) {
      // Suggestions come from the last level that resolved: for `architecture.nope` they are the
      // keys under `architecture`. At the top level "metadata" is taken out, since choosing it
      // would be refused again.
      std::vector<std::string> known = keys_of(*at);
      if (walked.empty()) known.erase(std::remove(known.begin(), known.end(), "metadata"), known.end());
      if (known.size() > MAX_SUGGESTIONS) known.resize(MAX_SUGGESTIONS);
      std::string where = walked.empty() ? "the architecture state" : walked;
      std::string message = "Nothing at '" + path + "' in the architecture state.";
      if (!known.empty()) message += " Keys under " + where + ": " + text::join(known, ", ");
      return ToolResult::error(message);
    }
    walked += (walked.empty() ? "" : ".") + segment;
    at = next;
  }
  return ToolResult::ok(Dict{{"path", path}, {"entry", *at}, {"source", source}});
}

// The first Markdown heading of a spec, as its title.
std::string heading_of(const std::string& content) {
  // The level of the heading does not matter: "## Auth" gives "Auth", and text before it is passed
  // over. Without such a line the title is empty, and specs() lists the spec all the same.
  for (const std::string& line : text::splitlines(content)) {
    std::string t = text::strip(line);
    if (t.rfind("#", 0) == 0) return text::strip(text::strip_chars(t, "#"));
  }
  return {};
}

// With `domain`, returns the text of one spec; without it, lists the domains with their titles.
// Both ways go through the same door with a reader, a filler from the cloud and a test of what
// counts as found, and `fetched` then decides the `source`.
ToolResult specs(const std::optional<stdfs::path>& root, const Dict& args) {
  if (!root) return ToolResult::error(kNoRepo);
  const stdfs::path dir = paths::specs_dir(*root);
  // Another project's cache reads as none; the fills below fetch this one's.
  const cache_view::Door door = cache_view::Door::open(*root);
  bool fetched = false;
  if (const Value* domain = args.get("domain")) {
    const std::string& name = domain->as_str();
    // The name becomes part of a file path and of a cloud request, so it is checked before either
    // is built.
    if (!paths::is_valid_slug(name))
      return ToolResult::error("'" + name + "' is not a spec domain (lower-case letters, digits, '-' and '_').");
    using Text = std::optional<std::string>;
    Text content = door.read_or_fetch<Text>(
        true,
        [&] {
          auto content = fs::try_read(paths::spec_file(*root, name));
          // Text that is not valid UTF-8 is treated as absent, because it could not be carried in
          // a JSON answer.
          return content && text::valid_utf8(*content) ? content : std::nullopt;
        },
        [&] { return context_cache::hydrate_specs_cache(*root, name); }, [](const Text& t) { return t.has_value(); },
        &fetched);
    if (!content) return ToolResult::error("No cached spec for domain '" + name + "'. " + kSyncHint);
    return ToolResult::ok(Dict{{"domain", name}, {"content", *content}, {"source", fetched ? kFromCloud : kFromCache}});
  }
  // Reads the list from disk on each call, so that it can run again after a fill has written new
  // files.
  auto list = [&] {
    std::vector<std::string> domains;
    std::error_code ec;
    // The error_code forms keep a missing or unreadable directory from throwing: the loop ends and
    // the list holds what was found so far, possibly nothing.
    for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (paths::is_valid_slug(name)) domains.push_back(name);
    }
    // Directory order is unspecified; sorting makes the answer the same from run to run.
    std::sort(domains.begin(), domains.end());
    List out;
    for (const std::string& name : domains) {
      auto content = fs::try_read(paths::spec_file(*root, name));
      // A domain whose spec file is missing or unreadable is left out rather than listed with no
      // title.
      if (!content || !text::valid_utf8(*content)) continue;
      out.push_back(Dict{{"domain", name}, {"title", heading_of(*content)}});
    }
    return out;
  };
  // An empty list counts as not found here, so a cache without a single readable spec is a reason
  // to ask the cloud.
  List out = door.read_or_fetch<List>(
      true, list, [&] { return context_cache::hydrate_specs_cache(*root); }, [](const List& l) { return !l.empty(); },
      &fetched);
  return ToolResult::ok(Dict{{"specs", Value(std::move(out))}, {"source", fetched ? kFromCloud : kFromCache}});
}

// `needle` must already be lower case, as memories() passes it, because just the record's side is
// lowered here. An empty needle matches; fields that are absent or not text are passed over.
bool mentions(const Value& record, const std::string& needle) {
  if (needle.empty()) return true;
  for (const char* key : {"key", "title", "content"}) {
    const Value* v = record.get(key);
    if (v && v->is_str() && text::lower(v->as_str()).find(needle) != std::string::npos) return true;
  }
  return false;
}

// The project's memories: the synced cache, else (connected) the cloud, as
// `memory show` reads them; nothing outside a repository or when neither has
// them. `source` says which answered.
List project_memories(const std::optional<stdfs::path>& root, std::string& source) {
  // `source` is changed in one case, when the loader says "api"; the caller therefore sets it to
  // the cache beforehand.
  if (!root) return {};
  // A failure to find the project's mode or to load its memories gives an empty list, so that
  // memories() can still go on to the personal ones.
  try {
    repository::ContextMode mode = repository::resolve_context_mode();
    Dict loaded = memory_service::load_memories(root, mode.project_id, mode.api_key, mode.api_url);
    const Value* from = loaded.get("source");
    if (from && from->is_str() && from->as_str() == "api") source = kFromCloud;
    const Value* items = loaded.get("items");
    return items && items->is_list() ? items->as_list() : List{};
  } catch (const std::exception&) {
    return {};  // neither the cache nor the cloud has them
  }
}

// Joins two stores into one list, project first, then personal. `query` and `key` must both match
// when both are given, and `source` describes the project's part of the answer.
ToolResult memories(const std::optional<stdfs::path>& root, const Dict& args) {
  std::string needle;
  if (const Value* q = args.get("query")) needle = text::lower(q->as_str());
  long long limit = 50;
  if (const Value* l = args.get("limit")) limit = l->as_int().small;
  const Value* key = args.get("key");
  std::string source = kFromCache;
  List out;
  auto add = [&](const List& records, const char* scope) {
    for (const Value& r : records) {
      // The limit is shared by both stores: with a limit of 50 and 45 matching project memories,
      // at most 5 personal ones follow. Matches beyond it are dropped without a notice in the
      // answer.
      if (static_cast<long long>(out.size()) >= limit) return;
      if (!r.is_dict() || !mentions(r, needle)) continue;
      // The key is computed by memory_key() rather than read from the record's "key" field, so
      // this comparison has to go through the same function.
      if (key && memory_service::memory_key(r) != key->as_str()) continue;
      Dict item = r.as_dict();
      // Set on a copy, replacing a "scope" the record may already have, so that the answer tells
      // which store it came from.
      item.set("scope", scope);
      out.push_back(Value(std::move(item)));
    }
  };
  add(project_memories(root, source), "project");
  add(personal_context::load_personal_memories(), "personal");
  // A search by text that finds nothing is a normal empty answer, but a key names one particular
  // memory, so its absence is an error. A key held by both stores gives two items.
  if (key && out.empty()) return ToolResult::error("No memory with key '" + key->as_str() + "'.");
  return ToolResult::ok(Dict{{"memories", Value(std::move(out))}, {"source", source}});
}

// Keeps order and duplicates, so the result lines up with the input. `list` has to be a list of
// texts, which the schema from paths_prop() describes.
std::vector<std::string> normalized_paths(const stdfs::path& root, const Value& list) {
  std::vector<std::string> out;
  for (const Value& v : list.as_list()) out.push_back(worktree_list::normalize_filepath(v.as_str(), root));
  return out;
}

// The file index of the cached map; nothing when the cache has no map.
std::optional<impact_index::ElementIndex> element_index(const cache_view::CacheData& data) {
  // No map is kept apart from a map that yields an empty index: lookup_file() turns the first into
  // an error and answers the second with no elements.
  if (!data.map_data.is_dict() || data.map_data.as_dict().empty()) return std::nullopt;
  return impact_index::build_file_to_elements(data.map_data.as_dict());
}

constexpr const char* kNoMap = "No architecture map in the local cache. ";

// The cached map and rules of the configured project: another project's cache
// reads as none.
cache_view::CacheData own_map_and_rules(const stdfs::path& root) { return cache_view::load_cache(root, false); }

// A file the map does not know is not an error: the answer then has an empty `elements` list.
// Errors are kept for a damaged cache and for a missing map.
ToolResult lookup_file(const std::optional<stdfs::path>& root, const Dict& args) {
  if (!root) return ToolResult::error(kNoRepo);
  cache_view::CacheData data = own_map_and_rules(*root);
  if (data.damaged) return ToolResult::error(data.damaged->what_to_do());
  auto index = element_index(data);
  if (!index) return ToolResult::error(std::string(kNoMap) + kSyncHint);
  // The pointer is used untested because "file" is a required name in this tool's schema and
  // arguments are validated before the call.
  const std::string path = worktree_list::normalize_filepath(args.get("file")->as_str(), *root);
  List elements;
  for (const std::string& dot : impact_index::lookup_elements(path, *index))
    elements.push_back(Dict{{"path", dot}, {"name", impact_index::get_element_display_name(dot)}});
  return ToolResult::ok(Dict{{"file", path}, {"elements", Value(std::move(elements))}});
}

// Builds the rule index anew for each call from the cached rules and the element index, then looks
// up each path in it.
ToolResult rules_for_files(const std::optional<stdfs::path>& root, const Dict& args) {
  if (!root) return ToolResult::error(kNoRepo);
  cache_view::CacheData data = own_map_and_rules(*root);
  if (data.damaged) return ToolResult::error(data.damaged->what_to_do());
  if (!data.rules_data.is_dict()) return ToolResult::error(std::string("No rules in the local cache. ") + kSyncHint);
  // Unlike lookup_file(), this tool goes on without a map: the rules are then indexed against an
  // empty element index instead of being refused.
  impact_index::ElementIndex elements = element_index(data).value_or(impact_index::ElementIndex{});
  impact_index::RuleIndex rules = impact_index::build_file_to_rules(data.rules_data.as_dict(), elements);
  // Keyed by normalized path, so two spellings of one file share an entry. A file that no rule
  // governs still appears, with an empty list, which tells "no rules" from "not looked at".
  Dict per_file;
  for (const std::string& path : normalized_paths(*root, *args.get("files"))) {
    List list;
    for (const auto& record : impact_index::lookup_rules_suffix(path, rules)) list.push_back(record.to_dict());
    per_file.set(path, Value(std::move(list)));
  }
  return ToolResult::ok(Dict{{"files", Value(std::move(per_file))}});
}

// Hands the map, the rules and the normalized paths to the impact engine. Missing rules are no
// error here, while a missing map is, since no path could be tied to an element.
ToolResult impact(const std::optional<stdfs::path>& root, const Dict& args) {
  if (!root) return ToolResult::error(kNoRepo);
  const std::vector<std::string> paths = normalized_paths(*root, *args.get("paths"));
  // The impact engine reads a damaged file as none; the tool names it.
  cache_view::CacheData data = own_map_and_rules(*root);
  if (data.damaged) return ToolResult::error(data.damaged->what_to_do());
  impact_index::Impact result = impact_index::impact_for_files(data.map_data, data.rules_data, paths);
  if (!result.has_map) return ToolResult::error(std::string(kNoMap) + kSyncHint);
  return ToolResult::ok(result.to_dict());
}

// The findings of the linked project, byte for byte what `murvel findings
// list --json` prints for the same filters (its defaults included).
ToolResult findings(const std::optional<stdfs::path>& root, const Dict& args) {
  if (!root) return ToolResult::error(kNoRepo);
  http_client::FindingsQuery q;
  // An argument that was not given stays empty in the query and so sets no filter.
  auto text = [&](const char* name) -> std::optional<std::string> {
    const Value* v = args.get(name);
    return v ? std::optional<std::string>(v->as_str()) : std::nullopt;
  };
  q.severity = text("severity");
  q.category = text("category");
  q.feature_slug = text("feature_slug");
  q.source = text("source");
  // The defaults, 30d here and 50 rows below, have to stay equal to those of the command, or the
  // two would print different answers for the same filters.
  q.since = text("since").value_or("30d");
  const Value* limit = args.get("limit");
  q.limit = limit ? limit->as_int().small : 50;
  findings_service::FindingsJson answer = findings_service::findings_list_json(*root, q);
  // The service explains in `refusal` why there is no JSON; that text is passed on unchanged.
  if (!answer.json) return ToolResult::error(answer.refusal);
  return ToolResult::ok(Value(std::move(*answer.json)));
}

Value enum_prop(std::vector<const char*> values, const std::string& description) {
  List list;
  for (const char* v : values) list.emplace_back(std::string(v));
  return Dict{{"type", "string"}, {"enum", Value(std::move(list))}, {"description", description}};
}

// The list must name at least one path, as asking about no files would have no useful answer.
Value paths_prop(const std::string& description) {
  return Dict{{"type", "array"}, {"items", Dict{{"type", "string"}}}, {"minItems", 1}, {"description", description}};
}

}  // namespace

// With "additionalProperties" false, a misspelt argument name is reported by validate_arguments()
// instead of being ignored. The tools rely on `required` too: names listed there are read without
// a null test.
Value object_schema(Dict properties, List required) {
  Dict s{{"type", "object"}, {"properties", Value(std::move(properties))}, {"additionalProperties", false}};
  if (!required.empty()) s.set("required", Value(std::move(required)));
  return s;
}

Value text_prop(const std::string& description, bool non_empty) {
  Dict p{{"type", "string"}, {"description", description}};
  if (non_empty) p.set("minLength", 1);
  return p;
}

// Each read tool pairs a schema with a lambda that holds its own copy of `repo_root`, so the tools
// stay usable after the caller's path is gone. An empty root is accepted here and answered at call
// time.
Server make_server(const std::optional<stdfs::path>& repo_root) {
  std::vector<Tool> tools;
  tools.push_back(Tool{
      "get_state_entry", "Architecture state entry",
      "Look up the project's architecture state from the local cache (in a connected repository the cloud when the "
      "cache has none). Without `path`: the state's metadata and "
      "its categories with their entry counts. With a dot path such as `architecture.api-server` or "
      "`data_model.entities.User`: that entry (or any value below it).",
      object_schema(Dict{{"path", string_prop("Dot path: a category, then an entry slug, then optional field keys.")}}),
      [repo_root](const Dict& a) { return state_entry(repo_root, a); }});
  tools.push_back(Tool{
      "lookup_file", "Elements of a file",
      "The architecture elements a file belongs to, from the cached architecture map: the exact path, else map "
      "entries ending with it, else the mapped directories it lies in.",
      object_schema(Dict{{"file", string_prop("Repository-relative (or absolute) path of the file.")}}, List{"file"}),
      [repo_root](const Dict& a) { return lookup_file(repo_root, a); }});
  tools.push_back(
      Tool{"rules_for_files", "Rules that apply to files",
           "The project rules (principles, ADRs, checks, constraints) that govern each of the given files, by rule "
           "scope and file patterns, from the cached rules.",
           object_schema(Dict{{"files", paths_prop("Repository-relative paths.")}}, List{"files"}),
           [repo_root](const Dict& a) { return rules_for_files(repo_root, a); }});
  tools.push_back(
      Tool{"impact_of_paths", "Impact of changed paths",
           "The architecture elements and rules a set of changed paths touches, and the paths the map does not cover: "
           "what to check before changing or committing those files.",
           object_schema(Dict{{"paths", paths_prop("Repository-relative paths of changed or planned files.")}},
                         List{"paths"}),
           [repo_root](const Dict& a) { return impact(repo_root, a); }});
  tools.push_back(
      Tool{"get_specs", "Cached specs",
           "The project's specs from the local cache (in a connected repository the cloud when the cache lacks them). "
           "Without `domain`: every cached spec domain with its title. "
           "With `domain`: that spec's Markdown text.",
           object_schema(Dict{{"domain", string_prop("Spec domain, e.g. `auth`.")}}),
           [repo_root](const Dict& a) { return specs(repo_root, a); }});
  // The schema bounds `limit` to 1 to 500, and memories() takes the number as it comes; the
  // default of 50 in the description repeats the one in that function.
  tools.push_back(
      Tool{"get_memories", "Memories",
           "Memories recorded for this project (synced cache, else the cloud in a connected repository) and the user's "
           "personal memories, each with its `scope`. `key` gives exactly the memory with that key; `query` keeps "
           "those whose key, title or content mention it (case-insensitive).",
           object_schema(Dict{{"key", string_prop("The key of one memory.")},
                              {"query", Dict{{"type", "string"}, {"description", "Text to look for."}}},
                              {"limit", Dict{{"type", "integer"},
                                             {"minimum", 1},
                                             {"maximum", 500},
                                             {"description", "Most memories to return (default 50)."}}}}),
           [repo_root](const Dict& a) { return memories(repo_root, a); }});
  tools.push_back(Tool{
      "get_findings", "Check findings",
      "The check findings the cloud service holds for the linked project (synthetic drift findings included), "
      "exactly the JSON that `murvel findings list --json` prints for the same filters: the whole response "
      "object with its `findings` list. Needs a linked project and an API key.",
      object_schema(Dict{
          {"category",
           enum_prop({"rules", "security", "architecture", "capabilities", "impact", "quality", "operations", "drift"},
                     "Filter by category. Drift findings bucket under 'architecture'; use source "
                     "drift-classifier for drift only.")},
          {"severity", enum_prop({"error", "warning", "info"}, "Filter by severity.")},
          {"feature_slug", string_prop("Scope to a specific change spec.")},
          {"source", string_prop("Producer: arch-review, cap-review, drift-classifier, rule-evaluator, etc.")},
          {"since", string_prop("Lookback window (e.g. 7d, 24h, 30d; default 30d). Server caps at 365d.")},
          {"limit", Dict{{"type", "integer"}, {"description", "Max rows (default 50; server caps at 100)."}}}}),
      [repo_root](const Dict& a) { return findings(repo_root, a); }});
  tools.push_back(attestation_tool(repo_root));
  // The loop keeps the returned vector alive to its end, so its tools can be moved out one by one.
  for (Tool& t : context_write_tools()) tools.push_back(std::move(t));
  return Server("murvel", MURVEL_VERSION, std::move(tools),
                "Views of this repository's murvel context: architecture state, the elements and rules of files, the "
                "impact of changes, specs and memories, from the local cache that `murvel sync` refreshes; in a "
                "connected repository the state, specs and memories the cache lacks are read from the cloud, and "
                "each answer says its `source`. `get_findings` lists the project's check findings from the cloud, as "
                "`murvel findings list --json` does. "
                "`write_attestation` writes the pending commit attestation for the staged changes, as "
                "`murvel attest` does; `write_rule`, `write_memory` and `write_skill` add a rule, a memory or a "
                "skill to the owner `scope` picks (the connected project by default when signed in, else the "
                "user's personal store), as `murvel rules add`, `memory add` and `skills add` do.");
}

}  // namespace murvel::mcp_server
