#include "murvel/services/cache_view.hpp"

#include <string_view>

#include "murvel/foundations/paths.hpp"
#include "murvel/services/context_cache.hpp"
#include "murvel/services/impact_index.hpp"

namespace murvel::cache_view {

namespace {

Value load(const stdfs::path& repo_root, std::string_view name) {
  auto loaded = impact_index::load_yaml_safe(paths::resolve(repo_root, name));
  return loaded ? Value(std::move(*loaded)) : Value();
}

}  // namespace

CacheData load_cache(const stdfs::path& repo_root, bool with_state) {
  return {with_state ? load(repo_root, context_cache::STATE_FILE) : Value(), load(repo_root, context_cache::MAP_FILE),
          load(repo_root, context_cache::RULES_FILE)};
}

}  // namespace murvel::cache_view
