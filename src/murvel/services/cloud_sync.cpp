#include "murvel/services/cloud_sync.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <system_error>
#include <variant>

#include "murvel/agents/registry.hpp"
#include "murvel/core/cli_errors.hpp"
#include "murvel/core/clock.hpp"
#include "murvel/core/deadline.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/process.hpp"
#include "murvel/core/sha256.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/foundations/git_files.hpp"
#include "murvel/foundations/groundwork.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/soft_fail.hpp"
#include "murvel/foundations/turnstile.hpp"
#include "murvel/hooks/agent_briefing.hpp"
#include "murvel/services/attestation.hpp"
#include "murvel/services/ledger.hpp"
#include "murvel/services/loop.hpp"
#include "murvel/services/upload_tally.hpp"

namespace murvel::cloud_sync {

using upload_tally::LogState;
using upload_tally::LogTally;
using upload_tally::mark_shows;
using upload_tally::state_before_append;
using upload_tally::state_for_mark;
using upload_tally::store_state;
using upload_tally::TallyBefore;

namespace {
// Defined further down.
std::optional<Value> log_entry(std::string_view line, const json_lines::Fields& fields = {});
std::string log_line(const Dict& parsed, std::string_view commit, std::string_view branch);
std::string redact(std::string text, const std::vector<std::string>& secrets);
LogTally tally_line(std::string_view line);

const log::Logger& logger() {
  static const log::Logger instance(LOGGER_NAME);
  return instance;
}

// A debug record "<message>" followed by the error, like a logged traceback.
void debug_with_error(std::string_view message, const std::exception& error) {
  if (!logger().enabled(log::Level::Debug)) return;
  std::string record(message);
  record += "\n";
  record += detail::short_exc(error);
  record += ": ";
  record += error.what();
  logger().debug(record);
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

// The value with every date, datetime and bytes value turned into its text
// form, so that it has a JSON form.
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

// Whether `offset` is 0 or the byte before it in the file open on `fd` is a
// line break.
bool ends_a_line(int fd, std::int64_t offset) {
  if (offset == 0) return true;
  char c = 0;
  return ::pread(fd, &c, 1, static_cast<off_t>(offset - 1)) == 1 && c == '\n';
}

// Every component of `folder` stays inside `root`, a link among them leading
// within it; the placeholder name below the folder is never opened.
void require_folder_inside(const stdfs::path& root, const stdfs::path& folder) {
  fs::require_inside(root, folder / "_", false);
}

// A commit name that can be used as an archive file name.
void require_archive_name(std::string_view commit) {
  bool bad = commit.empty() || commit == "." || commit == "..";
  for (char c : commit)
    if (c == '/' || c == '\\' || c == '\0' || c == '\n' || c == '\r') bad = true;
  if (bad) throw paths::UnsafeSlugError("Invalid commit name for the attestation archive");
}

UploadTransport& transport_override() {
  static UploadTransport transport;
  return transport;
}

}  // namespace

// ---------------------------------------------------------------------------
// The log's tally and its side file

namespace {

// The tally of one log line (LF-split, without its LF).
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
  if (present(d, "synced") || present(d, "uploaded")) return t;
  t.pending = 1;
  const Value* commit = d.get("commit");
  if (commit && commit->is_str() && detail::is_valid_commit_hash(commit->as_str())) t.sendable = 1;
  return t;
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
                    LongLines long_lines = LongLines::skip, const std::function<void()>& pace = {}) {
  std::string buffer(64 * 1024, '\0');
  std::size_t held = 0;  // the unfinished line at the front of the buffer
  bool in_long = false;  // inside a long line: nothing is held
  auto offset = static_cast<off_t>(start_at);
  for (;;) {
    if (!in_long && held == buffer.size()) {
      if (held >= fs::RECORD_LINE_MAX && long_lines != LongLines::keep) {
        if (long_lines == LongLines::refuse)
          throw std::system_error(EFBIG, std::generic_category(),
                                  "a line of " + log_path.string() + " is longer than any record");
        in_long = true;
        if (pieces) on_long(std::string_view(buffer.data(), held), false);
        held = 0;
        // The rest of the line is read a megabyte at a time.
        buffer.resize(1 << 20);
        buffer.shrink_to_fit();
      } else {
        buffer.resize(buffer.size() * 2);  // a line longer than the buffer
      }
    }
    ssize_t n = ::pread(fd, buffer.data() + held, buffer.size() - held, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + log_path.string());
    if (pace) pace();
    if (n == 0) {
      if (in_long) {
        if (on_long) on_long({}, true);
      } else if (held) {
        on_line(std::string_view(buffer.data(), held));
      }
      return;
    }
    offset += n;
    std::size_t scan_from = held;  // the held bytes hold no LF
    if (in_long) {
      const auto size = static_cast<std::size_t>(n);
      const void* nl = std::memchr(buffer.data(), '\n', size);
      if (!nl) {
        if (pieces) {
          on_long(std::string_view(buffer.data(), size), false);
          continue;
        }
        // A hole in a sparse file reads as zeros, which hold no line break.
        const off_t data = ::lseek(fd, offset, SEEK_DATA);
        if (data > offset) offset = data;
        if (data < 0 && errno == ENXIO) {  // nothing but a hole up to the end
          if (on_long) on_long({}, true);
          return;
        }
        continue;
      }
      const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer.data());
      if (on_long) on_long(pieces ? std::string_view(buffer.data(), end) : std::string_view(), true);
      in_long = false;
      held = size - end - 1;
      std::memmove(buffer.data(), buffer.data() + end + 1, held);
      n = 0;  // what follows the long line is now the front of the buffer
      scan_from = 0;
    }
    const std::string_view view(buffer.data(), held + static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl = view.find('\n', scan_from); nl != std::string_view::npos; nl = view.find('\n', start)) {
      on_line(view.substr(start, nl - start));
      start = nl + 1;
    }
    held = view.size() - start;
    std::memmove(buffer.data(), buffer.data() + start, held);
  }
}

}  // namespace

LogTally detail::log_tally(const stdfs::path& log_path) {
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
    turnstile::Locked span(log_path, 0);
    if (span.acquired() && fs::file_mark(log_path) == mark) store_state(log_path, mark, LogState{t});
  } catch (const std::exception& error) {
    logger().debug(std::string("Attestation log tally not kept: ") + error.what());
  }
  return t;
}

// ---------------------------------------------------------------------------
// Pending attestation processing

namespace {

// Appends `text` to the log; `locked` says whether the caller holds the log's
// lock. The side file follows the append only under the lock, and only when it
// matched the log before and nothing else was written to the log meanwhile.
void append_to_log_locked(const stdfs::path& log_path, std::string_view text, bool locked = true) {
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

}  // namespace

void append_to_log(const stdfs::path& log_path, std::string_view text) {
  if (text.empty()) return;
  turnstile::Locked lock(log_path);
  append_to_log_locked(log_path, text, lock.acquired());
}

bool detail::is_valid_commit_hash(std::string_view value) {
  if (value.size() != 40 && value.size() != 64) return false;
  for (char c : value)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Dict detail::parse_attestation_yaml(std::string_view content) {
  std::string body = groundwork::strip_yaml_delimiters(content);
  Value doc;
  try {
    doc = yaml::load(body);
  } catch (const yaml::Error&) {
    return Dict{};
  }
  if (!doc.is_dict()) return Dict{};
  return std::move(doc.as_dict());
}

std::optional<std::string> detail::find_commit_by_diff_hash(std::string_view diff_hash, int max_commits,
                                                            const std::optional<stdfs::path>& cwd,
                                                            std::optional<std::int64_t> not_before,
                                                            const std::function<bool(const std::string&)>& excluded) {
  if (diff_hash.empty()) return std::nullopt;
  process::Options options;
  if (cwd) options.cwd = cwd->string();
  options.stderr_mode = process::Stderr::Discard;
  // The commit's diff as the staged diff was hashed: the same pinned options.
  groundwork::pin_diff_environment(options);

  // "<commit> <commit time>": whether the commit counts, and its name.
  auto made_in_time = [&](std::string_view line) -> std::optional<std::string> {
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos || !detail::is_valid_commit_hash(line.substr(0, space))) return std::nullopt;
    if (not_before) {
      std::optional<std::int64_t> at = text::parse_int(line.substr(space + 1));
      if (!at || *at < *not_before) return std::nullopt;
    }
    std::string commit(line.substr(0, space));
    if (excluded && excluded(commit)) return std::nullopt;
    return commit;
  };

  // Nearly always the commit is HEAD. With a format, `git diff-tree` prints
  // the commit's name and time on a line of its own before the very diff
  // that the listing below would compute for it, so one git run answers; a
  // commit whose diff is empty (a root commit, a merge) prints nothing more
  // and takes the long way.
  std::optional<std::string> tried;
  if (max_commits > 0) {
    try {
      process::Result head = process::run(
          groundwork::plain_git_diff_command("diff-tree", {"-p", "--pretty=format:%H %ct", "HEAD"}), options);
      std::string_view out(head.out);
      std::size_t nl = out.find('\n');
      if (head.ok() && nl != std::string_view::npos && !is_blank_bytes(out.substr(nl + 1))) {
        if (std::optional<std::string> commit = made_in_time(out.substr(0, nl))) {
          if (groundwork::staged_diff_digest(out.substr(nl + 1)) == diff_hash) return commit;
          tried = std::move(commit);
        }
      }
    } catch (const process::StartError&) {
      return std::nullopt;
    }
  }

  std::string listing;
  try {
    process::Result log = process::run(
        {"git", "--no-replace-objects", "log", "--format=%H %ct", "-" + std::to_string(max_commits)}, options);
    if (!log.ok()) return std::nullopt;
    listing = text::decode_lossy(log.out);
  } catch (const process::StartError&) {
    return std::nullopt;
  }

  for (const std::string& line : text::splitlines(text::strip(listing))) {
    std::optional<std::string> named = made_in_time(line);
    if (!named || named == tried) continue;
    const std::string& commit = *named;
    std::string diff;
    try {
      process::Result tree =
          process::run(groundwork::plain_git_diff_command("diff-tree", {"-p", "--no-commit-id", commit}), options);
      if (!tree.ok()) continue;
      diff = std::move(tree.out);
      if (is_blank_bytes(diff)) {
        // A root commit: diff-tree prints nothing, so diff against the empty tree.
        process::Result root = process::run(groundwork::plain_git_diff({GIT_EMPTY_TREE_SHA, commit}), options);
        if (!root.ok()) continue;
        diff = std::move(root.out);
      }
    } catch (const process::StartError&) {
      continue;
    }
    if (groundwork::staged_diff_digest(diff) == diff_hash) return commit;
  }
  return std::nullopt;
}

std::optional<std::string> detail::branch_from_files(const stdfs::path& repo_root) {
  // Another git directory than <root>/.git, a linked worktree or another ref
  // storage: git knows.
  std::optional<stdfs::path> plain = git_files::plain_git_dir(repo_root);
  if (!plain) return std::nullopt;
  const stdfs::path& git_dir = *plain;
  std::error_code ec;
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
    if (stdfs::exists(stdfs::symlink_status(git_dir / other, ec))) return std::nullopt;
  if (std::optional<std::string> packed = fs::try_read(git_dir / "packed-refs")) {
    for (const std::string& line : split_lf(*packed)) {
      std::size_t space = line.find(' ');
      if (space == std::string::npos) continue;
      std::string_view ref = std::string_view(line).substr(space + 1);
      for (const std::string& other : others)
        if (ref == other) return std::nullopt;
    }
  } else if (stdfs::exists(stdfs::symlink_status(git_dir / "packed-refs", ec))) {
    return std::nullopt;  // there, but unreadable
  }
  return name;
}

namespace {

// Re-derives the `process` section from the change's live ledger; any error
// leaves the section as it was.
void rederive_process_section(Dict& parsed, const stdfs::path& repo_root, const stdfs::path& records,
                              const std::optional<std::string>& matched_commit) {
  try {
    attestation::ProcessSection derived = attestation::filing_process_section(Value(parsed), repo_root);
    if (!derived.slug) return;
    Value section = std::move(derived.section);
    if (!section.is_none()) {
      std::optional<Value> had;
      if (const Value* old = parsed.get("process")) had = *old;
      parsed.set("process", std::move(section));
      // Every attestation murvel writes is one it can read back, commit and
      // send: a section that would make it too large is not taken.
      if (yaml::dump_ordered(Value(parsed)).size() > ledger::ATTESTATION_WRITE_MAX) {
        if (had) parsed.set("process", std::move(*had));
        else parsed.erase("process");
        logger().warning("Process section not derived again: with it the attestation would be larger than " +
                         std::to_string(ledger::ATTESTATION_WRITE_MAX >> 20) +
                         " MB; the attestation keeps the section it had");
      }
      return;
    }
    std::error_code ec;
    if (!stdfs::exists(paths::archived_ledger(records, matched_commit.value_or("HEAD")), ec)) parsed.erase("process");
  } catch (const ledger::OutOfTime& error) {
    // A ledger too large to read within the hook's budget: as with any
    // failed derivation, the attestation keeps the section it had; the
    // ledger itself is archived and uploaded whole.
    logger().warning(std::string("Process section not derived again: ") + error.what() +
                     "; the attestation keeps the section it had");
  } catch (const ledger::SectionTooLarge& error) {
    // The same for a section that would not fit in an attestation.
    logger().warning(std::string("Process section not derived again: ") + error.what() +
                     "; the attestation keeps the section it had");
  } catch (const std::exception& error) {
    debug_with_error("Process section derivation skipped (best-effort)", error);
  }
}

void require_utf8(std::string_view content, const stdfs::path& path) {
  if (!text::valid_utf8(content)) throw std::runtime_error("'" + path.string() + "' is not valid UTF-8 text");
}

std::string read_utf8(const stdfs::path& path) {
  std::string content = fs::read(path, fs::CONFIG_MAX);
  require_utf8(content, path);
  return content;
}

}  // namespace

// Defined only in the crash-test build of the binary: the murvel that is
// installed never reads the variable.
extern "C" bool murvel_crash_points_armed() __attribute__((weak));

void detail::crash_point(std::string_view step) {
  if (!murvel_crash_points_armed || !murvel_crash_points_armed()) return;
  const char* wanted = std::getenv("MURVEL_TEST_CRASH_AFTER");
  if (wanted && step == wanted) ::kill(::getpid(), SIGKILL);
}

namespace {

// A pending attestation taken in hand: everything needed to finish it, so a
// sync that stops halfway is completed by the next one, exactly once.
struct Journal {
  std::string source_digest;  // SHA-256 of the pending file's bytes; "" when there was none
  std::string commit;         // the archive name
  std::optional<std::string> matched_commit;
  std::string archive_text;  // the archive copy
  std::string line;          // the log line, without its newline
  // Log lines equal to `line` before it was appended: the line is appended
  // while the log holds no more than this. Counted only by older versions;
  // a journal with `log_at` leaves it 0.
  std::int64_t prior_lines = 0;
  // Where the log ended when the journal was made, its mark (fs::file_mark),
  // or "none" when there was no log: the line, if already written, lies past
  // that point for as long as the log is the same file and still holds the
  // same bytes before it.
  std::optional<std::string> log_at;
  // The gate's copy the attestation was taken from, removed once it is filed.
  std::optional<std::string> gate_copy;
  // The linked worktree whose pending file, gate's copy and change the
  // journal took in hand, when its records are filed in the main checkout;
  // none for the records' own checkout.
  std::optional<std::string> checkout;
};

Value journal_value(const Journal& j) {
  Dict d;
  d.set("source_digest", Value(j.source_digest));
  d.set("commit", Value(j.commit));
  d.set("matched_commit", j.matched_commit ? Value(*j.matched_commit) : Value());
  d.set("archive", Value(j.archive_text));
  d.set("line", Value(j.line));
  d.set("prior_lines", Value(static_cast<long long>(j.prior_lines)));
  if (j.log_at) d.set("log_at", Value(*j.log_at));
  if (j.gate_copy) d.set("gate_copy", Value(*j.gate_copy));
  if (j.checkout) d.set("checkout", Value(*j.checkout));
  return Value(std::move(d));
}

std::optional<Journal> journal_from(const Value& v) {
  if (!v.is_dict()) return std::nullopt;
  auto text = [&](const char* key) -> const std::string* {
    const Value* x = v.get(key);
    return x && x->is_str() ? &x->as_str() : nullptr;
  };
  const Value* prior = v.get("prior_lines");
  if (!text("source_digest") || !text("commit") || !text("archive") || !text("line") || !prior || !prior->is_int())
    return std::nullopt;
  Journal j;
  j.source_digest = *text("source_digest");
  j.commit = *text("commit");
  if (const std::string* matched = text("matched_commit")) j.matched_commit = *matched;
  j.archive_text = *text("archive");
  j.line = *text("line");
  j.prior_lines = agents::safe_int(*prior);
  if (const std::string* at = text("log_at")) j.log_at = *at;
  if (const std::string* copy = text("gate_copy")) j.gate_copy = *copy;
  if (const std::string* checkout = text("checkout")) j.checkout = *checkout;
  return j;
}

// A log line as a mapping without its sent flags, for comparing lines.
std::optional<Value> line_identity(std::string_view line) {
  std::optional<Value> v = log_entry(line);
  if (!v) return std::nullopt;
  v->as_dict().erase("synced");
  v->as_dict().erase("uploaded");
  return v;
}

// Lines of the log equal to `line`, whatever their sent flags (an upload's
// rewrite may have marked it meanwhile). Only lines naming the commit are
// parsed.
std::int64_t count_equal_lines(const stdfs::path& log_path, const std::string& line, const std::string& commit) {
  std::optional<Value> wanted = line_identity(line);
  if (!wanted) return 0;
  std::int64_t n = 0;
  try {
    // Streamed: the commit road never holds the log in memory.
    for_each_log_line(log_path, [&](std::string_view candidate) {
      if (candidate.find(commit) == std::string_view::npos) return;
      std::optional<Value> got = line_identity(std::string(candidate));
      if (got && *got == *wanted) ++n;
    });
  } catch (const std::exception&) {
    // An unreadable log holds no equal line.
  }
  return n;
}

// Where the log ends now (see Journal::log_at); none when the log cannot be
// read as a regular file.
std::optional<std::string> log_end(const stdfs::path& log_path) {
  struct stat st {};
  if (::lstat(log_path.c_str(), &st) != 0 && errno == ENOENT) return "none";
  try {
    return fs::file_mark(log_path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Where the journal's line would start in the log, when the log is still the
// file whose end the journal recorded: same device and inode, no shorter, and
// the same last bytes before that point. None otherwise.
std::optional<std::int64_t> log_point(const std::string& log_at, int fd, const stdfs::path& log_path) {
  if (log_at == "none") return 0;  // every line of the log came after
  const std::vector<std::string> at = text::split(log_at, ":");
  if (at.size() != 5) return std::nullopt;
  std::optional<std::int64_t> size = text::parse_int(at[2]);
  struct stat st {};
  if (!size || *size < 0 || ::fstat(fd, &st) != 0 || std::to_string(st.st_dev) != at[0] ||
      std::to_string(st.st_ino) != at[1] || st.st_size < *size)
    return std::nullopt;
  std::string tail(static_cast<std::size_t>(std::min<std::int64_t>(*size, 512)), '\0');
  std::size_t got = 0;
  while (got < tail.size()) {
    ssize_t n =
        ::pread(fd, tail.data() + got, tail.size() - got,
                static_cast<off_t>(*size - static_cast<std::int64_t>(tail.size()) + static_cast<std::int64_t>(got)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  if (sha256::hex(tail) != at[4]) return std::nullopt;
  return *size;
}

// Whether the log holds `line` (flags aside): past the point the journal
// recorded while the log is still that file; else (the log was replaced
// since, as an upload's rewrite does, or the journal predates the point) the
// whole log, against the count of equal lines the journal knew.
bool line_logged(const Journal& j, const stdfs::path& log_path) {
  std::int64_t from = -1;
  int fd = fs::open_regular(log_path);
  fs::Fd closer(fd);
  if (fd >= 0 && j.log_at) from = log_point(*j.log_at, fd, log_path).value_or(-1);
  if (fd < 0 && j.log_at) return false;  // no log: the line is not there
  if (from < 0) return count_equal_lines(log_path, j.line, j.commit) > j.prior_lines;
  std::optional<Value> wanted = line_identity(j.line);
  if (!wanted) return false;
  bool found = false;
  try {
    for_each_log_line(fd, log_path, from, [&](std::string_view candidate) {
      if (found || candidate.find(j.commit) == std::string_view::npos) return;
      std::optional<Value> got = line_identity(std::string(candidate));
      found = got && *got == *wanted;
    });
  } catch (const std::exception&) {
    // An unreadable log holds no equal line.
  }
  return found;
}

// Names the archive entry and builds what the archive and the log receive.
Journal prepare_journal(const stdfs::path& murvellog_path, const Dict& parsed,
                        const std::optional<std::string>& commit_override,
                        const std::optional<stdfs::path>& repo_root) {
  Journal j;
  std::string branch = "unknown";
  if (commit_override && !commit_override->empty()) {
    j.commit = *commit_override;
    j.matched_commit = *commit_override;
    std::optional<std::string> named = repo_root ? detail::branch_from_files(*repo_root) : std::nullopt;
    branch = named ? *named : git_output({"rev-parse", "--abbrev-ref", "HEAD"}, repo_root).value_or("unknown");
  } else {
    // HEAD and the branch from one git run (it fails for both or neither).
    std::optional<std::string> both = git_output({"rev-parse", "HEAD", "--abbrev-ref", "HEAD"}, repo_root);
    std::vector<std::string> lines = split_lf(both.value_or(""));
    j.commit = lines.size() == 2 && detail::is_valid_commit_hash(lines[0]) ? lines[0] : "unknown";
    if (lines.size() == 2) branch = lines[1];
  }
  require_archive_name(j.commit);
  j.archive_text = yaml::dump_ordered(Value(parsed));
  j.line = log_line(parsed, j.commit, branch);
  j.log_at = log_end(murvellog_path);
  return j;
}

// The log line of an attestation whose archive copy is written could not be
// appended: the attestation is archived, and the journal's next pass writes
// the line.
class LogLineNotWritten : public std::system_error {
 public:
  LogLineNotWritten(const std::system_error& cause, std::string archive)
      : std::system_error(cause.code()), what_(cause.what()), archive_(std::move(archive)) {}
  const char* what() const noexcept override { return what_.c_str(); }
  const std::string& archive() const { return archive_; }

 private:
  std::string what_;
  std::string archive_;
};

// Writes the archive copy, archives the change's ledger segment (that of
// `checkout`, when given) and appends the log line unless it is already
// there. Every step may run again after an interruption. `records`: the
// checkout the archive must stay inside.
void finish_journal(const Journal& j, const Dict& parsed, const stdfs::path& murvellog_path,
                    const stdfs::path& attestations_dir, const std::optional<stdfs::path>& checkout,
                    const std::optional<stdfs::path>& records) {
  require_archive_name(j.commit);
  const stdfs::path archived = attestations_dir / paths::archived_attestation_name(j.commit);
  if (records) fs::require_inside(*records, archived, /*refuse_final_link=*/true);
  fs::create_directories(attestations_dir);
  // An archive is never replaced: one that holds this very text is this
  // journal's own, written before an interruption.
  std::error_code ec;
  if (stdfs::exists(stdfs::symlink_status(archived, ec))) {
    std::optional<std::string> held = fs::read_regular(archived, fs::CONFIG_MAX);
    if (!held || *held != j.archive_text)
      throw fs::RefusedError("commit " + j.commit.substr(0, 12) + " already has an archived attestation (" +
                                 archived.filename().string() + "), which is never replaced",
                             std::errc::file_exists);
  } else {
    // Each archive file is written once, so a temporary a killed sync left
    // for another commit's is never met by a later write of its own file.
    if (std::size_t swept = fs::remove_stale_temporaries_in(attestations_dir))
      logger().warning("Removed " + std::to_string(swept) + " unfinished file" + (swept == 1 ? "" : "s") + " in " +
                       (records ? attestations_dir.lexically_relative(*records) : attestations_dir).string() +
                       " that an interrupted sync left behind");
    fs::write_atomic(archived, j.archive_text);
  }
  detail::crash_point("archive-copy");

  if (checkout) detail::archive_ledger_segment(*checkout, attestations_dir, parsed, j.commit);
  detail::crash_point("ledger-segment");

  try {
    turnstile::Locked lock(murvellog_path);
    // An append while an upload rewrites the log would be lost with the old
    // file: without the lock the journal stays, for the next pass to finish.
    if (!lock.acquired())
      throw std::system_error(EBUSY, std::generic_category(),
                              "the attestation log is busy (" + murvellog_path.string() + ")");
    if (!line_logged(j, murvellog_path)) append_to_log_locked(murvellog_path, j.line + "\n");
  } catch (const std::system_error& error) {
    throw LogLineNotWritten(error, (records ? archived.lexically_relative(*records) : archived).string());
  }
  detail::crash_point("log-line");
}

// True when the file at `path` holds exactly the bytes of `digest`.
bool has_digest(const stdfs::path& path, const std::string& digest) {
  std::optional<std::string> bytes = fs::try_read(path, fs::CONFIG_MAX);
  return bytes && sha256::hex(*bytes) == digest;
}

// Finishes a journal and clears it: the pending file goes only when it is
// still the one the journal was made from (an agent may have written the next
// attestation meanwhile). `checkout`: whose pending file, gate's copy and
// change the journal took in hand (none when that worktree is gone);
// `records`: the checkout that keeps the records.
void complete_journal(const std::optional<stdfs::path>& checkout, const stdfs::path& records, const Journal& j,
                      const Dict& parsed) {
  finish_journal(j, parsed, paths::log_jsonl(records), paths::attestations_dir(records), checkout, records);
  if (!checkout) {
    fs::remove(paths::attestation_journal(records));
    return;
  }
  const stdfs::path& repo_root = *checkout;
  const stdfs::path pending = paths::commit_attestation(repo_root);
  if (!j.source_digest.empty() && has_digest(pending, j.source_digest)) {
    std::error_code ec;
    fs::remove(pending, ec);
  }
  detail::crash_point("pending-removed");
  if (j.gate_copy) {
    // Only a file of the gate's copy folder, whatever the journal says, and
    // its note.
    const stdfs::path copy(*j.gate_copy);
    std::optional<stdfs::path> git_dir = git_files::gate_git_dir(repo_root);
    if (git_dir && copy.parent_path() == paths::attested_copies_dir(*git_dir) && copy.extension() == ".yaml" &&
        fs::is_regular_file_nofollow(copy)) {
      std::error_code ec;
      fs::remove(copy.string() + ".note", ec);
      fs::remove(copy, ec);
    }
  }
  fs::remove(paths::attestation_journal(records));
}

// Moves an unusable pending attestation out of the way under a name that says
// so; returns the new path.
// Renames an unusable file beside itself as `<stem>.unreadable-<time><ext>`,
// so nothing is lost and the next run does not trip over it again.
stdfs::path set_aside(const stdfs::path& pending, std::string_view stem = ".commit-attestation",
                      std::string_view ext = ".yaml") {
  const std::string stamp = clock::utc_format(static_cast<std::time_t>(clock::now()), "%Y%m%dT%H%M%SZ");
  stdfs::path target;
  for (int n = 0;; ++n) {
    std::string name =
        std::string(stem) + ".unreadable-" + stamp + (n ? "-" + std::to_string(n) : "") + std::string(ext);
    target = pending.parent_path() / name;
    std::error_code ec;
    if (!stdfs::exists(stdfs::symlink_status(target, ec))) break;
  }
  fs::rename(pending, target);
  return target;
}

AttestationResult archive_failed(AttestationResult result, const std::exception& error) {
  result.found = true;
  if (const auto* unlogged = dynamic_cast<const LogLineNotWritten*>(&error)) {
    // The archive copy is there: only its log line is missing.
    result.error = "archived as " + unlogged->archive() + ", but its line in the attestation log could not be " +
                   "written (" + error.what() + "); the next murvel sync writes it";
    logger().warning("Attestation " + *result.error);
    result.matched_commit.reset();
    return result;
  }
  logger().warning(std::string("Could not archive attestation: ") + error.what());
  result.error = error.what();
  result.matched_commit.reset();
  return result;
}

std::string shown(const stdfs::path& repo_root, const stdfs::path& path) {
  const stdfs::path rel = path.lexically_relative(repo_root);
  // A record kept in the main checkout is named in full.
  if (rel.empty() || *rel.begin() == "..") return path.string();
  return rel.string();
}

// Whether the log records `commit` as made with SKIP_ATTESTATION=1.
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

}  // namespace

bool log_skipped_commit(const stdfs::path& repo_root, const std::string& commit, std::string* why) {
  std::string branch = detail::branch_from_files(repo_root).value_or(
      git_output({"rev-parse", "--abbrev-ref", "HEAD"}, repo_root).value_or("unknown"));
  Dict line;
  line.set("event", Value("attestation_skipped"));
  line.set("commit", Value(commit));
  line.set("branch", Value(branch));
  line.set("timestamp", Value(clock::utc_iso_now()));
  line.set("synced", Value(false));
  try {
    const stdfs::path records = groundwork::records_root(repo_root);
    const stdfs::path log = paths::log_jsonl(records);
    // Never through a symbolic link: it could name any file of the user's.
    fs::require_inside(records, log, /*refuse_final_link=*/true);
    fs::create_directories(log.parent_path());
    turnstile::Locked lock(log);
    if (lock.acquired() && logged_as_skipped(log, commit)) return true;
    append_to_log_locked(log, json::compact(Value(std::move(line))) + "\n", lock.acquired());
    return true;
  } catch (const std::exception& e) {
    logger().debug(std::string("Skipped commit not logged: ") + e.what());
    if (why) *why = e.what();
    return false;
  }
}

namespace {

// The skip marker is read whole up to this bound; a marker holds one short
// line per attempt still under way.
constexpr std::size_t kSkipMarkerMax = 1 << 20;

// Whether `commit` is filed under an attestation: a commit made with
// SKIP_ATTESTATION=1 never is, so no skip line may name it.
bool has_archive(const stdfs::path& repo_root, const std::string& commit) {
  std::error_code ec;
  return stdfs::exists(
      stdfs::symlink_status(paths::archived_attestation(groundwork::records_root(repo_root), commit), ec));
}

// Whether a gate let an attestation through on the HEAD `attempt` was made
// on (a copy waits), or `commit` has its archive already: the commit made
// there may be the gate's.
bool gate_claims(const stdfs::path& repo_root, const git_files::SkipAttempt& attempt, const std::string& commit) {
  return has_archive(repo_root, commit) || git_files::gate_copy_waiting(repo_root, attempt.head);
}

std::optional<std::string> current_head(const stdfs::path& repo_root) {
  if (std::optional<std::string> head = git_files::head_commit(repo_root)) return head;
  std::optional<git_files::HeadShape> shape = git_files::head_shape(repo_root);
  return shape ? std::optional<std::string>(shape->commit) : std::nullopt;
}

}  // namespace

SkipSettled settle_skip_marker(const stdfs::path& repo_root, bool post_commit) {
  SkipSettled out;
  const stdfs::path marker = paths::skip_marker(repo_root);
  std::error_code ec;
  if (!stdfs::exists(stdfs::symlink_status(marker, ec))) return out;
  turnstile::Locked lock(paths::skip_marker_lock(repo_root));
  std::optional<std::string> content;
  try {
    content = fs::is_regular_file_nofollow(marker) ? fs::read_prefix(marker, kSkipMarkerMax) : std::nullopt;
  } catch (const std::exception&) {
    content.reset();
  }
  if (!content) {
    // Not murvel's (a link, a FIFO, an empty folder ...), or gone meanwhile.
    if (lock.acquired()) fs::remove(marker, ec);
    return out;
  }
  const std::optional<std::string> head = current_head(repo_root);
  if (content->empty()) {
    // The oldest hooks' empty marker names the commit HEAD names; a gate
    // run for a new commit supersedes it.
    if (post_commit && head) {
      std::string why;
      if (!log_skipped_commit(repo_root, *head, &why)) {
        out.unrecorded = why;
        return out;
      }
      out.skipped = head;
    }
    if (lock.acquired()) fs::remove(marker, ec);
    return out;
  }

  const std::optional<std::string> own = git_files::committing_git();
  std::vector<git_files::SkipAttempt> kept;
  std::optional<git_files::SkipAttempt> noted;  // this process's, with the commit it could not log
  for (const git_files::SkipAttempt& attempt : git_files::skip_attempts(*content)) {
    if (!attempt.commit.empty()) {
      // The marker is input like any other file: a line naming a commit
      // filed under its attestation speaks for no skip.
      if (!has_archive(repo_root, attempt.commit) && !log_skipped_commit(repo_root, attempt.commit))
        kept.push_back(attempt);
      continue;
    }
    if (own && attempt.owner == *own) {
      // This git process made a commit on the attempt's HEAD (the index may
      // have changed after the hook: whatever tree it holds).
      std::optional<std::string> commit =
          post_commit ? git_files::skip_attempt_commit(repo_root, attempt, DEFAULT_MAX_COMMITS, /*any_tree=*/true)
                      : std::nullopt;
      std::string why;
      if (!commit) {
        kept.push_back(attempt);
      } else if (log_skipped_commit(repo_root, *commit, &why)) {
        out.skipped = commit;
      } else {
        out.skipped = commit;
        out.unrecorded = why;
        noted = attempt;
        noted->commit = *commit;
        kept.push_back(*noted);
      }
      continue;
    }
    const git_files::GitProcess state =
        attempt.owner.empty() ? git_files::GitProcess::Unknown : git_files::git_process_state(attempt.owner);
    if (state == git_files::GitProcess::Running) {
      kept.push_back(attempt);
      continue;
    }
    std::optional<std::string> commit = git_files::skip_attempt_commit(repo_root, attempt, DEFAULT_MAX_COMMITS);
    if (state == git_files::GitProcess::Ended) {
      if (commit && !gate_claims(repo_root, attempt, *commit) && !log_skipped_commit(repo_root, *commit))
        kept.push_back(attempt);
      continue;
    }
    if (commit && has_archive(repo_root, *commit)) continue;
    if (commit) {
      if (!log_skipped_commit(repo_root, *commit)) kept.push_back(attempt);
      else if (post_commit && !out.skipped && commit == head) out.skipped = commit;
      continue;
    }
    const bool moved_on = head && *head != attempt.head;
    if (!moved_on && post_commit) kept.push_back(attempt);
  }
  try {
    if (!lock.acquired()) {
      // Lines are only added then, each whole: the noted commit still
      // reaches a later step.
      if (noted) {
        git_files::SkipAttempt before = *noted;
        before.commit.clear();
        fs::append(marker,
                   (content->back() != '\n' ? "\n" : "") + ("done " + before.line() + "\n") + noted->line() + "\n");
      }
      return out;
    }
    if (kept.empty()) fs::remove(marker);
    else if (std::string text = git_files::skip_marker_text(kept); text != *content) fs::write_atomic(marker, text);
  } catch (const std::exception& e) {
    logger().debug(std::string("Skip marker not settled: ") + e.what());
  }
  return out;
}

bool attestation_waiting(const stdfs::path& repo_root) {
  std::error_code ec;
  return stdfs::exists(stdfs::symlink_status(paths::commit_attestation(repo_root), ec)) ||
         git_files::attested_copies_waiting(repo_root);
}

namespace {

// The places one filing run works with: the pending file in the checkout,
// the journal, the log and the archive where its records are kept
// (groundwork::records_root).
struct Filing {
  stdfs::path repo_root;
  stdfs::path pending;
  stdfs::path journal_path;
  stdfs::path log_path;
  stdfs::path archive;
  stdfs::path records;
};

bool same_place(const stdfs::path& a, const stdfs::path& b) {
  std::error_code ec;
  return a == b || stdfs::equivalent(a, b, ec);
}

// Whether `commit` names an existing commit, as git reads it.
bool commit_exists(const stdfs::path& repo_root, const std::string& commit) {
  if (!detail::is_valid_commit_hash(commit)) return false;
  std::optional<std::string> type = git_output({"--no-replace-objects", "cat-file", "-t", commit}, repo_root);
  return type && *type == "commit";
}

// Step 1: a journal a sync left halfway is finished first, when it names an
// existing commit by its full id; any other is set aside, never followed.
std::optional<AttestationResult> finish_interrupted_journal(const Filing& f) {
  std::error_code ec;
  if (!stdfs::exists(stdfs::symlink_status(f.journal_path, ec))) return std::nullopt;
  AttestationResult result;
  std::optional<Journal> journal;
  try {
    journal = journal_from(json::parse(fs::read(f.journal_path, fs::CONFIG_MAX)));
  } catch (const std::system_error& error) {
    return archive_failed(result, error);
  } catch (const std::exception&) {
    journal.reset();
  }
  std::string why = "unreadable";
  if (journal && (!commit_exists(f.repo_root, journal->commit) ||
                  (journal->matched_commit && *journal->matched_commit != journal->commit))) {
    why = "naming no commit of this repository by its full id";
    journal.reset();
  }
  if (journal) {
    // An archive is never replaced; one holding this very text is the
    // journal's own, written before the interruption.
    const stdfs::path archived = paths::archived_attestation(f.records, journal->commit);
    if (stdfs::exists(stdfs::symlink_status(archived, ec)) &&
        fs::read_regular(archived, fs::CONFIG_MAX) != std::optional<std::string>(journal->archive_text)) {
      why = "for commit " + journal->commit.substr(0, 12) + ", whose archived attestation is never replaced,";
      journal.reset();
    }
  }
  if (!journal) {
    // Beside any set aside before, never over it.
    stdfs::path aside = f.journal_path;
    aside += ".unreadable";
    for (int n = 1; stdfs::exists(stdfs::symlink_status(aside, ec)); ++n) {
      aside = f.journal_path;
      aside += ".unreadable-" + std::to_string(n);
    }
    fs::rename(f.journal_path, aside, ec);
    logger().warning("Attestation journal " + why + "; set aside as " + shown(f.repo_root, aside));
    return std::nullopt;
  }
  Value archived;
  try {
    archived = yaml::load(journal->archive_text);
  } catch (const std::exception&) {
    archived = Dict{};
  }
  const Dict parsed = archived.is_dict() ? archived.as_dict() : Dict{};
  // Whose pending file, gate's copy and change the journal took in hand: the
  // records' own checkout's, else the linked worktree it names while that is
  // still one of this repository's. One removed since took them along; its
  // archive copy and log line are finished all the same.
  std::optional<stdfs::path> owner = f.records;
  if (journal->checkout) {
    owner.reset();
    const stdfs::path named(*journal->checkout);
    std::optional<stdfs::path> main = named.is_absolute() ? groundwork::main_checkout_of(named) : std::nullopt;
    if (main && same_place(*main, f.records)) owner = named;
  }
  try {
    complete_journal(owner, f.records, *journal, parsed);
  } catch (const std::system_error& error) {
    return archive_failed(result, error);
  }
  result.found = true;
  result.matched_commit = journal->matched_commit;
  if (journal->matched_commit) result.filed.push_back({*journal->matched_commit, std::nullopt});
  result.change_spec_slugs = groundwork::extract_change_spec_slugs(Value(parsed));
  return result;
}

// Whether an attempt in the skip marker, whose post-commit step has not run
// yet, may be `commit`'s: one whose git still runs claims the commit made on
// its HEAD whatever its tree (the index may change after the hook); any
// other a commit of its HEAD and tree, unless its git has ended and a gate
// let an attestation through on that HEAD (see settle_skip_marker); one
// whose commit is noted claims that one.
bool skip_marker_names(const stdfs::path& repo_root, const std::string& commit) {
  const stdfs::path marker = paths::skip_marker(repo_root);
  std::error_code ec;
  if (!stdfs::exists(stdfs::symlink_status(marker, ec))) return false;
  std::optional<std::string> content;
  try {
    content = fs::is_regular_file_nofollow(marker) ? fs::read_prefix(marker, kSkipMarkerMax) : std::nullopt;
  } catch (const std::exception&) {
    return false;
  }
  if (!content || content->empty()) return false;
  for (const git_files::SkipAttempt& attempt : git_files::skip_attempts(*content)) {
    if (!attempt.commit.empty()) {
      if (attempt.commit == commit) return true;
      continue;
    }
    const git_files::GitProcess state =
        attempt.owner.empty() ? git_files::GitProcess::Unknown : git_files::git_process_state(attempt.owner);
    const bool running = state == git_files::GitProcess::Running;
    if (git_files::skip_attempt_commit(repo_root, attempt, DEFAULT_MAX_COMMITS, running) != commit) continue;
    if (state == git_files::GitProcess::Ended && gate_claims(repo_root, attempt, commit)) continue;
    return true;
  }
  return false;
}

// Why `commit` takes no attestation now, if it takes none: it has its
// archive already, or it was made with SKIP_ATTESTATION=1 (logged, or its
// marker still waiting for its post-commit step).
std::optional<std::string> commit_closed(const Filing& f, const std::string& commit, const std::string& where) {
  std::error_code ec;
  const stdfs::path archived = paths::archived_attestation(f.records, commit);
  if (stdfs::exists(stdfs::symlink_status(archived, ec)))
    return "commit " + commit.substr(0, 12) + " already has an archived attestation (" + shown(f.repo_root, archived) +
           "), which is never replaced; the attestation stays in " + where;
  // The marker first: a skip leaves it only once its line is in the log.
  if (skip_marker_names(f.repo_root, commit) || logged_as_skipped(f.log_path, commit))
    return "commit " + commit.substr(0, 12) +
           " was made with SKIP_ATTESTATION=1 and takes no attestation; the attestation stays in " + where;
  return std::nullopt;
}

// The hash line of an attestation's YAML, or nothing when the text is no
// mapping of fields.
std::optional<std::string> attested_hash(const Dict& parsed) {
  if (parsed.empty()) return std::nullopt;
  for (const char* key : {"staged_diff_hash", "diff_hash"})
    if (present(parsed, key)) return parsed.get(key)->to_text();
  return std::string();
}

// Step 4: files `content` under `commit`: enriched, its process section
// derived again, through a journal that a later run finishes if this one
// stops halfway.
AttestationResult file_under(const Filing& f, const std::string& content, Dict parsed, const std::string& commit,
                             const std::optional<stdfs::path>& copy,
                             const std::optional<std::string>& replaced = std::nullopt) {
  AttestationResult result;
  result.found = true;
  detail::enrich_attestation(parsed, f.repo_root);
  rederive_process_section(parsed, f.repo_root, f.records, commit);
  result.change_spec_slugs = groundwork::extract_change_spec_slugs(Value(parsed));
  try {
    Journal journal = prepare_journal(f.log_path, parsed, commit, f.repo_root);
    journal.source_digest = sha256::hex(content);
    if (copy) journal.gate_copy = copy->string();
    if (!same_place(f.repo_root, f.records)) journal.checkout = f.repo_root.string();
    fs::WriteOptions options;
    options.mode = 0600;
    fs::write_atomic(f.journal_path, json::spaced(journal_value(journal)) + "\n", options);
    detail::crash_point("journal");
    complete_journal(f.repo_root, f.records, journal, parsed);
  } catch (const std::system_error& error) {
    return archive_failed(result, error);
  }
  result.matched_commit = commit;
  result.filed.push_back({commit, replaced});
  return result;
}

AttestationResult kept(std::string reason) {
  AttestationResult result;
  result.found = true;
  logger().debug("Attestation not archived: " + reason);
  result.kept_pending = std::move(reason);
  return result;
}

// One copy, filed under its commit when its note vouches for its bytes and
// the hash the gate computed is the copy's own; otherwise nothing is filed,
// and the result says why.
AttestationResult file_copy(const Filing& f, const git_files::AttestedCopy& copy) {
  const std::string where = "the gate's copy " + shown(f.repo_root, copy.path);
  Dict parsed = text::valid_utf8(copy.content) ? detail::parse_attestation_yaml(copy.content) : Dict{};
  std::optional<std::string> hash = attested_hash(parsed);
  std::string problem = copy.problem;
  if (problem.empty() && !hash) problem = "it is not a YAML mapping of fields";
  if (problem.empty() && *hash != copy.noted_hash) problem = "its hash is not the one the gate computed";
  if (!problem.empty())
    return kept(where + " is not filed under commit " + copy.commit.substr(0, 12) + ": " + problem +
                "; it stays where it is");
  return file_under(f, copy.content, std::move(parsed), copy.commit, copy.path, copy.replaced);
}

// The copy of the last gate that passed among several of one commit: all
// kept on the one HEAD the commit was made on, each note saying when its
// gate ran, one of them last. Every copy made on one HEAD for one tree
// attests the same diff (the diff is a function of the two), so taking the
// last never files a record under a wrong diff; it is the one whose commit
// git went on to make (an earlier gate's commit was refused after it, by the
// user's own commit-msg step for one). None when that cannot be told.
const git_files::AttestedCopy* last_gate_copy(const std::vector<git_files::AttestedCopy>& claims) {
  const git_files::AttestedCopy* last = nullptr;
  bool tied = false;
  for (const git_files::AttestedCopy& claim : claims) {
    if (claim.gate_head != claims.front().gate_head || !claim.gated_at) return nullptr;
    if (!last || *claim.gated_at > *last->gated_at) {
      last = &claim;
      tied = false;
    } else if (*claim.gated_at == *last->gated_at) {
      tied = true;
    }
  }
  return tied ? nullptr : last;
}

// Step 2: the gate's copies of one commit. One copy is filed on its own
// terms; of several, the last gate's, and the others are set aside (never
// filed after that) with one line saying so. When the last gate cannot be
// told, none is filed, and the result says why.
AttestationResult file_copies_of(const Filing& f, const std::vector<git_files::AttestedCopy>& claims) {
  const git_files::AttestedCopy& first = claims.front();
  const std::string where = "the gate's copy " + shown(f.repo_root, first.path);
  if (std::optional<std::string> closed = commit_closed(f, first.commit, where)) return kept(*closed);
  if (claims.size() == 1) return file_copy(f, first);
  const git_files::AttestedCopy* last = last_gate_copy(claims);
  if (!last) {
    std::string names;
    for (const git_files::AttestedCopy& claim : claims)
      names += (names.empty() ? "" : ", ") + shown(f.repo_root, claim.path);
    return kept("two gates let different attestations through for commit " + first.commit.substr(0, 12) + " (" + names +
                ") and which one its gate passed cannot be told; neither is filed. Remove each copy that is "
                "not this commit's (with its .note beside it), then run murvel sync");
  }
  AttestationResult result = file_copy(f, *last);
  if (!result.matched_commit) return result;
  std::string aside;
  for (const git_files::AttestedCopy& claim : claims) {
    if (&claim == last) continue;
    try {
      aside += (aside.empty() ? "" : ", ") + shown(f.repo_root, git_files::set_aside_copy(f.repo_root, claim));
    } catch (const std::exception& error) {
      // Left where it is, it is never filed either (its commit has its
      // archive now), but it is said.
      aside +=
          (aside.empty() ? "" : ", ") + shown(f.repo_root, claim.path) + " (could not be moved: " + error.what() + ")";
    }
  }
  if (!aside.empty())
    result.notices.push_back("Copies kept by earlier gates for commit " + first.commit.substr(0, 12) +
                             " set aside, never to be filed (the last gate's copy was): " + aside);
  return result;
}

// The pending file's bytes, or why it cannot be used (then set aside).
std::variant<std::string, AttestationResult> read_pending(const Filing& f) {
  AttestationResult result;
  result.found = true;
  // Read without following a link: a link here (a cloned repository can carry
  // one) would archive and upload whatever file it names.
  std::optional<std::string> unusable;
  std::string content;
  if (fs::is_symlink(f.pending)) {
    unusable = "is a symbolic link";
  } else {
    try {
      content = fs::read(f.pending, fs::CONFIG_MAX);
    } catch (const std::system_error& error) {
      logger().warning(std::string("Could not read attestation file: ") + error.what());
      result.error = error.what();
      return result;
    }
    if (!text::valid_utf8(content)) unusable = "is not valid UTF-8 text";
  }
  if (!unusable) return content;
  const std::string named = "The pending attestation " + shown(f.repo_root, f.pending) + " " + *unusable;
  try {
    stdfs::path aside = set_aside(f.pending);
    result.set_aside = aside;
    result.error = named + "; set aside as " + shown(f.repo_root, aside);
  } catch (const std::system_error& error) {
    result.error = named + " and could not be set aside: " + error.what();
  }
  // A file set aside is told once, by the sync that reads the result (see
  // run_sync).
  if (result.set_aside) logger().debug(*result.error);
  else logger().warning(*result.error);
  return result;
}

// Step 3: the pending file, filed under the commit whose diff it attests:
// the commit the gate's note names while the files still show it just
// made, else a recent commit of that diff made after the file was written.
// Never HEAD for want of one, never a commit whose tree differs from every
// tree a gate let through on its parent, never a commit a gate's copy claims
// (`claimed`: what became of those copies): an attestation no commit holds
// waits for its commit, untouched.
AttestationResult file_pending(const Filing& f, const std::map<std::string, AttestationResult>& claimed,
                               std::optional<std::string>& seen_digest) {
  std::variant<std::string, AttestationResult> read = read_pending(f);
  if (auto* failed = std::get_if<AttestationResult>(&read)) return *failed;
  const std::string& content = std::get<std::string>(read);
  const std::string where = shown(f.repo_root, f.pending);
  Dict parsed = detail::parse_attestation_yaml(content);
  const std::string diff_hash = attested_hash(parsed).value_or("");
  const std::string digest = sha256::hex(content);
  seen_digest = digest;

  // A commit whose own post-commit step (or a sync) handled it while the
  // pending file held other bytes, or none, never takes these: they were
  // written after it, whatever the clock says.
  const std::map<std::string, std::string> handled = git_files::handled_commits(f.repo_root);
  auto handled_before = [&](const std::string& commit) {
    auto seen = handled.find(commit);
    return seen != handled.end() && seen->second != digest;
  };
  std::optional<std::string> commit = git_files::attested_commit(f.repo_root, diff_hash);
  if (commit && handled_before(*commit)) commit.reset();
  if (!commit) {
    // A commit no step has handled yet is told by its time: made no earlier
    // than the file was written, within the grace a session start allows
    // (git takes the commit's time before the pre-commit hooks run, and the
    // gate may write the file again after that).
    std::optional<std::int64_t> written;
    struct stat st {};
    if (::lstat(f.pending.c_str(), &st) == 0)
      written = static_cast<std::int64_t>(st.st_mtime) - static_cast<std::int64_t>(SESSION_START_GRACE_SECONDS);
    commit = detail::find_commit_by_diff_hash(diff_hash, DEFAULT_MAX_COMMITS, f.repo_root, written, handled_before);
  }
  std::optional<git_files::TreeMismatch> mismatch = git_files::attested_tree_mismatch(f.repo_root);
  if (mismatch && (!commit || *commit == mismatch->commit))
    return kept("commit " + mismatch->commit.substr(0, 12) + " holds tree " + mismatch->commit_tree.substr(0, 12) +
                ", not the tree " + mismatch->attested_tree.substr(0, 12) +
                " the gate let through (the index changed after the gate ran, or the commit went past it); the "
                "attestation is not filed under it and stays in " +
                where);
  if (!commit)
    return kept("no recent commit made after " + where +
                " was written holds the staged changes it attests; it stays there for its commit");
  if (std::optional<std::string> closed = commit_closed(f, *commit, where)) return kept(*closed);
  if (auto claim = claimed.find(*commit); claim != claimed.end()) return claim->second;
  return file_under(f, content, std::move(parsed), *commit, std::nullopt);
}

// A log kept by older versions at the repository root joins the log once.
void merge_legacy_log(const Filing& f) {
  const stdfs::path legacy = paths::legacy_log(f.repo_root);
  std::error_code ec;
  // A link is never followed (a cloned repository could point it at any file
  // of the user's, which would then be uploaded) and text that is not UTF-8
  // would corrupt the log: both are left out of the log with a warning, the
  // bytes kept aside, and the sync goes on.
  if (fs::is_symlink(legacy)) {
    logger().warning("Not merging " + shown(f.repo_root, legacy) + " into the attestation log: it is a symbolic link.");
  } else if (stdfs::exists(legacy, ec)) {
    std::string old = fs::read(legacy, fs::CONFIG_MAX);
    if (text::valid_utf8(old)) {
      if (!old.empty() && old.back() != '\n') old += '\n';
      append_to_log(f.log_path, old);
      fs::remove(legacy);
    } else {
      stdfs::path aside = set_aside(legacy, legacy.filename().string(), "");
      logger().warning("The legacy log " + shown(f.repo_root, legacy) + " is not valid UTF-8 text; set aside as " +
                       shown(f.repo_root, aside));
    }
  }
}

// The commit HEAD names now: from the repository's files, else from git.
std::optional<std::string> head_now(const stdfs::path& repo_root) {
  if (std::optional<std::string> head = git_files::head_commit(repo_root)) return head;
  std::optional<git_files::HeadShape> shape = git_files::head_shape(repo_root);
  return shape ? std::optional<std::string>(shape->commit) : std::nullopt;
}

// Folds one step's result into the run's: what was filed and what is to be
// said add up; the step's outcome stands.
void fold(AttestationResult& run, AttestationResult step) {
  std::vector<AttestationResult::Filed> filed = std::move(run.filed);
  filed.insert(filed.end(), step.filed.begin(), step.filed.end());
  std::vector<std::string> notices = std::move(run.notices);
  notices.insert(notices.end(), step.notices.begin(), step.notices.end());
  run = std::move(step);
  run.filed = std::move(filed);
  run.notices = std::move(notices);
}

}  // namespace

void note_head_handled(const stdfs::path& repo_root) {
  std::error_code ec;
  if (stdfs::exists(stdfs::symlink_status(paths::commit_attestation(repo_root), ec))) return;
  if (std::optional<std::string> head = head_now(repo_root)) git_files::note_handled(repo_root, *head, "");
}

// The filing decision, in the steps above: an interrupted journal is
// finished; then the gate's copies of recent commits are filed, each under
// the commit it names; then, when no copy was filed, the pending file. A
// decision taken to its end notes HEAD as handled, with the pending file it
// saw (see git_files::note_handled).
AttestationResult process_pending_attestation(const stdfs::path& repo_root) {
  AttestationResult result;
  const stdfs::path records = groundwork::records_root(repo_root);
  const Filing f{repo_root,
                 paths::commit_attestation(repo_root),
                 paths::attestation_journal(records),
                 paths::log_jsonl(records),
                 paths::attestations_dir(records),
                 records};
  std::error_code ec;
  auto present_path = [&](const stdfs::path& p) { return stdfs::exists(stdfs::symlink_status(p, ec)); };
  if (!present_path(f.pending) && !present_path(f.journal_path) && !git_files::attested_copies_waiting(repo_root)) {
    note_head_handled(repo_root);
    return result;
  }
  try {
    fs::require_inside(records, f.log_path, true);
    fs::require_inside(records, f.journal_path, true);
    require_folder_inside(records, f.archive);
  } catch (const fs::LinkRefusedError& error) {
    return archive_failed(result, error);
  }

  // The records' own lock: syncs of every checkout that files there take turns.
  turnstile::Locked lock(paths::sync_lock(records),
                         std::chrono::duration<double>(deadline::clamp(SYNC_LOCK_TIMEOUT)).count());
  if (!lock.acquired()) {
    result.found = true;
    result.error =
        "Could not take the sync lock (another murvel sync may still be running); the attestation is "
        "left for the next sync";
    logger().warning(*result.error);
    return result;
  }
  // The HEAD this decision is taken for: every commit of its window existed
  // before the pending file is read below.
  const std::optional<std::string> head = head_now(repo_root);
  auto handled = [&](const std::string& pending_digest) {
    if (head) git_files::note_handled(repo_root, *head, pending_digest);
  };

  if (std::optional<AttestationResult> finished = finish_interrupted_journal(f)) {
    if (finished->error) return *finished;
    result = std::move(*finished);
  }

  // The gate's copies, by commit, oldest first; a commit filed or skipped
  // already is left alone without a word.
  std::vector<std::vector<git_files::AttestedCopy>> by_commit;
  for (git_files::AttestedCopy& copy : git_files::attested_copies(repo_root, DEFAULT_MAX_COMMITS)) {
    if (by_commit.empty() || by_commit.back().front().commit != copy.commit) by_commit.emplace_back();
    by_commit.back().push_back(std::move(copy));
  }
  std::erase_if(by_commit, [&](const std::vector<git_files::AttestedCopy>& claims) {
    return stdfs::exists(stdfs::symlink_status(paths::archived_attestation(f.records, claims.front().commit), ec)) ||
           logged_as_skipped(f.log_path, claims.front().commit);
  });
  if (by_commit.empty() && !present_path(f.pending)) {
    handled("");
    return result;
  }
  merge_legacy_log(f);

  // The pending file stays as it is when a copy was filed: it held the
  // copy's very bytes (and went with it) or it is the next commit's, if
  // anyone's. When no copy was filed, it may still be the attestation of a
  // commit the gate kept no copy of.
  std::map<std::string, AttestationResult> claimed;
  for (const std::vector<git_files::AttestedCopy>& claims : by_commit) {
    // An older commit's reason is told here; the last one's by the caller.
    if (result.kept_pending) logger().warning("Attestation not archived: " + *result.kept_pending);
    AttestationResult step = file_copies_of(f, claims);
    claimed.emplace(claims.front().commit, step);
    fold(result, std::move(step));
    if (result.error) return result;
  }
  const bool filed = !result.filed.empty();
  if (filed || !present_path(f.pending)) {
    if (!present_path(f.pending)) handled("");
    return result;
  }
  std::optional<std::string> seen_digest;
  AttestationResult pending = file_pending(f, claimed, seen_digest);
  if (result.kept_pending && pending.kept_pending != result.kept_pending)
    logger().warning("Attestation not archived: " + *result.kept_pending);
  fold(result, std::move(pending));
  if (!result.error && seen_digest) handled(*seen_digest);
  return result;
}

// ---------------------------------------------------------------------------
// Enrichment

void detail::enrich_attestation(Dict& parsed, const stdfs::path& repo_root) {
  if (!present(parsed, "developer")) {
    try {
      if (std::optional<Dict> author = groundwork::detect_git_author(repo_root); author && !author->empty())
        parsed.set("developer", Value(std::move(*author)));
    } catch (const std::exception& error) {
      debug_with_error("Developer identity detection failed", error);
    }
  }

  std::shared_ptr<const agents::AgentAdapter> adapter;
  try {
    adapter = agents::registry::detect_active_agent();
  } catch (const std::exception& error) {
    debug_with_error("Agent detection failed", error);
    adapter = nullptr;
  }
  if (!adapter) return;

  if (present(parsed, "agent")) {
    try {
      const Value& raw = *parsed.get("agent");
      parsed.set("agent", Value(agents::registry::normalize_agent_name(raw.is_str() ? raw.as_str() : raw.to_text())));
    } catch (const std::exception& error) {
      debug_with_error("Agent name normalization failed", error);
    }
  } else {
    std::string name = adapter->name();
    if (!name.empty()) {
      parsed.set("agent", Value(name));
      std::string provider = adapter->provider();
      if (!provider.empty() && !present(parsed, "agent_provider")) parsed.set("agent_provider", Value(provider));
    }
  }

  if (present(parsed, "telemetry") && present(parsed, "agent_session_id")) return;

  if (!present(parsed, "agent_session_id")) {
    try {
      std::optional<std::string> session_id = adapter->get_session_id(repo_root);
      if (session_id && !session_id->empty()) parsed.set("agent_session_id", Value(*session_id));
    } catch (const std::exception& error) {
      debug_with_error("Per-adapter session id lookup failed", error);
    }
  }

  if (!present(parsed, "telemetry")) {
    try {
      std::optional<std::string> session_id;
      if (present(parsed, "agent_session_id")) session_id = parsed.get("agent_session_id")->to_text();
      if (std::optional<agents::AgentTelemetry> telemetry = adapter->get_telemetry_for_session(repo_root, session_id)) {
        Dict record = telemetry->to_dict();
        record.set("source", Value("adapter_direct"));
        record.set("agent_runtime", Value(adapter->name()));
        parsed.set("telemetry", Value(std::move(record)));
      }
    } catch (const std::exception& error) {
      debug_with_error("Adapter telemetry failed", error);
    }
  }

  if (!present(parsed, "telemetry")) logger().warning("No telemetry source for " + adapter->name());
}

// ---------------------------------------------------------------------------
// Archive and log

namespace {

// One line of the attestation log as an object cut down to `fields`, read
// through the JSON-lines reader; none when the line is no JSON object.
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

}  // namespace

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

namespace {

// The log line for an attestation, without the final newline.
std::string log_line(const Dict& parsed, std::string_view commit, std::string_view branch) {
  auto or_empty = [&](std::string_view key) {
    const Value* v = parsed.get(key);
    return v ? jsonable(*v) : Value("");
  };
  Dict line;
  line.set("commit", Value(commit));
  line.set("branch", Value(branch));
  line.set("timestamp", or_empty("timestamp"));
  line.set("agent", or_empty("agent"));
  line.set("summary", or_empty("summary"));
  line.set("synced", Value(false));
  for (std::string_view key : {"agent_id", "agent_session_id", "developer", "telemetry"})
    if (present(parsed, key)) line.set(key, jsonable(*parsed.get(key)));
  return json::spaced(Value(std::move(line)));
}

// Moves a change's file into the archive: a rename, or, where the archive
// lies on another file system (a worktree kept elsewhere than its main
// checkout), a copy made whole before the original goes.
void move_into_archive(const stdfs::path& from, const stdfs::path& to) {
  try {
    fs::rename(from, to);
    return;
  } catch (const std::system_error& error) {
    if (error.code() != std::errc::cross_device_link) throw;
  }
  fs::Fd source(fs::open_regular(from));
  struct stat st {};
  if (source.get() < 0 || ::fstat(source.get(), &st) != 0)
    throw std::system_error(std::make_error_code(std::errc::io_error), "cannot read " + from.string());
  fs::WriteOptions options;
  options.make_parents = false;
  options.mode = st.st_mode & 07777;
  options.force_mode = true;
  options.copy_fd = source.get();
  options.copy_length = static_cast<std::int64_t>(st.st_size);
  fs::write_atomic(to, fs::Producer([](const std::function<void(std::string_view)>&) {}), options);
  fs::remove(from);
}

}  // namespace

void detail::log_attestation(const stdfs::path& murvellog_path, const stdfs::path& attestations_dir, const Dict& parsed,
                             const std::optional<std::string>& commit_override,
                             const std::optional<stdfs::path>& repo_root) {
  Journal journal = prepare_journal(murvellog_path, parsed, commit_override, repo_root);
  finish_journal(journal, parsed, murvellog_path, attestations_dir, repo_root, repo_root);
}

namespace {

// How long the post-commit step waits for a ledger's lock before it leaves
// the segment live for a later step (shortened by the run's time budget).
constexpr std::chrono::milliseconds SEGMENT_LOCK_WAIT{10000};

// The change an attestation completes: the slug of its `process` section,
// else its first change-spec slug; empty when it names none.
std::string attested_slug(const Dict& parsed) {
  std::string slug;
  if (const Value* process = parsed.get("process"); process && process->is_dict()) {
    if (const Value* named = process->get("slug"); named && named->truthy())
      slug = named->is_str() ? named->as_str() : named->to_text();
  }
  if (slug.empty()) {
    std::vector<std::string> slugs = groundwork::extract_change_spec_slugs(Value(parsed));
    if (!slugs.empty()) slug = slugs.front();
  }
  return slug;
}

// Whether the ledger at `ledger` holds the record whose hash is `head` (as
// its own hash, or as the link of the record after it).
bool ledger_holds(const stdfs::path& ledger, const std::string& head) {
  const std::string own = "\"hash\":\"" + head + "\"";
  bool found = false;
  try {
    for_each_log_line(ledger, [&](std::string_view line) {
      if (!found && line.find(own) != std::string_view::npos) found = true;
    });
  } catch (const std::exception&) {
    return false;
  }
  return found;
}

// The commit the live ledger of `slug` waits to be moved beside, when its
// marker names one and that is provably so: the commit's archived
// attestation completes this change, the commit has no segment yet (one is
// never replaced), and the live ledger still holds the head record that the
// archived `process` section names (when it names one). None otherwise.
std::optional<std::string> unmoved_commit(const stdfs::path& repo_root, const stdfs::path& attestations_dir,
                                          const std::string& slug) {
  std::optional<std::string> text = fs::read_prefix(paths::unmoved_ledger(repo_root, slug), 256);
  if (!text) return std::nullopt;
  const std::string commit(text::strip(*text));
  if (!detail::is_valid_commit_hash(commit)) return std::nullopt;
  std::error_code ec;
  if (stdfs::exists(stdfs::symlink_status(attestations_dir / paths::archived_ledger_name(commit), ec)))
    return std::nullopt;
  std::optional<std::string> archived =
      fs::read_regular(attestations_dir / paths::archived_attestation_name(commit), fs::CONFIG_MAX);
  if (!archived) return std::nullopt;
  const Dict parsed = detail::parse_attestation_yaml(*archived);
  if (attested_slug(parsed) != slug) return std::nullopt;
  const Value* process = parsed.get("process");
  const Value* ledger = process && process->is_dict() ? process->get("ledger") : nullptr;
  const Value* head = ledger && ledger->is_dict() ? ledger->get("head") : nullptr;
  if (head && head->is_str() && !ledger_holds(paths::ledger_jsonl(repo_root, slug), head->as_str()))
    return std::nullopt;
  return commit;
}

// Seals the live ledger of `slug` and moves it beside the archive of
// `commit`, under its lock (`span`, held): no record lands between a
// writer's read of the tail and the move (it would start a new ledger
// mid-chain), nor between the seal and the move. The lock file goes only
// while it is held: spans queued on it then start over on a fresh one, and
// an append after the move starts a new ledger of its own. A segment that
// commit has already stays as it is, and so does the live ledger.
void move_segment(const stdfs::path& repo_root, const stdfs::path& attestations_dir, const std::string& slug,
                  const std::string& commit, turnstile::Locked& span) {
  const stdfs::path ledger = paths::ledger_jsonl(repo_root, slug);
  const stdfs::path segment = attestations_dir / paths::archived_ledger_name(commit);
  std::error_code ec;
  if (stdfs::exists(stdfs::symlink_status(segment, ec))) {
    logger().debug("The ledger of '" + slug + "' stays live: commit " + commit.substr(0, 12) +
                   " has its segment already, which is never replaced");
    return;
  }
  std::string unsealed;  // why the segment moves without its sealed record
  bool sealed = false;
  try {
    sealed = ledger::is_sealed(repo_root, slug);
  } catch (const std::exception& error) {
    unsealed = error.what();
  }
  if (!sealed && unsealed.empty()) {
    try {
      ledger::MarkOptions options;
      Dict evidence;
      evidence.set("commit", Value(commit));
      options.evidence = Value(std::move(evidence));
      options.lock_held = true;
      ledger::mark_milestone(repo_root, slug, "sealed", options);
    } catch (const std::exception& error) {
      unsealed = error.what();
    }
  }
  try {
    move_into_archive(ledger, segment);
  } catch (const std::exception&) {
    // Sealed, perhaps, but not moved: a later sync finishes the move.
    if (unmoved_commit(repo_root, attestations_dir, slug) != commit) {
      fs::write_atomic(paths::unmoved_ledger(repo_root, slug), commit + "\n");
    }
    throw;
  }
  span.remove_held();
  // What spoke for the live ledger goes with it.
  fs::remove(paths::unmoved_ledger(repo_root, slug), ec);
  fs::remove(paths::ledger_summary(repo_root, slug), ec);
  if (!sealed && !unsealed.empty())
    logger().warning("The ledger of '" + slug + "' was archived unsealed, without its `sealed` record: " + unsealed);
}

// Why a span did not get its lock, in a few words.
std::string busy_reason(const turnstile::Locked& span) {
  return span.problem().empty() ? std::string("its lock stayed busy") : span.problem();
}

}  // namespace

void detail::archive_ledger_segment(const stdfs::path& repo_root, const stdfs::path& attestations_dir,
                                    const Dict& parsed, std::string_view commit) {
  try {
    const std::string slug = attested_slug(parsed);
    if (slug.empty()) return;
    require_archive_name(std::string(commit));
    // The slug comes from a file an agent wrote: only a change slug may name
    // the files to seal, move and delete.
    if (!paths::is_valid_slug(slug)) {
      logger().debug("Ledger segment archival skipped: not a change slug");
      return;
    }

    const stdfs::path ledger = paths::ledger_jsonl(repo_root, slug);
    fs::create_directories(attestations_dir);

    std::error_code ec;
    bool left_live = false;
    // A linked ledger would be sealed (appended to) and later uploaded
    // through its link; it stays where it is.
    if (fs::is_symlink(ledger)) {
      logger().warning("Refusing to seal and archive " + ledger.lexically_relative(repo_root).string() +
                       ": it is a symbolic link");
    } else if (stdfs::exists(stdfs::symlink_status(ledger, ec))) {
      // A segment moves only under its lock: one moved while a writer holds
      // it (stalled, or stopped) would have that writer's record start a new
      // live ledger mid-chain. Without the lock in time the ledger stays
      // live, and a later sync seals it and moves it beside this commit.
      turnstile::Locked span(ledger, std::chrono::duration<double>(deadline::clamp(SEGMENT_LOCK_WAIT)).count());
      if (span.acquired()) {
        // A ledger an earlier commit left live is that commit's: its
        // attestation describes it.
        const std::string to = unmoved_commit(repo_root, attestations_dir, slug).value_or(std::string(commit));
        move_segment(repo_root, attestations_dir, slug, to, span);
      } else {
        left_live = true;
        std::string waits_for(commit);
        if (std::optional<std::string> earlier = unmoved_commit(repo_root, attestations_dir, slug))
          waits_for = *earlier;
        else fs::write_atomic(paths::unmoved_ledger(repo_root, slug), waits_for + "\n");
        logger().warning("The ledger of '" + slug + "' stays live for now: " + busy_reason(span) +
                         "; the next murvel sync seals it and moves it beside the attestation of commit " +
                         waits_for.substr(0, 12));
      }
    } else if (stdfs::exists(stdfs::symlink_status(turnstile::lock_path(ledger), ec))) {
      turnstile::Locked span(ledger, 0);
      span.remove_held();
    }
    if (!left_live) fs::remove(paths::ledger_summary(repo_root, slug), ec);

    const stdfs::path loop = paths::loop_yaml(repo_root, slug);
    if (stdfs::exists(stdfs::symlink_status(loop, ec))) {
      // Under the loop state's lock too: a stop gate saving its counter
      // must not bring the state of an archived change back.
      turnstile::Locked span(loop);
      if (stdfs::exists(stdfs::symlink_status(loop, ec)))
        move_into_archive(loop, attestations_dir / paths::archived_loop_state_name(commit));
      span.remove_held();
    }

    loop::clear_pointers_for_slug(repo_root, slug);
  } catch (const std::exception& error) {
    debug_with_error("Ledger segment archival skipped (best-effort)", error);
  }
}

namespace {

// The markers' commits of one checkout's ledgers folder.
void add_unmoved_commits(const stdfs::path& checkout, std::set<std::string>& out) {
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator(paths::ledger_dir(checkout), ec)) {
    const std::string name = entry.path().filename().string();
    if (!text::ends_with(name, ".unmoved")) continue;
    std::optional<std::string> text = fs::read_prefix(entry.path(), 256);
    if (!text) continue;
    const std::string commit(text::strip(*text));
    if (detail::is_valid_commit_hash(commit)) out.insert(commit);
  }
}

// The linked worktrees of the repository whose main checkout is `main`, as
// git lists them (<main>/.git/worktrees/<name>/gitdir names "<worktree>/.git"),
// each only while its own .git names `main` back.
std::vector<stdfs::path> linked_worktrees(const stdfs::path& main) {
  std::vector<stdfs::path> out;
  std::error_code ec;
  const stdfs::path listed = main / ".git" / "worktrees";
  if (!stdfs::is_directory(stdfs::symlink_status(listed, ec))) return out;
  for (const auto& entry : stdfs::directory_iterator(listed, ec)) {
    try {
      std::optional<std::string> text = fs::read_prefix(entry.path() / "gitdir", 4096);
      if (!text) continue;
      stdfs::path dot_git(text::strip(*text));
      if (dot_git.empty()) continue;
      if (dot_git.is_relative()) dot_git = entry.path() / dot_git;
      const stdfs::path worktree = dot_git.lexically_normal().parent_path();
      std::optional<stdfs::path> named = groundwork::main_checkout_of(worktree);
      if (named && same_place(*named, main)) out.push_back(worktree);
    } catch (const std::exception&) {
      // a worktree git no longer has, or one that cannot be read: nothing of it waits here
    }
  }
  return out;
}

}  // namespace

std::set<std::string> detail::unmoved_segment_commits(const stdfs::path& repo_root) {
  std::set<std::string> out;
  add_unmoved_commits(repo_root, out);
  // A linked worktree files its records here, while its change's ledger
  // stays in the worktree until it is moved.
  for (const stdfs::path& worktree : linked_worktrees(repo_root)) add_unmoved_commits(worktree, out);
  return out;
}

void detail::archive_unmoved_segments(const stdfs::path& repo_root) {
  const stdfs::path attestations_dir = paths::attestations_dir(groundwork::records_root(repo_root));
  std::vector<std::string> slugs;
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator(paths::ledger_dir(repo_root), ec)) {
    const std::string name = entry.path().filename().string();
    if (!text::ends_with(name, ".unmoved")) continue;
    const std::string slug = name.substr(0, name.size() - std::string_view(".unmoved").size());
    if (paths::is_valid_slug(slug)) slugs.push_back(slug);
  }
  for (const std::string& slug : slugs) {
    try {
      const stdfs::path ledger = paths::ledger_jsonl(repo_root, slug);
      const stdfs::path marker = paths::unmoved_ledger(repo_root, slug);
      if (fs::is_symlink(ledger) || !stdfs::exists(stdfs::symlink_status(ledger, ec)) ||
          !unmoved_commit(repo_root, attestations_dir, slug)) {
        // Nothing it could speak for: no live ledger, or none that is
        // provably the named commit's.
        logger().debug("Ledger marker " + marker.filename().string() + " names nothing to archive; removed");
        fs::remove(marker, ec);
        continue;
      }
      turnstile::Locked span(ledger, std::chrono::duration<double>(deadline::clamp(SEGMENT_LOCK_WAIT / 2)).count());
      if (!span.acquired()) {
        logger().warning("The ledger of '" + slug + "' still waits to be archived: " + busy_reason(span));
        continue;
      }
      // Looked at again under the lock: another sync may have moved it.
      if (!stdfs::exists(stdfs::symlink_status(ledger, ec))) continue;
      if (std::optional<std::string> commit = unmoved_commit(repo_root, attestations_dir, slug))
        move_segment(repo_root, attestations_dir, slug, *commit, span);
    } catch (const std::exception& error) {
      debug_with_error("Ledger segment archival skipped (best-effort)", error);
    }
  }
}

// ---------------------------------------------------------------------------
// Upload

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
    if (!detail::is_valid_commit_hash(commit)) {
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
  if (!commit || !commit->is_str() || !detail::is_valid_commit_hash(commit->as_str())) {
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
    require_folder_inside(repo_root, attestations_dir);
  } catch (const fs::LinkRefusedError& error) {
    result.ok = false;
    result.error = error.what();
    return result;
  }
  // Collecting, sending and marking run under the sync lock, so two syncs
  // never send the same lines.
  turnstile::Locked lock(paths::sync_lock(repo_root),
                         std::chrono::duration<double>(deadline::clamp(SYNC_LOCK_TIMEOUT)).count());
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
  const std::set<std::string> held = detail::unmoved_segment_commits(repo_root);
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

// ---------------------------------------------------------------------------
// Diagnostics

// The same reading as the one that sets the log level at start-up, so the
// two never disagree on a value.
bool murvel_debug_enabled() { return log::debug_enabled_from_env(); }

std::string detail::short_exc(const std::exception& exc) { return soft_fail::error_type_name(exc); }

namespace {

// `text` with every non-empty secret replaced by "[redacted]".
std::string redact(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    text = text::replace_all(text, secret, "[redacted]");
  }
  return text;
}

// The error and the errors nested in it, causes first, one "Type: message"
// line each.
void describe_chain(const std::exception& error, std::string& out) {
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& cause) {
    describe_chain(cause, out);
    out += "\nThe above error caused the following error:\n\n";
  } catch (...) {
    out += "(an error that is not a standard exception)\n";
    out += "\nThe above error caused the following error:\n\n";
  }
  out += detail::short_exc(error);
  out += ": ";
  out += error.what();
  out += "\n";
}

}  // namespace

std::optional<stdfs::path> detail::write_sync_debug_log(const stdfs::path& repo_root, std::string_view stage,
                                                        const std::exception& exc,
                                                        const std::vector<std::string>& secrets) {
  try {
    const stdfs::path path = paths::sync_debug_log(repo_root);
    fs::create_directories(path.parent_path());

    std::error_code ec;
    if (fs::is_regular_file_nofollow(path) && stdfs::file_size(path, ec) > SYNC_LOG_MAX_BYTES && !ec) {
      std::string content = fs::read(path, fs::LOG_MAX);
      fs::WriteOptions options;
      options.mode = 0600;
      options.force_mode = true;
      fs::write_atomic(path, std::string_view(content).substr(content.size() - SYNC_LOG_TAIL_BYTES), options);
    }

    std::string record = "\n--- " + clock::utc_iso_now() + " stage=" + std::string(stage) + " ---\n";
    std::string report;
    describe_chain(exc, report);
    // The key in the environment is masked even when the caller did not
    // name it.
    std::vector<std::string> masked = secrets;
    if (const char* env_key = std::getenv("MURVEL_API_KEY"); env_key && *env_key) masked.emplace_back(env_key);
    record += redact(report, masked);

    // Created owner-only, and narrowed before the first byte is written when
    // it already existed with a wider mode.
    fs::append(path, record, 0600, /*force_mode=*/true);
    return path;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// ---------------------------------------------------------------------------
// Platform skills (the install: cloud_sync_skills.cpp)

namespace {

// The record's slug, or none when it is unsafe.
std::optional<std::string> safe_slug(const Value& record) {
  try {
    return agent_briefing::extract_slug(record);
  } catch (const agent_briefing::UnsafeSlugError&) {
    return std::nullopt;
  }
}

}  // namespace

void detail::distribute_skills(const stdfs::path& repo_root, const List& skills_list,
                               const std::vector<std::shared_ptr<const agents::AgentAdapter>>& adapters) {
  const List npx_platform_skills = agent_briefing::read_platform_skills_from_npx(repo_root);
  const bool npx_present = !npx_platform_skills.empty();

  List platform_skills, custom_skills;
  for (const Value& record : skills_list) {
    const Value* source = record.get("source");
    if (source && source->is_str() && source->as_str() == "platform") {
      platform_skills.push_back(record);
    } else {
      custom_skills.push_back(record);
    }
  }

  std::set<std::string> custom_slugs;
  for (const Value& record : custom_skills)
    if (std::optional<std::string> slug = safe_slug(record)) custom_slugs.insert(*slug);

  List bridged_platform;
  for (const Value& record : npx_present ? npx_platform_skills : platform_skills) {
    std::optional<std::string> slug = safe_slug(record);
    if (!slug || !custom_slugs.count(*slug)) bridged_platform.push_back(record);
  }

  List custom_and_bridged = custom_skills;
  custom_and_bridged.insert(custom_and_bridged.end(), bridged_platform.begin(), bridged_platform.end());

  for (const auto& adapter : adapters) {
    const bool covered = adapter->npx_covers_skills(repo_root, agent_briefing::skill_writer());
    try {
      adapter->write_skills(repo_root, covered ? custom_skills : custom_and_bridged, agent_briefing::skill_writer());
    } catch (const std::exception& error) {
      debug_with_error("Skill distribution skipped for " + adapter->name(), error);
    }
  }

  try {
    agent_briefing::write_cursor_skills(repo_root, custom_and_bridged);
    agent_briefing::write_windsurf_skills(repo_root, custom_and_bridged);
  } catch (const std::exception& error) {
    debug_with_error("Cursor/Windsurf skill distribution skipped (best-effort)", error);
  }
}

}  // namespace murvel::cloud_sync
