// The tally of the attestation log's unsent lines, kept in a side file beside
// the log (paths::log_tally: `log.pending`). The side file holds the tally
// together with the log's mark (fs::file_mark) at that moment and is believed
// only while the log still has that mark; the log alone is the witness. What
// counts as unsent, and the passes over the log, belong to attestation_log; this
// module reads and writes the side file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace murvel::upload_tally {

namespace stdfs = std::filesystem;

// What the log holds unsent: `pending` counts the lines that are JSON objects
// whose `synced` and `uploaded` are both absent or falsy; `sendable` those of
// them whose `commit` is a full commit hash (what an upload would send);
// `long_lines` the lines of fs::RECORD_LINE_MAX bytes or more, damaged lines
// that no upload sends and no pass reads.
struct LogTally {
  std::int64_t pending = 0;
  std::int64_t sendable = 0;
  std::int64_t long_lines = 0;
  bool operator==(const LogTally&) const = default;
};

// What the side file keeps of the log it matches: its tally, and how many
// bytes at its start are settled: whole lines that no upload sends and no
// rewrite changes (lines already marked synced in the rewrite's own form,
// lines that are no JSON object, lines whose commit is not a full hash; never
// a long line, which every upload must find again), `settled_pending` of them
// unsent (those without a full hash). Only the
// rewrite that marks lines sent finds where that part ends; every other
// writer of the side file keeps it or leaves it at zero.
struct LogState {
  LogTally tally;
  std::int64_t settled = 0;
  std::int64_t settled_pending = 0;
};

// The side file's state when it was kept for the log whose mark is `mark`;
// none when there is no side file or it does not match.
std::optional<LogState> state_for_mark(const stdfs::path& log_path, const std::string& mark);

// Keeps `state` as that of the log whose mark is `mark`; best-effort.
void store_state(const stdfs::path& log_path, const std::string& mark, const LogState& state) noexcept;

// The tally of the side file when it matches the log as it stands; none when
// there is no log, no side file, or they do not match.
std::optional<LogTally> stored_tally(const stdfs::path& log_path);

// Whether a mark (device:inode:size:ctime:hash) shows a file of `size` bytes
// ending in `tail` (its last 512 bytes; not compared when none).
bool mark_shows(const std::string& mark, std::int64_t size, const std::optional<std::string>& tail = std::nullopt);

// The log's size and the side file's state before an append, when the side
// file matches the log (no log yet: nothing unsent).
struct TallyBefore {
  std::int64_t size = 0;
  LogState state;
};
std::optional<TallyBefore> state_before_append(const stdfs::path& log_path) noexcept;

}  // namespace murvel::upload_tally
