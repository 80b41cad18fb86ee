// The `project` group: create, list, show and describe cloud projects, and
// link the repository to one.
#pragma once

#include <optional>
#include <string>

#include "murvel/core/cli.hpp"
#include "murvel/core/value.hpp"

namespace murvel::project_cli {

// The project id as an integer: an integer, or a text of decimal digits.
// Nothing for anything else (such an id never reaches a URL).
std::optional<long long> project_id_int(const Value& id);

// Each returns the exit status; the setup command calls them too.
int create(const std::string& title, const std::string& description, bool connect_repo);
int list_cmd(bool as_json);
int show();
int metadata(bool as_json);

cli::Command build_project_group();

}  // namespace murvel::project_cli
