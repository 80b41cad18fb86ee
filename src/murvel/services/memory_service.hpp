// Memories: the repository's local memory cache (written by the context-cache
// refresh), the cache-first project read, the local filters, facets and key
// matching, the public form of a record, and hosted saves.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "murvel/core/value.hpp"
#include "murvel/services/context_realm.hpp"
#include "murvel/services/wire_schema.hpp"

namespace murvel::memory_service {

namespace stdfs = std::filesystem;

inline constexpr std::array<std::string_view, 6> VALID_MEMORY_CATEGORIES = {"project", "convention", "decision",
                                                                            "gotcha",  "workflow",   "preference"};

// The project memories could not be had (no cache and no way to fetch them,
// or the fetch failed).
class MemoryUnavailableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Cache-first project read: {"items": [...], "source": "cache"} when the
// cache file holds a list; otherwise, with a project id and a key, the
// service's memories with "source" "api". Throws MemoryUnavailableError.
Dict load_memories(const std::optional<stdfs::path>& repo_root, const Value& project_id,
                   const std::optional<std::string>& api_key, const std::string& api_url);

// A record's key: its "key" (as text), else the slug of its metadata name;
// empty when it has neither.
std::string memory_key(const Value& record);

// {"categories", "tags", "sourceAgents"}: the distinct values the records
// offer, sorted.
Dict compute_facets(const List& memories);

struct Filters {
  std::optional<std::string> search;  // case-insensitive, over key, name, description, content
  std::optional<std::string> category;
  std::optional<std::string> source_agent;
  std::optional<std::string> tag;
};
List filter_memories(const List& memories, const Filters& filters);

// (matches, kind): kind "exact" (every record with that key), else a
// case-insensitive prefix match, then a substring match, of the key: "fuzzy"
// for one, "candidates" for several, "none" for no match.
std::pair<List, std::string> resolve_key(const List& memories, std::string_view key);

// The record's public fields with camel-case keys: key, content, status,
// metadata, scope and scopeId when the record has them, createdAt and
// updatedAt. Never id or owningScope.
Dict public_memory(const Value& record, const std::string& default_scope, const Value& default_scope_id);

// The key a memory of that name takes when none is given.
std::string slugify_memory_key(std::string_view name);

// The contract item of a memory record.
wire_schema::Record contract_memory(const Value& record, const std::string& default_scope,
                                    const Value& default_scope_id);

// What `memory add` (and the MCP server's memory tool) saves.
struct NewMemory {
  std::string name, content, category = "project";
  std::optional<std::string> description;
  std::vector<std::string> tags;
  std::optional<std::string> key;
  bool force = false;
  std::string source_tool = "cli";
};

// A saved memory: "created" or "updated", the contract item, the key it was
// stored under and, for the personal store, the file written.
struct SavedMemory {
  std::string operation;
  Value item;
  std::string key;
  std::optional<std::string> saved_path;
};

// Saves to the target's owner: the personal store (an existing key, archived
// or not, is refused without `force`) or the hosted scope. Throws
// context_realm::WriteRefused with the message for the user.
SavedMemory save_memory(const context_realm::ContextTarget& target, const NewMemory& memory);

}  // namespace murvel::memory_service
