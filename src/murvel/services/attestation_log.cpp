#include "murvel/services/attestation_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "murvel/core/clock.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/sha256.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/attestation_fields.hpp"
#include "murvel/foundations/file_lock.hpp"
#include "murvel/foundations/git_files.hpp"
#include "murvel/foundations/git_run.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/repository.hpp"

namespace murvel::attestation_log {

using upload_tally::LogState;
using upload_tally::LogTally;
using upload_tally::mark_shows;
using upload_tally::state_before_append;
using upload_tally::state_for_mark;
using upload_tally::store_state;
using upload_tally::TallyBefore;

namespace {

const log::Logger& logger() {
  static const log::Logger instance(LOGGER_NAME);
  return instance;
}

// The lines of a text split at LF only: a JSON line never holds a raw LF, but
// it may hold other characters that some splitters treat as line breaks.
std::vector<std::string> split_lf(std::string_view s) { return text::split(s, "\n"); }

// How the log ends: `open` when it is not empty and its last byte is not LF;
// `fragment` when that open last line holds something but no log entry (a
// write cut short: a full disk, a writer killed mid-write).
struct LogEnd {
  bool open = false;
  bool fragment = false;
};
LogEnd log_end_state(const stdfs::path& path) {
  LogEnd out;
  int fd = fs::open_regular(path);
  if (fd < 0) return out;
  fs::Fd closer(fd);
  struct stat st {};
  char last = '\n';
  if (::fstat(fd, &st) != 0 || st.st_size <= 0 || ::pread(fd, &last, 1, st.st_size - 1) != 1 || last == '\n')
    return out;
  out.open = true;
  // The open line, back to the line break before it, within a record's length.
  const std::int64_t size = st.st_size;
  const auto limit = static_cast<std::int64_t>(fs::RECORD_LINE_MAX) + 1;
  for (std::int64_t window = 64 * 1024;; window = std::min(window * 8, limit)) {
    const std::int64_t start = std::max<std::int64_t>(0, size - window);
    std::string chunk(static_cast<std::size_t>(size - start), '\0');
    std::size_t got = 0;
    while (got < chunk.size()) {
      ssize_t n =
          ::pread(fd, chunk.data() + got, chunk.size() - got, static_cast<off_t>(start) + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return out;  // unreadable: nothing to tell
      got += static_cast<std::size_t>(n);
    }
    const std::size_t nl = chunk.rfind('\n');
    if (nl != std::string::npos || start == 0) {
      const std::string_view line = std::string_view(chunk).substr(nl == std::string::npos ? 0 : nl + 1);
      out.fragment = !is_blank_bytes(line) && !log_entry(line);
      return out;
    }
    if (window >= limit) {
      out.fragment = true;  // longer than any entry
      return out;
    }
  }
}

LogTally tally_text(std::string_view text) {
  LogTally t;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    LogTally one = tally_line(line);
    t.pending += one.pending;
    t.sendable += one.sendable;
    t.long_lines += one.long_lines;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return t;
}

// ---------------------------------------------------------------------------
// Where the damaged lines lie (log.long)
//
// A pass over the log that reads through a damaged line of a gigabyte takes
// seconds, and every pass of every sync would read it again. What a pass
// learnt of such a line is kept beside the log: the file it is in (device and
// inode: appends keep them, a rewrite makes a new file), where it starts, how
// far it is known to hold no line break, whether its line break was reached,
// and a hash of its first and last bytes. A later pass that comes to a line
// starting there steps over what is known after checking those bytes (and
// the line break), a few reads instead of the gigabyte; a record that does
// not check out is read through again and kept anew.

constexpr std::size_t kSampleBytes = 4096;
constexpr std::size_t kMaxSpans = 16;
constexpr std::size_t kRecordMax = 8192;

struct KnownSpan {
  std::int64_t at = 0;
  std::int64_t length = 0;  // bytes known to hold no line break
  bool ended = false;       // the line break follows them
  std::string sample;
};

struct LongRecord {
  std::string file;  // "<device>:<inode>"
  std::vector<KnownSpan> spans;
};

// Only the attestation log keeps such a record (a ledger segment is read
// through the same code, and has none).
bool is_attestation_log(const stdfs::path& path) {
  return path.filename() == paths::LOG_NAME && path == paths::log_jsonl(path.parent_path().parent_path().parent_path());
}

std::optional<std::string> file_id(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

bool read_exactly(int fd, char* into, std::size_t size, std::int64_t at) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, into + got, size - got, static_cast<off_t>(at) + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// A hash of the first and the last bytes of [at, at + length).
std::optional<std::string> span_sample(int fd, std::int64_t at, std::int64_t length) {
  const auto piece = static_cast<std::size_t>(std::min<std::int64_t>(length, kSampleBytes));
  std::string bytes(2 * piece, '\0');
  if (!read_exactly(fd, bytes.data(), piece, at) ||
      !read_exactly(fd, bytes.data() + piece, piece, at + length - static_cast<std::int64_t>(piece)))
    return std::nullopt;
  return sha256::hex(bytes);
}

LongRecord load_record(const stdfs::path& log_path) {
  LongRecord record;
  std::optional<std::string> text = fs::read_prefix(paths::log_long_lines(log_path), kRecordMax + 1);
  if (!text || text->size() > kRecordMax) return record;
  try {
    Value v = json::parse(*text);
    const Value* format = v.is_dict() ? v.get("format") : nullptr;
    const Value* file = v.is_dict() ? v.get("file") : nullptr;
    const Value* spans = v.is_dict() ? v.get("spans") : nullptr;
    if (!format || *format != Value(1) || !file || !file->is_str() || !spans || !spans->is_list()) return record;
    auto count = [](const Value* x) { return x && x->is_int() && !x->as_int().is_big() && x->as_i64() >= 0; };
    for (const Value& item : spans->as_list()) {
      const Value* at = item.is_dict() ? item.get("at") : nullptr;
      const Value* length = item.is_dict() ? item.get("length") : nullptr;
      const Value* ended = item.is_dict() ? item.get("ended") : nullptr;
      const Value* sample = item.is_dict() ? item.get("sample") : nullptr;
      if (!count(at) || !count(length) || length->as_i64() == 0 || !ended || !ended->is_bool() || !sample ||
          !sample->is_str())
        continue;
      record.spans.push_back({at->as_i64(), length->as_i64(), ended->as_bool(), sample->as_str()});
    }
    record.file = file->as_str();
  } catch (const std::exception&) {
    record = {};  // damaged: every line is read through again
  }
  return record;
}

// Keeps `spans` as what is known of the log open on `fd`, beside what was
// known of the same file (a span starting at the same byte is replaced).
// Best effort: the record only saves reading.
void keep_spans(const stdfs::path& log_path, int fd, const std::vector<KnownSpan>& spans, bool replace_all) noexcept {
  try {
    std::optional<std::string> id = file_id(fd);
    if (!id) return;
    LongRecord record = replace_all ? LongRecord{} : load_record(log_path);
    if (record.file != *id) record = LongRecord{*id, {}};
    for (const KnownSpan& span : spans) {
      std::erase_if(record.spans, [&](const KnownSpan& known) { return known.at == span.at; });
      record.spans.push_back(span);
    }
    if (record.spans.size() > kMaxSpans)
      record.spans.erase(record.spans.begin(),
                         record.spans.begin() + static_cast<std::ptrdiff_t>(record.spans.size() - kMaxSpans));
    List list;
    for (const KnownSpan& span : record.spans)
      list.push_back(Value(Dict{{"at", Value(static_cast<long long>(span.at))},
                                {"length", Value(static_cast<long long>(span.length))},
                                {"ended", Value(span.ended)},
                                {"sample", Value(span.sample)}}));
    Dict d;
    d.set("format", Value(1));
    d.set("file", Value(record.file));
    d.set("spans", Value(std::move(list)));
    fs::WriteOptions options;
    options.mode = 0600;
    options.make_parents = false;
    fs::write_atomic(paths::log_long_lines(log_path), json::compact(Value(std::move(d))) + "\n", options);
  } catch (const std::exception& error) {
    logger().debug(std::string("Where the log's damaged line lies not kept: ") + error.what());
  }
}

// One pass of scan_log_lines. The buffer holds, at its front, the unfinished
// line read so far (`held_` bytes, none of them a line break); inside a long
// line nothing is held.
class LineScan {
 public:
  LineScan(int fd, const stdfs::path& log_path, std::int64_t start_at,
           const std::function<void(std::string_view)>& on_line, const LongLineSink& on_long, bool pieces,
           LongLines long_lines)
      : fd_(fd),
        log_path_(log_path),
        on_line_(on_line),
        on_long_(on_long),
        pieces_(pieces),
        long_lines_(long_lines),
        offset_(static_cast<off_t>(start_at)),
        remember_(!pieces && long_lines == LongLines::skip && is_attestation_log(log_path)) {}

  void run(const std::function<void()>& pace) {
    try {
      scan(pace);
    } catch (...) {
      // Stopped inside a damaged line (out of time): how far it was read is
      // kept, so the next pass goes on from there.
      keep_partial();
      throw;
    }
  }

 private:
  enum class LongStep { goes_on, line_ended, file_ended };

  void scan(const std::function<void()>& pace) {
    for (;;) {
      make_room();
      ssize_t n = ::pread(fd_, buffer_.data() + held_, buffer_.size() - held_, offset_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + log_path_.string());
      if (pace) pace();
      if (n == 0) {
        if (in_long_) {
          keep_partial();
          if (on_long_) on_long_({}, true);
        } else if (held_) {
          on_line_(std::string_view(buffer_.data(), held_));
        }
        return;
      }
      offset_ += n;
      std::size_t scan_from = held_;  // the held bytes hold no LF
      if (in_long_) {
        const LongStep step = past_long_line(static_cast<std::size_t>(n));
        if (step == LongStep::file_ended) return;
        if (step == LongStep::goes_on) continue;
        n = 0;  // what follows the long line is now the front of the buffer
        scan_from = 0;
      }
      hand_lines(static_cast<std::size_t>(n), scan_from);
    }
  }

  // A full buffer grows for a line longer than it, until the line is too
  // long to be a record: then it is a long line, read a megabyte at a time.
  void make_room() {
    if (in_long_ || held_ != buffer_.size()) return;
    if (remember_ && offset_ - static_cast<off_t>(held_) != checked_at_ && step_over_known()) return;
    if (held_ >= fs::RECORD_LINE_MAX && long_lines_ != LongLines::keep) {
      if (long_lines_ == LongLines::refuse)
        throw std::system_error(EFBIG, std::generic_category(),
                                "a line of " + log_path_.string() + " is longer than any record");
      in_long_ = true;
      long_start_ = offset_ - static_cast<off_t>(held_);
      known_ = 0;
      if (pieces_) on_long_(std::string_view(buffer_.data(), held_), false);
      held_ = 0;
      // The rest of the line is read a megabyte at a time.
      buffer_.resize(1 << 20);
      buffer_.shrink_to_fit();
    } else {
      buffer_.resize(buffer_.size() * 2);  // a line longer than the buffer
    }
  }

  // The `size` bytes just read at the buffer's front, inside a long line:
  // the line goes on, or it ended (what follows it is now held at the
  // buffer's front), or the file ended in a hole.
  LongStep past_long_line(std::size_t size) {
    const void* nl = std::memchr(buffer_.data(), '\n', size);
    if (!nl) {
      if (pieces_) {
        on_long_(std::string_view(buffer_.data(), size), false);
        return LongStep::goes_on;
      }
      // A hole in a sparse file reads as zeros, which hold no line break.
      const off_t data = ::lseek(fd_, offset_, SEEK_DATA);
      if (data > offset_) offset_ = data;
      if (data < 0 && errno == ENXIO) {  // nothing but a hole up to the end
        keep_partial();
        if (on_long_) on_long_({}, true);
        return LongStep::file_ended;
      }
      return LongStep::goes_on;
    }
    const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer_.data());
    if (remember_) keep_span(offset_ - static_cast<off_t>(size) + static_cast<off_t>(end) - long_start_, true);
    if (on_long_) on_long_(pieces_ ? std::string_view(buffer_.data(), end) : std::string_view(), true);
    in_long_ = false;
    held_ = size - end - 1;
    std::memmove(buffer_.data(), buffer_.data() + end + 1, held_);
    return LongStep::line_ended;
  }

  // Hands on the whole lines among the held bytes and the `n` just read
  // after them; the unfinished rest moves to the buffer's front.
  void hand_lines(std::size_t n, std::size_t scan_from) {
    const std::string_view view(buffer_.data(), held_ + n);
    std::size_t start = 0;
    for (std::size_t nl = view.find('\n', scan_from); nl != std::string_view::npos; nl = view.find('\n', start)) {
      on_line_(view.substr(start, nl - start));
      start = nl + 1;
    }
    held_ = view.size() - start;
    std::memmove(buffer_.data(), buffer_.data() + start, held_);
  }

  // The unfinished line at the buffer's front starts where a damaged line
  // is known to: steps over what is known of it once its bytes check out
  // (the pass then stands past its line break, or inside it in long-line
  // mode). False when nothing is known there, or the record does not hold.
  bool step_over_known() {
    const off_t start = offset_ - static_cast<off_t>(held_);
    checked_at_ = start;
    if (!record_) record_ = load_record(log_path_);
    if (record_->spans.empty() || file_id(fd_) != record_->file) return false;
    for (const KnownSpan& span : record_->spans) {
      if (span.at != start || span.length < static_cast<std::int64_t>(fs::RECORD_LINE_MAX)) continue;
      char after = 0;
      if (span.ended && (!read_exactly(fd_, &after, 1, span.at + span.length) || after != '\n')) continue;
      if (span_sample(fd_, span.at, span.length) != span.sample) continue;
      held_ = 0;
      if (span.ended) {
        offset_ = static_cast<off_t>(span.at + span.length + 1);
        if (on_long_) on_long_({}, true);
        return true;
      }
      offset_ = static_cast<off_t>(span.at + span.length);
      in_long_ = true;
      long_start_ = start;
      known_ = span.length;
      buffer_.resize(1 << 20);
      buffer_.shrink_to_fit();
      return true;
    }
    return false;
  }

  // Keeps what this pass learnt of the damaged line it is in: its first
  // `length` bytes hold no line break, and `ended`: the line break follows.
  void keep_span(std::int64_t length, bool ended) {
    if (length < static_cast<std::int64_t>(fs::RECORD_LINE_MAX) || (!ended && length <= known_)) return;
    std::optional<std::string> sample = span_sample(fd_, long_start_, length);
    if (!sample) return;
    keep_spans(log_path_, fd_, {KnownSpan{long_start_, length, ended, *sample}}, false);
    known_ = length;
  }

  void keep_partial() noexcept {
    if (!remember_ || !in_long_) return;
    try {
      keep_span(offset_ - long_start_, false);
    } catch (const std::exception&) {
      // Only saves reading: the next pass reads the line through again.
    }
  }

  int fd_;
  const stdfs::path& log_path_;
  const std::function<void(std::string_view)>& on_line_;
  const LongLineSink& on_long_;
  bool pieces_;
  LongLines long_lines_;
  off_t offset_;
  std::string buffer_ = std::string(64 * 1024, '\0');
  std::size_t held_ = 0;  // the unfinished line at the front of the buffer
  bool in_long_ = false;  // inside a long line: nothing is held
  // What is known of the damaged lines of the attestation log (log.long):
  // kept and used by the passes that only read past such lines.
  bool remember_;
  std::optional<LongRecord> record_;  // read at the first line long enough
  off_t checked_at_ = -1;             // the line start last looked up
  off_t long_start_ = 0;              // where the damaged line being read starts
  std::int64_t known_ = 0;            // how much of it the record held
};

}  // namespace

bool present(const Dict& d, std::string_view key) {
  const Value* v = d.get(key);
  return v && v->truthy();
}

bool is_blank_bytes(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  return true;
}

bool is_valid_commit_hash(std::string_view value) {
  if (value.size() != 40 && value.size() != 64) return false;
  for (char c : value)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

void scan_log_lines(int fd, const stdfs::path& log_path, std::int64_t start_at,
                    const std::function<void(std::string_view)>& on_line, const LongLineSink& on_long, bool pieces,
                    LongLines long_lines, const std::function<void()>& pace) {
  LineScan(fd, log_path, start_at, on_line, on_long, pieces, long_lines).run(pace);
}

bool for_each_log_line(const stdfs::path& log_path, const std::function<void(std::string_view)>& on_line) {
  int fd = fs::open_regular(log_path);
  if (fd < 0) return false;
  fs::Fd closer(fd);
  for_each_log_line(fd, log_path, 0, on_line);
  return true;
}

void for_each_log_line(int fd, const stdfs::path& log_path, std::int64_t start_at,
                       const std::function<void(std::string_view)>& on_line, LongLines long_lines) {
  scan_log_lines(fd, log_path, start_at, on_line, {}, false, long_lines);
}

std::optional<Value> log_entry(std::string_view line, const json_lines::Fields& fields) {
  try {
    if (std::optional<Value> entry = json_lines::object(line, fields)) return entry;
  } catch (const std::exception&) {
    // The core reader below decides.
  }
  try {
    Value v = json::parse(line);
    if (!v.is_dict()) return std::nullopt;
    return fields.whole() ? v : json_lines::project(v, fields);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool marked_sent(const Dict& entry) { return present(entry, "synced") || present(entry, "uploaded"); }

// ---------------------------------------------------------------------------
// The log's tally and its side file

LogTally tally_line(std::string_view line) {
  static const json_lines::Fields fields{{"synced", {}}, {"uploaded", {}}, {"commit", {}}};
  LogTally t;
  if (line.size() >= fs::RECORD_LINE_MAX) {
    t.long_lines = 1;
    return t;
  }
  if (text::strip(line).empty()) return t;
  std::optional<Value> entry = log_entry(line, fields);
  if (!entry) return t;
  const Dict& d = entry->as_dict();
  if (marked_sent(d)) return t;
  t.pending = 1;
  const Value* commit = d.get("commit");
  if (commit && commit->is_str() && is_valid_commit_hash(commit->as_str())) t.sendable = 1;
  return t;
}

LogTally log_tally(const stdfs::path& log_path) {
  int fd = fs::open_regular(log_path);
  if (fd < 0) return LogTally{};
  fs::Fd closer(fd);
  const std::string mark = fs::file_mark(fd, log_path);
  if (std::optional<LogState> stored = state_for_mark(log_path, mark)) return stored->tally;
  LogTally t;
  scan_log_lines(
      fd, log_path, 0,
      [&](std::string_view line) {
        LogTally one = tally_line(line);
        t.pending += one.pending;
        t.sendable += one.sendable;
      },
      [&](std::string_view, bool) { ++t.long_lines; }, false);
  // Kept only under the log's lock (a busy lock: not this time) and only when
  // nothing was written to the log during the pass.
  try {
    file_lock::Locked span(log_path, 0);
    if (span.acquired() && fs::file_mark(log_path) == mark) store_state(log_path, mark, LogState{t});
  } catch (const std::exception& error) {
    logger().debug(std::string("Attestation log tally not kept: ") + error.what());
  }
  return t;
}

void remember_long_lines(const stdfs::path& log_path, const std::string& mark,
                         const std::vector<LongSpan>& spans) noexcept {
  try {
    int fd = fs::open_regular(log_path);
    if (fd < 0) return;
    fs::Fd closer(fd);
    const std::vector<std::string> fields = text::split(mark, ":");
    if (fields.size() != 5 || file_id(fd) != fields[0] + ":" + fields[1]) return;
    if (spans.empty()) {
      std::error_code ec;
      fs::remove(paths::log_long_lines(log_path), ec);
      return;
    }
    std::vector<KnownSpan> known;
    for (const LongSpan& span : spans) {
      char after = 0;
      if (span.length < static_cast<std::int64_t>(fs::RECORD_LINE_MAX) ||
          !read_exactly(fd, &after, 1, span.at + span.length) || after != '\n')
        continue;
      if (std::optional<std::string> sample = span_sample(fd, span.at, span.length))
        known.push_back(KnownSpan{span.at, span.length, true, *sample});
    }
    keep_spans(log_path, fd, known, true);
  } catch (const std::exception& error) {
    logger().debug(std::string("Where the log's damaged lines lie not kept: ") + error.what());
  }
}

bool ends_a_line(int fd, std::int64_t offset) {
  if (offset == 0) return true;
  char c = 0;
  return ::pread(fd, &c, 1, static_cast<off_t>(offset - 1)) == 1 && c == '\n';
}

// ---------------------------------------------------------------------------
// Appending

void append_to_log_locked(const stdfs::path& log_path, std::string_view text, bool locked) {
  std::optional<TallyBefore> before = locked ? state_before_append(log_path) : std::nullopt;
  std::string data;
  const LogEnd end = log_end_state(log_path);
  if (end.open) data += '\n';
  data += text;
  fs::append(log_path, data);
  // Said once: from now on the piece is a line of its own, which readers pass
  // over and the upload never sends.
  if (end.fragment)
    logger().warning("The attestation log " + log_path.string() +
                     " ended in an unfinished line, a write that was cut short (a full disk, or a writer stopped "
                     "mid-write); it is kept as it stands and never uploaded, and the new line starts a line of "
                     "its own");
  if (!before) return;
  try {
    // An append adds to the tally; the settled part before it stays as it was.
    LogState state = before->state;
    LogTally t = tally_text(text);
    state.tally.pending += t.pending;
    state.tally.sendable += t.sendable;
    state.tally.long_lines += t.long_lines;
    // Appends only grow the log: its size tells whether another append came
    // between the mark read before and the one read now.
    std::optional<std::string> now = fs::file_mark(log_path);
    if (now && mark_shows(*now, before->size + static_cast<std::int64_t>(data.size())))
      store_state(log_path, *now, state);
  } catch (const std::exception& error) {
    logger().debug(std::string("Attestation log tally not kept: ") + error.what());
  }
}

void append_to_log(const stdfs::path& log_path, std::string_view text) {
  if (text.empty()) return;
  file_lock::Locked lock(log_path);
  append_to_log_locked(log_path, text, lock.acquired());
}

// ---------------------------------------------------------------------------
// The line's form

Value jsonable(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Date:
    case Value::Kind::DateTime:
    case Value::Kind::Bytes:
      return Value(v.to_text());
    case Value::Kind::List: {
      List out;
      out.reserve(v.as_list().size());
      for (const Value& item : v.as_list()) out.push_back(jsonable(item));
      return Value(std::move(out));
    }
    case Value::Kind::Dict: {
      Dict out;
      out.reserve(v.as_dict().size());
      for (const auto& [key, item] : v.as_dict()) out.emplace_new(key, jsonable(item));
      return Value(std::move(out));
    }
    default:
      return v;
  }
}

std::string log_line(const Dict& parsed, std::string_view commit, std::string_view branch) {
  auto or_empty = [&](std::string_view key) {
    const Value* v = parsed.get(key);
    return v ? jsonable(*v) : Value("");
  };
  Dict line;
  line.set("commit", Value(commit));
  line.set("branch", Value(branch));
  line.set(attestation_fields::TIMESTAMP, or_empty(attestation_fields::TIMESTAMP));
  line.set(attestation_fields::AGENT, or_empty(attestation_fields::AGENT));
  line.set(attestation_fields::SUMMARY, or_empty(attestation_fields::SUMMARY));
  line.set("synced", Value(false));
  for (std::string_view key : {attestation_fields::AGENT_ID, attestation_fields::AGENT_SESSION_ID,
                               attestation_fields::DEVELOPER, attestation_fields::TELEMETRY})
    if (present(parsed, key)) line.set(key, jsonable(*parsed.get(key)));
  return json::spaced(Value(std::move(line)));
}

std::optional<std::string> branch_from_files(const stdfs::path& repo_root) {
  // Another git directory than <root>/.git, a linked worktree or another ref
  // storage: git knows.
  std::optional<stdfs::path> plain = git_files::plain_git_dir(repo_root);
  if (!plain) return std::nullopt;
  const stdfs::path& git_dir = *plain;
  std::optional<std::string> head = fs::try_read(git_dir / "HEAD");
  constexpr std::string_view prefix = "ref: refs/heads/";
  if (!head || !text::starts_with(*head, prefix) || head->back() != '\n') return std::nullopt;
  const std::string name = head->substr(prefix.size(), head->size() - prefix.size() - 1);
  // Anything git's own ref name rules might refuse goes to git.
  if (!git_files::is_plain_ref_name(name)) return std::nullopt;
  if (!fs::is_regular_file_nofollow(git_dir / "refs" / "heads" / name)) return std::nullopt;
  // git shortens refs/heads/<name> to <name> only when none of the other
  // readings of <name> is a ref.
  const std::vector<std::string> others = {name, "refs/" + name, "refs/tags/" + name, "refs/remotes/" + name,
                                           "refs/remotes/" + name + "/HEAD"};
  for (const std::string& other : others)
    if (fs::present(git_dir / other)) return std::nullopt;
  if (std::optional<std::string> packed = fs::try_read(git_dir / "packed-refs")) {
    for (const std::string& line : split_lf(*packed)) {
      std::size_t space = line.find(' ');
      if (space == std::string::npos) continue;
      std::string_view ref = std::string_view(line).substr(space + 1);
      for (const std::string& other : others)
        if (ref == other) return std::nullopt;
    }
  } else if (fs::present(git_dir / "packed-refs")) {
    return std::nullopt;  // there, but unreadable
  }
  return name;
}

// ---------------------------------------------------------------------------
// Skip lines

bool logged_as_skipped(const stdfs::path& log_path, const std::string& commit) {
  bool skipped = false;
  try {
    for_each_log_line(log_path, [&](std::string_view line) {
      if (skipped || line.find(commit) == std::string_view::npos ||
          line.find("attestation_skipped") == std::string_view::npos)
        return;
      std::optional<Value> entry = log_entry(line);
      if (!entry) return;
      const Value* event = entry->get("event");
      const Value* named = entry->get("commit");
      skipped = event && event->is_str() && event->as_str() == "attestation_skipped" && named && named->is_str() &&
                named->as_str() == commit;
    });
  } catch (const std::exception&) {
    // An unreadable log records no skip.
  }
  return skipped;
}

bool log_skipped_commit(const stdfs::path& repo_root, const std::string& commit, std::string* why) {
  std::string branch = branch_from_files(repo_root).value_or(
      git_run::output({"rev-parse", "--abbrev-ref", "HEAD"}, repo_root, git_run::TIME_LIMIT).value_or("unknown"));
  Dict line;
  line.set("event", Value("attestation_skipped"));
  line.set("commit", Value(commit));
  line.set("branch", Value(branch));
  line.set("timestamp", Value(clock::utc_iso_now()));
  line.set("synced", Value(false));
  try {
    const stdfs::path records = repository::records_root(repo_root);
    const stdfs::path log = paths::log_jsonl(records);
    // Never through a symbolic link: it could name any file of the user's.
    fs::require_inside(records, log, /*refuse_final_link=*/true);
    fs::create_directories(log.parent_path());
    file_lock::Locked lock(log);
    if (lock.acquired() && logged_as_skipped(log, commit)) return true;
    append_to_log_locked(log, json::compact(Value(std::move(line))) + "\n", lock.acquired());
    return true;
  } catch (const std::exception& e) {
    logger().debug(std::string("Skipped commit not logged: ") + e.what());
    if (why) *why = e.what();
    return false;
  }
}

}  // namespace murvel::attestation_log
