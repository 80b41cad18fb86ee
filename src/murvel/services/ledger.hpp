// The change ledger: one append-only, hash-chained JSON-lines file per change
// slug, the milestones recorded in it, the rules that decide whether a
// recorded milestone counts as process evidence, and the read-only views built
// on it. This header holds what every part shares: the errors, the bounds,
// the milestone kinds and provenance levels, and crediting (which rows count
// as evidence). The parts, each with its own contract:
//   ledger_read.hpp     reading a ledger's records and milestone rows;
//   ledger_chain.hpp    the chain, its verification, the append and marking;
//   ledger_seal.hpp     sealing, the changes in flight, the process section;
//   ledger_summary.hpp  the summary beside a ledger and the credit view.
//
// The chain makes casual edits evident; it is no proof against a local actor
// who rewrites the whole file consistently. Consumers report whether it
// verified and claim no more.
//
// Nothing here prints. Records and rows are new values owned by the caller.
// Every operation that turns a slug into a file path checks the slug first and
// raises LedgerValidationError ("invalid slug: ...") for one that is not a
// change slug, so no slug can lead outside the ledger directory. Crediting
// reads no file: is_credited and why_uncredited never throw, milestones
// raises cli::DamagedData for a record that is not a mapping.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "murvel/core/cli_errors.hpp"
#include "murvel/core/value.hpp"

// Design name: chain_journal (this is murvel::ledger).
namespace murvel::ledger {

namespace stdfs = std::filesystem;

// A milestone failed write-time validation (bad kind, missing ref, ...).
class LedgerValidationError : public cli::InvalidInput {
 public:
  using cli::InvalidInput::InvalidInput;
};

// The ledger's lock could not be had within its bound: nothing was written.
// An append without the lock could give two records the same seq and break
// the chain, so it is never made.
// A read of a whole ledger that the time budget of the run (deadline::Scope,
// as the syncs that hooks run open) ended before the ledger's end.
class OutOfTime : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A process section whose milestone rows would take more than the bound the
// caller gave (see SECTION_ROWS_MAX): the read stops there, and the caller
// keeps the section the attestation had.
class SectionTooLarge : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a `process` section written into an attestation may hold: its
// milestone rows as compact JSON, at most this many bytes. Well below the
// attestation's own bound once written as YAML.
inline constexpr std::size_t SECTION_ROWS_MAX = std::size_t{1} << 20;
// The largest attestation murvel writes (the working-tree copy, the archive
// copy): half the bound every reader of an attestation applies, so that the
// post-commit step's journal, which carries the archive copy as JSON text,
// stays readable too.
inline constexpr std::size_t ATTESTATION_WRITE_MAX = std::size_t{2} << 20;

class LedgerBusy : public cli::UserError {
 public:
  using cli::UserError::UserError;
};

// A valid change slug, matched against the whole string.
inline constexpr std::string_view SLUG_RE = "^[a-z0-9][a-z0-9_-]*$";

// The kinds milestone marking accepts, in declaration order.
inline constexpr std::array<std::string_view, 13> MILESTONE_KINDS = {
    "spec-approved", "wave-verified",    "review-round",   "review-clean",    "tests-run",     "dod-checked", "sealed",
    "released",      "bypassed-control", "human-approved", "rules-evaluated", "scope-changed", "gate-yield",
};

// Who witnessed an event: a hand-typed claim, the harness, or the platform.
inline constexpr std::array<std::string_view, 3> PROVENANCE_LEVELS = {"self", "harness", "platform"};
inline constexpr std::string_view DEFAULT_PROVENANCE = "self";

inline constexpr const char* LOGGER_NAME = "murvel.services.ledger";

bool is_slug(std::string_view slug);
bool is_milestone_kind(std::string_view kind);
bool is_provenance_level(std::string_view level);

// ---- crediting -------------------------------------------------------------------

// The milestone rows of a ledger: for each "milestone" record, a copy of its
// data followed by evidence (always a mapping), ts, seq, session_id and
// provenance ("self" when the record has no provenance key). Records whose
// data is not an object, or whose kind is neither text nor null, are dropped
// (logged at DEBUG). Throws cli::DamagedData for an element that is not
// a mapping.
List milestones(const List& records);

// Whether one row counts as process evidence. Only "tests-run" has a bar: a
// hook's guess (provenance "harness") never counts, and a reported exit that
// positively says failure does not count. Never throws.
bool is_credited(const Value& milestone);
// The ordering max() gives review rounds (numbers with numbers, text with
// text); none when the two cannot be ordered.
std::optional<bool> round_less(const Value& a, const Value& b);
// Empty when credited, otherwise the reason, in plain words.
std::string why_uncredited(const Value& milestone);
// Rows of `kind` that were recorded but do not count, in input order.
List uncredited(const List& ms, std::string_view kind);
// The kinds (text) of the credited rows.
std::set<std::string> credited_kinds(const List& ms);
// The row's stored evidence mapping, or an empty mapping.
const Dict& evidence_of(const Value& milestone);

}  // namespace murvel::ledger
