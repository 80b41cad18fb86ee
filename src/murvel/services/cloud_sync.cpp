#include "murvel/services/cloud_sync.hpp"

#include <set>

#include "murvel/core/log.hpp"
#include "murvel/hooks/agent_briefing.hpp"
#include "murvel/services/sync_diagnostics.hpp"

namespace murvel::cloud_sync {

namespace {

const log::Logger& logger() {
  static const log::Logger instance(LOGGER_NAME);
  return instance;
}

void debug_with_error(std::string_view message, const std::exception& error) {
  sync_diagnostics::debug_with_error(logger(), message, error);
}

}  // namespace

// ---------------------------------------------------------------------------
// Platform skills (the install: cloud_sync_skills.cpp)

namespace {

// The record's slug, or none when it is unsafe.
std::optional<std::string> safe_slug(const Value& record) {
  try {
    return agent_briefing::extract_slug(record);
  } catch (const agent_briefing::UnsafeSlugError&) {
    return std::nullopt;
  }
}

}  // namespace

void detail::distribute_skills(const stdfs::path& repo_root, const List& skills_list,
                               const std::vector<std::shared_ptr<const agents::AgentAdapter>>& adapters) {
  const List npx_platform_skills = agent_briefing::read_platform_skills_from_npx(repo_root);
  const bool npx_present = !npx_platform_skills.empty();

  List platform_skills, custom_skills;
  for (const Value& record : skills_list) {
    const Value* source = record.get("source");
    if (source && source->is_str() && source->as_str() == "platform") {
      platform_skills.push_back(record);
    } else {
      custom_skills.push_back(record);
    }
  }

  std::set<std::string> custom_slugs;
  for (const Value& record : custom_skills)
    if (std::optional<std::string> slug = safe_slug(record)) custom_slugs.insert(*slug);

  List bridged_platform;
  for (const Value& record : npx_present ? npx_platform_skills : platform_skills) {
    std::optional<std::string> slug = safe_slug(record);
    if (!slug || !custom_slugs.count(*slug)) bridged_platform.push_back(record);
  }

  List custom_and_bridged = custom_skills;
  custom_and_bridged.insert(custom_and_bridged.end(), bridged_platform.begin(), bridged_platform.end());

  for (const auto& adapter : adapters) {
    const bool covered = adapter->npx_covers_skills(repo_root, agent_briefing::skill_writer());
    try {
      adapter->write_skills(repo_root, covered ? custom_skills : custom_and_bridged, agent_briefing::skill_writer());
    } catch (const std::exception& error) {
      debug_with_error("Skill distribution skipped for " + adapter->name(), error);
    }
  }

  try {
    agent_briefing::write_cursor_skills(repo_root, custom_and_bridged);
    agent_briefing::write_windsurf_skills(repo_root, custom_and_bridged);
  } catch (const std::exception& error) {
    debug_with_error("Cursor/Windsurf skill distribution skipped (best-effort)", error);
  }
}

}  // namespace murvel::cloud_sync
