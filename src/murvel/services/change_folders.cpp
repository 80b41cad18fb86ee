/*
 * Renames the legacy specs/ folders of changes to deltas/ and counts the outcomes. The migration
 * first turns away a changes folder that is itself a link, then has linked_directory look for one
 * higher up, and only then lists and renames. A conflict or failed rename is counted and the loop
 * goes on, so a later run can pick up what remains.
 */
#include "murvel/services/change_folders.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include "murvel/core/fs.hpp"
#include "murvel/display/output.hpp"
#include "murvel/foundations/paths.hpp"

namespace murvel::change_folders {

namespace {

std::string esc(std::string_view text) { return output::escape(text); }

}  // namespace

std::optional<stdfs::path> linked_directory(const stdfs::path& root, const stdfs::path& dir) {
  stdfs::path current = root;
  // The relative path is computed from text alone; `root` itself is never tested. With root /r and
  // dir /r/a/b, the checks are /r/a, then /r/a/b.
  for (const stdfs::path& part : dir.lexically_relative(root)) {
    current /= part;
    if (fs::is_symlink(current)) return current;
  }
  return std::nullopt;
}

Dict MigrationResult::to_dict() const {
  return Dict{{"upgraded", upgraded}, {"skipped_already", skipped_already}, {"skipped_conflict", skipped_conflict}};
}

MigrationResult auto_migrate_specs_to_deltas(const stdfs::path& repo_root) {
  MigrationResult result;
  const stdfs::path changes = paths::changes_dir(repo_root);
  std::error_code ec;
  // symlink_status does not follow links, so a missing folder ends here silently and a linked one
  // with a warning.
  if (stdfs::symlink_status(changes, ec).type() != stdfs::file_type::directory) {
    if (fs::is_symlink(changes)) output::warning("changes: .murvel/changes is a symbolic link \u2014 not migrated");
    return result;
  }
  if (linked_directory(repo_root, changes)) {
    output::warning("changes: .murvel is a symbolic link \u2014 not migrated");
    return result;
  }
  std::vector<stdfs::path> entries;
  // Listing errors throw to the caller, unlike rename errors below.
  for (const auto& entry : stdfs::directory_iterator(changes)) entries.push_back(entry.path());
  std::sort(entries.begin(), entries.end());
  for (const stdfs::path& dir : entries) {
    const std::string name = dir.filename().string();
    if (name.empty() || name[0] == '.') continue;
    if (stdfs::symlink_status(dir, ec).type() != stdfs::file_type::directory) continue;
    const stdfs::path specs = dir / "specs", deltas = dir / "deltas";
    if (!fs::present(specs)) {
      // A change with neither folder is counted nowhere.
      if (fs::present(deltas)) ++result.skipped_already;
      continue;
    }
    // Tested before the rename so that existing deltas/ content is left untouched.
    if (fs::present(deltas)) {
      output::warning(esc(name) +
                      ": both specs/ and deltas/ exist \u2014 manual merge required (keep the authoritative content "
                      "in deltas/ and remove the legacy specs/ folder)");
      ++result.skipped_conflict;
      continue;
    }
    std::error_code rename_error;
    fs::rename(specs, deltas, rename_error);
    if (rename_error) {
      output::warning(esc(name) + ": rename failed: " + esc(rename_error.message()));
      ++result.skipped_conflict;
      continue;
    }
    ++result.upgraded;
    output::console().print("  [green]auto-migrated[/green] " + esc(name) + "/specs \u2192 deltas");
  }
  return result;
}

}  // namespace murvel::change_folders
