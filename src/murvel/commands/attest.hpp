// `murvel attest`: writes the commit attestation from structured flags,
// through services/attestation (the MCP server's attestation tool writes it
// the same way).
#pragma once

#include <optional>
#include <string>

#include "murvel/core/cli.hpp"
#include "murvel/core/value.hpp"

namespace murvel::commands::attest {

inline constexpr const char* LOGGER_NAME = "murvel.commands.attest";

// The `attest` command for the root command table.
cli::Command build_attest_command();

struct Flags {
  bool show_example = false;
  std::optional<std::string> staged_diff_hash, agent, provider, model, summary, agent_id;
  std::optional<std::string> rules, arch_changes, provenance, task_type, timestamp;
  bool no_verify = false;
};

// The command body: returns normally for exit status 0, throws cli::Exit{1}
// on a refusal (cli::UserError outside a repository).
void attest(const Flags& flags);

}  // namespace murvel::commands::attest
