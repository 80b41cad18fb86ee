/*
 * Reads and writes a small JSON side file holding counts of a log's unsent lines, tied to the
 * log's mark. Readers take the log's current mark first and pass it to state_for_mark, which gives
 * a state only when the stored mark equals it, so counts kept for an earlier log are dropped
 * instead of used. store_state writes the pair back. Its std::exceptions end in a debug line, and
 * those of stored_tally and state_before_append in an empty result.
 */
#include "murvel/services/upload_tally.hpp"

#include <sys/stat.h>

#include <exception>
#include <vector>

#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/sha256.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/paths.hpp"

namespace murvel::upload_tally {

namespace {

// 2: long lines are counted and never part of the settled start.
constexpr std::int64_t kTallyFormat = 2;
constexpr std::size_t kTallyMax = 4096;

const log::Logger& logger() {
  static const log::Logger instance("murvel.services.upload_tally");
  return instance;
}

}  // namespace

std::optional<LogState> state_for_mark(const stdfs::path& log_path, const std::string& mark) {
  // One byte past the limit is asked for, so a file of 4096 bytes passes and a longer one is
  // refused instead of being parsed cut short.
  std::optional<std::string> text = fs::read_prefix(paths::log_tally(log_path), kTallyMax + 1);
  if (!text || text->size() > kTallyMax) return std::nullopt;
  Value v;
  try {
    v = json::parse(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!v.is_dict()) return std::nullopt;
  const Value* format = v.get("format");
  const Value* log = v.get("log");
  const Value* pending = v.get("pending");
  const Value* sendable = v.get("sendable");
  // The is_big test comes before as_i64, so a number too large for 64 bits is refused without
  // being converted; a missing key counts as no count.
  auto count = [](const Value* x) { return x && x->is_int() && !x->as_int().is_big() && x->as_i64() >= 0; };
  if (!format || *format != Value(kTallyFormat) || !log || !log->is_str() || log->as_str() != mark || !count(pending) ||
      !count(sendable) || sendable->as_i64() > pending->as_i64())
    return std::nullopt;
  // store_state leaves this key out when the count is zero, so absence means 0, while a malformed
  // value voids the whole state.
  const Value* long_lines = v.get("long");
  if (long_lines && !count(long_lines)) return std::nullopt;
  LogState state{LogTally{pending->as_i64(), sendable->as_i64(), long_lines ? long_lines->as_i64() : 0}};
  const Value* settled = v.get("settled");
  const Value* settled_pending = v.get("settled_pending");
  // The mark's third part is the log's size: with 900 there, a settled part of 600 bytes is kept
  // and one of 901 is left at zero, though the tally is still returned.
  const std::vector<std::string> fields = text::split(mark, ":");
  // A settled part ends on a line break inside the log, and its unsent lines
  // are among the log's; otherwise the log is taken as having none.
  if (count(settled) && count(settled_pending) && fields.size() == 5 &&
      settled_pending->as_i64() <= pending->as_i64() && settled->as_i64() <= std::stoll(fields[2])) {
    state.settled = settled->as_i64();
    state.settled_pending = settled_pending->as_i64();
  }
  return state;
}

void store_state(const stdfs::path& log_path, const std::string& mark, const LogState& state) noexcept {
  try {
    Dict d;
    d.set("format", Value(kTallyFormat));
    d.set("log", Value(mark));
    d.set("pending", Value(static_cast<long long>(state.tally.pending)));
    d.set("sendable", Value(static_cast<long long>(state.tally.sendable)));
    if (state.tally.long_lines > 0) d.set("long", Value(static_cast<long long>(state.tally.long_lines)));
    if (state.settled > 0) {
      d.set("settled", Value(static_cast<long long>(state.settled)));
      d.set("settled_pending", Value(static_cast<long long>(state.settled_pending)));
    }
    fs::WriteOptions options;
    options.mode = 0600;
    options.make_parents = false;
    fs::write_atomic(paths::log_tally(log_path), json::compact(Value(std::move(d))) + "\n", options);
  } catch (const std::exception& error) {
    logger().debug(std::string("Attestation log tally not kept: ") + error.what());
  }
}

std::optional<LogTally> stored_tally(const stdfs::path& log_path) {
  try {
    std::optional<std::string> mark = fs::file_mark(log_path);
    if (!mark) return std::nullopt;
    std::optional<LogState> state = state_for_mark(log_path, *mark);
    if (!state) return std::nullopt;
    return state->tally;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Sizes are compared as decimal text, so a mark that does not split into five parts gives false
// and nothing is parsed.
bool mark_shows(const std::string& mark, std::int64_t size, const std::optional<std::string>& tail) {
  const std::vector<std::string> fields = text::split(mark, ":");
  return fields.size() == 5 && fields[2] == std::to_string(size) && (!tail || fields[4] == sha256::hex(*tail));
}

std::optional<TallyBefore> state_before_append(const stdfs::path& log_path) noexcept {
  try {
    int fd = fs::open_regular(log_path);
    if (fd < 0) {
      // lstat tells a path with nothing at it from one holding something that could not be opened;
      // a dangling link counts as something.
      struct stat st {};
      if (::lstat(log_path.c_str(), &st) == 0) return std::nullopt;
      return TallyBefore{};  // no log yet: nothing unsent
    }
    fs::Fd closer(fd);
    const std::string mark = fs::file_mark(fd, log_path);
    std::optional<LogState> state = state_for_mark(log_path, mark);
    if (!state) return std::nullopt;
    // The size is read from the same mark the state was matched with, so both describe one moment
    // of the log.
    return TallyBefore{std::stoll(text::split(mark, ":")[2]), *state};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace murvel::upload_tally
