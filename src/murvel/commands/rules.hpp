// The `rules` command group: `context` (the hook command), `show`, `add` and
// `check`. The hook's answers are made by services/hook_rules, the rule
// records and the writer of a new rule are services/rule_service.
//
// `rules context` never fails the agent: whatever happens it exits 0 and
// prints at most one JSON line. A rules cache that cannot be read or parsed
// counts as missing, so the built-in guards stay active.
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

#include "murvel/core/cli.hpp"
#include "murvel/core/value.hpp"
#include "murvel/display/cache_views.hpp"

// Design name: policy_cli (this is murvel::commands::rules).
namespace murvel::commands::rules {

cli::Command build_rules_group();

// ---------------------------------------------------------------------------
// rules check

inline constexpr std::size_t REMINDER_LIMIT = 8;

}  // namespace murvel::commands::rules
