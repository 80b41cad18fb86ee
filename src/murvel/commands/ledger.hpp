// The `ledger` command group: `mark` records a validated milestone in the
// ledger of the active change (by hand, or from an agent hook with the hook
// payload on standard input), `process` shows the derived process section and
// `show` lists the raw records, optionally verifying the hash chain.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murvel/core/cli.hpp"
#include "murvel/core/value.hpp"

// Design name: journal_cli (this is murvel::commands::ledger).
namespace murvel::commands::ledger {

namespace stdfs = std::filesystem;

cli::Command build_ledger_group();

// The kinds hook mode may record.
inline constexpr std::string_view HOOK_MARKABLE_KINDS[] = {"spec-approved"};

// Reached only by the tests; not part of the module's surface.
namespace detail {

// --evidence key=value pairs as an ordered mapping: values of decimal digits
// only become integers, all others stay text; a later key replaces the value
// of an earlier one in place. Throws cli::BadParameter for a pair without
// "=" or with an empty key.
Dict parse_evidence(const std::vector<std::string>& pairs);

}  // namespace detail

}  // namespace murvel::commands::ledger
