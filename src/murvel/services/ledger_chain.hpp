// The ledger's chain and its append: the canonical form a record is hashed
// in, the check that every record links to the one before it, and the one
// way a record is added (append, mark_milestone).
//
// Calling sequence: milestone_data checks a milestone without writing;
// mark_milestone checks it and appends it; append takes the ledger's lock
// (unless the caller holds it, AppendOptions::lock_held), runs the step the
// program set for that moment (set_under_lock_step), reads the tail, writes
// one whole line and moves the summary beside the ledger on by that record.
// verify_chain, verify_ledger_chain and LedgerPasses only read, at any time,
// without the lock.
//
// This module knows the ledger's files and nothing above them: what else has
// to happen to a ledger before a writer adds to it (a ledger owed to filed
// commits moving beside their archives, services/ledger_archive) is handed
// down as that step, never called from here.
//
// Failures: LedgerValidationError for an invalid slug, kind, provenance, ref
// or review round, before anything is written; LedgerBusy when the lock
// cannot be had within its bound, nothing written; std::system_error when the
// ledger cannot be read or written, or something other than a regular file
// stands in its place. A chain that does not verify is an answer
// (ChainCheck::ok false), not an error. `ledger mark` fails closed: it stops
// with the error and nothing is recorded. The hooks' own records fail open:
// the stop gate's recording of a human release keeps the release marker, and
// a gate yield that finds the lock busy is recorded at a later turn end; the
// hook answers either way. The readers of the chain (`ledger show --verify`,
// `session`, `loop`) report whether it verified and claim no more.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "murvel/core/fs.hpp"
#include "murvel/core/value.hpp"
#include "murvel/services/ledger.hpp"

namespace murvel::ledger {

// prev_hash of the first record (`GENESIS`).
inline constexpr std::string_view GENESIS = "genesis";

// Whether a run of records holds together as a chain.
struct ChainCheck {
  bool ok = true;
  // The `seq` of the first record that breaks the chain when that is an
  // integer, otherwise the position expected there; none when ok.
  Value first_bad_seq;
};

// The chain checked one record at a time, oldest first (verify_chain and the
// passes over a ledger that hold one record at a time walk with it).
class ChainWalk {
 public:
  // False once a record has broken the chain; later records are not looked
  // at. Throws cli::DamagedData for a record that is not a mapping.
  bool step(const Value& item);
  // step() for a record the caller gives up: its "hash" is taken out of it
  // and the rest hashed in place (no copy of the record is made). The record
  // is left without its "hash".
  bool step_consuming(Value& item);
  // step() for a record already written in canonical form: `seq`,
  // `prev_hash` and `hash` are the raw texts of those members (a whole
  // number, and two strings without their quotes), `canonical` the record
  // without its "hash" as json::canonical writes it. Only a record that
  // passes is taken; false (nothing changed) when it does not pass, so the
  // caller decides it through step_consuming().
  bool step_canonical(std::string_view seq, std::string_view prev_hash, std::string_view hash,
                      std::string_view canonical);
  bool ok() const { return result_.ok; }
  const ChainCheck& result() const { return result_; }

 private:
  Value prev_{std::string(GENESIS)};
  std::int64_t expected_ = 1;
  ChainCheck result_;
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
// Once it holds the lock it took (not under AppendOptions::lock_held), it
// runs the under-lock step first, and reads the tail only after it: a ledger
// that step moved away is started anew by this record.
Dict append(const stdfs::path& repo_root, std::string_view slug, std::string_view event, const Value& data,
            const AppendOptions& options = {});

// The step append runs for `slug` of `repo_root` once it has taken the
// ledger's lock itself, before it reads the tail. The program sets it once,
// at start, before any append (main: ledger_archive::archive_owed_segments,
// so that a ledger still owed to commits filed while another writer held the
// lock moves beside their archives, sealed, and the record about to be
// written starts the change's ledger anew). The step runs under the lock and
// must not take it again; it may move or remove the ledger and its summary
// but leaves the lock file (append goes on writing under it); it must not
// throw, and it tells what it could not do itself. None set (a test, a benchmark, the
// default): nothing runs there. Setting none (nullptr) clears it.
using UnderLockStep = void (*)(const stdfs::path& repo_root, std::string_view slug);
void set_under_lock_step(UnderLockStep step);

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

// A record's own hash as the record's line spells it (append writes the line
// with json::compact): the bytes a search for a record by its hash looks for.
std::string own_hash_text(std::string_view hash);

namespace detail {
// Reached only by the tests and benchmarks; not part of the module's surface.

// SHA-256 (lower-case hex) of the canonical JSON of the record without its
// top-level "hash": keys sorted at every level, compact, ASCII-escaped.
std::string record_hash(const Dict& record);
}  // namespace detail

}  // namespace murvel::ledger
