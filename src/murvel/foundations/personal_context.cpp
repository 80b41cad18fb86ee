/*
 * Keeps one user's rules, memories, skills and import metadata as plain files below the user
 * directory. Readers take a file through read_text, parse its YAML or JSON part and build List and
 * Dict records; nothing is cached here, so a call sees the disk as it is then. Rules and metadata
 * share one file each, so a change loads the old mapping, edits it and writes it all back, whereas
 * a skill or memory has a file of its own. Failed writes and a damaged rules file surface as
 * PersonalContextError, while unreadable skills and memories are passed over.
 */
#include "murvel/foundations/personal_context.hpp"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/foundations/paths.hpp"

namespace murvel::personal_context {

namespace {

// UTF-8 text with universal newlines, or nothing when the file cannot be read
// or is not UTF-8.
std::optional<std::string> read_text(const stdfs::path& path) {
  auto bytes = fs::try_read(path, fs::CONFIG_MAX);
  // Bytes that are not UTF-8 get the same answer as a file that cannot be read, so callers have
  // one failure case: the skill and memory loaders skip the entry, load_personal_rules throws.
  if (!bytes || !text::valid_utf8(*bytes)) return std::nullopt;
  return text::universal_newlines(*bytes);
}

// (front matter mapping, body) of a "---" delimited document; an empty
// mapping and the whole text when there is no usable front matter.
std::pair<Dict, std::string> split_front_matter(const std::string& content) {
  if (content.rfind("---", 0) == 0) {
    // The search starts at 3 to step over the opening mark. In "---\nname: x\n---\nBody" it finds
    // 12, so the YAML is the 9 characters from 3 and the body starts at 15, where strip removes
    // the newline left after the closing mark.
    std::size_t end = content.find("---", 3);
    if (end != std::string::npos) {
      try {
        Value front = yaml::load(std::string_view(content).substr(3, end - 3));
        // Front matter that parses to something other than a mapping, such as a bare word, falls
        // through to the last return just as a parse error does, so the text is kept whole and
        // nothing is lost.
        if (front.is_dict()) return {front.as_dict(), text::strip(std::string_view(content).substr(end + 3))};
      } catch (const std::exception&) {
      }
    }
  }
  return {Dict{}, content};
}

// Paths of the directory's entries in sorted order, since directory_iterator promises none. A
// missing directory gives an empty list, and an error part way ends the loop and keeps the entries
// read so far. The error_code overloads keep these file system errors from being thrown.
std::vector<stdfs::path> sorted_entries(const stdfs::path& dir) {
  std::vector<stdfs::path> entries;
  std::error_code ec;
  if (!stdfs::is_directory(dir, ec)) return entries;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  std::sort(entries.begin(), entries.end());
  return entries;
}

// The front matter's value for the key, or the fallback when the key is absent or its value is
// falsy, so a key left empty counts as not given.
Value pick(const Dict& front, const char* key, Value fallback) {
  const Value* v = front.get(key);
  if (v && v->truthy()) return *v;
  return fallback;
}

// Lower-case ASCII letters and digits, runs of anything else as one "-",
// at most 64 characters; `fallback` when nothing is left.
std::string slugify(std::string_view name, std::string_view fallback) {
  std::string slug;
  bool dash = false;
  for (char c : text::lower(name)) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (keep) {
      // A separator is only noted when met and written once a kept character follows, so runs
      // collapse and none is written at either end: " Code -- Review!" becomes "code-review".
      // Bytes outside ASCII count as separators too.
      if (dash && !slug.empty()) slug += '-';
      slug += c;
      dash = false;
    } else {
      dash = true;
    }
    if (slug.size() >= 64) break;
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  return slug.empty() ? std::string(fallback) : slug;
}

// Turns whatever the write throws into a PersonalContextError that names the path; `what` is the
// noun the message uses for the file.
void write_or_refuse(const stdfs::path& path, std::string_view data, const std::string& what) {
  try {
    fs::write_atomic(path, data);
  } catch (const std::exception& e) {
    throw PersonalContextError("Could not save the " + what + " to " + path.string() + ": " + e.what());
  }
}

// Builds the form split_front_matter takes apart again: the mapping between two "---" marks, in
// its own key order, then the body. The closing mark is appended directly to the dump, which must
// therefore end in a newline. A final newline is added only if the body has none.
std::string memory_document(const Dict& front, std::string_view body) {
  std::string out = "---\n" + yaml::dump(Value(front), {.sort_keys = false, .allow_unicode = true}) + "---\n";
  out += body;
  if (out.empty() || out.back() != '\n') out += '\n';
  return out;
}

}  // namespace

stdfs::path user_dir() { return paths::user_dir(); }
stdfs::path skills_dir() { return paths::user_skills_dir(); }
stdfs::path memory_dir() { return paths::user_memory_dir(); }

List load_personal_skills() {
  List skills;
  for (const auto& dir : sorted_entries(skills_dir())) {
    std::error_code ec;
    std::string slug = dir.filename().string();
    // The name test comes first, so stray entries such as ".cache" are dropped before anything
    // inside them is opened.
    if (!paths::is_skill_slug(slug) || !stdfs::is_directory(dir, ec)) continue;
    auto content = read_text(dir / "SKILL.md");
    if (!content) continue;
    auto [front, body] = split_front_matter(*content);
    Dict metadata;
    metadata.set("name", pick(front, "name", Value(slug)));
    metadata.set("description", pick(front, "description", Value("")));
    metadata.set("category", pick(front, "category", Value("skill")));
    Dict record;
    record.set("contextType", Value("skill:" + slug));
    record.set("content", Value(*content));
    record.set("metadata", Value(std::move(metadata)));
    record.set("source", Value("personal"));
    skills.emplace_back(std::move(record));
  }
  return skills;
}

List load_personal_memories(bool archived) {
  List memories;
  for (const auto& file : sorted_entries(memory_dir())) {
    if (file.extension() != ".md") continue;
    std::error_code ec;
    if (!stdfs::is_regular_file(file, ec)) continue;
    auto content = read_text(file);
    if (!content) continue;
    auto [front, body] = split_front_matter(*content);
    const Value* status = front.get("status");
    // Only the exact string "archived" archives a memory; a missing status or any other value
    // counts as active. The result is taken now because `status` points into `front`, which is
    // moved into the record below.
    bool is_archived = status && status->is_str() && status->as_str() == "archived";
    if (is_archived != archived) continue;
    Dict record;
    record.set("key", Value(file.stem().string()));
    record.set("scope", Value("personal"));
    // This is the normalised status; the metadata keeps what the file says, so a memory marked
    // "draft" has "active" here and "draft" there.
    record.set("status", Value(is_archived ? "archived" : "active"));
    record.set("content", Value(body));
    record.set("metadata", Value(std::move(front)));
    memories.emplace_back(std::move(record));
  }
  return memories;
}

namespace {

// Rule type -> section of the sections mapping; the reading order below.
constexpr std::pair<std::string_view, std::string_view> kRuleSections[] = {
    {"principle", "principles"},  {"process", "process"},  {"adr", "adrs"},
    {"check", "checks"},          {"check", "invariants"}, {"constraint", "constraints"},
    {"constraint", "guardrails"},
};

// The first match wins, so the table's order decides where new rules go: "check" gives "checks"
// and "constraint" gives "constraints". The later rows for "invariants" and "guardrails" serve
// only for reading.
std::string_view section_for_type(std::string_view rule_type) {
  for (const auto& [type, section] : kRuleSections) {
    if (type == rule_type) return section;
  }
  return "checks";
}

}  // namespace

stdfs::path rules_file() { return paths::user_rules_yaml(); }

Dict load_personal_rules() {
  stdfs::path path = rules_file();
  std::error_code ec;
  if (!stdfs::exists(path, ec)) return {};
  auto content = read_text(path);
  if (!content) throw PersonalContextError("Cannot read your personal rules file " + path.string());
  Value data;
  try {
    data = yaml::load(*content);
  } catch (const std::exception& e) {
    throw PersonalContextError("Your personal rules file " + path.string() + " is not valid YAML: " + e.what());
  }
  // An empty file parses to null and counts as having no rules, unlike a top level of another
  // kind, which is refused.
  if (data.is_none()) return {};
  if (!data.is_dict()) throw PersonalContextError("Your personal rules file " + path.string() + " is not a mapping");
  Dict sections;
  for (const auto& [key, section] : data.as_dict()) {
    if (section.is_dict()) sections.set(key, section);
  }
  return sections;
}

List personal_rules_as_list() {
  Dict sections = load_personal_rules();
  List out;
  for (const auto& [type, key] : kRuleSections) {
    const Value* section = sections.get(key);
    if (!section) continue;
    // as_dict needs no check here because load_personal_rules lets only mappings through. Sections
    // whose names are not in the table are not listed.
    for (const auto& [slug, entry] : section->as_dict()) {
      if (!entry.is_dict()) continue;
      // A YAML key need not be a string, so to_text turns a slug such as 404 into text. The
      // entry's own keys are set afterwards, so one named "slug" or "ruleType" takes precedence
      // over the derived value.
      Dict raw{{"slug", Value(slug.to_text())}, {"ruleType", Value(type)}};
      for (const auto& [k, v] : entry.as_dict()) raw.set(k, v);
      out.push_back(Value(std::move(raw)));
    }
  }
  return out;
}

std::string slugify_rule_name(std::string_view name) { return slugify(name, "rule"); }

// The type and name are checked before the file is loaded, and the write comes last, so a refused
// rule leaves the file as it was. Sections that are mappings but unknown to the table are loaded
// and written back with the rest.
std::string add_personal_rule(const NewRule& rule) {
  bool known = false;
  for (const auto& [type, key] : kRuleSections) known = known || type == rule.rule_type;
  if (!known) throw PersonalContextError("Unknown rule type: " + rule.rule_type);
  if (text::strip(rule.name).empty()) throw PersonalContextError("A rule needs a name.");
  Dict sections = load_personal_rules();
  std::string slug = slugify_rule_name(rule.name);
  std::string key(section_for_type(rule.rule_type));
  Value* section = sections.get(key);
  if (!section) {
    sections.set(key, Value(Dict{}));
    // Looked up again because `section` must point at the mapping stored inside `sections`: the
    // rule is added through this pointer and `sections` is what gets dumped.
    section = sections.get(key);
  }
  if (section->as_dict().contains(slug) && !rule.force) {
    throw PersonalContextError("A personal " + rule.rule_type + " rule '" + slug +
                               "' already exists. Use --force to overwrite it.");
  }
  // The entry is built afresh, not merged. With `force`, a rationale or phase list of the old rule
  // that is not given again is gone.
  Dict entry{{"name", Value(rule.name)}, {"description", Value(rule.description)}, {"status", Value(rule.status)}};
  if (rule.rationale) entry.set("rationale", Value(*rule.rationale));
  if (rule.command_pattern) entry.set("command_pattern", Value(*rule.command_pattern));
  if (rule.enforcement) entry.set("enforcement", Value(*rule.enforcement));
  if (!rule.applies_at.empty()) {
    List phases;
    for (const auto& p : rule.applies_at) phases.push_back(Value(p));
    entry.set("applies_at", Value(std::move(phases)));
  }
  section->as_dict().set(slug, Value(std::move(entry)));
  try {
    fs::write_atomic(rules_file(), yaml::dump(Value(sections), {.sort_keys = false, .allow_unicode = true}));
  } catch (const std::exception& e) {
    throw PersonalContextError("Could not save the rule to " + rules_file().string() + ": " + e.what());
  }
  return slug;
}

// ---------------------------------------------------------------------------
// Skills

std::string slugify_skill_name(std::string_view name) { return slugify(name, "skill"); }

std::string save_personal_skill(std::string_view name, std::string_view content, const std::optional<std::string>& slug,
                                const std::optional<std::string>& description, bool force) {
  // A given slug is used as it stands and refused if malformed, never repaired; an empty one
  // counts as not given.
  std::string chosen = (slug && !slug->empty()) ? *slug : slugify_skill_name(name);
  // Must precede user_skill_file, which accepts only a skill slug; checking here gives the user a
  // message that says what is allowed.
  if (!paths::is_skill_slug(chosen))
    throw PersonalContextError("Invalid skill slug '" + chosen +
                               "': use lower-case letters, digits and '-' (at most 64 characters).");
  const stdfs::path file = paths::user_skill_file(chosen);
  std::error_code ec;
  if (stdfs::exists(file, ec) && !force)
    throw PersonalContextError("A personal skill '" + chosen + "' already exists. Use --force to overwrite it.");
  (void)description;  // the document carries its own front matter
  write_or_refuse(file, content, "skill");
  return chosen;
}

// ---------------------------------------------------------------------------
// Memories

std::string slugify_memory_key(std::string_view name) { return slugify(name, "memory"); }

// Unlike a skill, a memory is overwritten without asking. Saving over an archived one makes it
// active again, since the front matter is written new with that status.
std::string save_personal_memory(const NewMemory& memory) {
  std::string key = (memory.key && !memory.key->empty()) ? *memory.key : slugify_memory_key(memory.name);
  // Memory keys follow the change-slug pattern, which allows "_" where a skill slug does not:
  // "my_note" passes here but would be refused as a skill.
  if (!paths::is_valid_slug(key))
    throw PersonalContextError("Invalid memory key '" + key +
                               "': use lower-case letters, digits, '-' and '_', starting with a letter or digit.");
  List tags;
  for (const auto& t : memory.tags) tags.push_back(Value(t));
  // A description or agent that was not given is written as null, so the same seven keys appear in
  // each saved memory.
  Dict front{{"name", Value(memory.name)},
             {"category", Value(memory.category)},
             {"description", memory.description ? Value(*memory.description) : Value()},
             {"tags", Value(std::move(tags))},
             {"source_agent", memory.source_agent ? Value(*memory.source_agent) : Value()},
             {"source_tool", Value(memory.source_tool)},
             {"status", Value("active")}};
  write_or_refuse(memory_dir() / (key + ".md"), memory_document(front, memory.content), "memory");
  return key;
}

void set_personal_memory_archived(std::string_view key, bool archived) {
  // Checked before the key becomes part of a path, so "../x" cannot lead out of the memory
  // directory. A malformed key gets the same message as a memory that does not exist.
  if (!paths::is_valid_slug(key)) throw PersonalContextError("No personal memory '" + std::string(key) + "'.");
  const stdfs::path file = memory_dir() / (std::string(key) + ".md");
  auto content = read_text(file);
  if (!content) throw PersonalContextError("No personal memory '" + std::string(key) + "'.");
  // The other front matter keys are kept. A file without front matter gains a block holding just
  // the status, with its whole text as the body.
  auto [front, body] = split_front_matter(*content);
  front.set("status", Value(archived ? "archived" : "active"));
  write_or_refuse(file, memory_document(front, body), "memory");
}

// ---------------------------------------------------------------------------
// Counts and meta

long long active_rule_count() {
  long long rules = 0;
  for (const Value& r : personal_rules_as_list()) {
    const Value* status = r.get("status");
    // personal_rules_as_list copies the entry's own keys, so this is the status from the file. A
    // null counts as active like an absent key; any other text, such as "draft", leaves the rule
    // out.
    if (!status || status->is_none() || status->to_text() == "active") ++rules;
  }
  return rules;
}

// Memories are loaded with the default argument, so archived ones are not counted. Only
// PersonalContextError is caught for the rules, which then count as 0 while the other two figures
// are still given.
Dict personal_counts() {
  long long rules = 0;
  try {
    rules = active_rule_count();
  } catch (const PersonalContextError&) {
    // A damaged rules file has no rules to count; `rules show` reports it.
  }
  return Dict{{"rules", Value(rules)},
              {"memories", Value(static_cast<long long>(load_personal_memories().size()))},
              {"skills", Value(static_cast<long long>(load_personal_skills().size()))}};
}

namespace {
stdfs::path meta_file() { return paths::user_meta_json(); }
}  // namespace

Dict read_meta() {
  auto content = read_text(meta_file());
  if (!content) return {};
  try {
    Value v = json::parse(*content);
    if (v.is_dict()) return v.as_dict();
  } catch (const std::exception&) {
  }
  return {};
}

void write_meta(std::string_view mode, std::string_view imported_at) {
  // Starting from the stored mapping preserves keys other than the two set here. If read_meta
  // finds nothing usable it returns an empty mapping, and the new file holds just these two.
  Dict meta = read_meta();
  meta.set("mode", Value(std::string(mode)));
  meta.set("imported_at", Value(std::string(imported_at)));
  write_or_refuse(meta_file(), json::indented(Value(meta)) + "\n", "personal meta");
}

}  // namespace murvel::personal_context
