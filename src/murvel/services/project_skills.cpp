/*
 * Deletes skill files from the agents' folders when they still match their cached copies. A first
 * pass loads each usable cached skill into memory as slug and bytes; a second walks the agents'
 * folders and compares each candidate with those bytes before deleting it. The cache is the only
 * evidence of what was written, so once it is gone nothing here can be removed.
 */
#include "murvel/services/project_skills.hpp"

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "murvel/core/fs.hpp"
#include "murvel/core/log.hpp"
#include "murvel/foundations/paths.hpp"

namespace murvel::project_skills {

namespace {

const log::Logger& logger() {
  static const log::Logger instance("murvel.services.project_skills");
  return instance;
}

// A real folder (no link on the last step).
bool real_folder(const stdfs::path& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a linked folder fails the test; a missing path
  // fails too, without throwing.
  return stdfs::symlink_status(path, ec).type() == stdfs::file_type::directory;
}

}  // namespace

int remove_cached_project_skills(const stdfs::path& repo_root) {
  const stdfs::path cache = paths::skills_dir(repo_root);
  if (!real_folder(cache)) return 0;
  std::vector<std::pair<std::string, std::string>> cached;  // slug, the bytes murvel wrote
  std::error_code ec;
  // Stepping with increment(ec) makes a read error end the loop, keeping what was gathered so far,
  // where ++ would throw.
  for (stdfs::directory_iterator it(cache, ec), end; !ec && it != end; it.increment(ec)) {
    const stdfs::path& file = it->path();
    const std::string slug = file.stem().string();
    if (file.extension() != ".md" || !paths::is_valid_slug(slug) || !fs::is_regular_file_nofollow(file)) continue;
    if (std::optional<std::string> bytes = fs::try_read(file)) cached.emplace_back(slug, std::move(*bytes));
  }
  int removed = 0;
  for (std::string_view agent : AGENT_SKILL_FOLDERS) {
    const stdfs::path folder = repo_root / std::string(agent) / "skills";
    // Never through a link: the agent's folder and its skills/ folder are
    // real folders of the repository.
    if (!real_folder(repo_root / std::string(agent)) || !real_folder(folder)) continue;
    for (const auto& [slug, bytes] : cached) {
      const stdfs::path dir = folder / ("murvel-" + slug);
      const stdfs::path file = dir / "SKILL.md";
      if (!real_folder(dir) || !fs::is_regular_file_nofollow(file)) continue;
      try {
        // An unreadable file gives an empty optional, which equals no bytes, so it stays.
        if (fs::try_read(file) != bytes) continue;  // not as murvel wrote it
        if (fs::remove(file)) ++removed;
        std::error_code ignored;
        // is_empty returns false on error, so a folder that cannot be inspected is left alone.
        if (stdfs::is_empty(dir, ignored)) fs::remove(dir, ignored);
      } catch (const std::exception& e) {
        logger().debug("Skill file kept: " + file.string() + ": " + e.what());
      }
    }
  }
  return removed;
}

}  // namespace murvel::project_skills
