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
#include "murvel/core/process.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/attestation_fields.hpp"
#include "murvel/foundations/file_lock.hpp"
#include "murvel/foundations/git_files.hpp"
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
        offset_(static_cast<off_t>(start_at)) {}

  void run(const std::function<void()>& pace) {
    for (;;) {
      make_room();
      ssize_t n = ::pread(fd_, buffer_.data() + held_, buffer_.size() - held_, offset_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + log_path_.string());
      if (pace) pace();
      if (n == 0) {
        if (in_long_) {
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

 private:
  enum class LongStep { goes_on, line_ended, file_ended };

  // A full buffer grows for a line longer than it, until the line is too
  // long to be a record: then it is a long line, read a megabyte at a time.
  void make_room() {
    if (in_long_ || held_ != buffer_.size()) return;
    if (held_ >= fs::RECORD_LINE_MAX && long_lines_ != LongLines::keep) {
      if (long_lines_ == LongLines::refuse)
        throw std::system_error(EFBIG, std::generic_category(),
                                "a line of " + log_path_.string() + " is longer than any record");
      in_long_ = true;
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
        if (on_long_) on_long_({}, true);
        return LongStep::file_ended;
      }
      return LongStep::goes_on;
    }
    const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer_.data());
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

// Trimmed standard output of a git command that exited 0, else none (also
// when git cannot be started).
std::optional<std::string> git_output(const std::vector<std::string>& args, const std::optional<stdfs::path>& cwd) {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  process::Options options;
  if (cwd) options.cwd = cwd->string();
  options.stderr_mode = process::Stderr::Discard;
  try {
    process::Result result = process::run(argv, options);
    if (!result.ok()) return std::nullopt;
    return text::strip(text::decode_lossy(result.out));
  } catch (const process::StartError&) {
    return std::nullopt;
  } catch (const std::system_error&) {
    return std::nullopt;
  }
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
      git_output({"rev-parse", "--abbrev-ref", "HEAD"}, repo_root).value_or("unknown"));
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
