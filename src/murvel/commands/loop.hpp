// The `loop` command group: start, status (with the session brief), advance,
// gate (the agents' Stop hook), release, report and watch.
//
// The hook commands (`status --brief --from-hook`, `gate`) never fail the
// agent: whatever happens they exit 0 and print at most one JSON line; the
// payload is read with a size and time bound.
//
// Stop payloads are read in each agent's shape: Claude Code and Codex CLI send
// `session_id` and `stop_hook_active`; Cursor sends `conversation_id` (its
// session), `status` ("completed", "aborted", "error") and `loop_count`. A
// Cursor turn that did not complete is never held open, and `loop_count`
// above 0 counts as a turn already continued once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "murvel/core/cli.hpp"
#include "murvel/core/value.hpp"

namespace murvel::cycle_cli {

namespace stdfs = std::filesystem;

cli::Command build_loop_group();

// The session brief of a change (plain lines, at most 30; empty when the
// change has neither ledger records nor a loop stage).
std::vector<std::string> _brief_lines(const stdfs::path& repo_root, const std::string& slug);

// The stop block in the agent's protocol, or nothing for an agent whose
// protocol is not known (the stop is then allowed).
std::optional<Dict> _render_stop_block(const std::optional<std::string>& agent, const std::string& reason);

// The provenance type of the pending attestation when it names this change.
std::optional<std::string> _pending_provenance_type(const stdfs::path& repo_root, const std::string& slug);

// Records the stage's gate-yield once (ledger event, then the counter's
// `yielded` flag).
void _record_gate_yield(const stdfs::path& repo_root, const std::string& slug, const Value& loop_name,
                        const std::optional<std::string>& session_id, const std::optional<std::string>& agent = {},
                        const std::vector<std::string>& unmet = {}, const std::string& reason = {});

// The gate's decision: the line to print (empty: allow the stop). Throws on
// internal errors; the command turns every error into "allow".
std::string _gate_answer(const std::optional<std::string>& agent, const std::optional<std::string>& slug,
                         const std::optional<Dict>& payload);
// The same in the repository at `root`, already found.
std::string _gate_answer(const stdfs::path& root, const std::optional<std::string>& agent,
                         const std::optional<std::string>& slug, const std::optional<Dict>& payload);

// The human-gate document of a change, as Markdown.
std::string _report_markdown(const stdfs::path& repo_root, const std::string& slug);

}  // namespace murvel::cycle_cli
