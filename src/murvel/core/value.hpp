// The dynamic value every YAML and JSON document becomes.
//
// Kinds: none, bool, int (64-bit, or exact decimal text beyond that range),
// float, str (UTF-8; lone surrogates from JSON escapes kept as 3-byte
// sequences), bytes, date, datetime, list and dict (insertion-ordered, keys are
// values themselves because YAML allows non-text keys).
//
// Semantics follow what stored files and messages rely on: truthiness, loose
// numeric equality (1 == 1.0 == true), type names ("NoneType", "str", ...),
// the literal form of a value ("'text'", "True", "[1, 'a']") and its plain
// text form.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace murvel {

class Value;

struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

struct Date {
  int year = 1970, month = 1, day = 1;
  bool operator==(const Date&) const = default;
  std::string iso() const;  // YYYY-MM-DD
};

struct DateTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int microsecond = 0;
  // Offset from UTC in minutes when the value is zone-aware.
  std::optional<int> utc_offset_minutes;
  bool operator==(const DateTime&) const = default;
  // "YYYY-MM-DDTHH:MM:SS[.ffffff][+HH:MM]" with `sep` between date and time.
  std::string iso(char sep = 'T') const;
};

// Integer that may exceed 64 bits: `small` is valid when `big` is empty;
// otherwise `big` holds the exact decimal text (with a leading '-' if negative).
struct Int {
  std::int64_t small = 0;
  std::string big;
  bool is_big() const { return !big.empty(); }
  std::string decimal() const;
  bool operator==(const Int& o) const { return small == o.small && big == o.big; }
};

using List = std::vector<Value>;

class Dict {
 public:
  using Item = std::pair<Value, Value>;
  using iterator = std::vector<Item>::iterator;
  using const_iterator = std::vector<Item>::const_iterator;

  Dict() = default;
  Dict(std::initializer_list<Item> items);
  Dict(const Dict& other);
  Dict& operator=(const Dict& other);
  Dict(Dict&&) noexcept = default;
  Dict& operator=(Dict&&) noexcept = default;

  // Bodies that touch the items follow Value's definition: an Item is
  // complete only there.
  std::size_t size() const;
  bool empty() const;
  // Mutable iteration may change keys, so it drops the lookup index.
  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;
  // Accessors that hand out a pointer or a reference into the dict refuse a
  // temporary dict: the pointer would outlive it (bind the dict to a name).
  const std::vector<Item>& items() const& { return items_; }
  const std::vector<Item>& items() const&& = delete;

  // Lookups by text key (the common case) and by any value key. The
  // const char* and std::string overloads pick the text form (both would
  // otherwise convert to string_view and to Value alike).
  const Value* get(std::string_view key) const&;
  Value* get(std::string_view key) &;
  const Value* get(const char* key) const& { return get(std::string_view(key)); }
  Value* get(const char* key) & { return get(std::string_view(key)); }
  const Value* get(const std::string& key) const& { return get(std::string_view(key)); }
  Value* get(const std::string& key) & { return get(std::string_view(key)); }
  const Value* get(const Value& key) const&;
  Value* get(const Value& key) &;
  const Value* get(std::string_view key) const&& = delete;
  const Value* get(const char* key) const&& = delete;
  const Value* get(const std::string& key) const&& = delete;
  const Value* get(const Value& key) const&& = delete;
  bool contains(std::string_view key) const { return get(key) != nullptr; }
  bool contains(const char* key) const { return get(std::string_view(key)) != nullptr; }
  bool contains(const std::string& key) const { return get(std::string_view(key)) != nullptr; }
  bool contains(const Value& key) const { return get(key) != nullptr; }
  // The member under a text key, or a shared none value when it is absent
  // (a missing key reads like a stored null).
  const Value& get_or_none(std::string_view key) const&;
  const Value& get_or_none(std::string_view key) const&& = delete;

  // Sets a key: an existing key keeps its position, a new key goes last.
  void set(std::string_view key, Value value);
  void set(const char* key, Value value);
  void set(const std::string& key, Value value);
  void set(const Value& key, Value value);
  // Inserts a none value for a missing key; returns a reference either way.
  Value& operator[](std::string_view key) &;
  Value& operator[](std::string_view key) && = delete;
  bool erase(std::string_view key);
  bool erase(const char* key) { return erase(std::string_view(key)); }
  bool erase(const std::string& key) { return erase(std::string_view(key)); }
  bool erase(const Value& key);
  // Appends without looking for the key: the caller guarantees it is absent
  // (parsers that have already resolved duplicates).
  void emplace_new(Value key, Value value);
  // Room for `n` items, in the items and in the index.
  void reserve(std::size_t n);

  bool operator==(const Dict& other) const;  // order-insensitive, like a mapping

 private:
  // Dicts from large documents get a position index of their keys so
  // lookups stay constant-time; small dicts are scanned. Every key but a list
  // or dict key is indexed by a hash that agrees with the loose equality (1,
  // 1.0 and true hash alike); list and dict keys are scanned. The index is
  // one flat table (open addressing, linear probing): no allocation per key.
  static constexpr std::size_t kIndexThreshold = 24;
  struct Slot {
    std::size_t hash = 0;
    std::size_t pos = kEmpty;  // position in items_
  };
  static constexpr std::size_t kEmpty = static_cast<std::size_t>(-1);
  // Held by pointer: a Value (and so every list element) stays small.
  struct Index {
    std::vector<Slot> slots;  // a power of two, at most half full
    std::size_t used = 0;
  };

  std::optional<std::size_t> find_text(std::string_view key) const;
  std::optional<std::size_t> find_other(const Value& key) const;
  void index_item(std::size_t pos);
  void appended();
  void rebuild_index(std::size_t capacity = 0);
  void drop_index() { index_.reset(); }

  std::vector<Item> items_;
  std::unique_ptr<Index> index_;  // present once the dict is large
};

class Value {
 public:
  enum class Kind { None, Bool, Int, Float, Str, Bytes, Date, DateTime, List, Dict };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(Int{i, {}}) {}
  Value(long i) : v_(Int{i, {}}) {}
  Value(long long i) : v_(Int{static_cast<std::int64_t>(i), {}}) {}
  Value(unsigned i) : v_(Int{i, {}}) {}
  Value(Int i) : v_(std::move(i)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(Date d) : v_(d) {}
  Value(DateTime d) : v_(d) {}
  Value(List l) : v_(std::move(l)) {}
  Value(Dict d) : v_(std::move(d)) {}

  // An integer from exact decimal text of any size ("-123", "99999999999999999999").
  static Value integer_from_decimal(std::string_view decimal);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_none() const { return kind() == Kind::None; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_int() const { return kind() == Kind::Int; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_number() const { return is_int() || is_float(); }  // bool excluded
  bool is_str() const { return kind() == Kind::Str; }
  bool is_bytes() const { return kind() == Kind::Bytes; }
  bool is_date() const { return kind() == Kind::Date; }
  bool is_datetime() const { return kind() == Kind::DateTime; }
  bool is_list() const { return kind() == Kind::List; }
  bool is_dict() const { return kind() == Kind::Dict; }

  // Accessors throw std::bad_variant_access on the wrong kind. Those that
  // hand out a reference or a pointer into the value refuse a temporary
  // value: the reference would outlive it (bind the value to a name first).
  bool as_bool() const { return std::get<bool>(v_); }
  const Int& as_int() const& { return std::get<Int>(v_); }
  const Int& as_int() const&& = delete;
  // The 64-bit value; throws std::out_of_range for a big integer.
  std::int64_t as_i64() const;
  double as_float() const { return std::get<double>(v_); }
  const std::string& as_str() const& { return std::get<std::string>(v_); }
  std::string& as_str() & { return std::get<std::string>(v_); }
  const std::string& as_str() const&& = delete;
  const Bytes& as_bytes() const& { return std::get<Bytes>(v_); }
  const Bytes& as_bytes() const&& = delete;
  const Date& as_date() const& { return std::get<Date>(v_); }
  const Date& as_date() const&& = delete;
  const DateTime& as_datetime() const& { return std::get<DateTime>(v_); }
  const DateTime& as_datetime() const&& = delete;
  const List& as_list() const& { return std::get<List>(v_); }
  List& as_list() & { return std::get<List>(v_); }
  const List& as_list() const&& = delete;
  const Dict& as_dict() const& { return std::get<Dict>(v_); }
  Dict& as_dict() & { return std::get<Dict>(v_); }
  const Dict& as_dict() const&& = delete;

  // Convenience: the member of a dict value, or nullptr (also for non-dicts).
  const Value* get(std::string_view key) const&;
  const Value* get(std::string_view key) const&& = delete;
  // The text of a str value, or `fallback` for every other kind.
  std::string str_or(std::string_view fallback) const;

  // Numeric value of bool/int/float (big ints convert approximately).
  double to_double() const;

  // Python-style truthiness: none, false, 0, 0.0, "", b"", [] and {} are false.
  bool truthy() const;
  // "NoneType", "bool", "int", "float", "str", "bytes", "date", "datetime", "list", "dict".
  const char* type_name() const;
  // Literal form: 'text', 3.0, True, None, [1, 'a'], {'k': 'v'}, b'..',
  // datetime.date(2024, 1, 1), datetime.datetime(2024, 1, 1, 10, 0).
  std::string repr() const;
  // Plain text form: text as is, dates in ISO form, everything else as repr().
  std::string to_text() const;

  // Loose equality: numbers compare by value across bool/int/float; lists
  // elementwise; dicts as mappings.
  bool operator==(const Value& other) const;
  bool operator!=(const Value& other) const { return !(*this == other); }

 private:
  std::variant<std::monostate, bool, Int, double, std::string, Bytes, Date, DateTime, List, Dict> v_;
};

inline std::size_t Dict::size() const { return items_.size(); }
inline bool Dict::empty() const { return items_.empty(); }
inline Dict::iterator Dict::begin() {
  drop_index();
  return items_.begin();
}
inline Dict::iterator Dict::end() {
  drop_index();
  return items_.end();
}
inline Dict::const_iterator Dict::begin() const { return items_.begin(); }
inline Dict::const_iterator Dict::end() const { return items_.end(); }

}  // namespace murvel
