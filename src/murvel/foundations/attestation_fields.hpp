// The keys of the commit attestation (.murvel/.commit-attestation.yaml and
// its archived copies): the one spelling of each, for every code that writes
// or reads the attestation. Keys of other documents that share a name (a
// ledger's `process`, a wire schema's `model`, an agent's session JSON) are
// not these.
#pragma once

#include <array>
#include <string_view>

namespace murvel::attestation_fields {

// The top-level keys, in the order the attestation writer puts them.
inline constexpr std::string_view STAGED_DIFF_HASH = "staged_diff_hash";
inline constexpr std::string_view TIMESTAMP = "timestamp";
inline constexpr std::string_view AGENT_MODEL = "agent_model";
inline constexpr std::string_view AGENT = "agent";
inline constexpr std::string_view AGENT_PROVIDER = "agent_provider";
inline constexpr std::string_view AGENT_ID = "agent_id";
inline constexpr std::string_view PROVENANCE = "provenance";
inline constexpr std::string_view SLUG = "slug";
inline constexpr std::string_view TASK_TYPE = "task_type";
inline constexpr std::string_view RULES = "rules";
inline constexpr std::string_view CHANGES = "changes";
inline constexpr std::string_view SUMMARY = "summary";
// Derived from the change's ledger by the gate and the filing.
inline constexpr std::string_view PROCESS = "process";
inline constexpr std::array<std::string_view, 13> WRITTEN_ORDER = {
    STAGED_DIFF_HASH, TIMESTAMP, AGENT_MODEL, AGENT,   AGENT_PROVIDER, AGENT_ID, PROVENANCE, SLUG,
    TASK_TYPE,        RULES,     CHANGES,     SUMMARY, PROCESS};

// The older name of STAGED_DIFF_HASH: still read, never written.
inline constexpr std::string_view DIFF_HASH = "diff_hash";

// Added by the filing after the commit.
inline constexpr std::string_view DEVELOPER = "developer";
inline constexpr std::string_view AGENT_SESSION_ID = "agent_session_id";
inline constexpr std::string_view TELEMETRY = "telemetry";

// Inside `provenance`.
inline constexpr std::string_view PROVENANCE_TYPE = "type";
inline constexpr std::string_view PROVENANCE_REF = "ref";
inline constexpr std::string_view CHANGE_SPECS = "murvel_change_specs";

// Inside `rules`.
inline constexpr std::string_view RULES_CHECKED = "checked";
inline constexpr std::string_view RULES_APPLICABLE = "applicable";

// Inside `process`: the change whose ledger it was derived from, and the
// other changes in flight whose files the commit also touches (the gate's).
inline constexpr std::string_view PROCESS_SLUG = "slug";
inline constexpr std::string_view PROCESS_OVERLAP = "overlap";

}  // namespace murvel::attestation_fields
