// Which cloud project a repository is linked to: the id's integer form, the
// link written into the repository's configuration and the global projects
// mapping, and the cache of another project dropped when the link changes.
#pragma once

#include <filesystem>
#include <functional>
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

// How long a link waits for a refresh of the cache under way to end.
inline constexpr double LINK_WAIT_SECONDS = 60.0;

// Runs `relink` (a change of the project the configuration names, with the
// drop of the old project's cache) while no refresh of the cache runs and
// within the configuration's turn: it first takes the refreshes' turn
// (refresh.lock), so that a refresh of the old project has either written
// everything before the link (and the link drops it) or writes nothing after
// it. When a refresh is under way it calls `on_wait` once and waits up to
// LINK_WAIT_SECONDS; if it is still running then, cli::UserError and nothing
// is written. A lock file that cannot be used holds no refresh either: the
// link goes on.
void while_no_refresh(const std::filesystem::path& root, const std::function<void()>& relink,
                      const std::function<void()>& on_wait = {});

// Links a repository to a project (while_no_refresh): `project_id`, `api_url`
// and (when absent) `api_key_env` in its configuration, then the global
// "projects" entry for the root (the id as text).
void link_repository(const std::filesystem::path& root, long long project_id, const std::string& api_url,
                     const std::function<void()>& on_wait = {});

// The projects as a table: ID, Title, Description (cut to 60 characters).
output::Table projects_table(const List& projects, std::string title);

}  // namespace murvel::project_link
