/*
 * Holds the fixed table of murvel's top-level commands and turns it into the root command of the
 * command line. Each row pairs a name with the address of the function that builds that command.
 * The root takes these over as on-demand rows, so making it runs no builder; a builder runs when a
 * caller such as the command_paths walk calls it. A new command needs its header here and a row
 * ahead of the closing empty one.
 */
#include "murvel/commands/command_table.hpp"

#include "murvel/commands/attention.hpp"
#include "murvel/commands/attest.hpp"
#include "murvel/commands/auth.hpp"
#include "murvel/commands/check.hpp"
#include "murvel/commands/context.hpp"
#include "murvel/commands/diagram.hpp"
#include "murvel/commands/docs.hpp"
#include "murvel/commands/findings.hpp"
#include "murvel/commands/ledger.hpp"
#include "murvel/commands/log.hpp"
#include "murvel/commands/loop.hpp"
#include "murvel/commands/mcp.hpp"
#include "murvel/commands/memory.hpp"
#include "murvel/commands/project.hpp"
#include "murvel/commands/rules.hpp"
#include "murvel/commands/session.hpp"
#include "murvel/commands/setup.hpp"
#include "murvel/commands/show.hpp"
#include "murvel/commands/skills.hpp"
#include "murvel/commands/spec.hpp"
#include "murvel/commands/state.hpp"
#include "murvel/commands/sync.hpp"

namespace murvel::commands {

namespace {

// Sorted by name, closed by an empty row. Constant-initialised: the table
// costs nothing at start-up.
constexpr TableRow kRows[] = {
    {"attention", nullptr, false, &commands::attention::build_attention_group},
    {"attest", nullptr, false, &commands::attest::build_attest_command},
    {"auth", nullptr, false, &commands::auth::build_auth_group},
    {"check", nullptr, false, &commands::check::build_check_command},
    {"context", nullptr, false, &commands::context::build_context_group},
    {"diagram", nullptr, false, &commands::diagram::build_diagram_group},
    {"docs", nullptr, false, &commands::docs::build_docs_group},
    {"findings", nullptr, false, &commands::findings::build_findings_group},
    {"ledger", nullptr, false, &commands::ledger::build_ledger_group},
    {"log", nullptr, false, &commands::log::build_log_command},
    {"loop", nullptr, false, &commands::loop::build_loop_group},
    {"mcp", nullptr, false, &commands::mcp::build_mcp_group},
    {"memory", nullptr, false, &commands::memory::build_memory_group},
    {"project", nullptr, false, &commands::project::build_project_group},
    {"rules", nullptr, false, &commands::rules::build_rules_group},
    {"session", nullptr, false, &commands::session::build_session_group},
    {"setup", nullptr, false, &commands::setup::build_setup_group},
    {"show", nullptr, false, &commands::show::build_show_group},
    {"skills", nullptr, false, &commands::skills::build_skills_group},
    {"spec", nullptr, false, &commands::spec::build_spec_group},
    {"state", nullptr, false, &commands::state::build_state_group},
    {"sync", nullptr, false, &commands::sync::build_sync_command},
    {nullptr, nullptr, false, nullptr},
};

// Adjacent literals join into one string, so the second paragraph is a single long line; the space
// that ends each of its pieces but the last keeps words apart.
constexpr const char* kRootHelp =
    "murvel governs AI coding agents in a git repository.\n"
    "\n"
    "It gates commits on an attestation of the staged changes, keeps a tamper-evident ledger of each "
    "change's milestones, holds an agent's turn open until the required milestones are credited, and "
    "keeps the project's rules and context in step with the cloud service.";

}  // namespace

// The view stays valid for the whole run because the table has static storage. It leaves out the
// closing row: 23 array entries give 22 commands.
std::span<const TableRow> command_table() {
  std::span<const TableRow> rows(kRows);
  // Drops the last entry without looking at it, so the empty row must stay: without it "sync"
  // would vanish from the command line.
  return rows.first(rows.size() - 1);
}

// The same MURVEL_VERSION is compared with the hook script's version in the pre-commit gate.
std::string version_text() { return std::string("murvel, version ") + MURVEL_VERSION; }

// Each call returns a new root by value, its rows in table order.
cli::Command root_command() {
  cli::Command root = cli::group("murvel", kRootHelp);
  root.option(cli::flag("--version", "Show the version and exit.").on_use([] {
    cli::echo(version_text());
    return 0;
  }));
  for (const TableRow& row : command_table()) {
    // Filled by position, so the order must match the fields of the on-demand row. A null short
    // help becomes empty text, as it does for every row now in the table. The builder is stored
    // here, not called.
    root.lazy.push_back({row.name, row.short_help ? row.short_help : "", row.hidden, row.build});
  }
  return root;
}

}  // namespace murvel::commands
