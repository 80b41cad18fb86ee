#include "murvel/core/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "murvel/core/text.hpp"

namespace murvel::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Escape class of each ASCII byte when text is written: 0 = as is,
// 'u' = \u00xx, otherwise the letter of the short escape.
struct EscapeTable {
  char code[128];
  constexpr EscapeTable() : code{} {
    for (int c = 0; c < 0x20; ++c) code[c] = 'u';
    code[0x7F] = 'u';
    constexpr auto at = [](char c) { return static_cast<unsigned char>(c); };
    code[at('"')] = '"';
    code[at('\\')] = '\\';
    code[at('\n')] = 'n';
    code[at('\r')] = 'r';
    code[at('\t')] = 't';
    code[at('\b')] = 'b';
    code[at('\f')] = 'f';
  }
};
constexpr EscapeTable kEscape;

void append_u_escape(std::string& out, unsigned v) {
  char buf[6] = {'\\', 'u', kHex[(v >> 12) & 15], kHex[(v >> 8) & 15], kHex[(v >> 4) & 15], kHex[v & 15]};
  out.append(buf, 6);
}

void write_string(std::string& out, std::string_view s, bool ensure_ascii) {
  out += '"';
  const char* p = s.data();
  std::size_t n = s.size(), i = 0, run = 0;
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c < 0x80) {
      char code = kEscape.code[c];
      // Without ensure_ascii DEL is written as it is.
      if (!code || (c == 0x7F && !ensure_ascii)) {
        ++i;
        continue;
      }
      out.append(p + run, i - run);
      if (code == 'u') {
        append_u_escape(out, c);
      } else {
        out += '\\';
        out += code;
      }
      run = ++i;
      continue;
    }
    char32_t cp;
    int len = text::decode_at(s, i, cp, /*allow_surrogates=*/true);
    bool valid = len > 0;
    std::size_t step = valid ? static_cast<std::size_t>(len) : static_cast<std::size_t>(-len);
    bool surrogate = valid && cp >= 0xD800 && cp <= 0xDFFF;
    if (!ensure_ascii && valid && !surrogate) {
      i += step;  // stays in the run, written as UTF-8
      continue;
    }
    out.append(p + run, i - run);
    if (!valid && !ensure_ascii) {
      out += "\xEF\xBF\xBD";
    } else if (cp >= 0x10000) {
      char32_t v = cp - 0x10000;
      append_u_escape(out, 0xD800 + (v >> 10));
      append_u_escape(out, 0xDC00 + (v & 0x3FF));
    } else {
      append_u_escape(out, cp);  // U+FFFD for invalid bytes
    }
    i += step;
    run = i;
  }
  out.append(p + run, n - run);
  out += '"';
}

void write_int(std::string& out, const Int& v) {
  if (v.is_big()) {
    out += v.big;
    return;
  }
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v.small);
  out.append(buf, r.ptr);
}

class Writer {
 public:
  Writer(const WriteOptions& o) : o_(o) {
    if (o.style == Style::Spaced) {
      item_sep_ = ", ";
      key_sep_ = ": ";
    } else if (o.style == Style::Indented) {
      item_sep_ = ",";
      key_sep_ = ": ";
    }
  }

  std::string out;

  void value(const Value& v, int depth) {
    switch (v.kind()) {
      case Value::Kind::None:
        out += "null";
        break;
      case Value::Kind::Bool:
        out += v.as_bool() ? "true" : "false";
        break;
      case Value::Kind::Int:
        write_int(out, v.as_int());
        break;
      case Value::Kind::Float:
        write_float(v.as_float());
        break;
      case Value::Kind::Str:
        write_string(out, v.as_str(), o_.ensure_ascii);
        break;
      case Value::Kind::Bytes:
        throw TypeError("Object of type bytes is not JSON serializable");
      case Value::Kind::Date:
        write_string(out, v.as_date().iso(), o_.ensure_ascii);
        break;
      case Value::Kind::DateTime:
        write_string(out, v.as_datetime().iso('T'), o_.ensure_ascii);
        break;
      case Value::Kind::List:
        list(v.as_list(), depth);
        break;
      case Value::Kind::Dict:
        dict(v.as_dict(), depth);
        break;
    }
  }

 private:
  const WriteOptions& o_;
  const char* item_sep_ = ",";
  const char* key_sep_ = ":";

  void write_float(double d) {
    if (!std::isfinite(d) && o_.nan_as_null) {
      out += "null";
      return;
    }
    if (!std::isfinite(d) && !o_.allow_nan) throw TypeError("Out of range float values are not JSON compliant");
    out += float_repr(d);
  }

  void newline(int depth) {
    out += '\n';
    if (o_.indent > 0) out.append(static_cast<std::size_t>(o_.indent) * depth, ' ');
  }

  void list(const List& l, int depth) {
    if (l.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool indented = o_.style == Style::Indented;
    bool first = true;
    for (const auto& item : l) {
      if (!first) out += item_sep_;
      first = false;
      if (indented) newline(depth + 1);
      value(item, depth + 1);
    }
    if (indented) newline(depth);
    out += ']';
  }

  // Keys become text as the standard library's encoder makes them.
  void key(const Value& k) {
    switch (k.kind()) {
      case Value::Kind::Str:
        write_string(out, k.as_str(), o_.ensure_ascii);
        return;
      case Value::Kind::Int: {
        out += '"';
        write_int(out, k.as_int());
        out += '"';
        return;
      }
      case Value::Kind::Float:
        out += '"';
        write_float(k.as_float());
        out += '"';
        return;
      case Value::Kind::Bool:
        out += k.as_bool() ? "\"true\"" : "\"false\"";
        return;
      case Value::Kind::None:
        out += "\"null\"";
        return;
      default:
        throw TypeError(std::string("keys must be str, int, float, bool or None, not ") + k.type_name());
    }
  }

  void member(const Value& k, const Value& v, bool first, int depth) {
    if (!first) out += item_sep_;
    if (o_.style == Style::Indented) newline(depth + 1);
    key(k);
    out += key_sep_;
    value(v, depth + 1);
  }

  void dict(const Dict& d, int depth) {
    if (d.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    if (o_.sort_keys && d.size() > 1) {
      std::vector<const Dict::Item*> items;
      items.reserve(d.size());
      for (const auto& it : d) items.push_back(&it);
      std::stable_sort(items.begin(), items.end(),
                       [](const Dict::Item* a, const Dict::Item* b) { return key_less(a->first, b->first); });
      bool first = true;
      for (const auto* it : items) {
        member(it->first, it->second, first, depth);
        first = false;
      }
    } else {
      bool first = true;
      for (const auto& [k, v] : d) {
        member(k, v, first, depth);
        first = false;
      }
    }
    if (o_.style == Style::Indented) newline(depth);
    out += '}';
  }

  // Text sorts by code point (UTF-8 byte order is the same), numbers by value;
  // other mixtures cannot be ordered.
  static bool key_less(const Value& a, const Value& b) {
    if (a.is_str() && b.is_str()) return a.as_str() < b.as_str();
    auto numeric = [](const Value& v) { return v.is_bool() || v.is_number(); };
    if (numeric(a) && numeric(b)) {
      if (a.is_int() && b.is_int() && !a.as_int().is_big() && !b.as_int().is_big())
        return a.as_int().small < b.as_int().small;
      return a.to_double() < b.to_double();
    }
    throw TypeError(std::string("'<' not supported between instances of '") + a.type_name() + "' and '" +
                    b.type_name() + "'");
  }
};

}  // namespace

std::string float_repr(double d, bool python_names) {
  if (std::isnan(d)) return python_names ? "nan" : "NaN";
  if (std::isinf(d)) {
    if (d > 0) return python_names ? "inf" : "Infinity";
    return python_names ? "-inf" : "-Infinity";
  }
  // Shortest round-trip digits in scientific layout: [-]d[.ddd]e(+|-)xx.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  bool neg = sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  std::size_t epos = sci.find('e');
  std::string digits;
  digits.reserve(20);
  for (char c : sci.substr(0, epos))
    if (c != '.') digits += c;
  int exp = 0;
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+'), sci.data() + sci.size(), exp);

  std::string out;
  out.reserve(32);
  if (neg) out += '-';
  if (exp < -4 || exp >= 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
  } else if (exp >= 0) {
    std::size_t int_len = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, int_len);
      out += '.';
      out.append(digits, int_len);
    }
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

std::string dump(const Value& value, const WriteOptions& options) {
  Writer w(options);
  w.value(value, 0);
  return std::move(w.out);
}

// ---- reader ----

const Fields* Fields::find(std::string_view key) const {
  for (const auto& [name, sub] : keys)
    if (name == key) return &sub;
  return nullptr;
}

namespace {

constexpr int kMaxDepth = 1000;

// The first byte in [p, end) that ends a plain run inside a string: '"',
// '\\', a control byte or a byte beyond ASCII; `end` when there is none.
// Long texts (tool output, file contents) are most of what JSON lines hold,
// so this runs 16 bytes at a time.
inline const char* plain_run_end(const char* p, const char* end) {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compare: bytes beyond ASCII are negative, so below 0x20 too.
    __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), _mm_cmplt_epi8(v, space));
    if (int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
  }
  return p;
}

// The letters of the escapes that stand for one character ("\n", "\"", ...).
struct SimpleEscapeTable {
  bool yes[256];
  constexpr SimpleEscapeTable() : yes{} {
    for (char c : {'"', '\\', '/', 'b', 'f', 'n', 'r', 't'}) yes[static_cast<unsigned char>(c)] = true;
  }
};
constexpr SimpleEscapeTable kSimpleEscape;

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // `keep` null: the whole document.
  Value document(const Fields* keep) {
    if (s_.size() >= 3 && s_.substr(0, 3) == "\xEF\xBB\xBF") fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
    skip_ws();
    Value v = value(0, keep);
    skip_ws();
    if (pos_ != s_.size()) fail("Extra data", pos_);
    return v;
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;

  [[noreturn]] void fail(const char* msg, std::size_t at) const {
    // Position as line, column and character index (code points), like the
    // standard library's decoder reports it.
    std::size_t line = 1, col_start = 0, chars = 0, line_chars = 0;
    for (std::size_t i = 0; i < at && i < s_.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(s_[i]);
      if ((c & 0xC0) == 0x80) continue;
      ++chars;
      if (c == '\n') {
        ++line;
        col_start = i + 1;
        line_chars = chars;
      }
    }
    (void)col_start;
    std::string m = msg;
    m += ": line " + std::to_string(line) + " column " + std::to_string(chars - line_chars + 1) + " (char " +
         std::to_string(chars) + ")";
    throw ParseError(m, at);
  }

  void skip_ws() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) == word) {
      pos_ += word.size();
      return true;
    }
    return false;
  }

  void nest(int depth) const {
    if (depth >= kMaxDepth) fail("Nesting too deep", pos_);
  }

  // A value; objects below are cut down to `keep` (null: kept whole).
  Value value(int depth, const Fields* keep) {
    if (pos_ >= s_.size()) fail("Expecting value", pos_);
    char c = s_[pos_];
    switch (c) {
      case '"': {
        std::string out;
        string(out);
        return Value(std::move(out));
      }
      case '{':
        nest(depth);
        return object(depth + 1, keep);
      case '[':
        nest(depth);
        return array(depth + 1, keep);
      case 'n':
        if (literal("null")) return Value();
        break;
      case 't':
        if (literal("true")) return Value(true);
        break;
      case 'f':
        if (literal("false")) return Value(false);
        break;
      case 'N':
        if (literal("NaN")) return Value(std::nan(""));
        break;
      case 'I':
        if (literal("Infinity")) return Value(HUGE_VAL);
        break;
      case '-':
        if (s_.substr(pos_, 9) == "-Infinity") {
          pos_ += 9;
          return Value(-HUGE_VAL);
        }
        [[fallthrough]];
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        break;
    }
    fail("Expecting value", pos_);
  }

  // A value checked as `value` checks it, without building it.
  void skip_value(int depth) {
    if (pos_ >= s_.size()) fail("Expecting value", pos_);
    switch (s_[pos_]) {
      case '"':
        skip_string();
        return;
      case '{':
        nest(depth);
        each_member([&] {
          skip_string();
          colon();
          skip_value(depth + 1);
        });
        return;
      case '[':
        nest(depth);
        each_item([&] { skip_value(depth + 1); });
        return;
      default:
        (void)value(depth, nullptr);  // a scalar: cheap to build
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  Value number() {
    std::size_t start = pos_, i = pos_, n = s_.size();
    if (s_[i] == '-') ++i;
    if (i >= n || !digit(s_[i])) fail("Expecting value", start);
    if (s_[i] == '0') ++i;
    else
      while (i < n && digit(s_[i])) ++i;
    std::size_t int_end = i;
    bool is_float = false;
    if (i + 1 < n && s_[i] == '.' && digit(s_[i + 1])) {
      i += 2;
      while (i < n && digit(s_[i])) ++i;
      is_float = true;
    }
    if (i < n && (s_[i] == 'e' || s_[i] == 'E')) {
      std::size_t j = i + 1;
      if (j < n && (s_[j] == '+' || s_[j] == '-')) ++j;
      if (j < n && digit(s_[j])) {
        while (j < n && digit(s_[j])) ++j;
        i = j;
        is_float = true;
      }
    }
    pos_ = i;
    std::string_view tok = s_.substr(start, i - start);
    if (!is_float) {
      std::string_view digits = tok.substr(0, int_end - start);
      if (digits.size() <= 18) {
        std::int64_t v = 0;
        std::from_chars(digits.data(), digits.data() + digits.size(), v);
        return Value(Int{v, {}});
      }
      return Value::integer_from_decimal(digits);
    }
    double d = 0;
    auto r = std::from_chars(tok.data(), tok.data() + tok.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
      // Overflow reads as an infinity, underflow as zero.
      std::string t(tok);
      d = std::strtod(t.c_str(), nullptr);
    }
    return Value(d);
  }

  static int hex_val(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits at p, or -1.
  int hex4(std::size_t p) const {
    if (p + 4 > s_.size()) return -1;
    int v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int h = hex_val(s_[p + k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  // A string at pos_ (the opening quote), decoded into `out`.
  void string(std::string& out) {
    std::size_t begin = pos_;  // the opening quote
    std::size_t i = pos_ + 1, n = s_.size();
    const char* base = s_.data();
    while (true) {
      std::size_t run = i;
      while (true) {
        i = static_cast<std::size_t>(plain_run_end(base + i, base + n) - base);
        if (i >= n || static_cast<unsigned char>(s_[i]) < 0x80) break;
        char32_t cp;
        int len = text::decode_at(s_, i, cp, false);
        if (len <= 0) fail("Invalid UTF-8", i);
        i += static_cast<std::size_t>(len);
      }
      out.append(base + run, i - run);
      if (i >= n) fail("Unterminated string starting at", begin);
      char c = s_[i];
      if (c == '"') {
        pos_ = i + 1;
        return;
      }
      if (c != '\\') fail("Invalid control character at", i);
      if (i + 1 >= n) fail("Unterminated string starting at", begin);
      char e = s_[i + 1];
      char plain;
      switch (e) {
        case '"':
          plain = '"';
          break;
        case '\\':
          plain = '\\';
          break;
        case '/':
          plain = '/';
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u': {
          int v = hex4(i + 2);
          if (v < 0) fail("Invalid \\uXXXX escape", i + 1);
          char32_t cp = static_cast<char32_t>(v);
          i += 6;
          if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && s_[i] == '\\' && s_[i + 1] == 'u') {
            int lo = hex4(i + 2);
            if (lo < 0) fail("Invalid \\uXXXX escape", i + 1);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
              i += 6;
            }
          }
          // Lone surrogates are kept as their three-byte form.
          text::append_utf8(out, cp);
          continue;
        }
        default:
          fail("Invalid \\escape", i);
      }
      out += plain;
      i += 2;
    }
  }

  // A key at pos_: a view of the input when it holds no escape, else
  // decoded into `storage`.
  std::string_view key_view(std::string& storage) {
    std::size_t i = pos_ + 1, n = s_.size();
    const char* base = s_.data();
    i = static_cast<std::size_t>(plain_run_end(base + i, base + n) - base);
    if (i < n && s_[i] == '"') {
      std::string_view name(base + pos_ + 1, i - pos_ - 1);
      pos_ = i + 1;
      return name;
    }
    storage.clear();
    string(storage);
    return storage;
  }

  // What `string` does with the byte at `at` that ends a plain run, without
  // building: the position after it, or 0 at the closing quote (pos_ then
  // moves past it). Each \uXXXX is checked on its own: a surrogate pair is
  // two valid escapes either way.
  std::size_t skip_special(std::size_t at, std::size_t begin) {
    const std::size_t n = s_.size();
    unsigned char c = static_cast<unsigned char>(s_[at]);
    if (c == '"') {
      pos_ = at + 1;
      return 0;
    }
    if (c == '\\') {
      if (at + 1 >= n) fail("Unterminated string starting at", begin);
      char e = s_[at + 1];
      if (kSimpleEscape.yes[static_cast<unsigned char>(e)]) return at + 2;
      if (e != 'u') fail("Invalid \\escape", at);
      if (hex4(at + 2) < 0) fail("Invalid \\uXXXX escape", at + 1);
      return at + 6;
    }
    if (c < 0x20) fail("Invalid control character at", at);
    char32_t cp;
    int len = text::decode_at(s_, at, cp, false);
    if (len <= 0) fail("Invalid UTF-8", at);
    return at + static_cast<std::size_t>(len);
  }

  // A string at pos_ checked as `string` checks it, without building it.
  // Skipped texts are most of the bytes and dense with escapes (code and
  // tool output), so a 16-byte block is checked whole where it can be: its
  // one-character escapes at once, each \uXXXX on its own. A block with
  // anything else (raw bytes beyond ASCII or below 0x20, an escaped
  // backslash, an escape running into the next block, a bad escape) has its
  // special bytes handled one by one.
  void skip_string() {
    const std::size_t begin = pos_, n = s_.size();
    const char* base = s_.data();
    std::size_t i = pos_ + 1;
#ifdef __SSE2__
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i letter_u = _mm_set1_epi8('u');
    while (i + 17 <= n) {  // the byte after the block is read too
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i));
      unsigned q = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)));
      unsigned b = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, backslash)));
      unsigned h = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(v, space)));
      if (!(q | b | h)) {
        i += 16;
        continue;
      }
      // With no two backslashes in a row, a quote right after a backslash is
      // escaped and the first other quote ends the string; only the bytes
      // before it belong to the string.
      unsigned end = q & ~(b << 1);
      unsigned inside = end ? (end & (0u - end)) - 1 : 0xFFFFu;
      unsigned bs = b & inside;
      bool whole = !(h & inside) && !(bs & 0x8000u) && !(bs & (bs << 1));
      if (whole && bs) {
        // The byte after each backslash: a one-character escape or "u".
        __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i + 1));
        __m128i ok = _mm_cmpeq_epi8(w, letter_u);
        for (char e : {'"', '/', 'b', 'f', 'n', 'r', 't'}) ok = _mm_or_si128(ok, _mm_cmpeq_epi8(w, _mm_set1_epi8(e)));
        unsigned u = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(w, letter_u)));
        whole = !(bs & ~static_cast<unsigned>(_mm_movemask_epi8(ok)));
        for (unsigned us = bs & u; whole && us; us &= us - 1)
          whole = hex4(i + static_cast<std::size_t>(__builtin_ctz(us)) + 2) >= 0;
      }
      if (whole) {
        if (end) {
          pos_ = i + static_cast<std::size_t>(__builtin_ctz(end)) + 1;
          return;
        }
        i += 16;
        continue;
      }
      unsigned mask = q | b | h;
      const std::size_t block = i;
      i += 16;
      while (mask) {
        std::size_t next = skip_special(block + static_cast<std::size_t>(__builtin_ctz(mask)), begin);
        if (next == 0) return;
        if (next >= block + 16) {
          i = next;
          break;
        }
        mask &= ~0u << (next - block);
      }
    }
#endif
    while (true) {
      if (i >= n) fail("Unterminated string starting at", begin);
      unsigned char c = static_cast<unsigned char>(base[i]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) {
        i = skip_special(i, begin);
        if (i == 0) return;
      } else {
        ++i;
      }
    }
  }

  void colon() {
    skip_ws();
    if (pos_ >= s_.size() || s_[pos_] != ':') fail("Expecting ':' delimiter", pos_);
    ++pos_;
    skip_ws();
  }

  // The members of an object at pos_ ('{'): `member` reads each from its
  // key's opening quote to the end of its value.
  template <class Member>
  void each_member(Member&& member) {
    ++pos_;  // '{'
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return;
    }
    while (true) {
      if (pos_ >= s_.size() || s_[pos_] != '"') fail("Expecting property name enclosed in double quotes", pos_);
      member();
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return;
      }
      if (pos_ >= s_.size() || s_[pos_] != ',') fail("Expecting ',' delimiter", pos_);
      ++pos_;
      skip_ws();
    }
  }

  // The items of an array at pos_ ('['): `item` reads each.
  template <class Item>
  void each_item(Item&& item) {
    ++pos_;  // '['
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return;
    }
    while (true) {
      item();
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return;
      }
      if (pos_ >= s_.size() || s_[pos_] != ',') fail("Expecting ',' delimiter", pos_);
      ++pos_;
      skip_ws();
    }
  }

  Value object(int depth, const Fields* keep) {
    Dict d;
    if (keep) d.reserve(keep->keys.size());
    std::string storage;
    each_member([&] {
      std::string_view key = key_view(storage);
      colon();
      const Fields* sub = nullptr;
      if (keep) {
        sub = keep->find(key);
        if (!sub) return skip_value(depth);
        if (sub->whole()) sub = nullptr;
      }
      // Duplicate keys: the last value wins, at the first key's position.
      d.set(key, value(depth, sub));
    });
    return Value(std::move(d));
  }

  Value array(int depth, const Fields* keep) {
    List l;
    each_item([&] { l.push_back(value(depth, keep)); });
    return Value(std::move(l));
  }
};

}  // namespace

Value parse(std::string_view text) { return Parser(text).document(nullptr); }

Value parse(std::string_view text, const Fields& keep) { return Parser(text).document(keep.whole() ? nullptr : &keep); }

}  // namespace murvel::json
