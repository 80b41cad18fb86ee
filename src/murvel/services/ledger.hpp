// The change ledger: one append-only, hash-chained JSON-lines file per change
// slug, the milestones recorded in it, the rules that decide whether a
// recorded milestone counts as process evidence, and the read-only views built
// on it (sealing, the changes in flight, the attestation's `process` section).
//
// The chain makes casual edits evident; it is no proof against a local actor
// who rewrites the whole file consistently. Consumers report whether it
// verified and claim no more.
//
// Nothing here prints. Records and rows are new values owned by the caller.
// Every operation that turns a slug into a file path checks the slug first and
// raises LedgerValidationError ("invalid slug: ...") for one that is not a
// change slug, so no slug can lead outside the ledger directory.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "murvel/core/cli_errors.hpp"
#include "murvel/core/fs.hpp"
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
// prev_hash of the first record (`GENESIS`).
inline constexpr std::string_view GENESIS = "genesis";

inline constexpr const char* LOGGER_NAME = "murvel.services.ledger";

bool is_slug(std::string_view slug);
bool is_milestone_kind(std::string_view kind);
bool is_provenance_level(std::string_view level);

// ---- the store ---------------------------------------------------------------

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

// What the views of a change need of its whole ledger, from one pass that
// holds one record at a time: milestones(read(...)), the number of records
// and the newest record (none when there is none).
struct LedgerDigest {
  List milestones;
  std::int64_t records = 0;
  Value last;
};
LedgerDigest digest(const stdfs::path& repo_root, std::string_view slug);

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

struct ChainCheck {
  bool ok = true;
  // The `seq` of the first record that breaks the chain when that is an
  // integer, otherwise the position expected there; none when ok.
  Value first_bad_seq;
};

// Walks the records expecting seq 1, 2, ..., prev_hash equal to the previous
// record's hash ("genesis" first) and hash equal to the recomputed hash.
// Throws cli::DamagedData for an element that is not a mapping.
ChainCheck verify_chain(const List& records);

// verify_chain(read(repo_root, slug)) with the number of records and the
// newest one (none when there is none), from one pass that holds one record
// at a time. Throws LedgerValidationError for an invalid slug.
struct ChainReport {
  ChainCheck check;
  std::int64_t records = 0;
  Value last;
};
ChainReport verify_ledger_chain(const stdfs::path& repo_root, std::string_view slug);

// The slug's live ledger opened once, for a view that reads it in more than
// one pass while holding one record at a time, so that its memory does not
// grow with the ledger. Every pass sees the bytes the ledger held when it was
// opened (a record appended later, or a move, is not seen) and the records
// read() lists of them. A missing ledger, or something other than a regular
// file in its place, reads as empty. Throws LedgerValidationError for an
// invalid slug; a failed read throws std::system_error.
class LedgerPasses {
 public:
  LedgerPasses(const stdfs::path& repo_root, std::string_view slug);
  // What verify_ledger_chain answers of these bytes.
  ChainReport verify();
  // How many records read() lists.
  std::int64_t count();
  // Hands on each record from the one at position `first` (0: the oldest)
  // on, oldest first.
  void each_from(std::int64_t first, const std::function<void(Value)>& on_record);

 private:
  template <class OnRun>
  void pass(OnRun&& on_run);
  std::int64_t walk(std::int64_t first, const std::function<void(Value)>* on_record);

  stdfs::path path_;
  fs::Fd fd_;
  std::int64_t length_ = 0;
  std::string buffer_;
};

struct AppendOptions {
  std::optional<std::string> agent = std::nullopt;       // empty or none: the detected agent
  std::optional<std::string> session_id = std::nullopt;  // best-effort metadata
  std::string provenance = std::string(DEFAULT_PROVENANCE);
  // The caller holds the ledger's lock (an acquired file_lock::Locked span on
  // the ledger's path): the record is appended under that hold, which the
  // span is not re-entrant enough to take again.
  bool lock_held = false;
};

// Appends one record under the ledger's advisory lock and returns it as
// written, hash included. Throws LedgerBusy, writing nothing, when the lock
// cannot be had within its bound (5 s). Under the lock only the ledger's tail
// and the constant-size summary are read, so the time held does not grow with
// the ledger. A ledger path
// that is not a regular file throws std::system_error. Throws LedgerValidationError for
// an invalid slug or provenance (before anything is read or written) and
// json::TypeError for data that cannot be serialised (before anything is
// written).
Dict append(const stdfs::path& repo_root, std::string_view slug, std::string_view event, const Value& data,
            const AppendOptions& options = {});

// ---- milestone marking ---------------------------------------------------------

struct MarkOptions {
  std::optional<std::string> ref = std::nullopt;     // a file path relative to the repository
  std::optional<std::int64_t> round = std::nullopt;  // review rounds must grow
  Value evidence = Value();                          // stored when non-empty
  std::optional<std::string> agent = std::nullopt;
  std::optional<std::string> session_id = std::nullopt;
  std::string provenance = std::string(DEFAULT_PROVENANCE);
  bool lock_held = false;  // see AppendOptions
};

// The `data` of a milestone after its checks (known kind; a ref that resolves
// safely inside the repository, exists and is hashed; increasing review
// rounds against the slug's ledger). Throws LedgerValidationError on a failed
// check. Writes nothing.
Dict milestone_data(const stdfs::path& repo_root, std::string_view slug, std::string_view kind,
                    const MarkOptions& options = {});

// Validates a milestone as milestone_data does and appends it as a
// "milestone" record. Throws LedgerValidationError on a failed check;
// nothing is written then.
Dict mark_milestone(const stdfs::path& repo_root, std::string_view slug, std::string_view kind,
                    const MarkOptions& options = {});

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
// answers are those of the free functions above.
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

namespace detail {
// Reached only by the tests and benchmarks; not part of the module's surface.

// SHA-256 (lower-case hex) of the canonical JSON of the record without its
// top-level "hash": keys sorted at every level, compact, ASCII-escaped.
std::string record_hash(const Dict& record);
}  // namespace detail

}  // namespace murvel::ledger
