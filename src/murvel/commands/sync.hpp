// `murvel sync`: archives the pending attestation, repairs the wiring,
// uploads the unsent attestations and refreshes the context cache.
//
// `murvel sync --session-start` is what the agents' session-start hooks run:
// it syncs without consuming an attestation that still describes the staged
// changes, prints the session summary on standard output (the agent reads it
// as context) and nothing else, and always exits 0. It stops waiting on the
// cloud once SESSION_START_SYNC_BUDGET has passed.
//
// `murvel sync --post-commit` is what the post-commit script runs: bounded by
// POST_COMMIT_SYNC_BUDGET, so a slow cloud never holds `git commit`, and its
// exit status tells the script what did not get done (below).
#pragma once

#include "murvel/core/cli.hpp"

namespace murvel::commands::sync {

inline constexpr const char* LOGGER_NAME = "murvel.commands.sync";

// Exit statuses of `murvel sync --post-commit` besides 0 (everything done)
// and the usual 1 and 2; the post-commit script turns each into its message.
inline constexpr int EXIT_ATTESTATION_NOT_SAVED = 10;  // archiving failed or was left for later
inline constexpr int EXIT_UPLOAD_FAILED = 11;          // saved locally, not uploaded
inline constexpr int EXIT_REFRESH_FAILED = 12;         // saved and uploaded, context not refreshed

cli::Command build_sync_command();

}  // namespace murvel::commands::sync
