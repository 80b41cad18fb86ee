/*
 * Checks the JSON reader and writer against golden vectors, hand-written cases and random input.
 * The golden rows come from load_raw and hold expected output as hex, so control characters and
 * odd bytes survive in a text file. The random tests use compact text as the common measure: a
 * document is written in some style, parsed and written compactly again, and the two compact texts
 * must agree. Their generators have fixed seeds, so a run does not depend on outside randomness.
 */
#include "murvel/core/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <random>

#include "core/golden_vectors.hpp"

namespace murvel {
namespace {

using golden::load_raw;
using golden::unhex;

json::WriteOptions opts(json::Style style, bool sort, int indent = 2, bool ascii = true) {
  json::WriteOptions o;
  o.style = style;
  o.sort_keys = sort;
  o.indent = indent;
  o.ensure_ascii = ascii;
  return o;
}

TEST(JsonGolden, DumpMatchesReferenceInEveryStyle) {
  auto rows = load_raw("json/dump.txt");
  // A vector file that lost its rows would otherwise let the loop pass without testing anything.
  ASSERT_GT(rows.size(), 20u);
  for (const auto& row : rows) {
    // The columns are the input, then compact, canonical, spaced, indented, sorted with indent 4,
    // and compact without ASCII escapes.
    ASSERT_EQ(row.size(), 7u);
    std::string input = unhex(row[0]);
    SCOPED_TRACE(input);
    Value v = json::parse(input);
    EXPECT_EQ(json::compact(v), unhex(row[1]));
    EXPECT_EQ(json::canonical(v), unhex(row[2]));
    EXPECT_EQ(json::spaced(v), unhex(row[3]));
    EXPECT_EQ(json::indented(v), unhex(row[4]));
    EXPECT_EQ(json::dump(v, opts(json::Style::Indented, true, 4)), unhex(row[5]));
    // "-": the reference writes lone surrogates raw there (see TextThatIsNotUtf8).
    if (row[6] != "-") {
      EXPECT_EQ(json::dump(v, opts(json::Style::Compact, false, 2, false)), unhex(row[6]));
    }
  }
}

TEST(JsonGolden, FloatsInShortestReprLayout) {
  auto rows = load_raw("json/floats.txt");
  ASSERT_GT(rows.size(), 500u);
  for (const auto& row : rows) {
    // This column is the bit pattern written as one hex number, so it is not passed through unhex:
    // 3ff0000000000000 stands for 1.0. The bits fix the double exactly, with no decimal
    // conversion.
    std::uint64_t bits = std::stoull(row[0], nullptr, 16);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    SCOPED_TRACE(row[0]);
    EXPECT_EQ(json::float_repr(d, true), unhex(row[1]));
    EXPECT_EQ(json::compact(Value(d)), unhex(row[2]));
    if (std::isfinite(d)) {
      Value back = json::parse(json::compact(Value(d)));
      ASSERT_TRUE(back.is_float());
      double b = back.as_float();
      // Compares bytes because 0.0 == -0.0 holds, and a lost sign would go unnoticed.
      EXPECT_EQ(std::memcmp(&d, &b, sizeof d), 0) << "round trip";
    }
  }
}

TEST(JsonGolden, ParseResultsAndErrorMessages) {
  auto rows = load_raw("json/parse.txt");
  ASSERT_GT(rows.size(), 30u);
  for (const auto& row : rows) {
    std::string input = unhex(row[0]);
    SCOPED_TRACE(input);
    // The second column is plain text. It decides whether the third holds the compact result or
    // the exact error message.
    if (row[1] == "ok") {
      EXPECT_EQ(json::compact(json::parse(input)), unhex(row[2]));
    } else {
      try {
        json::parse(input);
        ADD_FAILURE() << "expected a parse error";
      } catch (const json::ParseError& e) {
        EXPECT_EQ(std::string(e.what()), unhex(row[2]));
      }
    }
  }
}

TEST(JsonWrite, EnvelopeAndEscapes) {
  Dict data;
  data.set("sessions", List{});
  Dict env;
  env.set("v", 1);
  env.set("data", data);
  EXPECT_EQ(json::compact(env), R"({"v":1,"data":{"sessions":[]}})");
  EXPECT_EQ(json::compact(Value("Café")), R"("Caf\u00e9")");
  // U+1F600 lies above U+FFFF and needs a surrogate pair: 0x1F600 - 0x10000 = 0xF600, whose upper
  // ten bits give d83d and lower ten de00.
  EXPECT_EQ(json::compact(Value("\xF0\x9F\x98\x80")), R"("\ud83d\ude00")");
  EXPECT_EQ(json::compact(Value("a\x7f/b\nc")), R"("a\u007f/b\nc")");
  EXPECT_EQ(json::compact(Value(3.0)), "3.0");
  // Too large for 64 bits, so the digits travel as text and must come out unchanged.
  EXPECT_EQ(json::compact(Value(Int{0, "-123456789012345678901234567890"})), "-123456789012345678901234567890");
}

TEST(JsonWrite, TextThatIsNotUtf8) {
  // Lone surrogates (from \ud800 escapes) are written back as escapes in both
  // modes; invalid bytes become U+FFFD rather than corrupting the output.
  std::string lone = "\xED\xA0\x80";
  EXPECT_EQ(json::compact(Value(lone)), R"("\ud800")");
  EXPECT_EQ(json::dump(Value(lone), opts(json::Style::Compact, false, 2, false)), R"("\ud800")");
  // The literal is split because a hex escape takes in all hex digits that follow, and "b" is one.
  EXPECT_EQ(json::compact(Value("a\xFF"
                                "b")),
            R"("a\ufffdb")");
  EXPECT_EQ(json::dump(Value("a\xFF"
                             "b\xC3\xA9"),
                       opts(json::Style::Compact, false, 2, false)),
            "\"a\xEF\xBF\xBD"
            "b\xC3\xA9\"");
}

TEST(JsonWrite, NonJsonValues) {
  EXPECT_THROW(json::compact(Value(Bytes{"x"})), json::TypeError);
  EXPECT_THROW(json::compact(List{1, Bytes{"x"}}), json::TypeError);
  json::WriteOptions strict;
  strict.allow_nan = false;
  // Strict options refuse NaN, while the ordinary float below is still written.
  EXPECT_THROW(json::dump(Value(NAN), strict), json::TypeError);
  EXPECT_EQ(json::dump(Value(1.5), strict), "1.5");
  EXPECT_EQ(json::compact(List{Date{2024, 1, 2}, DateTime{2024, 1, 2, 3, 4, 5, 0, 0}}),
            R"(["2024-01-02","2024-01-02T03:04:05+00:00"])");
}

TEST(JsonWrite, NonTextKeys) {
  Dict d;
  d.set(Value(2), "two");
  d.set(Value(1.5), "f");
  d.set(Value(true), "t");
  d.set(Value(), "n");
  EXPECT_EQ(json::compact(d), R"({"2":"two","1.5":"f","true":"t","null":"n"})");
  Dict numbers;
  numbers.set(Value(10), 1);
  numbers.set(Value(9), 2);
  // As text, "10" would sort before "9".
  EXPECT_EQ(json::canonical(numbers), R"({"9":2,"10":1})");  // sorted as numbers
  Dict mixed;
  mixed.set(Value(1), 1);
  mixed.set(Value("a"), 2);
  // A number and a text have no common order, so sorting the keys fails.
  EXPECT_THROW(json::canonical(mixed), json::TypeError);
  Dict list_key;
  // A date is fine as a value, as shown above, but not as a key.
  list_key.set(Value(Date{}), 1);
  EXPECT_THROW(json::compact(list_key), json::TypeError);
}

TEST(JsonParse, KeepsKindsAndSurrogates) {
  Value v = json::parse(R"([1, 1.0, 1e2, 99999999999999999999, "\ud800x"])");
  const List& l = v.as_list();
  EXPECT_TRUE(l[0].is_int());
  EXPECT_TRUE(l[1].is_float());
  EXPECT_TRUE(l[2].is_float());
  ASSERT_TRUE(l[3].is_int());
  // The value exceeds even an unsigned 64-bit integer, so it is kept as decimal text and stays an
  // integer instead of turning into a float.
  EXPECT_EQ(l[3].as_int().big, "99999999999999999999");
  EXPECT_EQ(l[4].as_str(), "\xED\xA0\x80x");
  EXPECT_EQ(json::compact(v), R"([1,1.0,100.0,99999999999999999999,"\ud800x"])");
}

TEST(JsonParse, RefusesBadInput) {
  // In order: a byte that UTF-8 never uses, a surrogate encoded as raw bytes, a sequence cut
  // short, and a letter outside a string. The same surrogate is accepted when written as an
  // escape.
  for (const char* bad : {"\"\xFF\"", "\"\xED\xA0\x80\"", "\"\xC3\"", "[\xC3\xA9]"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(json::parse(bad), json::ParseError);
  }
  // Nesting has a limit somewhere between 500 and 5000 levels; beyond it the reader must report a
  // ParseError instead of exhausting the stack.
  std::string deep(5000, '[');
  EXPECT_THROW(json::parse(deep + std::string(5000, ']')), json::ParseError);
  std::string ok(500, '[');
  EXPECT_NO_THROW(json::parse(ok + std::string(500, ']')));
}

TEST(JsonParse, ManyKeysWithDuplicates) {
  std::string doc = "{";
  for (int i = 0; i < 100; ++i) doc += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  doc += "\"k5\":\"last\",\"k50\":\"last\"}";
  Value v = json::parse(doc);
  ASSERT_EQ(v.as_dict().size(), 100u);
  // A repeated key takes the last value but keeps its first position, so "k5" is still at index 5
  // and the size stays 100.
  EXPECT_EQ(v.as_dict().items()[5].second, Value("last"));
  EXPECT_EQ(v.as_dict().items()[50].second, Value("last"));
  EXPECT_EQ(v.as_dict().items()[99].first, Value("k99"));
}

}  // namespace
}  // namespace murvel

namespace murvel {
namespace {

// Random documents survive write -> read -> write unchanged in every style,
// and random bytes never crash the reader.
Value random_value(std::mt19937& rng, int depth) {
  static const char* const pieces[] = {"a",    "\xC3\xA9", "\xF0\x9F\x98\x80", "\"",           "\\", "\n", "\x01",
                                       "\x7F", "/",        "\xED\xA0\x80",     "\xE2\x80\xA8", " "};
  // Beyond depth 3 the container cases are out of reach, which bounds the recursion.
  switch (rng() % (depth > 3 ? 6 : 8)) {
    case 0:
      return Value();
    case 1:
      return Value(rng() % 2 == 0);
    case 2:
      // The product stays below about 4.3e15, so it cannot overflow a long long.
      return Value(static_cast<long long>(rng()) * (rng() % 2 ? 1 : -1) * 1000003LL);
    case 3: {
      std::uint64_t bits = (static_cast<std::uint64_t>(rng()) << 32) | rng();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      // NaN is replaced, but infinities remain, so the reader has to accept what the writer makes
      // of them.
      return Value(std::isnan(d) ? 0.5 : d);
    }
    case 4:
      // Gives 14 to 32 digits, so that many values need the big integer form.
      return Value::integer_from_decimal(std::to_string(rng()) + std::to_string(rng()) + "123456789012");
    case 5: {
      std::string s;
      for (int n = rng() % 6; n > 0; --n) s += pieces[rng() % std::size(pieces)];
      return Value(s);
    }
    case 6: {
      List l;
      for (int n = rng() % 4; n > 0; --n) l.push_back(random_value(rng, depth + 1));
      return Value(std::move(l));
    }
    default: {
      // Depth 99 forces a scalar for the key; one that is not a string falls back to "k0" to "k4",
      // a range small enough for repeated keys.
      Dict d;
      for (int n = rng() % 4; n > 0; --n)
        d.set(random_value(rng, 99).str_or("k" + std::to_string(rng() % 5)), random_value(rng, depth + 1));
      return Value(std::move(d));
    }
  }
}

TEST(JsonProperty, RoundTripsRandomDocuments) {
  std::mt19937 rng(12345);
  for (int i = 0; i < 3000; ++i) {
    Value v = random_value(rng, 0);
    std::string c = json::compact(v);
    SCOPED_TRACE(c);
    Value back = json::parse(c);
    EXPECT_EQ(json::compact(back), c);
    // Canonical text is compared with itself because sorting may reorder keys relative to c.
    EXPECT_EQ(json::canonical(json::parse(json::canonical(v))), json::canonical(v));
    EXPECT_EQ(json::compact(json::parse(json::indented(v))), c);
    EXPECT_EQ(json::compact(json::parse(json::spaced(v))), c);
    json::WriteOptions utf8;
    utf8.ensure_ascii = false;
    EXPECT_EQ(json::compact(json::parse(json::dump(v, utf8))), c);
  }
}

TEST(JsonProperty, ArbitraryBytesNeverCrashTheReader) {
  std::mt19937 rng(777);
  // Made of JSON punctuation, letters from its literals, number parts and stray UTF-8 bytes, so
  // some strings get past the first character. An exception other than ParseError escapes the loop
  // and fails the test.
  const std::string alphabet = "{}[]\",:\\u0123456789eE.-+ \ntfnulNaIiy\xC3\xA9\xED\xA0\x80\xFF";
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    for (int n = rng() % 24; n > 0; --n) s += alphabet[rng() % alphabet.size()];
    try {
      Value v = json::parse(s);
      EXPECT_EQ(json::compact(json::parse(json::compact(v))), json::compact(v));
    } catch (const json::ParseError&) {
    }
  }
}

}  // namespace
}  // namespace murvel
