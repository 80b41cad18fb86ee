// The ledger's own plumbing, shared by its modules (ledger_read, ledger_chain,
// ledger_seal, ledger_summary) and by nothing else: how a ledger file is cut
// into lines and read a run of whole lines at a time through one reusable
// buffer, how a line becomes a record, the ledger's tail as the append needs
// it, the milestone row of a record, and the summary's facts that the append moves on by one record.
//
// Calling sequence: a reader opens the ledger (or hands a path to
// for_each_run / for_each_record) and receives runs, lines or records oldest
// first; nothing here takes the ledger's lock, the append does.
//
// Failures: a read that fails throws std::system_error naming the file; a
// missing ledger, or something other than a regular file in its place, reads
// as empty (read_tail alone refuses the latter, since an append would block
// or write elsewhere). A line that is blank, not UTF-8, not JSON or not an
// object is no record and is passed over; a line too long to be a record is
// read past in constant memory. require_slug raises LedgerValidationError,
// as_record cli::DamagedData.
//
// The line readers are templates and small inline functions on purpose: they
// run once per byte or line of every ledger the gate and the hooks read.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "murvel/core/cli_errors.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/json_lines.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/sha256.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/value.hpp"
#include "murvel/services/ledger.hpp"

namespace murvel::ledger::internal {

using namespace std::string_view_literals;

// ---- shared helpers ----------------------------------------------------------------

inline const log::Logger& logger() {
  static const log::Logger instance(LOGGER_NAME);
  return instance;
}

inline void require_slug(std::string_view slug) {
  if (!is_slug(slug)) throw LedgerValidationError("invalid slug: " + text::quoted(slug));
}

inline const Dict& as_record(const Value& v) {
  if (!v.is_dict()) throw cli::DamagedData(std::string("ledger record must be a mapping, not ") + v.type_name());
  return v.as_dict();
}

// A plain (non-bool) integer.
inline bool is_integer(const Value& v) { return v.is_int(); }

// ---- reading ledger lines ---------------------------------------------------------
//
// Ledgers are read a chunk at a time through one reusable buffer: reading
// many large ledgers then touches a few pages of memory instead of a copy of
// every file, and most lines are never parsed at all. A reader that looks for
// one key or value hands over only the lines that can hold it.

inline constexpr std::size_t kReadChunk = 64 * 1024;

// Length of the line break that starts at s[i], as text::for_each_line splits
// lines (LF, CR, CR LF, VT, FF, 0x1C-0x1E, U+0085, U+2028, U+2029); 0 when none.
inline std::size_t break_len(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  if (c == '\n' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E)) return 1;
  if (c == '\r') return i + 1 < s.size() && s[i + 1] == '\n' ? 2 : 1;
  if (c == 0xC2) return i + 1 < s.size() && at(i + 1) == 0x85 ? 2 : 0;
  if (c == 0xE2) return i + 2 < s.size() && at(i + 1) == 0x80 && (at(i + 2) == 0xA8 || at(i + 2) == 0xA9) ? 3 : 0;
  return 0;
}

// Whether a line break ends just before s[end]. None of the breaks can begin
// inside another (only LF inside CR LF, which adds an empty line at most), so
// looking backwards finds the same lines as splitting from the front.
inline bool break_ends_at(std::string_view s, std::size_t end) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(end - 1);
  if (c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E)) return true;
  if (c == 0x85) return end >= 2 && at(end - 2) == 0xC2;
  if (c == 0xA8 || c == 0xA9) return end >= 3 && at(end - 2) == 0x80 && at(end - 3) == 0xE2;
  return false;
}

// True when `s` ends with the first bytes of a break of two or three bytes
// (U+0085, U+2028, U+2029), so that the next bytes may complete it.
inline bool break_may_follow(std::string_view s) {
  if (s.empty()) return false;
  const auto last = static_cast<unsigned char>(s.back());
  if (last == 0xC2 || last == 0xE2) return true;
  return last == 0x80 && s.size() >= 2 && static_cast<unsigned char>(s[s.size() - 2]) == 0xE2;
}

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

// Where for_each_run_of stands in the file: the unfinished line at the front
// of the buffer, and whether it is inside a line too long to be a record
// (with the bytes of that line passed over so far).
struct RunState {
  int fd;
  std::int64_t length;
  const stdfs::path& path;
  std::string& buffer;
  std::size_t held = 0;
  bool skipping = false;
  std::size_t passed = 0;
};

// How many bytes the next read may add behind the held line. Lines are held
// up to RECORD_LINE_MAX bytes, and a byte or two beyond while what ends them
// may be the start of a break of two or three bytes: a line shorter than the
// bound is always handed on whole. A longer one starts the skipping.
inline std::size_t run_room(RunState& s) {
  std::size_t room = 0;
  if (fs::record_line_too_long(s.held)) {
    if (s.held < fs::RECORD_LINE_MAX + 2 && break_may_follow(std::string_view(s.buffer.data(), s.held))) {
      if (s.buffer.size() == s.held) s.buffer.resize(s.held + 1);
      room = 1;
    } else {
      s.skipping = true;
      s.passed += s.held;
      s.held = 0;
    }
  } else if (s.held == s.buffer.size()) {
    s.buffer.resize(std::min(s.buffer.size() * 2, fs::RECORD_LINE_MAX));
  }
  if (room == 0) room = std::min(s.buffer.size(), fs::RECORD_LINE_MAX) - s.held;
  return room;
}

// Reads up to `room` bytes behind the held line, none past the byte `length`
// when that is not negative. As ::read answers (-1 with errno on failure);
// throws std::system_error when the position cannot be had.
inline ssize_t run_read(const RunState& s, std::size_t room) {
  if (s.length < 0) return ::read(s.fd, s.buffer.data() + s.held, room);
  const off_t at = ::lseek(s.fd, 0, SEEK_CUR);
  if (at < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + s.path.string());
  if (at >= s.length) return 0;
  return ::read(s.fd, s.buffer.data() + s.held, std::min<std::int64_t>(room, s.length - at));
}

// Inside a long line, at the end of what was read: a hole in a sparse file
// reads as zeros, which hold no line break, so it is passed over at once.
inline void pass_hole(RunState& s) {
  const off_t at = ::lseek(s.fd, 0, SEEK_CUR);
  const off_t data = at < 0 ? -1 : ::lseek(s.fd, at, SEEK_DATA);
  if (data > at) {
    s.passed += static_cast<std::size_t>(data - at);
  } else if (data < 0 && errno == ENXIO) {
    const off_t eof = ::lseek(s.fd, 0, SEEK_END);  // nothing but a hole up to the end
    if (eof > at) s.passed += static_cast<std::size_t>(eof - at);
  } else if (data < 0 && at >= 0) {
    ::lseek(s.fd, at, SEEK_SET);
  }
}

// Inside a long line, with `filled` bytes in the buffer: false when they all
// belong to it (read on); otherwise `on_skip` has learnt the line's length and
// what follows it is at the buffer's front, `filled` bytes of it.
template <class OnSkip>
bool end_long_line(RunState& s, std::size_t& filled, OnSkip& on_skip) {
  const std::string_view view(s.buffer.data(), filled);
  // The long line ends at its first line break (a CR LF split between
  // reads leaves an empty line behind, which every reader passes over).
  std::size_t end = 0;
  while (end < filled && break_len(view, end) == 0) ++end;
  if (end == filled) {
    s.passed += filled;
    s.held = 0;
    pass_hole(s);
    return false;
  }
  end += break_len(view, end);
  on_skip(s.passed + end);
  s.skipping = false;
  s.passed = 0;
  filled -= end;
  std::memmove(s.buffer.data(), s.buffer.data() + end, filled);
  return true;
}

// Hands `on_run` the bytes of the file open on `fd`, from where it stands up
// to the byte `length` when that is not negative (what lies beyond is not
// seen), as consecutive runs of whole lines (only the last run may end
// without a line break), read into `buffer` a chunk at a time; the buffer
// grows only for a line longer than itself. A line too long to be a record
// (fs::record_line_too_long, the rule the tail search of append applies too)
// is damaged: it is read past in constant memory and never handed on;
// `on_skip` learns how many bytes (line break included) were passed over, so
// that offsets stay right. `path` names the file in errors.
template <class OnRun, class OnSkip>
void for_each_run_of(int fd, std::int64_t length, const stdfs::path& path, std::string& buffer, OnRun&& on_run,
                     OnSkip&& on_skip) {
  if (buffer.size() < kReadChunk) buffer.resize(kReadChunk);
  RunState s{fd, length, path, buffer};
  for (;;) {
    const ssize_t n = run_read(s, run_room(s));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
    }
    if (n == 0) {
      if (s.skipping) {
        on_skip(s.passed + s.held);
      } else if (s.held) {
        on_run(std::string_view(buffer.data(), s.held));
      }
      return;
    }
    std::size_t filled = s.held + static_cast<std::size_t>(n);
    std::size_t fresh = s.held;  // the held bytes hold no whole break
    if (s.skipping) {
      if (!end_long_line(s, filled, on_skip)) continue;
      fresh = 0;  // what follows the long line is looked at as if just read
    }
    const std::string_view view(buffer.data(), filled);
    // The held bytes hold no whole break, but may begin one the new bytes end.
    std::size_t cut = filled;
    while (cut > fresh && !break_ends_at(view, cut)) --cut;
    if (cut == fresh) {
      s.held = filled;
      continue;
    }
    on_run(view.substr(0, cut));
    s.held = filled - cut;
    std::memmove(buffer.data(), buffer.data() + cut, s.held);
  }
}

// The same for the file at `path`, whole. False, with nothing read, when
// there is no file or something other than a regular file (a FIFO, socket or
// device) stands in its place.
template <class OnRun, class OnSkip>
bool for_each_run(const stdfs::path& path, std::string& buffer, OnRun&& on_run, OnSkip&& on_skip) {
  int fd = fs::open_regular(path);
  if (fd < 0) return false;
  FdCloser closer{fd};
  for_each_run_of(fd, -1, path, buffer, std::forward<OnRun>(on_run), std::forward<OnSkip>(on_skip));
  return true;
}

template <class OnRun>
bool for_each_run(const stdfs::path& path, std::string& buffer, OnRun&& on_run) {
  return for_each_run(path, buffer, std::forward<OnRun>(on_run), [](std::size_t) {});
}
// Finds, in a run of lines, the places where a line may hold one of the
// needles once its JSON escapes are decoded: the needle itself, or a \u
// escape that may stand for an ASCII character (the needles are ASCII and
// hold no character that another escape could stand for). Sound, not exact:
// a line it points at may still not hold the needle.
class Hints {
 public:
  Hints(std::string_view run, const std::vector<std::string_view>& needles) : run_(run) {
    for (std::string_view n : needles) next_.push_back({n, 0, false});
  }

  // The first place at or after `from`, or npos. `from` must not decrease
  // from one call to the next.
  std::size_t find(std::size_t from) {
    std::size_t best = escape(from);
    for (Next& n : next_) {
      if (!n.valid || (n.pos != std::string_view::npos && n.pos < from)) {
        n.pos = text::find_bytes(run_, from, n.needle);
        n.valid = true;
      }
      best = std::min(best, n.pos);
    }
    return best;
  }

 private:
  struct Next {
    std::string_view needle;
    std::size_t pos;
    bool valid;
  };

  // The next "\u" at or after `from` that may decode to ASCII: all but an
  // escape of four hexadecimal digits at or above 0x80. `from` never goes
  // back, so an answer stays good until `from` passes it (none: for good).
  std::size_t escape(std::size_t from) {
    if (escape_valid_ && (escape_ == std::string_view::npos || escape_ >= from)) return escape_;
    escape_valid_ = true;
    std::size_t p = from;
    while (p < run_.size()) {
      const void* hit = std::memchr(run_.data() + p, '\\', run_.size() - p);
      if (!hit) break;
      p = static_cast<std::size_t>(static_cast<const char*>(hit) - run_.data());
      if (p + 1 < run_.size() && run_[p + 1] == 'u' && !beyond_ascii(p + 2)) return escape_ = p;
      p += 1;
    }
    return escape_ = std::string_view::npos;
  }

  bool beyond_ascii(std::size_t at) const {
    if (at + 4 > run_.size()) return false;
    unsigned value = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      char c = run_[k];
      unsigned d;
      if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
      else return false;
      value = value * 16 + d;
    }
    return value >= 0x80;
  }

  std::string_view run_;
  std::vector<Next> next_;
  std::size_t escape_ = std::string_view::npos;
  bool escape_valid_ = false;
};

// Calls on_line for every line of `run` (split as text::for_each_line does)
// or, with needles, for every line that may hold one of them (see Hints).
template <class OnLine>
void for_each_line_of(std::string_view run, const std::vector<std::string_view>& needles, OnLine&& on_line) {
  if (needles.empty()) {
    text::for_each_line(run, on_line);
    return;
  }
  Hints hints(run, needles);
  std::size_t pos = 0;
  while (pos < run.size()) {
    const std::size_t hit = hints.find(pos);
    if (hit == std::string_view::npos) return;
    std::size_t start = hit;
    while (start > pos && !break_ends_at(run, start)) --start;
    std::size_t end = hit, brk = 0;
    while (end < run.size() && (brk = break_len(run, end)) == 0) ++end;
    on_line(run.substr(start, end - start));
    pos = end + brk;
  }
}
// One ledger line as a record cut down to `fields`, or none: blank lines,
// lines that are not UTF-8 or do not parse, and non-object lines are skipped
// (a torn or hand-damaged line is invisible; verification shows the gap).
inline std::optional<Value> parse_record(std::string_view line, const json_lines::Fields& fields) {
  if (!text::valid_utf8(line)) return std::nullopt;  // one damaged line never hides the others
  try {
    if (std::optional<Value> record = json_lines::object(line, fields)) return record;
  } catch (const std::exception&) {
    // Left to the core reader below, which decides.
  }
  std::string s = text::strip(line);
  if (s.empty()) return std::nullopt;
  Value v;
  try {
    v = json::parse(s);
  } catch (const json::ParseError&) {
    return std::nullopt;
  }
  if (!v.is_dict()) return std::nullopt;
  if (fields.whole()) return v;
  return json_lines::project(v, fields);
}

// Calls on_record for each record of the ledger file, in order, cut down to
// `fields`; with needles, only the lines that may hold one of them are parsed.
// Nothing when there is no ledger, or something
// other than a regular file stands in its place.
template <class OnRecord>
void for_each_record(const stdfs::path& path, std::string& buffer, const std::vector<std::string_view>& needles,
                     const json_lines::Fields& fields, OnRecord&& on_record) {
  for_each_run(path, buffer, [&](std::string_view run) {
    for_each_line_of(run, needles, [&](std::string_view line) {
      if (std::optional<Value> record = parse_record(line, fields)) on_record(std::move(*record));
    });
  });
}

// All the records for_each_record hands on, in order.
List read_records(const stdfs::path& path, std::string& buffer, const std::vector<std::string_view>& needles = {},
                  const json_lines::Fields& fields = {});

// Every record of the ledger file at `path`, as read() lists them.
List read_path(const stdfs::path& path);

// What the milestone rows are built from (see milestones).
const json_lines::Fields& milestone_fields();

// ---- the ledger's tail ------------------------------------------------------------

// What append needs of the ledger: its last record and whether the file ends
// without a line break. Reads from the end, a growing window at a time, so the
// cost does not grow with the ledger.
struct Tail {
  std::optional<Value> record;
  bool ends_open = false;
  // The open last line holds something but no record: a write cut short (a
  // full disk, a writer killed mid-write).
  bool fragment = false;
  std::int64_t size = 0;  // of the ledger as read
};

// Reads buffer.size() bytes from `offset` on, fewer only at the end of the
// file; returns how many were read. Throws std::system_error.
std::size_t pread_full(int fd, std::string& buffer, std::size_t offset, const stdfs::path& path);

// The ledger's tail (see Tail); a ledger that is missing reads as empty.
// Throws std::system_error when something other than a regular file stands
// in its place or it cannot be read.
Tail read_tail(const stdfs::path& path);

// ---- milestone rows and the summary beside a ledger --------------------------------

// The milestone row of one record, or none (see milestones). Throws
// cli::DamagedData for a record that is not a mapping.
std::optional<Value> milestone_row(const Value& item);

// Where a pointer of the summary leads: the line of a record, as read()
// splits the ledger into lines (without its line break), by its offset, its
// length and the SHA-256 of its bytes. Whether the chain holds there plays no
// part: a damaged ledger is summarised as read() reads it.
struct Pointer {
  std::int64_t at = -1;
  std::int64_t len = 0;
  std::string digest;
  bool operator==(const Pointer&) const = default;
};

// What the summary knows of one milestone kind (see CreditView).
struct KindFacts {
  std::int64_t credited = 0, uncredited = 0;
  Pointer credit, miss;  // the crediting row's record and the last uncredited one
  Value top;             // review-round: the highest round, the credit pointer's
  // Of a whole pass: the rows pointed at and their lines' bytes (the
  // pointers' digests are taken once the pass is over).
  Value credit_row, miss_row;
  std::string credit_line, miss_line;
};

// The contents of a summary: the ledger it describes (its mark), the record
// count and the facts per kind. `usable` is false when a whole pass found an
// answer no summary can hold (review rounds that cannot be ordered, or a
// line too long to be read again at a bounded cost): no summary is written
// then, and every reader reads the ledger whole.
struct SummaryFacts {
  std::string mark;
  std::int64_t records = 0;
  std::map<std::string, KindFacts, std::less<>> kinds;
  bool usable = true;
};

// The summary beside a ledger when it names this slug and the ledger as it
// stands now; its pointers are not checked. Never throws.
std::optional<SummaryFacts> current_summary(const stdfs::path& ledger, const stdfs::path& file,
                                            std::string_view slug) noexcept;
// After `written` (a line break when the ledger ended without one, the line
// of `record`, LF) was appended behind `tail`: the summary moves on by one
// record when nothing else was written in between; otherwise it is left
// stale, for the next reader to replace. Never throws.
void note_append(const stdfs::path& ledger, const stdfs::path& file, std::string_view slug, SummaryFacts facts,
                 const Tail& tail, std::string_view written, const Value& record) noexcept;

}  // namespace murvel::ledger::internal
