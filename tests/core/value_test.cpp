/*
 * Pins down how Value and Dict behave, partly at compile time and partly at run time. The concepts
 * and static_asserts settle which accessors may be called on a temporary, so a change that allows
 * a dangling view stops the build. The tests then cover truthiness, loose equality across number
 * types, printed forms and dict order. The last ones fill dicts with many keys, where lookups
 * through an index must give the same answers as comparing the keys one by one.
 */
#include "murvel/core/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>
#include <utility>

namespace murvel {
namespace {

// Accessors that hand out a pointer or a reference into a value or a dict
// cannot be called on a temporary: `f().get("k")` would point into an object
// that is gone by the next statement. They still work on named objects.
// `T` is the object's type as an expression: `Value&` names an object,
// `Value` and `const Value` a temporary.
template <typename T>
concept ValueViews = requires(T&& v) {
  // Inside the braces v is a named object, so std::forward is needed to bring back the category in
  // T: `Value&` tests the call on a named object, `Value` on a temporary.
  std::forward<T>(v).get("k");
  std::forward<T>(v).as_str();
  std::forward<T>(v).as_int();
  std::forward<T>(v).as_bytes();
  std::forward<T>(v).as_date();
  std::forward<T>(v).as_datetime();
  std::forward<T>(v).as_list();
  std::forward<T>(v).as_dict();
};
// Each accessor also gets a concept of its own. Negating ValueViews would not do, since it turns
// false as soon as one of its calls is refused, even if the others still compile on a temporary.
template <typename T>
concept ValueGet = requires(T&& v) {
  std::forward<T>(v).get("k");
};
template <typename T>
concept ValueStr = requires(T&& v) {
  std::forward<T>(v).as_str();
};
template <typename T>
concept ValueInt = requires(T&& v) {
  std::forward<T>(v).as_int();
};
template <typename T>
concept ValueBytes = requires(T&& v) {
  std::forward<T>(v).as_bytes();
};
template <typename T>
concept ValueDate = requires(T&& v) {
  std::forward<T>(v).as_date();
};
template <typename T>
concept ValueDateTime = requires(T&& v) {
  std::forward<T>(v).as_datetime();
};
template <typename T>
concept ValueList = requires(T&& v) {
  std::forward<T>(v).as_list();
};
template <typename T>
concept ValueDict = requires(T&& v) {
  std::forward<T>(v).as_dict();
};
// Holds only if each accessor is refused separately; one that still compiles for T makes it false.
template <typename T>
concept NoValueViews = !ValueGet<T> && !ValueStr<T> && !ValueInt<T> && !ValueBytes<T> && !ValueDate<T> &&
                       !ValueDateTime<T> && !ValueList<T> && !ValueDict<T>;
static_assert(ValueViews<Value&> && ValueViews<const Value&>);
// The const case matters on its own: a const temporary binds to a `const&` overload, so refusing
// plain temporaries would not cover it.
static_assert(NoValueViews<Value> && NoValueViews<const Value>);

// get is tried with a literal, a view, a string and a Value, since each key type may pick a
// different overload, and one left open to temporaries would be enough to dangle.
template <typename T>
concept DictViews = requires(T&& d) {
  std::forward<T>(d).get("k");
  std::forward<T>(d).get(std::string_view("k"));
  std::forward<T>(d).get(std::string("k"));
  std::forward<T>(d).get(Value("k"));
  std::forward<T>(d).get_or_none("k");
  std::forward<T>(d).items();
};
template <typename T>
concept DictGetText = requires(T&& d) {
  std::forward<T>(d).get("k");
};
template <typename T>
concept DictGetView = requires(T&& d) {
  std::forward<T>(d).get(std::string_view("k"));
};
template <typename T>
concept DictGetString = requires(T&& d) {
  std::forward<T>(d).get(std::string("k"));
};
template <typename T>
concept DictGetValue = requires(T&& d) {
  std::forward<T>(d).get(Value("k"));
};
template <typename T>
concept DictGetOrNone = requires(T&& d) {
  std::forward<T>(d).get_or_none("k");
};
template <typename T>
concept DictItems = requires(T&& d) {
  std::forward<T>(d).items();
};
// Subscripting inserts a missing key, so it is asked of a mutable Dict alone and kept out of
// DictViews, which a const Dict has to satisfy too.
template <typename T>
concept DictSubscript = requires(T&& d) {
  std::forward<T>(d)["k"];
};
// A new accessor that hands out a reference needs its own concept and a term here, or temporaries
// go unchecked for it.
template <typename T>
concept NoDictViews = !DictGetText<T> && !DictGetView<T> && !DictGetString<T> && !DictGetValue<T> &&
                      !DictGetOrNone<T> && !DictItems<T> && !DictSubscript<T>;
static_assert(DictViews<Dict&> && DictViews<const Dict&> && DictSubscript<Dict&>);
static_assert(NoDictViews<Dict> && NoDictViews<const Dict>);

// What returns a copy stays callable on a temporary.
template <typename T>
concept Copies = requires(T&& v) {
  std::forward<T>(v).str_or("");
  std::forward<T>(v).as_bool();
  std::forward<T>(v).repr();
};
static_assert(Copies<Value> && Copies<const Value>);

TEST(Value, Truthiness) {
  struct Case {
    Value v;
    bool truthy;
  };
  // Containers and text are judged by size, not content: "0" and a list holding a single none are
  // true. NaN is true because it is not zero, and negative zero is false.
  const Case cases[] = {
      {Value(), false},
      {Value(false), false},
      {Value(true), true},
      {Value(0), false},
      {Value(-1), true},
      {Value(0.0), false},
      {Value(-0.0), false},
      {Value(NAN), true},
      {Value(""), false},
      {Value("0"), true},
      {Value(Bytes{}), false},
      {Value(Bytes{"x"}), true},
      {Value(List{}), false},
      {Value(List{Value()}), true},
      {Value(Dict{}), false},
      {Value(Dict{{"k", 1}}), true},
      {Value::integer_from_decimal("100000000000000000000"), true},
      {Value(Date{}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.truthy(), c.truthy) << c.v.repr();
}

TEST(Value, LooseEquality) {
  // Numbers and booleans compare by numeric value across types, while text and none never equal
  // them.
  EXPECT_EQ(Value(1), Value(1.0));
  EXPECT_EQ(Value(1), Value(true));
  EXPECT_EQ(Value(1.0), Value(true));
  EXPECT_EQ(Value(0), Value(false));
  EXPECT_NE(Value(1), Value("1"));
  EXPECT_NE(Value(), Value(false));
  EXPECT_NE(Value(NAN), Value(NAN));
  EXPECT_NE(Value(1), Value(1.5));
  // 2**53 + 1 is 9007199254740993, which a double cannot hold; converted, it would become
  // 9007199254740992 and wrongly compare equal.
  EXPECT_NE(Value((1LL << 53) + 1), Value(9007199254740992.0));  // no rounding through double
  EXPECT_EQ(Value(INT64_MIN), Value(-0x1p63));
  // INT64_MAX is 2**63 - 1 and would round up to 2**63 as a double, so the comparison must not
  // convert it. INT64_MIN is exactly -2**63 and does equal its double.
  EXPECT_NE(Value(INT64_MAX), Value(0x1p63));
  EXPECT_EQ(Value::integer_from_decimal("9223372036854775808"), Value(0x1p63));
  EXPECT_EQ(Value(List{1, "a"}), Value(List{1.0, "a"}));
  EXPECT_NE(Value(List{1}), Value(List{1, 2}));
  // Mappings compare without regard to order.
  EXPECT_EQ(Value(Dict{{"a", 1}, {"b", 2}}), Value(Dict{{"b", 2.0}, {"a", true}}));
  EXPECT_NE(Value(Dict{{"a", 1}}), Value(Dict{{"a", 2}}));
  Value big = Value::integer_from_decimal("100000000000000000000");
  // The plus sign and the leading zero are dropped when the integer is read, so both spellings are
  // the same value.
  EXPECT_EQ(big, Value::integer_from_decimal("+0100000000000000000000"));
  EXPECT_EQ(big, Value(1e20));
  EXPECT_NE(big, Value(1));
  EXPECT_EQ(Value::integer_from_decimal("-5"), Value(-5));
  const Value min = Value::integer_from_decimal("-9223372036854775808");
  // An integer that fits 64 bits leaves `big` empty, even at the lowest value; one above INT64_MAX
  // keeps its decimal digits there.
  EXPECT_TRUE(min.as_int().big.empty());
  const Value beyond = Value::integer_from_decimal("9223372036854775808");
  EXPECT_EQ(beyond.as_int().big, "9223372036854775808");
  EXPECT_THROW(Value::integer_from_decimal("12a"), std::invalid_argument);
}

TEST(Value, TypeNames) {
  EXPECT_STREQ(Value().type_name(), "NoneType");
  EXPECT_STREQ(Value(true).type_name(), "bool");
  EXPECT_STREQ(Value(1).type_name(), "int");
  EXPECT_STREQ(Value(1.0).type_name(), "float");
  EXPECT_STREQ(Value("s").type_name(), "str");
  EXPECT_STREQ(Value(Bytes{}).type_name(), "bytes");
  EXPECT_STREQ(Value(Date{}).type_name(), "date");
  EXPECT_STREQ(Value(DateTime{}).type_name(), "datetime");
  EXPECT_STREQ(Value(List{}).type_name(), "list");
  EXPECT_STREQ(Value(Dict{}).type_name(), "dict");
}

TEST(Value, ReprForms) {
  struct Case {
    Value v;
    const char* repr;
  };
  // The last DateTime field is the offset in minutes: nullopt prints no tzinfo, 0 prints utc. An
  // offset of -90 is -5400 seconds, shown as one day back plus 86400 - 5400 = 81000 seconds.
  // Seconds are left out when they and the microseconds are zero, but a zero second is printed if
  // microseconds follow. Text switches to double quotes when it contains a single quote.
  const Case cases[] = {
      {Value(List{"a", 1}), "['a', 1]"},
      {Value(Dict{{"k", "v"}}), "{'k': 'v'}"},
      {Value(true), "True"},
      {Value(), "None"},
      {Value(3.0), "3.0"},
      {Value(1e16), "1e+16"},
      {Value(NAN), "nan"},
      {Value(-INFINITY), "-inf"},
      {Value("it's"), "\"it's\""},
      {Value(List{List{}, Dict{}, Value(1.5)}), "[[], {}, 1.5]"},
      {Value(Bytes{"a'\x01\xff"}), "b\"a'\\x01\\xff\""},
      {Value(Date{2024, 1, 1}), "datetime.date(2024, 1, 1)"},
      {Value(DateTime{2024, 1, 1, 10, 0, 0, 0, std::nullopt}), "datetime.datetime(2024, 1, 1, 10, 0)"},
      {Value(DateTime{2024, 1, 1, 10, 0, 5, 12, 0}),
       "datetime.datetime(2024, 1, 1, 10, 0, 5, 12, tzinfo=datetime.timezone.utc)"},
      {Value(DateTime{2024, 1, 1, 10, 0, 0, 5, std::nullopt}), "datetime.datetime(2024, 1, 1, 10, 0, 0, 5)"},
      {Value(DateTime{2024, 1, 1, 10, 0, 0, 0, -90}),
       "datetime.datetime(2024, 1, 1, 10, 0, tzinfo=datetime.timezone(datetime.timedelta(days=-1, "
       "seconds=81000)))"},
      {Value(DateTime{2024, 1, 1, 10, 0, 0, 0, 330}),
       "datetime.datetime(2024, 1, 1, 10, 0, tzinfo=datetime.timezone(datetime.timedelta(seconds=19800)))"},
      {Value::integer_from_decimal("-123456789012345678901234567890"), "-123456789012345678901234567890"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.repr(), c.repr);
  // to_text() gives bare text without quotes, yet a string inside a list keeps them, as the last
  // check shows.
  EXPECT_EQ(Value("text").to_text(), "text");
  EXPECT_EQ(Value(DateTime{2024, 1, 1, 10, 0, 0, 0, 60}).to_text(), "2024-01-01 10:00:00+01:00");
  EXPECT_EQ(Value(Date{2024, 2, 3}).to_text(), "2024-02-03");
  // iso() joins date and time with T where to_text() uses a blank, and pads microseconds to six
  // digits.
  EXPECT_EQ(DateTime({2024, 1, 1, 10, 0, 0, 5, -90}).iso(), "2024-01-01T10:00:00.000005-01:30");
  EXPECT_EQ(Value(List{"a"}).to_text(), "['a']");
}

TEST(Value, DictKeepsOrderAndKeyPositions) {
  Dict d;
  d.set("b", 1);
  d.set("a", 2);
  d.set("b", 3);  // keeps its first position
  // Subscripting a missing key adds it at the end with a none value.
  d["c"];
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d.items()[0].first, Value("b"));
  EXPECT_EQ(d.items()[0].second, Value(3));
  EXPECT_TRUE(d.items()[2].second.is_none());
  EXPECT_TRUE(d.erase("a"));
  EXPECT_FALSE(d.erase("a"));
  // Non-text keys use loose equality, like a mapping would.
  Dict n;
  n.set(Value(1), "one");
  // 1.0 equals the key 1, so this replaces the value instead of adding an entry, and looking up
  // true finds it as well.
  n.set(Value(1.0), "uno");
  EXPECT_EQ(n.size(), 1u);
  EXPECT_EQ(*n.get(Value(true)), Value("uno"));
  const Value dict(Dict{{"k", 1}});
  EXPECT_EQ(dict.get("k")->as_i64(), 1);
  const Value one(1);
  // get on a value that is not a dict returns a null pointer rather than throwing.
  EXPECT_EQ(one.get("k"), nullptr);
  EXPECT_EQ(Value(5).str_or("fallback"), "fallback");
  // as_i64 refuses an integer beyond 64 bits instead of cutting it down.
  EXPECT_THROW(Value::integer_from_decimal("99999999999999999999").as_i64(), std::out_of_range);
}

// Large dicts keep an index of their text keys; every way of changing the
// items must leave lookups and order consistent.
TEST(Value, LargeDictLookupsStayConsistent) {
  Dict d;
  for (int i = 0; i < 100; ++i) d.set("k" + std::to_string(i), i);
  d.set(Value(7), "seven");  // a non-text key among text keys
  EXPECT_TRUE(d.erase("k10"));
  EXPECT_EQ(d.get("k10"), nullptr);
  EXPECT_EQ(*d.get("k11"), Value(11));
  // Erasing k10 moves the later entries down by one, so k11 now sits at position 10, and an index
  // with old positions would return the wrong entry.
  EXPECT_EQ(d.items()[10].first, Value("k11"));
  d.set("k10", 10);  // re-added at the end
  EXPECT_EQ(d.items().back().first, Value("k10"));
  // The loop changes a key in place without calling set or erase, so the dict gets no direct
  // notice of it. The old name must be gone and the new one found on the next lookup.
  for (auto& [k, v] : d)  // renaming keys through mutable iteration
    if (k == Value("k5")) k = Value("renamed");
  EXPECT_EQ(d.get("k5"), nullptr);
  EXPECT_EQ(*d.get("renamed"), Value(5));
  // The copy must not share its lookup data with the original: a key added to one may not appear
  // in the other.
  Dict copy = d;
  copy.set("extra", 1);
  EXPECT_EQ(d.get("extra"), nullptr);
  EXPECT_EQ(*copy.get("k99"), Value(99));
  EXPECT_EQ(*copy.get(Value(7)), Value("seven"));
  EXPECT_TRUE(copy.erase(Value(7)));
  EXPECT_EQ(*copy.get("k0"), Value(0));
  EXPECT_EQ(d["k42"], Value(42));
}

// Large dicts index their non-text keys too; the index must agree with the
// loose equality that a scan uses.
TEST(Value, LargeDictIndexesNonTextKeys) {
  Dict d;
  for (int i = 0; i < 1000; ++i) d.set(Value(i), i);
  // 0x1p70 is a whole number too large for 64 bits. Its index entry must agree with that of the
  // big integer 1180591620717411303424, because the two compare equal.
  d.set(Value(0x1p70), "big float");
  d.set(Value(2.5), "fraction");
  d.set(Value(Date{2024, 1, 2}), "date");
  d.set(Value(), "none");
  struct Case {
    Value key;
    // None can stand for absence because no entry looked up here stores none; the none key itself
    // holds the text "none".
    Value expected;  // none when absent
  };
  const Case cases[] = {
      {Value(999), Value(999)},
      {Value(true), Value(1)},  // true == 1
      {Value(false), Value(0)},
      {Value(7.0), Value(7)},  // 7.0 == 7
      {Value(7.5), Value()},
      {Value("7"), Value()},                                                        // text never equals a number
      {Value::integer_from_decimal("1180591620717411303424"), Value("big float")},  // 2**70
      {Value(2.5), Value("fraction")},
      {Value(Date{2024, 1, 2}), Value("date")},
      {Value(Date{2024, 1, 3}), Value()},
      {Value(), Value("none")},
      {Value(NAN), Value()},
  };
  for (const auto& c : cases) {
    const Value* got = d.get(c.key);
    if (c.expected.is_none()) {
      EXPECT_EQ(got, nullptr) << c.key.repr();
    } else {
      ASSERT_NE(got, nullptr) << c.key.repr();
      // Comparing printed forms is stricter than ==, which would accept 1.0 or true in place of 1.
      EXPECT_EQ(got->repr(), c.expected.repr()) << c.key.repr();
    }
  }
  d.set(Value(1.0), "one");  // replaces the value under 1, keeps the key and its place
  // The 1000 integers and four further keys make 1004; setting 1.0 added nothing.
  EXPECT_EQ(d.size(), 1004u);
  // The key prints as "1", not "1.0", which shows that the first key object was kept.
  EXPECT_EQ(d.items()[1].first.repr(), "1");
  EXPECT_EQ(d.items()[1].second, Value("one"));
  EXPECT_TRUE(d.erase(Value(true)));
  EXPECT_EQ(d.get(Value(1)), nullptr);
  // Removing key 1 shifted this entry down one place, so the lookup also checks that stored
  // positions were corrected.
  EXPECT_EQ(*d.get(Value(2)), Value(2));
}

// Keys that share their low bits, a dict sized ahead, keys added without a
// lookup and a list key (never indexed) must all be found.
TEST(Value, LargeDictIndexUnderCrowdedKeys) {
  Dict d;
  d.reserve(3000);
  // Shifting by 32 leaves the low 32 bits zero in all these keys, so an index that picked slots
  // from the low bits alone would put them all in one place.
  for (std::int64_t i = 0; i < 2000; ++i) d.set(Value(i << 32), i);
  // emplace_new skips the search for an existing key, so the caller has to know the key is new;
  // here the numbered names are all distinct.
  for (std::int64_t i = 0; i < 500; ++i) d.emplace_new(Value("t" + std::to_string(i)), i);
  d.set(Value(List{1, 2}), "list");
  for (std::int64_t i = 0; i < 2000; ++i) ASSERT_EQ(*d.get(Value(i << 32)), Value(i)) << i;
  // 2**31 also ends in zero bits but is no multiple of 2**32, so it was never added, and crowding
  // must not turn it into a false hit.
  EXPECT_EQ(d.get(Value(std::int64_t{1} << 31)), nullptr);
  EXPECT_EQ(*d.get("t499"), Value(499));
  // The list key is found through a separately built equal list, so it is compared by content and
  // not by identity.
  EXPECT_EQ(*d.get(Value(List{1, 2})), Value("list"));
  // 2000 integers, 500 names and one list make 2501.
  EXPECT_EQ(d.size(), 2501u);
  EXPECT_EQ(d.items()[1999].first, Value(std::int64_t{1999} << 32));
}

}  // namespace
}  // namespace murvel
