// The `memory` group: show, add (also `save`), archive and restore durable
// memories across the personal store and the hosted scopes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "murvel/services/wire_schema.hpp"
#include "murvel/core/cli.hpp"
#include "murvel/core/value.hpp"
#include "murvel/services/context_realm.hpp"

namespace murvel::recall_cli {

inline constexpr std::size_t BROWSE_CAP = 50;

// The public scope label of a source marker ("cache", "api", "merged" ->
// "project"; anything else itself).
std::string _display_scope(const std::string& marker);

// The contract item of a memory record.
wire_schema::Record _contract_memory(const Value& record, const std::string& default_scope,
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

// Saves to the target's owner: the personal store or the hosted scope.
// Throws context_realm::WriteRefused with the message for the user.
SavedMemory save_memory(const context_realm::ContextTarget& target, const NewMemory& memory);

cli::Command build_memory_group();

}  // namespace murvel::recall_cli
