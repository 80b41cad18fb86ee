// The one runner of a git question whose answer is its standard output:
// `git <args>` in a given folder, always within a time limit (on expiry git's
// whole process group is killed, a helper it started included), standard
// error discarded.
//
// Calling sequence: run() when the caller reads the raw output or judges the
// exit status itself; output() for the common "trimmed text of a git that
// succeeded". Neither throws for git's trouble: git missing, a folder that
// cannot be entered, the time limit reached or a pipe the system refused all
// give nothing, which callers read as "git could not tell". run_or_throw()
// is run() for a caller that tells that trouble apart (git missing from the
// time limit reached) or lets it end a larger search.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "murvel/core/process.hpp"

namespace murvel::git_run {

namespace stdfs = std::filesystem;

// The time limit of a git run that needs none tighter (the working tree's
// listings, the attestation log's questions about HEAD and commits).
inline constexpr std::chrono::seconds TIME_LIMIT{60};

// `git <args>` run in `cwd` (the current folder when none) within `limit`:
// its exit status and raw standard output (`err` stays empty), or nothing
// when it could not be started or timed out.
std::optional<process::Result> run(const std::vector<std::string>& args, const std::optional<stdfs::path>& cwd,
                                   std::chrono::milliseconds limit);

// The same run, throwing what process::run throws where run() gives nothing:
// process::StartError, process::TimeoutError, std::system_error.
process::Result run_or_throw(const std::vector<std::string>& args, const std::optional<stdfs::path>& cwd,
                             std::chrono::milliseconds limit);

// The standard output of run(), decoded (U+FFFD for undecodable bytes) and
// trimmed, when git exited 0; nothing otherwise.
std::optional<std::string> output(const std::vector<std::string>& args, const std::optional<stdfs::path>& cwd,
                                  std::chrono::milliseconds limit);

}  // namespace murvel::git_run
