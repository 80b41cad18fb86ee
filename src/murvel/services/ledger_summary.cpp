#include "murvel/services/ledger_summary.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/json_lines.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/sha256.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/file_lock.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/services/ledger_internal.hpp"

namespace murvel::ledger {

using namespace internal;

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

void store_summary(const stdfs::path& file, std::string_view slug, const SummaryFacts& f) {
  fs::write_atomic(file, summary_text(slug, f));
}

}  // namespace

namespace internal {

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

}  // namespace internal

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

}  // namespace murvel::ledger
