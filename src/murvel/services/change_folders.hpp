// The change proposals' folders under .murvel/changes/: the symbolic-link
// checks that keep writes inside the repository, and the migration of the
// older specs/ folder of a change proposal to deltas/ that `sync` runs.
#pragma once

#include <filesystem>
#include <optional>

#include "murvel/core/value.hpp"

namespace murvel::change_folders {

namespace stdfs = std::filesystem;

// The first of the directories from the repository down to `dir` that is a
// symbolic link, or nothing.
std::optional<stdfs::path> linked_directory(const stdfs::path& root, const stdfs::path& dir);

struct MigrationResult {
  int upgraded = 0;          // specs/ renamed to deltas/
  int skipped_already = 0;   // deltas/ only
  int skipped_conflict = 0;  // both, or the rename failed
  Dict to_dict() const;      // {upgraded, skipped_already, skipped_conflict}
};

// Renames specs/ to deltas/ in every change directory under .murvel/changes/
// (sorted by name; hidden entries and entries that are no directory, symbolic
// links included, are left alone), printing a notice per migrated change and
// a warning per conflict. A changes folder that is a symbolic link is not
// entered.
MigrationResult auto_migrate_specs_to_deltas(const stdfs::path& repo_root);

}  // namespace murvel::change_folders
