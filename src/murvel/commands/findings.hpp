// `murvel findings`: list and inspect the check findings the cloud service
// holds for the linked project, synthetic drift findings included.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "murvel/core/cli.hpp"
#include "murvel/core/value.hpp"
#include "murvel/protocol/http_client.hpp"

// Design name: verdict_cli (this is murvel::commands::findings).
namespace murvel::commands::findings {

cli::Command build_findings_group();

// Reached only by the tests; not part of the module's surface.
namespace detail {

// Prints the findings table (or "No findings.").
void render_table(const List& rows, const Value& synthetic_drift_count);
// Prints one finding in full.
void render_detail(const Value& f);

}  // namespace detail

}  // namespace murvel::commands::findings
