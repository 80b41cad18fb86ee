// `murvel findings`: list and inspect the check findings the cloud service
// holds for the linked project, synthetic drift findings included.
#pragma once

#include <string>
#include <vector>

#include "murvel/core/cli.hpp"
#include "murvel/core/value.hpp"

namespace murvel::verdict_cli {

// Prints the findings table (or "No findings.").
void _render_table(const List& rows, const Value& synthetic_drift_count);
// Prints one finding in full.
void _render_detail(const Value& f);

cli::Command build_findings_group();

}  // namespace murvel::verdict_cli
