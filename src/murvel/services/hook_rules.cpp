/*
 * Keeps a compact binary copy of each rules source and answers hooks from it, so that they need
 * not parse YAML. On the writing side refresh_source parses a source, prunes it to what hooks
 * read, encodes it under the source's stamp and replaces the copy atomically. On the reading side
 * read_source stamps the source first, maps the copy and hands it to decode, which compares the
 * header, then the table's checksum, then the checksum of each section it uses. A mismatch or
 * damage surfaces as an exception, on which read_source parses the source instead. load then
 * merges the personal rules with the repository's cache.
 */
#include "murvel/services/hook_rules.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "murvel/core/fs.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/regex.hpp"
#include "murvel/core/sha256.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/personal_context.hpp"
#include "murvel/services/context_resolution.hpp"

namespace murvel::hook_rules {

namespace {

const log::Logger& logger() {
  static const log::Logger instance("murvel.services.hook_rules");
  return instance;
}

// The sections a hook reads and, of their entries, the keys it reads.
constexpr std::string_view kSections[] = {"principles", "process",     "adrs",      "checks",
                                          "invariants", "constraints", "guardrails"};
// The order is part of the file format: key_bits stores key i as bit i of a single byte, so at
// most eight keys fit. After a reordering, kMagic must change too, because the comparison in
// refresh_source looks at the decoded values and not at these bits.
constexpr std::string_view kKeys[] = {"status",      "title",           "description",        "applies_at",
                                      "enforcement", "command_pattern", "required_milestones"};

// A mapping may have keys that are not text, such as numbers; those match no name.
template <std::size_t N>
bool one_of(const Value& key, const std::string_view (&names)[N]) {
  if (!key.is_str()) return false;
  for (std::string_view n : names) {
    if (n == key.as_str()) return true;
  }
  return false;
}

// ------------------------------------------------------------ the encoding

constexpr std::string_view kMagic = "MRVLRUL3";

// These numbers are written to disk, so a new kind goes at the end; renumbering needs a new
// kMagic. put_value, Reader::value and Reader::skip must all handle the same set.
enum Tag : unsigned char {
  kNone = 0,
  kFalse,
  kTrue,
  kInt,
  kBigInt,
  kFloat,
  kStr,
  kBytes,
  kDate,
  kDateTime,
  kList,
  kDict,
};

// A checksum of damage (not of tampering): four lanes over 32 bytes at a
// time, each word multiplied in (a flipped bit never cancels out), mixed at
// the end.
std::uint64_t checksum(std::string_view data) {
  constexpr std::uint64_t kPrime = 0x100000001b3ULL;
  // The length goes into the first lane's start value, so inputs that differ only in length start
  // from different states.
  std::uint64_t lane[4] = {0x9e3779b97f4a7c15ULL ^ data.size(), 0xc2b2ae3d27d4eb4fULL, 0x165667b19e3779f9ULL,
                           0x27d4eb2f165667c5ULL};
  std::size_t i = 0;
  // For 70 bytes this runs twice and stops at i = 64; the last 6 bytes are mixed in one by one
  // further down.
  for (; i + 32 <= data.size(); i += 32) {
    std::uint64_t w[4];
    std::memcpy(w, data.data() + i, 32);
    for (int k = 0; k < 4; ++k) lane[k] = (lane[k] ^ w[k]) * kPrime;
  }
  std::uint64_t h = lane[0];
  // A multiplication carries changes only towards higher bits, so each lane's high bits are also
  // shifted down before the next one; otherwise they would hardly reach the low half of the
  // result.
  for (int k = 1; k < 4; ++k) h = (h ^ (lane[k] >> 29) ^ lane[k]) * kPrime;
  for (; i < data.size(); ++i) h = (h ^ static_cast<unsigned char>(data[i])) * kPrime;
  return h ^ (h >> 32);
}

// Appends the raw bytes in the machine's own byte order. Reader::get must ask for the same type,
// which is why callers name the width explicitly instead of letting it follow from the argument.
template <class T>
void put(std::string& out, T v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// A 4-byte length and then the bytes, without a terminator: "abc" takes 7 bytes. Entry::slug_is
// and Entry::text count on this prefix size.
void put_text(std::string& out, std::string_view s) {
  put<std::uint32_t>(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

// Writes one tag byte, then the payload, calling itself for lists and mappings: the text "ask"
// takes 1 + 4 + 3 = 8 bytes. Nothing limits the depth here; a document nested deeper than Reader
// accepts is refused on reading, and its source is parsed instead.
void put_value(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::None:
      out += char(kNone);
      return;
    case Value::Kind::Bool:
      out += char(v.as_bool() ? kTrue : kFalse);
      return;
    case Value::Kind::Int:
      // An integer too large for the 64-bit field is kept as text under its own tag, so no digits
      // are lost.
      if (v.as_int().is_big()) {
        out += char(kBigInt);
        put_text(out, v.as_int().big);
      } else {
        out += char(kInt);
        put<std::int64_t>(out, v.as_int().small);
      }
      return;
    case Value::Kind::Float:
      out += char(kFloat);
      put<double>(out, v.as_float());
      return;
    case Value::Kind::Str:
      out += char(kStr);
      put_text(out, v.as_str());
      return;
    case Value::Kind::Bytes:
      out += char(kBytes);
      put_text(out, v.as_bytes().data);
      return;
    case Value::Kind::Date: {
      const Date& d = v.as_date();
      out += char(kDate);
      for (int part : {d.year, d.month, d.day}) put<std::int32_t>(out, part);
      return;
    }
    case Value::Kind::DateTime: {
      const DateTime& d = v.as_datetime();
      out += char(kDateTime);
      for (int part : {d.year, d.month, d.day, d.hour, d.minute, d.second, d.microsecond}) put<std::int32_t>(out, part);
      // The flag keeps an offset of 0 apart from no offset at all. The offset is written even when
      // there is none, so that the payload has the fixed size Reader::skip passes over.
      out += char(d.utc_offset_minutes ? 1 : 0);
      put<std::int32_t>(out, d.utc_offset_minutes.value_or(0));
      return;
    }
    case Value::Kind::List:
      out += char(kList);
      put<std::uint32_t>(out, static_cast<std::uint32_t>(v.as_list().size()));
      for (const Value& item : v.as_list()) put_value(out, item);
      return;
    case Value::Kind::Dict:
      out += char(kDict);
      put<std::uint32_t>(out, static_cast<std::uint32_t>(v.as_dict().size()));
      for (const auto& [key, item] : v.as_dict()) {
        put_value(out, key);
        put_value(out, item);
      }
      return;
  }
}

// Raised for bytes that cannot be a valid prepared form. It is a std::runtime_error, as decode
// promises its callers, and read_source answers it by parsing the source.
class Damaged : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the payload; every length is checked against what is left.
class Reader {
 public:
  // Only a view is kept, so the bytes must outlive the reader and every view that bytes() returns.
  explicit Reader(std::string_view data) : data_(data) {}

  template <class T>
  T get() {
    need(sizeof(T));
    T v;
    // Values follow each other without padding and may lie at any address, so they are copied out
    // rather than read through a cast pointer.
    std::memcpy(&v, data_.data() + pos_, sizeof v);
    pos_ += sizeof v;
    return v;
  }

  // The length is checked before the copy, so a damaged one raises Damaged instead of reading past
  // the end or allocating gigabytes.
  std::string text() {
    auto n = get<std::uint32_t>();
    need(n);
    std::string s(data_.substr(pos_, n));
    pos_ += n;
    return s;
  }

  Value value(int depth = 0) {
    // Bounds the recursion, so that damaged bytes posing as endlessly nested lists cannot exhaust
    // the stack.
    if (depth > 64) throw Damaged("nested too deep");
    switch (get<unsigned char>()) {
      case kNone:
        return Value();
      case kFalse:
        return Value(false);
      case kTrue:
        return Value(true);
      case kInt:
        return Value(static_cast<long long>(get<std::int64_t>()));
      case kBigInt: {
        std::string big = text();
        if (big.empty()) throw Damaged("empty big integer");
        return Value(Int{0, std::move(big)});
      }
      case kFloat:
        return Value(get<double>());
      case kStr:
        return Value(text());
      case kBytes:
        return Value(Bytes{text()});
      case kDate: {
        Date d;
        d.year = get<std::int32_t>();
        d.month = get<std::int32_t>();
        d.day = get<std::int32_t>();
        return Value(d);
      }
      case kDateTime: {
        DateTime d;
        for (int* part : {&d.year, &d.month, &d.day, &d.hour, &d.minute, &d.second, &d.microsecond})
          *part = get<std::int32_t>();
        // Both fields are read whatever the flag says, or the position would be off for the value
        // that follows.
        bool aware = get<unsigned char>() != 0;
        auto offset = get<std::int32_t>();
        if (aware) d.utc_offset_minutes = offset;
        return Value(d);
      }
      case kList: {
        auto n = get<std::uint32_t>();
        need(n);  // every item takes at least one byte
        List list;
        list.reserve(n);
        for (std::uint32_t i = 0; i < n; ++i) list.push_back(value(depth + 1));
        return Value(std::move(list));
      }
      case kDict: {
        auto n = get<std::uint32_t>();
        // A key and a value take at least one byte each. The check stands before reserve, so a
        // damaged count cannot ask for a huge allocation, and the widening to size_t keeps the
        // doubling from wrapping at 32 bits.
        need(std::size_t(n) * 2);
        Dict dict;
        dict.reserve(n);
        for (std::uint32_t i = 0; i < n; ++i) {
          // The key comes first in the bytes and is read in a statement of its own, because the
          // order in which call arguments are evaluated is not fixed.
          Value key = value(depth + 1);
          if (dict.contains(key)) throw Damaged("a key given twice");
          dict.emplace_new(std::move(key), value(depth + 1));
        }
        return Value(std::move(dict));
      }
      default:
        throw Damaged("unknown tag");
    }
  }

  // Passes over a value without building it.
  void skip(int depth = 0) {
    if (depth > 64) throw Damaged("nested too deep");
    switch (get<unsigned char>()) {
      case kNone:
      case kFalse:
      case kTrue:
        return;
      case kInt:
      case kFloat:
        bytes(8);
        return;
      case kBigInt:
      case kStr:
      case kBytes:
        bytes(get<std::uint32_t>());
        return;
      case kDate:
        bytes(12);
        return;
      case kDateTime:
        bytes(33);
        // Seven 4-byte parts, the 1-byte flag and the 4-byte offset: 28 + 1 + 4 = 33, as put_value
        // writes them.
        return;
      case kList: {
        auto n = get<std::uint32_t>();
        // The count needs no check beforehand: nothing is allocated for it, and each item uses up
        // at least one byte, so an inflated count soon ends in Damaged.
        for (std::uint32_t i = 0; i < n; ++i) skip(depth + 1);
        return;
      }
      case kDict: {
        auto n = get<std::uint32_t>();
        for (std::uint32_t i = 0; i < n; ++i) {
          skip(depth + 1);
          skip(depth + 1);
        }
        return;
      }
      default:
        throw Damaged("unknown tag");
    }
  }

  std::size_t position() const { return pos_; }

  bool done() const { return pos_ == data_.size(); }

  // Shows the next tag without consuming it, so that the caller can choose between reading the
  // value in place and handing it whole to value() or skip().
  unsigned char peek() const {
    need(1);
    return static_cast<unsigned char>(data_[pos_]);
  }

  // The next `n` bytes, passed over.
  std::string_view bytes(std::size_t n) {
    need(n);
    std::string_view out = data_.substr(pos_, n);
    pos_ += n;
    return out;
  }

  // Compares with what is left rather than adding to pos_, which could overflow for a huge length.
  // The subtraction cannot wrap, since pos_ moves only after a successful check and so stays
  // within the data.
  void need(std::size_t n) const {
    if (n > data_.size() - pos_) throw Damaged("truncated");
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

// Compared byte for byte by layout_of, so a difference in any single field, the digest included,
// makes the prepared form stale. The same function serves writing and checking, which keeps the
// two in step.
std::string header(const fs::FileStamp& s) {
  std::string out(kMagic);
  for (unsigned long long v : {s.dev, s.ino, s.size}) put<std::uint64_t>(out, v);
  for (long long v : {s.mtime_ns, s.ctime_ns}) put<std::int64_t>(out, v);
  put<std::uint32_t>(out, static_cast<std::uint32_t>(s.digest.size()));
  out += s.digest;
  return out;
}

// The layout after the header: a table sealed by its size and checksum, then
// the sections' bodies one after another, each sealed by the size and
// checksum its row of the table gives. A hook reading one section checks the
// table and that section only.
//
//   table:   usable (1 byte); when usable: count (4), then per section its
//            key (a value), body size (8) and body checksum (8)
//   body:    an entry-wise mapping (the tag of a mapping, count (4), then per
//            entry the size (4) and value of its slug, the keys a hook reads
//            that it holds (1 byte, bit i for kKeys[i]), the size (4) and
//            value of the entry), or any other value as it is
struct Section {
  // The key is an owned value, but the body is a view into the prepared bytes and is good only as
  // long as they are.
  Value key;
  std::string_view body;
  std::uint64_t sum = 0;
};

struct Layout {
  // False records that the source itself was unusable when it was encoded. That is a valid answer,
  // unlike Damaged, and spares hooks from parsing a bad source again.
  bool usable = false;
  std::vector<Section> sections;
};

// Checks the header and the table and cuts out the bodies, without checking the bodies' own
// checksums; section_value does that for the sections really read.
Layout layout_of(std::string_view bytes, const fs::FileStamp& stamp) {
  const std::string expected = header(stamp);
  // The 16 bytes are the table's size and checksum. The length is tested first so that the cuts
  // below stay within the data.
  if (bytes.size() < expected.size() + 16 || bytes.substr(0, expected.size()) != expected)
    throw Damaged("stale, damaged or not a prepared rules file");
  Reader seal(bytes.substr(expected.size(), 16));
  auto size = seal.get<std::uint64_t>();
  auto sum = seal.get<std::uint64_t>();
  std::string_view rest = bytes.substr(expected.size() + 16);
  // The size comes from the file, so it is compared with the rest before it is used. With 100
  // bytes left and a size of 40, the table is the first 40 bytes and the bodies are the other 60.
  if (size > rest.size() || checksum(rest.substr(0, size)) != sum) throw Damaged("damaged table");
  Reader table(rest.substr(0, size));
  std::string_view bodies = rest.substr(size);
  Layout out;
  out.usable = table.get<unsigned char>() != 0;
  if (out.usable) {
    auto n = table.get<std::uint32_t>();
    std::size_t at = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      Section section;
      section.key = table.value(1);
      auto body_size = table.get<std::uint64_t>();
      section.sum = table.get<std::uint64_t>();
      // Bodies have no offsets of their own: each starts where the previous one ended. As at never
      // passes the end, the subtraction cannot wrap.
      if (body_size > bodies.size() - at) throw Damaged("truncated");
      section.body = bodies.substr(at, body_size);
      at += body_size;
      out.sections.push_back(std::move(section));
    }
    bodies.remove_prefix(at);
  }
  // Table and bodies must be used up exactly. For an unusable source this means a table of one
  // byte and no bodies.
  if (!table.done() || !bodies.empty()) throw Damaged("trailing bytes");
  return out;
}

// An entry with a title and an enforcement gives bits 1 and 4, so 2 + 16 = 18. Presence alone
// counts, whatever the value; an entry that is not a mapping gives 0.
unsigned key_bits(const Value& entry) {
  unsigned bits = 0;
  if (!entry.is_dict()) return bits;
  for (std::size_t i = 0; i < std::size(kKeys); ++i)
    if (entry.as_dict().get(kKeys[i])) bits |= 1u << i;
  return bits;
}

std::string section_body(const Value& section) {
  std::string out;
  // A section of another kind is written as a plain value, whose tag is then not kDict;
  // section_value tells the two forms apart by that first byte.
  if (!section.is_dict()) {
    put_value(out, section);
    return out;
  }
  out += char(kDict);
  put<std::uint32_t>(out, static_cast<std::uint32_t>(section.as_dict().size()));
  std::string part;
  for (const auto& [slug, value] : section.as_dict()) {
    part.clear();
    // Slug and value are encoded into a buffer first because their sizes must stand before them.
    // Those sizes let a reader step over an entry without decoding it.
    put_value(part, slug);
    put_text(out, part);
    out += static_cast<char>(key_bits(value));
    part.clear();
    put_value(part, value);
    put_text(out, part);
  }
  return out;
}

// ------------------------------------------------------------ the sources

// The parsed rules cache when it is a mapping; nothing when the file is
// missing, unreadable, not UTF-8, not YAML or not a mapping.
std::optional<Dict> parse_cache(const stdfs::path& path) {
  std::optional<std::string> bytes;
  try {
    bytes = fs::try_read(path, fs::CONFIG_MAX);
  } catch (const std::exception&) {
  }
  // Only UTF-8: libyaml would read UTF-16 with a byte order mark as well.
  if (!bytes || !text::valid_utf8(*bytes)) return std::nullopt;
  try {
    Value data = yaml::load(*bytes);
    if (data.is_dict()) return std::move(data.as_dict());
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// The personal rules; a damaged file counts as none.
Dict parse_personal() {
  try {
    return personal_context::load_personal_rules();
  } catch (const std::exception& e) {
    logger().debug(std::string("Personal rules ignored: ") + e.what());
    return {};
  }
}

// Pairs a source with its parser, so that reading and refreshing work alike for the cache and the
// personal rules.
struct Source {
  stdfs::path path;
  std::optional<Dict> (*parse)(const stdfs::path&);
};

// The path is ignored, as the loader takes none. The result is always a document, an empty one for
// a damaged file, so personal rules are never encoded as unusable.
std::optional<Dict> parse_personal_at(const stdfs::path&) { return parse_personal(); }

// A file mapped read-only: a hook touches only the pages it decodes, and
// the page cache's own copy serves them.
class Mapped {
 public:
  // Any failure leaves bytes() empty, which layout_of refuses, so the caller falls back to
  // parsing. An empty file is not mapped because mmap rejects a length of zero.
  explicit Mapped(const stdfs::path& path) {
    int fd = fs::open_regular(path);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      // The mapping stays valid after the descriptor is closed below.
      void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) {
        data_ = p;
        size_ = static_cast<std::size_t>(st.st_size);
      }
    }
    ::close(fd);
  }
  ~Mapped() {
    if (data_) ::munmap(data_, size_);
  }
  // A copy would unmap the same range a second time.
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// Only the section `only` of a document (all of it when empty).
std::optional<Dict> section_of(std::optional<Dict> document, std::string_view only) {
  if (!document || only.empty()) return document;
  // A section the document lacks gives an empty mapping, not none, just as decode does.
  Dict kept;
  if (Value* section = document->get(only)) kept.emplace_new(Value(std::string(only)), std::move(*section));
  return kept;
}

// The source through its prepared form when that is current, else parsed;
// none when the file does not exist.
std::optional<Dict> read_source(const Source& source, std::string_view only, const EntryFilter& wanted,
                                bool drop_unwanted = false) {
  auto stamp = fs::file_stamp(source.path);
  if (!stamp) return std::nullopt;
  try {
    // Without a digest the source's content cannot be matched with the prepared form. The throw
    // leads to the fallback below.
    if (stamp->digest.empty()) throw std::runtime_error("source not readable");
    // Must live until decode returns, since the filter is shown views into the mapping; the
    // document that comes back holds its own values.
    Mapped prepared(paths::prepared_rules(source.path));
    return decode(prepared.bytes(), *stamp, only, wanted, drop_unwanted);
  } catch (const std::exception& e) {
    logger().debug("Prepared rules of " + source.path.string() + " not used: " + e.what());
  }
  // This path applies neither the filter nor prune, so callers may get unwanted entries and
  // further keys and must not take an entry's presence as a sign that the filter accepted it.
  return section_of(source.parse(source.path), only);
}

void refresh_source(const Source& source) {
  const stdfs::path prepared = paths::prepared_rules(source.path);
  auto before = fs::file_stamp(source.path);
  std::error_code ec;
  if (!before) {
    fs::remove(prepared, ec);
    return;
  }
  // The prepared form is compared with the source's own reading, not only
  // with its stamp: one written by another hand does not outlive a refresh.
  std::optional<Dict> document = source.parse(source.path);
  // A source replaced while it was read is left for the next refresh.
  if (fs::file_stamp(source.path) != before || before->digest.empty()) return;
  // A source that cannot be used is recorded as such, so the prepared form says so too.
  std::optional<Dict> wanted = document ? std::optional<Dict>(prune(*document)) : std::nullopt;
  // A stale or damaged form makes decode throw; that is swallowed here and the form is written
  // anew. Only one that decodes to the same document is left alone.
  try {
    if (auto bytes = fs::try_read(prepared))
      if (decode(*bytes, *before) == wanted) return;  // current, whole and true
  } catch (const std::exception&) {
  }
  fs::write_atomic(prepared, encode(*before, wanted));
}

Source cache_source(const stdfs::path& repo_root) { return {paths::rules_yaml(repo_root), &parse_cache}; }
Source personal_source() { return {personal_context::rules_file(), &parse_personal_at}; }

}  // namespace

// Builds the table and the bodies side by side, because the table comes first in the file but
// holds each body's size and checksum. For no document the table is a single zero byte.
std::string encode(const fs::FileStamp& stamp, const std::optional<Dict>& document) {
  std::string table, bodies;
  table += char(document ? 1 : 0);
  if (document) {
    put<std::uint32_t>(table, static_cast<std::uint32_t>(document->size()));
    for (const auto& [key, section] : *document) {
      std::string body = section_body(section);
      put_value(table, key);
      put<std::uint64_t>(table, body.size());
      put<std::uint64_t>(table, checksum(body));
      bodies += body;
    }
  }
  std::string out = header(stamp);
  put<std::uint64_t>(out, table.size());
  put<std::uint64_t>(out, checksum(table));
  return out + table + bodies;
}

// With keys = 18, "enforcement" is bit 4 and gives true, while "status" is bit 0 and gives false.
// A name outside kKeys gives false even if the source's entry had it.
bool Entry::holds(std::string_view key) const {
  for (std::size_t i = 0; i < std::size(kKeys); ++i)
    if (kKeys[i] == key) return (keys >> i) & 1u;
  return false;
}

// Compares without decoding: the 5 bytes are the tag and the length, so "no-verify" needs an
// encoded slug of 14 bytes. The size test comes first, which also keeps an empty slug from being
// indexed.
bool Entry::slug_is(std::string_view text) const {
  return encoded_slug.size() == 5 + text.size() && static_cast<unsigned char>(encoded_slug[0]) == kStr &&
         encoded_slug.substr(5) == text;
}

// Walks the encoded mapping and returns a slice of it, tag included, without building a value. An
// entry that is no mapping, lacks the key or is damaged gives an empty view.
std::string_view Entry::encoded_value(std::string_view key) const {
  try {
    Reader entry(encoded);
    if (entry.get<unsigned char>() != kDict) return {};
    const auto n = entry.get<std::uint32_t>();
    for (std::uint32_t i = 0; i < n; ++i) {
      bool match = false;
      if (entry.peek() == kStr) {
        entry.get<unsigned char>();
        match = entry.bytes(entry.get<std::uint32_t>()) == key;
      } else {
        entry.skip(1);
      }
      const std::size_t start = entry.position();
      // The value is passed over whether or not its key matched, since only that shows where it
      // ends.
      entry.skip(1);
      if (match) return encoded.substr(start, entry.position() - start);
    }
  } catch (const Damaged&) {
  }
  return {};
}

// Returns a view into the entry's bytes. A text of no characters is 5 bytes long and gives an
// empty view, which differs from none.
std::optional<std::string_view> Entry::text(std::string_view key) const {
  std::string_view value = encoded_value(key);
  if (value.size() < 5 || static_cast<unsigned char>(value[0]) != kStr) return std::nullopt;
  return value.substr(5);
}

namespace {

Value whole_value(std::string_view encoded) {
  Reader reader(encoded);
  // Starts at depth 2 because an entry lies inside a section inside the document, so the nesting
  // limit counts from the document's top.
  Value v = reader.value(2);
  if (!reader.done()) throw Damaged("a damaged entry");
  return v;
}

// A section's value from its body. With a filter, the entries it does not
// want read as none, or are left out with `drop_unwanted`.
Value section_value(const Section& section, const EntryFilter& wanted, bool drop_unwanted) {
  // Checked before anything is decoded, so the filter sees only bytes that match their checksum.
  if (checksum(section.body) != section.sum) throw Damaged("damaged section");
  Reader body(section.body);
  if (body.peek() != kDict) {
    Value v = body.value(1);
    if (!body.done()) throw Damaged("trailing bytes");
    return v;
  }
  body.get<unsigned char>();
  auto n = body.get<std::uint32_t>();
  body.need(std::size_t(n) * 9);  // every entry takes at least nine bytes
  Dict entries;
  // When entries are dropped, the count may be far above what is kept, so nothing is reserved for
  // it.
  if (!drop_unwanted) entries.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    std::string_view slug = body.bytes(body.get<std::uint32_t>());
    const unsigned keys = body.get<unsigned char>();
    std::string_view encoded = body.bytes(body.get<std::uint32_t>());
    // An empty filter wants every entry. A filter gets views only and must not keep them after the
    // call.
    const bool want = !wanted || wanted(Entry{slug, encoded, keys});
    if (!want && drop_unwanted) continue;
    Value key = whole_value(slug);
    if (entries.contains(key)) throw Damaged("a key given twice");
    // A refused entry that is not dropped keeps its slug and its place, with none as its value.
    entries.emplace_new(std::move(key), want ? whole_value(encoded) : Value());
  }
  if (!body.done()) throw Damaged("trailing bytes");
  return Value(std::move(entries));
}

}  // namespace

std::optional<Dict> decode(std::string_view bytes, const fs::FileStamp& stamp, std::string_view only,
                           const EntryFilter& wanted, bool drop_unwanted) {
  Layout layout = layout_of(bytes, stamp);
  if (!layout.usable) return std::nullopt;
  Dict document;
  for (Section& section : layout.sections) {
    if (document.contains(section.key)) throw Damaged("a key given twice");
    if (only.empty()) {
      // The filter is meant for the one section asked for, so a whole document is decoded without
      // it; refresh_source relies on that for its comparison.
      document.emplace_new(std::move(section.key), section_value(section, {}, false));
    } else if (section.key.is_str() && section.key.as_str() == only) {
      document.emplace_new(std::move(section.key), section_value(section, wanted, drop_unwanted));
    }
  }
  return document;
}

Dict prune(const Dict& sections) {
  Dict out;
  for (const auto& [key, section] : sections) {
    if (!one_of(key, kSections) || !section.is_dict()) continue;
    Dict entries;
    entries.reserve(section.as_dict().size());
    for (const auto& [slug, entry] : section.as_dict()) {
      Dict kept;
      if (entry.is_dict()) {
        for (const auto& [k, v] : entry.as_dict()) {
          if (one_of(k, kKeys)) kept.emplace_new(k, v);
        }
        // A mapping without any of the wanted keys stays an empty mapping, so it remains distinct
        // from an entry that was no mapping.
        entries.emplace_new(slug, Value(std::move(kept)));
      } else {
        entries.emplace_new(slug, Value());
      }
    }
    out.emplace_new(key, Value(std::move(entries)));
  }
  return out;
}

std::optional<Dict> load_cache(const cache_view::Door& door, std::string_view only, const EntryFilter& wanted) {
  if (!door.ours()) return std::nullopt;
  return read_source(cache_source(door.repo_root()), only, wanted, /*drop_unwanted=*/true);
}

Dict load_personal(std::string_view only, const EntryFilter& wanted) {
  auto document = read_source(personal_source(), only, wanted);
  return document ? std::move(*document) : Dict{};
}

std::optional<Dict> load(const cache_view::Door& door, std::string_view only, const EntryFilter& wanted) {
  // Read first, because whether there are personal rules decides how the cache may be filtered.
  Dict personal = load_personal(only, wanted);
  // Nothing to merge: the entries the filter does not want are left out
  // rather than kept as none for the merge's order.
  if (personal.empty()) return load_cache(door, only, wanted);
  // Here refused entries stay as none, unlike in load_cache, because the merge needs their slugs
  // and order.
  std::optional<Dict> cache = door.ours() ? read_source(cache_source(door.repo_root()), only, wanted) : std::nullopt;
  Dict merged = context_resolution::merge_rule_sections(Value(std::move(personal)),
                                                        cache ? Value(std::move(*cache)) : Value(Dict{}));
  // None means that no rules are usable. A cache that was read but is empty still gives an empty
  // mapping.
  if (!cache && merged.empty()) return std::nullopt;
  return merged;
}

void refresh(const std::optional<stdfs::path>& repo_root) {
  // Needs no repository, and comes before the path check below, so a refused cache path does not
  // keep the personal rules from being refreshed.
  refresh_source(personal_source());
  if (!repo_root) return;
  // Never written through a link that leads out of the repository.
  const Source cache = cache_source(*repo_root);
  fs::require_inside(*repo_root, paths::prepared_rules(cache.path), /*refuse_final_link=*/true);
  refresh_source(cache);
}

void refresh_quietly(const std::optional<stdfs::path>& repo_root) noexcept {
  try {
    refresh(repo_root);
  } catch (const std::exception& e) {
    // Building the message or logging it may throw as well, and an exception leaving a noexcept
    // function would end the process.
    try {
      logger().debug(std::string("Prepared rules not refreshed: ") + e.what());
    } catch (...) {
    }
  }
}

std::optional<std::string> pattern_error(std::string_view pattern) {
  try {
    regex::Flags flags;
    // The pattern is compiled only to see whether it compiles and is then discarded, so machine
    // code for it would be wasted work.
    flags.jit = false;
    regex::Regex compiled(pattern, flags);
    return std::nullopt;
  } catch (const regex::Error& e) {
    return std::string(e.what());
  }
}

std::optional<std::string> enforcement_problem(std::string_view rule_type,
                                               const std::optional<std::string>& command_pattern) {
  // An empty pattern counts as none. For a type other than process the presence of a pattern is
  // already the problem, so it is not compiled; for a process rule "git push" passes, while "(" is
  // reported with the compiler's message.
  const bool has_pattern = command_pattern && !command_pattern->empty();
  if (rule_type != "process") {
    // Another type's enforcement is judged by what the rule checks, not by
    // a command: only a command pattern is out of place there.
    if (!has_pattern) return std::nullopt;
    return "a command pattern takes effect only in a process rule: this " + std::string(rule_type) +
           " rule would never match a command. Make it a process rule (murvel rules add --type process ...), or "
           "leave out the command pattern.";
  }
  if (has_pattern) {
    if (std::optional<std::string> error = pattern_error(*command_pattern))
      return "the command pattern " + text::quoted(*command_pattern) + " is not a valid regular expression (" + *error +
             "), so it would never match a command. Escape the characters meant literally with a "
             "backslash (for example \\( \\[ \\.), or test the pattern with grep -P first.";
  }
  return std::nullopt;
}

}  // namespace murvel::hook_rules
