// The journal of an attestation taken in hand (attestation-in-progress.json in
// the platform folder of the checkout that keeps the records).
//
// Before anything lasting is written for an attestation being filed, its
// journal records everything needed to finish: the archive name (its
// commit), the archive copy's text, the log line, the digest of the pending
// file it came from, the gate's copy it was taken from and the linked
// worktree whose files it took in hand. Every step after that can be
// repeated: the archive copy is never replaced (one holding the very text is
// the journal's own), the change's ledger segment moves once, and the log
// line is appended only when the log does not hold it yet. So a sync that
// stops halfway is completed by the next one, exactly once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "murvel/core/value.hpp"
#include "murvel/foundations/commit_facts.hpp"

namespace murvel::attestation_journal {

namespace stdfs = std::filesystem;

inline constexpr const char* LOGGER_NAME = "murvel.services.attestation_journal";

// A pending attestation taken in hand: everything needed to finish it, so a
// sync that stops halfway is completed by the next one, exactly once.
struct Journal {
  std::string source_digest;  // SHA-256 of the pending file's bytes; "" when there was none
  std::string commit;         // the archive name
  std::optional<std::string> matched_commit;
  std::string archive_text;  // the archive copy
  std::string line;          // the log line, without its newline
  // Log lines equal to `line` before it was appended: the line is appended
  // while the log holds no more than this. Counted only by older versions;
  // a journal with `log_at` leaves it 0.
  std::int64_t prior_lines = 0;
  // Where the log ended when the journal was made, its mark (fs::file_mark),
  // or "none" when there was no log: the line, if already written, lies past
  // that point for as long as the log is the same file and still holds the
  // same bytes before it.
  std::optional<std::string> log_at;
  // The gate's copy the attestation was taken from, removed once it is filed.
  std::optional<std::string> gate_copy;
  // The linked worktree whose pending file, gate's copy and change the
  // journal took in hand, when its records are filed in the main checkout;
  // none for the records' own checkout.
  std::optional<std::string> checkout;
};

// The journal as the JSON object its file holds, and back; none for an
// object that is not a journal.
Value journal_value(const Journal& j);
std::optional<Journal> journal_from(const Value& v);

// Names the archive entry and builds what the archive and the log receive:
// the commit is `commit_override`, else HEAD, else "unknown"; the branch is
// read in `repo_root` (the process's working directory when none). Before
// the journal is written, the temporaries that killed writers left of the
// journal and of the log's tally (beside the log) and of the ledger
// summaries of `repo_root` are removed, once their writer is gone and they
// are a minute old, and a line says how many.
Journal prepare_journal(const stdfs::path& murvellog_path, const Dict& parsed,
                        const std::optional<std::string>& commit_override, const std::optional<stdfs::path>& repo_root);

// The log line of an attestation whose archive copy is written could not be
// appended: the attestation is archived, and the journal's next pass writes
// the line.
class LogLineNotWritten : public std::system_error {
 public:
  LogLineNotWritten(const std::system_error& cause, std::string archive)
      : std::system_error(cause.code()), what_(cause.what()), archive_(std::move(archive)) {}
  const char* what() const noexcept override { return what_.c_str(); }
  // The archive copy, relative to the checkout that keeps the records.
  const std::string& archive() const { return archive_; }

 private:
  std::string what_;
  std::string archive_;
};

// Finishes a journal and clears it: writes the archive copy, archives the
// change's ledger segment and appends the log line unless it is already
// there; the pending file goes only when it is still the one the journal was
// made from (an agent may have written the next attestation meanwhile), and
// the gate's copy with its note. `checkout`: whose pending file, gate's copy
// and change the journal took in hand, with its git folder (null when that
// worktree is gone);
// `records`: the checkout that keeps the records. File-system errors
// propagate (std::system_error; LogLineNotWritten once the archive copy is
// written), the journal then left for the next pass.
void complete_journal(const commit_facts::CommitFacts* checkout, const stdfs::path& records, const Journal& j,
                      const Dict& parsed);

namespace detail {
// Reached by the tests and the module's own files; not part of its surface.
// Writes <attestations_dir>/<commit>.yaml, archives the change's ledger
// segment (when `repo_root` is given) and appends the log line. The commit is
// `commit_override`, else HEAD, else "unknown". File-system errors of the
// archive copy and the log append propagate (std::system_error).
void log_attestation(const stdfs::path& murvellog_path, const stdfs::path& attestations_dir, const Dict& parsed,
                     const std::optional<std::string>& commit_override = std::nullopt,
                     const std::optional<stdfs::path>& repo_root = std::nullopt);
}  // namespace detail

}  // namespace murvel::attestation_journal
