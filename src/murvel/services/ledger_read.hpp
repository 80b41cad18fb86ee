// Reading a change's ledger: its records, its newest record, its milestone
// rows. The readers the gate and every agent hook go through to learn what a
// change has recorded.
//
// Calling sequence: any time, without the ledger's lock; a read sees the
// ledger as it stands when read, and an append made meanwhile is seen whole
// or not at all (a torn line is passed over).
//
// Failures: an invalid slug raises LedgerValidationError before any path is
// built; a ledger that cannot be read raises std::system_error. No record is
// ever invented: a damaged line is skipped, and only verification (see
// ledger_chain.hpp) tells that something is missing. The callers decide what
// a failed read means; as they stand, none of them fails closed on it: the
// commit gate (`check`) lets the commit through with a warning ("process gate
// could not run"), the stop gate (`loop gate`) allows the stop and says why on
// standard error, and the attestation filing keeps the process section the
// attestation had. `ledger show`, `loop status` and the other commands fail
// with the error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "murvel/core/value.hpp"
#include "murvel/services/ledger.hpp"

namespace murvel::ledger {

// Every parseable record (a JSON object per line) of the slug's live ledger,
// oldest first; empty when there is no ledger or something other than a
// regular file (a FIFO, socket or device) stands in its place, which is never
// opened in a way that blocks. Blank, unparseable, non-object lines and lines
// that are not UTF-8 are skipped, so a torn or damaged line is invisible.
// Throws LedgerValidationError for an invalid slug; file-system errors
// propagate.
List read(const stdfs::path& repo_root, std::string_view slug);

// The newest record read() would list (none when there is none), read from
// the ledger's end. Throws LedgerValidationError for an invalid slug and
// std::system_error when something other than a regular file stands in the
// ledger's place or it cannot be read.
std::optional<Value> last_record(const stdfs::path& repo_root, std::string_view slug);

// milestones(read(repo_root, slug)), reading only the lines that can hold a
// milestone record and only the fields its row is built from.
List read_milestones(const stdfs::path& repo_root, std::string_view slug);

}  // namespace murvel::ledger
