/*
 * Turns the synced rule sections and local documents of a project into terminal output and a flat
 * rule list. Rule data arrives as a dict of sections, each a dict from slug to entry, and sections
 * of another shape are skipped. One path reduces it to active principles, ADRs and checks; the
 * others build markup strings for a grouped list and a single rule, sharing the same label and
 * status fallbacks. The remaining functions locate the project's cache and configured paths, print
 * Markdown files and tell the user when something is absent.
 */
#include "murvel/display/cache_views.hpp"

#include <algorithm>

#include "murvel/core/fs.hpp"
#include "murvel/core/text.hpp"
#include "murvel/display/output.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/repository.hpp"

namespace murvel::cache_views {

namespace {

// One printed heading and the section keys whose entries are pooled under it.
struct Category {
  std::string_view title;
  std::vector<std::string_view> sections;
};

// The order here is the order of the printed groups, and a section key not named here doesn't
// appear in that list.
const std::vector<Category>& categories() {
  static const std::vector<Category> kCategories = {
      {"Principles", {"principles"}},
      {"Process", {"process"}},
      {"ADRs", {"adrs"}},
      {"Checks", {"checks", "invariants"}},
      {"Constraints", {"constraints", "guardrails"}},
  };
  return kCategories;
}

// An entry that is not a dict, or has a missing or null status, counts as active, so plain-text
// rules are kept.
std::string status_of(const Value& entry) {
  const Value* status = entry.is_dict() ? entry.get("status") : nullptr;
  if (!status || status->is_none()) return "active";
  return status->to_text();
}

// The first line of a text, cut to `limit` characters with an ellipsis.
std::string first_line(const std::string& text, std::size_t limit) {
  // The limit includes the ellipsis: with 100, a line of 101 characters becomes 99 plus the
  // ellipsis. The limit must be at least 1, since the subtraction is unsigned.
  std::string line = text.substr(0, text.find('\n'));
  line = text::strip(line);
  if (text::length(line) > limit) line = text::slice(line, 0, limit - 1) + "\u2026";
  return line;
}

std::string list_text(const Value& value) {
  if (!value.is_list()) return value.to_text();
  std::vector<std::string> parts;
  for (const Value& item : value.as_list()) parts.push_back(item.to_text());
  return text::join(parts, ", ");
}

}  // namespace

// The comparison is exact, so callers must lower-case the status first.
bool is_inactive_status(std::string_view lower_status) {
  return std::find(INACTIVE_RULE_STATUSES.begin(), INACTIVE_RULE_STATUSES.end(), lower_status) !=
         INACTIVE_RULE_STATUSES.end();
}

// An empty title falls through to the name. An empty result means no label, and each caller picks
// its own fallback.
std::string rule_label(const Value& entry) {
  if (!entry.is_dict()) return {};
  for (const char* key : {"title", "name"}) {
    const Value* v = entry.get(key);
    if (v && v->truthy()) return v->to_text();
  }
  return {};
}

std::vector<SemanticRule> collect_semantic_rules(const Value& sections) {
  std::vector<SemanticRule> out;
  if (!sections.is_dict()) return out;
  std::vector<std::pair<std::string, std::string>> seen;
  // Walking this table rather than the dict fixes the output order and decides which section wins
  // when two of the same type hold the same slug.
  for (const auto& [key, rule_type] : RULE_SECTION_ORDER) {
    if (rule_type != "principle" && rule_type != "adr" && rule_type != "check") continue;
    const Value* section = sections.get(key);
    if (!section || !section->is_dict()) continue;
    for (const auto& [slug_value, entry] : section->as_dict()) {
      std::string slug = slug_value.to_text();
      std::pair<std::string, std::string> id{std::string(rule_type), slug};
      if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
      // Recorded before the status check, so an inactive entry in an earlier section also hides an
      // active one with the same type and slug in a later section.
      seen.push_back(id);
      if (is_inactive_status(text::lower(status_of(entry)))) continue;
      std::string label = rule_label(entry);
      if (label.empty() && entry.is_dict()) {
        const Value* description = entry.get("description");
        if (description && description->truthy()) label = first_line(description->to_text(), 200);
      }
      out.push_back({slug, std::string(rule_type), label});
    }
  }
  return out;
}

ProjectCache load_project_cache() {
  stdfs::path root = repository::get_repo_root();
  return {root, paths::platform_dir(root), repository::load_local_config(root)};
}

// The result depends only on whether the directory exists; staleness adds a warning but still
// returns true. With the error code, a failed lookup reads as absent instead of throwing.
bool check_cache(const stdfs::path& cache_dir, bool stale) {
  std::error_code ec;
  bool exists = stdfs::is_directory(cache_dir, ec);
  if (exists && stale) {
    output::warning("The synced context may be out of date. Run [bold]murvel sync[/bold] to refresh it.");
  }
  return exists;
}

std::optional<stdfs::path> get_local_path(const Dict& config, std::string_view key) {
  const Value* value = config.get(key);
  if (!value || !value->is_str() || text::strip(value->as_str()).empty()) return std::nullopt;
  stdfs::path path(text::strip(value->as_str()));
  // Relative paths are anchored at the repository root, so the result doesn't depend on the
  // directory the command runs in. Without a root the path stays relative.
  if (path.is_relative()) {
    if (auto root = repository::find_repo_root()) path = *root / path;
  }
  return path;
}

void print_local_docs(const stdfs::path& path) {
  std::error_code ec;
  std::vector<stdfs::path> files;
  if (stdfs::is_directory(path, ec)) {
    for (const auto& entry : stdfs::directory_iterator(path, ec)) {
      // Only direct children with exactly this lower-case extension are taken; a path that names a
      // single file is shown whatever its extension.
      if (entry.path().extension() == ".md" && entry.is_regular_file(ec)) files.push_back(entry.path());
    }
    // Directory iteration has no guaranteed order, so sorting keeps the output stable.
    std::sort(files.begin(), files.end());
  } else if (stdfs::is_regular_file(path, ec)) {
    files.push_back(path);
  } else {
    output::warning("Local docs not found: " + output::escape(path.string()));
    return;
  }
  if (files.empty()) {
    output::info("No Markdown documents in " + output::escape(path.string()));
    return;
  }
  for (const auto& file : files) {
    auto content = fs::try_read(file);
    if (!content) {
      output::warning("Cannot read " + output::escape(file.string()));
      // One unreadable file doesn't stop the rest from being shown.
      continue;
    }
    output::section_display(file.filename().string(), text::decode_lossy(*content), {.is_markdown = true});
  }
}

void no_docs_configured(std::string_view kind, std::string_view config_key) {
  output::info("No " + std::string(kind) +
               " configured. Link a project with [bold]murvel setup[/bold] and run [bold]murvel sync[/bold], or set "
               "[bold]" +
               std::string(config_key) + "[/bold] in " + paths::config_yaml({}).string() + ".");
}

std::string format_declarative_rules(const Value& sections) {
  std::vector<std::string> blocks;
  for (const Category& category : categories()) {
    // Sections are merged before the heading is built, so its count covers them all: two checks
    // and one invariant with different slugs give 3.
    Dict combined;
    if (sections.is_dict()) {
      for (std::string_view key : category.sections) {
        const Value* section = sections.get(key);
        if (!section || !section->is_dict()) continue;
        for (const auto& [slug, entry] : section->as_dict()) combined.set(slug, entry);
      }
    }
    if (combined.empty()) continue;
    std::string block =
        "[bold]" + std::string(category.title) + "[/bold] [dim](" + std::to_string(combined.size()) + ")[/dim]";
    for (const auto& [slug, entry] : combined) {
      std::string line = "\n  [cyan]" + output::escape(slug.to_text()) + "[/cyan]";
      std::string label = entry.is_dict() ? rule_label(entry) : first_line(entry.to_text(), 100);
      if (!label.empty()) line += " " + output::escape(label);
      std::string status = status_of(entry);
      // Inactive rules stay in this list, marked by their status. The test ignores case but the
      // original spelling is printed: "Active" adds nothing, "Draft" adds "(Draft)".
      if (text::lower(status) != "active") line += " [dim](" + output::escape(status) + ")[/dim]";
      block += line;
    }
    blocks.push_back(block);
  }
  if (blocks.empty()) return "No rules defined.";
  return text::join(blocks, "\n\n");
}

std::string render_rule_detail(std::string_view rule_type, std::string_view slug, const Value& entry) {
  if (!entry.is_dict()) {
    return "[dim]" + output::escape(rule_type) + "[/dim]\n\n" + output::escape(entry.to_text());
  }
  std::string label = rule_label(entry);
  std::string out = "[bold]" + output::escape(label.empty() ? std::string(slug) : label) + "[/bold]\n";
  out += "[dim]" + output::escape(rule_type) + " " + std::string(output::GLINT) + " " +
         output::escape(status_of(entry)) + "[/dim]";
  const Value* description = entry.get("description");
  if (description && description->truthy()) out += "\n\n" + output::escape(description->to_text());
  struct Field {
    const char* title;
    std::vector<const char*> keys;
  };
  // Keys in a row are alternative spellings of one field; the first with a truthy value is printed
  // and the rest are ignored.
  static const std::vector<Field> kFields = {
      {"Rationale", {"rationale"}},
      {"Applies at", {"applies_at", "appliesAt"}},
      {"Files", {"applicable_files", "applicableFilePatterns"}},
      {"Enforcement", {"enforcement"}},
      {"Command pattern", {"command_pattern", "commandPattern"}},
      {"Check type", {"check_type", "checkType"}},
      {"Severity", {"severity"}},
  };
  bool first = true;
  for (const Field& field : kFields) {
    for (const char* key : field.keys) {
      const Value* v = entry.get(key);
      if (!v || !v->truthy()) continue;
      // A blank line sets the first printed field apart from the text above, and later ones follow
      // on consecutive lines. The flag changes only on printing, so skipped fields leave no gap.
      out += first ? "\n\n" : "\n";
      first = false;
      out += "[bold]" + std::string(field.title) + ":[/bold] " + output::escape(list_text(*v));
      break;
    }
  }
  return out;
}

}  // namespace murvel::cache_views
