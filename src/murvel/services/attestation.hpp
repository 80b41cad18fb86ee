// The pending commit attestation: written from the agent-owned fields (by
// `murvel attest` and by the MCP server's attestation tool), with the fields
// naming who makes the commit taken from the session that writes or gates it;
// the change it
// names with its `process` section derived from that change's ledger (by the
// commit gate before the commit and by the filing after it); and its text
// read back as a mapping, by the sync that files it.
//
// The attestation holds the agent-owned fields only, in their fixed order,
// between two "---" lines. It is refused (and nothing is written) when the
// given hash is not the current staged-diff hash, when a JSON field does not
// parse, or when field validation reports errors.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "murvel/core/value.hpp"

namespace murvel::ledger {
class LedgerSnapshot;
}

namespace murvel::attestation {

// A field given as JSON: not given, JSON text still to parse (the command's
// flags; empty text counts as not given), or the value itself (the MCP
// server's attestation tool).
using JsonField = std::variant<std::monostate, std::string, Value>;

// The agent-owned fields, from the command's flags or the attestation tool's
// arguments. Empty optional texts count as not given.
struct Fields {
  std::string staged_diff_hash, model, summary;
  std::optional<std::string> agent, provider, agent_id, task_type, timestamp;
  JsonField rules, arch_changes, provenance;
  bool no_verify = false;  // skip field validation (so does MURVEL_NO_VERIFY=1)
};

// What writing the attestation came to. On a refusal `errors` holds the
// messages (and `details` plain lines that follow them) and nothing was
// written; `warnings` are shown either way.
struct Outcome {
  std::vector<std::string> warnings, errors, details;
  std::filesystem::path path;  // the file written
  bool written() const { return errors.empty(); }
};

// Checks the hash against the staged changes of the repository at `root`
// (before any JSON is parsed), parses and checks the JSON fields, adds the
// maker's fields (maker_fields), validates the fields and replaces the
// pending attestation. Throws cli::UserError when the staged changes cannot
// be read.
Outcome write_attestation(const std::filesystem::path& root, const Fields& fields);

// What to run once the attestation is written, inside Gemini CLI's session
// (agents::registry::detect_active_agent): its shell runs git with
// core.hooksPath empty, so no hook of git's verifies the hash or files the
// attestation after the commit. Nothing outside that session, where the
// pre-commit hook does.
std::optional<std::string> hookless_commit_steps();

// ---- who makes the commit ------------------------------------------------------

// The fields naming who makes the commit, as the session of the step that
// writes or gates the attestation knows them (the active agent's adapter,
// agents::registry::detect_active_agent): `agent`, with `agent_provider`,
// when `data` has no `agent`; `agent_session_id` when it has none, its
// agent is this session's and this process's environment names the session
// (session_finder::told_session_id; never a guess from the agent's session
// store, which may name another session of the agent). Only keys `data` lacks (a key present with an
// empty value stays as it is); nothing outside an agent's session. The
// filing after the commit never takes them from its own session, which may
// be another one's. Best-effort: a source that fails adds nothing.
Dict maker_fields(const Dict& data, const std::filesystem::path& root);

// The attestation text `content` with its maker's fields added as lines
// before its closing "---" line (at its end when it has none), the rest of
// its bytes as they were; nothing when there is nothing to add, or when the
// text so extended would not read back as the same mapping with them added,
// or when anything fails (never throws).
std::optional<std::string> with_maker_fields(std::string_view content, const std::filesystem::path& root);

// Whether the attestation text `copy` is `pending` with only maker's fields
// added (`agent`, `agent_provider`, `agent_session_id` that `pending`
// lacks), as the gate keeps its copy of a pending file: read as YAML, the
// same mapping otherwise. False for a text that is no mapping.
bool adds_only_maker_fields(std::string_view copy, std::string_view pending);

// An attestation's YAML body (no delimiter lines), keys in their order. The
// values the hook scripts read by line (the hashes, the timestamp, the model
// and the agent) are never folded onto a second line; the rest is folded as
// usual.
std::string attestation_yaml(const Value& data);

// The attestation text as a mapping (delimiter lines stripped), keys in their
// order; an empty mapping for invalid YAML, several documents, an empty
// document or a document that is not a mapping.
Dict parse_attestation_yaml(std::string_view content);

// ---- the change named, and its `process` section ------------------------------

// Where an attestation names its change when provenance.murvel_change_specs
// lists no change slug.
enum class SlugFallback {
  // A top-level `slug` that is text, as written: the change of an
  // attestation for the commit gate, the milestone gate and the gate's
  // `process` section.
  top_level_slug,
  // The `slug` of the `process` section the gate wrote, when it is set: the
  // filing after the commit reads no top-level `slug`. Throws
  // cli::DamagedData when it is set but is not text.
  process_slug,
};

// The change the attestation `data` names: the first change slug under
// provenance.murvel_change_specs, else the fallback's; nothing when it names
// none. The fallback's text is not checked against the change-slug pattern.
std::optional<std::string> change_slug(const Value& data, SlugFallback fallback = SlugFallback::top_level_slug);

// The `process` section derived for an attestation. It is always derived
// from the change's ledger (ledger::derive_process_section's shape, bounded
// by ledger::SECTION_ROWS_MAX), never taken from what the writer put in the
// file.
struct ProcessSection {
  std::optional<std::string> slug;  // the change named (change_slug)
  Value section;                    // none without a slug, or when the ledger yields no record
};

// At the commit gate: the section of the change the attestation names (its
// top-level `slug` as the fallback), read through the gate's ledger snapshot,
// with `overlap` (the milestone gate's "{path} (also in {slug})" entries) as
// its `overlap` when not empty.
ProcessSection gate_process_section(const Value& data, ledger::LedgerSnapshot& ledgers,
                                    const std::vector<std::string>& overlap);
// At filing after the commit: the section of the change named with the
// section's own slug as the fallback, read within the run's time budget
// (ledger::OutOfTime when it runs out).
ProcessSection filing_process_section(const Value& data, const std::filesystem::path& repo_root);
// Both throw paths::UnsafeSlugError when the change named is not a change
// slug (it names no ledger), and ledger::SectionTooLarge when the section
// would not fit in an attestation.

}  // namespace murvel::attestation
