// The attestation log, log.jsonl: one JSON object per line (split at LF only),
// a line per filed attestation or skipped commit, each unsent until an upload
// marks it `synced`.
//
// The log is appended to only under its advisory lock (log.jsonl.lock), so an
// upload's rewrite never drops a line appended meanwhile, and a line never
// glues onto a previous one that a cut-short write left open. It is read a
// chunk at a time, in constant memory whatever its size; a line of
// fs::RECORD_LINE_MAX bytes or more is damaged and never held whole; where
// such a line lies is kept beside the log (log.long), so a pass reads it
// once, not on every sync. The count of its unsent lines is kept in a side
// file beside it (upload_tally), believed only while the log is the one it
// was counted for.
// What a line holds (the commit, the branch, the attestation's fields in
// their order) and what counts as sent have their one home here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murvel/core/json_lines.hpp"
#include "murvel/core/value.hpp"
#include "murvel/services/upload_tally.hpp"

namespace murvel::attestation_log {

namespace stdfs = std::filesystem;

inline constexpr const char* LOGGER_NAME = "murvel.services.attestation_log";

// A full SHA-1 or SHA-256 commit name in lower case (matched as a whole): a
// line is sent only when its `commit` is one.
inline constexpr std::string_view GIT_HASH_RE = "^[0-9a-f]{40}([0-9a-f]{24})?$";
// Exactly 40 or 64 lower-case hexadecimal digits.
bool is_valid_commit_hash(std::string_view value);

// The recent commits a record may be filed for, newest first: the commits
// searched for an attestation's diff hash, the gate's copies looked at, and
// the commits a skip may have made.
inline constexpr int DEFAULT_MAX_COMMITS = 20;

// Calls `on_line` for every line of the log (or of any JSON-lines file: a
// ledger segment; split at LF only, without the LF), reading a chunk at a time
// so that memory does not grow with the file;
// false, calling nothing, when there is no log or it is refused or not a
// regular file. Throws std::system_error on a read error.
// A line of fs::RECORD_LINE_MAX bytes or more is damaged: by default it is
// read past in constant memory and not handed on; `keep` hands it on whole
// (for a rewrite that must keep every byte), `refuse` throws.
enum class LongLines { skip, keep, refuse };
bool for_each_log_line(const stdfs::path& log_path, const std::function<void(std::string_view)>& on_line);
// The same over the log open on `fd`, from byte `start` on.
void for_each_log_line(int fd, const stdfs::path& log_path, std::int64_t start,
                       const std::function<void(std::string_view)>& on_line, LongLines long_lines = LongLines::skip);

// Hands the lines of the log open on `fd`, from byte `start_at` on, to
// `on_line` as for_each_log_line does; a line of fs::RECORD_LINE_MAX bytes
// or more (damaged: no record is that long) goes to `on_long` instead and is
// never held whole. With `pieces`, `on_long` gets its bytes as they are read,
// `at_end` set on the last piece (the line break is not passed); without,
// the line is read past (holes jumped) and `on_long`, when given, is called
// once, with nothing and `at_end` set. Memory stays within twice
// RECORD_LINE_MAX. `long_lines` as for for_each_log_line: `keep` hands a long
// line to `on_line` whole, `refuse` throws. `pace`, when given, is called
// after every read (it may throw to end the pass).
using LongLineSink = std::function<void(std::string_view piece, bool at_end)>;
void scan_log_lines(int fd, const stdfs::path& log_path, std::int64_t start_at,
                    const std::function<void(std::string_view)>& on_line, const LongLineSink& on_long, bool pieces,
                    LongLines long_lines = LongLines::skip, const std::function<void()>& pace = {});

// The passes over the attestation log that only read past its damaged lines
// keep, beside it (paths::log_long_lines), where such a line starts, how far
// it is known to run and a hash of its first and last bytes, for that very
// file (appends keep it, a rewrite makes another); a later pass that comes to
// the same line in the same file, its bytes checking out, steps over it
// without reading it again. A pass cut short inside such a line (out of
// time) keeps how far it came, so the next goes on from there.
//
// A damaged line as a rewrite of the log put it: `at` its first byte,
// `length` its bytes before its line break.
struct LongSpan {
  std::int64_t at = 0;
  std::int64_t length = 0;
};
// Keeps where the damaged lines of the log just rewritten lie, for the passes
// that follow; `mark`: the new log's mark (fs::file_mark), which the log in
// place must still bear (else nothing is kept). Best effort.
void remember_long_lines(const stdfs::path& log_path, const std::string& mark,
                         const std::vector<LongSpan>& spans) noexcept;

// One line of the log as an object cut down to `fields`, read through the
// JSON-lines reader; none when the line is no JSON object.
std::optional<Value> log_entry(std::string_view line, const json_lines::Fields& fields = {});

// Whether a line's object was sent: its `synced` or its `uploaded` is set
// (present and not none, false, zero or empty).
bool marked_sent(const Dict& entry);

// The tally of one log line (LF-split, without its LF).
upload_tally::LogTally tally_line(std::string_view line);

// The log's tally: the side file's when it matches, else a streamed pass over
// the log, whose result is kept in the side file (under the log's lock, when
// it is free) only when the log did not change during the pass. No log: zero.
// Throws std::system_error when the log cannot be read.
upload_tally::LogTally log_tally(const stdfs::path& log_path);

// Whether `offset` is 0 or the byte before it in the file open on `fd` is a
// line break.
bool ends_a_line(int fd, std::int64_t offset);

// Appends `text` to the attestation log under its lock. When the log's last
// byte is not a newline, one is written first, so a line never glues onto a
// previous one.
void append_to_log(const stdfs::path& log_path, std::string_view text);
// The same for a caller that took the log's lock itself; `locked` says
// whether it got it. The side file follows the append only under the lock,
// and only when it matched the log before and nothing else was written to
// the log meanwhile. A piece of a line a cut-short write left at the log's
// end is told once, as this append closes it off.
void append_to_log_locked(const stdfs::path& log_path, std::string_view text, bool locked = true);

// The value with every date, datetime and bytes value turned into its text
// form, so that it has a JSON form.
Value jsonable(const Value& v);

// The log line for an attestation, without the final newline: `commit`,
// `branch`, the attestation's `timestamp`, `agent` and `summary` (empty when
// absent), `synced` false, then `agent_id`, `agent_session_id`, `developer`
// and `telemetry` when set.
std::string log_line(const Dict& parsed, std::string_view commit, std::string_view branch);

// The branch as `git rev-parse --abbrev-ref HEAD` names it in `repo_root`,
// read from the repository's files when they leave no doubt (HEAD names a
// branch whose loose ref exists, and no other ref the short name could mean
// exists, loose or packed); none otherwise, and then git must be asked.
std::optional<std::string> branch_from_files(const stdfs::path& repo_root);

// Whether the log records `commit` as made with SKIP_ATTESTATION=1. An
// unreadable log records no skip.
bool logged_as_skipped(const stdfs::path& log_path, const std::string& commit);

// Logs `commit` as made with SKIP_ATTESTATION=1 in the log of the checkout
// that keeps the records of `repo_root` (repository::records_root), unless
// the log says so already (the commit's post-commit step and the next commit's gate may both
// get here). False when the line could not be written; `why` then says why.
bool log_skipped_commit(const stdfs::path& repo_root, const std::string& commit, std::string* why = nullptr);

// ---- what the sync's modules share ------------------------------------------

// A value that is set in `entry`: present and not none, false, zero or empty.
bool present(const Dict& entry, std::string_view key);

// Whether `s` holds only ASCII blanks (space, tab, line ends, vertical tab,
// form feed): a log line of nothing.
bool is_blank_bytes(std::string_view s);

}  // namespace murvel::attestation_log
