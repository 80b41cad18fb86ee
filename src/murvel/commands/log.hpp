// `murvel log`: the cloud service's timeline of semantic changes per commit,
// for a project or a system of projects, as a human timeline or as JSON, with
// an optional gate on findings for pipelines.
//
// Every value taken from the service is escaped before it enters console
// markup; the console drops control characters.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "murvel/core/cli.hpp"
#include "murvel/core/value.hpp"

// Design name: timeline_cli (this is murvel::commands::log).
namespace murvel::commands::log {

// Built on first use, as every list here: no work at start-up.
inline const std::vector<std::string>& finding_categories() {
  static const std::vector<std::string> categories = {"rules",        "security", "architecture",
                                                      "capabilities", "impact",   "quality"};
  return categories;
}
inline const std::vector<std::string>& severity_order() {
  static const std::vector<std::string> order = {"error", "warning", "info"};
  return order;
}
// 0, 1, 2 for the severities above; nothing for any other text.
std::optional<int> severity_rank(std::string_view severity);

cli::Command build_log_command();

// Reached only by the tests; not part of the module's surface.
namespace detail {

// Header and footer.
std::string format_filters(const Value& filters);
std::string plural(std::string_view ptype, long long count);
std::string fmt_date(const Value& iso);

// Per-commit rendering.
void render(const Value& response, long long project_id, const std::optional<std::string>& project_name = {},
            bool show_findings = false, bool show_changes = false, bool show_attestations = false,
            const std::optional<Dict>& project_map = std::nullopt);
std::pair<std::string, std::string> extract_label(const Value& change);

// Findings and attestation blocks.
std::string format_findings_counter(const Value& run);

// The gate of --fail-on.
bool has_blocking_finding(const Value& response, std::string_view threshold);

}  // namespace detail

}  // namespace murvel::commands::log
