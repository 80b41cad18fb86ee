/*
 * Works on text held as UTF-8 bytes: decoding and encoding, trimming, splitting, case mapping,
 * character classes, quoting, integer parsing and substring search. decode_at is the base decoder;
 * valid_utf8 and decode_lossy call it strictly, while next_cp wraps it leniently for code that
 * needs whole code points, so malformed input yields U+FFFD there instead of an error. Separator
 * splitting, replacing and searching compare raw bytes and do not decode. Case mapping and integer
 * parsing first expand the string with code_points, because they look at neighbouring characters
 * or trim from both ends. No text is kept between calls.
 */
#include "murvel/core/text.hpp"

#include <string.h>
#include <utf8proc.h>

#if defined(__x86_64__) || defined(__SSE2__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace murvel::text {

namespace {

// Continuation bytes have the bit pattern 10xxxxxx, so masking with 0xC0 leaves 0x80.
inline bool is_cont(unsigned char c) { return (c & 0xC0) == 0x80; }

inline utf8proc_category_t category(char32_t cp) { return utf8proc_category(static_cast<utf8proc_int32_t>(cp)); }

// Decodes the code point that ends just before `end` (walking back over
// continuation bytes); returns its start offset.
std::size_t prev_start(std::string_view s, std::size_t end) {
  // Needs end > 0, since the search starts at the byte before it.
  std::size_t i = end - 1;
  // A sequence has at most four bytes, so the walk stops at end - 4 even in a long run of stray
  // continuation bytes. The start found may therefore not begin a valid sequence ending at `end`;
  // rstrip checks that itself.
  std::size_t limit = end >= 4 ? end - 4 : 0;
  while (i > limit && is_cont(static_cast<unsigned char>(s[i]))) --i;
  return i;
}

}  // namespace

// ---- UTF-8 ----

int decode_at(std::string_view s, std::size_t pos, char32_t& cp, bool allow_surrogates) {
  // Requires pos < s.size(), as the lead byte is read without a check. A positive result is the
  // length of a valid sequence; a negative one is minus the number of bytes to skip as one invalid
  // unit. Zero is not returned, so callers that step by the magnitude make progress.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  std::size_t avail = s.size() - pos;
  unsigned char c0 = p[0];
  if (c0 < 0x80) {
    cp = c0;
    return 1;
  }
  // Set before any check, so that the failure returns below leave U+FFFD in cp.
  cp = 0xFFFD;
  std::size_t need;
  // Allowed range for the first continuation byte. Some lead bytes narrow it below, which rejects
  // bad values without decoding them first.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t v;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1;
    v = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2;
    v = c0 & 0x0F;
    // E0 followed by less than A0 would be an overlong form of a value below U+0800.
    if (c0 == 0xE0) lo = 0xA0;
    // ED followed by A0..BF encodes the surrogates U+D800..U+DFFF, which strict UTF-8 forbids.
    if (c0 == 0xED && !allow_surrogates) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3;
    v = c0 & 0x07;
    // Below 90 the sequence would be overlong (under U+10000); for F4, above 8F it would pass
    // U+10FFFF.
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return -1;  // never a valid lead byte
  }
  // Consume the maximal valid prefix; an invalid sequence counts as one unit.
  for (std::size_t k = 1; k <= need; ++k) {
    // A truncated or broken sequence: the valid prefix so far is one unit.
    if (k >= avail) return -static_cast<int>(k);
    unsigned char c = p[k];
    if (c < lo || c > hi) return -static_cast<int>(k);
    // Only the first continuation byte has a special range; the later ones take the full 80..BF.
    lo = 0x80;
    hi = 0xBF;
    v = (v << 6) | (c & 0x3F);
  }
  cp = v;
  return static_cast<int>(need + 1);
}

// Strict check: lone surrogates, overlong forms and truncated sequences all fail. An empty string
// is valid.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0, n = s.size();
  while (i < n) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    int len = decode_at(s, i, cp, false);
    if (len <= 0) return false;
    i += static_cast<std::size_t>(len);
  }
  return true;
}

// Strict decoding with one U+FFFD for each invalid unit. E2 82 followed by "A" gives a single
// U+FFFD and then "A", as E2 82 is a valid prefix cut short. An encoded surrogate such as ED A0 80
// gives three, because ED already fails on its first continuation byte.
std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0, n = bytes.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    char32_t cp;
    int len = decode_at(bytes, i, cp, false);
    if (len <= 0) {
      // The replacement takes three bytes, so the output can outgrow the reserved size when the
      // input has invalid bytes.
      out += "\xEF\xBF\xBD";
      i += static_cast<std::size_t>(-len);
    } else {
      out.append(bytes.data() + i, static_cast<std::size_t>(len));
      i += static_cast<std::size_t>(len);
    }
  }
  return out;
}

namespace {
// Lenient decoding used by every helper: lone surrogates (WTF-8) decode to
// themselves, invalid bytes to U+FFFD.
inline std::size_t next_cp(std::string_view s, std::size_t i, char32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  // With surrogates allowed, ED A0 80 reads as U+D800 here, where decode_lossy would replace it.
  int len = decode_at(s, i, cp, true);
  if (len <= 0) {
    cp = 0xFFFD;
    return static_cast<std::size_t>(-len);
  }
  return static_cast<std::size_t>(len);
}
}  // namespace

std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  // Each code point uses at least one byte, so the byte count is an upper bound and the vector
  // does not reallocate.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    i += next_cp(s, i, cp);
    out.push_back(cp);
  }
  return out;
}

// Surrogates are written as ordinary three-byte sequences, so a lone surrogate read by next_cp
// survives a round trip. Values above U+10FFFF become U+FFFD.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp <= 0x10FFFF) {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += "\xEF\xBF\xBD";
  }
}

std::string encode(char32_t cp) {
  std::string out;
  append_utf8(out, cp);
  return out;
}

// Counts the bytes that are not continuation bytes, without validating. For well-formed text this
// equals code_points(s).size(); on malformed text the two can differ, since a stray continuation
// byte adds nothing here.
std::size_t length(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += !is_cont(static_cast<unsigned char>(c));
  return n;
}

// start and count are in code points, not bytes. Both are clamped: a start past the end gives an
// empty string, and a count that is too large stops at the end.
std::string slice(std::string_view s, std::size_t start, std::size_t count) {
  std::size_t i = 0, n = s.size(), seen = 0;
  auto advance = [&] {
    ++i;
    while (i < n && is_cont(static_cast<unsigned char>(s[i]))) ++i;
  };
  // Each code point is a lead byte plus its continuation bytes (the same
  // count as length()).
  while (i < n && seen < start) {
    advance();
    ++seen;
  }
  std::size_t begin = i;
  // npos means "to the end" and saves walking the rest of the string.
  if (count == std::string::npos) return std::string(s.substr(begin));
  seen = 0;
  while (i < n && seen < count) {
    advance();
    ++seen;
  }
  return std::string(s.substr(begin, i - begin));
}

// ---- whitespace and lines ----

bool is_space(char32_t cp) {
  // The ASCII part includes the separators 1C..1F as well as tab to carriage return and the space.
  // int_space leaves those separators out, so the two are not interchangeable.
  if (cp < 0x80) return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20);
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string lstrip(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    std::size_t len = next_cp(s, i, cp);
    if (!is_space(cp)) break;
    i += len;
  }
  return std::string(s.substr(i));
}

std::string rstrip(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = prev_start(s, end);
    char32_t cp;
    std::size_t len = next_cp(s, start, cp);
    // The decoded length must reach exactly to end. For "a" followed by a stray 80, prev_start
    // lands on "a" with length 1, which does not cover the stray byte, so trimming stops there and
    // no undecoded byte is dropped.
    if (start + len != end || !is_space(cp)) break;
    end = start;
  }
  return std::string(s.substr(0, end));
}

std::string strip(std::string_view s) {
  std::string left = lstrip(s);
  // rstrip returns its own copy, so the result does not refer to the local string.
  return rstrip(left);
}

// chars is a set of single bytes, not of code points. Pass ASCII only: a multi-byte character
// would match by its separate bytes and could cut another character in half.
std::string strip_chars(std::string_view s, std::string_view chars) {
  std::size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(chars);
  return std::string(s.substr(b, e - b + 1));
}

// "\r\n" and a lone "\r" each become one "\n", so "a\r\r\nb" turns into "a\n\nb".
std::string universal_newlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Calls on_line with views into s, so they are valid only as long as the caller's buffer. A break
// ends a line rather than starting one: "a\n" gives one line, "a\n\nb" gives "a", "" and "b", and
// empty input gives none.
void for_each_line(std::string_view s, const std::function<void(std::string_view)>& on_line, bool keepends) {
  std::size_t i = 0, start = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t brk = 0;  // length of the line break at i
    if (c == '\n' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E)) {
      brk = 1;
    } else if (c == '\r') {
      // CR LF must count as one break of two bytes, otherwise an empty line would appear between
      // them.
      brk = (i + 1 < n && s[i + 1] == '\n') ? 2 : 1;
    } else if (c == 0xC2 && i + 1 < n && static_cast<unsigned char>(s[i + 1]) == 0x85) {
      // C2 85 is U+0085; the E2 80 A8 and E2 80 A9 tested below are U+2028 and U+2029. Matching
      // raw bytes works because lead bytes cannot occur as continuation bytes.
      brk = 2;
    } else if (c == 0xE2 && i + 2 < n && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      brk = 3;
    }
    if (!brk) {
      ++i;
      continue;
    }
    on_line(s.substr(start, (keepends ? i + brk : i) - start));
    i += brk;
    start = i;
  }
  // Text after the last break is a line of its own; nothing is reported when the input ended in a
  // break.
  if (start < n) on_line(s.substr(start));
}

std::vector<std::string> splitlines(std::string_view s, bool keepends) {
  std::vector<std::string> out;
  for_each_line(
      s, [&](std::string_view line) { out.emplace_back(line); }, keepends);
  return out;
}

// Splits on runs of is_space characters, so leading, trailing and repeated blanks give no empty
// entries.
std::vector<std::string> split_ws(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0, n = s.size();
  // Byte offset where the current word began, or npos while between words.
  std::size_t word = std::string::npos;
  while (i < n) {
    char32_t cp;
    std::size_t len = next_cp(s, i, cp);
    if (is_space(cp)) {
      if (word != std::string::npos) {
        out.emplace_back(s.substr(word, i - word));
        word = std::string::npos;
      }
    } else if (word == std::string::npos) {
      word = i;
    }
    i += len;
  }
  if (word != std::string::npos) out.emplace_back(s.substr(word));
  return out;
}

// Keeps empty pieces: "a,,b" split on "," gives "a", "" and "b", and an empty s gives one empty
// string. There is one more piece than separators found.
std::vector<std::string> split(std::string_view s, std::string_view sep) {
  // An empty separator would match at every start without moving it forward, and the loop would
  // not end.
  if (sep.empty()) throw std::invalid_argument("empty separator");
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t p = s.find(sep, start);
    if (p == std::string_view::npos) break;
    out.emplace_back(s.substr(start, p - start));
    start = p + sep.size();
  }
  out.emplace_back(s.substr(start));
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// Replaces matches from left to right without overlap, and does not search the inserted text
// again. Replacing "aa" by "b" in "aaa" gives "ba".
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t p = s.find(from, start);
    if (p == std::string_view::npos) break;
    out.append(s.substr(start, p - start));
    out.append(to);
    start = p + from.size();
  }
  out.append(s.substr(start));
  return out;
}

// ---- case mapping ----

namespace {

// Upper-case mappings that expand to several characters (unconditional
// special casings). The title form of these is derived below.
struct Special {
  char32_t cp;
  // Unused trailing slots are zero, and readers stop at or skip them.
  char32_t up[3];
};
// Must stay sorted by cp, because special_upper searches it by bisection.
constexpr Special kSpecialUpper[] = {
    {0x00DF, {0x0053, 0x0053}},         {0x0149, {0x02BC, 0x004E}},         {0x01F0, {0x004A, 0x030C}},
    {0x0390, {0x0399, 0x0308, 0x0301}}, {0x03B0, {0x03A5, 0x0308, 0x0301}}, {0x0587, {0x0535, 0x0552}},
    {0x1E96, {0x0048, 0x0331}},         {0x1E97, {0x0054, 0x0308}},         {0x1E98, {0x0057, 0x030A}},
    {0x1E99, {0x0059, 0x030A}},         {0x1E9A, {0x0041, 0x02BE}},         {0x1F50, {0x03A5, 0x0313}},
    {0x1F52, {0x03A5, 0x0313, 0x0300}}, {0x1F54, {0x03A5, 0x0313, 0x0301}}, {0x1F56, {0x03A5, 0x0313, 0x0342}},
    {0x1FB2, {0x1FBA, 0x0399}},         {0x1FB3, {0x0391, 0x0399}},         {0x1FB4, {0x0386, 0x0399}},
    {0x1FB6, {0x0391, 0x0342}},         {0x1FB7, {0x0391, 0x0342, 0x0399}}, {0x1FBC, {0x0391, 0x0399}},
    {0x1FC2, {0x1FCA, 0x0399}},         {0x1FC3, {0x0397, 0x0399}},         {0x1FC4, {0x0389, 0x0399}},
    {0x1FC6, {0x0397, 0x0342}},         {0x1FC7, {0x0397, 0x0342, 0x0399}}, {0x1FCC, {0x0397, 0x0399}},
    {0x1FD2, {0x0399, 0x0308, 0x0300}}, {0x1FD3, {0x0399, 0x0308, 0x0301}}, {0x1FD6, {0x0399, 0x0342}},
    {0x1FD7, {0x0399, 0x0308, 0x0342}}, {0x1FE2, {0x03A5, 0x0308, 0x0300}}, {0x1FE3, {0x03A5, 0x0308, 0x0301}},
    {0x1FE4, {0x03A1, 0x0313}},         {0x1FE6, {0x03A5, 0x0342}},         {0x1FE7, {0x03A5, 0x0308, 0x0342}},
    {0x1FF2, {0x1FFA, 0x0399}},         {0x1FF3, {0x03A9, 0x0399}},         {0x1FF4, {0x038F, 0x0399}},
    {0x1FF6, {0x03A9, 0x0342}},         {0x1FF7, {0x03A9, 0x0342, 0x0399}}, {0x1FFC, {0x03A9, 0x0399}},
    {0xFB00, {0x0046, 0x0046}},         {0xFB01, {0x0046, 0x0049}},         {0xFB02, {0x0046, 0x004C}},
    {0xFB03, {0x0046, 0x0046, 0x0049}}, {0xFB04, {0x0046, 0x0046, 0x004C}}, {0xFB05, {0x0053, 0x0054}},
    {0xFB06, {0x0053, 0x0054}},         {0xFB13, {0x0544, 0x0546}},         {0xFB14, {0x0544, 0x0535}},
    {0xFB15, {0x0544, 0x053B}},         {0xFB16, {0x054E, 0x0546}},         {0xFB17, {0x0544, 0x053D}},
};

const Special* special_upper(char32_t cp) {
  // The Greek iota-subscript block 1F80..1FAF follows one pattern: the
  // capital with (or base of) the letter plus a capital iota.
  static_assert(sizeof(kSpecialUpper) / sizeof(kSpecialUpper[0]) == 54);
  auto it = std::lower_bound(std::begin(kSpecialUpper), std::end(kSpecialUpper), cp,
                             [](const Special& s, char32_t c) { return s.cp < c; });
  return it != std::end(kSpecialUpper) && it->cp == cp ? it : nullptr;
}

// 1F80..1FAF: upper = (letter with breathing, capital form) + U+0399.
inline bool iota_block(char32_t cp) { return cp >= 0x1F80 && cp <= 0x1FAF; }
// Call only for code points that pass iota_block, or the index leaves the array. Each row of 16
// shares one base, and the low three bits choose the letter: 1F93 is in row 1 with offset 3, so it
// gives 1F28 + 3 = 1F2B.
inline char32_t iota_block_base(char32_t cp) {
  // 1F80-1F87 / 1F88-1F8F -> 1F08-1F0F; 1F90.. -> 1F28..; 1FA0.. -> 1F68..
  static constexpr char32_t bases[] = {0x1F08, 0x1F28, 0x1F68};
  return bases[(cp - 0x1F80) / 16] + (cp & 7);
}

inline char32_t simple_lower(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
}
inline char32_t simple_upper(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 32 : cp;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp)));
}
inline char32_t simple_title(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 32 : cp;
  return static_cast<char32_t>(utf8proc_totitle(static_cast<utf8proc_int32_t>(cp)));
}

void append_upper(std::string& out, char32_t cp) {
  // DF is the lowest code point with a special mapping, so smaller ones skip the lookups.
  if (cp >= 0xDF) {
    if (iota_block(cp)) {
      append_utf8(out, iota_block_base(cp));
      append_utf8(out, 0x0399);
      return;
    }
    if (const Special* s = special_upper(cp)) {
      for (char32_t c : s->up)
        if (c) append_utf8(out, c);
      return;
    }
  }
  append_utf8(out, simple_upper(cp));
}

void append_title(std::string& out, char32_t cp) {
  // The iota block has single-character title forms, so it goes to simple_title instead of being
  // expanded.
  if (cp >= 0xDF && !iota_block(cp)) {
    if (const Special* s = special_upper(cp)) {
      // Letters whose title form is one character keep the simple mapping.
      switch (cp) {
        case 0x1FB3:
        case 0x1FBC:
        case 0x1FC3:
        case 0x1FCC:
        case 0x1FF3:
        case 0x1FFC:
          append_utf8(out, simple_title(cp));
          return;
        default:
          break;
      }
      // Only the first character of the expansion stays upper case: FB03 expands to "FFI" and
      // becomes "Ffi".
      append_utf8(out, s->up[0]);
      for (int i = 1; i < 3 && s->up[i]; ++i) {
        char32_t c = s->up[i];
        // U+0149 expands to an apostrophe-like letter and "N"; the visible letter is second here,
        // so it must stay a capital.
        if (cp == 0x0149) append_utf8(out, c);
        else if (c == 0x0399) append_utf8(out, 0x0345);
        else append_utf8(out, simple_lower(c));
      }
      return;
    }
  }
  append_utf8(out, simple_title(cp));
}

// Tells whether a character counts as a cased letter for title and final_sigma. The general
// category is not enough, as some modifier letters, Roman numerals and circled letters have case
// without being in Lu, Ll or Lt.
bool is_cased(char32_t cp) {
  auto cat = category(cp);
  if (cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT) return true;
  // Other_Lowercase / Other_Uppercase characters.
  if (cp == 0xAA || cp == 0xBA || cp == 0x345) return true;
  if ((cp >= 0x2B0 && cp <= 0x2B8) || (cp >= 0x2C0 && cp <= 0x2C1) || (cp >= 0x2E0 && cp <= 0x2E4)) return true;
  if (cp == 0x37A || (cp >= 0x1D2C && cp <= 0x1D6A) || cp == 0x1D78 || (cp >= 0x1D9B && cp <= 0x1DBF)) return true;
  if (cp == 0x2071 || cp == 0x207F || (cp >= 0x2090 && cp <= 0x209C)) return true;
  if ((cp >= 0x2160 && cp <= 0x217F) || (cp >= 0x24B6 && cp <= 0x24E9)) return true;
  if ((cp >= 0x2C7C && cp <= 0x2C7D) || (cp >= 0xA69C && cp <= 0xA69D) || cp == 0xA770 ||
      (cp >= 0xA7F8 && cp <= 0xA7F9) || (cp >= 0xAB5C && cp <= 0xAB5F))
    return true;
  if (cp == 0x10780 || (cp >= 0x10783 && cp <= 0x10785) || (cp >= 0x10787 && cp <= 0x107B0) ||
      (cp >= 0x107B2 && cp <= 0x107BA) || (cp >= 0x1E030 && cp <= 0x1E06D))
    return true;
  if ((cp >= 0x1F130 && cp <= 0x1F149) || (cp >= 0x1F150 && cp <= 0x1F169) || (cp >= 0x1F170 && cp <= 0x1F189))
    return true;
  return false;
}

// Characters that final_sigma looks through when it searches for a cased neighbour, such as the
// apostrophe, full stop and combining marks. A modifier letter can be both cased and ignorable;
// final_sigma then skips it.
bool is_case_ignorable(char32_t cp) {
  switch (cp) {
    case 0x27:
    case 0x2E:
    case 0x3A:
    case 0x5E:
    case 0x60:
    case 0xA8:
    case 0xAD:
    case 0xAF:
    case 0xB4:
    case 0xB7:
    case 0xB8:
    case 0x387:
    case 0x55F:
    case 0x5F4:
    case 0x2018:
    case 0x2019:
    case 0x2024:
    case 0x2027:
    case 0xFE13:
    case 0xFE52:
    case 0xFE55:
    case 0xFF07:
    case 0xFF0E:
    case 0xFF1A:
      return true;
    default:
      break;
  }
  auto cat = category(cp);
  return cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_ME || cat == UTF8PROC_CATEGORY_CF ||
         cat == UTF8PROC_CATEGORY_LM || cat == UTF8PROC_CATEGORY_SK;
}

// Capital sigma becomes final sigma at the end of a word.
bool final_sigma(const std::vector<char32_t>& cps, std::size_t i) {
  // Final form needs a cased letter before the sigma and none after it, with ignorable characters
  // skipped on both sides. The last sigma of a word qualifies; a sigma standing alone does not,
  // because nothing precedes it.
  std::size_t j = i;
  while (j > 0 && is_case_ignorable(cps[j - 1])) --j;
  if (j == 0 || !is_cased(cps[j - 1])) return false;
  j = i + 1;
  while (j < cps.size() && is_case_ignorable(cps[j])) ++j;
  return j == cps.size() || !is_cased(cps[j]);
}

// Takes the whole sequence and an index because the sigma rule depends on the neighbours. It must
// be given the original text, not output already mapped.
void append_lower(std::string& out, const std::vector<char32_t>& cps, std::size_t i) {
  char32_t cp = cps[i];
  if (cp == 0x130) {
    // U+0130 lowers to "i" plus the combining dot U+0307, two code points that a simple mapping
    // cannot return.
    out += "i\xCC\x87";
  } else if (cp == 0x3A3) {
    append_utf8(out, final_sigma(cps, i) ? 0x3C2 : 0x3C3);
  } else {
    append_utf8(out, simple_lower(cp));
  }
}

bool ascii_only(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

std::string lower(std::string_view s) {
  std::string out(s);
  // Pure ASCII is mapped in place and keeps its length. Other text is decoded and rebuilt, so its
  // byte length may change and invalid bytes come out as U+FFFD.
  if (ascii_only(s)) {
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
  }
  out.clear();
  auto cps = code_points(s);
  for (std::size_t i = 0; i < cps.size(); ++i) append_lower(out, cps, i);
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  if (ascii_only(s)) {
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
  }
  out.clear();
  for (char32_t cp : code_points(s)) append_upper(out, cp);
  return out;
}

std::string title(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto cps = code_points(s);
  bool prev_cased = false;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    char32_t cp = cps[i];
    // A letter is lowered only when the character just before it is cased, so an apostrophe starts
    // a new word: "they're" becomes "They'Re".
    if (prev_cased) append_lower(out, cps, i);
    else append_title(out, cp);
    // Judged on the source character, since a mapping may have written several.
    prev_cased = is_cased(cp);
  }
  return out;
}

// ---- character classes ----

bool isdigit_cp(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  return category(cp) == UTF8PROC_CATEGORY_ND;
}

bool isalnum_cp(char32_t cp) {
  // Setting bit 32 folds A..Z onto a..z, so one range test covers both cases.
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || ((cp | 32) >= 'a' && (cp | 32) <= 'z');
  switch (category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

bool isprintable_cp(char32_t cp) {
  // Among space characters only the ASCII space counts as printable; the Zs category below rejects
  // the others, such as U+00A0.
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  switch (category(cp)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_ZS:
      return false;
    default:
      return true;
  }
}

bool isalnum(std::string_view s) {
  // An empty string is not alphanumeric, whereas isprintable accepts it.
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    i += next_cp(s, i, cp);
    if (!isalnum_cp(cp)) return false;
  }
  return true;
}

bool isprintable(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    i += next_cp(s, i, cp);
    if (!isprintable_cp(cp)) return false;
  }
  return true;
}

bool is_terminal_control(char32_t cp) {
  // Covers the ASCII controls, DEL and the C1 controls. The next test adds invisible and
  // direction-changing characters, which could alter how the surrounding text is displayed.
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  return cp == 0x00AD || cp == 0x061C || cp == 0x200B || cp == 0x200E || cp == 0x200F || cp == 0x2028 || cp == 0x2029 ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
}

// Turns each control character into one space, line breaks and tabs included, so the result stays
// on one line. An escape sequence loses only its ESC byte: ESC "[31m" becomes " [31m". Invalid
// bytes become U+FFFD through decode_at.
std::string terminal_line(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    char32_t cp = 0;
    const int n = decode_at(s, i, cp);
    if (is_terminal_control(cp)) out.push_back(' ');
    else append_utf8(out, cp);
    i += static_cast<std::size_t>(n < 0 ? -n : n);
  }
  return out;
}

// ---- literal form ----

std::string quoted(std::string_view s) {
  bool has_sq = s.find('\'') != std::string_view::npos;
  bool has_dq = s.find('"') != std::string_view::npos;
  // Single quotes are the default; double quotes are used only when the text has a single quote
  // and no double one. Thus it's is wrapped in double quotes unescaped, while text with both kinds
  // keeps single quotes and escapes the inner single ones.
  char quote = (has_sq && !has_dq) ? '"' : '\'';
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += quote;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      if (c == static_cast<unsigned char>(quote) || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c < 0x20 || c == 0x7F) {
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 15];
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    char32_t cp;
    std::size_t len = next_cp(s, i, cp);
    if (isprintable_cp(cp)) {
      // Copying the source bytes here would put the invalid bytes themselves into the output.
      if (cp == 0xFFFD) append_utf8(out, cp);  // invalid bytes read as U+FFFD
      else out.append(s.substr(i, len));
    } else if (cp <= 0xFF) {
      out += "\\x";
      out += hex[cp >> 4];
      out += hex[cp & 15];
    } else if (cp <= 0xFFFF) {
      out += "\\u";
      for (int sh = 12; sh >= 0; sh -= 4) out += hex[(cp >> sh) & 15];
    } else {
      out += "\\U";
      for (int sh = 28; sh >= 0; sh -= 4) out += hex[(cp >> sh) & 15];
    }
    i += len;
  }
  out += quote;
  return out;
}

// ---- integers ----

namespace {

// Value of a Unicode decimal digit. Decimal digits are encoded in contiguous
// runs of ten starting at zero, so the value is the offset inside the run.
int digit_value(char32_t cp) {
  if (cp < 0x80) return (cp >= '0' && cp <= '9') ? static_cast<int>(cp - '0') : -1;
  if (category(cp) != UTF8PROC_CATEGORY_ND) return -1;
  char32_t start = cp;
  while (start > 0 && category(start - 1) == UTF8PROC_CATEGORY_ND && cp - start < 60) --start;
  return static_cast<int>((cp - start) % 10);
}

// int() treats only the ASCII blanks plus non-ASCII whitespace as surrounding
// space (the ASCII separators U+001C..U+001F are not).
bool int_space(char32_t cp) {
  if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
  return is_space(cp);
}

}  // namespace

// Returns the canonical decimal text of any size: no plus sign, no leading zeros, no underscores,
// ASCII digits only. " +0_042 " gives "42" and "-0" gives "0". Empty input, a bare sign or a stray
// character gives nullopt.
std::optional<std::string> parse_int_text(std::string_view s) {
  auto cps = code_points(s);
  std::size_t i = 0, n = cps.size();
  while (i < n && int_space(cps[i])) ++i;
  while (n > i && int_space(cps[n - 1])) --n;
  bool neg = false;
  if (i < n && (cps[i] == '+' || cps[i] == '-')) {
    neg = cps[i] == '-';
    ++i;
  }
  if (i >= n) return std::nullopt;
  std::string digits;
  bool prev_digit = false;
  for (; i < n; ++i) {
    char32_t cp = cps[i];
    if (cp == '_') {
      // An underscore must follow a digit, which rejects "_1" and "1__2"; the check after the loop
      // rejects "1_".
      if (!prev_digit) return std::nullopt;
      prev_digit = false;
      continue;
    }
    int d = digit_value(cp);
    if (d < 0) return std::nullopt;
    // Zeros are dropped until the first other digit, yet still count for prev_digit, so "0_1" is
    // accepted.
    if (!(digits.empty() && d == 0)) digits += static_cast<char>('0' + d);
    prev_digit = true;
  }
  if (!prev_digit) return std::nullopt;  // empty or a trailing "_"
  if (digits.empty()) return std::string("0");
  return neg ? "-" + digits : digits;
}

std::optional<std::int64_t> parse_int(std::string_view s) {
  auto text = parse_int_text(s);
  if (!text) return std::nullopt;
  std::string_view d = *text;
  bool neg = !d.empty() && d[0] == '-';
  if (neg) d.remove_prefix(1);
  std::string_view limit = neg ? "9223372036854775808" : "9223372036854775807";
  // With no leading zeros, a longer text is a larger number, and texts of equal length compare as
  // numbers do. Checking this first means the sum below cannot overflow.
  if (d.size() > limit.size() || (d.size() == limit.size() && d > limit)) return std::nullopt;
  std::uint64_t u = 0;
  for (char c : d) u = u * 10 + static_cast<std::uint64_t>(c - '0');
  // Negating in unsigned arithmetic handles the minimum: u = 9223372036854775808 has no positive
  // int64 counterpart, but 0 - u wraps to the right bit pattern.
  return neg ? static_cast<std::int64_t>(0 - u) : static_cast<std::int64_t>(u);
}

// ---- byte search ----

namespace {

// Candidates are found a vector at a time by the needle's first, second and
// last bytes, then compared whole; the scan stops where a vector would reach
// past the end, and returns that place as `from`.
#if defined(__x86_64__)
__attribute__((target("avx2"))) std::size_t find_text_avx2(std::string_view s, std::size_t& from,
                                                           std::string_view needle) {
  // Needs a needle of at least two bytes, and a CPU with AVX2, since only this function is built
  // for it; find_bytes ensures both.
  const std::size_t k = needle.size();
  const __m256i first = _mm256_set1_epi8(needle[0]);
  const __m256i second = _mm256_set1_epi8(needle[1]);
  const __m256i last = _mm256_set1_epi8(needle[k - 1]);
  std::size_t i = from;
  // The furthest load starts at i + k - 1 and reads 32 bytes, so that end must lie within s. With
  // 40 bytes and k = 5, i = 0 needs 36 and runs, while i = 32 would need 68 and stops.
  for (; i + k - 1 + 32 <= s.size(); i += 32) {
    const char* p = s.data() + i;
    __m256i eq =
        _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), first),
                         _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1)), second));
    eq = _mm256_and_si256(eq, _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k - 1)), last));
    // Each set bit is a candidate offset. Taking the lowest first and then clearing it makes the
    // first full match the leftmost one.
    for (unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(eq)); mask; mask &= mask - 1) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
      if (std::memcmp(s.data() + at, needle.data(), k) == 0) return at;
    }
  }
  // Starts before this place have all been ruled out, so the next search can resume here.
  from = i;
  return std::string_view::npos;
}
#endif

#if defined(__SSE2__)
// Same method as the AVX2 search with 16 starts per round, which lets it cover more of the tail.
std::size_t find_text_sse2(std::string_view s, std::size_t& from, std::string_view needle) {
  const std::size_t k = needle.size();
  const __m128i first = _mm_set1_epi8(needle[0]);
  const __m128i second = _mm_set1_epi8(needle[1]);
  const __m128i last = _mm_set1_epi8(needle[k - 1]);
  std::size_t i = from;
  for (; i + k - 1 + 16 <= s.size(); i += 16) {
    const char* p = s.data() + i;
    __m128i eq = _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), first),
                               _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1)), second));
    eq = _mm_and_si128(eq, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k - 1)), last));
    for (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(eq)); mask; mask &= mask - 1) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
      if (std::memcmp(s.data() + at, needle.data(), k) == 0) return at;
    }
  }
  from = i;
  return std::string_view::npos;
}
#endif

}  // namespace

// Returns the offset of the first match at or after from, counted from the start of s, or npos.
// Each stage moves the local from forward and hands the rest on. For 60 bytes and k = 3, AVX2
// covers starts 0..31, SSE2 covers 32..47 and memmem takes the last 12 bytes.
std::size_t find_bytes(std::string_view s, std::size_t from, std::string_view needle) {
  const std::size_t k = needle.size();
  // The first test keeps the subtraction from wrapping. It also means a from at the very end gives
  // npos, even for an empty needle.
  if (from >= s.size() || s.size() - from < k) return std::string_view::npos;
  // The vector searches read needle[1], so shorter needles must leave here.
  if (k < 2) return s.find(needle, from);
#if defined(__x86_64__)
  // The CPU is asked once, on the first call that gets this far.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) {
    if (std::size_t at = find_text_avx2(s, from, needle); at != std::string_view::npos) return at;
  }
#endif
#if defined(__SSE2__)
  if (std::size_t at = find_text_sse2(s, from, needle); at != std::string_view::npos) return at;
#endif
  const void* hit = ::memmem(s.data() + from, s.size() - from, needle.data(), k);
  return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - s.data()) : std::string_view::npos;
}

}  // namespace murvel::text
