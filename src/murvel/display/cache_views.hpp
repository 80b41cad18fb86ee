// Display helpers shared by the cache views: the rules cache's section table,
// the inactive rule statuses, and the renderers of rule sections.
//
// Every value from a cache file, the personal store or the cloud is escaped
// before it is placed into style markup.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "murvel/core/value.hpp"
#include "murvel/foundations/worktree_list.hpp"

namespace murvel::output {
class Console;
}

// Design name: _display (this is murvel::cache_views).
namespace murvel::cache_views {

namespace stdfs = std::filesystem;

// The sections of the rules cache and the rule type of each, in display
// order; the legacy `invariants` and `guardrails` read as checks and
// constraints.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 7> RULE_SECTION_ORDER = {{
    {"principles", "principle"},
    {"process", "process"},
    {"adrs", "adr"},
    {"checks", "check"},
    {"invariants", "check"},
    {"constraints", "constraint"},
    {"guardrails", "constraint"},
}};

// Lower-case statuses of retired rules.
bool is_inactive_status(std::string_view lower_status);
inline constexpr std::array<std::string_view, 5> INACTIVE_RULE_STATUSES = {"deprecated", "superseded", "rejected",
                                                                           "archived", "retired"};

// The display label of a rule entry: its `title`, else its `name` (text
// form), else empty.
std::string rule_label(const Value& entry);

struct SemanticRule {
  std::string slug;
  std::string rule_type;
  std::string label;
};

// The rules that need judgment (principles, ADRs, checks) of a merged
// sections mapping, in section-table order, active ones only, each slug once
// per type.
std::vector<SemanticRule> collect_semantic_rules(const Value& sections);

struct ProjectCache {
  stdfs::path repo_root;
  stdfs::path cache_dir;  // the directory holding murvelrules.yaml
  Dict config;
};

// The repository root, its platform directory and its configuration. Throws
// cli::UserError "Not in a git repository" outside one.
ProjectCache load_project_cache();

// Warns when the linked project's synced context is `stale` (as the cache
// service judges it). Returns whether the cache directory exists.
bool check_cache(const stdfs::path& cache_dir, bool stale);

// The configured path of local documents under `key` (relative paths taken
// from the repository root), or nothing when the key is not set.
std::optional<stdfs::path> get_local_path(const Dict& config, std::string_view key);

// Prints the Markdown documents at `path`: a file, or every .md file of a
// directory in name order.
void print_local_docs(const stdfs::path& path);

// Says that nothing of `kind` ("rules") is configured, naming the
// configuration key (`local_rules_path`) that points at local documents.
void no_docs_configured(std::string_view kind, std::string_view config_key);

// The sections as display markup: one heading per category with its count,
// one line per rule. "No rules defined." when no section holds a rule
// (anything that is not a mapping included).
std::string format_declarative_rules(const Value& sections);

// One rule as display markup.
std::string render_rule_detail(std::string_view rule_type, std::string_view slug, const Value& entry);

// ---------------------------------------------------------------------------
// Architecture state views

// The repository root, its platform directory and configuration, for the
// views that need a synced cache. Without the platform directory it prints
// how to get one and ends the command (cli::Exit 1).
ProjectCache require_synced_cache();

// One file evidence item of the map on one line: the path, then its methods
// and role when given ("src/a.py  [dim]login, logout · handler[/dim]").
std::string format_file_entry(const Value& item);

// Appends the rendering of `mapping` to `lines`: "key: value" for scalars,
// "key:" and an indented block for mappings and lists.
void render_dict(std::vector<std::string>& lines, const Value& mapping, int indent = 2);

// A state subset ({metadata, <category>: ...}) as markup: compact gives one
// line per entry (slug, type, first line of the description); otherwise each
// entry's fields in full and, with a map, its file evidence.
std::string format_declarative_state(const Value& state, const std::optional<Dict>& map_data, bool compact);

// The impact of a set of files as the impact view prints it, prepared by the
// cache service (cache_view::impact_rows).
struct ImpactRows {
  struct Element {
    std::string name;      // the display name ("Auth Service")
    std::string dot_path;  // "architecture.auth-service"
    std::vector<std::string> files;
  };
  struct Rule {
    std::string type;
    std::string label;
    std::string slug;
  };
  std::vector<Element> elements;
  std::vector<Rule> rules;
  std::vector<std::string> unmapped;
};

struct ImpactView {
  std::string header;
  std::optional<std::string> footer_suffix;
  bool verbose = false;
  // Facts per element, when known.
  const std::vector<std::pair<std::string, std::vector<std::string>>>* relevant_facts = nullptr;
  const worktree_list::StatusMap* file_statuses = nullptr;
  bool attest_hint = false;
};

// The impact view: the touched elements with their files (and facts), the
// rules that apply, the unmapped files, and a summary line.
void render_impact(output::Console& console, const ImpactRows& impact, bool has_rules, const ImpactView& view);

}  // namespace murvel::cache_views
