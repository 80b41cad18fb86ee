/*
 * Turns the user's personal Markdown files into record lists. Both loaders walk a sorted directory
 * listing, read each file as UTF-8 text, split off its YAML front matter and build one Dict per
 * file. Nothing is kept between calls, so every call reads the disk again. A file that cannot be
 * read is skipped without an error, and broken front matter only leaves the metadata empty, so one
 * bad file does not hide the others.
 */
#include "murvel/config/personal_context.hpp"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "murvel/core/fs.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/paths.hpp"

namespace murvel::personal_context {

namespace {

// UTF-8 text with universal newlines, or nothing when the file cannot be read
// or is not UTF-8.
std::optional<std::string> read_text(const stdfs::path& path) {
  auto bytes = fs::try_read(path);
  if (!bytes || !text::valid_utf8(*bytes)) return std::nullopt;
  return text::universal_newlines(*bytes);
}

// (front matter mapping, body) of a "---" delimited document; an empty
// mapping and the whole text when there is no usable front matter.
std::pair<Dict, std::string> split_front_matter(const std::string& content) {
  if (content.rfind("---", 0) == 0) {
    // For "---\nname: x\n---\nHello" the search finds index 12, so the YAML is "\nname: x\n" and
    // the body "Hello". YAML that throws or is not a mapping falls through to the last return.
    std::size_t end = content.find("---", 3);
    if (end != std::string::npos) {
      try {
        Value front = yaml::load(std::string_view(content).substr(3, end - 3));
        if (front.is_dict()) return {front.as_dict(), text::strip(std::string_view(content).substr(end + 3))};
      } catch (const std::exception&) {
      }
    }
  }
  return {Dict{}, content};
}

std::vector<stdfs::path> sorted_entries(const stdfs::path& dir) {
  std::vector<stdfs::path> entries;
  std::error_code ec;
  if (!stdfs::is_directory(dir, ec)) return entries;
  // Iteration order is unspecified, hence the sort below. An error ends the walk and keeps the
  // entries gathered so far.
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  std::sort(entries.begin(), entries.end());
  return entries;
}

Value pick(const Dict& front, const char* key, Value fallback) {
  const Value* v = front.get(key);
  return (v && v->truthy()) ? *v : std::move(fallback);
}

}  // namespace

stdfs::path user_dir() { return paths::user_dir(); }
stdfs::path skills_dir() { return user_dir() / "skills"; }
stdfs::path memory_dir() { return user_dir() / "memory"; }

List load_personal_skills() {
  List skills;
  for (const auto& dir : sorted_entries(skills_dir())) {
    std::error_code ec;
    std::string slug = dir.filename().string();
    if (!paths::is_skill_slug(slug) || !stdfs::is_directory(dir, ec)) continue;
    auto content = read_text(dir / "SKILL.md");
    if (!content) continue;
    auto [front, body] = split_front_matter(*content);
    // Only these three keys are copied from the front matter; a missing name falls back to the
    // folder name.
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
    // Only the exact string "archived" counts; a missing or non-string status leaves the memory
    // active, so each readable file lands in just one of the two lists.
    bool is_archived = status && status->is_str() && status->as_str() == "archived";
    if (is_archived != archived) continue;
    Dict record;
    record.set("key", Value(file.stem().string()));
    record.set("content", Value(body));
    // Moving front is safe only here, since status points into it.
    record.set("metadata", Value(std::move(front)));
    memories.emplace_back(std::move(record));
  }
  return memories;
}

}  // namespace murvel::personal_context
