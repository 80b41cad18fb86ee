// Skill files: slug safety, rendering, the npx install and skill folders.
#include <algorithm>
#include <system_error>

#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/sha256.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/hooks/agent_briefing.hpp"
#include "murvel/hooks/agent_briefing_io.hpp"

namespace murvel::agent_briefing {

using detail::first_one_line;
using detail::logger;
using detail::one_line;

namespace {

// Stands before the slug in file and folder names. Code that cuts it off by length must first have
// checked that the name starts with it.
constexpr std::string_view kPrefix = "murvel-";

std::string str(std::string_view s) { return std::string(s); }

// Never returns, so callers can go on to use the value as a mapping right after the check.
[[noreturn]] void not_a_mapping(std::string_view what, const Value& value) {
  throw std::runtime_error(str(what) + " must be a mapping, got " + value.type_name());
}

// The record's metadata: a missing or null entry counts as empty.
const Dict& metadata_of(const Value& record) {
  // Static, because the function returns a reference that must outlive the call. Callers have
  // already checked that the record itself is a mapping.
  static const Dict empty;
  const Value* md = record.get("metadata");
  if (!md || md->is_none()) return empty;
  if (!md->is_dict()) not_a_mapping("skill metadata", *md);
  return md->as_dict();
}

// `source` when set, else `scope` when set.
std::optional<Value> provenance_scope(const Value& skill) {
  // The order matters: a record with both keys set yields `source`, and an empty `source` falls
  // through to `scope`.
  for (const char* key : {"source", "scope"})
    if (const Value* v = skill.get(key); v && v->truthy()) return *v;
  return std::nullopt;
}

// Missing or null content counts as empty text; any other type that is not text throws instead of
// being rendered.
std::string content_of(const Value& skill) {
  const Value* content = skill.get("content");
  if (!content || content->is_none()) return {};
  if (!content->is_str())
    throw std::runtime_error(std::string("skill content must be text, got ") + content->type_name());
  return content->as_str();
}

// The given lines bring their own "---" fences. Stripping the body fixes the spacing: one blank
// line before it and one newline after, so equal input gives equal files, which the unchanged
// check in write_skill_files_to_dir relies on.
std::string join_file(const std::vector<std::string>& front_matter_lines, std::string_view body) {
  return text::join(front_matter_lines, "\n") + "\n\n" + text::strip(body) + "\n";
}

}  // namespace

// ---------------------------------------------------------------------------
// Slugs

bool is_safe_slug(std::string_view slug) { return paths::is_skill_slug(slug); }

// The type is tested before the pattern, since as_str needs text. The slug comes back unaltered,
// so what was checked is exactly what goes into a path; `source` only words the message.
std::string validate_slug(const Value& slug, std::string_view source) {
  if (!slug.is_str()) throw UnsafeSlugError(str(source) + " slug is not a string: " + slug.repr());
  if (!is_safe_slug(slug.as_str()))
    throw UnsafeSlugError(str(source) + " slug " + text::quoted(slug.as_str()) +
                          " fails safe-slug pattern; rejected to prevent path traversal in sync write paths");
  return slug.as_str();
}

// Candidates in order: a contextType starting with "skill:", the top-level slug, the metadata
// name, then "unknown". Whichever is chosen must still pass validate_slug.
std::string extract_slug(const Value& skill) {
  if (!skill.is_dict()) not_a_mapping("skill record", skill);
  std::string context_type;
  if (const Value* ct = skill.get("contextType"); ct && !ct->is_none()) {
    if (!ct->is_str()) throw std::runtime_error(std::string("contextType must be text, got ") + ct->type_name());
    context_type = ct->as_str();
  }
  // Drops the six characters of "skill:", so "skill:my-tool" gives "my-tool". This form is checked
  // as it stands, without the lowercasing and hyphens applied below.
  if (text::starts_with(context_type, "skill:")) return validate_slug(Value(context_type.substr(6)), "skill");

  Value raw("unknown");
  // A slug key that is present wins even when its value is null; the metadata name is not tried
  // then, and the type check below throws.
  if (const Value* top = skill.get("slug")) {
    raw = *top;
  } else if (const Value* name = metadata_of(skill).get("name")) {
    raw = *name;
  }
  // A plain runtime_error, not an UnsafeSlugError: write_skill_files_to_dir skips a record for the
  // latter but lets this one end the whole write.
  if (!raw.is_str()) throw std::runtime_error(std::string("skill slug source must be text, got ") + raw.type_name());
  // A display name becomes a slug here: "My Tool" turns into "my-tool" before it is checked.
  return validate_slug(Value(text::replace_all(text::lower(raw.as_str()), " ", "-")), "skill");
}

// ---------------------------------------------------------------------------
// Front matter and rendering

std::pair<Value, std::string> detail::parse_frontmatter(std::string_view content) {
  // Splits text into its front matter and body: "---\nname: a\n---\nbody" gives a mapping with
  // name "a" and the body "body". Without an opening or a closing marker the content comes back
  // whole, with an empty mapping.
  if (!text::starts_with(content, "---")) return {Value(Dict{}), str(content)};
  std::size_t second = content.find("---", 3);
  if (second == std::string_view::npos) return {Value(Dict{}), str(content)};
  try {
    Value front = yaml::load(content.substr(3, second - 3));
    // An empty block becomes an empty mapping. Other YAML, such as a list, is returned as loaded,
    // so callers must test is_dict before they use it.
    if (!front.truthy()) front = Value(Dict{});
    return {std::move(front), text::strip(content.substr(second + 3))};
  } catch (const std::exception&) {
    // A block that does not parse is treated as no front matter at all, and the returned body
    // still contains it.
    return {Value(Dict{}), str(content)};
  }
}

// Keeps 12 hex digits, which is 48 bits of the digest.
std::string detail::skill_content_hash(std::string_view content) { return sha256::hex(content).substr(0, 12); }

// "skill_md" keeps the front matter a skill brings and adds to it; the other formats rebuild it
// from the name and description alone.
std::string build_skill_file(const Value& skill, std::string_view fmt) {
  if (!skill.is_dict()) not_a_mapping("skill record", skill);
  std::string content = content_of(skill);

  if (fmt == "skill_md") {
    std::optional<Value> scope = provenance_scope(skill);
    // Taken from the content as received, before scope and hash are added, so the stored hash does
    // not depend on its own presence in the file.
    std::string hash = detail::skill_content_hash(content);
    if (text::starts_with(content, "---")) {
      auto [front, body] = detail::parse_frontmatter(content);
      if (!front.is_dict()) not_a_mapping("skill front matter", front);
      // set runs on the skill's own mapping, so its other keys survive, while scope and
      // content_hash take the values computed here.
      if (scope) front.as_dict().set("scope", *scope);
      front.as_dict().set("content_hash", Value(hash));
      // Stripped so that the dump's own trailing newline does not leave a blank line before the
      // closing fence.
      std::string dumped = text::strip(yaml::dump_ordered(front));
      return "---\n" + dumped + "\n---\n\n" + text::strip(body) + "\n";
    }
    // Reached only by content without front matter. The slug is validated even when the metadata
    // supplies the name.
    std::string slug = extract_slug(skill);
    const Dict& meta = metadata_of(skill);
    std::vector<std::string> lines = {
        "---",
        "name: " + first_one_line({meta.get("name")}, slug),
        "description: \"" + first_one_line({meta.get("description")}, "") + "\"",
        "source: murvel",
    };
    if (scope) lines.push_back("scope: " + one_line(*scope));
    lines.push_back("content_hash: " + hash);
    lines.push_back("---");
    return join_file(lines, content);
  }

  std::string slug = extract_slug(skill);
  auto [front, body] = detail::parse_frontmatter(content);
  if (!front.is_dict()) not_a_mapping("skill front matter", front);
  const Dict& meta = metadata_of(skill);
  // The skill's own front matter goes before the record's metadata, and the slug is the last
  // resort, so the name is never missing.
  std::string name = first_one_line({front.get("name"), meta.get("name")}, slug);
  std::string description = first_one_line({front.get("description"), meta.get("description")}, "");
  // The surrounding quotes are part of this string, so the lines below append it as it is. Name
  // "Lint" and description "Checks code" give "murvel skill — Lint. Checks code".
  std::string labelled = "\"murvel skill — " + name + ". " + description + "\"";
  if (fmt == "cursor_mdc") return join_file({"---", "description: " + labelled, "alwaysApply: false", "---"}, body);
  if (fmt == "windsurf") return join_file({"---", "trigger: model_decision", "description: " + labelled, "---"}, body);
  // Any format name not matched above ends up here.
  return join_file({"---", "name: " + name, "description: \"" + description + "\"", "---"}, body);
}

// ---------------------------------------------------------------------------
// Platform skills installed by npx

namespace {

// Keys of the lock's "skills" object; empty for a missing or malformed lock.
std::set<std::string> npx_lock_keys(const stdfs::path& repo_root) {
  std::string bytes;
  try {
    bytes = fs::read(repo_root / NPX_LOCK_FILE);
  } catch (const std::system_error&) {
    // An unreadable lock gives no keys, and npx_skill_dirs then vouches for no folder.
    return {};
  }
  Value doc;
  try {
    doc = json::parse(bytes);
  } catch (const std::exception&) {
    return {};
  }
  std::set<std::string> keys;
  const Value* skills = doc.is_dict() ? doc.get("skills") : nullptr;
  if (!skills || !skills->is_dict()) return keys;
  // Only the names count; what the lock stores under each is not looked at.
  for (const auto& [key, value] : skills->as_dict())
    if (key.is_str()) keys.insert(key.as_str());
  return keys;
}

}  // namespace

// Finds the folders that both the lock and the disk confirm: named in the lock, carrying the
// prefix, and real directories. Returns slug and path pairs sorted by path.
std::vector<std::pair<std::string, stdfs::path>> detail::npx_skill_dirs(const stdfs::path& repo_root) {
  std::set<std::string> keys = npx_lock_keys(repo_root);
  if (keys.empty()) return {};
  std::vector<stdfs::path> entries;
  try {
    stdfs::path folder = repo_root / NPX_SKILLS_DIR;
    std::error_code ec;
    if (!stdfs::is_directory(folder, ec)) return {};
    for (const auto& entry : stdfs::directory_iterator(folder))
      if (text::starts_with(entry.path().filename().string(), kPrefix)) entries.push_back(entry.path());
  } catch (const std::filesystem::filesystem_error&) {
    // A failure part way through drops the entries gathered so far, so callers see the full
    // listing or nothing.
    return {};
  }
  // Directory iteration has no specified order; sorting gives the same record order on every run.
  std::sort(entries.begin(), entries.end());
  std::vector<std::pair<std::string, stdfs::path>> dirs;
  for (const auto& path : entries) {
    std::error_code ec;
    // Must come before the is_directory test, which follows links and would accept a link to a
    // folder elsewhere.
    if (stdfs::is_symlink(stdfs::symlink_status(path, ec))) continue;
    std::string name = path.filename().string();
    // The lock is matched on the full folder name, prefix included; the slug is cut out only
    // afterwards, so "murvel-lint" yields "lint".
    if (!stdfs::is_directory(path, ec) || !keys.count(name)) continue;
    dirs.emplace_back(name.substr(kPrefix.size()), path);
  }
  return dirs;
}

std::set<std::string> installed_platform_slugs(const stdfs::path& repo_root) {
  std::set<std::string> slugs;
  for (auto& [slug, dir] : detail::npx_skill_dirs(repo_root)) slugs.insert(slug);
  return slugs;
}

// Turns installed folders into records of the shape extract_slug and build_skill_file take, so
// they can be written out like other skills.
List read_platform_skills_from_npx(const stdfs::path& repo_root) {
  List records;
  for (const auto& [slug, dir] : detail::npx_skill_dirs(repo_root)) {
    stdfs::path file = dir / "SKILL.md";
    // The vouched folders are real directories; a SKILL.md that links
    // elsewhere is not taken either, so no file outside the install can be
    // copied into the agents' skill folders.
    if (fs::is_symlink(file)) continue;
    std::string content;
    try {
      content = detail::read_text(file);
    } catch (const std::system_error&) {
      continue;
    }
    // Blank files are skipped, and so are those above the limit; a file of exactly the maximum
    // length is kept.
    if (text::strip(content).empty() || text::length(content) > PLATFORM_SKILL_MAX_CHARS) continue;
    // A plain variable, not a structured binding: the lambda below captures it.
    const Value front = detail::parse_frontmatter(content).first;
    // Unlike the skips above, this throws and ends the whole read.
    if (!front.is_dict()) not_a_mapping("front matter of " + file.string(), front);
    // A key that is missing or holds an empty value takes the fallback.
    auto pick = [&](const char* key, Value fallback) {
      const Value* v = front.get(key);
      return (v && v->truthy()) ? *v : fallback;
    };
    Dict metadata;
    metadata.set("name", pick("name", Value(slug)));
    metadata.set("description", pick("description", Value("")));
    metadata.set("category", pick("type", Value("skill")));
    Dict record;
    // Ties the slug to the folder name: extract_slug looks at contextType first, so a different
    // name in the front matter cannot move the skill to another folder.
    record.set("contextType", Value("skill:" + slug));
    // The whole file, front matter included, so build_skill_file carries the original keys over.
    record.set("content", Value(content));
    // provenance_scope picks this up, so the rendered skill_md file says "scope: platform".
    record.set("source", Value("platform"));
    record.set("metadata", Value(std::move(metadata)));
    records.emplace_back(std::move(record));
  }
  return records;
}

// ---------------------------------------------------------------------------
// Skill folders

void detail::write_skill_files_to_dir(const stdfs::path& target_dir, const List& skills, std::string_view fmt,
                                      const SkillDirOptions& options) {
  // Slugs delivered in this run; pruning keeps whatever is listed here.
  std::set<std::string> incoming;
  const std::string ext = options.file_ext;
  for (const Value& record : skills) {
    if (!record.is_dict()) not_a_mapping("skill record", record);
    std::string slug;
    try {
      slug = extract_slug(record);
    } catch (const UnsafeSlugError& e) {
      logger().warning(std::string("Skipping skill with unsafe slug during sync write: ") + e.what());
      continue;
    }
    // Recorded before the size check, so a skill now too large is not written, yet its earlier
    // copy is not pruned.
    incoming.insert(slug);
    std::string rendered = build_skill_file(record, fmt);
    if (text::length(rendered) > options.max_size) continue;

    stdfs::path file;
    if (options.use_subdirs) {
      stdfs::path dir = target_dir / (str(kPrefix) + slug);
      // A linked skill folder is unlinked first; otherwise the file would be written into the
      // folder the link points to.
      if (fs::is_symlink(dir)) fs::remove(dir);
      fs::create_directories(dir);
      file = dir / ("SKILL." + ext);
    } else {
      file = target_dir / (str(kPrefix) + slug + "." + ext);
    }
    // A link standing where the skill file belongs is replaced by a regular
    // file; the write never goes through it.
    if (fs::is_symlink(file)) {
      fs::remove(file);
    } else if (stdfs::exists(file) && detail::read_text(file) == rendered) {
      continue;
    }
    detail::write_owned_file(file, rendered);
  }

  if (!options.prune) return;
  // A path ending in a separator has no filename, and its parent_path only drops that separator.
  // Then "repo/.cursor/skills" leads two levels up to "repo", so target_dir must lie exactly that
  // deep.
  stdfs::path dir = target_dir.has_filename() ? target_dir : target_dir.parent_path();
  // Without a confirmed npx install in the repository, nothing is deleted.
  if (installed_platform_slugs(dir.parent_path().parent_path()).empty()) return;

  std::vector<stdfs::directory_entry> entries;
  // Listed in full before deleting, since removing entries during iteration leaves it unspecified
  // whether the iterator still reports them.
  for (const auto& entry : stdfs::directory_iterator(target_dir)) entries.push_back(entry);
  for (const auto& entry : entries) {
    // Links are left alone, whatever their name.
    if (entry.is_symlink()) continue;
    std::string name = entry.path().filename().string();
    if (!text::starts_with(name, kPrefix)) continue;
    if (options.use_subdirs) {
      if (entry.is_directory() && !incoming.count(name.substr(kPrefix.size()))) fs::remove_all(entry.path());
    } else {
      // stem drops the last extension, so "murvel-lint.mdc" is compared as "lint".
      std::string stem = entry.path().stem().string();
      if (entry.is_regular_file() && !incoming.count(stem.substr(kPrefix.size()))) fs::remove(entry.path());
    }
  }
}

// Logs the refusal once and rethrows it, leaving each caller to decide whether to stop or go on.
void require_skill_folder_inside(const stdfs::path& repo_root, const stdfs::path& folder) {
  try {
    fs::require_inside(repo_root, folder, /*refuse_final_link=*/false);
  } catch (const fs::LinkRefusedError& refused) {
    detail::warn_once(refused.what());
    throw;
  }
}

stdfs::path ensure_skill_dir(const stdfs::path& repo_root, std::string_view agent_dir) {
  const stdfs::path dir = repo_root / agent_dir / "skills";
  // Checked before the folder is created, because creating directories would follow a linked
  // parent out of the repository.
  require_skill_folder_inside(repo_root, dir);
  fs::create_directories(dir);
  if (!stdfs::is_directory(dir)) throw std::runtime_error("not a folder: " + dir.string());
  return dir;
}

namespace {

// Deletes `murvel-*.<ext>` regular files an older version left in a rules folder.
void cleanup_legacy_murvel_skill_files(const stdfs::path& legacy_dir, std::string_view file_ext) {
  std::error_code ec;
  if (!stdfs::is_directory(legacy_dir, ec)) return;
  // extension() includes the dot, so "mdc" has to be compared as ".mdc".
  std::string suffix(".");
  suffix += file_ext;
  std::vector<stdfs::directory_entry> entries;
  for (const auto& entry : stdfs::directory_iterator(legacy_dir)) entries.push_back(entry);
  for (const auto& entry : entries) {
    if (entry.is_symlink() || !entry.is_regular_file()) continue;
    if (!text::starts_with(entry.path().filename().string(), kPrefix)) continue;
    if (entry.path().extension().string() != suffix) continue;
    // One file that cannot be deleted does not stop the removal of the others.
    std::error_code ignored;
    fs::remove(entry.path(), ignored);
  }
}

void write_agent_native_skills(const stdfs::path& repo_root, std::string_view agent_dir_name,
                               std::string_view legacy_ext, const List& skills) {
  stdfs::path agent_dir = repo_root / agent_dir_name;
  std::error_code ec;
  // Without the agent's own folder, nothing is created for that agent.
  if (!stdfs::is_directory(agent_dir, ec)) return;
  // The older files are removed only where the rules folder stays inside the
  // repository; the skills folder must as well, or nothing is written.
  bool rules_inside = true;
  try {
    require_skill_folder_inside(repo_root, agent_dir / "rules");
  } catch (const fs::LinkRefusedError&) {
    rules_inside = false;
  }
  stdfs::path skills_dir = agent_dir / "skills";
  // Throws before the cleanup below, so a refused skills folder costs no older file.
  require_skill_folder_inside(repo_root, skills_dir);
  if (rules_inside) cleanup_legacy_murvel_skill_files(agent_dir / "rules", legacy_ext);
  fs::create_directories(skills_dir);
  detail::write_skill_files_to_dir(skills_dir, skills, "skill_md");
}

}  // namespace

void write_cursor_skills(const stdfs::path& repo_root, const List& skills) {
  // "mdc" selects which older rules files to clear; the new files are written as skill_md.
  write_agent_native_skills(repo_root, ".cursor", "mdc", skills);
}

void write_windsurf_skills(const stdfs::path& repo_root, const List& skills) {
  write_agent_native_skills(repo_root, ".windsurf", "md", skills);
}

namespace {

// Lets code that knows only agents::SkillWriter reach the functions above.
class FolderSkillWriter final : public agents::SkillWriter {
 public:
  void write_skill_folder(const stdfs::path& repo_root, std::string_view agent_dir, const List& skills,
                          bool prune) const override {
    // Checks and creates the folder, and throws if it is refused, so the write below starts only
    // on an accepted target.
    const stdfs::path target = ensure_skill_dir(repo_root, agent_dir);
    SkillDirOptions options;
    options.use_subdirs = true;
    options.prune = prune;
    detail::write_skill_files_to_dir(target, skills, "skill_md", options);
  }
  bool has_platform_skills(const stdfs::path& repo_root) const override {
    return !installed_platform_slugs(repo_root).empty();
  }
};

}  // namespace

const agents::SkillWriter& skill_writer() {
  // Built on first use and kept until the program ends, so the returned reference stays valid; it
  // holds no state to share.
  static const FolderSkillWriter writer;
  return writer;
}

}  // namespace murvel::agent_briefing
