// The tools of the murvel MCP server: read-only views of the repository's
// local context cache (.murvel/.platform/), which `murvel sync` keeps current.
#include <algorithm>
#include <system_error>

#include "murvel/commands/_cache.hpp"
#include "murvel/config/personal_context.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/mcp_server/server.hpp"
#include "murvel/paths.hpp"
#include "murvel/services/memory_service.hpp"

namespace murvel::mcp_server {

namespace {

constexpr const char* kNoRepo = "Not in a git repository: start the server from inside the repository.";
constexpr const char* kSyncHint = "Run `murvel sync` to refresh the local context cache.";

// Entries listed when a dot path does not resolve (enough to pick from).
constexpr std::size_t MAX_SUGGESTIONS = 50;

Value schema(Dict properties, List required = {}) {
  Dict s{{"type", "object"}, {"properties", Value(std::move(properties))}, {"additionalProperties", false}};
  if (!required.empty()) s.set("required", Value(std::move(required)));
  return s;
}

Value string_prop(const std::string& description) {
  return Dict{{"type", "string"}, {"minLength", 1}, {"description", description}};
}

// A cache YAML document; none when missing, unreadable or not valid YAML.
Value load_yaml(const stdfs::path& path) {
  auto raw = fs::try_read(path);
  if (!raw || !text::valid_utf8(*raw)) return Value();
  try {
    return yaml::load(*raw);
  } catch (const std::exception&) {
    return Value();
  }
}

std::vector<std::string> keys_of(const Value& v) {
  std::vector<std::string> keys;
  if (v.is_dict())
    for (const auto& [k, _] : v.as_dict()) keys.push_back(k.to_text());
  return keys;
}

// The entries of a category: a mapping of entries, data_model's "entities",
// or a list.
std::size_t entry_count(const std::string& category, const Value& v) {
  if (category == "data_model" && v.is_dict()) {
    const Value* entities = v.get("entities");
    if (entities && entities->is_dict()) return entities->as_dict().size();
  }
  if (v.is_dict()) return v.as_dict().size();
  if (v.is_list()) return v.as_list().size();
  return 0;
}

ToolResult state_entry(const std::optional<stdfs::path>& root, const Dict& args) {
  if (!root) return ToolResult::error(kNoRepo);
  Value state = load_yaml(paths::platform_dir(*root) / std::string(_cache::STATE_FILE));
  if (!state.is_dict())
    return ToolResult::error(std::string("No architecture state in the local cache. ") + kSyncHint);
  const Value* path_arg = args.get("path");
  if (!path_arg) {
    Dict categories;
    for (const auto& [k, v] : state.as_dict()) {
      if (k.to_text() == "metadata") continue;
      categories.set(k.to_text(), static_cast<long long>(entry_count(k.to_text(), v)));
    }
    const Value* metadata = state.get("metadata");
    return ToolResult::ok(
        Dict{{"metadata", metadata ? *metadata : Value()}, {"categories", Value(std::move(categories))}});
  }
  const std::string path = path_arg->as_str();
  const Value* at = &state;
  std::string walked;
  for (const std::string& segment : text::split(path, ".")) {
    const Value* next = at->is_dict() ? at->get(segment) : nullptr;
    if (!next || (segment == "metadata" && walked.empty())) {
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
  return ToolResult::ok(Dict{{"path", path}, {"entry", *at}});
}

// The first Markdown heading of a spec, as its title.
std::string heading_of(const std::string& content) {
  for (const std::string& line : text::splitlines(content)) {
    std::string t = text::strip(line);
    if (t.rfind("#", 0) == 0) return text::strip(text::strip_chars(t, "#"));
  }
  return {};
}

ToolResult specs(const std::optional<stdfs::path>& root, const Dict& args) {
  if (!root) return ToolResult::error(kNoRepo);
  const stdfs::path dir = paths::specs_dir(*root);
  if (const Value* domain = args.get("domain")) {
    const std::string& name = domain->as_str();
    if (!paths::is_valid_slug(name))
      return ToolResult::error("'" + name + "' is not a spec domain (lower-case letters, digits, '-' and '_').");
    auto content = fs::try_read(_cache::spec_file(*root, name));
    if (!content || !text::valid_utf8(*content))
      return ToolResult::error("No cached spec for domain '" + name + "'. " + kSyncHint);
    return ToolResult::ok(Dict{{"domain", name}, {"content", *content}});
  }
  std::vector<std::string> domains;
  std::error_code ec;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (paths::is_valid_slug(name)) domains.push_back(name);
  }
  std::sort(domains.begin(), domains.end());
  List out;
  for (const std::string& name : domains) {
    auto content = fs::try_read(_cache::spec_file(*root, name));
    if (!content || !text::valid_utf8(*content)) continue;
    out.push_back(Dict{{"domain", name}, {"title", heading_of(*content)}});
  }
  return ToolResult::ok(Dict{{"specs", Value(std::move(out))}});
}

bool mentions(const Value& record, const std::string& needle) {
  if (needle.empty()) return true;
  for (const char* key : {"key", "title", "content"}) {
    const Value* v = record.get(key);
    if (v && v->is_str() && text::lower(v->as_str()).find(needle) != std::string::npos) return true;
  }
  return false;
}

ToolResult memories(const std::optional<stdfs::path>& root, const Dict& args) {
  std::string needle;
  if (const Value* q = args.get("query")) needle = text::lower(q->as_str());
  long long limit = 50;
  if (const Value* l = args.get("limit")) limit = l->as_int().small;
  List out;
  auto add = [&](const List& records, const char* scope) {
    for (const Value& r : records) {
      if (static_cast<long long>(out.size()) >= limit) return;
      if (!r.is_dict() || !mentions(r, needle)) continue;
      Dict item = r.as_dict();
      item.set("scope", scope);
      out.push_back(Value(std::move(item)));
    }
  };
  if (root) add(memory_service::_read_cache(*root), "project");
  add(personal_context::load_personal_memories(), "personal");
  return ToolResult::ok(Dict{{"memories", Value(std::move(out))}});
}

}  // namespace

Server make_server(const std::optional<stdfs::path>& repo_root) {
  std::vector<Tool> tools;
  tools.push_back(Tool{
      "get_state_entry", "Architecture state entry",
      "Look up the project's architecture state from the local cache. Without `path`: the state's metadata and "
      "its categories with their entry counts. With a dot path such as `architecture.api-server` or "
      "`data_model.entities.User`: that entry (or any value below it).",
      schema(Dict{{"path", string_prop("Dot path: a category, then an entry slug, then optional field keys.")}}),
      [repo_root](const Dict& a) { return state_entry(repo_root, a); }});
  tools.push_back(Tool{
      "get_specs", "Cached specs",
      "The project's specs from the local cache. Without `domain`: every cached spec domain with its title. "
      "With `domain`: that spec's Markdown text.",
      schema(Dict{{"domain", string_prop("Spec domain, e.g. `auth`.")}}),
      [repo_root](const Dict& a) { return specs(repo_root, a); }});
  tools.push_back(Tool{
      "get_memories", "Memories",
      "Memories recorded for this project (synced cache) and the user's personal memories, each with its "
      "`scope`. `query` keeps those whose key, title or content mention it (case-insensitive).",
      schema(Dict{{"query", Dict{{"type", "string"}, {"description", "Text to look for."}}},
                  {"limit", Dict{{"type", "integer"}, {"minimum", 1}, {"maximum", 500},
                                 {"description", "Most memories to return (default 50)."}}}}),
      [repo_root](const Dict& a) { return memories(repo_root, a); }});
  return Server("murvel", MURVEL_VERSION, std::move(tools),
                "Read-only views of this repository's murvel context: architecture state, specs and memories. "
                "The data comes from the local cache that `murvel sync` refreshes.");
}

}  // namespace murvel::mcp_server
