// Memories: the repository's local memory cache, written by the context-cache
// refresh and read without touching the network.
#pragma once

#include <filesystem>

#include "murvel/core/value.hpp"

namespace murvel::memory_service {

namespace stdfs = std::filesystem;

// The records of the repository's synced memory cache (a JSON list), in file
// order. A cache that is missing, unreadable, not JSON or not a list reads as
// an empty list: a broken cache is no cache. Never touches the network.
List _read_cache(const stdfs::path& repo_root);

}  // namespace murvel::memory_service
