// The `memory` group: show, add (also `save`), archive and restore durable
// memories across the personal store and the hosted scopes. A memory is
// saved by services/memory_service, as the MCP server's memory tool saves it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "murvel/core/cli.hpp"
#include "murvel/core/value.hpp"

// Design name: recall_cli (this is murvel::commands::memory).
namespace murvel::commands::memory {

inline constexpr std::size_t BROWSE_CAP = 50;

cli::Command build_memory_group();

// Reached only by the tests; not part of the module's surface.
namespace detail {

// The public scope label of a source marker ("cache", "api", "merged" ->
// "project"; anything else itself).
std::string display_scope(const std::string& marker);

}  // namespace detail

}  // namespace murvel::commands::memory
