/*
 * Connects the `serve` and `install` subcommands to the MCP server and to the writer of .mcp.json.
 * Both handlers start from the repository root and return 0 unless something they call throws. The
 * lambdas in the group drop the parsed arguments, since neither subcommand declares an option.
 * serve hands control to the server, while install first gathers the project id and the API
 * context and then reports whether an entry was written.
 */
#include "murvel/commands/mcp.hpp"

#include "murvel/display/output.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/hooks/mcp_config.hpp"
#include "murvel/mcp_server/server.hpp"

namespace murvel::commands::mcp {

namespace {

constexpr const char* kServeHelp =
    "Start the murvel MCP server (stdio transport).\n"
    "\n"
    "Its tools read the project's context (architecture state, the elements and rules of files, the impact of "
    "changes, specs, memories; in a connected repository the cloud answers what the local cache lacks), write the "
    "pending commit attestation for the staged changes as 'murvel attest' does, and add rules, memories and skills "
    "as 'murvel rules add', 'memory add' and 'skills add' do.\n"
    "\n"
    "\b\n"
    "Used by AI agent hosts (Claude Code, Cursor, etc.) via .mcp.json:\n"
    "  {\"mcpServers\": {\"murvel\": {\"command\": \"murvel\", \"args\": [\"mcp\", \"serve\"]}}}\n"
    "Or, without installing murvel first:\n"
    "  {\"mcpServers\": {\"murvel\": {\"command\": \"npx\", \"args\": [\"-y\", \"murvel\", \"mcp\", \"serve\"]}}}";

constexpr const char* kInstallHelp =
    "Install murvel MCP server entry in .mcp.json.\n"
    "\n"
    "\b\n"
    "Equivalent to 'murvel setup mcp'. Kept for backward compatibility.";

}  // namespace

int serve() {
  // The server is built into this binary, so the "support not installed"
  // branch of a plug-in build cannot occur here.
  mcp_server::Server server = mcp_server::make_server(repository::find_repo_root());
  // Control stays in the server while it talks over standard input and output; the 0 below is
  // reached when run returns without throwing.
  server.run("stdio");
  return 0;
}

int install() {
  const auto root = repository::get_repo_root();
  Dict config = repository::load_local_config(root);
  // Stays none when the local config is empty or has no project_id, and is passed on as none, so a
  // missing project does not stop the install.
  Value project_id;
  if (!config.empty()) {
    if (const Value* pid = config.get("project_id")) project_id = *pid;
  }
  repository::ApiContext api = repository::resolve_api_context(root);
  // The entry holds the command and its arguments only: .mcp.json is a
  // repository file, so no key or URL goes into it.
  bool wrote = mcp_config::install_murvel_entry(root, project_id, api.api_url, api.api_key.value_or(""));
  // A false result is reported as an entry that is already there. That is a warning and not an
  // error, so the exit code is 0 in both branches.
  if (wrote) {
    output::success("murvel MCP server installed in .mcp.json");
  } else {
    output::warning("murvel MCP server already configured in .mcp.json");
  }
  return 0;
}

cli::Command build_mcp_group() {
  cli::Command g = cli::group("mcp",
                              "MCP server commands.\n"
                              "\n"
                              "The server's tools read the project's context, write the pending commit "
                              "attestation, and add rules, memories and skills.");
  g.add(cli::command("serve", kServeHelp).run([](cli::Context&) { return serve(); }));
  g.add(cli::command("install", kInstallHelp).run([](cli::Context&) { return install(); }));
  return g;
}

}  // namespace murvel::commands::mcp
