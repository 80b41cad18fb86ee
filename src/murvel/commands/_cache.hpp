// The context cache writer: turns what the context refresh downloaded into
// the cache files under .murvel/.platform/ that the other commands read, and
// keeps the record of on-demand hydration attempts.
//
// Layout (file names fixed; readers open them by name):
//   murvelstate.yaml      the declarative state (block YAML, key order kept)
//   murvelmap.yaml        project context "map"        (block YAML)
//   murvelrules.yaml      project context "rules"      (block YAML)
//   murveldiagram.yaml    project context "diagram"    (block YAML)
//   architecture.txt      project context "architecture" (text)
//   system-context.md     system context "content" (or the system context
//                         itself when it is text)
//   system-mappings.yaml  system context "mappings" (text as is, else YAML)
//   specs/<domain>/spec.md   one directory per spec domain
//   .murvel/docs/<name>.md   one file per canonical doc
// Every file is replaced atomically. A value that is none leaves its files as
// they are (an unchanged ETag-governed download, or a download that failed).
#pragma once

#include <filesystem>
#include <string_view>

#include "murvel/core/value.hpp"

namespace murvel::cache {

namespace stdfs = std::filesystem;

inline constexpr std::string_view STATE_FILE = "murvelstate.yaml";
inline constexpr std::string_view MAP_FILE = "murvelmap.yaml";
inline constexpr std::string_view RULES_FILE = "murvelrules.yaml";
inline constexpr std::string_view DIAGRAM_FILE = "murveldiagram.yaml";
inline constexpr std::string_view ARCHITECTURE_FILE = "architecture.txt";
inline constexpr std::string_view SYSTEM_CONTEXT_FILE = "system-context.md";
inline constexpr std::string_view SYSTEM_MAPPINGS_FILE = "system-mappings.yaml";
// The file of one spec inside its domain directory.
inline constexpr std::string_view SPEC_FILE = "spec.md";

struct CacheValues {
  Value system_context;     // none: the system files stay
  Value declarative_state;  // none: murvelstate.yaml stays
  Value specs;              // mapping domain -> content, or none
  Value canonical_docs;     // mapping name -> content, or none
  Value etags;              // mapping stored under config cache.etags, or none
};

// Writes the cache files from the project context and `values`, then stores
// the ETags (and the sync time as cache.last_synced) in the repository
// configuration. Spec domains and doc names that could leave their directory
// are skipped with a WARNING. File-system errors propagate.
void write_cache_files(const stdfs::path& repo_root, const Value& project_context, const CacheValues& values);

// The path of a spec file in the cache: specs/<domain>/spec.md. Throws
// paths::UnsafeSlugError for a domain that is not a change slug.
stdfs::path spec_file(const stdfs::path& repo_root, std::string_view domain);

// On-demand hydration bookkeeping: a command that finds a cache file missing
// may fetch it once; the attempt is recorded so that it is not repeated on
// every call until the next sync clears the record.
void record_hydrate_attempt(const stdfs::path& repo_root, std::string_view cache_name);
bool hydrate_attempted(const stdfs::path& repo_root, std::string_view cache_name);
void clear_all_hydrate_attempts(const stdfs::path& repo_root);

}  // namespace murvel::cache
