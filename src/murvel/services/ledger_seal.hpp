// Sealing and the views the commit road builds from the ledgers: whether a
// change is sealed, the changes in flight, the attestation's `process`
// section, a change's digest, and the one-run snapshot of the live ledgers
// that the commit gate (`check`) reads through.
//
// Calling sequence: any time, without the ledger's lock. The commit gate
// opens one LedgerSnapshot per run and asks it everything; is_sealed right
// after derive_process_section answers from that pass while the ledger still
// stands as it read it.
//
// Failures: LedgerValidationError for an invalid slug; std::system_error when
// a ledger cannot be read; OutOfTime when the run's time budget
// (deadline::Scope, as the syncs that hooks run open) ends before a whole
// read; SectionTooLarge when the milestone rows pass the bound the caller
// gave. None of the callers fails closed on these: the commit gate lets the
// commit through with a warning when its decision cannot be made, and keeps
// the section the attestation had when the section cannot be derived or would
// not fit; the attestation filing does the same on OutOfTime and
// SectionTooLarge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murvel/core/value.hpp"
#include "murvel/services/ledger.hpp"

namespace murvel::ledger {

// What the views of a change need of its whole ledger, from one pass that
// holds one record at a time: milestones(read(...)), the number of records
// and the newest record (none when there is none).
struct LedgerDigest {
  List milestones;
  std::int64_t records = 0;
  Value last;
};
LedgerDigest digest(const stdfs::path& repo_root, std::string_view slug);

// ---- sealing, changes in flight, the process section ------------------------------

// True when the slug's live ledger holds a "sealed" milestone. Right after
// derive_process_section read the same ledger, and while the ledger still
// stands as that pass read it, the answer is that pass's, not a new read.
// A new read is refused (OutOfTime) once the run's time budget is spent.
bool is_sealed(const stdfs::path& repo_root, std::string_view slug);
// Change directories and live ledgers, valid slugs only, minus sealed changes;
// sorted.
std::vector<std::string> in_flight_slugs(const stdfs::path& repo_root);
// The attestation's `process` section derived from the slug's ledger, or none
// when the ledger yields no record. Inside a time budget that runs out before
// the ledger's end, throws OutOfTime. With `rows_max`, throws SectionTooLarge
// as soon as the milestone rows pass that many bytes of compact JSON.
Value derive_process_section(const stdfs::path& repo_root, std::string_view slug, std::size_t rows_max = 0);
// The same from records already read.
Value derive_process_section(const List& records, std::string_view slug);

// The live ledgers as one run sees them: each file is read through one
// buffer that the snapshot reuses, and parsed only as far as a question
// needs. Whether a change is sealed and which refs its milestones name are
// answered together, from the lines that can bear on them, so many large
// ledgers cost little more than reading their bytes once; the records of a
// ledger are read (again) only when they are asked for, and then kept. The
// answers are those of the free functions above and of read() (ledger_read.hpp).
class LedgerSnapshot {
 public:
  explicit LedgerSnapshot(stdfs::path repo_root);
  const List& read(std::string_view slug);
  bool is_sealed(std::string_view slug);
  std::vector<std::string> in_flight_slugs();
  // The `ref` values of the slug's milestone rows (where present), in order.
  List milestone_refs(std::string_view slug);
  // milestones(read(slug)) and derive_process_section(read(slug), slug),
  // without holding every record of a ledger that was not read whole.
  List milestone_rows(std::string_view slug);
  Value process_section(std::string_view slug, std::size_t rows_max = 0);

 private:
  struct Entry {
    std::optional<List> records;
    bool facts_known = false;
    bool sealed = false;
    List refs;
  };
  Entry& entry(std::string_view slug);
  Entry& facts(std::string_view slug);

  stdfs::path repo_root_;
  std::string buffer_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace murvel::ledger
