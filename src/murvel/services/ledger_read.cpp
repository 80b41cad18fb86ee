#include "murvel/services/ledger_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "murvel/core/fs.hpp"
#include "murvel/core/json_lines.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/services/ledger_internal.hpp"

namespace murvel::ledger {

using namespace internal;

namespace internal {

List read_records(const stdfs::path& path, std::string& buffer, const std::vector<std::string_view>& needles,
                  const json_lines::Fields& fields) {
  List records;
  for_each_record(path, buffer, needles, fields, [&](Value record) { records.push_back(std::move(record)); });
  return records;
}

List read_path(const stdfs::path& path) {
  std::string buffer;
  return read_records(path, buffer);
}

const json_lines::Fields& milestone_fields() {
  static const json_lines::Fields fields{{"seq", {}},   {"ts", {}},   {"session_id", {}},
                                         {"event", {}}, {"data", {}}, {"provenance", {}}};
  return fields;
}

std::size_t pread_full(int fd, std::string& buffer, std::size_t offset, const stdfs::path& path) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    ssize_t n = ::pread(fd, buffer.data() + got, buffer.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

namespace {

// The lines of `view`, newest first, until one is a record, which goes into
// out.record (true). `at_end`: the view ends where the ledger does, so its
// last line is the open one when the ledger ends without a line break.
bool newest_record(std::string_view view, bool at_end, Tail& out) {
  std::vector<std::string_view> lines;
  text::for_each_line(view, [&](std::string_view line) { lines.push_back(line); });
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const bool open_line = out.ends_open && at_end && it == lines.rbegin();
    // A line the reader passes over is no record to chain to either.
    if (fs::record_line_too_long(it->size())) {
      out.fragment = out.fragment || open_line;
      continue;
    }
    std::optional<Value> record = parse_record(*it, {});
    if (!record) {
      out.fragment = out.fragment || (open_line && !text::strip(*it).empty());
      continue;
    }
    out.record = std::move(record);
    return true;
  }
  return false;
}

// Where the window search stopped without an answer: the start of the widest
// window, and where the first whole line in it began.
struct WindowEdge {
  std::size_t start = 0;
  std::size_t line_end = 0;
};

// Looks for the newest record in the lines that end at `end` or before,
// through windows growing from 4 KiB to 2 x RECORD_LINE_MAX bytes: one parse
// for a ledger whose last line is whole. None when the search is over (a
// record found, or the start of the file reached); otherwise where the widest
// window left off.
std::optional<WindowEdge> search_windows(int fd, const stdfs::path& path, std::size_t size, std::size_t end,
                                         std::string& chunk, Tail& out) {
  for (std::size_t window = 4 * 1024;; window = std::min(window * 8, 2 * fs::RECORD_LINE_MAX)) {
    const std::size_t start = end > window ? end - window : 0;
    chunk.resize(end - start);
    const std::size_t got = pread_full(fd, chunk, start, path);
    chunk.resize(got);
    std::string_view view = chunk;
    std::size_t first = 0;  // where the first whole line of the window begins
    if (start > 0) {
      // The first line may have begun before the window: leave it to a wider one.
      first = view.find_first_of("\n\r\v\f\x1c\x1d\x1e");
      if (first == std::string_view::npos) first = view.size();
      view.remove_prefix(first);
    }
    if (newest_record(view, end == size, out) || start == 0) return std::nullopt;
    if (window >= 2 * fs::RECORD_LINE_MAX) return WindowEdge{start, start + first};
  }
}

// Where the line that holds the byte just before `start` begins, looking back
// a chunk at a time (0: at the start of the file).
std::size_t line_start_before(int fd, const stdfs::path& path, std::size_t start) {
  std::string back(kReadChunk, '\0');
  for (std::size_t at = start; at > 0;) {
    const std::size_t from = at > kReadChunk ? at - kReadChunk : 0;
    // A hole in a sparse file reads as zeros, which hold no line break.
    const off_t data = ::lseek(fd, static_cast<off_t>(from), SEEK_DATA);
    if ((data < 0 && errno == ENXIO) || (data >= 0 && static_cast<std::size_t>(data) >= at)) {
      at = from;
      continue;
    }
    back.resize(at - from);
    back.resize(pread_full(fd, back, from, path));
    const std::size_t brk = std::string_view(back).find_last_of("\n\r\v\f\x1c\x1d\x1e");
    if (brk != std::string_view::npos) return from + brk + 1;
    at = from;
  }
  return 0;
}

}  // namespace

Tail read_tail(const stdfs::path& path) {
  Tail out;
  struct stat st {};
  int fd = fs::open_regular(path);
  if (fd < 0) {
    // Appending to a FIFO or device would block or write elsewhere.
    if (::lstat(path.c_str(), &st) == 0)
      throw std::system_error(EINVAL, std::generic_category(), "ledger is not a regular file: " + path.string());
    return out;  // no ledger yet
  }
  FdCloser closer{fd};
  if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
  const auto size = static_cast<std::size_t>(st.st_size);
  out.size = static_cast<std::int64_t>(size);
  out.ends_open = size > 0 && [&] {
    std::string last(1, '\0');
    return pread_full(fd, last, size - 1, path) == 1 && last[0] != '\n';
  }();
  std::string chunk;
  // The part of the file still to look at is [0, end): lines that follow it
  // were read and hold no record.
  std::size_t end = size;
  for (;;) {
    const std::optional<WindowEdge> edge = search_windows(fd, path, size, end, chunk, out);
    if (!edge) return out;
    // No record in the last 2 x RECORD_LINE_MAX bytes: the line cut by the
    // window's start is found by looking back. When it is too long to be a
    // record it is passed over; otherwise the next round of windows reads it
    // whole.
    const std::size_t line_start = line_start_before(fd, path, edge->start);
    end = fs::record_line_too_long(edge->line_end - line_start) ? line_start : edge->line_end;
    if (end == 0) return out;
  }
}

}  // namespace internal

List read(const stdfs::path& repo_root, std::string_view slug) {
  require_slug(slug);
  return read_path(paths::ledger_jsonl(repo_root, slug));
}

std::optional<Value> last_record(const stdfs::path& repo_root, std::string_view slug) {
  require_slug(slug);
  return read_tail(paths::ledger_jsonl(repo_root, slug)).record;
}

List read_milestones(const stdfs::path& repo_root, std::string_view slug) {
  require_slug(slug);
  std::string buffer;
  // A record whose event is "milestone" holds that text, or an escape.
  return milestones(
      read_records(paths::ledger_jsonl(repo_root, slug), buffer, {"\"milestone\""sv}, milestone_fields()));
}

}  // namespace murvel::ledger
