// The `state` command group: views of the cached architecture state (show,
// lookup, context), the staged and planned impact of changes (impact, with
// its live watcher), the difference between two committed states (diff) and
// the remote generation of the state (bootstrap).
//
// Everything reads the cache files the sync engine (or the bootstrap) writes
// under .murvel/.platform/; only `bootstrap` writes, and only there and in the
// repository configuration.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "murvel/core/cli.hpp"
#include "murvel/core/value.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/services/impact_index.hpp"

// Design name: blueprint_cli (this is murvel::commands::state).
namespace murvel::commands::state {

namespace stdfs = std::filesystem;

// ---------------------------------------------------------------------------
// Cache loading

struct MapCache {
  impact_index::ElementIndex file_to_elements;
  impact_index::RuleIndex file_to_rules;  // empty without a non-empty rules mapping
  Value state_data;                       // the state mapping, or none
  bool has_rules = false;                 // the rules file loaded as a mapping
};

// The map, rules and state of the repository's cache, read through the cache
// door (a cache that holds another project's context reads as one without a
// map). A missing map, or one that is not
// a usable mapping, is reported on stderr ("Error: murvelmap not found at
// ..." / "... is corrupt or unparseable.") and ends the command with exit
// status 1 (cli::Exit). Rules and state problems are silent.
MapCache load_map_or_exit(const stdfs::path& repo_root);

// ---------------------------------------------------------------------------
// Bootstrap

// The three state cache files, in backup order.
inline constexpr std::string_view STATE_FILES[] = {paths::STATE_NAME, paths::MAP_NAME, paths::RULES_NAME};

cli::Command build_state_group();

// Reached only by the tests; not part of the module's surface.
namespace detail {

// The map document for the show views, or none: missing, empty or not a
// mapping silently; unparseable or unreadable with one warning.
std::optional<Dict> load_map_data(const std::optional<stdfs::path>& cache_dir);

// The name on the first "# System: " line of system-context.md, trimmed; none
// without such a line or a readable UTF-8 file.
std::optional<std::string> extract_system_name(const stdfs::path& cache_dir);

}  // namespace detail

}  // namespace murvel::commands::state
