// The summary beside a ledger and the answers it makes cheap: what the stop
// gate and the session brief ask of a change's milestones at every turn end,
// at a cost that does not grow with the ledger.
//
// Calling sequence: credit_view at any time, without the ledger's lock; it
// takes the lock (one attempt, no wait) only to write a new summary. append
// (ledger_chain.hpp) keeps the summary current under its own lock.
//
// Failures: LedgerValidationError for an invalid slug; std::system_error when
// the ledger cannot be read. A summary that is missing, stale, damaged or
// disagrees with the ledger is never an error: the ledger is read whole and
// the summary written anew (or not, when the lock is busy). The summary only
// says where to look; every answer is checked against the ledger's bytes. The
// stop gate (`loop gate`), its caller, fails open on an error: the stop is
// allowed and the reason goes to standard error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "murvel/core/value.hpp"
#include "murvel/services/ledger.hpp"

namespace murvel::ledger {

// What the stop gate and the session brief ask of a ledger, answered at a
// cost that does not grow with it: per milestone kind, how many rows are
// credited and how many are not, and the rows those answers rest on (for each
// credited kind its crediting row: for "tests-run" the last one, for
// "review-round" the first with the highest round, otherwise the first; for
// each kind with uncredited rows the last of them), in ledger order. Only the
// kinds of MILESTONE_KINDS are counted.
//
// Every answer is true of the records read() lists. The summary file beside
// the ledger (paths::ledger_summary) only says where to look: it is used when
// it names this slug and the ledger as it stands now (device, inode, size,
// change time, closing bytes), and each record it points at is read again and
// must be a whole line as read() splits the ledger, with the bytes (length
// and digest), kind and credit the summary names. On any disagreement the
// ledger is read whole, one record at a time, and the summary written anew.
// A torn or damaged ledger is summarised as read() reads it, so the answers
// stay those of the whole read while later calls cost no more than on a sound
// one. append keeps the summary current under its lock at a constant cost.
struct CreditView {
  std::int64_t records = 0;
  List rows;
  std::map<std::string, std::int64_t, std::less<>> credited, uncredited;
  // Whether the summary answered (false: the ledger was read whole).
  bool from_summary = false;
};
CreditView credit_view(const stdfs::path& repo_root, std::string_view slug);

}  // namespace murvel::ledger
