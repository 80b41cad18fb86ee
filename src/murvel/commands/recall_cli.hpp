// The `memory` group: show, add (also `save`), archive and restore durable
// memories across the personal store and the hosted scopes.
#pragma once

#include <string>

#include "murvel/commands/_wire_schema.hpp"
#include "murvel/core/cli.hpp"
#include "murvel/core/value.hpp"

namespace murvel::recall_cli {

inline constexpr std::size_t _BROWSE_CAP = 50;

// The public scope label of a source marker ("cache", "api", "merged" ->
// "project"; anything else itself).
std::string _display_scope(const std::string& marker);

// The contract item of a memory record.
wire_schema::Record _contract_memory(const Value& record, const std::string& default_scope,
                                     const Value& default_scope_id);

cli::Command build_memory_group();

}  // namespace murvel::recall_cli
