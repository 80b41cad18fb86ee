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

// Each returns the exit status.
int create(const std::string& title, const std::string& description, bool connect_repo);
int list_cmd(bool as_json);
int show();
int metadata(bool as_json);

cli::Command build_project_group();

}  // namespace murvel::commands::project
