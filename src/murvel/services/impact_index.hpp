// The staged-impact engine: which architecture elements and rules a set of
// changed (staged, uncommitted or planned) files touches.
//
// Sources are the cache files of the platform directory: the architecture map
// (murvelmap.yaml: element dot path -> list of file entries), the rules cache
// (murvelrules.yaml) and the architecture state (murvelstate.yaml).
//
// Nothing here prints, logs or writes, and nothing is kept between calls. The
// two outer operations (derive_staged_impact, impact_for_files) are
// best-effort: an unreadable or malformed cache and a missing or hanging git
// give an empty impact, never an error. The inner operations throw TypeError
// on cache content they cannot use; the outer ones turn that into the empty
// result.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "murvel/core/value.hpp"

namespace murvel::impact_index {

namespace stdfs = std::filesystem;

// Cache content of a kind the engine cannot use (a map key that is not text,
// a rule label that is not text, ...).
class TypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------
// Loading

// One cache file as a mapping: an empty document gives an empty mapping; a
// missing or unreadable file, bytes that are not UTF-8, a YAML error, more
// than one document or a top level that is not a mapping give nothing.
// Plain scalars are typed as YAML 1.1 reads them. Never throws.
std::optional<Dict> load_yaml_safe(const stdfs::path& path);

// ---------------------------------------------------------------------------
// Path keys

// Distinct path texts in insertion order, with the lookups the suffix and
// directory tiers need. Comparisons are exact and case-sensitive.
class PathKeys {
 public:
  PathKeys() = default;
  PathKeys(const PathKeys& other);
  PathKeys& operator=(const PathKeys& other);
  PathKeys(PathKeys&&) noexcept = default;
  PathKeys& operator=(PathKeys&&) noexcept = default;

  // Position of `path`, added at the end when new.
  std::size_t add(std::string_view path);
  std::optional<std::size_t> find(std::string_view path) const;
  std::size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }
  const std::string& operator[](std::size_t i) const { return keys_[i]; }
  // Positions, ascending, of the keys that end with "/" followed by `tail`.
  std::vector<std::size_t> ending_with(std::string_view tail) const;
  // Positions, ascending, of the keys that end with "/" and with which
  // `path` begins (directory entries holding it at any depth).
  std::vector<std::size_t> directories_of(std::string_view path) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // The maps view the texts of `keys_`, whose elements never move.
  std::deque<std::string> keys_;
  std::unordered_map<std::string_view, std::size_t, Hash> position_;
  // Positions ordered by the reversed text of their keys, so the keys sharing
  // an ending are neighbours; built on the first suffix lookup (callers look
  // up exact keys mostly).
  mutable std::vector<std::uint32_t> by_ending_;
};

// ---------------------------------------------------------------------------
// Element index and lookup

// Map file key -> dot paths of the elements listing it (map order, repeats
// kept). Keys are the path texts as the map spells them, in order of first
// occurrence; a key ending with "/" is a whole directory.
struct ElementIndex {
  PathKeys keys;
  std::vector<std::vector<std::string>> elements;  // parallel to keys

  void add(std::string_view path, std::string dot_path);
  // The list stored under exactly `path`, or nullptr.
  const std::vector<std::string>* find(std::string_view path) const;
  std::size_t size() const { return keys.size(); }
  bool empty() const { return keys.empty(); }
};

// Passes over "metadata", keys containing ".relationships.", values that are
// not lists and entries without a non-empty text path (a mapping's "file",
// or the entry itself when it is text). Throws TypeError for a key that is
// not text.
ElementIndex build_file_to_elements(const Dict& map_data);

// The elements of one file: the exact key; else every key ending with "/" +
// `filepath` (index order, each dot path once); else every directory key
// `filepath` lies under (the same way). Empty when nothing matches.
std::vector<std::string> lookup_elements(std::string_view filepath, const ElementIndex& file_to_elements);

// The value at a dot path of nested mappings, or nullptr (missing segment, a
// list or scalar on the way, or a stored null).
const Value* resolve_dot_path(const Value& data, std::string_view path);

// ---------------------------------------------------------------------------
// Rule index

struct RuleRecord {
  Value slug;         // the rule's key in its section, unchanged
  std::string type;   // the section name without its trailing "s"
  std::string label;  // description, else title, else slug; at most 80 characters
  Dict to_dict() const;
  bool operator==(const RuleRecord&) const = default;
};

// Map path -> the rules governing it (section order, then document order).
// Each rule is stored once in a table; the lists hold table ids.
class RuleIndex {
 public:
  PathKeys keys;
  std::vector<std::vector<std::uint32_t>> ids;  // parallel to keys

  // Adds a rule to the table and returns its id.
  std::uint32_t add_rule(RuleRecord record);
  // Appends rule `id` to the list of `path`.
  void add(std::string_view path, std::uint32_t id);
  // Stores `list` as the list of `path`.
  void set_ids(std::string_view path, std::vector<std::uint32_t> list);
  // Stores `records` as the list of `path` (each added to the table).
  void set(std::string_view path, const std::vector<RuleRecord>& records);
  const RuleRecord& rule(std::uint32_t id) const { return table_[id]; }
  // Key under which two rules count as the same slug (numbers compare by
  // value, as mapping keys do).
  const std::string& slug_key(std::uint32_t id) const { return slug_keys_[id]; }
  // The list stored under exactly `path`, or nullptr.
  const std::vector<std::uint32_t>* find(std::string_view path) const;
  // Copies of the records of the list at position `pos`.
  std::vector<RuleRecord> records(std::size_t pos) const;
  std::size_t size() const { return keys.size(); }
  bool empty() const { return keys.empty(); }

 private:
  std::vector<RuleRecord> table_;
  std::vector<std::string> slug_keys_;
};

// The six rule sections, in the order their rules are listed.
inline constexpr const char* RULE_SECTIONS[] = {"principles", "adrs",        "checks",
                                                "invariants", "constraints", "guardrails"};

// Resolves each rule's `scope` (element dot paths) and `applicable_files`
// (wildcard patterns, also matched as plain substrings) against the paths of
// the element index. Throws TypeError for a label that is not text or a
// scope entry that is not a scalar.
RuleIndex build_file_to_rules(const Dict& rules_data, const ElementIndex& file_to_elements);

// ---------------------------------------------------------------------------
// Element names and tree

// "architecture.auth-service" -> "Auth Service": the last segment, "-" and
// "_" as spaces, title-cased.
std::string get_element_display_name(std::string_view dot_path);
// The parent's dot path from the element's "parent" field in the state (the
// same category prefix, the parent slug last), or nothing.
std::optional<std::string> get_element_parent(std::string_view dot_path, const Value& state_data);
// (dot path, depth) rows: parents before children, siblings by code point,
// depth counting only ancestors among `dot_paths`. Elements in a parent loop
// are left out.
std::vector<std::pair<std::string, int>> build_element_tree(const std::vector<std::string>& dot_paths,
                                                            const Value& state_data);

// ---------------------------------------------------------------------------
// Plan file paths

// The recognised source-file extensions, in the order they are tried.
inline constexpr std::array<std::string_view, 31> FILE_EXTENSIONS = {
    ".py",   ".ts",   ".tsx",    ".js",   ".jsx",   ".yaml", ".yml", ".json", ".toml", ".cfg", ".ini",
    ".sql",  ".go",   ".rs",     ".java", ".kt",    ".rb",   ".php", ".sh",   ".bash", ".zsh", ".css",
    ".scss", ".html", ".svelte", ".vue",  ".swift", ".c",    ".cpp", ".h",    ".hpp"};

// File paths a Markdown plan mentions (URLs removed first; leading "." and
// "/" stripped; truncations of longer paths dropped), sorted.
std::vector<std::string> extract_file_paths_from_plan(std::string_view content);

// ---------------------------------------------------------------------------
// Tokens and facts

inline constexpr std::size_t MIN_STEM_LEN = 4;
inline constexpr std::size_t MIN_FACT_OVERLAP = 3;

// Lower-cased, stemmed content words of at least three ASCII letters or
// digits, stop words left out.
std::set<std::string> tokenize(std::string_view text);

struct StateElement {
  std::string description;
  std::vector<std::string> facts;
};
// Dot path -> description and text facts of the comparable sections'
// elements and of the data model's entities, in walking order.
std::vector<std::pair<std::string, StateElement>> collect_state_elements(const Dict& state_data);
// Per dot path (in the given order), the facts sharing at least
// MIN_FACT_OVERLAP tokens with `source_tokens`; elements without one are left
// out.
std::vector<std::pair<std::string, std::vector<std::string>>> filter_facts_by_tokens(
    const std::set<std::string>& source_tokens, const std::vector<std::string>& dot_paths, const Value& state_data);

// ---------------------------------------------------------------------------
// Suggestions for unmapped files

inline constexpr std::size_t MAX_DIR_ELEMENTS = 5;

struct Suggestions {
  std::map<std::string, std::vector<std::string>> suggested;  // dot path -> sorted files
  std::set<std::string> remaining;
};
// Each file inherits the elements of the mapped entries of its immediate
// directory: all of them when there are at most MAX_DIR_ELEMENTS, else only
// the one with most entries (ties: the greatest dot path).
Suggestions suggest_elements_for_unmapped(const std::vector<std::string>& unmapped,
                                          const ElementIndex& file_to_elements);

// ---------------------------------------------------------------------------
// Impact

struct Impact {
  // Elements touched, in order of first touch, each with its files (sorted,
  // each once).
  std::vector<std::pair<std::string, std::vector<std::string>>> affected_elements;
  // Rules applying to at least one file, once per slug in order of first
  // appearance; the record kept is the last one met.
  std::vector<RuleRecord> applicable_rules;
  std::vector<std::string> unmapped_files;  // sorted by code point, each once
  bool has_map = false;

  // {affected_elements, applicable_rules, unmapped_files, has_map}.
  Dict to_dict() const;
};

struct StagedImpact : Impact {
  std::vector<std::string> staged_files;        // in git's order
  std::optional<std::string> staged_diff_hash;  // none: nothing staged, or unreadable
  // The impact keys, then staged_files and staged_diff_hash.
  Dict to_dict() const;
};

// Time limit of each git run of derive_staged_impact.
inline constexpr int STAGED_GIT_TIME_LIMIT_SECONDS = 10;

// The impact of the staged files, plus their list and the SHA-256 of the
// staged diff (CR LF as LF; none when the diff is only whitespace).
StagedImpact derive_staged_impact(const stdfs::path& repo_root);
// The same, for views that show nothing when nothing is staged: none then,
// without the diff run and the cache reads that would only be dropped.
std::optional<StagedImpact> derive_staged_impact_if_any(const stdfs::path& repo_root);
// The impact of any file list against the cached map and rules, read through
// the cache door (another project's cache, or a damaged map, is no map).
Impact impact_for_files(const stdfs::path& repo_root, const std::vector<std::string>& staged_files);
// The same against map and rules the caller loaded (mappings, or none).
Impact impact_for_files(const Value& map_data, const Value& rules_data, const std::vector<std::string>& staged_files);
// The impact of `file_paths` against built indexes (no guard: TypeError
// propagates).
Impact analyze_plan_impact(const std::vector<std::string>& file_paths, const ElementIndex& file_to_elements,
                           const RuleIndex& file_to_rules);
// The rules of one file: the exact key's list when non-empty, else the
// records of every key ending with "/" + `filepath`, each slug once.
std::vector<RuleRecord> lookup_rules_suffix(std::string_view filepath, const RuleIndex& file_to_rules);

namespace detail {
// Reached only by the tests; not part of the module's surface.

// Drops every path that a longer kept path ends with after a "/" (or equals);
// the kept paths sorted by code point.
std::vector<std::string> deduplicate_paths(const std::vector<std::string>& paths);
// The token without the first listed suffix it ends with that leaves at least
// MIN_STEM_LEN characters; else the token as it is.
std::string stem(std::string_view token);
}  // namespace detail

}  // namespace murvel::impact_index
