#include "murvel/services/ledger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <system_error>

#include "murvel/agents/registry.hpp"
#include "murvel/core/cli_errors.hpp"
#include "murvel/core/clock.hpp"
#include "murvel/core/deadline.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/json_lines.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/sha256.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/attestation_fields.hpp"
#include "murvel/foundations/file_lock.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/services/io_utils.hpp"

namespace murvel::ledger {

using namespace std::string_view_literals;

namespace {

const log::Logger& logger() {
  static const log::Logger instance(LOGGER_NAME);
  return instance;
}

void require_slug(std::string_view slug) {
  if (!is_slug(slug)) throw LedgerValidationError("invalid slug: " + text::quoted(slug));
}

const Dict& as_record(const Value& v) {
  if (!v.is_dict()) throw cli::DamagedData(std::string("ledger record must be a mapping, not ") + v.type_name());
  return v.as_dict();
}

// A plain (non-bool) integer.
bool is_integer(const Value& v) { return v.is_int(); }

// -1, 0, 1 as a < b for two integers of any size.
int compare_int(const Int& a, const Int& b) {
  if (!a.is_big() && !b.is_big()) return a.small < b.small ? -1 : (a.small > b.small ? 1 : 0);
  auto sign = [](const Int& i) { return i.is_big() ? (i.big[0] == '-' ? -1 : 1) : (i.small < 0 ? -1 : (i.small > 0)); };
  int sa = sign(a), sb = sign(b);
  if (sa != sb) return sa < sb ? -1 : 1;
  // Same sign, at least one beyond 64 bits: compare magnitudes by their digits.
  std::string da = a.decimal(), db = b.decimal();
  if (sa < 0) {
    da.erase(0, 1);
    db.erase(0, 1);
  }
  int mag = da.size() != db.size() ? (da.size() < db.size() ? -1 : 1) : (da < db ? -1 : (da > db ? 1 : 0));
  return sa < 0 ? -mag : mag;
}

// ---- reading ledger lines ---------------------------------------------------------
//
// Ledgers are read a chunk at a time through one reusable buffer: reading
// many large ledgers then touches a few pages of memory instead of a copy of
// every file, and most lines are never parsed at all. A reader that looks for
// one key or value hands over only the lines that can hold it.

constexpr std::size_t kReadChunk = 64 * 1024;

// Length of the line break that starts at s[i], as text::for_each_line splits
// lines (LF, CR, CR LF, VT, FF, 0x1C-0x1E, U+0085, U+2028, U+2029); 0 when none.
std::size_t break_len(std::string_view s, std::size_t i) {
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
bool break_ends_at(std::string_view s, std::size_t end) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(end - 1);
  if (c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E)) return true;
  if (c == 0x85) return end >= 2 && at(end - 2) == 0xC2;
  if (c == 0xA8 || c == 0xA9) return end >= 3 && at(end - 2) == 0x80 && at(end - 3) == 0xE2;
  return false;
}

// True when `s` ends with the first bytes of a break of two or three bytes
// (U+0085, U+2028, U+2029), so that the next bytes may complete it.
bool break_may_follow(std::string_view s) {
  if (s.empty()) return false;
  const auto last = static_cast<unsigned char>(s.back());
  if (last == 0xC2 || last == 0xE2) return true;
  return last == 0x80 && s.size() >= 2 && static_cast<unsigned char>(s[s.size() - 2]) == 0xE2;
}

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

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
  std::size_t held = 0;    // the unfinished line at the front of the buffer
  bool skipping = false;   // inside a line too long to be a record
  std::size_t passed = 0;  // bytes of that line passed over so far
  for (;;) {
    // Lines are held up to RECORD_LINE_MAX bytes, and a byte or two beyond
    // while what ends them may be the start of a break of two or three bytes:
    // a line shorter than the bound is always handed on whole.
    std::size_t room = 0;
    if (fs::record_line_too_long(held)) {
      if (held < fs::RECORD_LINE_MAX + 2 && break_may_follow(std::string_view(buffer.data(), held))) {
        if (buffer.size() == held) buffer.resize(held + 1);
        room = 1;
      } else {
        skipping = true;
        passed += held;
        held = 0;
      }
    } else if (held == buffer.size()) {
      buffer.resize(std::min(buffer.size() * 2, fs::RECORD_LINE_MAX));
    }
    if (room == 0) room = std::min(buffer.size(), fs::RECORD_LINE_MAX) - held;
    ssize_t n = 0;
    if (length >= 0) {
      const off_t at = ::lseek(fd, 0, SEEK_CUR);
      if (at < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
      if (at < length) n = ::read(fd, buffer.data() + held, std::min<std::int64_t>(room, length - at));
    } else {
      n = ::read(fd, buffer.data() + held, room);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
    }
    if (n == 0) {
      if (skipping) {
        on_skip(passed + held);
      } else if (held) {
        on_run(std::string_view(buffer.data(), held));
      }
      return;
    }
    std::size_t filled = held + static_cast<std::size_t>(n);
    std::size_t fresh = held;  // the held bytes hold no whole break
    if (skipping) {
      const std::string_view view(buffer.data(), filled);
      // The long line ends at its first line break (a CR LF split between
      // reads leaves an empty line behind, which every reader passes over).
      std::size_t end = 0;
      while (end < filled && break_len(view, end) == 0) ++end;
      if (end == filled) {
        passed += filled;
        held = 0;
        // A hole in a sparse file reads as zeros, which hold no line break.
        const off_t at = ::lseek(fd, 0, SEEK_CUR);
        const off_t data = at < 0 ? -1 : ::lseek(fd, at, SEEK_DATA);
        if (data > at) {
          passed += static_cast<std::size_t>(data - at);
        } else if (data < 0 && errno == ENXIO) {
          const off_t eof = ::lseek(fd, 0, SEEK_END);  // nothing but a hole up to the end
          if (eof > at) passed += static_cast<std::size_t>(eof - at);
        } else if (data < 0 && at >= 0) {
          ::lseek(fd, at, SEEK_SET);
        }
        continue;
      }
      end += break_len(view, end);
      on_skip(passed + end);
      skipping = false;
      passed = 0;
      // What follows the long line is looked at as if just read.
      filled -= end;
      std::memmove(buffer.data(), buffer.data() + end, filled);
      fresh = 0;
    }
    const std::string_view view(buffer.data(), filled);
    // The held bytes hold no whole break, but may begin one the new bytes end.
    std::size_t cut = filled;
    while (cut > fresh && !break_ends_at(view, cut)) --cut;
    if (cut == fresh) {
      held = filled;
      continue;
    }
    on_run(view.substr(0, cut));
    held = filled - cut;
    std::memmove(buffer.data(), buffer.data() + cut, held);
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
std::optional<Value> parse_record(std::string_view line, const json_lines::Fields& fields) {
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

List read_records(const stdfs::path& path, std::string& buffer, const std::vector<std::string_view>& needles = {},
                  const json_lines::Fields& fields = {}) {
  List records;
  for_each_record(path, buffer, needles, fields, [&](Value record) { records.push_back(std::move(record)); });
  return records;
}

List read_path(const stdfs::path& path) {
  std::string buffer;
  return read_records(path, buffer);
}

// What the milestone rows are built from (see milestones).
const json_lines::Fields& milestone_fields() {
  static const json_lines::Fields fields{{"seq", {}},   {"ts", {}},   {"session_id", {}},
                                         {"event", {}}, {"data", {}}, {"provenance", {}}};
  return fields;
}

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
    std::size_t start = 0;
    std::size_t first = 0;  // where the first whole line of the window begins
    for (std::size_t window = 4 * 1024;; window = std::min(window * 8, 2 * fs::RECORD_LINE_MAX)) {
      start = end > window ? end - window : 0;
      chunk.resize(end - start);
      const std::size_t got = pread_full(fd, chunk, start, path);
      chunk.resize(got);
      std::string_view view = chunk;
      first = 0;
      if (start > 0) {
        // The first line may have begun before the window: leave it to a wider one.
        first = view.find_first_of("\n\r\v\f\x1c\x1d\x1e");
        if (first == std::string_view::npos) first = view.size();
        view.remove_prefix(first);
      }
      // The lines of the window, newest first, until one is a record: one
      // parse for a ledger whose last line is whole.
      std::vector<std::string_view> lines;
      text::for_each_line(view, [&](std::string_view line) { lines.push_back(line); });
      for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const bool open_line = out.ends_open && end == size && it == lines.rbegin();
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
        return out;
      }
      if (start == 0) return out;
      if (window >= 2 * fs::RECORD_LINE_MAX) break;
    }
    // No record in the last 2 x RECORD_LINE_MAX bytes: the line cut by the
    // window's start is found by looking back a chunk at a time. When it is
    // too long to be a record it is passed over; otherwise the next round of
    // windows reads it whole.
    const std::size_t line_end = start + first;
    std::size_t line_start = 0;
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
      if (brk != std::string_view::npos) {
        line_start = from + brk + 1;
        break;
      }
      at = from;
    }
    end = fs::record_line_too_long(line_end - line_start) ? line_start : line_end;
    if (end == 0) return out;
  }
}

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

}  // namespace

// ---- one run's view of the live ledgers ------------------------------------------

LedgerSnapshot::LedgerSnapshot(stdfs::path repo_root) : repo_root_(std::move(repo_root)) {}

LedgerSnapshot::Entry& LedgerSnapshot::entry(std::string_view slug) {
  require_slug(slug);
  auto it = entries_.find(slug);
  if (it == entries_.end()) it = entries_.emplace(std::string(slug), Entry{}).first;
  return it->second;
}

LedgerSnapshot::Entry& LedgerSnapshot::facts(std::string_view slug) {
  Entry& e = entry(slug);
  if (e.facts_known) return e;
  // Only the lines that can seal the change or name a ref are parsed, and of
  // them only what the two questions need.
  static const json_lines::Fields fields{{"seq", {}}, {"event", {}}, {"data", {{"kind", {}}, {"ref", {}}}}};
  List rows = milestones(
      e.records ? *e.records
                : read_records(paths::ledger_jsonl(repo_root_, slug), buffer_, {"\"sealed\""sv, "\"ref\""sv}, fields));
  for (const Value& row : rows) {
    const Value* kind = row.get("kind");
    if (kind && *kind == Value("sealed")) e.sealed = true;
    if (const Value* ref = row.get("ref")) e.refs.push_back(*ref);
  }
  e.facts_known = true;
  return e;
}

const List& LedgerSnapshot::read(std::string_view slug) {
  Entry& e = entry(slug);
  if (!e.records) e.records = read_records(paths::ledger_jsonl(repo_root_, slug), buffer_);
  return *e.records;
}

bool LedgerSnapshot::is_sealed(std::string_view slug) { return facts(slug).sealed; }

List LedgerSnapshot::milestone_refs(std::string_view slug) { return facts(slug).refs; }

std::vector<std::string> LedgerSnapshot::in_flight_slugs() {
  std::set<std::string> names;
  stdfs::path changes = paths::changes_dir(repo_root_);
  if (stdfs::is_directory(changes)) {
    for (const auto& entry : stdfs::directory_iterator(changes)) {
      std::string name = entry.path().filename().string();
      if (!name.empty() && name[0] != '.' && entry.is_directory()) names.insert(name);
    }
  }
  stdfs::path ledgers = paths::ledger_dir(repo_root_);
  if (stdfs::is_directory(ledgers)) {
    for (const auto& entry : stdfs::directory_iterator(ledgers)) {
      std::string name = entry.path().filename().string();
      if (name.size() > 6 && text::ends_with(name, ".jsonl")) names.insert(name.substr(0, name.size() - 6));
    }
  }
  std::vector<std::string> out;
  for (const std::string& name : names)  // std::set keeps byte order, which is code-point order
    if (is_slug(name) && !is_sealed(name)) out.push_back(name);
  return out;
}

bool is_slug(std::string_view slug) { return paths::is_valid_slug(slug); }

bool is_milestone_kind(std::string_view kind) {
  return std::find(MILESTONE_KINDS.begin(), MILESTONE_KINDS.end(), kind) != MILESTONE_KINDS.end();
}

bool is_provenance_level(std::string_view level) {
  return std::find(PROVENANCE_LEVELS.begin(), PROVENANCE_LEVELS.end(), level) != PROVENANCE_LEVELS.end();
}

// ---- the store ---------------------------------------------------------------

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

namespace detail {

std::string record_hash(const Dict& record) {
  Dict body;
  for (const auto& [k, v] : record.items())
    if (!(k.is_str() && k.as_str() == "hash")) body.set(k, v);
  return sha256::hex(json::canonical(Value(std::move(body))));
}

}  // namespace detail

namespace {

// Verification one record at a time (see verify_chain).
class ChainWalk {
 public:
  // False once a record has broken the chain; later records are not looked at.
  bool step(const Value& item) {
    if (!result_.ok) return false;
    const Dict& rec = as_record(item);
    const Value& seq = rec.get_or_none("seq"sv);
    const Value& hash = rec.get_or_none("hash"sv);
    bool good =
        seq == Value(expected_) && rec.get_or_none("prev_hash"sv) == prev_ && hash == Value(detail::record_hash(rec));
    if (!good) {
      result_ = ChainCheck{false, is_integer(seq) ? seq : Value(expected_)};
      return false;
    }
    prev_ = hash;
    ++expected_;
    return true;
  }
  // step() for a record the caller gives up: its "hash" is taken out of it
  // and the rest hashed in place (no copy of the record is made). The record
  // is left without its "hash".
  bool step_consuming(Value& item) {
    if (!result_.ok) return false;
    Dict& rec = item.as_dict();
    const Value seq = rec.get_or_none("seq"sv);
    Value hash = rec.get_or_none("hash"sv);
    bool good = seq == Value(expected_) && rec.get_or_none("prev_hash"sv) == prev_;
    if (good) {
      rec.erase("hash"sv);
      good = hash == Value(sha256::hex(json::canonical(item)));
    }
    if (!good) {
      result_ = ChainCheck{false, is_integer(seq) ? seq : Value(expected_)};
      return false;
    }
    prev_ = std::move(hash);
    ++expected_;
    return true;
  }
  // step() for a record already written in canonical form: `seq`,
  // `prev_hash` and `hash` are the raw texts of those members (a whole
  // number, and two strings without their quotes), `canonical` the record
  // without its "hash" as json::canonical writes it. Only a record that
  // passes is taken; false (nothing changed) when it does not pass, so the
  // caller decides it through step_consuming().
  bool step_canonical(std::string_view seq, std::string_view prev_hash, std::string_view hash,
                      std::string_view canonical) {
    if (!result_.ok || seq != std::to_string(expected_) || !prev_.is_str() || prev_.as_str() != prev_hash) return false;
    if (sha256::hex(canonical) != hash) return false;
    prev_ = Value(std::string(hash));
    ++expected_;
    return true;
  }
  bool ok() const { return result_.ok; }
  const ChainCheck& result() const { return result_; }

 private:
  Value prev_{std::string(GENESIS)};
  std::int64_t expected_ = 1;
  ChainCheck result_;
};

}  // namespace

ChainCheck verify_chain(const List& records) {
  ChainWalk walk;
  for (const Value& item : records)
    if (!walk.step(item)) break;
  return walk.result();
}

namespace {

// Calls on_line for every line of `run`, split as text::for_each_line splits
// it, passing sixteen bytes at a time over bytes that cannot begin a break
// (every break begins with a byte below 0x1F, 0xC2 or 0xE2).
template <class OnLine>
void for_each_line_quick(std::string_view run, OnLine&& on_line) {
  const std::size_t n = run.size();
  std::size_t i = 0, start = 0;
  while (i < n) {
#if defined(__SSE2__)
    const __m128i top = _mm_set1_epi8(0x1E), c2 = _mm_set1_epi8(static_cast<char>(0xC2)),
                  e2 = _mm_set1_epi8(static_cast<char>(0xE2));
    while (i + 16 <= n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(run.data() + i));
      const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(v, top), v);
      const int mask = _mm_movemask_epi8(_mm_or_si128(low, _mm_or_si128(_mm_cmpeq_epi8(v, c2), _mm_cmpeq_epi8(v, e2))));
      if (mask != 0) {
        i += static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        break;
      }
      i += 16;
    }
    if (i >= n) break;
#endif
    const std::size_t brk = break_len(run, i);
    if (brk == 0) {
      ++i;
      continue;
    }
    on_line(run.substr(start, i - start));
    i += brk;
    start = i;
  }
  if (start < n) on_line(run.substr(start));
}

}  // namespace

// Rewrites a ledger line in the canonical form (keys sorted at every level)
// straight from its text, without building the record, for the plain lines
// the writers produce. It takes only what it can copy unchanged: no blank
// anywhere, text of printable ASCII without escapes, whole numbers of at most
// eighteen digits (no "-0"), true, false, null, no repeated key, at most 64
// levels. Anything else makes it give up (false), and the caller reads the
// line the general way; a line it takes is a JSON object whose canonical form
// is exactly what it wrote.
class CanonicalLine {
 public:
  // The canonical form of `line` without its top-level "hash" into `out`,
  // with the raw texts of the top-level seq, prev_hash and hash members
  // (empty when absent).
  bool rewrite(std::string_view line, std::string& out) {
    text_ = line;
    seq_ = prev_hash_ = hash_ = {};
    out.clear();
    std::size_t end = 0;
    if (line.empty() || line[0] != '{' || !value(0, 0, &out, end) || end != line.size()) return false;
    return true;
  }
  std::string_view seq() const { return seq_; }
  std::string_view prev_hash() const { return prev_hash_; }
  std::string_view hash() const { return hash_; }
  bool has_hash() const { return hash_.data() != nullptr; }

 private:
  struct Member {
    std::string_view key;  // without quotes
    std::size_t value_at;
  };

  static bool plain_char(char c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\'; }

  // The string at `at` (its opening quote); `end` after its closing quote.
  bool string(std::size_t at, std::size_t& end) const {
    std::size_t i = at + 1;
    const std::size_t n = text_.size();
#if defined(__SSE2__)
    // Sixteen bytes at a time up to the first that is not plain (signed, the
    // bytes from 0x80 up compare below 0x20 too).
    const __m128i space = _mm_set1_epi8(0x20), del = _mm_set1_epi8(0x7F), quote = _mm_set1_epi8('"'),
                  backslash = _mm_set1_epi8('\\');
    while (i + 16 <= n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text_.data() + i));
      const __m128i odd = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, del)),
                                       _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
      const int mask = _mm_movemask_epi8(odd);
      if (mask != 0) {
        i += static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        break;
      }
      i += 16;
    }
#endif
    while (i < n && plain_char(text_[i])) ++i;
    if (i >= text_.size() || text_[i] != '"') return false;
    end = i + 1;
    return true;
  }

  bool number(std::size_t at, std::size_t& end) const {
    std::size_t i = at;
    if (i < text_.size() && text_[i] == '-') ++i;
    const std::size_t digits = i;
    while (i < text_.size() && text_[i] >= '0' && text_[i] <= '9') ++i;
    const std::size_t n = i - digits;
    if (n == 0 || n > 18 || (n > 1 && text_[digits] == '0')) return false;
    if (digits != at && n == 1 && text_[digits] == '0') return false;  // -0
    if (i < text_.size() && (text_[i] == '.' || text_[i] == 'e' || text_[i] == 'E')) return false;
    end = i;
    return true;
  }

  // The value at `at`: checked, its end in `end`, and written to `out`
  // canonically when `out` is set.
  bool value(std::size_t at, int depth, std::string* out, std::size_t& end) {
    if (at >= text_.size() || depth > 64) return false;
    const char c = text_[at];
    if (c == '{') return object(at, depth, out, end);
    if (c == '[') {
      std::size_t i = at + 1;
      if (out) out->push_back('[');
      if (i < text_.size() && text_[i] == ']') {
        if (out) out->push_back(']');
        end = i + 1;
        return true;
      }
      for (bool first = true;; first = false) {
        if (!first && out) out->push_back(',');
        std::size_t e = 0;
        if (!value(i, depth + 1, out, e) || e >= text_.size()) return false;
        if (text_[e] == ']') {
          if (out) out->push_back(']');
          end = e + 1;
          return true;
        }
        if (text_[e] != ',') return false;
        i = e + 1;
      }
    }
    std::size_t e = 0;
    bool good = false;
    if (c == '"') good = string(at, e);
    else if (c == '-' || (c >= '0' && c <= '9')) good = number(at, e);
    else {
      for (std::string_view word : {"true"sv, "false"sv, "null"sv}) {
        if (text_.substr(at, word.size()) == word) {
          e = at + word.size();
          good = true;
          break;
        }
      }
    }
    if (!good) return false;
    if (out) out->append(text_.substr(at, e - at));
    end = e;
    return true;
  }

  bool object(std::size_t at, int depth, std::string* out, std::size_t& end) {
    // This object's members sit at the end of members_ from `base` on (the
    // storage is kept from line to line), taken off again on the way out.
    const std::size_t base = members_.size();
    struct Truncate {
      std::vector<Member>& members;
      std::size_t base;
      ~Truncate() { members.resize(base); }
    } truncate{members_, base};
    std::size_t i = at + 1;
    if (i < text_.size() && text_[i] == '}') {
      end = i + 1;
    } else {
      for (;;) {
        std::size_t e = 0;
        if (i >= text_.size() || text_[i] != '"' || !string(i, e)) return false;
        const std::string_view key = text_.substr(i + 1, e - i - 2);
        if (e >= text_.size() || text_[e] != ':') return false;
        const std::size_t value_at = e + 1;
        std::size_t v_end = 0;
        if (!value(value_at, depth + 1, nullptr, v_end) || v_end >= text_.size()) return false;
        members_.push_back({key, value_at});
        if (depth == 0) {
          const std::string_view raw = text_.substr(value_at, v_end - value_at);
          const bool is_text = raw.front() == '"';
          const std::string_view inner = is_text ? raw.substr(1, raw.size() - 2) : raw;
          // The chain members are used only in the form the check compares.
          if (key == "seq"sv) seq_ = is_text ? std::string_view() : raw;
          else if (key == "prev_hash"sv) prev_hash_ = is_text ? inner : std::string_view();
          else if (key == "hash"sv) {
            if (!is_text) return false;
            hash_ = inner;
          }
        }
        if (text_[v_end] == '}') {
          end = v_end + 1;
          break;
        }
        if (text_[v_end] != ',') return false;
        i = v_end + 1;
      }
    }
    if (!out) return true;
    const std::size_t stop = members_.size();
    std::sort(members_.begin() + static_cast<std::ptrdiff_t>(base), members_.end(),
              [](const Member& a, const Member& b) { return a.key < b.key; });
    out->push_back('{');
    bool first = true;
    // By index: writing a nested object adds to members_ (and may move it).
    for (std::size_t m = base; m < stop; ++m) {
      const Member member = members_[m];
      if (m > base && member.key == members_[m - 1].key) return false;  // a repeated key
      if (depth == 0 && member.key == "hash"sv) continue;
      if (!first) out->push_back(',');
      first = false;
      out->push_back('"');
      out->append(member.key);
      out->append("\":");
      std::size_t e = 0;
      if (!value(member.value_at, depth + 1, out, e)) return false;
    }
    out->push_back('}');
    return true;
  }

  std::string_view text_;
  std::string_view seq_, prev_hash_, hash_;
  std::vector<Member> members_;
};

namespace {

// verify_ledger_chain over the runs `each_run` hands on (it calls its
// argument for each run of whole lines, as for_each_run does).
template <class EachRun>
ChainReport verify_runs(EachRun&& each_run) {
  ChainWalk walk;
  ChainReport out;
  std::string last_line, canonical;
  CanonicalLine plain;
  // A plain line is hashed in its canonical form written straight from its
  // text; any other line, and a plain one that does not pass, is read whole
  // and hashed in place, which decides it. The newest record is read again
  // from its line.
  each_run([&](std::string_view run) {
    for_each_line_quick(run, [&](std::string_view line) {
      if (plain.rewrite(line, canonical)) {
        ++out.records;
        last_line.assign(line);
        if (!walk.ok() ||
            (plain.has_hash() && walk.step_canonical(plain.seq(), plain.prev_hash(), plain.hash(), canonical)))
          return;
        if (std::optional<Value> record = parse_record(line, {})) walk.step_consuming(*record);
        return;
      }
      std::optional<Value> record = parse_record(line, {});
      if (!record) return;
      ++out.records;
      last_line.assign(line);
      walk.step_consuming(*record);
    });
  });
  if (out.records > 0) out.last = parse_record(last_line, {}).value_or(Value());
  out.check = walk.result();
  return out;
}

}  // namespace

ChainReport verify_ledger_chain(const stdfs::path& repo_root, std::string_view slug) {
  require_slug(slug);
  std::string buffer;
  const stdfs::path path = paths::ledger_jsonl(repo_root, slug);
  return verify_runs([&](auto&& on_run) { for_each_run(path, buffer, on_run); });
}

LedgerPasses::LedgerPasses(const stdfs::path& repo_root, std::string_view slug) {
  require_slug(slug);
  path_ = paths::ledger_jsonl(repo_root, slug);
  fd_ = fs::Fd(fs::open_regular(path_));
  if (fd_.get() < 0) return;
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot read " + path_.string());
  length_ = st.st_size;
}

template <class OnRun>
void LedgerPasses::pass(OnRun&& on_run) {
  if (fd_.get() < 0) return;
  if (::lseek(fd_.get(), 0, SEEK_SET) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot read " + path_.string());
  for_each_run_of(fd_.get(), length_, path_, buffer_, std::forward<OnRun>(on_run), [](std::size_t) {});
}

ChainReport LedgerPasses::verify() {
  return verify_runs([&](auto&& on_run) { pass(on_run); });
}

std::int64_t LedgerPasses::count() { return walk(std::numeric_limits<std::int64_t>::max(), nullptr); }

void LedgerPasses::each_from(std::int64_t first, const std::function<void(Value)>& on_record) {
  walk(first, &on_record);
}

std::int64_t LedgerPasses::walk(std::int64_t first, const std::function<void(Value)>* on_record) {
  std::int64_t index = 0;
  std::string canonical;
  CanonicalLine plain;
  pass([&](std::string_view run) {
    for_each_line_quick(run, [&](std::string_view line) {
      if (index < first) {
        // Only counted: a line the canonical writer takes is a record.
        if (plain.rewrite(line, canonical) || parse_record(line, {})) ++index;
        return;
      }
      if (std::optional<Value> record = parse_record(line, {})) {
        ++index;
        (*on_record)(std::move(*record));
      }
    });
  });
  return index;
}

namespace {

std::string utc_now() { return clock::utc_iso_now(); }

// The active agent's name, or none; never throws.
std::optional<std::string> detect_agent() {
  try {
    auto adapter = agents::registry::detect_active_agent();
    if (adapter) return adapter->name();
  } catch (const std::exception&) {
    // Metadata only: a registry that fails reads as no agent.
  }
  return std::nullopt;
}

}  // namespace

Dict append(const stdfs::path& repo_root, std::string_view slug, std::string_view event, const Value& data,
            const AppendOptions& options) {
  require_slug(slug);
  if (!is_provenance_level(options.provenance)) {
    std::vector<std::string> levels(PROVENANCE_LEVELS.begin(), PROVENANCE_LEVELS.end());
    std::sort(levels.begin(), levels.end());
    throw LedgerValidationError("unknown provenance " + text::quoted(options.provenance) +
                                " (valid: " + text::join(levels, ", ") + ")");
  }
  const stdfs::path path = paths::ledger_jsonl(repo_root, slug);
  const stdfs::path summary_file = paths::ledger_summary(repo_root, slug);

  // Nothing that does not depend on the ledger is done under the lock: the
  // agent is looked up first (that may take a while).
  const std::optional<std::string> agent = options.agent && !options.agent->empty() ? options.agent : detect_agent();
  // Without the lock two writers could read the same tail and give two
  // records one seq, breaking the chain: no lock, no append.
  std::optional<file_lock::Locked> span;
  if (!options.lock_held) span.emplace(path);
  if (span && !span->acquired() && !span->problem().empty())
    throw LedgerBusy("could not record to the ledger of '" + std::string(slug) + "': " + span->problem() +
                     "; nothing was recorded");
  if (span && !span->acquired())
    throw LedgerBusy("could not record to the ledger of '" + std::string(slug) + "': its lock (" +
                     span->path().string() + ") was not free within " +
                     std::to_string(static_cast<int>(file_lock::DEFAULT_TIMEOUT)) +
                     " seconds, or cannot be opened; nothing was recorded, try again");
  {
    std::optional<SummaryFacts> before = current_summary(path, summary_file, slug);
    // Only the tail is read under the lock; the whole ledger only in the rare
    // case that the tail's seq is no integer and the records must be counted.
    Tail last = read_tail(path);
    const Value* tail = last.record ? &*last.record : nullptr;
    const Dict* tail_rec = tail && tail->is_dict() && !tail->as_dict().empty() ? &tail->as_dict() : nullptr;
    auto record_count = [&]() -> std::int64_t {
      if (!last.record) return 0;
      return static_cast<std::int64_t>(read_path(path).size());
    };

    Value seq;
    const Value* tail_seq = tail_rec ? tail_rec->get("seq"sv) : nullptr;
    if (tail_seq && is_integer(*tail_seq)) {
      const Int& t = tail_seq->as_int();
      if (!t.is_big() && t.small < INT64_MAX) {
        seq = Value(t.small + 1);
      } else {
        // Beyond 64 bits: add one to the decimal text.
        std::string d = t.decimal();
        bool neg = d[0] == '-';
        if (neg) {
          // A negative big tail: fall back to counting, there is no sane successor.
          seq = Value(record_count() + 1);
        } else {
          int i = static_cast<int>(d.size()) - 1;
          while (i >= 0 && d[i] == '9') d[i--] = '0';
          if (i < 0) d.insert(d.begin(), '1');
          else ++d[i];
          seq = Value::integer_from_decimal(d);
        }
      }
    } else {
      seq = Value(record_count() + 1);
    }

    Value prev_hash{std::string(GENESIS)};
    if (tail_rec) {
      const Value* h = tail_rec->get("hash"sv);
      if (h && h->truthy()) prev_hash = *h;
    }

    Dict record;
    record.set("seq"sv, std::move(seq));
    record.set("ts"sv, Value(utc_now()));
    record.set("session_id"sv, options.session_id ? Value(*options.session_id) : Value());
    record.set("agent"sv, agent ? Value(*agent) : Value());
    record.set("event"sv, Value(std::string(event)));
    record.set("data"sv, data);
    record.set("provenance"sv, Value(options.provenance));
    record.set("prev_hash"sv, std::move(prev_hash));
    // Serialising first: data that cannot be written fails before the file is touched.
    record.set("hash"sv, Value(detail::record_hash(record)));
    std::string line = json::compact(Value(record));
    line += '\n';
    // A torn last line (a writer that died mid-write) must not swallow this
    // record: close it off so the new record starts a line of its own.
    if (last.ends_open) line.insert(line.begin(), '\n');

    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) throw std::system_error(ec, "cannot create " + path.parent_path().string());
    fs::append(path, line);
    // Said once: from now on the piece is a line of its own, which readers
    // pass over and verification shows as a gap only if a record is missing.
    if (last.fragment)
      logger().warning("The ledger of '" + std::string(slug) + "' (" + path.string() +
                       ") ended in an unfinished line, a write that was cut short (a full disk, or a writer "
                       "stopped mid-write); it is kept as it stands and read past, and the new record starts a "
                       "line of its own");
    if (before) note_append(path, summary_file, slug, std::move(*before), last, line, Value(record));
    return record;
  }
}

// ---- milestone marking ---------------------------------------------------------

namespace {

// SHA-256 of a regular file's bytes, streamed. Throws std::system_error when
// the file cannot be opened or read and cli::DamagedData when it is not a
// regular file (a FIFO or device is never opened for a blocking read).
std::string file_sha256(const stdfs::path& path) {
  // Non-blocking open: a FIFO swapped in after the path was checked must not
  // hang the caller; the type is checked on the open handle.
  int fd = fs::open_regular(path);
  if (fd < 0) throw cli::DamagedData("not a regular file: " + path.string());
  fs::Fd closer(fd);
  std::optional<std::string> digest = sha256::fd_hex(fd);
  if (!digest) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
  return *digest;
}

}  // namespace

Dict milestone_data(const stdfs::path& repo_root, std::string_view slug, std::string_view kind,
                    const MarkOptions& options) {
  if (!is_milestone_kind(kind)) {
    std::vector<std::string> kinds(MILESTONE_KINDS.begin(), MILESTONE_KINDS.end());
    std::sort(kinds.begin(), kinds.end());
    throw LedgerValidationError("unknown milestone kind " + text::quoted(kind) + " (valid: " + text::join(kinds, ", ") +
                                ")");
  }
  Dict data;
  data.set("kind"sv, Value(std::string(kind)));

  if (options.ref) {
    auto resolved = io_utils::resolve_safe_path(repo_root, *options.ref);
    if (auto* refusal = std::get_if<io_utils::Refusal>(&resolved))
      throw LedgerValidationError("invalid ref: " + refusal->reason);
    const stdfs::path& file = std::get<stdfs::path>(resolved);
    std::error_code ec;
    if (!stdfs::exists(file, ec)) throw LedgerValidationError("ref does not exist: " + *options.ref);
    data.set("ref"sv, Value(*options.ref));
    data.set("ref_hash"sv, Value(file_sha256(file)));
  }

  if (options.round) {
    Int last{0, {}};
    require_slug(slug);
    std::string buffer;
    static const json_lines::Fields round_fields{{"data", {{"kind", {}}, {"round", {}}}}};
    const List records =
        read_records(paths::ledger_jsonl(repo_root, slug), buffer, {"\"review-round\""sv}, round_fields);
    for (const Value& item : records) {
      const Value* d = item.get("data");
      if (!d || !d->is_dict()) continue;  // hand-edited data that is no mapping holds no round
      const Value* k = d->get("kind");
      const Value* r = d->get("round");
      if (k && *k == Value("review-round") && r && is_integer(*r) && compare_int(r->as_int(), last) > 0)
        last = r->as_int();
    }
    if (kind == "review-round" && compare_int(Int{*options.round, {}}, last) <= 0)
      throw LedgerValidationError("review round must be monotonic: got " + std::to_string(*options.round) +
                                  ", last was " + last.decimal());
    data.set("round"sv, Value(static_cast<std::int64_t>(*options.round)));
  }

  if (options.evidence.truthy()) data.set("evidence"sv, options.evidence);
  return data;
}

Dict mark_milestone(const stdfs::path& repo_root, std::string_view slug, std::string_view kind,
                    const MarkOptions& options) {
  Dict data = milestone_data(repo_root, slug, kind, options);
  return append(repo_root, slug, "milestone", Value(std::move(data)),
                AppendOptions{options.agent, options.session_id, options.provenance, options.lock_held});
}

// ---- crediting -------------------------------------------------------------------

namespace {

// The milestone row of one record, or none (see milestones).
std::optional<Value> milestone_row(const Value& item) {
  const Dict& rec = as_record(item);
  if (rec.get_or_none("event"sv) != Value("milestone")) return std::nullopt;
  const Value& data = rec.get_or_none("data"sv);
  if (data.is_dict()) {
    const Value* kind = data.as_dict().get("kind"sv);
    if (kind && !kind->is_str() && !kind->is_none()) {
      if (logger().enabled(log::Level::Debug))
        logger().debug("Ledger record seq=" + rec.get_or_none("seq"sv).to_text() + " dropped: non-string kind");
      return std::nullopt;
    }
  } else if (!data.is_none()) {
    if (logger().enabled(log::Level::Debug))
      logger().debug("Ledger record seq=" + rec.get_or_none("seq"sv).to_text() + " dropped: data is not an object");
    return std::nullopt;
  }
  Dict row = data.is_dict() ? data.as_dict() : Dict{};
  const Value* ev = row.get("evidence"sv);
  Value evidence = ev && ev->is_dict() ? *ev : Value(Dict{});
  row.set("evidence"sv, std::move(evidence));
  row.set("ts"sv, rec.get_or_none("ts"sv));
  row.set("seq"sv, rec.get_or_none("seq"sv));
  row.set("session_id"sv, rec.get_or_none("session_id"sv));
  const Value* prov = rec.get("provenance"sv);
  row.set("provenance"sv, prov ? *prov : Value(std::string(DEFAULT_PROVENANCE)));
  return Value(std::move(row));
}

}  // namespace

List milestones(const List& records) {
  List rows;
  for (const Value& item : records)
    if (std::optional<Value> row = milestone_row(item)) rows.push_back(std::move(*row));
  return rows;
}

const Dict& evidence_of(const Value& milestone) {
  static const Dict empty;
  const Value* ev = milestone.get("evidence");
  return ev && ev->is_dict() ? ev->as_dict() : empty;
}

namespace {

// The evidence's `exit`, or none.
Value exit_reported(const Value& milestone) {
  const Value* exit = evidence_of(milestone).get("exit"sv);
  return exit ? *exit : Value();
}

// The verdict of an exit status given as decimal text: passed when zero
// ("0", "-0", "+000").
bool int_text_passed(std::string_view decimal) {
  if (!decimal.empty() && (decimal[0] == '-' || decimal[0] == '+')) decimal.remove_prefix(1);
  return !decimal.empty() && decimal.find_first_not_of('0') == std::string_view::npos;
}

// False only when the reported exit positively reports a failure.
bool exit_says_passed(const Value& milestone) {
  Value exit = exit_reported(milestone);
  switch (exit.kind()) {
    case Value::Kind::None:
      return true;
    case Value::Kind::Bool:
      return !exit.as_bool();
    case Value::Kind::Str: {
      const std::string& s = exit.as_str();
      if (text::length(s) > 32) return true;  // not interpreted
      auto parsed = text::parse_int_text(s);
      return !parsed || int_text_passed(*parsed);
    }
    case Value::Kind::Int: {
      const Int& i = exit.as_int();
      return !i.is_big() && i.small == 0;
    }
    case Value::Kind::Float: {
      double d = exit.as_float();
      if (!std::isfinite(d)) return true;
      return std::trunc(d) == 0.0;
    }
    default:
      return true;
  }
}

}  // namespace

bool is_credited(const Value& milestone) {
  if (!milestone.is_dict()) return false;
  const Dict& row = milestone.as_dict();
  const Value& kind = row.get_or_none("kind"sv);
  if (!kind.truthy()) return false;
  if (kind != Value("tests-run")) return true;
  if (row.get_or_none("provenance"sv) == Value("harness")) return false;
  return exit_says_passed(milestone);
}

std::string why_uncredited(const Value& milestone) {
  if (is_credited(milestone)) return {};
  if (milestone.get("kind") && *milestone.get("kind") == Value("tests-run")) {
    const Value* prov = milestone.get("provenance");
    if (prov && *prov == Value("harness"))
      return "it was auto-marked by a hook that guessed from the command text, which murvel no longer treats as "
             "evidence";
    Value exit = exit_reported(milestone);
    if (!exit.is_none()) return "it reported a failing exit (" + exit.to_text() + ")";
  }
  return "it did not meet the evidence bar";
}

List uncredited(const List& ms, std::string_view kind) {
  List out;
  for (const Value& m : ms) {
    const Value* k = m.get("kind");
    if (k && k->is_str() && k->as_str() == kind && !is_credited(m)) out.push_back(m);
  }
  return out;
}

std::set<std::string> credited_kinds(const List& ms) {
  std::set<std::string> kinds;
  for (const Value& m : ms)
    if (is_credited(m)) {
      const Value* k = m.get("kind");
      if (k && k->is_str()) kinds.insert(k->as_str());
    }
  return kinds;
}

// ---- sealing, changes in flight, the process section ------------------------------

namespace {

std::optional<std::string> mark_of(const stdfs::path& ledger);

// The ledger's mark (see mark_of), none when there is no regular file or it
// cannot be read. Never throws.
std::optional<std::string> mark_quietly(const stdfs::path& ledger) noexcept {
  try {
    return mark_of(ledger);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The last whole pass this process made over a ledger to derive its process
// section, and the ledger's mark, unchanged from before that pass to after
// it. While the ledger still bears that mark it holds the records the pass
// read, so what the pass found stands for them: the commit road asks whether
// a change is sealed right after deriving its section, and need not read the
// ledger again for that.
struct LastPass {
  std::mutex lock;
  stdfs::path ledger;
  std::string mark;
  bool sealed = false;
};

LastPass& last_pass() {
  static LastPass pass;
  return pass;
}

void remember_pass(const stdfs::path& ledger, const std::string& mark, bool sealed) {
  LastPass& p = last_pass();
  std::lock_guard<std::mutex> guard(p.lock);
  p.ledger = ledger;
  p.mark = mark;
  p.sealed = sealed;
}

std::optional<bool> sealed_by_last_pass(const stdfs::path& ledger) {
  LastPass& p = last_pass();
  std::lock_guard<std::mutex> guard(p.lock);
  if (p.mark.empty() || p.ledger != ledger) return std::nullopt;
  std::optional<std::string> now = mark_quietly(ledger);
  if (!now || *now != p.mark) return std::nullopt;
  return p.sealed;
}

}  // namespace

bool is_sealed(const stdfs::path& repo_root, std::string_view slug) {
  require_slug(slug);
  if (std::optional<bool> sealed = sealed_by_last_pass(paths::ledger_jsonl(repo_root, slug))) return *sealed;
  // A new read of the whole ledger: not once the run's time budget is spent
  // (the read that would have answered did not finish).
  if (deadline::expired())
    throw OutOfTime("the time allowed for this sync ran out before the ledger of " + std::string(slug) +
                    " was read whole");
  return LedgerSnapshot(repo_root).is_sealed(slug);
}

std::vector<std::string> in_flight_slugs(const stdfs::path& repo_root) {
  return LedgerSnapshot(repo_root).in_flight_slugs();
}

namespace {

// What the process section is built from, gathered one record at a time, so
// that a ledger read for it alone is never held in memory whole.
struct SectionFacts {
  ChainWalk chain;
  List rows;
  std::int64_t records = 0;
  Value head;
  std::size_t rows_max = 0;  // 0: no bound
  std::size_t row_bytes = 0;
  std::string_view slug;

  void add(const Value& record) {
    chain.step(record);
    if (std::optional<Value> row = milestone_row(record)) {
      if (rows_max) {
        row_bytes += json::compact(*row).size() + 1;
        if (row_bytes > rows_max)
          throw SectionTooLarge("the milestones of " + std::string(slug) + " (" + std::to_string(rows.size() + 1) +
                                " so far) make a process section larger than an attestation may hold");
      }
      rows.push_back(std::move(*row));
    }
    ++records;
    head = record.as_dict().get_or_none("hash"sv);
  }
};

Value section_of(const SectionFacts& facts, std::string_view slug) {
  if (facts.records == 0) return Value();
  const bool verified = facts.chain.result().ok;
  const List& rows = facts.rows;

  List entries, tests;
  std::int64_t review_rounds = 0;
  std::optional<Dict> spec;
  for (const Value& row_value : rows) {
    const Dict& row = row_value.as_dict();
    Dict entry;
    for (const auto& [k, v] : row.items())
      if (!(k.is_str() && k.as_str() == "session_id") && !v.is_none()) entry.set(k, v);
    entries.push_back(Value(std::move(entry)));

    const Value& kind = row.get_or_none("kind"sv);
    const Dict& evidence = evidence_of(row_value);
    if (kind == Value("tests-run") && is_credited(row_value)) {
      Dict test;
      const Value* cmd = evidence.get("cmd"sv);
      test.set("cmd"sv, cmd && cmd->truthy() ? *cmd : row.get_or_none("cmd"sv));
      const Value* exit = evidence.get("exit"sv);
      test.set("exit"sv, exit ? *exit : row.get_or_none("exit"sv));
      test.set("ts"sv, row.get_or_none("ts"sv));
      tests.push_back(Value(std::move(test)));
    } else if (kind == Value("review-round")) {
      ++review_rounds;
    } else if (kind == Value("spec-approved")) {
      Dict s;
      s.set("path"sv, row.get_or_none("ref"sv));
      s.set("hash"sv, row.get_or_none("ref_hash"sv));
      s.set("approved_at"sv, row.get_or_none("ts"sv));
      const Value* source = evidence.get("source"sv);
      if (source && source->truthy()) s.set("source"sv, *source);
      spec = std::move(s);
    }
  }

  Dict ledger;
  ledger.set("records"sv, Value(facts.records));
  ledger.set("head"sv, facts.head);
  ledger.set("chain_verified"sv, Value(verified));

  Dict section;
  section.set("tier"sv, Value("milestone"));
  section.set(attestation_fields::PROCESS_SLUG, Value(std::string(slug)));
  section.set("ledger"sv, Value(std::move(ledger)));
  section.set("milestones"sv, Value(std::move(entries)));
  section.set("review_rounds"sv, Value(review_rounds));
  if (!tests.empty()) section.set("tests"sv, Value(std::move(tests)));
  if (spec) section.set("spec"sv, Value(std::move(*spec)));
  return Value(std::move(section));
}

Value stream_process_section(const stdfs::path& repo_root, std::string_view slug, std::string& buffer,
                             std::size_t rows_max) {
  require_slug(slug);
  SectionFacts facts;
  facts.rows_max = rows_max;
  facts.slug = slug;
  for_each_record(paths::ledger_jsonl(repo_root, slug), buffer, {}, {},
                  [&](const Value& record) { facts.add(record); });
  return section_of(facts, slug);
}

}  // namespace

Value derive_process_section(const stdfs::path& repo_root, std::string_view slug, std::size_t rows_max) {
  require_slug(slug);
  const stdfs::path ledger = paths::ledger_jsonl(repo_root, slug);
  const std::optional<std::string> before = mark_quietly(ledger);
  std::string buffer;
  SectionFacts facts;
  facts.rows_max = rows_max;
  facts.slug = slug;
  for_each_record(ledger, buffer, {}, {}, [&](const Value& record) {
    facts.add(record);
    // The syncs that hooks run hold a commit or a session start: their budget
    // bounds the read (checked every few thousand records).
    if (facts.records % 4096 == 0 && deadline::expired())
      throw OutOfTime("the time allowed for this sync ran out after " + std::to_string(facts.records) +
                      " records of the ledger of " + std::string(slug));
  });
  if (before && mark_quietly(ledger) == before) {
    bool sealed = false;
    for (const Value& row : facts.rows)
      if (row.as_dict().get_or_none("kind"sv) == Value("sealed")) sealed = true;
    remember_pass(ledger, *before, sealed);
  }
  return section_of(facts, slug);
}

Value derive_process_section(const List& records, std::string_view slug) {
  SectionFacts facts;
  for (const Value& record : records) facts.add(record);
  return section_of(facts, slug);
}

LedgerDigest digest(const stdfs::path& repo_root, std::string_view slug) {
  require_slug(slug);
  LedgerDigest out;
  std::string buffer;
  for_each_record(paths::ledger_jsonl(repo_root, slug), buffer, {}, {}, [&](Value record) {
    if (std::optional<Value> row = milestone_row(record)) out.milestones.push_back(std::move(*row));
    ++out.records;
    out.last = std::move(record);
  });
  return out;
}

// ---- the summary beside a ledger ------------------------------------------------

// The ordering max() gives review rounds (numbers with numbers, text with
// text); none when the two cannot be ordered.
std::optional<bool> round_less(const Value& a, const Value& b) {
  auto numeric = [](const Value& v) { return v.is_bool() || v.is_int() || v.is_float(); };
  if (numeric(a) && numeric(b)) {
    if (a.is_int() && b.is_int() && !a.as_int().is_big() && !b.as_int().is_big())
      return a.as_int().small < b.as_int().small;
    return a.to_double() < b.to_double();
  }
  if (a.is_str() && b.is_str()) return a.as_str() < b.as_str();
  return std::nullopt;
}

namespace {

constexpr std::int64_t kSummaryFormat = 3;
constexpr std::size_t kSummaryMax = 64 * 1024;  // a summary has one entry per kind at most
constexpr std::size_t kLineMax = 16 * 1024 * 1024;

// Where the ledger open on `fd` stands (fs::file_mark): device, inode, size,
// change time and a hash of its closing bytes. Throws std::system_error when
// it cannot be read.
std::string mark_of(int fd, const stdfs::path& ledger) { return fs::file_mark(fd, ledger); }

std::optional<std::string> mark_of(const stdfs::path& ledger) { return fs::file_mark(ledger); }

Value round_of(const Value& row) {
  const Value& round = row.as_dict().get_or_none("round"sv);
  return round.is_none() ? Value(0) : round;
}

// Counts one record whose line (`line`, without its break) starts at `at`.
void count_record(SummaryFacts& f, const Value& record, std::int64_t at, std::string_view line) {
  ++f.records;
  std::optional<Value> row = milestone_row(record);
  if (!row) return;
  const Value* k = row->get("kind");
  if (!k || !k->is_str() || !is_milestone_kind(k->as_str())) return;
  const std::string& kind = k->as_str();
  KindFacts& e = f.kinds[kind];
  Pointer here{at, static_cast<std::int64_t>(line.size()), {}};
  if (is_credited(*row)) {
    ++e.credited;
    bool take = e.credited == 1 || kind == "tests-run";
    if (kind == "review-round") {
      Value r = round_of(*row);
      if (e.credited > 1) {
        std::optional<bool> higher = round_less(e.top, r);
        if (!higher) f.usable = false;  // a hand-edited round that cannot be ordered: read whole
        take = higher.value_or(false);
      }
      if (take) e.top = std::move(r);
    }
    if (take) {
      e.credit = here;
      e.credit_line.assign(line);
      e.credit_row = std::move(*row);
    }
  } else {
    ++e.uncredited;
    e.miss = here;
    e.miss_line.assign(line);
    e.miss_row = std::move(*row);
  }
}

// Gives the pointers count_record set their digests, from the lines it kept.
void seal_pointers(SummaryFacts& f) {
  for (auto& [kind, e] : f.kinds) {
    for (auto [p, line] : {std::pair{&e.credit, &e.credit_line}, std::pair{&e.miss, &e.miss_line}}) {
      if (line->empty()) continue;                    // no new line (a record's line is never empty)
      if (line->size() > kLineMax) f.usable = false;  // too long to be read again by every reader
      p->digest = sha256::hex(*line);
      line->clear();
    }
  }
}

// The length of the line break that ends `piece` (a line as text::for_each_line
// hands it with its break).
std::size_t trailing_break(std::string_view piece) {
  const std::size_t n = piece.size();
  if (n >= 2 && piece[n - 2] == '\r' && piece[n - 1] == '\n') return 2;
  for (std::size_t len : {3u, 2u, 1u})
    if (n >= len && break_len(piece, n - len) == len) return len;
  return 0;
}

// What a summary's rows are built from, read by the whole pass and by the
// check of a pointer alike.
const json_lines::Fields& summary_fields() {
  static const json_lines::Fields fields{{"seq", {}},  {"ts", {}},         {"session_id", {}}, {"event", {}},
                                         {"data", {}}, {"provenance", {}}, {"hash", {}}};
  return fields;
}

// The whole pass: every record of the ledger, one at a time, as read() reads
// them, with the offset of each line. Torn, damaged and unlinked lines are
// counted (or skipped) exactly as read() counts them.
SummaryFacts whole_pass(const stdfs::path& ledger) {
  SummaryFacts f;
  std::string buffer;
  std::int64_t run_at = 0;
  for_each_run(
      ledger, buffer,
      [&](std::string_view run) {
        text::for_each_line(
            run,
            [&](std::string_view piece) {
              const std::string_view line = piece.substr(0, piece.size() - trailing_break(piece));
              const std::int64_t at = run_at + static_cast<std::int64_t>(piece.data() - run.data());
              if (std::optional<Value> record = parse_record(line, summary_fields()))
                count_record(f, *record, at, line);
            },
            true);
        run_at += static_cast<std::int64_t>(run.size());
      },
      [&](std::size_t skipped) { run_at += static_cast<std::int64_t>(skipped); });
  seal_pointers(f);
  return f;
}

Value pointer_value(const Pointer& p) { return Value(List{Value(p.at), Value(p.len), Value(p.digest)}); }

std::optional<Pointer> pointer_from(const Value* v) {
  if (!v || !v->is_list() || v->as_list().size() != 3) return std::nullopt;
  const Value& at = v->as_list()[0];
  const Value& len = v->as_list()[1];
  const Value& digest = v->as_list()[2];
  if (!at.is_int() || at.as_int().is_big() || at.as_i64() < 0 || !len.is_int() || len.as_int().is_big() ||
      len.as_i64() < 0 || len.as_i64() > static_cast<std::int64_t>(kLineMax) || !digest.is_str())
    return std::nullopt;
  return Pointer{at.as_i64(), len.as_i64(), digest.as_str()};
}

std::string summary_text(std::string_view slug, const SummaryFacts& f) {
  Dict kinds;
  for (const auto& [kind, e] : f.kinds) {
    Dict d;
    d.set("credited"sv, Value(e.credited));
    d.set("uncredited"sv, Value(e.uncredited));
    if (e.credited) d.set("credit"sv, pointer_value(e.credit));
    if (e.uncredited) d.set("miss"sv, pointer_value(e.miss));
    if (e.credited && kind == "review-round") d.set("top"sv, e.top);
    kinds.set(kind, Value(std::move(d)));
  }
  Dict d;
  d.set("format"sv, Value(kSummaryFormat));
  d.set("slug"sv, Value(std::string(slug)));
  d.set("ledger"sv, Value(f.mark));
  d.set("records"sv, Value(f.records));
  d.set("kinds"sv, Value(std::move(kinds)));
  return json::compact(Value(std::move(d)));
}

// The facts a summary's text holds when it is whole, names `slug` and was
// made from the ledger at `mark`; none otherwise.
std::optional<SummaryFacts> summary_from(std::string_view text, std::string_view slug, const std::string& mark) {
  if (text.size() > kSummaryMax) return std::nullopt;
  Value v;
  try {
    v = json::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!v.is_dict()) return std::nullopt;
  const Value* format = v.get("format");
  const Value* name = v.get("slug");
  const Value* ledger = v.get("ledger");
  const Value* records = v.get("records");
  const Value* kinds = v.get("kinds");
  if (!format || *format != Value(kSummaryFormat) || !name || *name != Value(std::string(slug)) || !ledger ||
      *ledger != Value(mark) || !records || !records->is_int() || records->as_int().is_big() || records->as_i64() < 0 ||
      !kinds || !kinds->is_dict())
    return std::nullopt;
  SummaryFacts f;
  f.mark = mark;
  f.records = records->as_i64();
  for (const auto& [key, entry] : kinds->as_dict().items()) {
    if (!key.is_str() || !is_milestone_kind(key.as_str()) || !entry.is_dict()) return std::nullopt;
    KindFacts e;
    const Value* credited = entry.get("credited");
    const Value* uncredited = entry.get("uncredited");
    if (!credited || !credited->is_int() || credited->as_int().is_big() || credited->as_i64() < 0 || !uncredited ||
        !uncredited->is_int() || uncredited->as_int().is_big() || uncredited->as_i64() < 0)
      return std::nullopt;
    e.credited = credited->as_i64();
    e.uncredited = uncredited->as_i64();
    if (e.credited) {
      std::optional<Pointer> p = pointer_from(entry.get("credit"));
      if (!p) return std::nullopt;
      e.credit = *p;
      if (key.as_str() == "review-round") {
        const Value* top = entry.get("top");
        if (!top) return std::nullopt;
        e.top = *top;
      }
    }
    if (e.uncredited) {
      std::optional<Pointer> p = pointer_from(entry.get("miss"));
      if (!p) return std::nullopt;
      e.miss = *p;
    }
    f.kinds.emplace(key.as_str(), std::move(e));
  }
  return f;
}

// The milestone row of the record a pointer leads to, when that record is
// what the pointer says: bytes at that offset, of that length and digest,
// that read() takes for one whole line (a line break or the start of the
// file before them, a line break or the end of the file after them, none
// inside), a record of `kind`, credited or not as `credited` says. None
// otherwise.
std::optional<Value> checked_row(int fd, std::int64_t size, const stdfs::path& ledger, const Pointer& p,
                                 std::string_view kind, bool credited) {
  if (p.at < 0 || p.len < 0 || p.len > static_cast<std::int64_t>(kLineMax) || p.at > size - p.len) return std::nullopt;
  // The line with up to three bytes either side: a line break is one to three bytes long.
  const std::int64_t from = std::max<std::int64_t>(0, p.at - 3);
  const std::int64_t to = std::min<std::int64_t>(size, p.at + p.len + 3);
  std::string window(static_cast<std::size_t>(to - from), '\0');
  if (pread_full(fd, window, static_cast<std::size_t>(from), ledger) != window.size()) return std::nullopt;
  const std::string_view view = window;
  const auto start = static_cast<std::size_t>(p.at - from);
  const auto end = start + static_cast<std::size_t>(p.len);
  const std::string_view line = view.substr(start, static_cast<std::size_t>(p.len));
  if (sha256::hex(line) != p.digest) return std::nullopt;
  if (start > 0 && !break_ends_at(view, start)) return std::nullopt;
  if (end < view.size() && break_len(view, end) == 0) return std::nullopt;
  if (end == view.size() && p.at + p.len != size) return std::nullopt;
  for (std::size_t i = 0; i < line.size(); ++i)
    if (break_len(line, i)) return std::nullopt;
  std::optional<Value> record = parse_record(line, summary_fields());
  if (!record) return std::nullopt;
  std::optional<Value> row = milestone_row(*record);
  if (!row || row->as_dict().get_or_none("kind"sv) != Value(std::string(kind)) || is_credited(*row) != credited)
    return std::nullopt;
  return row;
}

CreditView view_of(const SummaryFacts& f, std::vector<std::pair<std::int64_t, Value>> rows) {
  CreditView v;
  v.records = f.records;
  for (const auto& [kind, e] : f.kinds) {
    if (e.credited) v.credited[kind] = e.credited;
    if (e.uncredited) v.uncredited[kind] = e.uncredited;
  }
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (i == 0 || rows[i].first != rows[i - 1].first) v.rows.push_back(std::move(rows[i].second));
  return v;
}

// The view from the summary when every pointer holds; none otherwise.
std::optional<CreditView> view_from_summary(int fd, const stdfs::path& ledger, const stdfs::path& file,
                                            std::string_view slug, const std::string& mark, std::int64_t size) {
  std::optional<std::string> text = fs::read_prefix(file, kSummaryMax + 1);
  if (!text) return std::nullopt;
  std::optional<SummaryFacts> f = summary_from(*text, slug, mark);
  if (!f) return std::nullopt;
  std::vector<std::pair<std::int64_t, Value>> rows;
  for (const auto& [kind, e] : f->kinds) {
    if (e.credited) {
      std::optional<Value> row = checked_row(fd, size, ledger, e.credit, kind, true);
      if (!row) return std::nullopt;
      if (kind == "review-round" && round_of(*row) != e.top) return std::nullopt;
      rows.emplace_back(e.credit.at, std::move(*row));
    }
    if (e.uncredited) {
      std::optional<Value> row = checked_row(fd, size, ledger, e.miss, kind, false);
      if (!row) return std::nullopt;
      rows.emplace_back(e.miss.at, std::move(*row));
    }
  }
  CreditView v = view_of(*f, std::move(rows));
  v.from_summary = true;
  return v;
}

}  // namespace

namespace {

std::optional<SummaryFacts> current_summary(const stdfs::path& ledger, const stdfs::path& file,
                                            std::string_view slug) noexcept {
  try {
    std::optional<std::string> mark = mark_of(ledger);
    if (!mark) {
      struct stat st {};
      if (::lstat(ledger.c_str(), &st) == 0) return std::nullopt;
      SummaryFacts empty;  // no ledger yet: an empty one
      return empty;
    }
    std::optional<std::string> text = fs::read_prefix(file, kSummaryMax + 1);
    if (!text) return std::nullopt;
    return summary_from(*text, slug, *mark);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void store_summary(const stdfs::path& file, std::string_view slug, const SummaryFacts& f) {
  fs::write_atomic(file, summary_text(slug, f));
}

void note_append(const stdfs::path& ledger, const stdfs::path& file, std::string_view slug, SummaryFacts facts,
                 const Tail& tail, std::string_view written, const Value& record) noexcept {
  try {
    // The record's line starts after the ledger's last line break (one is
    // written first when the ledger ended without one), and holds only
    // printable ASCII, so every reader takes it for one line, and the lines
    // before it read as they did: whatever the ledger held before, torn or
    // damaged, the summary moves on by exactly this record.
    const std::size_t lead = tail.ends_open ? 1 : 0;
    const std::int64_t at = tail.size + static_cast<std::int64_t>(lead);
    count_record(facts, record, at, written.substr(lead, written.size() - lead - 1));
    seal_pointers(facts);
    std::optional<std::string> now = mark_of(ledger);
    if (!facts.usable || !now) return;
    // Only when nothing else was written since the tail was read.
    const std::vector<std::string> fields = text::split(*now, ":");
    if (fields.size() != 5 || fields[2] != std::to_string(tail.size + static_cast<std::int64_t>(written.size())))
      return;
    facts.mark = *now;
    store_summary(file, slug, facts);
  } catch (const std::exception& error) {
    logger().debug(std::string("Ledger summary not updated: ") + error.what());
  }
}

}  // namespace

CreditView credit_view(const stdfs::path& repo_root, std::string_view slug) {
  require_slug(slug);
  const stdfs::path ledger = paths::ledger_jsonl(repo_root, slug);
  const stdfs::path file = paths::ledger_summary(repo_root, slug);
  int fd = fs::open_regular(ledger);
  if (fd < 0) return CreditView{};  // no ledger, or none that can be read: no records
  FdCloser closer{fd};
  const std::string mark = mark_of(fd, ledger);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category(), "cannot read " + ledger.string());
  try {
    if (std::optional<CreditView> v = view_from_summary(fd, ledger, file, slug, mark, st.st_size)) return std::move(*v);
  } catch (const std::exception&) {
    // A summary that cannot be checked is replaced like a stale one.
  }
  SummaryFacts f = whole_pass(ledger);
  std::vector<std::pair<std::int64_t, Value>> rows;
  for (const auto& [kind, e] : f.kinds) {
    if (e.credited) rows.emplace_back(e.credit.at, e.credit_row);
    if (e.uncredited) rows.emplace_back(e.miss.at, e.miss_row);
  }
  CreditView v = view_of(f, std::move(rows));
  if (f.usable) {
    try {
      // Written under the ledger's lock, and only when nothing was appended
      // during the pass, so the mark it carries is that of the records it
      // counted. A busy lock only means no summary this time.
      file_lock::Locked span(ledger, 0);
      if (span.acquired() && mark_of(ledger) == mark) {
        f.mark = mark;
        store_summary(file, slug, f);
      }
    } catch (const std::exception& error) {
      logger().debug(std::string("Ledger summary not written: ") + error.what());
    }
  }
  return v;
}

List LedgerSnapshot::milestone_rows(std::string_view slug) {
  Entry& e = entry(slug);
  if (e.records) return milestones(*e.records);
  return milestones(
      read_records(paths::ledger_jsonl(repo_root_, slug), buffer_, {"\"milestone\""sv}, milestone_fields()));
}

Value LedgerSnapshot::process_section(std::string_view slug, std::size_t rows_max) {
  Entry& e = entry(slug);
  if (e.records) {
    SectionFacts facts;
    facts.rows_max = rows_max;
    facts.slug = slug;
    for (const Value& record : *e.records) facts.add(record);
    return section_of(facts, slug);
  }
  return stream_process_section(repo_root_, slug, buffer_, rows_max);
}

}  // namespace murvel::ledger
