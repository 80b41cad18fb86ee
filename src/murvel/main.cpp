// The entry point: builds the root command, runs it, and is the one place
// that turns the framework's exceptions into messages and exit statuses.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "murvel/agents/tool_tally.hpp"
#include "murvel/commands/command_paths.hpp"
#include "murvel/commands/command_table.hpp"
#include "murvel/core/cli.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/protocol/http_client.hpp"
#include "murvel/services/ledger_archive.hpp"
#include "murvel/services/ledger_chain.hpp"

namespace {

void write_err(const std::string& text) {
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace murvel;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int status = 0;
  try {
    // Your own settings are confined to ~/.murvel as the repository's files
    // are to the repository (registered when it is found).
    fs::add_root(paths::global_dir());
    // The agents' telemetry recognises murvel's own subcommands in shell
    // calls; it gets the command paths from here, the layer that knows them.
    tool_tally::set_command_tree_source(&commands::command_paths::all);
    // A writer that takes a ledger's lock first moves what that ledger still
    // owes to commits filed meanwhile beside their archives; the ledger's
    // store sits below the archive and gets that step from here.
    ledger::set_under_lock_step(&ledger_archive::archive_owed_segments);
    status = cli::run(commands::root_command(), args, "murvel");
  } catch (const cli::UsageError& e) {
    write_err(cli::format_usage_error(e));
    status = 2;
  } catch (const cli::UserError& e) {
    write_err(std::string("Error: ") + e.what() + "\n");
    status = e.exit_code;
  } catch (const cli::Abort&) {
    write_err("Aborted!\n");
    status = 1;
  } catch (const cli::Interrupted&) {
    write_err("\nAborted!\n");
    status = 130;
  } catch (const cli::Exit& e) {
    status = e.code;
  } catch (const http_client::HttpError& e) {
    // The cloud could not be reached or refused: its message says which, and
    // it is no fault of this program.
    write_err(std::string("Error: ") + e.what() + "\n");
    status = 1;
  } catch (const fs::RefusedError& e) {
    fs::warn_once(e.what());  // the file door told it already, once
    status = 1;
  } catch (const cli::InvalidInput& e) {
    write_err(std::string("Error: ") + e.what() + "\n");
    status = 1;
  } catch (const cli::DamagedData& e) {
    write_err(std::string("Error: ") + e.what() + "\n");
    status = 1;
  } catch (const std::exception& e) {
    write_err(std::string("Error: unexpected failure: ") + e.what() + "\n");
    status = 1;
  }
  std::fflush(stdout);
  return status;
}
