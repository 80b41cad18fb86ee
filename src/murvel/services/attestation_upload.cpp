#include "murvel/services/attestation_upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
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
#include "murvel/foundations/file_lock.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/services/attestation_filing.hpp"
#include "murvel/services/attestation_log.hpp"
#include "murvel/services/ledger_archive.hpp"
#include "murvel/services/sync_diagnostics.hpp"
#include "murvel/services/upload_tally.hpp"

namespace murvel::attestation_upload {

using detail::mark_synced;
using detail::UploadTime;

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

using attestation_log::is_blank_bytes;
using attestation_log::present;

namespace {

const log::Logger& logger() {
  static const log::Logger instance(LOGGER_NAME);
  return instance;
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

// The time allowed was spent before the body was built: when that is before
// the first request, the upload was not done, and nothing failed.
class TimeSpentError : public BodyError {
 public:
  using BodyError::BodyError;
};

// Inside a time budget (the syncs hooks run), neither the pass over the log
// nor the request body holds the hook past it: the upload is left for the
// next sync.
void require_time_left() {
  if (deadline::expired()) throw TimeSpentError("the time allowed for this sync is spent; it is left for the next one");
}

// Sets the entry's `attestation` from its archived copy at `copy`, unless it
// carries one or there is none; false when that copy is corrupt (told).
bool attach_archived(Dict& entry, const stdfs::path& copy) {
  std::error_code ec;
  if (entry.contains("attestation") || entry.contains("raw_attestation") || !stdfs::exists(copy, ec)) return true;
  try {
    std::vector<Value> docs = yaml::load_all(read_utf8(copy));
    Value first = docs.empty() || docs.front().is_none() ? Value(Dict{}) : jsonable(docs.front());
    entry.set("attestation", std::move(first));
    return true;
  } catch (const std::exception& error) {
    logger().warning("Corrupt attestation file " + copy.string() + ": " + error.what());
    return false;
  }
}

// The pass counted what the log holds unsent: kept for the next sync and
// session summary when the log did not change during the pass.
void keep_tally(const stdfs::path& log_path, const std::string& mark, const LogState& state) {
  try {
    file_lock::Locked span(log_path, 0);
    if (span.acquired() && fs::file_mark(log_path) == mark) store_state(log_path, mark, state);
  } catch (const std::exception& error) {
    logger().debug(std::string("Attestation log tally not kept: ") + error.what());
  }
}

// Within a budget, the pass over the log ends once the upload's share of it
// is spent (a damaged line of a gigabyte read for the first time), so that
// the context refresh still has its half; how far it came inside such a line
// is kept beside the log, and the next pass goes on from there.
void require_upload_time(const UploadTime* time) {
  require_time_left();
  if (std::optional<std::chrono::milliseconds> left = time ? time->left() : std::nullopt; left && left->count() <= 0)
    throw TimeSpentError(
        "the time this sync allows the upload went to reading the attestation log (the rest is the context "
        "refresh's); it is left for the next sync");
}

// Hands every unsent entry of the log to `on_entry`, one at a time, but those
// of the `held` commits; returns what it passed over. `time`: the upload's.
PassedOver collect_unsent(const stdfs::path& log_path, const stdfs::path& attestations_dir, const EntrySink& on_entry,
                          const std::set<std::string>& held, const UploadTime* time) {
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

    if (!attach_archived(entry, attestations_dir / paths::archived_attestation_name(commit))) {
      ++skipped_invalid;
      return;
    }
    std::error_code ec;
    std::optional<stdfs::path> segment = attestations_dir / paths::archived_ledger_name(commit);
    if (entry.contains("ledger") || !stdfs::exists(*segment, ec)) segment.reset();
    on_entry(parsed, segment);
  };
  scan_log_lines(
      fd, log_path, state.settled, on_line, [&](std::string_view, bool) { ++tally.long_lines; }, false, LongLines::skip,
      [time] { require_upload_time(time); });
  keep_tally(log_path, mark, state);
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
    sync_diagnostics::debug_with_error(logger(), "Agent detection for session header failed", error);
  }
  if (!session_id || session_id->empty()) {
    const char* env = std::getenv("AGENT_SESSION_ID");
    session_id = env ? std::optional<std::string>(env) : std::nullopt;
  }
  if (session_id && session_id->empty()) session_id.reset();
  return session_id;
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

// An entry sent alone, with the ledger segment it carries.
struct Single {
  Value entry;
  std::optional<stdfs::path> segment;
  std::size_t place = 0;  // among the unsent entries, oldest first
};

// How far the tries of entries alone have come through the unsent lines
// (the side file log.alone): `newest`, the newest entry when it last went
// first; `next`, the entry where the walk down the log goes on (none: from
// the newest again). Each names a commit.
struct AloneWalk {
  std::string newest;
  std::string next;
  bool operator==(const AloneWalk&) const = default;
};

AloneWalk read_walk(const stdfs::path& log_path) {
  constexpr std::size_t kMax = 1024;
  std::optional<std::string> text = fs::read_prefix(paths::log_tried_alone(log_path), kMax + 1);
  if (!text || text->size() > kMax) return {};
  try {
    Value v = json::parse(*text);
    auto commit = [&](std::string_view key) {
      const Value* named = v.is_dict() ? v.get(key) : nullptr;
      return named && named->is_str() && attestation_log::is_valid_commit_hash(named->as_str()) ? named->as_str()
                                                                                                : std::string();
    };
    const Value* format = v.is_dict() ? v.get("format") : nullptr;
    if (!format || *format != Value(1)) return {};
    return AloneWalk{commit("newest"), commit("next")};
  } catch (const std::exception&) {
    return {};  // damaged: the walk starts again from the newest
  }
}

// Keeps the walk for the next upload; false when it could not be kept (the
// next upload then starts from the newest again).
bool keep_walk(const stdfs::path& log_path, const AloneWalk& walk) {
  try {
    Dict d;
    d.set("format", Value(1));
    if (!walk.newest.empty()) d.set("newest", Value(walk.newest));
    if (!walk.next.empty()) d.set("next", Value(walk.next));
    fs::WriteOptions options;
    options.mode = 0600;
    options.make_parents = false;
    fs::write_atomic(paths::log_tried_alone(log_path), json::compact(Value(std::move(d))) + "\n", options);
    return true;
  } catch (const std::exception& error) {
    logger().debug(std::string("Where the entries alone stand not kept: ") + error.what());
    return false;
  }
}

// The places in `order` (the unsent commits, oldest first) of the entries to
// send alone this round, in the order they go: the newest first unless it
// went first before (it is the commit just made), then down the log from
// where the walk stands, MAX_SINGLE_UPLOADS in all. The walk goes on from
// the newest when the entry it stands at is sent meanwhile. `newest_apart`:
// the first pick is the newest, outside the walk (which starts lower down).
struct AlonePicks {
  std::vector<std::size_t> places;
  bool newest_apart = false;
};
AlonePicks alone_picks(const std::vector<std::string>& order, const AloneWalk& walk) {
  AlonePicks picks;
  const std::size_t n = order.size();
  if (n == 0) return picks;
  if (order.back() != walk.newest) picks.places.push_back(n - 1);
  std::size_t from = n;  // one past the walk's first
  if (!walk.next.empty())
    for (std::size_t i = n; i-- > 0;)
      if (order[i] == walk.next) {
        from = i + 1;
        break;
      }
  picks.newest_apart = !picks.places.empty() && from < n;
  for (std::size_t i = from; i-- > 0 && picks.places.size() < static_cast<std::size_t>(MAX_SINGLE_UPLOADS);)
    if (picks.places.empty() || picks.places.front() != i) picks.places.push_back(i);
  return picks;
}

// The entries at `picks` among the unsent ones (the log only grows meanwhile:
// appends land after them), in the order of `picks`; none, with the failure
// in `result`, when they could not be read.
std::optional<std::vector<Single>> picked_singles(UploadResult& result, const std::vector<std::string>& order,
                                                  const std::vector<std::size_t>& picks,
                                                  const std::function<void(const EntrySink&)>& collect) {
  std::map<std::size_t, Single> found;
  std::set<std::size_t> wanted(picks.begin(), picks.end());
  std::size_t at = 0;
  try {
    collect([&](Value& entry, const std::optional<stdfs::path>& segment) {
      const std::size_t i = at++;
      if (wanted.count(i) && i < order.size() && entry.get("commit")->as_str() == order[i])
        found.emplace(i, Single{std::move(entry), segment, i});
    });
  } catch (const BodyError& error) {
    result.ok = false;
    result.error = error.what();
    return std::nullopt;
  }
  std::vector<Single> singles;
  for (std::size_t i : picks)
    if (auto it = found.find(i); it != found.end()) singles.push_back(std::move(it->second));
  return singles;
}

// What the cloud service said to one entry sent alone: its answer, or its
// refusal with what makes refusals read alike (`key`: the status, or
// "answer", and the reason with the entry's own commit left out).
struct AloneAnswer {
  Dict reply;
  std::optional<UploadResult::Rejection> refusal;
  std::string key;
};

// Sends `single` alone within the upload's time; none, with why in
// `result`, when the round ends here (the time is spent, or a failure of
// another kind than a refusal).
std::optional<AloneAnswer> send_alone(UploadResult& result, Single& single,
                                      const std::function<Dict(Value&, const std::optional<stdfs::path>&)>& send_one,
                                      std::string_view api_key, const UploadTime& time) {
  const std::string commit = single.entry.get("commit")->as_str();
  std::optional<deadline::Scope> own_time;
  if (std::optional<std::chrono::milliseconds> left = time.left()) {
    if (left->count() <= 0) {
      result.ok = false;
      result.error =
          "the time this sync allows the upload is spent (the rest is the context refresh's); what is left goes "
          "on the next sync";
      return std::nullopt;
    }
    own_time.emplace(*left);
  }
  AloneAnswer answer;
  try {
    answer.reply = send_one(single.entry, single.segment);
  } catch (const std::system_error&) {
    throw;
  } catch (const BodyError& error) {
    result.ok = false;
    result.error = error.what();
    return std::nullopt;
  } catch (const http_client::HttpError& error) {
    if (!refuses_entries(error)) {
      failed_request(result, error, api_key);
      return std::nullopt;
    }
    answer.refusal = UploadResult::Rejection{commit, reason_text(error.what(), api_key)};
    answer.key = std::to_string(error.status);
  } catch (const std::runtime_error& error) {
    failed_request(result, error, api_key);
    return std::nullopt;
  }
  if (!answer.refusal) {
    Verdict verdict = read_verdict(answer.reply, {commit}, {commit}, api_key);
    if (!verdict.rejected.empty() || verdict.unnamed) {
      answer.refusal =
          verdict.rejected.empty() ? UploadResult::Rejection{commit, "no reason given"} : verdict.rejected.front();
      answer.key = "answer";
    }
  }
  if (answer.refusal) answer.key += " " + text::replace_all(answer.refusal->reason, commit, "");
  return answer;
}

// The refusals in a row that read alike, from `from` in `result.rejected`.
struct RefusedAlike {
  std::string key;
  int count = 0;
  std::size_t from = 0;

  // Adds a refusal; true once REFUSED_ALIKE_STOP in a row read alike: the
  // service refuses what it is sent, whatever it is, and more requests would
  // only be refused too. That is said once, for all, with the reason it gave
  // (`unsent`: the entries that stay unsent).
  bool add(UploadResult& result, const AloneAnswer& answer, std::size_t unsent) {
    if (count == 0 || answer.key != key) {
      key = answer.key;
      count = 0;
      from = result.rejected.size();
    }
    ++count;
    result.rejected.push_back(*answer.refusal);
    if (count < REFUSED_ALIKE_STOP) return false;
    const std::string reason = result.rejected[from].reason;
    result.rejected.erase(result.rejected.begin() + static_cast<std::ptrdiff_t>(from), result.rejected.end());
    result.ok = false;
    result.error = "the cloud service refused the attestations, sent together and then " +
                   std::to_string(REFUSED_ALIKE_STOP) + " alone, all alike (" + reason + "); " +
                   std::to_string(unsent) + " stay unsent, and the next sync tries again";
    return true;
  }
};

// Keeps where the walk down the log stands after a round from `walk` whose
// picks `picks` got an answer at the places `answered` (in `order`), and
// returns what the next sync does with what stays unsent, said as it will be.
std::string walk_on(const std::vector<std::string>& order, const AloneWalk& walk, const AlonePicks& picks,
                    const std::vector<std::size_t>& answered, const stdfs::path& log_path) {
  AloneWalk after = walk;
  std::optional<std::size_t> lowest;  // the lowest place the walk reached
  for (std::size_t place : answered) {
    if (place + 1 == order.size()) after.newest = order.back();
    if (!(picks.newest_apart && place + 1 == order.size())) lowest = lowest ? std::min(*lowest, place) : place;
  }
  if (lowest) after.next = *lowest == 0 ? std::string() : order[*lowest - 1];
  const bool kept = after == walk || keep_walk(log_path, after);
  std::size_t below = 0;  // the entries from where the walk stands down to the oldest
  for (std::size_t i = order.size(); !after.next.empty() && i-- > 0;)
    if (order[i] == after.next) {
      below = i + 1;
      break;
    }
  // Those below may have gone alone on an earlier round of the walk: they
  // are counted, never called untried.
  std::string next_round = "alone, up to " + std::to_string(MAX_SINGLE_UPLOADS);
  if (!kept) return next_round + " (where this round stopped could not be kept)";
  if (below == 0) return next_round + ", from the newest again";
  return next_round + ", going on down the log with the " + std::to_string(below) +
         " older one(s) below where this one stopped";
}

// After the cloud service refused a batch for what it holds: sends unsent
// entries (`order` their commits, in log order; `collect` hands them to its
// sink) one request each, the commit just made first, then on down the log
// from where the last round stopped (log.alone), so that every entry goes
// alone within a bounded number of syncs whatever the newer ones get; marks
// those it took and reports each it refused. The round ends after
// MAX_SINGLE_UPLOADS entries, once REFUSED_ALIKE_STOP in a row were refused
// alike (a service that refuses everything: told once, in `error`), when the
// upload's time is spent, or at the first failure of another kind. What was
// taken stays marked; the rest goes again on the next sync.
void one_at_a_time(UploadResult& result, const std::vector<std::string>& order,
                   const std::function<void(const EntrySink&)>& collect,
                   const std::function<Dict(Value&, const std::optional<stdfs::path>&)>& send_one,
                   const stdfs::path& log_path, std::string_view api_key, const UploadTime& time) {
  const AloneWalk walk = read_walk(log_path);
  const AlonePicks picks = alone_picks(order, walk);
  std::optional<std::vector<Single>> singles = picked_singles(result, order, picks.places, collect);
  if (!singles) return;
  std::set<std::string> accepted, refused;
  std::int64_t uploaded = 0, taken = 0;
  RefusedAlike alike;
  bool ended = false;
  std::vector<std::size_t> answered;  // the places that got an answer
  for (auto it = singles->begin(); it != singles->end() && !ended; ++it) {
    const std::string commit = it->entry.get("commit")->as_str();
    std::optional<AloneAnswer> answer = send_alone(result, *it, send_one, api_key, time);
    if (!answer) break;
    answered.push_back(it->place);
    if (!answer->refusal) {
      alike.count = 0;
      accepted.insert(commit);
      ++taken;
      const Value* inserted = answer->reply.get("inserted");
      uploaded += inserted && inserted->is_number() ? agents::safe_int(*inserted) : 1;
      continue;
    }
    refused.insert(commit);
    ended = alike.add(result, *answer, order.size() - static_cast<std::size_t>(taken));
  }
  const std::string next_round = walk_on(order, walk, picks, answered, log_path);
  if (ended) {
    *result.error += ", " + next_round;
  } else if (!result.error && answered.size() < order.size()) {
    result.ok = false;
    result.error = std::to_string(order.size() - answered.size()) +
                   " attestation(s) were not tried alone this time; the next sync tries them " + next_round;
  }
  for (const std::string& commit : refused) accepted.erase(commit);
  if (!result.rejected.empty()) result.ok = false;
  result.uploaded = uploaded;
  if (!accepted.empty() && !mark_synced(log_path, accepted, time)) result.marks_deferred = true;
}

}  // namespace

namespace {

// The answer of an upload with nothing to do, or to be refused before it
// starts: no linked project, no log, no key.
std::optional<UploadResult> nothing_to_upload(std::string_view api_key, const stdfs::path& repo_root,
                                              const Value& project_id, const stdfs::path& log_path) {
  UploadResult result;
  std::error_code ec;
  if (!repository::local_config_exists(repo_root) && !stdfs::is_regular_file(paths::legacy_dir(repo_root), ec)) {
    result.already_synced = true;
    return result;
  }
  if (repository::load_local_config(repo_root).empty() || !project_id.truthy()) {
    result.already_synced = true;
    return result;
  }
  if (!stdfs::exists(log_path, ec)) {
    result.already_synced = true;
    return result;
  }
  if (api_key.empty()) {
    result.ok = false;
    result.error = "No API key configured";
    return result;
  }
  return std::nullopt;
}

// One upload: where it reads and writes, and what it gathered to send. Only
// the commits sent are kept: each entry goes into the request body as it is
// read, and the body is sent from its file. The tests' transport receives the
// entries themselves.
struct Batch {
  std::string_view api_key;
  std::string_view api_url;
  const Value& project_id;
  stdfs::path log_path;
  stdfs::path attestations_dir;
  stdfs::path dir;  // the platform directory, where the body's scratch file lives
  const UploadTransport& transport;
  // A commit whose ledger segment still waits to be moved beside its archive
  // goes later, with it: sent now, it would go without its ledger for good.
  std::set<std::string> held;
  std::int64_t held_back = 0;
  std::set<std::string> sent;
  std::vector<std::string> order;  // the commits in the order sent
  List entries;
  fs::Fd body{};
  std::int64_t body_size = 0;
  std::optional<http_client::Headers> headers;
  const UploadTime* time = nullptr;  // the upload's

  void note(const Value& entry) {
    order.push_back(entry.get("commit")->as_str());
    sent.insert(order.back());
  }
};

// Gathers the unsent entries into the batch: its entries for the tests'
// transport, else its request body. False, with the failure in `result`,
// when they could not be gathered.
bool gather(UploadResult& result, Batch& batch) {
  auto passed_over = [&](const PassedOver& passed) {
    result.skipped_invalid = passed.invalid;
    result.skipped_long = passed.long_lines;
    batch.held_back = passed.held;
  };
  try {
    if (batch.transport) {
      passed_over(collect_unsent(
          batch.log_path, batch.attestations_dir,
          [&](Value& entry, const std::optional<stdfs::path>& segment) {
            batch.note(entry);
            if (segment) attach_ledger(entry, *segment);
            batch.entries.push_back(std::move(entry));
          },
          batch.held, batch.time));
      return true;
    }
    // A nameless owner-only file in the platform directory: nothing is left
    // behind, whatever happens.
    batch.body = fs::Fd(fs::open_scratch(batch.dir));
    BodyWriter writer(batch.body.get(), batch.dir / "(upload body)");
    passed_over(collect_unsent(
        batch.log_path, batch.attestations_dir,
        [&](Value& entry, const std::optional<stdfs::path>& segment) {
          batch.note(entry);
          writer.add(entry, segment);
        },
        batch.held, batch.time));
    writer.finish();
    batch.body_size = writer.size();
    return true;
  } catch (const BodyError& error) {
    // Before the first request: a time spent means the upload was not done.
    result.ok = false;
    result.not_started = dynamic_cast<const TimeSpentError*>(&error) != nullptr;
    result.error = error.what();
  } catch (const std::exception& error) {
    if (batch.transport) throw;
    result.ok = false;
    result.error = std::string("Could not write the upload's request body: ") + error.what();
  }
  return false;
}

// One request with `entry` alone.
Dict send_one(Batch& batch, Value& entry, const std::optional<stdfs::path>& segment) {
  if (batch.transport) {
    if (segment) attach_ledger(entry, *segment);
    List one;
    one.push_back(std::move(entry));
    return batch.transport(batch.api_key, batch.api_url, batch.project_id, one, batch.headers);
  }
  if (::ftruncate(batch.body.get(), 0) != 0 || ::lseek(batch.body.get(), 0, SEEK_SET) < 0)
    throw BodyError(std::string("Could not write the upload's request body: ") + std::strerror(errno));
  BodyWriter writer(batch.body.get(), batch.dir / "(upload body)");
  writer.add(entry, segment);
  writer.finish();
  return http_client::upload_attestations_from_file(batch.api_key, batch.api_url, batch.project_id, batch.body.get(),
                                                    writer.size(), batch.headers);
}

// The batch was refused for what it holds: one entry alone is that entry
// refused; several go one at a time, so that the one refused holds back no
// other.
void batch_refused(UploadResult& result, Batch& batch, const http_client::HttpError& error, const UploadTime& time) {
  if (batch.order.size() == 1) {
    result.ok = false;
    result.rejected.push_back({batch.order.front(), reason_text(error.what(), batch.api_key)});
    return;
  }
  batch.entries.clear();
  one_at_a_time(
      result, batch.order,
      [&](const EntrySink& each) {
        collect_unsent(batch.log_path, batch.attestations_dir, each, batch.held, batch.time);
      },
      [&](Value& entry, const std::optional<stdfs::path>& segment) { return send_one(batch, entry, segment); },
      batch.log_path, batch.api_key, time);
}

// Sent: marked are the entries the answer does not name as refused.
void settle_answer(UploadResult& result, Batch& batch, const Dict& reply, const UploadTime& time) {
  Verdict verdict = read_verdict(reply, batch.sent, batch.order, batch.api_key);
  const Value* inserted = reply.get("inserted");
  const auto refused = static_cast<std::int64_t>(verdict.rejected.size()) + verdict.unnamed;
  result.uploaded = inserted && inserted->is_number()
                        ? agents::safe_int(*inserted)
                        : std::max<std::int64_t>(0, static_cast<std::int64_t>(batch.order.size()) - refused);
  for (const UploadResult::Rejection& r : verdict.rejected) batch.sent.erase(r.commit);
  if (verdict.unnamed) unnamed_refusals(result, verdict.unnamed, batch.sent);
  if (refused) result.ok = false;
  result.rejected = std::move(verdict.rejected);
  if (!batch.sent.empty() && !mark_synced(batch.log_path, batch.sent, time)) result.marks_deferred = true;
}

// Sends the gathered batch and settles what the answer says.
void send_batch(UploadResult& result, Batch& batch, const UploadTime& time) {
  Dict reply;
  try {
    reply = batch.transport
                ? batch.transport(batch.api_key, batch.api_url, batch.project_id, batch.entries, batch.headers)
                : http_client::upload_attestations_from_file(batch.api_key, batch.api_url, batch.project_id,
                                                             batch.body.get(), batch.body_size, batch.headers);
  } catch (const std::system_error&) {
    throw;
  } catch (const http_client::HttpError& error) {
    if (!refuses_entries(error)) failed_request(result, error, batch.api_key);
    else batch_refused(result, batch, error, time);
    return;
  } catch (const std::runtime_error& error) {
    failed_request(result, error, batch.api_key);
    return;
  }
  settle_answer(result, batch, reply, time);
}

}  // namespace

UploadResult upload_attestations(std::string_view api_key, std::string_view api_url, const stdfs::path& repo_root,
                                 const stdfs::path& attestations_dir, const Value& project_id) {
  const UploadTime time;
  const stdfs::path log_path = paths::log_jsonl(repo_root);
  if (std::optional<UploadResult> done = nothing_to_upload(api_key, repo_root, project_id, log_path)) return *done;
  UploadResult result;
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
  file_lock::Locked lock(
      paths::sync_lock_target(repo_root),
      std::chrono::duration<double>(file_lock::wait_limit(attestation_filing::SYNC_LOCK_TIMEOUT)).count());
  if (!lock.acquired()) {
    result.ok = false;
    result.not_started = true;
    result.error = std::string(attestation_filing::SYNC_LOCK_BUSY) + "; the upload is left for the next sync";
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
  Batch batch{api_key,
              api_url,
              project_id,
              log_path,
              attestations_dir,
              paths::platform_dir(repo_root),
              transport_override(),
              ledger_archive::unmoved_segment_commits(repo_root)};
  batch.time = &time;
  if (!gather(result, batch)) return result;
  if (batch.held_back > 0) {
    result.ok = false;
    result.error = std::to_string(batch.held_back) +
                   " attestation(s) held back until the ledger of their change is archived (its lock was busy); a "
                   "later sync sends them";
  }
  if (batch.order.empty()) {
    result.already_synced = batch.held_back == 0;
    return result;
  }
  if (std::optional<std::string> session_id = session_id_for_header(repo_root))
    batch.headers = http_client::Headers{{"X-Agent-Session-Id", *session_id}};
  send_batch(result, batch, time);
  return result;
}

}  // namespace murvel::attestation_upload
