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

// --evidence key=value pairs as an ordered mapping: values of decimal digits
// only become integers, all others stay text; a later key replaces the value
// of an earlier one in place. Throws cli::BadParameter for a pair without
// "=" or with an empty key.
Dict _parse_evidence(const std::vector<std::string>& pairs);

// The kinds hook mode may record.
inline constexpr std::string_view HOOK_MARKABLE_KINDS[] = {"spec-approved"};

// The approved plan of an ExitPlanMode hook payload: `tool_input.plan`, else
// the tool response's plan text, else the text of the plan file the response
// names. Nothing when none of them holds more than whitespace.
std::optional<std::string> _hook_plan_text(const Dict& payload);

// {kind, evidence} to record for a hook payload, or nothing (record nothing).
// For spec-approved: the command-line evidence, then `source`
// ("ExitPlanMode" unless given), then `plan_hash` (SHA-256 of the plan).
std::optional<Dict> _enrich_from_hook(std::string_view kind, const Dict& payload, const Dict& evidence);

// Whether a spec-approved milestone with this plan_hash would repeat the
// newest record of the change's ledger.
bool _duplicate_at_head(const stdfs::path& repo_root, std::string_view slug, std::string_view kind,
                        const Dict& evidence);

}  // namespace murvel::commands::ledger
