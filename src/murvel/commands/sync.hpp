// `murvel sync`: archives the pending attestation, repairs the wiring,
// uploads the unsent attestations and refreshes the context cache.
//
// `murvel sync --session-start` is what the agents' session-start hooks run:
// it syncs without consuming an attestation that still describes the staged
// changes, prints the session summary on standard output (the agent reads it
// as context) and nothing else, and always exits 0.
#pragma once

#include "murvel/core/cli.hpp"

namespace murvel::sync_command {

inline constexpr const char* LOGGER_NAME = "murvel_precommit.cli.sync";

cli::Command build_sync_command();

}  // namespace murvel::sync_command
