// The tool server's view of the local context cache: the architecture state,
// the architecture map and the rules, read from the cache files the sync
// writes under .murvel/.platform/.
#pragma once

#include <filesystem>

#include "murvel/core/value.hpp"

// Design name: mcp_server::cache (this is murvel::cache_view).
namespace murvel::cache_view {

namespace stdfs = std::filesystem;

struct CacheData {
  Value state;       // murvelstate.yaml
  Value map_data;    // murvelmap.yaml
  Value rules_data;  // murvelrules.yaml
};

// Each item is the file's mapping (empty for an empty document), or none when
// the file is missing, unreadable, malformed or not a mapping. Never throws.
// Without `with_state` the state is not read (it stays none): callers that
// only map files to elements and rules skip the largest cache file.
CacheData load_cache(const stdfs::path& repo_root, bool with_state = true);

}  // namespace murvel::cache_view
