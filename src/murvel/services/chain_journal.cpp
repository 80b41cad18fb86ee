/*
 * Keeps one ledger of JSON lines per slug, in which each record carries a hash of itself and the
 * hash of the record before it, so that an altered or lost record inside the chain shows up.
 * Writing goes from mark_milestone, which validates and builds the data, to append, which reads
 * the tail under a lock and derives the next sequence number and link from it. Reading goes from
 * read through milestones, which flattens records into rows, to the crediting rules that decide
 * which rows count as evidence. derive_process_section combines chain check, rows and credit into
 * one summary, and in_flight_slugs uses the same rows to leave out sealed changes.
 */
#include "murvel/services/chain_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>

#include "murvel/agents/registry.hpp"
#include "murvel/core/clock.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/sha256.hpp"
#include "murvel/core/text.hpp"
#include "murvel/paths.hpp"
#include "murvel/tools/_io_utils.hpp"
#include "murvel/utils/turnstile.hpp"

namespace murvel::chain_journal {

using namespace std::string_view_literals;

namespace {

const log::Logger& logger() {
  static const log::Logger instance(LOGGER_NAME);
  return instance;
}

// Called before a ledger path is built, since the slug becomes part of that path.
void require_slug(std::string_view slug) {
  if (!is_slug(slug)) throw LedgerValidationError("invalid slug: " + text::quoted(slug));
}

// Lists from read() hold only mappings and pass; the check is for callers who bring a list of
// their own.
const Dict& as_record(const Value& v) {
  if (!v.is_dict()) throw std::invalid_argument(std::string("ledger record must be a mapping, not ") + v.type_name());
  return v.as_dict();
}

// A plain (non-bool) integer.
bool is_integer(const Value& v) { return v.is_int(); }

// -1, 0, 1 as a < b for two integers of any size.
int compare_int(const Int& a, const Int& b) {
  if (!a.is_big() && !b.is_big()) return a.small < b.small ? -1 : (a.small > b.small ? 1 : 0);
  // A big integer is held as decimal text, so its sign is read from the first character.
  auto sign = [](const Int& i) { return i.is_big() ? (i.big[0] == '-' ? -1 : 1) : (i.small < 0 ? -1 : (i.small > 0)); };
  int sa = sign(a), sb = sign(b);
  // Different signs settle the order without looking at digits.
  if (sa != sb) return sa < sb ? -1 : 1;
  // Same sign, at least one beyond 64 bits: compare magnitudes by their digits.
  std::string da = a.decimal(), db = b.decimal();
  // The minus signs go first, so that only digits are compared below.
  if (sa < 0) {
    da.erase(0, 1);
    db.erase(0, 1);
  }
  // The longer number is the larger, and at equal length text order is numeric order. For 10^20
  // against 5, 21 digits beat one and `mag` is 1; for -10^20 against -5 `mag` is again 1 and is
  // negated to -1.
  int mag = da.size() != db.size() ? (da.size() < db.size() ? -1 : 1) : (da < db ? -1 : (da > db ? 1 : 0));
  return sa < 0 ? -mag : mag;
}

struct LedgerText {
  List records;
  bool ends_open = false;  // non-empty and without a final line break
};

LedgerText read_path(const stdfs::path& path) {
  LedgerText out;
  std::error_code ec;
  if (!stdfs::exists(path, ec)) {
    // Only a missing file may read as an empty ledger. If another lookup error did too, append
    // would start a second chain from GENESIS on top of existing records.
    if (ec && ec != std::errc::no_such_file_or_directory) throw std::system_error(ec, "cannot read " + path.string());
    return out;
  }
  std::string raw = fs::read(path);
  // The whole ledger is refused, not just the bad line, so append fails on such a file as well.
  if (!text::valid_utf8(raw)) throw std::invalid_argument("ledger is not valid UTF-8: " + path.string());
  // Tells append that the last line was never closed. It is taken from the raw bytes because
  // splitting into lines loses the difference.
  out.ends_open = !raw.empty() && raw.back() != '\n';
  for (const std::string& line : text::splitlines(raw)) {
    std::string s = text::strip(line);
    if (s.empty()) continue;
    Value v;
    try {
      v = json::parse(s);
    } catch (const json::ParseError&) {
      continue;  // a torn or hand-damaged line; verification shows the gap
    }
    // Valid JSON that is no mapping, such as a bare number, is dropped like a torn line, so
    // callers may treat every record as a mapping.
    if (v.is_dict()) out.records.push_back(std::move(v));
  }
  return out;
}

}  // namespace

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
  return read_path(paths::ledger_jsonl(repo_root, slug)).records;
}

// Hashes the canonical JSON of all fields but "hash" itself, so it gives the same result for a
// record about to be written and for one read back. Both append and verify_chain rely on it: a
// change to what is hashed makes existing ledgers fail verification.
std::string _record_hash(const Dict& record) {
  Dict body;
  for (const auto& [k, v] : record.items())
    if (!(k.is_str() && k.as_str() == "hash")) body.set(k, v);
  return sha256::hex(json::canonical(Value(std::move(body))));
}

// Walks from the first record and stops at the first that does not fit; an empty list passes. With
// sequence numbers 1, 2, 4 the third record is expected to be 3, and 4 is reported as the place of
// the break. If its seq were missing or no integer, the expected 3 would be reported.
ChainCheck verify_chain(const List& records) {
  Value prev{std::string(GENESIS)};
  std::int64_t expected = 1;
  for (const Value& item : records) {
    const Dict& rec = as_record(item);
    const Value& seq = rec.get_or_none("seq"sv);
    const Value& hash = rec.get_or_none("hash"sv);
    // A record must have the next number, link to the hash before it and match its own content; an
    // edit, a removal or a swap within the list breaks at least one of these.
    bool good = seq == Value(expected) && rec.get_or_none("prev_hash"sv) == prev && hash == Value(_record_hash(rec));
    if (!good) return ChainCheck{false, is_integer(seq) ? seq : Value(expected)};
    prev = hash;
    ++expected;
  }
  return ChainCheck{};
}

std::string _utc_now() { return clock::utc_iso_now(); }

std::optional<std::string> _detect_agent() {
  try {
    auto adapter = agents::registry::detect_active_agent();
    if (adapter) return adapter->name();
  } catch (const std::exception&) {
    // Metadata only: a registry that fails reads as no agent.
  }
  return std::nullopt;
}

// Slug and provenance are checked before the lock is taken. The record is built and turned into
// text in full before the write, and it is returned as written, hash included.
Dict append(const stdfs::path& repo_root, std::string_view slug, std::string_view event, const Value& data,
            const AppendOptions& options) {
  require_slug(slug);
  if (!is_provenance_level(options.provenance)) {
    std::vector<std::string> levels(PROVENANCE_LEVELS.begin(), PROVENANCE_LEVELS.end());
    std::sort(levels.begin(), levels.end());
    throw LedgerValidationError("unknown provenance " + text::quoted(options.provenance) + " (valid: " +
                                text::join(levels, ", ") + ")");
  }
  const stdfs::path path = paths::ledger_jsonl(repo_root, slug);

  // Reading the tail and writing the new line belong under one lock: two writers that saw the same
  // tail would both use the same sequence number and link.
  return turnstile::locked(path, [&](bool /*acquired: an unlocked append is still recorded*/) {
    LedgerText existing = read_path(path);
    const Value* tail = existing.records.empty() ? nullptr : &existing.records.back();
    // An empty mapping as the last record counts as nothing to follow: the number then comes from
    // the record count and the link from GENESIS.
    const Dict* tail_rec = tail && tail->is_dict() && !tail->as_dict().empty() ? &tail->as_dict() : nullptr;

    Value seq;
    const Value* tail_seq = tail_rec ? tail_rec->get("seq"sv) : nullptr;
    if (tail_seq && is_integer(*tail_seq)) {
      const Int& t = tail_seq->as_int();
      // The largest 64-bit value has to take the text branch, since adding one to it would
      // overflow: 9223372036854775807 becomes 9223372036854775808 there.
      if (!t.is_big() && t.small < INT64_MAX) {
        seq = Value(t.small + 1);
      } else {
        // Beyond 64 bits: add one to the decimal text.
        std::string d = t.decimal();
        bool neg = d[0] == '-';
        if (neg) {
          // A negative big tail: fall back to counting, there is no sane successor.
          seq = Value(static_cast<std::int64_t>(existing.records.size()) + 1);
        } else {
          // Carries from the last digit: "199" turns its nines to zeros and raises the 1, giving
          // "200".
          int i = static_cast<int>(d.size()) - 1;
          while (i >= 0 && d[i] == '9') d[i--] = '0';
          // All digits were nines, so the number grows by one place: "999" has become "000" and
          // ends as "1000".
          if (i < 0) d.insert(d.begin(), '1');
          else ++d[i];
          seq = Value::integer_from_decimal(d);
        }
      }
    } else {
      // Without an integer to follow, the number is the count of readable records plus one;
      // skipped lines are not counted. Three records, the last with a text seq, give 4.
      seq = Value(static_cast<std::int64_t>(existing.records.size()) + 1);
    }

    Value prev_hash{std::string(GENESIS)};
    if (tail_rec) {
      const Value* h = tail_rec->get("hash"sv);
      // The tail's hash is taken as stored, without verifying the chain, so a record can still be
      // added after a break. A missing or empty hash leaves GENESIS in place.
      if (h && h->truthy()) prev_hash = *h;
    }

    // Fields have to be set before the hash, which covers whatever the record holds at that
    // moment. One added afterwards would be written but not hashed, and verify_chain would reject
    // the record. An absent session or agent is stored as null, not left out.
    Dict record;
    record.set("seq"sv, std::move(seq));
    record.set("ts"sv, Value(_utc_now()));
    record.set("session_id"sv, options.session_id ? Value(*options.session_id) : Value());
    // An empty agent name counts as not given and leads to detection, which may also find nobody.
    std::optional<std::string> agent =
        options.agent && !options.agent->empty() ? options.agent : _detect_agent();
    record.set("agent"sv, agent ? Value(*agent) : Value());
    record.set("event"sv, Value(std::string(event)));
    record.set("data"sv, data);
    record.set("provenance"sv, Value(options.provenance));
    record.set("prev_hash"sv, std::move(prev_hash));
    // Serialising first: data that cannot be written fails before the file is touched.
    record.set("hash"sv, Value(_record_hash(record)));
    std::string line = json::compact(Value(record));
    line += '\n';
    // A torn last line (a writer that died mid-write) must not swallow this
    // record: close it off so the new record starts a line of its own.
    if (existing.ends_open) line.insert(line.begin(), '\n');

    std::error_code ec;
    stdfs::create_directories(path.parent_path(), ec);
    if (ec) throw std::system_error(ec, "cannot create " + path.parent_path().string());
    // The record goes out in one call together with its line break and any break needed to close a
    // torn line before it.
    fs::append(path, line);
    return record;
  });
}

// ---- milestone marking ---------------------------------------------------------

std::string _file_sha256(const stdfs::path& path) {
  // Non-blocking open: a FIFO swapped in after the path was checked must not
  // hang the caller; the type is checked on the open handle.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, so that case
  // throws here.
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
  // Closes the descriptor on every way out, the throws below included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
  if (!S_ISREG(st.st_mode)) throw std::invalid_argument("not a regular file: " + path.string());
  sha256::Hasher hasher;
  // Hashing in 64 KiB pieces keeps memory use independent of the file's size.
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal has delivered nothing, so it is simply tried again.
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
    }
    if (n == 0) break;
    hasher.update(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  return hasher.hexdigest();
}

// Checks the kind, the reference and the round, and throws on the first that fails; it writes
// nothing itself. Optional parts that were not given leave no key behind.
Dict _milestone_data(const stdfs::path& repo_root, std::string_view slug, std::string_view kind,
                     const MarkOptions& options) {
  if (!is_milestone_kind(kind)) {
    std::vector<std::string> kinds(MILESTONE_KINDS.begin(), MILESTONE_KINDS.end());
    std::sort(kinds.begin(), kinds.end());
    throw LedgerValidationError("unknown milestone kind " + text::quoted(kind) + " (valid: " +
                                text::join(kinds, ", ") + ")");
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
    // The reference is stored as the caller wrote it, not as the resolved path, while the hash
    // records the file's content at the time of marking.
    data.set("ref"sv, Value(*options.ref));
    data.set("ref_hash"sv, Value(_file_sha256(file)));
  }

  if (options.round) {
    // Starting from 0 means that the first review round has to be at least 1.
    Int last{0, {}};
    for (const Value& item : read(repo_root, slug)) {
      const Value* d = item.get("data");
      if (!d || !d->is_dict()) continue;  // hand-edited data that is no mapping holds no round
      const Value* k = d->get("kind");
      const Value* r = d->get("round");
      // Looks for the highest round on record, not the latest, and uses compare_int because a
      // stored number may exceed 64 bits.
      if (k && *k == Value("review-round") && r && is_integer(*r) && compare_int(r->as_int(), last) > 0)
        last = r->as_int();
    }
    // Gaps are allowed, repeats are not: after rounds 1 and 3, another 3 is refused and 5 is
    // accepted. Other kinds may carry a round as well, which is stored without this check.
    if (kind == "review-round" && compare_int(Int{*options.round, {}}, last) <= 0)
      throw LedgerValidationError("review round must be monotonic: got " + std::to_string(*options.round) +
                                  ", last was " + last.decimal());
    data.set("round"sv, Value(static_cast<std::int64_t>(*options.round)));
  }

  if (options.evidence.truthy()) data.set("evidence"sv, options.evidence);
  return data;
}

// The data is built first, so a bad kind, reference or round throws before append touches the
// ledger.
Dict mark_milestone(const stdfs::path& repo_root, std::string_view slug, std::string_view kind,
                    const MarkOptions& options) {
  Dict data = _milestone_data(repo_root, slug, kind, options);
  return append(repo_root, slug, "milestone", Value(std::move(data)),
                AppendOptions{options.agent, options.session_id, options.provenance});
}

// ---- crediting -------------------------------------------------------------------

List milestones(const List& records) {
  // Turns milestone records into flat rows, the fields of `data` side by side with those of the
  // record. Null data or a missing kind still gives a row, while a kind that is no string, or data
  // that is neither null nor a mapping, drops the record.
  List rows;
  for (const Value& item : records) {
    const Dict& rec = as_record(item);
    if (rec.get_or_none("event"sv) != Value("milestone")) continue;
    const Value& data = rec.get_or_none("data"sv);
    if (data.is_dict()) {
      const Value* kind = data.as_dict().get("kind"sv);
      if (kind && !kind->is_str() && !kind->is_none()) {
        // The level is asked first to spare building the message when debug output is off.
        if (logger().enabled(log::Level::Debug))
          logger().debug("Ledger record seq=" + rec.get_or_none("seq"sv).to_text() + " dropped: non-string kind");
        continue;
      }
    } else if (!data.is_none()) {
      if (logger().enabled(log::Level::Debug))
        logger().debug("Ledger record seq=" + rec.get_or_none("seq"sv).to_text() + " dropped: data is not an object");
      continue;
    }
    Dict row = data.is_dict() ? data.as_dict() : Dict{};
    const Value* ev = row.get("evidence"sv);
    // Evidence that is missing or no mapping becomes an empty mapping, so every row has one.
    Value evidence = ev && ev->is_dict() ? *ev : Value(Dict{});
    row.set("evidence"sv, std::move(evidence));
    // Set after the data's own fields on purpose: a "seq" or "provenance" key inside `data` is
    // overwritten by the record's own value.
    row.set("ts"sv, rec.get_or_none("ts"sv));
    row.set("seq"sv, rec.get_or_none("seq"sv));
    row.set("session_id"sv, rec.get_or_none("session_id"sv));
    const Value* prov = rec.get("provenance"sv);
    // The default applies only when the record has no provenance key.
    row.set("provenance"sv, prov ? *prov : Value(std::string(DEFAULT_PROVENANCE)));
    rows.push_back(Value(std::move(row)));
  }
  return rows;
}

const Dict& evidence_of(const Value& milestone) {
  // The result is a reference, either to this shared empty mapping or into the milestone, so in
  // the second case the milestone must outlive its use.
  static const Dict empty;
  const Value* ev = milestone.get("evidence");
  return ev && ev->is_dict() ? ev->as_dict() : empty;
}

// A missing exit and one stored as null both come back as none, which _exit_says_passed reads as
// no failure reported.
Value _exit_reported(const Value& milestone) {
  const Value* exit = evidence_of(milestone).get("exit"sv);
  return exit ? *exit : Value();
}

namespace {

// The verdict of an exit status given as decimal text: passed when zero
// ("0", "-0", "+000").
bool int_text_passed(std::string_view decimal) {
  if (!decimal.empty() && (decimal[0] == '-' || decimal[0] == '+')) decimal.remove_prefix(1);
  // The empty check is needed because the search also finds nothing in an empty text, which would
  // make a lone "-" count as zero.
  return !decimal.empty() && decimal.find_first_not_of('0') == std::string_view::npos;
}

}  // namespace

// Only an exit that can be read as non-zero counts as a failure; none, unreadable text and other
// types count as passed.
bool _exit_says_passed(const Value& milestone) {
  Value exit = _exit_reported(milestone);
  switch (exit.kind()) {
    case Value::Kind::None:
      return true;
    case Value::Kind::Bool:
      // A boolean is read as a number: false is 0 and passes, true is 1 and fails.
      return !exit.as_bool();
    case Value::Kind::Str: {
      const std::string& s = exit.as_str();
      if (text::length(s) > 32) return true;  // not interpreted
      auto parsed = text::parse_int_text(s);
      // "2" parses and fails, "0" parses and passes, and "abc" does not parse and so passes.
      return !parsed || int_text_passed(*parsed);
    }
    case Value::Kind::Int: {
      const Int& i = exit.as_int();
      return !i.is_big() && i.small == 0;
    }
    case Value::Kind::Float: {
      double d = exit.as_float();
      if (!std::isfinite(d)) return true;
      // The fraction is cut off before comparing, so 0.5 passes and 1.5 fails. NaN and infinities
      // have already passed above.
      return std::trunc(d) == 0.0;
    }
    default:
      return true;
  }
}

// Any row with a non-empty kind is credited, except that test runs must meet two more conditions.
bool is_credited(const Value& milestone) {
  if (!milestone.is_dict()) return false;
  const Dict& row = milestone.as_dict();
  const Value& kind = row.get_or_none("kind"sv);
  if (!kind.truthy()) return false;
  if (kind != Value("tests-run")) return true;
  // Decided before the exit is looked at, so such a run is not credited even when it reports 0.
  if (row.get_or_none("provenance"sv) == Value("harness")) return false;
  return _exit_says_passed(milestone);
}

// Follows the order of is_credited so that the reason given is the one that decided; a credited
// row gives an empty text. The general sentence at the end covers rows without a kind.
std::string why_uncredited(const Value& milestone) {
  if (is_credited(milestone)) return {};
  if (milestone.get("kind") && *milestone.get("kind") == Value("tests-run")) {
    const Value* prov = milestone.get("provenance");
    if (prov && *prov == Value("harness"))
      return "it was auto-marked by a hook that guessed from the command text, which murvel no longer treats as "
             "evidence";
    Value exit = _exit_reported(milestone);
    if (!exit.is_none()) return "it reported a failing exit (" + exit.to_text() + ")";
  }
  return "it did not meet the evidence bar";
}

// Lists the rows of one kind that fail is_credited, in ledger order, for example to explain each
// with why_uncredited.
List uncredited(const List& ms, std::string_view kind) {
  List out;
  for (const Value& m : ms) {
    const Value* k = m.get("kind");
    if (k && k->is_str() && k->as_str() == kind && !is_credited(m)) out.push_back(m);
  }
  return out;
}

// One credited row is enough for its kind: a test run with exit 0 followed by one with exit 1
// still leaves "tests-run" in the set.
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

bool is_sealed(const stdfs::path& repo_root, std::string_view slug) {
  // The row may stand anywhere in the ledger, so records added after the sealing do not reopen the
  // change. A slug without a ledger is not sealed.
  for (const Value& row : milestones(read(repo_root, slug))) {
    const Value* k = row.get("kind");
    if (k && *k == Value("sealed")) return true;
  }
  return false;
}

std::vector<std::string> in_flight_slugs(const stdfs::path& repo_root) {
  // A change counts if it has a directory, a ledger or both; the set merges the two sources
  // without duplicates.
  std::set<std::string> names;
  stdfs::path changes = paths::changes_dir(repo_root);
  if (stdfs::is_directory(changes)) {
    for (const auto& entry : stdfs::directory_iterator(changes)) {
      std::string name = entry.path().filename().string();
      if (!name.empty() && name[0] != '.' && entry.is_directory()) names.insert(name);
    }
  }
  stdfs::path ledgers = paths::ledger_dir(repo_root);
  if (stdfs::is_directory(ledgers)) {
    for (const auto& entry : stdfs::directory_iterator(ledgers)) {
      std::string name = entry.path().filename().string();
      // The length test keeps a file named just ".jsonl" from giving an empty name. "fix-a.jsonl"
      // has 11 characters, and the first 5 are kept.
      if (name.size() > 6 && text::ends_with(name, ".jsonl")) names.insert(name.substr(0, name.size() - 6));
    }
  }
  std::vector<std::string> out;
  // The slug test has to come first, because is_sealed throws on an invalid slug and one odd file
  // name would end the whole listing.
  for (const std::string& name : names)  // std::set keeps byte order, which is code-point order
    if (is_slug(name) && !is_sealed(repo_root, name)) out.push_back(name);
  return out;
}

Value derive_process_section(const stdfs::path& repo_root, std::string_view slug) {
  List records = read(repo_root, slug);
  if (records.empty()) return Value();
  // A broken chain does not stop the summary; it is only reported in `chain_verified`.
  bool verified = verify_chain(records).ok;
  List rows = milestones(records);

  List entries, tests;
  std::int64_t review_rounds = 0;
  std::optional<Dict> spec;
  for (const Value& row_value : rows) {
    const Dict& row = row_value.as_dict();
    Dict entry;
    // Session ids and null values stay out of the section. Uncredited rows do get an entry here;
    // only the list of tests filters by credit.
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
      // Tests for the key and not for truthiness as with the command above, since an exit of 0 is
      // a real result that must be kept.
      test.set("exit"sv, exit ? *exit : row.get_or_none("exit"sv));
      test.set("ts"sv, row.get_or_none("ts"sv));
      tests.push_back(Value(std::move(test)));
    } else if (kind == Value("review-round")) {
      // Counts the records, not the highest number: rounds 1 and 3 give 2.
      ++review_rounds;
    } else if (kind == Value("spec-approved")) {
      Dict s;
      s.set("path"sv, row.get_or_none("ref"sv));
      s.set("hash"sv, row.get_or_none("ref_hash"sv));
      s.set("approved_at"sv, row.get_or_none("ts"sv));
      const Value* source = evidence.get("source"sv);
      if (source && source->truthy()) s.set("source"sv, *source);
      // Each approval replaces the one before, so the latest in the ledger is reported.
      spec = std::move(s);
    }
  }

  Dict ledger;
  ledger.set("records"sv, Value(static_cast<std::int64_t>(records.size())));
  // The hash of the last record of any event, not just of the last milestone.
  ledger.set("head"sv, records.back().as_dict().get_or_none("hash"sv));
  ledger.set("chain_verified"sv, Value(verified));

  Dict section;
  section.set("tier"sv, Value("milestone"));
  section.set("slug"sv, Value(std::string(slug)));
  section.set("ledger"sv, Value(std::move(ledger)));
  section.set("milestones"sv, Value(std::move(entries)));
  section.set("review_rounds"sv, Value(review_rounds));
  // Tests and spec appear only when there is something to show, while the milestone list and the
  // round count are present even when empty or zero.
  if (!tests.empty()) section.set("tests"sv, Value(std::move(tests)));
  if (spec) section.set("spec"sv, Value(std::move(*spec)));
  return Value(std::move(section));
}

}  // namespace murvel::chain_journal
