/*
 * Switches a repository to a project in two stages: first its own configuration, then the global
 * mapping. link_repository passes the first stage as a callback to while_no_refresh, which runs it
 * holding the refresh lock and the configuration's turn. Inside it, another project's cache is
 * dropped before the new id is saved. An exception from that stage leaves the global mapping
 * untouched.
 */
#include "murvel/services/project_link.hpp"

#include <optional>

#include "murvel/core/cli_errors.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/file_lock.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/foundations/settings.hpp"
#include "murvel/services/context_cache.hpp"

namespace murvel::project_link {

namespace stdfs = std::filesystem;

namespace {

std::string text_or_empty(const Value* v) { return (v && v->is_str()) ? v->as_str() : std::string(); }

}  // namespace

std::optional<long long> project_id_int(const Value& id) {
  if (id.is_bool()) return std::nullopt;
  if (id.is_int()) {
    if (id.as_int().is_big()) return std::nullopt;
    return id.as_int().small;
  }
  if (id.is_str()) {
    const std::string& s = id.as_str();
    // Eighteen digits fit in a long long, so std::stoll below cannot overflow. Leading zeros are
    // accepted: "007" gives 7. A minus sign is refused in text, though an integer value may be
    // negative.
    if (s.empty() || s.size() > 18) return std::nullopt;
    for (char c : s)
      if (c < '0' || c > '9') return std::nullopt;
    return std::stoll(s);
  }
  return std::nullopt;
}

void set_project_mapping(Dict& global, const std::string& root, const std::string& project_id) {
  Value* projects = global.get("projects");
  if (!projects || !projects->is_dict()) {
    global.set("projects", Dict{});
    // Fetched again because the earlier pointer was null or referred to the value just replaced.
    projects = global.get("projects");
  }
  projects->as_dict().set(root, project_id);
}

Dict drop_other_project_cache(const stdfs::path& root, Dict config, const Value& linked) {
  const std::string id = linked.to_text();
  const Value& previous = config.get_or_none("project_id");
  std::optional<std::string> holder = context_cache::cache_holder(config);
  // Ids are compared as text, so a stored "42" and a linked 42 count as the same project. The
  // holder is checked separately, since the cache can belong to another project even when
  // project_id is unset or already matches.
  if ((previous.truthy() && previous.to_text() != id) || (holder && *holder != id)) {
    context_cache::forget_project_cache(root, linked);
    // The copy in hand predates the drop; saving it could undo what the drop changed on disk.
    config = repository::load_local_config_for_write(root);
  }
  return config;
}

void while_no_refresh(const stdfs::path& root, const std::function<void()>& relink,
                      const std::function<void()>& on_wait) {
  std::optional<file_lock::Locked> refreshes;
  refreshes.emplace(paths::refresh_lock_target(root), 0);
  if (!refreshes->acquired() && refreshes->problem().empty()) {
    if (on_wait) on_wait();
    // The failed attempt is destroyed before the waiting one is built on the same target.
    refreshes.reset();
    refreshes.emplace(paths::refresh_lock_target(root), LINK_WAIT_SECONDS);
    if (!refreshes->acquired() && refreshes->problem().empty())
      throw cli::UserError(
          "A refresh of this repository's context is still running; nothing was written. Run the command again when "
          "it has finished.");
  }
  // Declared after the refresh lock, so it is released first and the lock covers the whole turn.
  repository::ConfigTurn turn(root);
  relink();
}

void link_repository(const stdfs::path& root, long long project_id, const std::string& api_url,
                     const std::function<void()>& on_wait) {
  while_no_refresh(
      root,
      [&] {
        // Loaded inside the callback, so the configuration is read only once both locks are
        // settled.
        Dict config = drop_other_project_cache(root, repository::load_local_config_for_write(root), Value(project_id));
        config.set("project_id", project_id);
        config.set("api_url", api_url);
        if (!config.contains("api_key_env")) config.set("api_key_env", "MURVEL_API_KEY");
        repository::save_local_config(root, Value(config));
      },
      on_wait);
  settings::update_config(
      [&](Dict& global) { set_project_mapping(global, root.string(), std::to_string(project_id)); });
}

output::Table projects_table(const List& projects, std::string title) {
  output::Table table(std::move(title));
  table.add_column("ID", {.style = "cyan", .justify = "right"});
  table.add_column("Title", {.style = "bold"});
  table.add_column("Description");
  for (const Value& p : projects) {
    const Value* id = p.get("id");
    std::string description = text_or_empty(p.get("description"));
    // A description of 60 characters stays whole; one of 61 becomes 57 plus three dots. Escaping
    // comes after the cut, so it neither counts towards the length nor gets split.
    if (text::length(description) > 60) description = text::slice(description, 0, 57) + "...";
    table.add_row({id ? output::escape(id->to_text()) : std::string(), output::escape(text_or_empty(p.get("title"))),
                   output::escape(description)});
  }
  return table;
}

}  // namespace murvel::project_link
