// The `loop` command group: start, status (with the session brief), advance,
// gate (the agents' Stop hook), release, report and watch.
//
// The hook commands (`status --brief --from-hook`, `gate`) never fail the
// agent: whatever happens they exit 0 and print at most one JSON line; the
// payload is read with a size and time bound. The gate's answer is made by
// services/loop (loop::gate_answer).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "murvel/core/cli.hpp"
#include "murvel/core/value.hpp"

// Design name: cycle_cli (this is murvel::commands::loop).
namespace murvel::commands::loop {

namespace stdfs = std::filesystem;

cli::Command build_loop_group();

// Reached only by the tests; not part of the module's surface.
namespace detail {

// The human-gate document of a change, as Markdown.
std::string report_markdown(const stdfs::path& repo_root, const std::string& slug);

}  // namespace detail

}  // namespace murvel::commands::loop
