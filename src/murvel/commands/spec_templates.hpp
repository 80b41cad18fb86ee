// The texts a new change proposal starts from: the proposal, the design (with
// and without the architectural context), the task list, a generic delta
// body, one delta per architecture primitive type and the capability delta.
// Data only. `{affected_elements}` and `{domain}` are filled by plain
// replacement.
#pragma once

#include <array>
#include <string_view>
#include <utility>

namespace murvel::commands::spec_templates {

// Copied into proposal.md without replacement. The guidance sits in HTML comments, which rendered
// Markdown does not show, so an untouched section looks empty to a reader.
inline constexpr std::string_view PROPOSAL_TEMPLATE =
    "## Problem & Motivation\n"
    "\n"
    "<!-- What problem does this feature solve? Who is affected? Why do we want to solve it? -->\n"
    "\n"
    "## Proposed Solution\n"
    "\n"
    "<!-- High-level approach. What changes? What stays the same? Why do it this way? -->\n"
    "\n"
    "## Acceptance Criteria\n"
    "\n"
    "<!-- Bullet list of must-haves for this feature to be considered complete. -->\n"
    "- [ ]\n";

// Chosen when the cached state yielded elements. The placeholder has a line of its own because its
// value spans several lines: a heading sentence, a blank line and a bullet for each element. Its
// spelling has to match the text that spec_new passes to fill.
inline constexpr std::string_view DESIGN_TEMPLATE =
    "## Design\n"
    "\n"
    "<!-- Technical design for this feature. -->\n"
    "\n"
    "### Affected Elements\n"
    "\n"
    "{affected_elements}\n"
    "\n"
    "### Approach\n"
    "\n"
    "<!-- How will this be implemented? Key decisions and trade-offs. -->\n"
    "\n"
    "### Architecture Changes\n"
    "\n"
    "<!-- Any new or modified architecture elements/connections, data entities, flows, surface area, or "
    "services/dependencies. -->\n"
    "\n"
    "### Architecture Decisions\n"
    "\n"
    "<!-- Any new or modified architecture decisions. -->\n";

// The same text as DESIGN_TEMPLATE without the "Affected Elements" section, so no placeholder is
// left behind when there is nothing to fill in. An edit to one of the shared sections has to be
// made in both constants.
inline constexpr std::string_view DESIGN_TEMPLATE_NO_CONTEXT =
    "## Design\n"
    "\n"
    "<!-- Technical design for this feature. -->\n"
    "\n"
    "### Approach\n"
    "\n"
    "<!-- How will this be implemented? Key decisions and trade-offs. -->\n"
    "\n"
    "### Architecture Changes\n"
    "\n"
    "<!-- Any new or modified architecture elements/connections, data entities, flows, surface area, or "
    "services/dependencies. -->\n"
    "\n"
    "### Architecture Decisions\n"
    "\n"
    "<!-- Any new or modified architecture decisions. -->\n";

// Copied into tasks.md without replacement. The single empty checkbox shows the form that further
// tasks take.
inline constexpr std::string_view TASKS_TEMPLATE =
    "## Tasks\n"
    "\n"
    "<!-- Implementation checklist. -->\n"
    "- [ ]\n";

inline constexpr std::string_view DELTA_SPEC_TEMPLATE =
    "## ADDED\n"
    "\n"
    "<!-- New requirements for this feature. Use ### Requirement: <name> format. -->\n"
    "\n"
    "## MODIFIED\n"
    "\n"
    "<!-- Changes to existing requirements. Use ### Requirement: <name> format. -->\n"
    "\n"
    "## REMOVED\n"
    "\n"
    "<!-- Requirements being removed. Use ### Requirement: <name> format. -->\n";

// Written to deltas/architecture.md. Elements and connections share one heading form, and the
// arrow in the name tells them apart: "Rate Limit Store" is an element, "Auth Service → Rate Limit
// Store" a connection. The samples are inside an HTML comment, so a fresh file declares nothing
// yet.
inline constexpr std::string_view ARCHITECTURE_DELTA_TEMPLATE =
    "# Architecture deltas\n"
    "\n"
    "Declare new, modified, or removed architecture elements (services,\n"
    "modules, components). For connections between elements, use the form\n"
    "`### Requirement: Source \u2192 Target` (the arrow signals a connection).\n"
    "\n"
    "## ADDED\n"
    "\n"
    "<!--\n"
    "### Requirement: Rate Limit Store\n"
    "In-memory cache for per-user rate limits.\n"
    "\n"
    "### Requirement: Auth Service \u2192 Rate Limit Store\n"
    "Auth service consults rate limit store on every login.\n"
    "-->\n"
    "\n"
    "## MODIFIED\n"
    "\n"
    "## REMOVED\n";

// Written to deltas/data_model.md. It keeps the ADDED, MODIFIED and REMOVED headings in the same
// order as the other delta files, with a commented sample under ADDED alone.
inline constexpr std::string_view DATA_MODEL_DELTA_TEMPLATE =
    "# Data Model deltas\n"
    "\n"
    "Declare data entities introduced, modified, or removed by this change.\n"
    "\n"
    "## ADDED\n"
    "\n"
    "<!--\n"
    "### Requirement: Rate Limit Bucket\n"
    "Per-user request budget with sliding window.\n"
    "-->\n"
    "\n"
    "## MODIFIED\n"
    "\n"
    "## REMOVED\n";

// Written to deltas/surface_area.md. For HTTP entries the requirement name carries the method and
// the path together, as in "POST /api/auth/login", so two methods on one path are two separate
// requirements.
inline constexpr std::string_view SURFACE_AREA_DELTA_TEMPLATE =
    "# Surface Area deltas\n"
    "\n"
    "Declare external contracts: REST endpoints, CLI commands, queues, etc.\n"
    "HTTP entries: use `### Requirement: METHOD /path` (e.g. `POST /api/auth/login`).\n"
    "\n"
    "## ADDED\n"
    "\n"
    "<!--\n"
    "### Requirement: POST /api/auth/login\n"
    "Returns session token for valid credentials.\n"
    "-->\n"
    "\n"
    "## MODIFIED\n"
    "\n"
    "## REMOVED\n";

// Written to deltas/data_flows.md. The sample describes an order of steps, the rate limit store
// before authentication, to show that an entry here is a path and not a single element.
inline constexpr std::string_view DATA_FLOWS_DELTA_TEMPLATE =
    "# Data Flow deltas\n"
    "\n"
    "Declare end-to-end data movement paths.\n"
    "\n"
    "## ADDED\n"
    "\n"
    "<!--\n"
    "### Requirement: Login Throttling\n"
    "Login attempts pass through rate limit store before authentication.\n"
    "-->\n"
    "\n"
    "## MODIFIED\n"
    "\n"
    "## REMOVED\n";

// Written to deltas/external_services.md, for things the system depends on at run time. The sample
// names a cluster, while the client library for it would go into the tech stack file.
inline constexpr std::string_view EXTERNAL_SERVICES_DELTA_TEMPLATE =
    "# External Services deltas\n"
    "\n"
    "Declare third-party / infrastructure dependencies.\n"
    "\n"
    "## ADDED\n"
    "\n"
    "<!--\n"
    "### Requirement: Redis Cluster\n"
    "In-region rate-limit storage backend.\n"
    "-->\n"
    "\n"
    "## MODIFIED\n"
    "\n"
    "## REMOVED\n";

// Written to deltas/tech_stack.md. The sample uses the same technology as the external services
// one, seen here as a tool that the code adopts.
inline constexpr std::string_view TECH_STACK_DELTA_TEMPLATE =
    "# Tech Stack deltas\n"
    "\n"
    "Declare languages, frameworks, libraries, and tools.\n"
    "\n"
    "## ADDED\n"
    "\n"
    "<!--\n"
    "### Requirement: redis\n"
    "Added as the rate-limit cache backend.\n"
    "-->\n"
    "\n"
    "## MODIFIED\n"
    "\n"
    "## REMOVED\n";

// Written to deltas/rules.md. The sample's name is a slug and its body states the constraint as a
// full sentence that can be checked.
inline constexpr std::string_view RULES_DELTA_TEMPLATE =
    "# Rules deltas\n"
    "\n"
    "Declare ADRs, principles, checks, or constraints.\n"
    "\n"
    "## ADDED\n"
    "\n"
    "<!--\n"
    "### Requirement: rate-limits-applied-before-auth\n"
    "All login endpoints must consult the rate limit store before checking credentials.\n"
    "-->\n"
    "\n"
    "## MODIFIED\n"
    "\n"
    "## REMOVED\n";

// Holds "{domain}" twice, in the title and in the file name hint, and spec_new fills both with the
// slug: for "add-payments" the hint reads "(add-payments.md)". The "<domain>.md" in angle brackets
// is a different spelling, so the replacement leaves it in place as advice to the reader.
inline constexpr std::string_view CAPABILITY_DELTA_TEMPLATE =
    "# Capability deltas \u2014 {domain}\n"
    "\n"
    "Declare user-observable, testable capabilities introduced, modified, or\n"
    "removed by this change. The filename ({domain}.md) names the capability\n"
    "domain. Rename this file to match your domain (e.g. auth.md, billing.md);\n"
    "add additional <domain>.md files as needed.\n"
    "\n"
    "## ADDED\n"
    "\n"
    "<!--\n"
    "### Requirement: User can rotate API keys\n"
    "Admins rotate without losing scoped access. Acceptance: rotation UI; old\n"
    "key invalidated within 5 seconds; new key inherits scopes.\n"
    "-->\n"
    "\n"
    "## MODIFIED\n"
    "\n"
    "## REMOVED\n";

// Each architecture primitive type with the text of its delta file, in the
// order the files are written (named after the key with ".md").
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 7> TECHNICAL_DELTA_TEMPLATES = {{
    {"architecture", ARCHITECTURE_DELTA_TEMPLATE},
    {"data_model", DATA_MODEL_DELTA_TEMPLATE},
    {"surface_area", SURFACE_AREA_DELTA_TEMPLATE},
    {"data_flows", DATA_FLOWS_DELTA_TEMPLATE},
    {"external_services", EXTERNAL_SERVICES_DELTA_TEMPLATE},
    {"tech_stack", TECH_STACK_DELTA_TEMPLATE},
    {"rules", RULES_DELTA_TEMPLATE},
}};

}  // namespace murvel::commands::spec_templates
