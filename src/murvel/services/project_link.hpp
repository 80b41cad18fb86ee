// Which cloud project a repository is linked to: the id's integer form, the
// link written into the repository's configuration and the global projects
// mapping, and the cache of another project dropped when the link changes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "murvel/core/value.hpp"
#include "murvel/display/output.hpp"

namespace murvel::project_link {

// The project id as an integer: an integer, or a text of decimal digits.
// Nothing for anything else (such an id never reaches a URL).
std::optional<long long> project_id_int(const Value& id);

// global["projects"][root] = id text; the mapping is created when missing.
void set_project_mapping(Dict& global, const std::string& root, const std::string& project_id);

// The cache holds one project's context: when `config` (the repository's
// configuration as loaded for writing) names another project than `linked`
// (an id's text), or its cache section says the cache holds another one, that
// context is dropped, so that nothing of the old project is shown or injected
// as the new one's. Returns the configuration as it stands afterwards.
Dict drop_other_project_cache(const std::filesystem::path& root, Dict config, const Value& linked);

// Links a repository to a project: `project_id`, `api_url` and (when absent)
// `api_key_env` in its configuration, then the global "projects" entry for
// the root (the id as text).
void link_repository(const std::filesystem::path& root, long long project_id, const std::string& api_url);

// The projects as a table: ID, Title, Description (cut to 60 characters).
output::Table projects_table(const List& projects, std::string title);

}  // namespace murvel::project_link
