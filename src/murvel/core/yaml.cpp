/*
 * Turns YAML text into Value trees and Value trees back into block-style YAML. Loading has two
 * stages: Parser reads libyaml events into a graph of Nodes that it owns, with aliases pointing at
 * the anchored node, and Constructor then walks that graph to build Values, so the Parser must
 * live until construction ends. Typed loading resolves plain scalars by YAML 1.1 rules, while text
 * loading keeps each scalar as its string. Dumping goes through Emitter, which asks the same
 * resolver whether a string would read back as another type and quotes it if so. Malformed input,
 * nesting that is too deep and excessive alias expansion are reported by throwing Error.
 */
#include "murvel/core/yaml.hpp"

#include <yaml.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "murvel/core/bignum.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/text.hpp"

namespace murvel::yaml {
namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";
constexpr std::string_view kStr = "tag:yaml.org,2002:str";
constexpr std::string_view kInt = "tag:yaml.org,2002:int";
constexpr std::string_view kFloat = "tag:yaml.org,2002:float";
constexpr std::string_view kBool = "tag:yaml.org,2002:bool";
constexpr std::string_view kNull = "tag:yaml.org,2002:null";
constexpr std::string_view kTimestamp = "tag:yaml.org,2002:timestamp";
constexpr std::string_view kBinary = "tag:yaml.org,2002:binary";
constexpr std::string_view kMap = "tag:yaml.org,2002:map";
constexpr std::string_view kSeq = "tag:yaml.org,2002:seq";
constexpr std::string_view kSet = "tag:yaml.org,2002:set";
constexpr std::string_view kOmap = "tag:yaml.org,2002:omap";
constexpr std::string_view kPairs = "tag:yaml.org,2002:pairs";
constexpr std::string_view kMerge = "tag:yaml.org,2002:merge";

// Nodes expanded through aliases beyond the document's own nodes.
constexpr std::size_t kAliasExpansionLimit = 100000;
// What a load may produce, in bytes of scalar text plus a fixed charge per
// node: a floor for small documents and a multiple of the input, so aliases
// cannot turn a small file into a large value.
constexpr std::size_t kExpansionFloorBytes = std::size_t{1} << 20;
// A 1000-byte input may therefore produce 1048576 + 8 * 1000 = 1056576 bytes.
constexpr std::size_t kExpansionFactor = 8;
constexpr std::size_t kNodeBytes = 16;
// Applied to the stack of open collections while composing, and separately to the chain of nested
// merges in flatten.
constexpr int kMaxDepth = 1000;

std::string where(std::size_t line, std::size_t column) {
  return "line " + std::to_string(line + 1) + ", column " + std::to_string(column + 1);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ---------------------------------------------------------------------------
// YAML 1.1 implicit resolution of plain scalars.

enum class Implicit { Str, Null, Bool, Int, Float, Timestamp, Merge, Value };

// Matches exact spellings, so "yEs" and a lone "y" stay text when untagged. An explicit bool tag
// skips this test and goes to construct_bool, which ignores case.
bool match_bool(std::string_view s) {
  static constexpr std::string_view words[] = {"yes",   "Yes",   "YES",   "no", "No", "NO", "true", "True", "TRUE",
                                               "false", "False", "FALSE", "on", "On", "ON", "off",  "Off",  "OFF"};
  for (auto w : words)
    if (s == w) return true;
  return false;
}

// Empty text counts as null, which is how a key with nothing after its colon loads. resolve_plain
// also depends on this, since it reads s[0] right after the call.
bool match_null(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// Consumes `(:[0-5]?[0-9])+`; true if at least one group was read.
bool eat_sexagesimal_groups(std::string_view s, std::size_t& i) {
  bool any = false;
  while (i < s.size() && s[i] == ':') {
    std::size_t j = i + 1, n = 0;
    while (j + n < s.size() && is_digit(s[j + n])) ++n;
    // The whole digit run is counted before deciding, so a group with three digits such as ":075"
    // fails instead of being cut after two.
    if (n == 1) {
      i = j + 1;
    } else if (n == 2 && s[j] <= '5') {
      i = j + 2;
    } else {
      // i may already stand past earlier groups here, so a caller has to give up on false rather
      // than go on reading from i.
      return false;
    }
    any = true;
  }
  return any;
}

// Returns the index of the first character from i on that fails pred, or s.size(). A result equal
// to the starting index means nothing was read.
std::size_t eat_while(std::string_view s, std::size_t i, bool (*pred)(char)) {
  while (i < s.size() && pred(s[i])) ++i;
  return i;
}

bool digit_or_us(char c) { return is_digit(c) || c == '_'; }
bool bin_or_us(char c) { return c == '0' || c == '1' || c == '_'; }
bool oct_or_us(char c) { return (c >= '0' && c <= '7') || c == '_'; }
bool hex_or_us(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '_'; }

// `[eE][-+][0-9]+` at i (optional); false when a partial exponent is present.
bool eat_exponent(std::string_view s, std::size_t& i) {
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    // The sign is mandatory and at least one character must follow it, so "1.0e+3" is a float
    // while "1.0e3" ends up as text. The length test comes first because s[i + 1] is read after
    // it.
    if (i + 2 >= s.size() + 0 || (s[i + 1] != '-' && s[i + 1] != '+')) return false;
    std::size_t j = eat_while(s, i + 2, [](char c) { return is_digit(c); });
    if (j == i + 2) return false;
    i = j;
  }
  return true;
}

// Apart from the infinity and nan words, a float must contain a dot: "12" falls through to
// match_int, and "1e+5" is text. Infinity may carry a sign, nan may not.
bool match_float(std::string_view s) {
  if (s.empty()) return false;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  std::size_t i = 0;
  if (s[0] == '.') {  // \.[0-9][0-9_]*(exp)?
    // A digit must follow the dot directly. The branch is entered only when the dot comes first,
    // so "-.5" is refused by the digit test further down and stays text.
    if (s.size() < 2 || !is_digit(s[1])) return false;
    i = eat_while(s, 2, digit_or_us);
    return eat_exponent(s, i) && i == s.size();
  }
  if (s[0] == '-' || s[0] == '+') i = 1;
  std::string_view rest = s.substr(i);
  if (rest == ".inf" || rest == ".Inf" || rest == ".INF") return true;
  if (i >= s.size() || !is_digit(s[i])) return false;
  i = eat_while(s, i + 1, digit_or_us);
  if (i < s.size() && s[i] == '.') {
    i = eat_while(s, i + 1, digit_or_us);
    return eat_exponent(s, i) && i == s.size();
  }
  if (i < s.size() && s[i] == ':') {
    if (!eat_sexagesimal_groups(s, i)) return false;
    // Without a fraction the base-60 form belongs to match_int: "1:30" is an integer and "1:30.5"
    // a float.
    if (i >= s.size() || s[i] != '.') return false;
    i = eat_while(s, i + 1, digit_or_us);
    return i == s.size();
  }
  return false;
}

// Accepts binary, octal, hexadecimal, decimal and base-60 forms, with underscores allowed after
// the first digit. It checks only the shape; construct_int does the conversion.
bool match_int(std::string_view s) {
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) i = 1;
  if (i >= s.size() || !is_digit(s[i])) return false;
  if (s[i] == '0') {
    if (i + 1 == s.size()) return true;
    char c = s[i + 1];
    if (c == 'b') return s.size() > i + 2 && eat_while(s, i + 2, bin_or_us) == s.size();
    if (c == 'x') return s.size() > i + 2 && eat_while(s, i + 2, hex_or_us) == s.size();
    // A leading zero means octal, so "017" matches but "08" does not and stays text. "0:30" fails
    // here too, because a base-60 number may not begin with zero.
    return eat_while(s, i + 1, oct_or_us) == s.size();
  }
  i = eat_while(s, i + 1, digit_or_us);
  if (i == s.size()) return true;
  // For "190:20:30" the digits stop at the first colon and the groups must then use up the rest of
  // the text.
  return eat_sexagesimal_groups(s, i) && i == s.size();
}

// Fields as written, with no range checks: a month of 13 gets this far and is refused by
// construct_timestamp. The fraction is in microseconds and tz_minutes is signed, positive for "+".
struct TimestampParts {
  int year = 0, month = 0, day = 0;
  bool has_time = false;
  int hour = 0, minute = 0, second = 0, fraction = 0;
  bool has_tz = false;
  int tz_minutes = 0;
};

// Reads `n_min..n_max` digits at i into `out`.
bool eat_number(std::string_view s, std::size_t& i, std::size_t n_min, std::size_t n_max, int& out) {
  std::size_t n = 0;
  int v = 0;
  while (n < n_max && i + n < s.size() && is_digit(s[i + n])) {
    v = v * 10 + (s[i + n] - '0');
    ++n;
  }
  // On failure neither i nor out has been changed. Surplus digits are left unread, so in
  // "20245-01-01" the year stops at 2024 and the caller then fails to find its dash.
  if (n < n_min) return false;
  i += n;
  out = v;
  return true;
}

// The timestamp layout. `strict_date` demands two-digit month and day when
// no time follows (the implicit form); explicit tags accept one digit too.
std::optional<TimestampParts> match_timestamp(std::string_view s, bool strict_date) {
  TimestampParts t;
  std::size_t i = 0;
  if (!eat_number(s, i, 4, 4, t.year)) return std::nullopt;
  // The index moves past the separator inside the test itself. That is harmless on a mismatch,
  // since the whole match is abandoned.
  if (i >= s.size() || s[i++] != '-') return std::nullopt;
  std::size_t month_at = i;
  if (!eat_number(s, i, 1, 2, t.month)) return std::nullopt;
  std::size_t month_len = i - month_at;
  if (i >= s.size() || s[i++] != '-') return std::nullopt;
  std::size_t day_at = i;
  if (!eat_number(s, i, 1, 2, t.day)) return std::nullopt;
  std::size_t day_len = i - day_at;
  if (i == s.size()) {
    // Untagged "2024-1-5" is refused here and stays text, while "2024-1-5 10:00:00" never reaches
    // this test and matches.
    if (strict_date && (month_len != 2 || day_len != 2)) return std::nullopt;
    return t;
  }
  // Separator: T, t or blanks.
  if (s[i] == 'T' || s[i] == 't') {
    ++i;
  } else if (s[i] == ' ' || s[i] == '\t') {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  } else {
    return std::nullopt;
  }
  t.has_time = true;
  if (!eat_number(s, i, 1, 2, t.hour)) return std::nullopt;
  if (i >= s.size() || s[i++] != ':') return std::nullopt;
  if (!eat_number(s, i, 2, 2, t.minute)) return std::nullopt;
  if (i >= s.size() || s[i++] != ':') return std::nullopt;
  if (!eat_number(s, i, 2, 2, t.second)) return std::nullopt;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::string frac;
    while (i < s.size() && is_digit(s[i])) frac += s[i++];
    // Brings the fraction to six digits, cutting without rounding: ".5" becomes 500000 and
    // ".1234567" becomes 123456. The cut also keeps the number within what std::stoi can hold.
    frac = frac.substr(0, 6);
    while (!frac.empty() && frac.size() < 6) frac += '0';
    t.fraction = frac.empty() ? 0 : std::stoi(frac);
  }
  if (i == s.size()) return t;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  // Blanks after the time are allowed only in front of a zone, so trailing blanks alone make the
  // match fail.
  if (i >= s.size()) return std::nullopt;
  if (s[i] == 'Z') {
    ++i;
    t.has_tz = true;
  } else if (s[i] == '-' || s[i] == '+') {
    bool neg = s[i] == '-';
    ++i;
    int h = 0, m = 0;
    if (!eat_number(s, i, 1, 2, h)) return std::nullopt;
    if (i < s.size() && s[i] == ':') {
      ++i;
      if (!eat_number(s, i, 2, 2, m)) return std::nullopt;
    }
    t.has_tz = true;
    // The sign covers hours and minutes together: "-3:30" gives -(3 * 60 + 30) = -210.
    t.tz_minutes = (neg ? -1 : 1) * (h * 60 + m);
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  return t;
}

// Decides the type of an untagged plain scalar. Loading uses it to pick a constructor, and dumping
// uses it to see whether a string needs quotes, so a change here alters both directions.
Implicit resolve_plain(std::string_view s) {
  if (match_null(s)) return Implicit::Null;
  // For words that start with one of these letters bool is the only candidate left, as the null
  // spellings have already returned.
  switch (s[0]) {
    case 'y':
    case 'Y':
    case 'n':
    case 'N':
    case 't':
    case 'T':
    case 'f':
    case 'F':
    case 'o':
    case 'O':
      return match_bool(s) ? Implicit::Bool : Implicit::Str;
    case '<':
      return s == "<<" ? Implicit::Merge : Implicit::Str;
    case '=':
      return s == "=" ? Implicit::Value : Implicit::Str;
    default:
      break;
  }
  if (match_float(s)) return Implicit::Float;
  if (match_int(s)) return Implicit::Int;
  // The layout alone decides. A date that cannot exist, such as 2024-02-30, is still classed as a
  // timestamp and then fails in construct_timestamp instead of falling back to text.
  if (is_digit(s[0]) && match_timestamp(s, true)) return Implicit::Timestamp;
  return Implicit::Str;
}

// ---------------------------------------------------------------------------
// Scalar construction.

int digit_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Larger than any base passed in, so the caller's range test also rejects characters that are
  // not digits at all.
  return 99;
}

// Decimal digits stay as they are (linear in their length); other bases go
// through the sub-quadratic conversion. Nothing when a digit is invalid.
std::optional<std::string> nat_decimal(std::string_view digits, int base) {
  // Catches a bare "0b" or "0x", whose digits are gone once the prefix is cut off.
  if (digits.empty()) return std::nullopt;
  if (base == 10) {
    for (char c : digits)
      if (!is_digit(c)) return std::nullopt;
    // Leading zeros are dropped and a run of zeros becomes a single "0", so the caller can
    // recognise zero by comparing text and measure a part by its length.
    std::size_t nz = digits.find_first_not_of('0');
    return nz == std::string_view::npos ? std::string("0") : std::string(digits.substr(nz));
  }
  // One element per digit, most significant first, with underscores already removed by
  // construct_int.
  std::vector<std::uint32_t> d;
  d.reserve(digits.size());
  for (char c : digits) {
    int v = digit_value(c);
    if (v >= base) return std::nullopt;
    d.push_back(static_cast<std::uint32_t>(v));
  }
  return bignum::to_decimal({}, d, static_cast<std::uint32_t>(base));
}

// Removes underscores, takes off the sign, picks the base from the prefix and puts the sign back
// on the decimal text. "-0x1F" becomes "0x1F", then "31", then "-31". An empty result means the
// text is not an integer.
std::optional<Value> construct_int(std::string_view text) {
  std::string v;
  v.reserve(text.size());
  for (char c : text)
    if (c != '_') v += c;
  if (v.empty()) return std::nullopt;
  bool neg = v[0] == '-';
  if (v[0] == '-' || v[0] == '+') v.erase(0, 1);
  if (v.empty()) return std::nullopt;
  std::optional<std::string> dec;
  if (v == "0") {
    return Value(0);
  } else if (v.rfind("0b", 0) == 0) {
    dec = nat_decimal(std::string_view(v).substr(2), 2);
  } else if (v.rfind("0x", 0) == 0) {
    dec = nat_decimal(std::string_view(v).substr(2), 16);
  } else if (v[0] == '0') {
    std::string_view o = v;
    // Only an explicit int tag gets here with this prefix, since match_int refuses the letter:
    // "0o17" leaves "17", which is 15. A bare "0o" keeps its letter and fails as an invalid digit.
    if (o.size() > 2 && (o[1] == 'o' || o[1] == 'O')) o.remove_prefix(2);  // base-8 prefix
    dec = nat_decimal(o, 8);
  } else if (v.find(':') != std::string::npos) {
    // Sexagesimal: the first part any size, every later part below 1e9.
    std::string_view rest = v;
    std::size_t colon = rest.find(':');
    std::optional<std::string> head = nat_decimal(rest.substr(0, colon), 10);
    if (!head) return std::nullopt;
    // For "190:20:30" the head is "190" and the parts are 20 and 30, giving 190 * 3600 + 20 * 60 +
    // 30 = 685230.
    std::vector<std::uint32_t> parts;
    while (colon != std::string_view::npos) {
      rest.remove_prefix(colon + 1);
      colon = rest.find(':');
      std::optional<std::string> part = nat_decimal(rest.substr(0, colon), 10);
      // Nine digits fit in 32 bits. Leading zeros are already gone, so a part padded with many
      // zeros still passes.
      if (!part || part->size() > 9) return std::nullopt;
      parts.push_back(static_cast<std::uint32_t>(std::stoul(*part)));
    }
    dec = bignum::to_decimal(*head, parts, 60);
  } else {
    dec = nat_decimal(v, 10);
  }
  if (!dec) return std::nullopt;
  // Zero carries no sign, so a negated zero does not turn into "-0".
  if (neg && *dec != "0") dec->insert(dec->begin(), '-');
  return Value::integer_from_decimal(*dec);
}

std::optional<double> parse_double(std::string_view s) {
  // Decimal forms only: digits, one dot, an exponent, "inf"/"nan" words.
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c == 'x' || c == 'X' || c == 'p' || c == 'P' || c == ' ') return std::nullopt;
  // strtod needs a terminated string, which a string_view does not promise.
  std::string z(s);
  char* end = nullptr;
  // The error state of strtod is not consulted, so a number too large for a double comes back as
  // infinity.
  double d = std::strtod(z.c_str(), &end);
  // strtod stops at the first character it cannot use; requiring it to reach the end rejects text
  // such as "1.5abc".
  if (end != z.c_str() + z.size()) return std::nullopt;
  return d;
}

// Lower-cases the text and drops underscores first, so one spelling of each special word is enough
// below. An explicit float tag also admits forms that match_float refuses, such as "1e5".
std::optional<Value> construct_float(std::string_view text) {
  std::string v;
  for (char c : text)
    if (c != '_') v += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (v.empty()) return std::nullopt;
  double sign = 1;
  if (v[0] == '-') sign = -1;
  if (v[0] == '-' || v[0] == '+') v.erase(0, 1);
  if (v == ".inf") return Value(sign * std::numeric_limits<double>::infinity());
  if (v == ".nan") return Value(std::numeric_limits<double>::quiet_NaN());
  if (v.find(':') != std::string::npos) {
    std::vector<double> parts;
    std::size_t start = 0;
    // The bound includes v.size() so that a trailing colon yields an empty last part, which
    // parse_double then refuses.
    while (start <= v.size()) {
      std::size_t end = v.find(':', start);
      if (end == std::string::npos) end = v.size();
      auto d = parse_double(std::string_view(v).substr(start, end - start));
      if (!d) return std::nullopt;
      parts.push_back(*d);
      start = end + 1;
    }
    // Works from the last part to the first, multiplying the weight by 60 each time:
    // "190:20:30.15" is 30.15 + 20 * 60 + 190 * 3600 = 685230.15.
    double base = 1, value = 0.0;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      value += *it * base;
      base *= 60;
    }
    return Value(sign * value);
  }
  auto d = parse_double(v);
  if (!d) return std::nullopt;
  // Multiplying by the sign afterwards keeps the negative zero of "-0.0".
  return Value(sign * *d);
}

// The month has to be checked before it is used as an index into the table. Year 0 is refused.
bool valid_date(int y, int m, int d) {
  if (y < 1 || m < 1 || m > 12 || d < 1) return false;
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int max = days[m - 1];
  // Century years are leap only when divisible by 400: 2000 has a February 29, 1900 does not.
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) max = 29;
  return d <= max;
}

// Uses the lenient layout for tagged and untagged scalars alike, then applies the range checks the
// layout skipped. Without a time part the result is a Date, otherwise a DateTime.
std::optional<Value> construct_timestamp(std::string_view text) {
  auto t = match_timestamp(text, false);
  if (!t || !valid_date(t->year, t->month, t->day)) return std::nullopt;
  if (!t->has_time) return Value(Date{t->year, t->month, t->day});
  if (t->hour > 23 || t->minute > 59 || t->second > 59) return std::nullopt;
  DateTime dt{t->year, t->month, t->day, t->hour, t->minute, t->second, t->fraction, std::nullopt};
  if (t->has_tz) {
    // An offset must be shorter than a day in either direction: "+23:59" is 1439 minutes and
    // passes, "+24:00" is 1440 and fails.
    if (std::abs(t->tz_minutes) >= 24 * 60) return std::nullopt;
    dt.utc_offset_minutes = t->tz_minutes;
  }
  return Value(dt);
}

// Ignores case altogether, which matters only for explicitly tagged scalars; untagged ones have
// already passed the stricter match_bool.
std::optional<Value> construct_bool(std::string_view text) {
  std::string l;
  for (char c : text) l += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (l == "yes" || l == "true" || l == "on") return Value(true);
  if (l == "no" || l == "false" || l == "off") return Value(false);
  return std::nullopt;
}

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  // Padding also ends up here, so the decoder has to look for "=" before it calls this.
  return -1;
}

// Lenient like the usual base64 line decoder: characters outside the
// alphabet are skipped, padding ends the data.
std::optional<std::string> base64_decode(std::string_view text) {
  std::string out;
  // acc collects six bits per character and bits counts those not yet written out. Older bits are
  // left to run off the top, because only the lowest ones are read. "TWE=" yields "M" after two
  // characters and "a" after three.
  std::uint32_t acc = 0;
  int bits = 0, count = 0, pad = 0;
  for (unsigned char c : text) {
    if (c >= 0x80) return std::nullopt;
    if (c == '=') {
      // Padding counts only once a group holds two or more characters; an earlier "=" is passed
      // over.
      if (count % 4 >= 2) {
        ++pad;
        // The group is complete, so reading stops and later text is ignored. Resetting count lets
        // the length checks after the loop pass.
        if ((count + pad) % 4 == 0) {
          count = 0;
          bits = 0;
          acc = 0;
          break;
        }
      }
      continue;
    }
    int v = base64_value(c);
    if (v < 0) continue;
    // Data after unfinished padding is an error: "TQ=a" fails at the "a".
    if (pad) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    ++count;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // A single leftover character carries six bits, too few for a byte.
  if (count % 4 == 1) return std::nullopt;
  if (count % 4 != 0 && pad == 0) return std::nullopt;  // missing padding
  return out;
}

// Encodes in lines of 76 characters, each ended by a newline, the last one included; 60 bytes make
// 80 characters, so lines of 76 and 4. Empty data gives empty text.
std::string base64_lines(std::string_view data) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string enc;
  for (std::size_t i = 0; i < data.size(); i += 3) {
    // The cast to unsigned char keeps bytes of 0x80 and above from spreading sign bits over the
    // group. A lone "M" leaves two positions unfilled and encodes as "TQ==".
    std::uint32_t n = static_cast<unsigned char>(data[i]) << 16;
    std::size_t left = data.size() - i;
    if (left > 1) n |= static_cast<unsigned char>(data[i + 1]) << 8;
    if (left > 2) n |= static_cast<unsigned char>(data[i + 2]);
    enc += alphabet[(n >> 18) & 63];
    enc += alphabet[(n >> 12) & 63];
    enc += left > 1 ? alphabet[(n >> 6) & 63] : '=';
    enc += left > 2 ? alphabet[n & 63] : '=';
  }
  std::string out;
  for (std::size_t i = 0; i < enc.size(); i += 76) {
    out += enc.substr(i, 76);
    out += '\n';
  }
  return out;
}

// ---------------------------------------------------------------------------
// Composition: libyaml events into a node graph (aliases point at their anchor).

struct Node {
  enum Kind { Scalar, Sequence, Mapping } kind = Scalar;
  std::string tag;  // empty when the node had none
  std::string value;
  // Open to implicit typing. An untagged scalar without this flag is text whatever it looks like.
  bool plain = false;
  bool open = false;  // still being composed
  std::size_t line = 0, column = 0;
  // Pointers into the Parser's blocks, not owned here. An aliased node appears in several lists,
  // which makes this a graph rather than a tree.
  std::vector<Node*> items;  // mapping: key, value, key, value ...
};

// Owns the libyaml state and all nodes; pointers it returns die with it. Both compose functions
// read the stream to its end, so an object serves for one call of one of them.
class Parser {
 public:
  explicit Parser(std::string_view text) {
    if (!yaml_parser_initialize(&parser_)) throw Error("YAML parser could not be initialised");
    // libyaml keeps the pointer and reads from it during parsing, so the text must outlive
    // composition.
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Parser() { yaml_parser_delete(&parser_); }
  // A copy would release the same libyaml state a second time.
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // The single document's root node, or nullptr for an empty stream.
  Node* compose() {
    {
      Event ev(this);
      expect(ev, YAML_STREAM_START_EVENT);
    }
    {
      Event doc(this);
      if (doc.e.type == YAML_STREAM_END_EVENT) return nullptr;
      expect(doc, YAML_DOCUMENT_START_EVENT);
    }
    Node* root = compose_document();
    // One event beyond the document is read on purpose, since only that shows whether the stream
    // really ends here.
    Event next(this);
    if (next.e.type != YAML_STREAM_END_EVENT)
      throw Error("expected a single document in the stream, but found another document at " +
                  where(next.e.start_mark.line, next.e.start_mark.column));
    return root;
  }

  // The root node of every document of the stream, in order; anchors do not
  // carry over from one document to the next.
  std::vector<Node*> compose_all() {
    {
      Event ev(this);
      expect(ev, YAML_STREAM_START_EVENT);
    }
    std::vector<Node*> roots;
    while (true) {
      Event doc(this);
      if (doc.e.type == YAML_STREAM_END_EVENT) return roots;
      expect(doc, YAML_DOCUMENT_START_EVENT);
      // Cleared before each document, so a name can be anchored again, and an alias to an earlier
      // document is reported as undefined. The nodes themselves stay alive.
      anchors_.clear();
      roots.push_back(compose_document());
    }
  }

  // A running total over all documents of the stream, from which Constructor sets its node budget.
  std::size_t node_count() const { return node_count_; }

 private:
  // The events of one document after its start event, up to and including
  // its end event.
  Node* compose_document() {
    Node* root = nullptr;
    // The open collections, outermost first. An explicit stack instead of recursion keeps deep
    // input off the native call stack.
    std::vector<Node*> stack;
    while (true) {
      Event ev(this);
      const yaml_event_t& e = ev.e;
      Node* n = nullptr;
      bool push = false;
      switch (e.type) {
        // This only leaves the switch; the test after it ends the loop.
        case YAML_DOCUMENT_END_EVENT:
          break;
        case YAML_ALIAS_EVENT: {
          std::string name = reinterpret_cast<const char*>(e.data.alias.anchor);
          auto it = anchors_.find(name);
          if (it == anchors_.end())
            throw Error("found undefined alias '" + name + "' at " + where(e.start_mark.line, e.start_mark.column));
          // A node still open contains the alias itself. Linking it would form a cycle that
          // Constructor would follow without end.
          if (it->second->open)
            throw Error("found recursive alias '" + name + "' at " + where(e.start_mark.line, e.start_mark.column));
          // The alias adds the same node to its new parent; nothing is copied until Constructor
          // visits it again.
          n = it->second;
          break;
        }
        case YAML_SCALAR_EVENT:
          n = make(Node::Scalar, e, e.data.scalar.tag, e.data.scalar.anchor);
          n->value.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
          // The tag "!" has to be looked at here, because it is cleared further down.
          n->plain = e.data.scalar.plain_implicit || n->tag == "!";
          break;
        case YAML_SEQUENCE_START_EVENT:
          n = make(Node::Sequence, e, e.data.sequence_start.tag, e.data.sequence_start.anchor);
          push = true;
          break;
        case YAML_MAPPING_START_EVENT:
          n = make(Node::Mapping, e, e.data.mapping_start.tag, e.data.mapping_start.anchor);
          push = true;
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          // A closing event brings no node to attach, hence the jump straight to the next event.
          stack.back()->open = false;
          stack.pop_back();
          continue;
        default:
          throw Error("unexpected YAML event at " + where(e.start_mark.line, e.start_mark.column));
      }
      if (e.type == YAML_DOCUMENT_END_EVENT) break;
      // An empty tag is what Constructor takes to mean untagged.
      if (n->tag == "!") n->tag.clear();
      if (stack.empty()) {
        root = n;
      } else {
        stack.back()->items.push_back(n);
      }
      if (push) {
        // Checked before the push, so 1000 open collections are accepted and the next one is
        // refused.
        if (static_cast<int>(stack.size()) >= kMaxDepth)
          throw Error("YAML document nests more than " + std::to_string(kMaxDepth) + " levels deep at " +
                      where(e.start_mark.line, e.start_mark.column));
        n->open = true;
        stack.push_back(n);
      }
    }
    return root;
  }

  // Ties an event's lifetime to a scope, so it is released when an error is thrown as well. Its
  // strings go with it, which is why the composer copies tags, values and anchors into nodes.
  struct Event {
    yaml_event_t e;
    explicit Event(Parser* p) {
      // Throwing from the constructor means the destructor does not run for an event that was not
      // delivered.
      if (!yaml_parser_parse(&p->parser_, &e)) p->fail();
    }
    ~Event() { yaml_event_delete(&e); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
  };

  // Builds the message from the context, if libyaml gave one, followed by the problem, each with
  // its position.
  [[noreturn]] void fail() {
    std::string msg;
    const yaml_parser_t& p = parser_;
    if (p.context) {
      msg += p.context;
      msg += " at " + where(p.context_mark.line, p.context_mark.column) + ": ";
    }
    msg += p.problem ? p.problem : "invalid YAML";
    // Reader errors concern the raw bytes and come with a byte offset in place of a line and
    // column.
    if (p.error == YAML_READER_ERROR) {
      msg += " at byte " + std::to_string(p.problem_offset);
    } else {
      msg += " at " + where(p.problem_mark.line, p.problem_mark.column);
    }
    throw Error(msg);
  }

  void expect(const Event& ev, yaml_event_type_t type) {
    if (ev.e.type != type)
      throw Error("unexpected YAML event at " + where(ev.e.start_mark.line, ev.e.start_mark.column));
  }

  Node* make(Node::Kind kind, const yaml_event_t& e, const yaml_char_t* tag, const yaml_char_t* anchor) {
    // Blocks hold 16, 32, 64, 128 and then 256 nodes each. A full block is left in place, so
    // pointers handed out earlier stay valid.
    if (block_used_ == block_size_) {
      block_size_ = block_size_ == 0 ? kFirstBlock : std::min(block_size_ * 2, kNodesPerBlock);
      blocks_.push_back(std::make_unique<Node[]>(block_size_));
      block_used_ = 0;
    }
    Node* n = &blocks_.back()[block_used_++];
    ++node_count_;
    n->kind = kind;
    n->line = e.start_mark.line;
    n->column = e.start_mark.column;
    if (tag) n->tag = reinterpret_cast<const char*>(tag);
    if (anchor) {
      std::string name = reinterpret_cast<const char*>(anchor);
      // emplace leaves an existing entry alone, so on a duplicate name the iterator still points
      // at the first node and its position can go into the message.
      auto [it, inserted] = anchors_.emplace(name, n);
      if (!inserted)
        throw Error("found duplicate anchor '" + name + "'; first occurrence at " +
                    where(it->second->line, it->second->column) + ", second occurrence at " +
                    where(n->line, n->column));
    }
    return n;
  }

  yaml_parser_t parser_;
  // Nodes are allocated in blocks: one allocation per node would cost more
  // than composing it. The blocks grow from a small first one, so that a
  // small document (a hook's state file) touches little memory.
  static constexpr std::size_t kFirstBlock = 16, kNodesPerBlock = 256;
  // The vector may move its pointers as it grows, but the arrays they own stay put, and so do the
  // nodes.
  std::vector<std::unique_ptr<Node[]>> blocks_;
  std::size_t block_size_ = 0, block_used_ = 0;
  std::size_t node_count_ = 0;
  std::unordered_map<std::string, Node*> anchors_;
};

// ---------------------------------------------------------------------------
// Construction: nodes into values.

std::string kind_name(const Node* n) {
  switch (n->kind) {
    case Node::Scalar:
      return "scalar";
    case Node::Sequence:
      return "sequence";
    case Node::Mapping:
      return "mapping";
  }
  return "node";
}

// Builds values recursively from composed nodes. The counters run on across calls, so using one
// object for several roots makes them share one budget.
class Constructor {
 public:
  Constructor(bool typed, std::size_t node_count, std::size_t input_bytes)
      : typed_(typed),
        budget_(node_count + kAliasExpansionLimit),
        byte_budget_(kExpansionFloorBytes + kExpansionFactor * input_bytes) {}

  Value construct(const Node* n) {
    // Counts visits rather than nodes: an aliased collection is built anew, children included, at
    // each place it is used. A document of 10 nodes may take 100010 visits.
    if (++constructed_ > budget_)
      throw Error("YAML document expands aliases into more than " + std::to_string(kAliasExpansionLimit) +
                  " extra nodes");
    // The visit count alone would let one long scalar be copied many times, so text size is
    // counted as well. The fixed charge makes empty nodes cost something too.
    if ((bytes_ += n->value.size() + kNodeBytes) > byte_budget_)
      throw Error("YAML document expands aliases into more than " + std::to_string(byte_budget_) + " bytes (" +
                  std::to_string(kExpansionFactor) + " times its size plus 1 MiB)");
    // Tags and implicit types are ignored on this path. Mappings use pairs_of rather than flatten,
    // so "<<" stays an ordinary key.
    if (!typed_) {
      switch (n->kind) {
        case Node::Scalar:
          return Value(n->value);
        case Node::Sequence:
          return sequence(n);
        case Node::Mapping:
          return mapping(n, pairs_of(n));
      }
    }
    if (n->tag.empty()) {
      if (n->kind == Node::Sequence) return sequence(n);
      if (n->kind == Node::Mapping) return mapping(n, flatten(n));
    }
    // A view of the node's own tag or, after the switch below, of one of the constants; both
    // outlast this call.
    std::string_view tag = n->tag;
    if (n->kind == Node::Scalar && tag.empty()) {
      // A quoted or block scalar is text whatever it contains, so "12" in quotes stays a string.
      if (!n->plain) return Value(n->value);
      switch (resolve_plain(n->value)) {
        case Implicit::Null:
          return Value();
        case Implicit::Bool:
          tag = kBool;
          break;
        case Implicit::Int:
          tag = kInt;
          break;
        case Implicit::Float:
          tag = kFloat;
          break;
        case Implicit::Timestamp:
          tag = kTimestamp;
          break;
        // "<<" outside a mapping key and "=" read as text.
        case Implicit::Merge:
        case Implicit::Value:
        case Implicit::Str:
          return Value(n->value);
      }
    }
    if (tag == kMap) return mapping(need(n, Node::Mapping, "a mapping node"), flatten(n));
    if (tag == kSeq) return sequence(need(n, Node::Sequence, "a sequence node"));
    if (tag == kSet) {
      Value m = mapping(need(n, Node::Mapping, "a mapping node"), flatten(n));
      // A set is held as a mapping whose keys are the members; whatever values were written are
      // replaced by null.
      for (auto& item : m.as_dict()) item.second = Value();
      return m;
    }
    if (tag == kOmap || tag == kPairs) {
      need(n, Node::Sequence, "a sequence");
      // Ordered maps and pair lists both become a list of one-entry mappings, which keeps their
      // order and any repeated keys.
      List out;
      for (const Node* item : n->items) {
        if (item->kind != Node::Mapping || item->items.size() != 2)
          throw error(
              item, "while constructing an ordered map: expected a mapping of length 1, but found " + kind_name(item));
        Dict d;
        d.set(construct(item->items[0]), construct(item->items[1]));
        out.push_back(Value(std::move(d)));
      }
      return Value(std::move(out));
    }
    if (tag == kStr || tag == kNull || tag == kBool || tag == kInt || tag == kFloat || tag == kTimestamp ||
        tag == kBinary) {
      need(n, Node::Scalar, "a scalar node");
      const std::string& v = n->value;
      // Stays empty when the text does not fit the tag. This can happen to untagged scalars too,
      // since the implicit patterns test shape and not range.
      std::optional<Value> out;
      if (tag == kStr) out = Value(v);
      else if (tag == kNull) out = Value();
      else if (tag == kBool) out = construct_bool(v);
      else if (tag == kInt) out = construct_int(v);
      else if (tag == kFloat) out = construct_float(v);
      else if (tag == kTimestamp) out = construct_timestamp(v);
      else if (auto b = base64_decode(v)) out = Value(Bytes{*b});
      if (!out) throw error(n, "invalid value for " + short_tag(tag) + ": '" + v + "'");
      return *out;
    }
    throw error(n, "could not determine a constructor for the tag '" + std::string(tag) + "'");
  }

 private:
  // Turns "tag:yaml.org,2002:int" into "!!int" for messages; tags outside that prefix are shown in
  // full.
  static std::string short_tag(std::string_view tag) {
    if (tag.substr(0, kTagPrefix.size()) == kTagPrefix) return "!!" + std::string(tag.substr(kTagPrefix.size()));
    return std::string(tag);
  }

  static Error error(const Node* n, const std::string& msg) { return Error(msg + " at " + where(n->line, n->column)); }

  // Returns its argument so that the check can sit inside the call that uses the node.
  const Node* need(const Node* n, Node::Kind kind, const char* what) {
    if (n->kind != kind) throw error(n, std::string("expected ") + what + ", but found " + kind_name(n));
    return n;
  }

  Value sequence(const Node* n) {
    List out;
    out.reserve(n->items.size());
    for (const Node* item : n->items) out.push_back(construct(item));
    return Value(std::move(out));
  }

  using Pairs = std::vector<std::pair<const Node*, const Node*>>;

  static Pairs pairs_of(const Node* n) {
    Pairs out;
    for (std::size_t i = 0; i + 1 < n->items.size(); i += 2) out.emplace_back(n->items[i], n->items[i + 1]);
    return out;
  }

  // A quoted "<<" is an ordinary key. An explicit merge tag makes any scalar a merge key, whatever
  // its text.
  static bool is_merge_key(const Node* k) {
    if (k->kind != Node::Scalar) return false;
    if (k->tag == kMerge) return true;
    return k->tag.empty() && k->plain && k->value == "<<";
  }

  // Merge keys ("<<") pull in the pairs of the mappings they name; pairs
  // written in the mapping itself come after and so take precedence.
  Pairs flatten(const Node* n, int depth = 0) {
    if (depth > kMaxDepth) throw error(n, "merge keys nest too deeply");
    bool any_merge = false;
    // Looks at keys only, hence the step of two. Mappings without a merge key skip all the copying
    // below.
    for (std::size_t i = 0; i < n->items.size() && !any_merge; i += 2) any_merge = is_merge_key(n->items[i]);
    if (!any_merge) return pairs_of(n);
    Pairs merged, own;
    for (auto [k, v] : pairs_of(n)) {
      if (!is_merge_key(k)) {
        own.emplace_back(k, v);
        continue;
      }
      if (v->kind == Node::Mapping) {
        Pairs sub = flatten(v, depth + 1);
        merged.insert(merged.end(), sub.begin(), sub.end());
      } else if (v->kind == Node::Sequence) {
        std::vector<Pairs> subs;
        for (const Node* m : v->items) {
          if (m->kind != Node::Mapping)
            throw error(m, "while constructing a mapping: expected a mapping for merging, but found " + kind_name(m));
          subs.push_back(flatten(m, depth + 1));
        }
        // Added in reverse so that the first mapping listed comes last and wins. For a list of a
        // and b that both define x, the pairs run b.x, a.x and the value from a remains.
        for (auto it = subs.rbegin(); it != subs.rend(); ++it) merged.insert(merged.end(), it->begin(), it->end());
      } else {
        throw error(v,
                    "while constructing a mapping: expected a mapping or list of mappings for merging, "
                    "but found " +
                        kind_name(v));
      }
      // Charged here because merges that name each other repeatedly could grow these lists
      // enormously before construct gets to count a single pair. The charge is the whole list
      // gathered so far, so a second merge key pays for the earlier pairs again.
      if ((constructed_ += merged.size()) > budget_)
        throw Error("YAML document expands aliases into more than " + std::to_string(kAliasExpansionLimit) +
                    " extra nodes");
    }
    merged.insert(merged.end(), own.begin(), own.end());
    return merged;
  }

  Value mapping(const Node* n, const Pairs& pairs) {
    Dict d;
    d.reserve(pairs.size());
    for (auto [k, v] : pairs) {
      Value key = construct(k);
      // Collections cannot serve as keys; the error points at the key rather than at the mapping.
      if (key.is_list() || key.is_dict()) throw error(k, "while constructing a mapping: found unhashable key");
      // Pairs are stored in list order, and the precedence set up by flatten depends on a later
      // pair replacing an earlier one with an equal key.
      d.set(key, construct(v));
    }
    return Value(std::move(d));
  }

  bool typed_;
  std::size_t budget_;
  std::size_t byte_budget_;
  std::size_t constructed_ = 0;
  std::size_t bytes_ = 0;
};

// The parser is a local that outlives the construct call, as root points into its blocks. A stream
// without documents gives a null value.
Value load_impl(std::string_view text, bool typed) {
  Parser parser(text);
  Node* root = parser.compose();
  if (!root) return Value();
  Constructor c(typed, parser.node_count(), text.size());
  return c.construct(root);
}

// ---------------------------------------------------------------------------
// Dumping: the representer decides tag, text and implicitness of every
// scalar; the emitter lays them out in block style with the same scalar
// analysis (plain, single-quoted, double-quoted, literal) as the reference
// YAML emitter, character for character.

using U32 = std::u32string;

// The emitter works on code points, so its columns and width count characters and not bytes. The
// bytes C3 A9 give (3 << 6) | 0x29 = 0xE9.
U32 decode_utf8(std::string_view s) {
  U32 out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    int n;
    if (c < 0x80) {
      cp = c;
      n = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      n = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      n = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      n = 4;
    } else {
      throw Error("cannot dump text that is not valid UTF-8");
    }
    if (i + n > s.size()) throw Error("cannot dump text that is not valid UTF-8");
    for (int k = 1; k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) throw Error("cannot dump text that is not valid UTF-8");
      cp = (cp << 6) | (cc & 0x3F);
    }
    static const char32_t min_for[] = {0, 0, 0x80, 0x800, 0x10000};
    // Indexed by sequence length, the table rejects characters encoded in more bytes than they
    // need: C0 80 decodes to 0, below the 0x80 that two bytes require.
    if (cp < min_for[n] || cp > 0x10FFFF) throw Error("cannot dump text that is not valid UTF-8");
    out.push_back(cp);  // lone surrogates (kept from JSON escapes) pass through
    i += n;
  }
  return out;
}

// Carriage return is left out, though is_blank_or_end counts it as blank. analyze marks it
// special, which forces double quotes and an escape.
bool is_break(char32_t c) { return c == U'\n' || c == 0x85 || c == 0x2028 || c == 0x2029; }
bool is_blank_or_end(char32_t c) { return c == 0 || c == U' ' || c == U'\t' || c == U'\r' || is_break(c); }
// Without the range test the narrowing cast would confuse characters: U+012C would shrink to 0x2C,
// a comma.
bool in(char32_t c, std::string_view set) {
  return c < 0x80 && set.find(static_cast<char>(c)) != std::string_view::npos;
}

// Starts with all styles allowed, and analyze only takes permissions away, so its checks do not
// have to weigh against each other.
struct Analysis {
  bool empty = false, multiline = false;
  bool allow_flow_plain = true, allow_block_plain = true, allow_single_quoted = true;
  bool allow_block = true;
};

Analysis analyze(const U32& s, bool allow_unicode) {
  Analysis a;
  // Empty text may still be plain in block context as far as layout goes. An empty string gets
  // quotes anyway, because it would resolve to null.
  if (s.empty()) {
    a.empty = true;
    a.allow_flow_plain = false;
    a.allow_block = false;
    return a;
  }
  bool block_indicators = false, flow_indicators = false, line_breaks = false, special = false;
  bool leading_space = false, leading_break = false, trailing_space = false, trailing_break = false;
  bool break_space = false, space_break = false;
  // At the start of a line these would read as document markers.
  if (s.rfind(U"---", 0) == 0 || s.rfind(U"...", 0) == 0) block_indicators = flow_indicators = true;
  bool preceded_by_ws = true;
  // Looks one character ahead, with the end of the text counting as blank. A colon or hash is an
  // indicator only next to a blank, so "a: b" and "a #b" lose the plain style while "a:b" and
  // "a#b" keep it in block context.
  bool followed_by_ws = s.size() == 1 || is_blank_or_end(s[1]);
  bool previous_space = false, previous_break = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t ch = s[i];
    if (i == 0) {
      if (in(ch, "#,[]{}&*!|>'\"%@`")) flow_indicators = block_indicators = true;
      if (ch == U'?' || ch == U':') {
        flow_indicators = true;
        if (followed_by_ws) block_indicators = true;
      }
      if (ch == U'-' && followed_by_ws) flow_indicators = block_indicators = true;
    } else {
      if (in(ch, ",?[]{}")) flow_indicators = true;
      if (ch == U':') {
        flow_indicators = true;
        if (followed_by_ws) block_indicators = true;
      }
      if (ch == U'#' && preceded_by_ws) flow_indicators = block_indicators = true;
    }
    if (is_break(ch)) line_breaks = true;
    if (!(ch == U'\n' || (ch >= 0x20 && ch <= 0x7E))) {
      if ((ch == 0x85 || (ch >= 0xA0 && ch <= 0xD7FF) || (ch >= 0xE000 && ch <= 0xFFFD) ||
           (ch >= 0x10000 && ch < 0x10FFFF)) &&
          ch != 0xFEFF) {
        // A raw NEL inside quotes folds into a space when read back, so it is
        // always escaped ("\N") to keep the text intact.
        if (!allow_unicode || ch == 0x85) special = true;
      } else {
        // Control characters, tabs and lone surrogates, among others, can only be shown as
        // escapes.
        special = true;
      }
    }
    if (ch == U' ') {
      if (i == 0) leading_space = true;
      if (i == s.size() - 1) trailing_space = true;
      if (previous_break) break_space = true;
      previous_space = true;
      previous_break = false;
    } else if (is_break(ch)) {
      if (i == 0) leading_break = true;
      if (i == s.size() - 1) trailing_break = true;
      if (previous_space) space_break = true;
      previous_space = false;
      previous_break = true;
    } else {
      previous_space = previous_break = false;
    }
    preceded_by_ws = is_blank_or_end(ch);
    // Prepares the flag for the next round, when the current character is s[i + 1] and the one
    // after it s[i + 2].
    followed_by_ws = i + 2 >= s.size() || is_blank_or_end(s[i + 2]);
  }
  if (leading_space || leading_break || trailing_space || trailing_break)
    a.allow_flow_plain = a.allow_block_plain = false;
  if (trailing_space) a.allow_block = false;
  // A space right after a break would be taken for indentation in a folded scalar. A literal block
  // keeps it, so that style stays allowed.
  if (break_space) a.allow_flow_plain = a.allow_block_plain = a.allow_single_quoted = false;
  // Leaves double quotes as the only choice.
  if (space_break || special) a.allow_flow_plain = a.allow_block_plain = a.allow_single_quoted = a.allow_block = false;
  if (line_breaks) a.allow_flow_plain = a.allow_block_plain = false;
  if (flow_indicators) a.allow_flow_plain = false;
  if (block_indicators) a.allow_block_plain = false;
  a.multiline = line_breaks;
  return a;
}

// A scalar as the representer hands it to the emitter.
struct ScalarOut {
  std::string tag;  // short form, e.g. "!!str"
  U32 text;
  bool plain_implicit = false;   // a plain scalar reads back with this tag
  bool quoted_implicit = false;  // a quoted scalar reads back with this tag
  char style = 0;                // 0: emitter's choice, '|': literal
};

std::string python_float(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  std::string v = json::float_repr(d);
  for (auto& c : v)
    if (c == 'E') c = 'e';
  // match_float insists on a dot, so "1e+20" is written as "1.0e+20"; without it the number would
  // read back as text.
  if (v.find('.') == std::string::npos && v.find('e') != std::string::npos) v.insert(v.find('e'), ".0");
  return v;
}

// Handles scalars other than strings and bytes, which represent_scalar deals with itself. The tag
// is passed back through the reference.
std::string to_ascii_text(const Value& v, std::string& tag) {
  switch (v.kind()) {
    case Value::Kind::None:
      tag = "!!null";
      return "null";
    case Value::Kind::Bool:
      tag = "!!bool";
      return v.as_bool() ? "true" : "false";
    case Value::Kind::Int:
      tag = "!!int";
      return v.as_int().decimal();
    case Value::Kind::Float:
      tag = "!!float";
      return python_float(v.as_float());
    case Value::Kind::Date:
      tag = "!!timestamp";
      return v.as_date().iso();
    case Value::Kind::DateTime:
      tag = "!!timestamp";
      return v.as_datetime().iso(' ');
    default:
      return {};
  }
}

ScalarOut represent_scalar(const Value& v) {
  ScalarOut s;
  if (v.is_str()) {
    s.tag = "!!str";
    s.text = decode_utf8(v.as_str());
    // Strings such as "yes", "12" or "2024-01-05" resolve to another type, so they may not be
    // plain. Quotes are enough to bring them back as text, and no tag is written.
    Implicit r = resolve_plain(v.as_str());
    s.plain_implicit = r == Implicit::Str;
    s.quoted_implicit = true;
    return s;
  }
  if (v.is_bytes()) {
    // Both implicit flags stay false, so the tag is written in any style; without it the encoded
    // text would load as a string.
    s.tag = "!!binary";
    s.text = decode_utf8(base64_lines(v.as_bytes().data));
    s.style = '|';
    return s;
  }
  std::string text = to_ascii_text(v, s.tag);
  s.text = decode_utf8(text);
  // Every representer form above reads back as its own type when plain.
  s.plain_implicit = true;
  s.quoted_implicit = false;
  return s;
}

// Keys sort when they are mutually comparable (all text, all numbers, all
// dates, ...); a mix keeps insertion order.
int sort_class(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Bool:
    case Value::Kind::Int:
    case Value::Kind::Float:
      return 1;
    case Value::Kind::Str:
      return 2;
    case Value::Kind::Bytes:
      return 3;
    case Value::Kind::Date:
      return 4;
    case Value::Kind::DateTime:
      // Times with and without an offset are kept in separate classes, so a mix of them is not
      // sorted.
      return v.as_datetime().utc_offset_minutes ? 6 : 5;
    default:
      return 0;
  }
}

// Values that fit are held in small, others as decimal text in big with a leading "-" when
// negative. Any big value therefore exceeds any small one in magnitude.
int compare_ints(const Int& a, const Int& b) {
  if (!a.is_big() && !b.is_big()) return a.small < b.small ? -1 : (a.small > b.small ? 1 : 0);
  auto sign = [](const Int& x) { return x.is_big() ? (x.big[0] == '-' ? -1 : 1) : (x.small < 0 ? -1 : 1); };
  int sa = sign(a), sb = sign(b);
  if (sa != sb) return sa < sb ? -1 : 1;
  // With equal signs only magnitude is left to compare: if both are positive the small a comes
  // first (-1), if both are negative it comes last (1).
  if (!a.is_big()) return -sb;  // |small| < |big|
  if (!b.is_big()) return sa;
  std::string_view ma = a.big, mb = b.big;
  if (sa < 0) {
    ma.remove_prefix(1);
    mb.remove_prefix(1);
  }
  // Without leading zeros the longer text is the larger number, and texts of equal length compare
  // digit by digit. The result is turned round below for negatives.
  int c = ma.size() != mb.size() ? (ma.size() < mb.size() ? -1 : 1) : (ma < mb ? -1 : (ma > mb ? 1 : 0));
  return sa < 0 ? -c : c;
}

// Both keys must be of the same sort_class, because the accessors are chosen from a alone.
bool key_less(const Value& a, const Value& b) {
  switch (sort_class(a)) {
    case 1: {
      if (a.is_int() && b.is_int()) return compare_ints(a.as_int(), b.as_int()) < 0;
      // Reached when at least one side is a float or a bool. Two integers are compared exactly
      // above, since large ones would lose digits as doubles.
      return a.to_double() < b.to_double();
    }
    case 2:
      return a.as_str() < b.as_str();
    case 3: {
      const auto& x = a.as_bytes().data;
      const auto& y = b.as_bytes().data;
      // Plain char may be signed, which would put bytes from 0x80 up before ASCII.
      return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(), [](char p, char q) {
        return static_cast<unsigned char>(p) < static_cast<unsigned char>(q);
      });
    }
    case 4: {
      const auto& x = a.as_date();
      const auto& y = b.as_date();
      return std::tie(x.year, x.month, x.day) < std::tie(y.year, y.month, y.day);
    }
    case 5:
    case 6: {
      // Compare as naive times shifted to UTC (offset 0 for naive ones).
      auto key = [](const DateTime& d) {
        long long days = 0;
        // Days from civil (proleptic Gregorian).
        int y = d.year - (d.month <= 2);
        long long era = (y >= 0 ? y : y - 399) / 400;
        long long yoe = y - era * 400;
        // Counts days from March 1, so the leap day falls at the end of the counted year. For
        // 2024-03-01 this is 0, doe is 24 * 365 + 6 = 8766 and days is 5 * 146097 + 8766 = 739251.
        // The starting point of the count does not matter, as results are only compared.
        long long doy = (153 * (d.month + (d.month > 2 ? -3 : 9)) + 2) / 5 + d.day - 1;
        long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
        days = era * 146097 + doe;
        // 10:00 at offset +120 minutes counts as 08:00, so equal instants in different zones get
        // equal keys.
        long long secs = days * 86400 + d.hour * 3600 + d.minute * 60 + d.second -
                         static_cast<long long>(d.utc_offset_minutes.value_or(0)) * 60;
        return std::pair<long long, int>(secs, d.microsecond);
      };
      return key(a.as_datetime()) < key(b.as_datetime());
    }
    default:
      return false;
  }
}

// Writes one value tree to out_ as it walks it. The column and the whitespace_ and indention_
// flags describe the line being written, and each writer has to keep them right, because the next
// one uses them to decide on spaces and line breaks.
class Emitter {
 public:
  explicit Emitter(const DumpOptions& o) : opt_(o) {
    // Indents outside 2 to 9 fall back to the default. The upper limit matters to block_hints,
    // which writes the indent as a single digit.
    if (o.indent > 1 && o.indent < 10) best_indent_ = o.indent;
    // Depends on best_indent_, so it has to be set second. With an indent of 4 a width of 8 is too
    // narrow and becomes 80.
    best_width_ = o.width > best_indent_ * 2 ? o.width : 80;
  }

  // Usable once per object, since the output buffer is moved out at the end.
  std::string run(const Value& root) {
    Ctx ctx;
    ctx.root = true;
    node(root, ctx);
    // Document end.
    write_indent();
    // Stream end.
    if (open_ended_) {
      // A bare scalar at the root has no clear end, so the value 5 is dumped as "5", a newline,
      // "..." and another newline.
      write_indicator(U"...", true);
      write_indent();
    }
    return std::move(out_);
  }

 private:
  struct Ctx {
    bool root = false, sequence = false, mapping = false, simple_key = false;
  };

  static bool is_scalar(const Value& v) { return !v.is_list() && !v.is_dict(); }
  static bool is_empty_collection(const Value& v) {
    return (v.is_list() && v.as_list().empty()) || (v.is_dict() && v.as_dict().empty());
  }

  void node(const Value& v, const Ctx& ctx) {
    if (is_scalar(v)) {
      ScalarOut s = represent_scalar(v);
      Analysis a = analyze(s.text, opt_.allow_unicode);
      // The style has to be settled before the tag, because the tag is left out exactly when the
      // chosen style already reads back as the right type.
      char style = choose_style(s, a, ctx);
      // Tag.
      if (!((style == 'p' && s.plain_implicit) || (style != 'p' && s.quoted_implicit)))
        write_indicator(decode_utf8(s.tag), true);
      // Puts continuation lines of a folded scalar deeper than its parent.
      increase_indent(true);
      // A simple key has to stay on one line, so folding is switched off for it.
      bool split = !ctx.simple_key;
      switch (style) {
        case '"':
          write_double_quoted(s.text, split);
          break;
        case '\'':
          write_single_quoted(s.text, split);
          break;
        case '|':
          write_literal(s.text);
          break;
        default:
          write_plain(s.text, split, ctx.root);
          break;
      }
      pop_indent();
      return;
    }
    if (v.is_list()) {
      const List& l = v.as_list();
      if (flow_level_ || l.empty()) {
        write_indicator(U"[", true, true);
        ++flow_level_;
        increase_indent(true);
        // Only empty collections are written in flow style.
        pop_indent();
        --flow_level_;
        write_indicator(U"]", false);
        return;
      }
      // A list under a key puts its dashes in the key's own column. If indention_ still holds, the
      // list starts on the same line as a "? " or ": " indicator and needs the extra indent.
      bool indentless = ctx.mapping && !indention_;
      increase_indent(false, indentless);
      for (const Value& item : l) {
        write_indent();
        // The last argument keeps indention_ set, so a nested collection can begin on the same
        // line: a list holding the list of 1 is written "- - 1".
        write_indicator(U"-", true, false, true);
        Ctx c;
        c.sequence = true;
        node(item, c);
      }
      pop_indent();
      return;
    }
    const Dict& d = v.as_dict();
    if (flow_level_ || d.empty()) {
      write_indicator(U"{", true, true);
      ++flow_level_;
      increase_indent(true);
      pop_indent();
      --flow_level_;
      write_indicator(U"}", false);
      return;
    }
    // Sorting pointers leaves the value untouched and copies no entries.
    std::vector<const Dict::Item*> items;
    items.reserve(d.size());
    for (const auto& it : d) items.push_back(&it);
    if (opt_.sort_keys && items.size() > 1) {
      // One key of another class, or of class 0, turns sorting off for the whole mapping. With
      // mixed classes key_less would call accessors that do not fit.
      int cls = sort_class(items[0]->first);
      bool comparable = cls != 0;
      for (const auto* it : items)
        if (sort_class(it->first) != cls) comparable = false;
      if (comparable)
        std::stable_sort(items.begin(), items.end(),
                         [](const Dict::Item* a, const Dict::Item* b) { return key_less(a->first, b->first); });
    }
    increase_indent(false);
    for (const auto* it : items) {
      write_indent();
      Ctx kc;
      kc.mapping = true;
      if (check_simple_key(it->first)) {
        kc.simple_key = true;
        node(it->first, kc);
        write_indicator(U":", false);
      } else {
        // Keys that are too long, empty, multi-line or non-empty collections take the explicit
        // form, with "?" before the key and ":" on a line of its own before the value.
        write_indicator(U"?", true, false, true);
        node(it->first, kc);
        write_indent();
        write_indicator(U":", true, false, true);
      }
      Ctx vc;
      vc.mapping = true;
      node(it->second, vc);
    }
    pop_indent();
  }

  bool check_simple_key(const Value& key) {
    std::size_t length = 0;
    if (is_scalar(key)) {
      ScalarOut s = represent_scalar(key);
      // The short tag counts even when it will not be written: a string key of 122 characters
      // gives 5 + 122 = 127 and stays simple, one of 123 does not.
      length = s.tag.size() + s.text.size();
      if (length >= 128) return false;
      Analysis a = analyze(s.text, opt_.allow_unicode);
      return !a.empty && !a.multiline;
    }
    length = 5;  // "!!seq" / "!!map"
    return length < 128 && is_empty_collection(key);
  }

  // 'p' plain, '\'' single, '"' double, '|' literal.
  char choose_style(const ScalarOut& s, const Analysis& a, const Ctx& ctx) {
    // Tries plain first, then the requested literal, then single quotes.
    if (!s.style && s.plain_implicit) {
      if (!(ctx.simple_key && (a.empty || a.multiline)) &&
          ((flow_level_ && a.allow_flow_plain) || (!flow_level_ && a.allow_block_plain)))
        return 'p';
    }
    if (s.style == '|') {
      // A literal needs lines of its own, which a simple key does not have.
      if (!flow_level_ && !ctx.simple_key && a.allow_block) return '|';
    }
    if (!s.style) {
      if (a.allow_single_quoted && !(ctx.simple_key && a.multiline)) return '\'';
    }
    // The last resort, able to hold any text because it can escape characters. Empty bytes end up
    // here as well, since analyze rules out a block for empty text.
    return '"';
  }

  // The old indent is pushed even when it does not change, so each call pairs with one pop_indent.
  // At the top level a block collection starts at column 0, while a scalar's continuation lines
  // get one indent.
  void increase_indent(bool flow, bool indentless = false) {
    indents_.push_back(indent_);
    if (indent_ < 0) {
      indent_ = flow ? best_indent_ : 0;
    } else if (!indentless) {
      indent_ += best_indent_;
    }
  }
  void pop_indent() {
    indent_ = indents_.back();
    indents_.pop_back();
  }

  // Leaves column_ alone; callers adjust it or start a new line.
  void write(std::u32string_view data) {
    for (char32_t c : data) text::append_utf8(out_, c);
  }

  void write_indicator(std::u32string_view indicator, bool need_whitespace, bool whitespace = false,
                       bool indention = false) {
    if (!whitespace_ && need_whitespace) {
      out_ += ' ';
      ++column_;
    }
    write(indicator);
    column_ += static_cast<int>(indicator.size());
    whitespace_ = whitespace;
    // Stays true only while the line holds nothing but indentation and indicators that allow more
    // on the same line.
    indention_ = indention_ && indention;
    open_ended_ = false;
  }

  void write_indent() {
    int indent = indent_ < 0 ? 0 : indent_;
    // Starts a new line unless the current one is still in its leading part and short enough to
    // pad. A column equal to the indent also breaks when an indicator has just been written there,
    // as there would be no space after it.
    if (!indention_ || column_ > indent || (column_ == indent && !whitespace_)) write_line_break();
    if (column_ < indent) {
      whitespace_ = true;
      out_.append(static_cast<std::size_t>(indent - column_), ' ');
      column_ = indent;
    }
  }

  void write_line_break(char32_t br = U'\n') {
    whitespace_ = true;
    indention_ = true;
    column_ = 0;
    text::append_utf8(out_, br);
  }

  void write_text(const U32& text, std::size_t start, std::size_t end) {
    write(std::u32string_view(text).substr(start, end - start));
    column_ += static_cast<int>(end - start);
  }

  // Scans runs of spaces, of breaks and of other text, writing each run when the next kind begins.
  // The loop goes one step past the end so that the last run is written too.
  void write_single_quoted(const U32& text, bool split) {
    write_indicator(U"'", true);
    bool spaces = false, breaks = false;
    std::size_t start = 0, end = 0;
    while (end <= text.size()) {
      char32_t ch = end < text.size() ? text[end] : 0;
      bool none = end >= text.size();
      if (spaces) {
        if (none || ch != U' ') {
          // Folding replaces one space by a line break, which reads back as that space. Longer
          // runs and spaces at either end are left alone because they would not survive it.
          if (start + 1 == end && column_ > best_width_ && split && start != 0 && end != text.size()) {
            write_indent();
          } else {
            write_text(text, start, end);
          }
          start = end;
        }
      } else if (breaks) {
        if (none || !is_break(ch)) {
          // A single break inside quotes reads back as a space, so a newline is written with one
          // extra: "a", an empty line, then "b".
          if (text[start] == U'\n') write_line_break();
          for (std::size_t k = start; k < end; ++k) write_line_break(text[k]);
          write_indent();
          start = end;
        }
      } else {
        if (none || ch == U' ' || is_break(ch) || ch == U'\'') {
          if (start < end) {
            write_text(text, start, end);
            start = end;
          }
        }
      }
      if (!none && ch == U'\'') {
        // A quote is doubled, and start moves past it so that the next run does not write it
        // again.
        out_ += "''";
        column_ += 2;
        start = end + 1;
      }
      if (!none) {
        spaces = ch == U' ';
        breaks = is_break(ch);
      }
      ++end;
    }
    write_indicator(U"'", false);
  }

  void write_double_quoted(const U32& text, bool split) {
    write_indicator(U"\"", true);
    std::size_t start = 0, end = 0;
    while (end <= text.size()) {
      bool none = end >= text.size();
      char32_t ch = none ? 0 : text[end];
      // With allow_unicode, characters above U+FFFF are still escaped in this style, although the
      // other styles write them as they are.
      if (none || ch == U'"' || ch == U'\\' || ch == 0x85 || ch == 0x2028 || ch == 0x2029 || ch == 0xFEFF ||
          !((ch >= 0x20 && ch <= 0x7E) ||
            (opt_.allow_unicode && ((ch >= 0xA0 && ch <= 0xD7FF) || (ch >= 0xE000 && ch <= 0xFFFD))))) {
        if (start < end) {
          write_text(text, start, end);
          start = end;
        }
        if (!none) {
          std::string data = escape(ch);
          out_ += data;
          column_ += static_cast<int>(data.size());
          start = end + 1;
        }
      }
      // Folds at a space or right after an escape, but not at the first or last character.
      if (0 < end && end + 1 < text.size() && (ch == U' ' || start >= end) &&
          column_ + static_cast<int>(end - start) > best_width_ && split) {
        // data = text[start:end] + '\\'
        if (start < end) {
          write_text(text, start, end);
          start = end;
        }
        // A backslash before the line break makes the reader drop the break, so folding adds
        // nothing to the text.
        out_ += '\\';
        ++column_;
        write_indent();
        // write_indent has just set both flags, but the scalar is still open and what follows is
        // its text.
        whitespace_ = false;
        indention_ = false;
        // Blanks that begin a continuation line are skipped on reading, so a real space there
        // needs a backslash in front.
        if (text[start] == U' ') {
          out_ += '\\';
          ++column_;
        }
      }
      ++end;
    }
    write_indicator(U"\"", false);
  }

  static std::string escape(char32_t ch) {
    switch (ch) {
      case 0x00:
        return "\\0";
      case 0x07:
        return "\\a";
      case 0x08:
        return "\\b";
      case 0x09:
        return "\\t";
      case 0x0A:
        return "\\n";
      case 0x0B:
        return "\\v";
      case 0x0C:
        return "\\f";
      case 0x0D:
        return "\\r";
      case 0x1B:
        return "\\e";
      case U'"':
        return "\\\"";
      case U'\\':
        return "\\\\";
      case 0x85:
        return "\\N";
      case 0xA0:
        return "\\_";
      case 0x2028:
        return "\\L";
      case 0x2029:
        return "\\P";
      default:
        break;
    }
    char buf[16];
    // Uses the shortest numeric form that fits: U+0001 becomes "\x01" and U+1F600 becomes
    // "\U0001F600".
    if (ch <= 0xFF) {
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(ch));
    } else if (ch <= 0xFFFF) {
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(ch));
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08X", static_cast<unsigned>(ch));
    }
    return buf;
  }

  std::string block_hints(const U32& text) {
    std::string hints;
    if (!text.empty()) {
      // Text that begins with a blank or a break hides its own indentation from the reader, so the
      // indent is stated as a digit.
      if (text[0] == U' ' || is_break(text[0])) hints += std::to_string(best_indent_);
      // "-" marks text without a final break and "+" text with extra ones or with nothing but a
      // break; exactly one final break needs no mark. With an indent of 2, " a" gives "2-" and
      // text ending in two breaks gives "+".
      if (!is_break(text.back())) {
        hints += '-';
      } else if (text.size() == 1 || is_break(text[text.size() - 2])) {
        hints += '+';
      }
    }
    return hints;
  }

  void write_literal(const U32& text) {
    std::string hints = block_hints(text);
    U32 indicator = decode_utf8(hints);
    indicator.insert(indicator.begin(), U'|');
    write_indicator(indicator, true);
    // Set after the header is written, because write_indicator clears the flag. Any later
    // indicator clears it again, so it lasts only if this scalar ends the document.
    if (!hints.empty() && hints.back() == '+') open_ended_ = true;
    write_line_break();
    // The header has just ended its line, so the first line of text must be indented like one that
    // follows a break.
    bool breaks = true;
    std::size_t start = 0, end = 0;
    while (end <= text.size()) {
      bool none = end >= text.size();
      char32_t ch = none ? 0 : text[end];
      if (breaks) {
        if (none || !is_break(ch)) {
          for (std::size_t k = start; k < end; ++k) write_line_break(text[k]);
          // Indentation is written only when text follows, which keeps the end of the block free
          // of trailing blanks.
          if (!none) write_indent();
          start = end;
        }
      } else {
        if (none || is_break(ch)) {
          write(std::u32string_view(text).substr(start, end - start));  // column not tracked here
          if (none) write_line_break();
          start = end;
        }
      }
      if (!none) breaks = is_break(ch);
      ++end;
    }
  }

  void write_plain(const U32& text, bool split, bool root) {
    // Asks run to close the document with "...".
    if (root) open_ended_ = true;
    if (text.empty()) return;
    if (!whitespace_) {
      out_ += ' ';
      ++column_;
    }
    // Text now stands on the line, so a following indicator has to add its own space and cannot
    // share the line as if it were indentation.
    whitespace_ = false;
    indention_ = false;
    bool spaces = false, breaks = false;
    std::size_t start = 0, end = 0;
    while (end <= text.size()) {
      bool none = end >= text.size();
      char32_t ch = none ? 0 : text[end];
      if (spaces) {
        if (none || ch != U' ') {
          // No test for the ends of the text as in the quoted writer, since analyze does not allow
          // the plain style with leading or trailing spaces.
          if (start + 1 == end && column_ > best_width_ && split) {
            write_indent();
            whitespace_ = false;
            indention_ = false;
          } else {
            write_text(text, start, end);
          }
          start = end;
        }
      } else if (breaks) {
        if (none || !is_break(ch)) {
          if (text[start] == U'\n') write_line_break();
          for (std::size_t k = start; k < end; ++k) write_line_break(text[k]);
          write_indent();
          whitespace_ = false;
          indention_ = false;
          start = end;
        }
      } else {
        if (none || ch == U' ' || is_break(ch)) {
          write_text(text, start, end);
          start = end;
        }
      }
      if (!none) {
        spaces = ch == U' ';
        breaks = is_break(ch);
      }
      ++end;
    }
  }

  DumpOptions opt_;
  int best_indent_ = 2;
  int best_width_ = 80;
  std::string out_;
  // Indents of the enclosing levels, restored by pop_indent.
  std::vector<int> indents_;
  int indent_ = -1;  // -1: none yet
  int flow_level_ = 0;
  int column_ = 0;
  // True at the start and after a blank or line break, when no separating space is needed.
  bool whitespace_ = true;
  bool indention_ = true;
  bool open_ended_ = false;
};

}  // namespace

Value load(std::string_view text) { return load_impl(text, true); }

// The whole stream is composed before the first value is built, so a syntax error in a later
// document fails the call as a whole.
std::vector<Value> load_all(std::string_view text) {
  Parser parser(text);
  std::vector<Node*> roots = parser.compose_all();
  std::vector<Value> out;
  out.reserve(roots.size());
  Constructor c(true, parser.node_count(), text.size());  // one budget for the whole stream
  for (Node* root : roots) {
    if (!root) {
      out.emplace_back();
      continue;
    }
    out.push_back(c.construct(root));
  }
  return out;
}

// Each scalar keeps its written text, so 007 stays "007" and an empty value is an empty string and
// not null. An empty stream still gives a null value.
Value load_text(std::string_view text) { return load_impl(text, false); }

// Each call needs a fresh Emitter, because run gives its buffer away.
std::string dump(const Value& value, const DumpOptions& options) {
  Emitter e(options);
  return e.run(value);
}

}  // namespace murvel::yaml
