// The upload's marking of what the cloud service took: the log rewritten with
// those lines `synced`, within the upload's time.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <system_error>

#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/file_lock.hpp"
#include "murvel/services/attestation_log.hpp"
#include "murvel/services/attestation_upload.hpp"
#include "murvel/services/upload_tally.hpp"

namespace murvel::attestation_upload {

using attestation_log::ends_a_line;
using attestation_log::log_entry;
using attestation_log::tally_line;
using detail::UploadTime;
using upload_tally::LogState;
using upload_tally::LogTally;
using upload_tally::mark_shows;
using upload_tally::state_for_mark;
using upload_tally::store_state;

using attestation_log::present;

namespace {

const log::Logger& logger() {
  static const log::Logger instance(LOGGER_NAME);
  return instance;
}

// Whether a rewrite leaves `entry` (a line's object as the rewrite writes it)
// as it is whatever is sent later, and no upload sends it: marked synced in
// the rewrite's own terms, or with a commit no upload sends. `pending` says
// whether the line counts as unsent.
bool settled_entry(const Dict& entry, bool& pending) {
  const Value* commit = entry.get("commit");
  pending = false;
  if (!commit || !commit->is_str() || !attestation_log::is_valid_commit_hash(commit->as_str())) {
    pending = !present(entry, "synced") && !present(entry, "uploaded");
    return true;
  }
  const Value* synced = entry.get("synced");
  return !entry.contains("uploaded") && synced && synced->is_bool() && synced->as_bool();
}

// The rewrite of the log cannot end within the upload's time: given up.
struct RewriteGivenUp {};

// The log's replacement with the sent commits marked, streamed into it one
// piece at a time (see rewrite_marked). `pace` is asked with the bytes
// written so far, before the first and after each piece.
class MarkedRewrite {
 public:
  using Emit = std::function<void(std::string_view)>;

  MarkedRewrite(int fd, const stdfs::path& log_path, const std::set<std::string>& sent, const LogState& before,
                std::function<void(std::int64_t)> pace)
      : fd_(fd),
        log_path_(log_path),
        sent_(sent),
        before_(before),
        pace_(std::move(pace)),
        after_{LogTally{before.settled_pending, 0}, before.settled, before.settled_pending},
        written_(before.settled),
        any_(before.settled > 0) {
    // The last 512 bytes of the settled start, which is not written again.
    tail_.assign(static_cast<std::size_t>(std::min<std::int64_t>(before.settled, 512)), '\0');
    if (!tail_.empty() && ::pread(fd, tail_.data(), tail_.size(),
                                  static_cast<off_t>(before.settled) - static_cast<off_t>(tail_.size())) !=
                              static_cast<ssize_t>(tail_.size()))
      throw std::system_error(errno ? errno : EIO, std::generic_category(), "cannot read " + log_path.string());
  }

  // Writes the new log through `emit`; within a time (`timed`), the settled
  // start too, a piece at a time, so that the pace is watched (else the
  // caller has it copied by the kernel).
  void write(const Emit& emit, bool timed) {
    emit_ = &emit;
    if (fd_ < 0) return;
    pace_(0);
    if (timed) copy_settled();
    attestation_log::scan_log_lines(
        fd_, log_path_, before_.settled, [this](std::string_view raw) { on_line(raw); },
        [this](std::string_view piece, bool at_end) { on_long(piece, at_end); }, true);
    put(out_);
  }

  // The side file's view of the new log, and what shows it is the one in
  // place: its size and its last bytes.
  const LogState& after() const { return after_; }
  std::int64_t written() const { return written_; }
  const std::string& tail() const { return tail_; }
  // Where the damaged lines lie in the new log.
  const std::vector<attestation_log::LongSpan>& long_spans() const { return long_spans_; }

 private:
  void put(std::string_view piece) {
    (*emit_)(piece);
    written_ += static_cast<std::int64_t>(piece.size());
    tail_.append(piece.substr(piece.size() > 512 ? piece.size() - 512 : 0));
    if (tail_.size() > 512) tail_.erase(0, tail_.size() - 512);
    pace_(written_);
  }

  void copy_settled() {
    std::string piece(static_cast<std::size_t>(std::min<std::int64_t>(before_.settled, 1 << 20)), '\0');
    for (std::int64_t at = 0; at < before_.settled;) {
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(before_.settled - at, 1 << 20));
      const ssize_t n = ::pread(fd_, piece.data(), want, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        throw std::system_error(n < 0 ? errno : EIO, std::generic_category(), "cannot read " + log_path_.string());
      (*emit_)(std::string_view(piece.data(), static_cast<std::size_t>(n)));
      at += n;
      pace_(at);
    }
  }

  // A damaged line too long to be a record goes into the new log byte
  // for byte, a piece at a time, and ends the settled start: every
  // upload finds it again and says it is left unsent.
  void on_long(std::string_view piece, bool at_end) {
    std::string stripped;
    if (!in_long_) {
      in_long_ = true;
      out_ += blanks_;
      blanks_.clear();
      put(out_);
      out_.clear();
      if (!any_) {
        stripped = text::lstrip(piece);
        piece = stripped;
      }
      any_ = true;
      settling_ = false;
      ++after_.tally.long_lines;
      long_spans_.push_back({written_, 0});
    }
    put(piece);
    if (at_end) {
      long_spans_.back().length = written_ - long_spans_.back().at;
      put("\n");
      in_long_ = false;
    }
  }

  void on_line(std::string_view raw) {
    if (text::strip(raw).empty()) {
      if (any_) {
        blanks_.append(raw);
        blanks_ += '\n';
      }
      return;
    }
    out_ += blanks_;
    blanks_.clear();
    std::string line = any_ ? std::string(raw) : text::lstrip(raw);
    any_ = true;
    bool settled = true, pending = false;
    if (std::optional<Value> read = log_entry(line)) {
      settled = mark_entry(read->as_dict(), pending);
      const std::size_t at = out_.size();
      out_ += json::spaced(*read);
      LogTally one = tally_line(std::string_view(out_).substr(at));
      after_.tally.pending += one.pending;
      after_.tally.sendable += one.sendable;
    } else {
      out_ += line;  // kept exactly as it was
    }
    out_ += '\n';
    settling_ = settling_ && settled;
    if (settling_) {
      after_.settled = written_ + static_cast<std::int64_t>(out_.size());
      after_.settled_pending += pending ? 1 : 0;
    }
    if (out_.size() >= (1u << 20)) {
      put(out_);
      out_.clear();
    }
  }

  // Marks the entry synced when its commit was sent; whether it is settled
  // now (settled_entry).
  bool mark_entry(Dict& entry, bool& pending) const {
    const Value* commit = entry.get("commit");
    if (commit && commit->is_str() && sent_.count(commit->as_str())) {
      entry.erase("uploaded");
      entry.set("synced", Value(true));
    }
    return settled_entry(entry, pending);
  }

  int fd_;
  const stdfs::path& log_path_;
  const std::set<std::string>& sent_;
  LogState before_;
  std::function<void(std::int64_t)> pace_;
  LogState after_;
  std::int64_t written_;
  std::string tail_;
  const Emit* emit_ = nullptr;
  std::string out_;
  // Blank lines held back until a line follows, each as it was
  // (white space included): only those at either end are dropped.
  std::string blanks_;
  bool any_;
  bool settling_ = true;  // every line so far is settled
  bool in_long_ = false;  // inside a long line, copied as it is read
  std::vector<attestation_log::LongSpan> long_spans_;
};

// Throws RewriteGivenUp when, within `time`, the rewrite of a log of `total`
// bytes cannot end in it: asked with the bytes written so far, before the
// first and after each piece; past the first 16 MiB, the pace so far tells
// whether the rest ends in time. A log smaller than that is rewritten in
// moments, whatever the time left.
std::function<void(std::int64_t)> rewrite_pace(const UploadTime& time, std::int64_t total) {
  constexpr std::int64_t kSample = std::int64_t{16} << 20;
  if (!time.left() || total < kSample) return [](std::int64_t) {};
  const auto started = std::chrono::steady_clock::now();
  return [&time, total, started](std::int64_t done) {
    const std::chrono::milliseconds left = time.left().value_or(std::chrono::milliseconds(0));
    if (left.count() <= 0) throw RewriteGivenUp{};
    if (done < kSample || done >= total) return;
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - started;
    if (spent * (static_cast<double>(total - done) / static_cast<double>(done)) > left) throw RewriteGivenUp{};
  };
}

// Marks every line of a sent commit as synced and rewrites the log
// atomically (owner-only), under the log's lock so that no concurrent append
// is lost between the read and the rename. The settled part at the log's
// start (the side file's, while it matches the log) is copied as it stands:
// the rewrite would write it again byte for byte. The new settled part is
// where the lines that follow stop being settled.
// Within `time`: a rewrite that cannot end in it (a log too large for the
// time left, as with a damaged line of a gigabyte) is given up as soon as
// its pace shows it (RewriteGivenUp), the log left as it was.
void rewrite_marked(const stdfs::path& log_path, const std::set<std::string>& sent, const UploadTime& time) {
  file_lock::Locked lock(log_path);
  // A rewrite without the lock could drop a line appended meanwhile: the
  // lines stay unsent instead and go again with the next upload.
  if (!lock.acquired()) {
    logger().debug("Attestation log busy: sent lines not marked this time");
    return;
  }
  int fd = fs::open_regular(log_path);
  fs::Fd closer(fd);
  LogState before;
  std::int64_t total = 0;  // the log's size: about what the rewrite writes
  if (fd >= 0) {
    std::optional<LogState> stored = state_for_mark(log_path, fs::file_mark(fd, log_path));
    if (stored && ends_a_line(fd, stored->settled)) before = *stored;
    struct stat st {};
    if (::fstat(fd, &st) == 0) total = st.st_size;
  }
  const bool timed = time.left().has_value();
  // Streamed into the replacement one line at a time, so memory does not
  // grow with the log. Blank lines at either end are dropped, as ever.
  fs::WriteOptions options;
  options.mode = 0600;
  options.force_mode = true;
  // The settled part goes into the new log as it stands, copied by the
  // kernel; within a time, a piece at a time, so that the pace is watched.
  if (!timed) {
    options.copy_fd = fd;
    options.copy_length = before.settled;
  }
  MarkedRewrite rewrite(fd, log_path, sent, before, rewrite_pace(time, total));
  fs::write_atomic(
      log_path, [&](const std::function<void(std::string_view)>& emit) { rewrite.write(emit, timed); }, options);
  // Only when the log in place is the one just written (nothing appended
  // since, no other rewrite), the side file keeps the new log's view.
  try {
    std::optional<std::string> now = fs::file_mark(log_path);
    if (now && mark_shows(*now, rewrite.written(), rewrite.tail())) {
      store_state(log_path, *now, rewrite.after());
      attestation_log::remember_long_lines(log_path, *now, rewrite.long_spans());
    }
  } catch (const std::exception& error) {
    logger().debug(std::string("Attestation log tally not kept: ") + error.what());
  }
}

}  // namespace

bool detail::mark_synced(const stdfs::path& log_path, const std::set<std::string>& sent, const UploadTime& time) {
  try {
    rewrite_marked(log_path, sent, time);
    return true;
  } catch (const RewriteGivenUp&) {
    logger().debug("Attestation log too large to rewrite in the time left: sent lines not marked this time");
    return false;
  }
}

}  // namespace murvel::attestation_upload
