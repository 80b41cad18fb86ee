#include "murvel/services/attestation_upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <system_error>

#include "murvel/agents/registry.hpp"
#include "murvel/core/deadline.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/json_lines.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/foundations/groundwork.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/turnstile.hpp"
#include "murvel/services/attestation_filing.hpp"
#include "murvel/services/attestation_log.hpp"
#include "murvel/services/ledger_archive.hpp"
#include "murvel/services/sync_diagnostics.hpp"
#include "murvel/services/upload_tally.hpp"

namespace murvel::attestation_upload {

using attestation_log::ends_a_line;
using attestation_log::for_each_log_line;
using attestation_log::jsonable;
using attestation_log::log_entry;
using attestation_log::LongLines;
using attestation_log::scan_log_lines;
using attestation_log::tally_line;
using sync_diagnostics::redact;
using upload_tally::LogState;
using upload_tally::LogTally;
using upload_tally::mark_shows;
using upload_tally::state_for_mark;
using upload_tally::store_state;

namespace {

const log::Logger& logger() {
  static const log::Logger instance(LOGGER_NAME);
  return instance;
}

void debug_with_error(std::string_view message, const std::exception& error) {
  sync_diagnostics::debug_with_error(logger(), message, error);
}

// A value that is set: present and not none, false, zero or empty.
bool present(const Dict& d, std::string_view key) {
  const Value* v = d.get(key);
  return v && v->truthy();
}

bool is_blank_bytes(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  return true;
}

void require_utf8(std::string_view content, const stdfs::path& path) {
  if (!text::valid_utf8(content)) throw std::runtime_error("'" + path.string() + "' is not valid UTF-8 text");
}

std::string read_utf8(const stdfs::path& path) {
  std::string content = fs::read(path, fs::CONFIG_MAX);
  require_utf8(content, path);
  return content;
}

UploadTransport& transport_override() {
  static UploadTransport transport;
  return transport;
}

}  // namespace

void set_upload_transport_for_testing(UploadTransport transport) { transport_override() = std::move(transport); }

namespace {

// Calls `on_record` with each record of a ledger segment, one JSON value per
// non-blank line in file order, read a line at a time so that memory does not
// grow with the segment. Throws when the segment cannot be read, is not
// UTF-8 text, or a line does not parse.
void for_each_segment_record(const stdfs::path& segment, const std::function<void(Value&&)>& on_record) {
  int fd = fs::open_regular(segment);
  if (fd < 0) throw std::system_error(ENOENT, std::generic_category(), "cannot read " + segment.string());
  fs::Fd closer(fd);
  for_each_log_line(
      fd, segment, 0,
      [&](std::string_view line) {
        if (is_blank_bytes(line)) return;
        require_utf8(line, segment);  // a line break never falls inside a UTF-8 sequence
        std::optional<Value> object = json_lines::object(line, {});
        on_record(object ? std::move(*object) : json::parse(line));
      },
      LongLines::refuse);
}

// One unsent entry, in log order: the log line's object with its archived
// attestation; `segment` names its archived ledger segment when the entry is
// to carry one (the line has no `ledger` and the segment exists).
using EntrySink = std::function<void(Value& entry, const std::optional<stdfs::path>& segment)>;

// What a pass over the log left out: unsent lines passed over (no full
// commit hash, corrupt archived attestation) and lines too long to be read.
struct PassedOver {
  std::int64_t invalid = 0;
  std::int64_t long_lines = 0;
  std::int64_t held = 0;  // entries of `held` commits, left unsent
};

// A failure to build the request body: the upload is left for the next sync.
class BodyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Inside a time budget (the syncs hooks run), neither the pass over the log
// nor the request body holds the hook past it: the upload is left for the
// next sync.
void require_time_left() {
  if (deadline::expired())
    throw BodyError(
        "Uploading attestations failed: the time allowed for this sync is spent; it is left for the "
        "next one");
}

// Hands every unsent entry of the log to `on_entry`, one at a time, but those
// of the `held` commits; returns what it passed over.
PassedOver collect_unsent(const stdfs::path& log_path, const stdfs::path& attestations_dir, const EntrySink& on_entry,
                          const std::set<std::string>& held = {}) {
  int fd = fs::open_regular(log_path);
  if (fd < 0) return {};
  fs::Fd closer(fd);
  const std::string mark = fs::file_mark(fd, log_path);
  // What the side file says is settled holds nothing to send: the pass
  // starts after it, counting its unsent lines as the whole pass would.
  LogState state;
  if (std::optional<LogState> stored = state_for_mark(log_path, mark); stored && ends_a_line(fd, stored->settled))
    state = LogState{LogTally{stored->settled_pending, 0}, stored->settled, stored->settled_pending};
  std::int64_t skipped_invalid = state.settled_pending;
  std::int64_t passed_held = 0;
  LogTally& tally = state.tally;
  auto on_line = [&](std::string_view line) {
    // Sent lines are only looked at for their flags: the log streams by and
    // only the unsent entries are kept.
    LogTally seen = tally_line(line);
    tally.pending += seen.pending;
    tally.sendable += seen.sendable;
    if (!seen.pending) return;
    std::optional<Value> read = log_entry(line);
    if (!read) return;
    Value parsed = std::move(*read);
    Dict& entry = parsed.as_dict();
    if (present(entry, "synced") || present(entry, "uploaded")) return;

    const Value* commit_value = entry.get("commit");
    std::string commit = commit_value && commit_value->is_str() ? commit_value->as_str() : "";
    if (!attestation_log::is_valid_commit_hash(commit)) {
      ++skipped_invalid;
      return;
    }
    if (held.count(commit)) {
      ++passed_held;
      return;
    }

    const stdfs::path copy = attestations_dir / paths::archived_attestation_name(commit);
    std::error_code ec;
    if (!entry.contains("attestation") && !entry.contains("raw_attestation") && stdfs::exists(copy, ec)) {
      try {
        std::vector<Value> docs = yaml::load_all(read_utf8(copy));
        Value first = docs.empty() || docs.front().is_none() ? Value(Dict{}) : jsonable(docs.front());
        entry.set("attestation", std::move(first));
      } catch (const std::exception& error) {
        logger().warning("Corrupt attestation file " + copy.string() + ": " + error.what());
        ++skipped_invalid;
        return;
      }
    }

    std::optional<stdfs::path> segment = attestations_dir / paths::archived_ledger_name(commit);
    if (entry.contains("ledger") || !stdfs::exists(*segment, ec)) segment.reset();
    on_entry(parsed, segment);
  };
  scan_log_lines(
      fd, log_path, state.settled, on_line, [&](std::string_view, bool) { ++tally.long_lines; }, false, LongLines::skip,
      require_time_left);
  // The pass counted what the log holds unsent: kept for the next sync and
  // session summary when the log did not change during the pass.
  try {
    turnstile::Locked span(log_path, 0);
    if (span.acquired() && fs::file_mark(log_path) == mark) store_state(log_path, mark, state);
  } catch (const std::exception& error) {
    logger().debug(std::string("Attestation log tally not kept: ") + error.what());
  }
  return PassedOver{skipped_invalid, tally.long_lines, passed_held};
}

// Sets the entry's `ledger` to the records of `segment`; an unreadable or
// corrupt segment only costs the entry its ledger.
void attach_ledger(Value& entry, const stdfs::path& segment) {
  try {
    List records;
    for_each_segment_record(segment, [&](Value&& record) { records.push_back(std::move(record)); });
    entry.as_dict().set("ledger", Value(std::move(records)));
  } catch (const std::exception&) {
  }
}

// Writes the request body of an upload, the text json::compact gives for
// {"attestations": [entries...]}, one entry at a time into the file open on
// `fd` (a scratch file of its own), so that memory grows with neither the
// entries nor their ledger segments.
class BodyWriter {
 public:
  BodyWriter(int fd, stdfs::path shown) : fd_(fd), shown_(std::move(shown)) { put("{\"attestations\":["); }

  // Adds an entry; with `segment`, the entry carries `ledger` (set last, as
  // Dict::set puts a new key): the segment's records, streamed. A segment
  // that cannot be read or holds a line that does not parse leaves the entry
  // without `ledger`: what was written of it is cut off again.
  void add(const Value& entry, const std::optional<stdfs::path>& segment) {
    if (entries_++) put(",");
    std::string text = json::compact(entry);
    if (!segment) {
      put(text);
      return;
    }
    flush();
    const std::int64_t mark = written_;
    text.pop_back();  // the closing brace
    put(text);
    put(text.size() > 1 ? ",\"ledger\":[" : "\"ledger\":[");
    bool first = true;
    try {
      for_each_segment_record(*segment, [&](Value&& record) {
        if (!first) put(",");
        first = false;
        put(json::compact(record));
      });
    } catch (const BodyError&) {
      throw;
    } catch (const std::exception&) {
      // An unreadable or corrupt segment only costs the entry its ledger.
      buffer_.clear();
      if (::ftruncate(fd_, static_cast<off_t>(mark)) != 0 || ::lseek(fd_, static_cast<off_t>(mark), SEEK_SET) < 0)
        throw BodyError(std::string("Could not write the upload's request body: ") + std::strerror(errno));
      written_ = mark;
      put(text);
      put("}");
      return;
    }
    put("]}");
  }

  void finish() {
    put("]}");
    flush();
  }
  std::int64_t size() const { return written_; }

 private:
  void put(std::string_view bytes) {
    buffer_.append(bytes);
    if (buffer_.size() >= (1u << 20)) flush();
  }
  void flush() {
    require_time_left();
    try {
      fs::write_fd(fd_, buffer_, shown_);
    } catch (const std::exception& error) {
      throw BodyError(std::string("Could not write the upload's request body: ") + error.what());
    }
    written_ += static_cast<std::int64_t>(buffer_.size());
    buffer_.clear();
  }

  int fd_;
  stdfs::path shown_;
  std::string buffer_;
  std::int64_t written_ = 0;
  std::size_t entries_ = 0;
};

}  // namespace

namespace {

std::optional<std::string> session_id_for_header(const stdfs::path& repo_root) {
  std::optional<std::string> session_id;
  try {
    if (auto adapter = agents::registry::detect_active_agent()) session_id = adapter->get_session_id(repo_root);
  } catch (const std::exception& error) {
    debug_with_error("Agent detection for session header failed", error);
  }
  if (!session_id || session_id->empty()) {
    const char* env = std::getenv("AGENT_SESSION_ID");
    session_id = env ? std::optional<std::string>(env) : std::nullopt;
  }
  if (session_id && session_id->empty()) session_id.reset();
  return session_id;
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

// The time the upload may spend on what can wait for the next sync (sending
// entries one at a time after a refusal, rewriting the log to mark them
// sent): while a budget applies, what is left of it but the half it left
// when the upload began, which is the context refresh's, next.
class UploadTime {
 public:
  UploadTime() {
    if (std::optional<std::chrono::milliseconds> left = deadline::remaining()) keep_ = *left / 2;
  }
  // None when no budget applies; never negative.
  std::optional<std::chrono::milliseconds> left() const {
    std::optional<std::chrono::milliseconds> now = deadline::remaining();
    if (!now || !keep_) return std::nullopt;
    return std::max(std::chrono::milliseconds(0), *now - *keep_);
  }

 private:
  std::optional<std::chrono::milliseconds> keep_;
};

// The rewrite of the log cannot end within the upload's time: given up.
struct RewriteGivenUp {};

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
  turnstile::Locked lock(log_path);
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
  const auto started = std::chrono::steady_clock::now();
  // Asked with the bytes written so far, before the first and after each
  // piece: past the first 16 MiB, the pace so far tells whether the rest ends
  // in time. A log smaller than that is rewritten in moments, whatever the
  // time left.
  constexpr std::int64_t kSample = std::int64_t{16} << 20;
  auto pace = [&](std::int64_t done) {
    if (!timed || total < kSample) return;
    const std::chrono::milliseconds left = time.left().value_or(std::chrono::milliseconds(0));
    if (left.count() <= 0) throw RewriteGivenUp{};
    if (done < kSample || done >= total) return;
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - started;
    if (spent * (static_cast<double>(total - done) / static_cast<double>(done)) > left) throw RewriteGivenUp{};
  };
  // Streamed into the replacement one line at a time, so memory does not
  // grow with the log. Blank lines at either end are dropped, as ever.
  fs::WriteOptions options;
  options.mode = 0600;
  options.force_mode = true;
  // The side file's view of the new log, kept beside it once it is in place.
  LogState after{LogTally{before.settled_pending, 0}, before.settled, before.settled_pending};
  // The settled part goes into the new log as it stands, copied by the
  // kernel; within a time, a piece at a time, so that the pace is watched.
  if (!timed) {
    options.copy_fd = fd;
    options.copy_length = before.settled;
  }
  std::int64_t written = before.settled;
  std::string tail(static_cast<std::size_t>(std::min<std::int64_t>(before.settled, 512)), '\0');  // last 512 bytes
  if (!tail.empty() &&
      ::pread(fd, tail.data(), tail.size(), static_cast<off_t>(before.settled) - static_cast<off_t>(tail.size())) !=
          static_cast<ssize_t>(tail.size()))
    throw std::system_error(errno ? errno : EIO, std::generic_category(), "cannot read " + log_path.string());
  fs::write_atomic(
      log_path,
      [&](const std::function<void(std::string_view)>& emit) {
        auto put = [&](std::string_view piece) {
          emit(piece);
          written += static_cast<std::int64_t>(piece.size());
          tail.append(piece.substr(piece.size() > 512 ? piece.size() - 512 : 0));
          if (tail.size() > 512) tail.erase(0, tail.size() - 512);
          pace(written);
        };
        if (fd < 0) return;
        pace(0);
        if (timed) {
          std::string piece(static_cast<std::size_t>(std::min<std::int64_t>(before.settled, 1 << 20)), '\0');
          for (std::int64_t at = 0; at < before.settled;) {
            const auto want = static_cast<std::size_t>(std::min<std::int64_t>(before.settled - at, 1 << 20));
            const ssize_t n = ::pread(fd, piece.data(), want, static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
              throw std::system_error(n < 0 ? errno : EIO, std::generic_category(), "cannot read " + log_path.string());
            emit(std::string_view(piece.data(), static_cast<std::size_t>(n)));
            at += n;
            pace(at);
          }
        }
        std::string out;
        // Blank lines held back until a line follows, each as it was
        // (white space included): only those at either end are dropped.
        std::string blanks;
        bool any = before.settled > 0;
        bool settling = true;  // every line so far is settled
        bool in_long = false;  // inside a long line, copied as it is read
        // A damaged line too long to be a record goes into the new log byte
        // for byte, a piece at a time, and ends the settled start: every
        // upload finds it again and says it is left unsent.
        auto on_long = [&](std::string_view piece, bool at_end) {
          std::string stripped;
          if (!in_long) {
            in_long = true;
            out += blanks;
            blanks.clear();
            put(out);
            out.clear();
            if (!any) {
              stripped = text::lstrip(piece);
              piece = stripped;
            }
            any = true;
            settling = false;
            ++after.tally.long_lines;
          }
          put(piece);
          if (at_end) {
            put("\n");
            in_long = false;
          }
        };
        scan_log_lines(
            fd, log_path, before.settled,
            [&](std::string_view raw) {
              if (text::strip(raw).empty()) {
                if (any) {
                  blanks.append(raw);
                  blanks += '\n';
                }
                return;
              }
              out += blanks;
              blanks.clear();
              std::string line = any ? std::string(raw) : text::lstrip(raw);
              any = true;
              std::optional<Value> read = log_entry(line);
              bool settled = true, pending = false;
              if (read) {
                Dict& entry = read->as_dict();
                const Value* commit = entry.get("commit");
                if (commit && commit->is_str() && sent.count(commit->as_str())) {
                  entry.erase("uploaded");
                  entry.set("synced", Value(true));
                }
                settled = settled_entry(entry, pending);
                const std::size_t at = out.size();
                out += json::spaced(*read);
                LogTally one = tally_line(std::string_view(out).substr(at));
                after.tally.pending += one.pending;
                after.tally.sendable += one.sendable;
              } else {
                out += line;  // kept exactly as it was
              }
              out += '\n';
              settling = settling && settled;
              if (settling) {
                after.settled = written + static_cast<std::int64_t>(out.size());
                after.settled_pending += pending ? 1 : 0;
              }
              if (out.size() >= (1u << 20)) {
                put(out);
                out.clear();
              }
            },
            on_long, true);
        put(out);
      },
      options);
  // Only when the log in place is the one just written (nothing appended
  // since, no other rewrite).
  try {
    std::optional<std::string> now = fs::file_mark(log_path);
    if (now && mark_shows(*now, written, tail)) store_state(log_path, *now, after);
  } catch (const std::exception& error) {
    logger().debug(std::string("Attestation log tally not kept: ") + error.what());
  }
}

// rewrite_marked, within `time`: false when it was given up, and the lines go
// again with the next upload.
bool mark_synced(const stdfs::path& log_path, const std::set<std::string>& sent, const UploadTime& time) {
  try {
    rewrite_marked(log_path, sent, time);
    return true;
  } catch (const RewriteGivenUp&) {
    logger().debug("Attestation log too large to rewrite in the time left: sent lines not marked this time");
    return false;
  }
}

// Whether the cloud service refused a request for what it holds (an entry
// it cannot take, a body too large) rather than for who sent it or for its
// own trouble: then the entries may go one at a time.
bool refuses_entries(const http_client::HttpError& error) {
  return error.status == 400 || error.status == 413 || error.status == 422;
}

// A reason as the cloud service gave it, fit for one line of the terminal:
// control characters (the bidirectional ones too) become blanks, the key is
// never shown, and a long reason is cut.
std::string reason_text(std::string_view reason, std::string_view api_key) {
  constexpr std::size_t kMax = 300;
  std::string out = text::strip(redact(text::terminal_line(reason), {std::string(api_key)}));
  if (out.size() > kMax) {
    out.resize(kMax);
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
    if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
    out += "...";
  }
  return out.empty() ? "no reason given" : out;
}

// A request that failed as a whole: nothing is marked, the lines go again.
void failed_request(UploadResult& result, const std::runtime_error& error, std::string_view api_key) {
  result.ok = false;
  if (dynamic_cast<const http_client::TimeoutError*>(&error)) {
    // The request may well have arrived: only its answer is missing.
    result.unanswered = true;
    result.error =
        "no answer from the cloud service in time; the attestations may have arrived and are sent again on the "
        "next sync";
    return;
  }
  // The message quotes the service's answer: cleaned as a refusal's reason.
  result.error = redact(text::terminal_line(error.what()), {std::string(api_key)});
  // The service was reached and answered, but not usably (cut off, not
  // JSON): what it stored is unknown.
  if (dynamic_cast<const http_client::ResponseError*>(&error))
    *result.error += "; the attestations may have arrived and are sent again on the next sync";
}

// What the cloud service's answer says it refused of the entries sent. Its
// `rejected`, when present, lists them: each an object naming its entry by
// `commit` or by `index` (the entry's position in the request), with a
// `reason` (or `error`). An item that names no entry sent, one whose
// `commit` and `index` name different entries, or a `rejected` of another
// form, counts as refused entries that cannot be told apart.
struct Verdict {
  std::vector<UploadResult::Rejection> rejected;
  std::int64_t unnamed = 0;
};

Verdict read_verdict(const Dict& reply, const std::set<std::string>& sent, const std::vector<std::string>& order,
                     std::string_view api_key) {
  Verdict verdict;
  const Value* listed = reply.get("rejected");
  if (!listed || !listed->truthy()) return verdict;
  if (!listed->is_list()) {
    verdict.unnamed = listed->is_int() && !listed->as_int().is_big() && listed->as_i64() > 0 ? listed->as_i64() : 1;
    return verdict;
  }
  std::set<std::string> named_once;
  for (const Value& item : listed->as_list()) {
    std::optional<std::string> commit;
    const Value* reason = nullptr;
    if (item.is_dict()) {
      const Value* named = item.get("commit");
      const Value* index = item.get("index");
      std::optional<std::string> by_commit, by_index;
      if (named && named->is_str() && sent.count(named->as_str())) by_commit = named->as_str();
      if (index && index->is_int() && !index->as_int().is_big() && index->as_i64() >= 0 &&
          index->as_i64() < static_cast<std::int64_t>(order.size()))
        by_index = order[static_cast<std::size_t>(index->as_i64())];
      // Named both ways, the entry is pinned only when both name it: the
      // cloud may have meant either.
      if (named && index) {
        if (by_commit && by_index && *by_commit == *by_index) commit = by_commit;
      } else {
        commit = by_commit ? by_commit : by_index;
      }
      reason = item.get("reason");
      if (!reason || !reason->is_str()) reason = item.get("error");
    }
    if (!commit) {
      ++verdict.unnamed;
      continue;
    }
    // An entry named again (by commit or by index) is the same refusal.
    if (!named_once.insert(*commit).second) continue;
    verdict.rejected.push_back({*commit, reason_text(reason && reason->is_str() ? reason->as_str() : "", api_key)});
  }
  return verdict;
}

// Refusals the answer does not pin on entries: no entry can be called
// accepted, so none is marked and all go again.
void unnamed_refusals(UploadResult& result, std::int64_t unnamed, std::set<std::string>& sent) {
  sent.clear();
  result.ok = false;
  result.error = "the cloud service refused " + std::to_string(unnamed) +
                 " attestation(s) without saying which; none is marked sent, all go again on the next sync";
}

// After the cloud service refused a batch for what it holds: sends unsent
// entries (`order` their commits, in log order; `collect` hands them to its
// sink) one request each, newest first, so that the commit just made goes
// first; marks those it took and reports each it refused. The round ends
// after MAX_SINGLE_UPLOADS entries, once REFUSED_ALIKE_STOP in a row were
// refused alike (a service that refuses everything: told once, in `error`),
// when the upload's time is spent, or at the first failure of another kind.
// What was taken stays marked; the rest goes again on the next sync.
void one_at_a_time(UploadResult& result, const std::vector<std::string>& order,
                   const std::function<void(const EntrySink&)>& collect,
                   const std::function<Dict(Value&, const std::optional<stdfs::path>&)>& send_one,
                   const stdfs::path& log_path, std::string_view api_key, const UploadTime& time) {
  // The newest entries, picked by their place among the unsent ones (the log
  // only grows meanwhile: appends land after them).
  const std::size_t first = order.size() - std::min<std::size_t>(order.size(), MAX_SINGLE_UPLOADS);
  struct Single {
    Value entry;
    std::optional<stdfs::path> segment;
  };
  std::vector<Single> singles;
  std::size_t at = 0;
  try {
    collect([&](Value& entry, const std::optional<stdfs::path>& segment) {
      const std::size_t i = at++;
      if (i >= first && i < order.size() && entry.get("commit")->as_str() == order[i])
        singles.push_back({std::move(entry), segment});
    });
  } catch (const BodyError& error) {
    result.ok = false;
    result.error = error.what();
    return;
  }

  std::set<std::string> accepted, refused;
  std::int64_t uploaded = 0, taken = 0;
  // The refusals in a row that read alike (the same status and reason, the
  // entry's own commit left out), from `streak_from` in `result.rejected`.
  std::string streak_key;
  int streak = 0;
  std::size_t streak_from = 0;
  bool ended = false;
  for (auto it = singles.rbegin(); it != singles.rend() && !ended; ++it) {
    const std::string commit = it->entry.get("commit")->as_str();
    std::optional<deadline::Scope> own_time;
    if (std::optional<std::chrono::milliseconds> left = time.left()) {
      if (left->count() <= 0) {
        result.ok = false;
        result.error =
            "the time this sync allows the upload is spent (the rest is the context refresh's); what is left goes "
            "on the next sync";
        break;
      }
      own_time.emplace(*left);
    }
    Dict reply;
    std::optional<UploadResult::Rejection> refusal;
    std::string key;
    try {
      reply = send_one(it->entry, it->segment);
    } catch (const std::system_error&) {
      throw;
    } catch (const BodyError& error) {
      result.ok = false;
      result.error = error.what();
      break;
    } catch (const http_client::HttpError& error) {
      if (!refuses_entries(error)) {
        failed_request(result, error, api_key);
        break;
      }
      refusal = UploadResult::Rejection{commit, reason_text(error.what(), api_key)};
      key = std::to_string(error.status);
    } catch (const std::runtime_error& error) {
      failed_request(result, error, api_key);
      break;
    }
    if (!refusal) {
      Verdict verdict = read_verdict(reply, {commit}, {commit}, api_key);
      if (!verdict.rejected.empty() || verdict.unnamed) {
        refusal =
            verdict.rejected.empty() ? UploadResult::Rejection{commit, "no reason given"} : verdict.rejected.front();
        key = "answer";
      }
    }
    if (!refusal) {
      streak = 0;
      accepted.insert(commit);
      ++taken;
      const Value* inserted = reply.get("inserted");
      uploaded += inserted && inserted->is_number() ? agents::safe_int(*inserted) : 1;
      continue;
    }
    refused.insert(commit);
    key += " " + text::replace_all(refusal->reason, commit, "");
    if (streak == 0 || key != streak_key) {
      streak_key = key;
      streak = 0;
      streak_from = result.rejected.size();
    }
    ++streak;
    result.rejected.push_back(*refusal);
    if (streak < REFUSED_ALIKE_STOP) continue;
    // Refused alike, one after the other: the service refuses what it is
    // sent, whatever it is, and more requests would only be refused too.
    // Said once, for all, with the reason it gave.
    const std::string reason = result.rejected[streak_from].reason;
    result.rejected.erase(result.rejected.begin() + static_cast<std::ptrdiff_t>(streak_from), result.rejected.end());
    result.ok = false;
    result.error = "the cloud service refused the attestations, sent together and then " +
                   std::to_string(REFUSED_ALIKE_STOP) + " alone, all alike (" + reason + "); " +
                   std::to_string(order.size() - static_cast<std::size_t>(taken)) +
                   " stay unsent, and the next sync tries again";
    ended = true;
  }
  if (!ended && !result.error && singles.size() < order.size()) {
    // Within the bound only the newest went alone: the older ones go next time.
    result.ok = false;
    result.error = std::to_string(order.size() - singles.size()) +
                   " older attestation(s) were not tried alone this time; the next sync sends them";
  }
  for (const std::string& commit : refused) accepted.erase(commit);
  if (!result.rejected.empty()) result.ok = false;
  result.uploaded = uploaded;
  if (!accepted.empty() && !mark_synced(log_path, accepted, time)) result.marks_deferred = true;
}

}  // namespace

UploadResult upload_attestations(std::string_view api_key, std::string_view api_url, const stdfs::path& repo_root,
                                 const stdfs::path& attestations_dir, const Value& project_id) {
  UploadResult result;
  const UploadTime time;
  std::error_code ec;
  if (!groundwork::local_config_exists(repo_root) && !stdfs::is_regular_file(paths::legacy_dir(repo_root), ec)) {
    result.already_synced = true;
    return result;
  }
  if (groundwork::load_local_config(repo_root).empty() || !project_id.truthy()) {
    result.already_synced = true;
    return result;
  }
  const stdfs::path log_path = paths::log_jsonl(repo_root);
  if (!stdfs::exists(log_path, ec)) {
    result.already_synced = true;
    return result;
  }
  if (api_key.empty()) {
    result.ok = false;
    result.error = "No API key configured";
    return result;
  }

  try {
    fs::require_inside(repo_root, log_path, true);
    ledger_archive::require_folder_inside(repo_root, attestations_dir);
  } catch (const fs::LinkRefusedError& error) {
    result.ok = false;
    result.error = error.what();
    return result;
  }
  // Collecting, sending and marking run under the sync lock, so two syncs
  // never send the same lines.
  turnstile::Locked lock(paths::sync_lock(repo_root),
                         std::chrono::duration<double>(deadline::clamp(attestation_filing::SYNC_LOCK_TIMEOUT)).count());
  if (!lock.acquired()) {
    result.ok = false;
    result.error =
        "Could not take the sync lock (another murvel sync may still be running); the upload is left "
        "for the next sync";
    return result;
  }

  // Nothing the upload would send (the side file, checked against the log,
  // says so): the answer of a pass over the log without the pass.
  if (std::optional<LogTally> stored = upload_tally::stored_tally(log_path); stored && stored->sendable == 0) {
    result.skipped_invalid = stored->pending;
    result.skipped_long = stored->long_lines;
    result.already_synced = true;
    return result;
  }
  // Only the commits sent are kept: each entry goes into the request body as
  // it is read, and the body is sent from its file. The tests' transport
  // receives the entries themselves.
  const UploadTransport& transport = transport_override();
  // A commit whose ledger segment still waits to be moved beside its archive
  // goes later, with it: sent now, it would go without its ledger for good.
  const std::set<std::string> held = ledger_archive::unmoved_segment_commits(repo_root);
  std::int64_t held_back = 0;
  std::set<std::string> sent;
  std::vector<std::string> order;  // the commits in the order sent
  auto note = [&](const Value& entry) {
    order.push_back(entry.get("commit")->as_str());
    sent.insert(order.back());
  };
  List entries;
  fs::Fd body;
  std::int64_t body_size = 0;
  const stdfs::path dir = paths::platform_dir(repo_root);
  if (transport) {
    try {
      PassedOver passed = collect_unsent(
          log_path, attestations_dir,
          [&](Value& entry, const std::optional<stdfs::path>& segment) {
            note(entry);
            if (segment) attach_ledger(entry, *segment);
            entries.push_back(std::move(entry));
          },
          held);
      result.skipped_invalid = passed.invalid;
      result.skipped_long = passed.long_lines;
      held_back = passed.held;
    } catch (const BodyError& error) {
      result.ok = false;
      result.error = error.what();
      return result;
    }
  } else {
    // A nameless owner-only file in the platform directory: nothing is left
    // behind, whatever happens.
    try {
      body = fs::Fd(fs::open_scratch(dir));
      BodyWriter writer(body.get(), dir / "(upload body)");
      PassedOver passed = collect_unsent(
          log_path, attestations_dir,
          [&](Value& entry, const std::optional<stdfs::path>& segment) {
            note(entry);
            writer.add(entry, segment);
          },
          held);
      result.skipped_invalid = passed.invalid;
      result.skipped_long = passed.long_lines;
      held_back = passed.held;
      writer.finish();
      body_size = writer.size();
    } catch (const BodyError& error) {
      result.ok = false;
      result.error = error.what();
      return result;
    } catch (const std::exception& error) {
      result.ok = false;
      result.error = std::string("Could not write the upload's request body: ") + error.what();
      return result;
    }
  }
  if (held_back > 0) {
    result.ok = false;
    result.error = std::to_string(held_back) +
                   " attestation(s) held back until the ledger of their change is archived (its lock was busy); a "
                   "later sync sends them";
  }
  if (order.empty()) {
    result.already_synced = held_back == 0;
    return result;
  }

  std::optional<http_client::Headers> headers;
  if (std::optional<std::string> session_id = session_id_for_header(repo_root))
    headers = http_client::Headers{{"X-Agent-Session-Id", *session_id}};

  Dict reply;
  try {
    reply = transport ? transport(api_key, api_url, project_id, entries, headers)
                      : http_client::upload_attestations_from_file(api_key, api_url, project_id, body.get(), body_size,
                                                                   headers);
  } catch (const std::system_error&) {
    throw;
  } catch (const http_client::HttpError& error) {
    if (!refuses_entries(error)) {
      failed_request(result, error, api_key);
      return result;
    }
    // Refused for what it holds: one entry alone is that entry refused;
    // several go one at a time, so that the one refused holds back no other.
    if (order.size() == 1) {
      result.ok = false;
      result.rejected.push_back({order.front(), reason_text(error.what(), api_key)});
      return result;
    }
    entries.clear();
    one_at_a_time(
        result, order, [&](const EntrySink& each) { collect_unsent(log_path, attestations_dir, each, held); },
        [&](Value& entry, const std::optional<stdfs::path>& segment) {
          if (transport) {
            if (segment) attach_ledger(entry, *segment);
            List one;
            one.push_back(std::move(entry));
            return transport(api_key, api_url, project_id, one, headers);
          }
          if (::ftruncate(body.get(), 0) != 0 || ::lseek(body.get(), 0, SEEK_SET) < 0)
            throw BodyError(std::string("Could not write the upload's request body: ") + std::strerror(errno));
          BodyWriter writer(body.get(), dir / "(upload body)");
          writer.add(entry, segment);
          writer.finish();
          return http_client::upload_attestations_from_file(api_key, api_url, project_id, body.get(), writer.size(),
                                                            headers);
        },
        log_path, api_key, time);
    return result;
  } catch (const std::runtime_error& error) {
    failed_request(result, error, api_key);
    return result;
  }

  // Sent: marked are the entries the answer does not name as refused.
  Verdict verdict = read_verdict(reply, sent, order, api_key);
  const Value* inserted = reply.get("inserted");
  const auto refused = static_cast<std::int64_t>(verdict.rejected.size()) + verdict.unnamed;
  result.uploaded = inserted && inserted->is_number()
                        ? agents::safe_int(*inserted)
                        : std::max<std::int64_t>(0, static_cast<std::int64_t>(order.size()) - refused);
  for (const UploadResult::Rejection& r : verdict.rejected) sent.erase(r.commit);
  if (verdict.unnamed) unnamed_refusals(result, verdict.unnamed, sent);
  if (refused) result.ok = false;
  result.rejected = std::move(verdict.rejected);
  if (!sent.empty() && !mark_synced(log_path, sent, time)) result.marks_deferred = true;
  return result;
}

}  // namespace murvel::attestation_upload
