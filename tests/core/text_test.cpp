/*
 * Checks the text helpers against golden vector files and against small hand-written cases. The
 * golden tests load rows of columns, turn hex columns into bytes with unhex, and compare them with
 * what the helpers return for the same input. The sweeps over the code space count all mismatches
 * but print just the first twenty, so a broken table fails without flooding the log. The row-count
 * assertions keep a nearly empty vector file from passing unnoticed.
 */
#include "murvel/core/text.hpp"

#include <gtest/gtest.h>

#include <utf8proc.h>
#include <map>

#include "core/golden_vectors.hpp"

namespace murvel {
namespace {

using golden::load_raw;
using golden::unhex;

TEST(TextGolden, StringOperations) {
  auto rows = load_raw("text/strings.txt");
  ASSERT_GT(rows.size(), 40u);
  for (const auto& r : rows) {
    // The column count is asserted before any column is read, because the indexes below reach 13.
    ASSERT_EQ(r.size(), 14u);
    std::string s = unhex(r[0]);
    SCOPED_TRACE(text::quoted(s));
    EXPECT_EQ(text::quoted(s), unhex(r[1]));
    EXPECT_EQ(text::strip(s), unhex(r[2]));
    EXPECT_EQ(text::lstrip(s), unhex(r[3]));
    EXPECT_EQ(text::rstrip(s), unhex(r[4]));
    EXPECT_EQ(text::splitlines(s), golden::unhex_list(r[5]));
    EXPECT_EQ(text::splitlines(s, true), golden::unhex_list(r[6]));
    EXPECT_EQ(text::split_ws(s), golden::unhex_list(r[7]));
    // A "-" in column 8 skips the three case checks for that row, unless the input is empty, in
    // which case they run anyway.
    if (r[8] != "-" || s.empty()) {
      EXPECT_EQ(text::lower(s), unhex(r[8]));
      EXPECT_EQ(text::upper(s), unhex(r[9]));
      EXPECT_EQ(text::title(s), unhex(r[10]));
    }
    EXPECT_EQ(text::isalnum(s), r[11] == "1");
    EXPECT_EQ(text::isprintable(s), r[12] == "1");
    EXPECT_EQ(text::length(s), std::stoul(r[13]));
  }
}

TEST(TextGolden, IntParsing) {
  auto rows = load_raw("text/int.txt");
  ASSERT_GT(rows.size(), 40u);
  for (const auto& r : rows) {
    std::string s = unhex(r[0]);
    SCOPED_TRACE(text::quoted(s));
    auto got = text::parse_int_text(s);
    if (r[1] == "error") {
      // The streamed part is evaluated only when the expectation fails, that is when got holds a
      // value, so the dereference is sound.
      EXPECT_FALSE(got) << *got;
    } else {
      ASSERT_TRUE(got);
      // The comparison is between texts, so a row is not confined to the 64-bit range that
      // parse_int has to respect below.
      EXPECT_EQ(*got, unhex(r[1]));
    }
  }
  // Blanks around the number are accepted and both ends of the 64-bit range parse; one past the
  // top gives no value instead of wrapping.
  EXPECT_EQ(text::parse_int(" 9223372036854775807 "), INT64_MAX);
  EXPECT_EQ(text::parse_int("-9223372036854775808"), INT64_MIN);
  EXPECT_FALSE(text::parse_int("9223372036854775808"));
  EXPECT_FALSE(text::parse_int("x"));
}

TEST(TextGolden, LossyDecoding) {
  for (const auto& r : load_raw("text/lossy.txt")) {
    std::string b = unhex(r[0]);
    // The trace shows the raw hex column, as the decoded bytes may not be printable UTF-8.
    SCOPED_TRACE(r[0]);
    EXPECT_EQ(text::decode_lossy(b), unhex(r[1]));
    EXPECT_EQ(text::valid_utf8(b), r[2] == "1");
  }
}

// Per-code-point properties over the whole code space. Code points the
// reference's Unicode version leaves unassigned are skipped (newer versions
// assign some of them).
TEST(TextGolden, CharacterClassesOverAllCodePoints) {
  std::map<std::string, std::vector<bool>> props;
  for (const auto& r : load_raw("text/props.txt")) {
    auto& bits = props[r[0]];
    // Several rows can name the same property; resizing to the same size again keeps the bits set
    // by earlier rows.
    bits.resize(0x110000);
    // Both ends of the range are hexadecimal and inclusive.
    for (std::uint32_t cp = std::stoul(r[1], nullptr, 16); cp <= std::stoul(r[2], nullptr, 16); ++cp) bits[cp] = true;
  }
  // at() throws if the file has no such rows. The reference stays valid during the lookups below,
  // since inserting into a std::map does not move its elements.
  const auto& unassigned = props.at("unassigned");
  int mismatches = 0;
  for (char32_t cp = 0; cp < 0x110000; ++cp) {
    if (unassigned[cp]) continue;
    bool space = props["isspace"][cp], printable = props["isprintable"][cp];
    bool alnum = props["isalnum"][cp], decimal = props["isdecimal"][cp];
    if (text::is_space(cp) != space || text::isprintable_cp(cp) != printable || text::isalnum_cp(cp) != alnum ||
        text::isdigit_cp(cp) != decimal) {
      if (++mismatches <= 20)
        ADD_FAILURE() << std::hex << "U+" << static_cast<std::uint32_t>(cp) << " space " << space << " printable "
                      << printable << " alnum " << alnum << " decimal " << decimal;
    }
  }
  EXPECT_EQ(mismatches, 0);

  // Case context: which characters count as cased (title() lowers the next
  // letter) and which end a word for the final sigma in lower().
  mismatches = 0;
  for (char32_t cp = 0; cp < 0x110000; ++cp) {
    // Surrogates are left out because they have no valid UTF-8 encoding to build a string from.
    if (unassigned[cp] || (cp >= 0xD800 && cp <= 0xDFFF)) continue;
    std::string c = text::encode(cp);
    // After a cased character the A continues a word and is lowered to a; after any other it
    // starts a word and stays A. It is one byte, so back() reads it whole.
    bool cased = text::title(c + "A").back() == 'a';
    // The lowered A takes byte 0 and the sigma bytes 1 and 2. It becomes the final form U+03C2 if
    // c ends the word, and the ordinary U+03C3 if the word runs on through c to the last A.
    bool ends_sigma = text::lower("A\u03A3" + c + "A").substr(1, 2) == "\u03C2";
    if (cased != props["cased"][cp] || ends_sigma != props["ends_sigma"][cp]) {
      if (++mismatches <= 20)
        ADD_FAILURE() << std::hex << "U+" << static_cast<std::uint32_t>(cp) << " cased " << props["cased"][cp]
                      << " ends sigma " << props["ends_sigma"][cp];
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(TextGolden, CaseMappingOfEveryCasedCodePoint) {
  auto rows = load_raw("text/case.txt");
  ASSERT_GT(rows.size(), 2000u);
  int mismatches = 0;
  for (const auto& r : rows) {
    char32_t cp = static_cast<char32_t>(std::stoul(r[0], nullptr, 16));
    std::string s = text::encode(cp);
    // Each mapping is compared as a string, since one code point can map to several, as ß does in
    // uppercase.
    if (text::lower(s) != unhex(r[1]) || text::upper(s) != unhex(r[2]) || text::title(s) != unhex(r[3])) {
      if (++mismatches <= 20)
        ADD_FAILURE() << std::hex << "U+" << static_cast<std::uint32_t>(cp) << " lower " << text::quoted(text::lower(s))
                      << " upper " << text::quoted(text::upper(s)) << " title " << text::quoted(text::title(s));
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(Text, SliceAndLengthCountCodePoints) {
  std::string s = "a\xC3\xA9\xF0\x9F\x98\x80z";  // a é 😀 z
  EXPECT_EQ(text::length(s), 4u);
  // The third argument is a count, not an end index: from position 1 it takes two code points,
  // which are six bytes here.
  EXPECT_EQ(text::slice(s, 1, 2), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(text::slice(s, 2), "\xF0\x9F\x98\x80z");
  // A start past the end gives an empty string instead of an error.
  EXPECT_EQ(text::slice(s, 9), "");
  EXPECT_EQ(text::slice(s, 0, 0), "");
  EXPECT_EQ(text::code_points(s), (std::vector<char32_t>{'a', 0xE9, 0x1F600, 'z'}));
}

TEST(Text, SmallHelpers) {
  EXPECT_EQ(text::strip_chars("--a-b--", "-"), "a-b");
  EXPECT_EQ(text::strip_chars("---", "-"), "");
  EXPECT_EQ(text::split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  // Splitting empty text gives one empty piece, not an empty list, whereas an empty separator is
  // refused with an exception.
  EXPECT_EQ(text::split("", ","), (std::vector<std::string>{""}));
  EXPECT_THROW(text::split("a", ""), std::invalid_argument);
  EXPECT_EQ(text::join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(text::replace_all("aaa", "a", "bb"), "bbbbbb");
  // An empty search text leaves the input unchanged instead of inserting between characters.
  EXPECT_EQ(text::replace_all("abc", "", "x"), "abc");
  EXPECT_EQ(text::encode(0x20AC), "\xE2\x82\xAC");
  EXPECT_TRUE(text::starts_with("murvel", "mur"));
  EXPECT_TRUE(text::ends_with("murvel", "vel"));
  // A CR LF pair counts as one line break, but a lone CR also counts: the tail "\n\r\r\n" holds
  // three breaks.
  EXPECT_EQ(text::universal_newlines("a\r\nb\rc\n\r\r\n"), "a\nb\nc\n\n\n");
}

// What reaches a terminal from outside: every control character, the
// bidirectional ones that reorder what follows, the separators that break
// the line and the invisible ones included, becomes a blank;
// printable text (non-ASCII too) stays; broken UTF-8 becomes U+FFFD.
TEST(Text, TerminalLineBlanksEveryControlCharacter) {
  // Some literals are split because a hex escape takes in all hex digits that follow: "\x85b"
  // would be read as one escape. In the colour sequence just the escape byte becomes a blank, and
  // the printable "[31m" after it stays.
  const struct {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"plain", "schema v2 required", "schema v2 required"},
      {"C0, DEL and line breaks", "a\tb\nc\rd\x1b[31me\x7f", "a b c d [31me "},
      {"C1 controls",
       "a\xc2\x85"
       "b\xc2\x9b"
       "c",
       "a b c"},
      {"right-to-left override",
       "ok \xe2\x80\xae"
       "txt.exe",
       "ok  txt.exe"},
      {"every other bidi control",
       "\xd8\x9c\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad"
       "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
       std::string(11, ' ')},
      {"line and paragraph separators", "one\xe2\x80\xa8two\xe2\x80\xa9three", "one two three"},
      {"invisible characters that hide what is there", "ke\xc2\xady \xe2\x80\x8bx\xef\xbb\xbf", "ke y  x "},
      {"a joiner inside an emoji stays", "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb",
       "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb"},
      {"printable non-ASCII", "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80"},
      {"broken UTF-8",
       "a\xff"
       "b\xe2\x80",
       "a\xef\xbf\xbd"
       "b\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::terminal_line(c.in), c.out);
  }
}

}  // namespace
}  // namespace murvel
