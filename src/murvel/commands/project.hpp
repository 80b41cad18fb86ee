// The `project` group: create, list, show and describe cloud projects, and
// link the repository to one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "murvel/core/cli.hpp"
#include "murvel/core/value.hpp"
#include "murvel/display/output.hpp"

namespace murvel::commands::project {

// The project id as an integer: an integer, or a text of decimal digits.
// Nothing for anything else (such an id never reaches a URL).
std::optional<long long> project_id_int(const Value& id);

// Each returns the exit status; the setup command calls them too.
// Links a repository to a project: `project_id`, `api_url` and (when absent)
// `api_key_env` in its configuration, then the global "projects" entry for
// the root (the id as text).
void link_repository(const std::filesystem::path& root, long long project_id, const std::string& api_url);
// global["projects"][root] = id text; the mapping is created when missing.
void set_project_mapping(Dict& global, const std::string& root, const std::string& project_id);
// The projects as a table: ID, Title, Description (cut to 60 characters).
output::Table projects_table(const List& projects, std::string title);

int create(const std::string& title, const std::string& description, bool connect_repo);
int list_cmd(bool as_json);
int show();
int metadata(bool as_json);

cli::Command build_project_group();

}  // namespace murvel::commands::project
