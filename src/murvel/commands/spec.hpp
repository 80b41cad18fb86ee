// The `spec` command group: `new` scaffolds a change proposal under
// .murvel/changes/<slug>/, `show` (and its hidden alias `list`) shows the
// project's domain specs.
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

// Reached only by the tests; not part of the module's surface.
namespace detail {

// The design's list of the cached architecture state's elements, or empty
// text when there is no usable state.
std::string get_affected_elements(const stdfs::path& repo_root);

}  // namespace detail

}  // namespace murvel::commands::spec
