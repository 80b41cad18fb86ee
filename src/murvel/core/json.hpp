// JSON reader and writer over Value.
//
// Writer forms:
//   compact   "," and ":" with no blanks (output envelope, ledger lines)
//   canonical compact with keys sorted by code point at every level (hashing)
//   spaced    ", " and ": " on one line (log lines, hook answers)
//   indented  one member per line, `indent` blanks per level, ": " after keys
// Text is escaped to pure ASCII by default: \" \\ \n \r \t \b \f, every other
// character outside 0x20..0x7E as \u00xx (lower-case hex), characters beyond
// U+FFFF as a surrogate pair; "/" is not escaped. Floats are written in the
// shortest form that reads back to the same value, keeping ".0" on whole
// values, with the exponent form outside [1e-4, 1e16) ("1e+16", "1e-05");
// non-finite floats as NaN, Infinity, -Infinity. Dates and datetimes are
// written as their ISO text; bytes are refused (json::TypeError).
// Lone surrogates held in text (three-byte form, from \udxxx escapes) are
// written as \udxxx in both ASCII and UTF-8 mode, so the output stays valid
// UTF-8 and reads back to the same text; bytes that are not UTF-8 at all are
// written as U+FFFD. Dict keys that are not text are written the way the
// reference encoder does (2 -> "2", 1.5 -> "1.5", true -> "true", null ->
// "null"); other key kinds, and sorting keys of kinds that do not order
// against each other (text and numbers), throw TypeError.
#pragma once

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "murvel/core/value.hpp"

namespace murvel::json {

class TypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ParseError : public std::runtime_error {
 public:
  ParseError(const std::string& msg, std::size_t pos) : std::runtime_error(msg), pos(pos) {}
  std::size_t pos;
};

enum class Style { Compact, Spaced, Indented };

struct WriteOptions {
  Style style = Style::Compact;
  bool sort_keys = false;
  int indent = 2;            // Style::Indented only
  bool ensure_ascii = true;  // false: non-ASCII text is written as UTF-8
  bool allow_nan = true;     // false: a non-finite float throws TypeError
  bool nan_as_null = false;  // true: a non-finite float is written as null
};

std::string dump(const Value& value, const WriteOptions& options = {});
inline std::string compact(const Value& v) { return dump(v); }
inline std::string canonical(const Value& v) { return dump(v, {Style::Compact, true}); }
inline std::string spaced(const Value& v) { return dump(v, {Style::Spaced}); }
inline std::string indented(const Value& v, int indent = 2) {
  WriteOptions o;
  o.style = Style::Indented;
  o.indent = indent;
  return dump(v, o);
}

// Shortest round-trip text of a float in the layout above. With
// `python_names` non-finite values read "nan", "inf", "-inf" (the literal
// form used in messages) instead of the JSON literals.
std::string float_repr(double d, bool python_names = false);

// Parses one JSON document (surrounding whitespace allowed). Integers stay
// integers (exact at any size), "1.0" stays a float; NaN, Infinity and
// -Infinity are accepted; duplicate keys: the last value wins at the first
// key's position; raw control characters inside strings are refused; invalid
// UTF-8 in the input is refused; a leading byte-order mark is refused;
// nesting deeper than 1000 levels is refused. Throws ParseError whose message
// reads like "Expecting value: line 1 column 5 (char 4)" (char counts code
// points) and whose `pos` is the byte offset.
Value parse(std::string_view text);

// The part of a document to build: a tree of keys. A key without children
// keeps its whole value; the children of a key apply to an object under it
// and to every object in a list under it (lists in lists too). An empty tree
// keeps the whole document.
struct Fields {
  std::vector<std::pair<std::string, Fields>> keys;

  Fields() = default;
  Fields(std::initializer_list<std::pair<std::string, Fields>> k) : keys(k) {}
  bool whole() const { return keys.empty(); }
  const Fields* find(std::string_view key) const;
};

// Parses like `parse`, building only the members `keep` names: the rest is
// checked by the same rules (so the same documents are refused) but never
// built. The result equals `parse(text)` cut down to `keep` (objects keep
// their kept members in their own order; duplicate keys resolve as above).
Value parse(std::string_view text, const Fields& keep);

}  // namespace murvel::json
