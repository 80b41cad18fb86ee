/*
 * Checks an API key with the cloud, lets the user pick one of the projects it reaches, and asks
 * before a key goes to a server that a repository's configuration chose. The wizard's project step
 * calls the three in the order confirm, verify, select, so a pasted key stays here until the user
 * has agreed. A failed cloud call comes back as a return value, not as an exception, and the
 * caller decides whether setup ends.
 */
#include "murvel/commands/setup_cloud.hpp"

#include <unistd.h>

#include "murvel/core/cli.hpp"
#include "murvel/core/text.hpp"
#include "murvel/display/output.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/protocol/http_client.hpp"

namespace murvel::commands::setup_cloud {

std::pair<bool, std::string> verify_api_key(std::string_view api_key, std::string_view api_url) {
  try {
    return http_client::verify_api_key(api_key, api_url);
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

std::optional<Dict> discover_or_select_project(const std::optional<stdfs::path>& repo_root, std::string_view api_key,
                                               std::string_view api_url, bool allow_skip) {
  // An empty optional means the fetch failed, by exception or by the client's own answer; an empty
  // list means the key reaches nothing. The two get different messages.
  std::optional<List> projects;
  try {
    projects = http_client::list_projects(api_key, api_url);
  } catch (const std::exception&) {
    projects.reset();
  }
  if (!projects) {
    output::error("Could not fetch projects — check your API key and network");
    return std::nullopt;
  }
  std::vector<Dict> usable;
  // Entries without a usable id are dropped before numbering, so the menu numbers match indexes in
  // usable, not in projects.
  for (const Value& p : *projects)
    if (p.is_dict() && p.get("id") && !p.get("id")->is_none()) usable.push_back(p.as_dict());
  if (usable.empty()) {
    output::error("No projects found for this API key. Create one in the web portal or with murvel project create.");
    return std::nullopt;
  }
  output::Console& console = output::console();
  console.print();
  console.print("[bold]Projects[/bold]");
  for (std::size_t i = 0; i < usable.size(); ++i) {
    const Value* title = usable[i].get("title");
    std::string name = title && title->truthy() ? title->to_text() : usable[i].get("id")->to_text();
    console.print("  " + std::to_string(i + 1) + ". " + output::escape(name) + " [dim](" +
                  output::escape(usable[i].get("id")->to_text()) + ")[/dim]");
  }
  console.print();
  cli::PromptOptions options;
  options.default_value = allow_skip ? std::string() : std::string("1");
  options.show_default = !allow_skip;
  std::string label = allow_skip ? "Select a project (number, blank to skip)" : "Select a project (number)";
  for (;;) {
    std::string reply = text::strip(cli::prompt(label, options));
    if (reply.empty()) {
      if (allow_skip) return std::nullopt;
      continue;
    }
    auto n = text::parse_int(reply);
    // The menu counts from 1: with three projects "3" picks index 2, while "0", "4" and "x" warn
    // and ask again.
    if (n && *n >= 1 && static_cast<std::size_t>(*n) <= usable.size()) {
      const Dict& chosen = usable[static_cast<std::size_t>(*n - 1)];
      Dict out;
      out.set("id", *chosen.get("id"));
      const Value* title = chosen.get("title");
      out.set("name", title && title->truthy() ? Value(title->to_text()) : Value(chosen.get("id")->to_text()));
      // Copied only when truthy, because its presence later makes the wizard run a bootstrap.
      if (const Value* clone = chosen.get("clone_context"); clone && clone->truthy()) out.set("clone_context", *clone);
      return out;
    }
    output::warning("Enter a number between 1 and " + std::to_string(usable.size()));
  }
}

bool confirm_key_destination(std::string_view api_url) {
  const std::string chosen = repository::user_api_url();
  if (repository::same_origin(api_url, chosen)) return true;
  output::warning("This repository's configuration points the API at " + output::escape(api_url) + ", not at " +
                  output::escape(chosen) + ".");
  if (!::isatty(STDIN_FILENO)) {
    output::error("Not sending your API key to a server the repository chose. Set MURVEL_API_URL to use it.");
    return false;
  }
  // The default is no, so pressing Enter keeps the key here.
  return cli::confirm("  Send your API key to " + std::string(api_url) + "?", false);
}

}  // namespace murvel::commands::setup_cloud
