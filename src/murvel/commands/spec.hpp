// The `spec` command group: `new` scaffolds a change proposal under
// .murvel/changes/<slug>/, `show` (and its hidden alias `list`) shows the
// project's domain specs, and the migration of the older specs/ folder of a
// change proposal to deltas/ that `sync` runs.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "murvel/core/cli.hpp"
#include "murvel/core/value.hpp"

// Design name: proposal_cli (this is murvel::commands::spec).
namespace murvel::commands::spec {

namespace stdfs = std::filesystem;

cli::Command build_spec_group();

// Whether a DOMAIN argument is one path segment: not empty, not "." and
// without "..", "/" or "\\".
bool is_domain_segment(std::string_view domain);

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

// Reached only by the tests; not part of the module's surface.
namespace detail {

// The design's list of the cached architecture state's elements, or empty
// text when there is no usable state.
std::string get_affected_elements(const stdfs::path& repo_root);

}  // namespace detail

}  // namespace murvel::commands::spec
