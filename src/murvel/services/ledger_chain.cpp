#include "murvel/services/ledger_chain.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <system_error>

#include "murvel/agents/registry.hpp"
#include "murvel/core/cli_errors.hpp"
#include "murvel/core/clock.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/json_lines.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/sha256.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/file_lock.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/services/io_utils.hpp"
#include "murvel/services/ledger_internal.hpp"

namespace murvel::ledger {

using namespace internal;

namespace {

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

}  // namespace

namespace internal {

std::string record_hash(const Dict& record) {
  Dict body;
  for (const auto& [k, v] : record.items())
    if (!(k.is_str() && k.as_str() == "hash")) body.set(k, v);
  return sha256::hex(json::canonical(Value(std::move(body))));
}

}  // namespace internal

namespace detail {

std::string record_hash(const Dict& record) { return internal::record_hash(record); }

}  // namespace detail

std::string own_hash_text(std::string_view hash) { return "\"hash\":\"" + std::string(hash) + "\""; }

bool ChainWalk::step(const Value& item) {
  if (!result_.ok) return false;
  const Dict& rec = as_record(item);
  const Value& seq = rec.get_or_none("seq"sv);
  const Value& hash = rec.get_or_none("hash"sv);
  bool good =
      seq == Value(expected_) && rec.get_or_none("prev_hash"sv) == prev_ && hash == Value(internal::record_hash(rec));
  if (!good) {
    result_ = ChainCheck{false, is_integer(seq) ? seq : Value(expected_)};
    return false;
  }
  prev_ = hash;
  ++expected_;
  return true;
}

bool ChainWalk::step_consuming(Value& item) {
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

bool ChainWalk::step_canonical(std::string_view seq, std::string_view prev_hash, std::string_view hash,
                               std::string_view canonical) {
  if (!result_.ok || seq != std::to_string(expected_) || !prev_.is_str() || prev_.as_str() != prev_hash) return false;
  if (sha256::hex(canonical) != hash) return false;
  prev_ = Value(std::string(hash));
  ++expected_;
  return true;
}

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
    if (!members(at, depth, end)) return false;
    return !out || write_members(base, depth, *out);
  }

  // Checks the members of the object at `at` and adds them to members_; `end`
  // after its closing brace. At the top level, notes the chain members.
  bool members(std::size_t at, int depth, std::size_t& end) {
    std::size_t i = at + 1;
    if (i < text_.size() && text_[i] == '}') {
      end = i + 1;
      return true;
    }
    for (;;) {
      std::size_t e = 0;
      if (i >= text_.size() || text_[i] != '"' || !string(i, e)) return false;
      const std::string_view key = text_.substr(i + 1, e - i - 2);
      if (e >= text_.size() || text_[e] != ':') return false;
      const std::size_t value_at = e + 1;
      std::size_t v_end = 0;
      if (!value(value_at, depth + 1, nullptr, v_end) || v_end >= text_.size()) return false;
      members_.push_back({key, value_at});
      if (depth == 0 && !note_chain_member(key, text_.substr(value_at, v_end - value_at))) return false;
      if (text_[v_end] == '}') {
        end = v_end + 1;
        return true;
      }
      if (text_[v_end] != ',') return false;
      i = v_end + 1;
    }
  }

  // Keeps a top-level seq, prev_hash or hash (`raw`: its value's text) in the
  // form the check compares; false for a hash that is not text.
  bool note_chain_member(std::string_view key, std::string_view raw) {
    const bool is_text = raw.front() == '"';
    const std::string_view inner = is_text ? raw.substr(1, raw.size() - 2) : raw;
    if (key == "seq"sv) seq_ = is_text ? std::string_view() : raw;
    else if (key == "prev_hash"sv) prev_hash_ = is_text ? inner : std::string_view();
    else if (key == "hash"sv) {
      if (!is_text) return false;
      hash_ = inner;
    }
    return true;
  }

  // Writes the object whose members start at `base` in members_, keys sorted,
  // without the top-level "hash"; false for a repeated key.
  bool write_members(std::size_t base, int depth, std::string& out) {
    const std::size_t stop = members_.size();
    std::sort(members_.begin() + static_cast<std::ptrdiff_t>(base), members_.end(),
              [](const Member& a, const Member& b) { return a.key < b.key; });
    out.push_back('{');
    bool first = true;
    // By index: writing a nested object adds to members_ (and may move it).
    for (std::size_t m = base; m < stop; ++m) {
      const Member member = members_[m];
      if (m > base && member.key == members_[m - 1].key) return false;  // a repeated key
      if (depth == 0 && member.key == "hash"sv) continue;
      if (!first) out.push_back(',');
      first = false;
      out.push_back('"');
      out.append(member.key);
      out.append("\":");
      std::size_t e = 0;
      if (!value(member.value_at, depth + 1, &out, e)) return false;
    }
    out.push_back('}');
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

void require_provenance(const std::string& provenance) {
  if (is_provenance_level(provenance)) return;
  std::vector<std::string> levels(PROVENANCE_LEVELS.begin(), PROVENANCE_LEVELS.end());
  std::sort(levels.begin(), levels.end());
  throw LedgerValidationError("unknown provenance " + text::quoted(provenance) +
                              " (valid: " + text::join(levels, ", ") + ")");
}

// Takes the ledger's lock into `span` unless the caller holds it. Without the
// lock two writers could read the same tail and give two records one seq,
// breaking the chain: no lock, no append (LedgerBusy).
void lock_ledger(std::optional<file_lock::Locked>& span, const stdfs::path& path, std::string_view slug,
                 bool lock_held) {
  if (!lock_held) span.emplace(path);
  if (span && !span->acquired() && !span->problem().empty())
    throw LedgerBusy("could not record to the ledger of '" + std::string(slug) + "': " + span->problem() +
                     "; nothing was recorded");
  if (span && !span->acquired())
    throw LedgerBusy("could not record to the ledger of '" + std::string(slug) + "': its lock (" +
                     span->path().string() + ") was not free within " +
                     std::to_string(static_cast<int>(file_lock::DEFAULT_TIMEOUT)) +
                     " seconds, or cannot be opened; nothing was recorded, try again");
}

// The tail's record when it is a mapping with something in it.
const Dict* tail_record(const Tail& last) {
  const Value* tail = last.record ? &*last.record : nullptr;
  return tail && tail->is_dict() && !tail->as_dict().empty() ? &tail->as_dict() : nullptr;
}

// The seq that follows the tail's: one more than an integer seq; otherwise
// one more than the number of records, which only then reads the whole ledger.
Value next_seq(const Tail& last, const stdfs::path& path) {
  const Dict* tail_rec = tail_record(last);
  auto record_count = [&]() -> std::int64_t {
    if (!last.record) return 0;
    return static_cast<std::int64_t>(read_path(path).size());
  };
  const Value* tail_seq = tail_rec ? tail_rec->get("seq"sv) : nullptr;
  if (!tail_seq || !is_integer(*tail_seq)) return Value(record_count() + 1);
  const Int& t = tail_seq->as_int();
  if (!t.is_big() && t.small < INT64_MAX) return Value(t.small + 1);
  // Beyond 64 bits: add one to the decimal text.
  std::string d = t.decimal();
  // A negative big tail: fall back to counting, there is no sane successor.
  if (d[0] == '-') return Value(record_count() + 1);
  int i = static_cast<int>(d.size()) - 1;
  while (i >= 0 && d[i] == '9') d[i--] = '0';
  if (i < 0) d.insert(d.begin(), '1');
  else ++d[i];
  return Value::integer_from_decimal(d);
}

// The record that follows the tail, hash included. Data that cannot be
// serialised throws json::TypeError here, before the file is touched.
Dict next_record(const Tail& last, const stdfs::path& path, std::string_view event, const Value& data,
                 const std::optional<std::string>& agent, const AppendOptions& options) {
  Value seq = next_seq(last, path);
  Value prev_hash{std::string(GENESIS)};
  if (const Dict* tail_rec = tail_record(last)) {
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
  record.set("hash"sv, Value(internal::record_hash(record)));
  return record;
}

// The step set_under_lock_step set; none until the program sets one.
std::atomic<UnderLockStep> under_lock_step{nullptr};

// Adds `line` at the ledger's end, creating its folder when needed.
void write_line(const stdfs::path& path, const std::string& line, std::string_view slug, bool fragment) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) throw std::system_error(ec, "cannot create " + path.parent_path().string());
  fs::append(path, line);
  // Said once: from now on the piece is a line of its own, which readers
  // pass over and verification shows as a gap only if a record is missing.
  if (fragment)
    logger().warning("The ledger of '" + std::string(slug) + "' (" + path.string() +
                     ") ended in an unfinished line, a write that was cut short (a full disk, or a writer "
                     "stopped mid-write); it is kept as it stands and read past, and the new record starts a "
                     "line of its own");
}

}  // namespace

void set_under_lock_step(UnderLockStep step) { under_lock_step.store(step, std::memory_order_release); }

Dict append(const stdfs::path& repo_root, std::string_view slug, std::string_view event, const Value& data,
            const AppendOptions& options) {
  require_slug(slug);
  require_provenance(options.provenance);
  const stdfs::path path = paths::ledger_jsonl(repo_root, slug);
  const stdfs::path summary_file = paths::ledger_summary(repo_root, slug);

  // Nothing that does not depend on the ledger is done under the lock: the
  // agent is looked up first (that may take a while).
  const std::optional<std::string> agent = options.agent && !options.agent->empty() ? options.agent : detect_agent();
  std::optional<file_lock::Locked> span;
  lock_ledger(span, path, slug, options.lock_held);
  // What the program has a writer do first, under the lock it took (a ledger
  // left live for commits filed while another writer held the lock is
  // theirs, and moves beside their archives): the tail is read after it.
  if (!options.lock_held) {
    if (UnderLockStep step = under_lock_step.load(std::memory_order_acquire)) step(repo_root, slug);
  }

  std::optional<SummaryFacts> before = current_summary(path, summary_file, slug);
  // Only the tail is read under the lock; the whole ledger only in the rare
  // case that the tail's seq is no integer and the records must be counted.
  Tail last = read_tail(path);
  Dict record = next_record(last, path, event, data, agent, options);
  std::string line = json::compact(Value(record));
  line += '\n';
  // A torn last line (a writer that died mid-write) must not swallow this
  // record: close it off so the new record starts a line of its own.
  if (last.ends_open) line.insert(line.begin(), '\n');
  write_line(path, line, slug, last.fragment);
  if (before) note_append(path, summary_file, slug, std::move(*before), last, line, Value(record));
  return record;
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

}  // namespace murvel::ledger
