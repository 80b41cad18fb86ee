// The agents' hook rows: murvel's rows merged into each agent's hook
// settings file, and taken out again. Part of hooks/installer (declared in
// installer.hpp).
#include <array>
#include <functional>
#include <map>
#include <set>

#include "murvel/agents/hook_stages.hpp"
#include "murvel/agents/registry.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/hooks/agent_env.hpp"
#include "murvel/hooks/installer.hpp"
#include "murvel/hooks/installer_internal.hpp"
#include "murvel/hooks/settings_file.hpp"

namespace murvel::installer {

using detail::logger;

namespace {

using hook_stages::MURVEL_PHASE_KEY;

// An installed handler is murvel's row of `stage` by its tag (the handler's,
// else its group's) or, untagged, by its exact legacy command.
bool entry_is_stage(const Value* group, const Dict& entry, std::string_view stage) {
  const Value* tag = entry.get(MURVEL_PHASE_KEY);
  if (!tag && group && group->is_dict()) tag = group->as_dict().get(MURVEL_PHASE_KEY);
  return hook_stages::row_matches(tag, entry.get("command"), stage);
}

std::string str_of(const Dict& row, std::string_view key, std::string_view fallback = {}) {
  const Value* v = row.get(key);
  return v && v->is_str() ? v->as_str() : std::string(fallback);
}

bool is_flat(std::string_view hook_type) { return hook_stages::shape_for(hook_type) == hook_stages::FileShape::Flat; }

// The rows of one agent, session-start row first; none for an agent without
// an adapter.
std::vector<Dict> rows_of(std::string_view agent) {
  std::vector<Dict> rows;
  auto adapter = agents::registry::get_adapter_by_name(agent);
  if (!adapter) return rows;
  Value start = adapter->get_session_start_config();
  if (start.is_dict() && !start.as_dict().empty()) rows.push_back(start.as_dict());
  Value configs = adapter->get_hook_configs();
  if (configs.is_list())
    for (const Value& row : configs.as_list())
      if (row.is_dict()) rows.push_back(row.as_dict());
  return rows;
}

struct FilePlan {
  std::string hook_type;
  std::vector<Dict> rows;              // rows to put in place
  std::set<std::string> purge_stages;  // murvel's stages to take out
};

bool is_session_start_event(std::string_view event) { return event == "SessionStart" || event == "sessionStart"; }

// Walks every entry of the file's "hooks" object: `visit` answers whether to
// drop the entry. Groups and event lists that murvel emptied are dropped;
// non-list members (Gemini's enabled/disabled/notifications) are skipped.
void for_each_entry(Dict& hooks, bool flat,
                    const std::function<bool(const std::string& event, Value* group, Dict& entry)>& visit) {
  std::vector<std::string> emptied_events;
  for (auto& [key, list] : hooks) {
    if (!key.is_str() || !list.is_list() || hook_stages::is_non_event_key(key.as_str())) continue;
    List& groups = list.as_list();
    bool dropped_any = false;
    for (std::size_t gi = 0; gi < groups.size();) {
      Value& group = groups[gi];
      if (!group.is_dict()) {
        ++gi;
        continue;
      }
      if (flat) {
        if (visit(key.as_str(), nullptr, group.as_dict())) {
          groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(gi));
          dropped_any = true;
        } else {
          ++gi;
        }
        continue;
      }
      Value* handlers = group.as_dict().get("hooks");
      if (!handlers || !handlers->is_list()) {
        ++gi;
        continue;
      }
      List& hs = handlers->as_list();
      bool dropped_here = false;
      for (std::size_t hi = 0; hi < hs.size();) {
        if (hs[hi].is_dict() && visit(key.as_str(), &group, hs[hi].as_dict())) {
          hs.erase(hs.begin() + static_cast<std::ptrdiff_t>(hi));
          dropped_here = true;
        } else {
          ++hi;
        }
      }
      if (dropped_here && hs.empty()) {
        groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(gi));
        dropped_any = true;
      } else {
        ++gi;
      }
    }
    if (dropped_any && groups.empty()) emptied_events.push_back(key.as_str());
  }
  for (const auto& event : emptied_events) hooks.erase(event);
}

bool same_matcher(const Value* group, const Dict& row) {
  const Value* wanted = row.get("matcher");
  const Value* have = group && group->is_dict() ? group->as_dict().get("matcher") : nullptr;
  if (!wanted) return !have;
  return have && *have == *wanted && have->is_str();
}

// Sets the keys murvel owns on an installed entry, in place, keeping the others.
void apply_entry(Dict& entry, const Dict& wanted) {
  for (std::string_view key : std::array<std::string_view, 4>{"type", "command", "if", MURVEL_PHASE_KEY}) {
    if (const Value* v = wanted.get(key)) {
      entry.set(key, *v);
    } else {
      entry.erase(key);
    }
  }
}

// True when the file should exist afterwards.
bool merge_rows(Dict& document, const FilePlan& plan) {
  const bool flat = is_flat(plan.hook_type);
  if (flat && !document.contains("version") && !plan.rows.empty()) {
    Dict reordered;
    reordered.set("version", Value(1));
    for (auto& [k, v] : document) reordered.set(k, v);
    document = std::move(reordered);
  }
  Value* hooks_value = document.get("hooks");
  if (!hooks_value) {
    if (plan.rows.empty()) return true;
    document.set("hooks", Value(Dict{}));
    hooks_value = document.get("hooks");
  }
  if (!hooks_value->is_dict()) throw SettingsFileError("\"hooks\" is not an object");
  Dict& hooks = hooks_value->as_dict();

  for (const Dict& row : plan.rows) {
    const std::string stage = str_of(row, "phase");
    const std::string event = str_of(row, "event", "SessionStart");
    Dict wanted = hook_stages::installed_handler(row);
    bool placed = false;
    for_each_entry(hooks, flat, [&](const std::string& ev, Value* group, Dict& entry) {
      if (!entry_is_stage(group, entry, stage)) return false;
      if (!placed && ev == event && (flat || same_matcher(group, row))) {
        apply_entry(entry, wanted);
        placed = true;
        return false;
      }
      return true;  // a second copy, or one at another event or matcher
    });
    if (placed) continue;
    Value* list = hooks.get(event);
    if (!list || !list->is_list()) {
      hooks.set(event, Value(List{}));
      list = hooks.get(event);
    }
    list->as_list().push_back(Value(hook_stages::installed_entry(row)));
  }

  if (!plan.purge_stages.empty()) {
    for_each_entry(hooks, flat, [&](const std::string&, Value* group, Dict& entry) {
      for (const auto& stage : plan.purge_stages)
        if (entry_is_stage(group, entry, stage)) return true;
      return false;
    });
  }
  // A file murvel emptied completely goes away.
  if (hooks.empty()) {
    bool only_ours = true;
    for (const auto& [k, v] : document)
      if (!(k.is_str() && (k.as_str() == "hooks" || (flat && k.as_str() == "version")))) only_ours = false;
    if (only_ours) return false;
  }
  return true;
}

std::vector<std::string> agents_or_configured(const stdfs::path& repo_root,
                                              const std::optional<std::vector<std::string>>& agents) {
  if (agents) return *agents;
  std::vector<std::string> out;
  Dict config = repository::load_local_config(repo_root);
  if (const Value* configured = config.get("agents"); configured && configured->is_list())
    for (const Value& a : configured->as_list())
      if (a.is_str() && !a.as_str().empty()) out.push_back(a.as_str());
  return out;
}

enum class Mode { All, SessionStart, Remove };

// The plan of each agent's hook settings file, by hook type, for `mode`;
// `seen` gets the agents' names, each once.
std::map<std::string, FilePlan> plans_for(const stdfs::path& repo_root, const std::vector<std::string>& agents,
                                          Mode mode, std::set<std::string>& seen) {
  std::map<std::string, FilePlan> plans;  // by hook type
  for (const auto& agent : agents) {
    std::string name = agents::registry::normalize_agent_name(agent);
    if (!seen.insert(name).second) continue;
    for (Dict& row : rows_of(name)) {
      const std::string type = str_of(row, "type", "claude-code-hook");
      if (!hook_stages::hook_file_for(repo_root, type)) continue;
      FilePlan& plan = plans[type];
      plan.hook_type = type;
      const std::string stage = str_of(row, "phase");
      if (mode == Mode::Remove) {
        plan.purge_stages.insert(stage);
        continue;
      }
      if (mode == Mode::SessionStart && !is_session_start_event(str_of(row, "event", "SessionStart"))) continue;
      plan.rows.push_back(std::move(row));
    }
  }
  return plans;
}

// Stages murvel no longer installs for the agent go.
void purge_unwanted_stages(std::map<std::string, FilePlan>& plans) {
  for (auto& [type, plan] : plans) {
    std::set<std::string> wanted;
    for (const auto& row : plan.rows) wanted.insert(str_of(row, "phase"));
    for (const auto& stage : hook_stages::HOOK_STAGES)
      if (!wanted.count(std::string(stage.name))) plan.purge_stages.insert(std::string(stage.name));
    for (const auto& stage : hook_stages::RETIRED_HOOK_STAGES) plan.purge_stages.insert(std::string(stage.name));
  }
}

// Puts MURVEL_AGENT in (`present`) or takes it out for each of `names`.
void set_agent_env(const stdfs::path& repo_root, const std::set<std::string>& names, bool present) {
  for (const auto& name : names) {
    try {
      present ? agent_env::install(repo_root, name) : agent_env::remove(repo_root, name);
    } catch (const fs::RefusedError&) {
      // Told once already, naming the link.
    } catch (const std::exception& e) {
      logger().warning(std::string("could not update MURVEL_AGENT for ") + name + ": " + e.what());
    }
  }
}

// Edits the settings file of each plan; the problems of the files left
// untouched.
std::vector<std::string> edit_hook_files(const stdfs::path& repo_root, const std::map<std::string, FilePlan>& plans,
                                         Mode mode) {
  std::vector<std::string> problems;
  for (const auto& [type, plan] : plans) {
    const stdfs::path path = *hook_stages::hook_file_for(repo_root, type);
    if (mode == Mode::Remove && !fs::present(path)) continue;
    settings_file::EditResult result;
    try {
      result = settings_file::edit_json_object(
          path, [&, &rows = plan](Dict& document) { return merge_rows(document, rows); });
    } catch (const SettingsFileError& e) {
      result = {settings_file::Outcome::Invalid, path.string() + ": " + e.what()};
    } catch (const fs::RefusedError& e) {
      problems.push_back(std::string(e.what()) + "; left untouched");  // told once already
      continue;
    }
    if (result.outcome == settings_file::Outcome::Invalid) {
      problems.push_back(result.problem + "; left untouched");
      logger().warning(result.problem + "; murvel left it untouched. Fix it, then run murvel setup hooks.");
    }
  }
  return problems;
}

void apply_plans(const stdfs::path& repo_root, const std::vector<std::string>& agents, Mode mode) {
  fs::add_root(repo_root);  // an agent folder linked outside is refused, never written through
  std::set<std::string> seen;
  std::map<std::string, FilePlan> plans = plans_for(repo_root, agents, mode, seen);
  if (mode == Mode::All || mode == Mode::Remove) purge_unwanted_stages(plans);
  // MURVEL_AGENT goes in with the agent's rows and out before them, so a
  // settings file murvel empties still goes away.
  if (mode == Mode::Remove) set_agent_env(repo_root, seen, false);
  const std::vector<std::string> problems = edit_hook_files(repo_root, plans, mode);
  if (mode != Mode::Remove) set_agent_env(repo_root, seen, true);
  if (!problems.empty()) throw SettingsFileError(text::join(problems, "; "));
}

}  // namespace

void install_agent_hooks(const stdfs::path& repo_root, const std::optional<std::vector<std::string>>& agents) {
  apply_plans(repo_root, agents_or_configured(repo_root, agents), Mode::All);
}

void install_session_start_hooks(const stdfs::path& repo_root, const std::optional<std::vector<std::string>>& agents) {
  apply_plans(repo_root, agents_or_configured(repo_root, agents), Mode::SessionStart);
}

void install_session_start_hook(const stdfs::path& repo_root, const std::optional<std::vector<std::string>>& agents) {
  install_session_start_hooks(repo_root, agents);
}

void remove_session_start_hooks(const stdfs::path& repo_root, const std::optional<std::vector<std::string>>& agents) {
  std::vector<std::string> names;
  if (agents) {
    names = *agents;
  } else {
    for (const auto& adapter : agents::registry::all_adapters()) names.push_back(adapter->name());
  }
  apply_plans(repo_root, names, Mode::Remove);
}

}  // namespace murvel::installer
