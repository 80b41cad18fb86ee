// What a failed sync step may reveal, and where.
//
// A failure that reaches a result record names the class of its error only
// (short_exc), never its message: messages can carry file paths, URLs or
// response bodies. The full report of a failure is written only when the user
// switched debugging on (MURVEL_DEBUG, read by murvel_debug_enabled alone,
// which the entry point shares), to .murvel/.platform/logs/sync.log: owner
// only, size-capped, with the API key masked; only a write that succeeded is
// announced. The sync's modules log a failure they pass over at DEBUG through
// debug_with_error, and the crash-safety tests stop the process at named
// points through crash_point.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murvel/core/log.hpp"

namespace murvel::sync_diagnostics {

namespace stdfs = std::filesystem;

// Debug log size cap: a log larger than this is cut to its last TAIL bytes
// before the next record is appended.
inline constexpr std::uintmax_t SYNC_LOG_MAX_BYTES = 256000;
inline constexpr std::uintmax_t SYNC_LOG_TAIL_BYTES = 128000;

// MURVEL_DEBUG is 1, true, yes or on (trimmed, any case). Read on every call.
bool murvel_debug_enabled();

// The bare class name of an error, never any part of its message.
std::string short_exc(const std::exception& exc);

// `text` with every non-empty text of `secrets` replaced by "[redacted]".
std::string redact(std::string text, const std::vector<std::string>& secrets);

// Appends a failure report to .murvel/.platform/logs/sync.log (created 0600
// before anything is written; cut to its last 128000 bytes when larger than
// 256000). Every occurrence of a text in `secrets` (pass the API key in use)
// and of MURVEL_API_KEY's value is masked in the report.
// Returns the log's path when the record was written, else none; never
// throws for an ordinary error.
std::optional<stdfs::path> write_sync_debug_log(const stdfs::path& repo_root, std::string_view stage,
                                                const std::exception& exc,
                                                const std::vector<std::string>& secrets = {});

// Logs "<message>" at DEBUG on `logger`, followed on the next line by the
// error as "<class name>: <message>", like a logged traceback.
void debug_with_error(const log::Logger& logger, std::string_view message, const std::exception& error);

// The same report on one line, "<message> (<class name>: <message>)", as the
// sync run logs a step it passes over.
void debug_with_error_inline(const log::Logger& logger, std::string_view message, const std::exception& error);

// Test seam, for crash-safety tests only: in the crash-test build of the
// binary (murvel_crash_test, which defines murvel_crash_points_armed; the
// installed murvel does not), when the environment variable
// MURVEL_TEST_CRASH_AFTER names `step` exactly, the process kills itself
// (SIGKILL) at that point, as a crash or `kill -9` would. The steps of the
// attestation processing are "journal", "archive-copy", "ledger-segment",
// "log-line" and "pending-removed"; the refresh's are "refresh-marked",
// "refresh-pruned", "refresh-cache-files", "refresh-guidance",
// "refresh-skills", "refresh-custom-docs", "refresh-memories",
// "refresh-distributed", "refresh-instructions" and "refresh-written".
// Nothing else reads the variable.
void crash_point(std::string_view step);

}  // namespace murvel::sync_diagnostics
