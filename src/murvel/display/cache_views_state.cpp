// Renderers of the architecture state views and of the impact view.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "murvel/core/cli_errors.hpp"
#include "murvel/core/text.hpp"
#include "murvel/display/cache_views.hpp"
#include "murvel/display/output.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/foundations/section_names.hpp"

namespace murvel::cache_views {

namespace {

// Shorthand for the markup escape. Values pass through it where they are joined to style tags, so
// a bracketed word in a slug or a description prints as text instead of being read as a tag.
std::string esc(std::string_view s) { return output::escape(s); }

// Cuts before the first newline; without one, find gives npos and substr keeps the whole text.
// Text that begins with a newline therefore gives an empty string.
std::string first_line_of(const Value& v) {
  std::string text = v.to_text();
  return text::strip(text.substr(0, text.find('\n')));
}

bool is_scalar(const Value& v) { return !v.is_dict() && !v.is_list(); }

// Mutually recursive with render_dict: a non-empty mapping is rendered at indent 0 into a scratch
// list, and its lines are then prefixed here so that the dash sits on the first one only. With
// indent 4 and the bold tags left out, {a: 1, b: 2} becomes "    - a: 1" and "      b: 2". The
// indent is not clamped as in render_dict, so it must not be negative.
void render_list(std::vector<std::string>& lines, const Value& list, int indent) {
  std::string pad(static_cast<std::size_t>(indent), ' ');
  for (const Value& item : list.as_list()) {
    if (item.is_dict() && !item.as_dict().empty()) {
      bool first = true;
      std::vector<std::string> sub;
      render_dict(sub, item, 0);
      for (const std::string& line : sub) {
        lines.push_back(pad + (first ? "- " : "  ") + line);
        first = false;
      }
    } else {
      // Scalars, nested lists and empty mappings become a single entry in their text form.
      lines.push_back(pad + "- " + esc(item.to_text()));
    }
  }
}

// The entries of one category: (slug, entry) pairs; a list gives its items
// with their position as slug, data_model its entities.
std::vector<std::pair<std::string, const Value*>> entries_of(const std::string& category, const Value& value) {
  // The pointers refer into `value`, so the result must not outlive it. A scalar gives no entries.
  std::vector<std::pair<std::string, const Value*>> out;
  const Value* source = &value;
  if (category == section_names::DATA_MODEL && value.is_dict()) {
    // Without an `entities` key the mapping's own keys serve as slugs.
    const Value* entities = value.get("entities");
    if (entities) source = entities;
  }
  if (source->is_dict()) {
    for (const auto& [key, entry] : source->as_dict()) out.emplace_back(key.to_text(), &entry);
  } else if (source->is_list()) {
    std::size_t i = 0;
    // The counter is raised before it is converted, so positions start at 1.
    for (const Value& entry : source->as_list()) out.emplace_back(std::to_string(++i), &entry);
  }
  return out;
}

// Only the last branch escapes the status, since the first two print fixed letters.
std::string status_tag(const std::string& status) {
  if (status == "A") return "[green]A[/green]";
  if (status == "D") return "[red]D[/red]";
  return "[yellow]" + esc(status) + "[/yellow]";
}

}  // namespace

ProjectCache require_synced_cache() {
  ProjectCache cache = load_project_cache();
  // The error_code overload returns false on a failed lookup instead of throwing, so a missing
  // directory and one that can't be examined end in the same message.
  std::error_code ec;
  if (!stdfs::is_directory(cache.cache_dir, ec)) {
    output::error(
        "No synced project context found. Run [bold]murvel sync[/bold] (or [bold]murvel state "
        "bootstrap[/bold]) first.");
    throw cli::Exit{1};
  }
  return cache;
}

std::string format_file_entry(const Value& item) {
  if (!item.is_dict()) return esc(item.to_text());
  const Value* file = item.get("file");
  // An item without a `file` key still gets a line, with a question mark for the path.
  std::string line = esc(file ? file->to_text() : std::string("?"));
  std::vector<std::string> extra;
  const Value* methods = item.get("methods");
  if (methods && methods->is_list() && !methods->as_list().empty()) {
    std::vector<std::string> names;
    for (const Value& m : methods->as_list()) names.push_back(m.to_text());
    extra.push_back(text::join(names, ", "));
  }
  const Value* role = item.get("role");
  if (role && role->truthy()) extra.push_back(role->to_text());
  // Methods and role are collected unescaped and escaped once after joining; escaping the parts as
  // well would leave visible backslashes.
  if (!extra.empty()) line += "  [dim]" + esc(text::join(extra, " " + std::string(output::GLINT) + " ")) + "[/dim]";
  return line;
}

void render_dict(std::vector<std::string>& lines, const Value& mapping, int indent) {
  if (!mapping.is_dict()) return;
  // A negative indent counts as zero, because the cast to size_t would otherwise ask for a huge
  // string.
  std::string pad(static_cast<std::size_t>(std::max(indent, 0)), ' ');
  for (const auto& [key, value] : mapping.as_dict()) {
    std::string k = "[bold]" + esc(key.to_text()) + "[/bold]";
    // Empty mappings and lists fail these tests on purpose of the last branch, which shows them as
    // {} or [] beside the key rather than as a heading with nothing below it.
    if (value.is_dict() && !value.as_dict().empty()) {
      lines.push_back(pad + k + ":");
      render_dict(lines, value, indent + 2);
    } else if (value.is_list() && !value.as_list().empty()) {
      lines.push_back(pad + k + ":");
      render_list(lines, value, indent + 2);
    } else {
      std::string shown = value.is_dict() ? "{}" : value.is_list() ? "[]" : value.to_text();
      lines.push_back(pad + k + ": " + esc(shown));
    }
  }
}

std::string format_declarative_state(const Value& state, const std::optional<Dict>& map_data, bool compact) {
  std::vector<std::string> lines;
  // Anything but a mapping gives an empty string.
  if (!state.is_dict()) return {};
  for (const auto& [key, value] : state.as_dict()) {
    std::string category = key.to_text();
    if (category == "metadata") continue;
    // The blank line goes between categories; `lines` is still empty at the first one shown, so
    // the output has no leading gap.
    if (!lines.empty()) lines.emplace_back();
    auto entries = entries_of(category, value);
    if (is_scalar(value)) {
      lines.push_back("[bold]" + esc(category) + "[/bold]: " + esc(value.to_text()));
      continue;
    }
    // The count is that of the listed entries, so for the data model it is the number of entities
    // and not of the mapping's own keys.
    lines.push_back("[bold]" + esc(category) + "[/bold] [dim](" + std::to_string(entries.size()) + ")[/dim]");
    if (entries.empty()) lines.push_back("  [dim](empty)[/dim]");
    for (const auto& [slug, entry] : entries) {
      if (compact) {
        std::string line = "  [cyan]" + esc(slug) + "[/cyan]";
        if (entry->is_dict()) {
          const Value* type = entry->get("type");
          if (type && type->truthy()) line += " [dim](" + esc(type->to_text()) + ")[/dim]";
          const Value* description = entry->get("description");
          if (description && description->truthy()) line += " " + esc(first_line_of(*description));
        } else {
          // An entry that is no mapping has no type or description, so the first line of its text
          // form stands in.
          line += " " + esc(first_line_of(*entry));
        }
        lines.push_back(line);
        continue;
      }
      lines.push_back("  [cyan]" + esc(slug) + "[/cyan]");
      if (entry->is_dict()) {
        render_dict(lines, *entry, 4);
      } else if (entry->is_list()) {
        render_list(lines, *entry, 4);
      } else {
        lines.push_back("    " + esc(entry->to_text()));
      }
      if (!map_data) continue;
      // Must match the keys of the map: slug "auth-service" under "architecture" gives
      // "architecture.auth-service", while data model entities need the extra "entities" step that
      // entries_of skipped over. List entries use their position as the last part.
      std::string dot_path =
          category == section_names::DATA_MODEL ? category + ".entities." + slug : category + "." + slug;
      // The whole dotted path is looked up as one key, not walked level by level.
      const Value* evidence = map_data->get(dot_path);
      if (evidence && evidence->is_list() && !evidence->as_list().empty()) {
        lines.push_back("    [bold]evidence[/bold]:");
        for (const Value& item : evidence->as_list()) lines.push_back("      " + format_file_entry(item));
      }
    }
  }
  return text::join(lines, "\n");
}

void render_impact(output::Console& console, const ImpactRows& impact, bool has_rules, const ImpactView& view) {
  console.print();
  console.print("[bold]" + esc(view.header) + "[/bold]");
  console.print();
  // Each path's status, looked up once per printed file: a scan of the list
  // for every file would make the view quadratic in the changed files. The
  // list holds each path once, so the first entry is the only one.
  std::unordered_map<std::string_view, const std::string*> statuses;
  // The views and pointers in `statuses` borrow from file_statuses, which must stay unchanged
  // until this call ends. Without a status list the map stays empty and files print with no status
  // letter.
  if (view.file_statuses) {
    statuses.reserve(view.file_statuses->size());
    for (const auto& [path, status] : *view.file_statuses) statuses.try_emplace(path, &status);
  }
  auto status_of = [&](const std::string& file) -> const std::string* {
    auto it = statuses.find(file);
    return it == statuses.end() ? nullptr : it->second;
  };
  if (impact.elements.empty()) {
    console.print("  [dim]No mapped architecture elements touched.[/dim]");
  } else {
    console.print("[bold]Elements touched[/bold] [dim](" + std::to_string(impact.elements.size()) + ")[/dim]");
    for (const auto& [name, dot_path, files] : impact.elements) {
      console.print("  [cyan]" + std::string(output::SPARK) + "[/cyan] [bold]" + esc(name) + "[/bold] [dim](" +
                    esc(dot_path) + ")[/dim]");
      for (const std::string& file : files) {
        auto status = status_of(file);
        console.print("      " + (status ? status_tag(*status) + " " : std::string()) + esc(file));
      }
      if (!view.verbose || !view.relevant_facts) continue;
      // The scan does not stop at a match, so facts listed under several pairs for the same
      // element are all printed.
      for (const auto& [element, facts] : *view.relevant_facts) {
        if (element != dot_path) continue;
        for (const std::string& fact : facts)
          console.print("      [dim]" + std::string(output::GLINT) + " " + esc(fact) + "[/dim]");
      }
    }
  }
  if (!impact.rules.empty()) {
    console.print();
    console.print("[bold]Rules that apply[/bold] [dim](" + std::to_string(impact.rules.size()) + ")[/dim]");
    for (const auto& rule : impact.rules) {
      console.print("  [yellow]" + esc(text::upper(rule.type)) + ":[/yellow] " + esc(rule.label) + " [dim](" +
                    esc(rule.slug) + ")[/dim]");
    }
  } else if (!has_rules) {
    // Reached only when no rule applies and no rules were loaded. With rules loaded but none
    // applying, this section is left out and the summary's zero tells the reader.
    console.print();
    console.print("  [dim]No rules cache loaded. Run [bold]murvel sync[/bold] to fetch the project's rules.[/dim]");
  }
  if (!impact.unmapped.empty()) {
    console.print();
    console.print("[bold]Unmapped files[/bold] [dim](" + std::to_string(impact.unmapped.size()) + ")[/dim]");
    for (const std::string& file : impact.unmapped) {
      auto status = status_of(file);
      console.print("      " + (status ? status_tag(*status) + " " : std::string()) + "[dim]" + esc(file) + "[/dim]");
    }
  }
  console.print();
  std::string summary = std::to_string(impact.elements.size()) + " elements " + std::string(output::GLINT) + " " +
                        std::to_string(impact.rules.size()) + " rules " + std::string(output::GLINT) + " " +
                        std::to_string(impact.unmapped.size()) + " unmapped";
  // The suffix is added unescaped because the complete summary is escaped below when it is
  // printed.
  if (view.footer_suffix) summary += " " + std::string(output::GLINT) + " " + *view.footer_suffix;
  console.print("[dim]" + esc(summary) + "[/dim]");
  if (view.attest_hint && !impact.elements.empty()) {
    console.print("[dim]Name these touchpoints in the attestation of this change.[/dim]");
  }
}

}  // namespace murvel::cache_views
