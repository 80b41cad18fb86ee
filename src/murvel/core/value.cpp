/*
 * Renders, compares and converts the dynamic value, and implements the insertion-ordered dict it
 * can hold. A Dict keeps its items in a vector. Once that grows large, a hash table of positions
 * is built beside it, so the two must change together. Lookups first find a position and then
 * return a pointer into the vector; insertions and erasures bring the table up to date afterwards.
 * Key hashing has to agree with Value's equality, so a change to how numbers compare needs the
 * same change in the hash. Text output and equality recurse through lists and dicts.
 */
#include "murvel/core/value.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "murvel/core/json.hpp"
#include "murvel/core/text.hpp"

namespace murvel {

std::string Date::iso() const {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
  return buf;
}

std::string DateTime::iso(char sep) const {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d", year, month, day, sep, hour, minute, second);
  std::string out = buf;
  // The fraction appears only when nonzero and then with all six digits: 500000 microseconds give
  // ".500000".
  if (microsecond) {
    std::snprintf(buf, sizeof buf, ".%06d", microsecond);
    out += buf;
  }
  // An offset of 0 still prints "+00:00"; only a value without an offset has no suffix.
  if (utc_offset_minutes) {
    int off = *utc_offset_minutes;
    // The sign is taken before abs, because / and % on a negative offset would give negative
    // parts: -90 becomes "-01:30".
    char sign = off < 0 ? '-' : '+';
    off = std::abs(off);
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 60, off % 60);
    out += buf;
  }
  return out;
}

std::string Int::decimal() const { return is_big() ? big : std::to_string(small); }

// Accepts one optional sign and ASCII digits, and throws std::invalid_argument for anything else,
// a lone sign included. Leading zeros are dropped down to the last digit, so "-007" gives -7 and
// "-0" gives 0. Big integers are compared and hashed as text, so each number needs this one
// spelling.
Value Value::integer_from_decimal(std::string_view decimal) {
  std::string_view digits = decimal;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
  if (digits.empty()) throw std::invalid_argument("empty integer text");
  for (char c : digits)
    if (c < '0' || c > '9') throw std::invalid_argument("invalid integer text");
  // Fits into int64? Compare against the decimal text of the bounds.
  const std::string_view max_pos = "9223372036854775807";
  const std::string_view max_neg = "9223372036854775808";
  std::string_view limit = neg ? max_neg : max_pos;
  // Without leading zeros a shorter text is a smaller number, and texts of equal length order like
  // the numbers they spell.
  bool fits = digits.size() < limit.size() || (digits.size() == limit.size() && digits <= limit);
  if (fits) {
    // Accumulated unsigned because the magnitude of the lowest int64, 9223372036854775808, does
    // not fit the signed type; 0 - u then wraps to the right bit pattern.
    std::uint64_t u = 0;
    for (char c : digits) u = u * 10 + static_cast<std::uint64_t>(c - '0');
    std::int64_t v = neg ? static_cast<std::int64_t>(0 - u) : static_cast<std::int64_t>(u);
    return Value(Int{v, {}});
  }
  // Only values outside int64 get here, so a number has either a small or a big form, never both.
  // Equality and key_hash rely on that.
  std::string big = neg ? "-" : "";
  big += digits;
  return Value(Int{0, std::move(big)});
}

// ---- Dict ----

Dict::Dict(std::initializer_list<Item> items) {
  // Going through set means a repeated key keeps its first position and takes its last value.
  for (const auto& it : items) set(it.first, it.second);
}

// Slots hold positions rather than pointers, so a copied index fits the copied items without
// rehashing.
Dict::Dict(const Dict& other)
    : items_(other.items_), index_(other.index_ ? std::make_unique<Index>(*other.index_) : nullptr) {}

Dict& Dict::operator=(const Dict& other) {
  if (this != &other) {
    items_ = other.items_;
    index_ = other.index_ ? std::make_unique<Index>(*other.index_) : nullptr;
  }
  return *this;
}

namespace {

// Folds one more value into a running hash. The shifts of the seed make the order count, so
// swapping month and day normally changes the result.
std::size_t mix(std::size_t seed, std::size_t v) {
  return seed ^ (v + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2));
}

// A hash of a key that agrees with Value's loose equality: numbers equal
// across bool, int and float hash alike. Nothing for list and dict keys,
// which are looked up by scanning.
std::size_t h_text(std::string_view s, std::size_t salt) { return mix(salt, std::hash<std::string_view>{}(s)); }

std::optional<std::size_t> key_hash(const Value& key) {
  auto h_int = [](std::int64_t i) { return mix(0, std::hash<std::int64_t>{}(i)); };
  switch (key.kind()) {
    case Value::Kind::None:
      return 0x51ed270b27c5a2b1ull;
    case Value::Kind::Bool:
      return h_int(key.as_bool() ? 1 : 0);
    case Value::Kind::Int:
      // Big integers hash their decimal text with salt 1, the same salt the float case uses for
      // large whole floats.
      return key.as_int().is_big() ? h_text(key.as_int().big, 1) : h_int(key.as_int().small);
    case Value::Kind::Float: {
      double d = key.as_float();
      // Fractions, infinities and NaN equal no integer, so they can use the plain double hash.
      if (!std::isfinite(d) || d != std::floor(d)) return std::hash<double>{}(d);
      // The upper bound is exclusive: 0x1p63 is one past the largest int64, and casting it would
      // be undefined. Within the range 3.0 hashes like 3, and -0.0 like 0.
      if (d >= -0x1p63 && d < 0x1p63) return h_int(static_cast<std::int64_t>(d));
      // The largest double has 309 digits before the point, so sign and terminator fit too.
      char buf[512];  // a big integer equals the float only through this text
      std::snprintf(buf, sizeof buf, "%.0f", d);
      return h_text(buf, 1);
    }
    case Value::Kind::Str:
      return h_text(key.as_str(), 2);
    case Value::Kind::Bytes:
      return h_text(key.as_bytes().data, 3);
    case Value::Kind::Date: {
      const Date& d = key.as_date();
      return mix(mix(mix(4, d.year), d.month), d.day);
    }
    case Value::Kind::DateTime: {
      const DateTime& d = key.as_datetime();
      std::size_t h = mix(mix(mix(5, d.year), d.month), d.day);
      h = mix(mix(mix(mix(h, d.hour), d.minute), d.second), d.microsecond);
      // Adding 1 keeps an offset of 0 apart from no offset, since those two datetimes are unequal.
      return mix(h, d.utc_offset_minutes ? static_cast<std::size_t>(*d.utc_offset_minutes) + 1 : 0);
    }
    case Value::Kind::List:
    case Value::Kind::Dict:
      return std::nullopt;
  }
  return std::nullopt;
}

// Must give what key_hash gives for a str key: find_text probes with this hash for slots that were
// filled using key_hash.
std::size_t text_key_hash(std::string_view s) { return h_text(s, 2); }

// Where a key's probe sequence starts. The key hashes above keep whole
// numbers as they are, so they are mixed here with a per-process seed: keys
// a document chose to share their low bits do not pile up in one run of
// slots.
std::size_t first_slot(std::size_t hash, std::size_t mask) {
  // Initialised once and then fixed, as a slot's place depends on it. Sharing it between dicts
  // also keeps copied indexes valid.
  static const std::uint64_t seed = [] {
    int local = 0;
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&local)) * 0x9e3779b97f4a7c15ull;
  }();
  // The mask keeps only low bits, so the shifts and multiplications first let the high bits
  // influence them.
  std::uint64_t x = hash ^ seed;
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return static_cast<std::size_t>(x) & mask;
}

}  // namespace

std::optional<std::size_t> Dict::find_text(std::string_view key) const {
  if (!index_) {
    // The kind is tested first because as_str throws for a key that is not text.
    for (std::size_t i = 0; i < items_.size(); ++i)
      if (items_[i].first.is_str() && items_[i].first.as_str() == key) return i;
    return std::nullopt;
  }
  // The table is at most half full, so a probe for an absent key always reaches an empty slot and
  // stops.
  const std::size_t h = text_key_hash(key);
  const std::vector<Slot>& slots = index_->slots;
  const std::size_t mask = slots.size() - 1;
  // Equal keys sit along the probe sequence in the order they were added: the
  // first match is the earliest.
  for (std::size_t i = first_slot(h, mask); slots[i].pos != kEmpty; i = (i + 1) & mask) {
    // The stored hash spares most key comparisons, but different keys may share a hash, so the key
    // itself still decides.
    if (slots[i].hash != h) continue;
    const Value& k = items_[slots[i].pos].first;
    if (k.is_str() && k.as_str() == key) return slots[i].pos;
  }
  return std::nullopt;
}

std::optional<std::size_t> Dict::find_other(const Value& key) const {
  // List and dict keys have no hash and are not in the table, so they are scanned for even when an
  // index exists. Any other key can skip them, as it never equals a list or dict.
  std::optional<std::size_t> h = index_ ? key_hash(key) : std::nullopt;
  if (!h) {
    for (std::size_t i = 0; i < items_.size(); ++i)
      if (items_[i].first == key) return i;
    return std::nullopt;
  }
  const std::vector<Slot>& slots = index_->slots;
  const std::size_t mask = slots.size() - 1;
  for (std::size_t i = first_slot(*h, mask); slots[i].pos != kEmpty; i = (i + 1) & mask)
    if (slots[i].hash == *h && items_[slots[i].pos].first == key) return slots[i].pos;
  return std::nullopt;
}

// Needs an existing index and an item already stored at `pos`. It does not look for an equal key.
void Dict::index_item(std::size_t pos) {
  std::optional<std::size_t> h = key_hash(items_[pos].first);
  if (!h) return;
  // Checked before inserting, to keep the table at most half full. With 64 slots the 33rd key
  // makes 66 > 64, and the rebuild for 33 items needs 68 and so takes 128.
  if ((index_->used + 1) * 2 > index_->slots.size()) {
    rebuild_index(items_.size());  // indexes `pos` too
    return;
  }
  std::vector<Slot>& slots = index_->slots;
  const std::size_t mask = slots.size() - 1;
  std::size_t i = first_slot(*h, mask);
  while (slots[i].pos != kEmpty) i = (i + 1) & mask;
  slots[i] = Slot{*h, pos};
  ++index_->used;
}

// A fresh index of every item, with room for `capacity` keys.
void Dict::rebuild_index(std::size_t capacity) {
  // The size stays a power of two because `size - 1` serves as the bit mask. 24 items need 50
  // slots and get 64; 40 need 82 and get 128.
  std::size_t size = 64;
  while (size < 2 * std::max(capacity, items_.size()) + 2) size *= 2;
  index_ = std::make_unique<Index>();
  index_->slots.resize(size);
  const std::size_t mask = size - 1;
  // Going in item order puts the earlier of two equal keys first on the probe path, which
  // find_text depends on.
  for (std::size_t pos = 0; pos < items_.size(); ++pos) {
    std::optional<std::size_t> h = key_hash(items_[pos].first);
    if (!h) continue;
    std::size_t i = first_slot(*h, mask);
    while (index_->slots[i].pos != kEmpty) i = (i + 1) & mask;
    index_->slots[i] = Slot{*h, pos};
    ++index_->used;
  }
}

void Dict::reserve(std::size_t n) {
  items_.reserve(n);
  // A large reservation builds the index at once, even for an empty dict, so adding up to `n` keys
  // causes no rebuild: 100 needs 202 slots and gets 256.
  if (n >= kIndexThreshold && (!index_ || index_->slots.size() < 2 * n + 2)) rebuild_index(n);
}

// Called after an item was pushed to the back.
void Dict::appended() {
  if (index_) {
    index_item(items_.size() - 1);
  } else if (items_.size() >= kIndexThreshold) {
    // Also reached after mutable iteration dropped the index. Lookups do not restore it, so they
    // scan until the next append or a large enough reserve.
    rebuild_index();
  }
}

// The pointer leads into the item vector. Adding a key may reallocate the vector and erasing one
// shifts later items, so do not hold it across either.
const Value* Dict::get(std::string_view key) const& {
  auto pos = find_text(key);
  return pos ? &items_[*pos].second : nullptr;
}
const Value& Dict::get_or_none(std::string_view key) const& {
  static const Value none;
  const Value* v = get(key);
  return v ? *v : none;
}

// Casting const away is sound here because this overload runs only on a non-const dict.
Value* Dict::get(std::string_view key) & { return const_cast<Value*>(static_cast<const Dict*>(this)->get(key)); }
const Value* Dict::get(const Value& key) const& {
  // Text keys take the same path as the string_view overload, so find_other never has to handle
  // them.
  if (key.is_str()) return get(std::string_view(key.as_str()));
  auto pos = find_other(key);
  return pos ? &items_[*pos].second : nullptr;
}
Value* Dict::get(const Value& key) & { return const_cast<Value*>(static_cast<const Dict*>(this)->get(key)); }

void Dict::set(std::string_view key, Value value) {
  if (Value* existing = get(key)) {
    *existing = std::move(value);
    return;
  }
  items_.emplace_back(Value(key), std::move(value));
  appended();
}
void Dict::set(const char* key, Value value) { set(std::string_view(key), std::move(value)); }
void Dict::set(const std::string& key, Value value) { set(std::string_view(key), std::move(value)); }
// Only the value is replaced when an equal key exists. After key 1, setting true or 1.0 updates
// that item and the key stays 1.
void Dict::set(const Value& key, Value value) {
  if (Value* existing = get(key)) {
    *existing = std::move(value);
    return;
  }
  items_.emplace_back(key, std::move(value));
  // Must follow the emplace, since it indexes the last item.
  appended();
}
Value& Dict::operator[](std::string_view key) & {
  if (Value* existing = get(key)) return *existing;
  items_.emplace_back(Value(key), Value());
  appended();
  // Indexing leaves the item vector alone, so the last item is still the new one. The reference
  // lasts until the vector next changes.
  return items_.back().second;
}
void Dict::emplace_new(Value key, Value value) {
  items_.emplace_back(std::move(key), std::move(value));
  appended();
}
bool Dict::erase(std::string_view key) {
  auto pos = find_text(key);
  if (!pos) return false;
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(*pos));
  // Every item behind the erased one moved down by one, so the stored positions are stale. The
  // full rebuild makes each erase linear in the size.
  if (index_) rebuild_index();
  return true;
}
bool Dict::erase(const Value& key) {
  if (key.is_str()) return erase(std::string_view(key.as_str()));
  auto pos = find_other(key);
  if (!pos) return false;
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(*pos));
  if (index_) rebuild_index();
  return true;
}
bool Dict::operator==(const Dict& other) const {
  // The loop only checks that this dict's keys are in the other, so without the size test {a: 1}
  // would equal {a: 1, b: 2}.
  if (size() != other.size()) return false;
  for (const auto& [k, v] : items_) {
    const Value* o = other.get(k);
    if (!o || !(*o == v)) return false;
  }
  return true;
}

// ---- Value ----

std::int64_t Value::as_i64() const {
  const Int& i = as_int();
  // A big integer leaves `small` at 0, which would otherwise be returned as if it were the value.
  if (i.is_big()) throw std::out_of_range("integer out of 64-bit range");
  return i.small;
}

const Value* Value::get(std::string_view key) const& { return is_dict() ? as_dict().get(key) : nullptr; }

std::string Value::str_or(std::string_view fallback) const { return is_str() ? as_str() : std::string(fallback); }

double Value::to_double() const {
  switch (kind()) {
    case Kind::Bool:
      return as_bool() ? 1.0 : 0.0;
    case Kind::Int:
      // strtod rounds to the nearest double and gives infinity when the number is beyond its
      // range.
      return as_int().is_big() ? std::strtod(as_int().big.c_str(), nullptr) : static_cast<double>(as_int().small);
    case Kind::Float:
      return as_float();
    default:
      throw std::bad_variant_access();
  }
}

bool Value::truthy() const {
  switch (kind()) {
    case Kind::None:
      return false;
    case Kind::Bool:
      return as_bool();
    case Kind::Int:
      return as_int().is_big() || as_int().small != 0;
    case Kind::Float:
      // NaN differs from 0.0, so it counts as true.
      return as_float() != 0.0;
    case Kind::Str:
      return !as_str().empty();
    case Kind::Bytes:
      return !as_bytes().data.empty();
    case Kind::Date:
    case Kind::DateTime:
      return true;
    case Kind::List:
      return !as_list().empty();
    case Kind::Dict:
      return !as_dict().empty();
  }
  return false;
}

const char* Value::type_name() const {
  // Indexed by the variant's alternative, so this order must match both the variant and Kind.
  static const char* const names[] = {"NoneType", "bool", "int",      "float", "str",
                                      "bytes",    "date", "datetime", "list",  "dict"};
  return names[v_.index()];
}

// Escapes byte by byte, without decoding UTF-8: the two bytes of "é" come out as \xc3\xa9. Double
// quotes are used only if the data holds ' and no ".
static std::string bytes_repr(const std::string& data) {
  bool has_sq = data.find('\'') != std::string::npos;
  bool has_dq = data.find('"') != std::string::npos;
  char quote = (has_sq && !has_dq) ? '"' : '\'';
  std::string out = "b";
  out += quote;
  // Read as unsigned char: where char is signed, bytes from 0x80 up would turn negative and be
  // formatted with extra hex digits.
  for (unsigned char c : data) {
    if (c == '\\') out += "\\\\";
    else if (c == static_cast<unsigned char>(quote)) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else out += static_cast<char>(c);
  }
  out += quote;
  return out;
}

std::string Value::repr() const {
  switch (kind()) {
    case Kind::None:
      return "None";
    case Kind::Bool:
      return as_bool() ? "True" : "False";
    case Kind::Int:
      return as_int().decimal();
    case Kind::Float:
      return json::float_repr(as_float(), /*python_names=*/true);
    case Kind::Str:
      return text::quoted(as_str());
    case Kind::Bytes:
      return bytes_repr(as_bytes().data);
    case Kind::Date: {
      const Date& d = as_date();
      return "datetime.date(" + std::to_string(d.year) + ", " + std::to_string(d.month) + ", " + std::to_string(d.day) +
             ")";
    }
    case Kind::DateTime: {
      const DateTime& d = as_datetime();
      std::string out = "datetime.datetime(" + std::to_string(d.year) + ", " + std::to_string(d.month) + ", " +
                        std::to_string(d.day) + ", " + std::to_string(d.hour) + ", " + std::to_string(d.minute);
      // The arguments are positional, so zero seconds must still be written when microseconds
      // follow: 10:00:00.5 ends in "10, 0, 0, 500000".
      if (d.second || d.microsecond) out += ", " + std::to_string(d.second);
      if (d.microsecond) out += ", " + std::to_string(d.microsecond);
      // +90 minutes print as seconds=5400. -300 print as days=-1, seconds=68400, that is 86400 -
      // 18000.
      if (d.utc_offset_minutes) {
        if (*d.utc_offset_minutes == 0) out += ", tzinfo=datetime.timezone.utc";
        else if (*d.utc_offset_minutes > 0)
          out += ", tzinfo=datetime.timezone(datetime.timedelta(seconds=" + std::to_string(*d.utc_offset_minutes * 60) +
                 "))";
        else  // a negative timedelta is shown as days=-1 plus positive seconds
          out += ", tzinfo=datetime.timezone(datetime.timedelta(days=-1, seconds=" +
                 std::to_string(86400 + *d.utc_offset_minutes * 60) + "))";
      }
      return out + ")";
    }
    case Kind::List: {
      std::string out = "[";
      bool first = true;
      for (const auto& v : as_list()) {
        if (!first) out += ", ";
        first = false;
        out += v.repr();
      }
      return out + "]";
    }
    case Kind::Dict: {
      std::string out = "{";
      bool first = true;
      // as_dict() is const here, so the iteration does not drop the dict's index.
      for (const auto& [k, v] : as_dict()) {
        if (!first) out += ", ";
        first = false;
        out += k.repr();
        out += ": ";
        out += v.repr();
      }
      return out + "}";
    }
  }
  return {};
}

// Only a top-level str, date or datetime is plain; inside a list or dict it shows in its literal
// form, as repr handles the nesting.
std::string Value::to_text() const {
  switch (kind()) {
    case Kind::Str:
      return as_str();
    case Kind::Date:
      return as_date().iso();
    case Kind::DateTime:
      return as_datetime().iso(' ');
    default:
      return repr();
  }
}

bool Value::operator==(const Value& other) const {
  Kind a = kind(), b = other.kind();
  auto numeric = [](Kind k) { return k == Kind::Bool || k == Kind::Int || k == Kind::Float; };
  if (numeric(a) && numeric(b)) {
    if (a == Kind::Int && b == Kind::Int) return as_int() == other.as_int();
    // Must come before as_i, which would read a big integer as 0. Two Ints are already settled, so
    // the other side is a bool or a float, and no bool is that large.
    if ((a == Kind::Int && as_int().is_big()) || (b == Kind::Int && other.as_int().is_big())) {
      // A big integer only equals a float of exactly that value.
      const Value& big = a == Kind::Int && as_int().is_big() ? *this : other;
      const Value& rest = &big == this ? other : *this;
      if (!rest.is_float() || !std::isfinite(rest.as_float())) return false;
      char buf[512];
      std::snprintf(buf, sizeof buf, "%.0f", rest.as_float());
      // "%.0f" rounds a fraction away, so the floor test is needed as well. 1e20 prints as
      // 100000000000000000000 and equals that integer.
      return std::floor(rest.as_float()) == rest.as_float() && big.as_int().big == buf;
    }
    auto as_i = [](const Value& v) { return v.is_bool() ? std::int64_t(v.as_bool()) : v.as_int().small; };
    if (a != Kind::Float && b != Kind::Float) return as_i(*this) == as_i(other);
    if (a == Kind::Float && b == Kind::Float) return as_float() == other.as_float();
    // An integer equals a float only when the float holds exactly that value
    // (converting the integer to double would round above 2**53).
    const Value& f = a == Kind::Float ? *this : other;
    const Value& i = a == Kind::Float ? other : *this;
    double d = f.as_float();
    // Rules out what the cast below cannot represent. Comparing as integers keeps 9007199254740993
    // unequal to 9007199254740992.0, though as doubles they would match.
    if (!std::isfinite(d) || d != std::floor(d) || d < -0x1p63 || d >= 0x1p63) return false;
    return static_cast<std::int64_t>(d) == as_i(i);
  }
  if (a != b) return false;
  // Lists and dicts come back to this operator for their elements, so [1] equals [1.0]. Datetimes
  // compare field by field: 10:00+00:00 and 11:00+01:00 are unequal.
  return v_ == other.v_;
}

}  // namespace murvel
