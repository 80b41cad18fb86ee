/*
 * Checks the YAML reader and writer against recorded cases and a row of hand-written edge cases.
 * read_records turns a data file into YamlCase entries, and the golden tests compare either the
 * dump or the text canon makes of the loaded value. canon spells out kind and order, so the text
 * "1" cannot pass for the integer 1. load_error turns a refusal into its message, which the tests
 * on limits search for fragments.
 */
#include "murvel/core/yaml.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace murvel {
namespace {

// Golden vectors produced by tests/data/yaml/generate.py.
struct YamlCase {
  std::string name, mode, input, expect;
};

// A line "=== name | mode" opens a record, the lines after it are input until "--- expect", and
// the rest up to the next header is the expected text. Lines before the first header are dropped,
// because cur is still null.
std::vector<YamlCase> read_records(const std::string& file) {
  std::ifstream in(std::string(MURVEL_SOURCE_DIR) + "/tests/data/yaml/" + file, std::ios::binary);
  EXPECT_TRUE(in) << file;
  std::vector<YamlCase> out;
  std::string line;
  YamlCase* cur = nullptr;
  bool in_expect = false;
  while (std::getline(in, line)) {
    if (line.rfind("=== ", 0) == 0) {
      out.emplace_back();
      // Taken afresh after every emplace_back, since growth of the vector may move the records and
      // leave an older pointer dangling.
      cur = &out.back();
      auto bar = line.find(" | ");
      // For "=== plain | text" bar is 9, so the name is the 5 characters from index 4 and the mode
      // starts at 12, past the separator. A header has to contain " | ".
      cur->name = line.substr(4, bar - 4);
      cur->mode = line.substr(bar + 3);
      in_expect = false;
    } else if (cur && !in_expect && line == "--- expect") {
      in_expect = true;
    } else if (cur) {
      (in_expect ? cur->expect : cur->input) += line + "\n";
    }
  }
  return out;
}

std::string esc(const std::string& data) {
  std::string out = "\"";
  char buf[8];
  // Unsigned bytes keep 0xC3 above the 0x7E test and print it as \xC3; a negative char would be
  // widened to FFFFFFC3.
  for (unsigned char c : data) {
    if (c == '\\' || c == '"' || c < 0x20 || c > 0x7E) {
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The generator's canonical form of a value (kinds and order both show).
std::string canon(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::None:
      return "null";
    case Value::Kind::Bool:
      return std::string("bool:") + (v.as_bool() ? "true" : "false");
    case Value::Kind::Int:
      return "int:" + v.as_int().decimal();
    case Value::Kind::Float: {
      double d = v.as_float();
      if (std::isnan(d)) return "float:nan";
      if (std::isinf(d)) return d > 0 ? "float:inf" : "float:-inf";
      char buf[64];
      std::snprintf(buf, sizeof buf, "float:%.17g", d);
      return buf;
    }
    case Value::Kind::Str:
      return "str:" + esc(v.as_str());
    case Value::Kind::Bytes:
      return "bytes:" + esc(v.as_bytes().data);
    case Value::Kind::Date:
      return "date:" + v.as_date().iso();
    case Value::Kind::DateTime:
      return "datetime:" + v.as_datetime().iso('T');
    case Value::Kind::List: {
      std::string out = "[";
      for (const auto& x : v.as_list()) out += (out.size() > 1 ? ", " : "") + canon(x);
      return out + "]";
    }
    case Value::Kind::Dict: {
      std::string out = "{";
      for (const auto& [k, x] : v.as_dict()) out += (out.size() > 1 ? ", " : "") + canon(k) + ": " + canon(x);
      return out + "}";
    }
  }
  return "?";
}

TEST(YamlGolden, Loads) {
  auto records = read_records("load.txt");
  // A data file that cannot be opened yields no records, and without this check the loop would
  // then pass without testing anything.
  ASSERT_GT(records.size(), 40u);
  for (const auto& r : records) {
    // read_records ends the expected text with a newline that canon does not produce, so the last
    // character is cut off.
    std::string expect = r.expect.substr(0, r.expect.size() - 1);
    std::string got;
    try {
      got = canon(r.mode == "text" ? yaml::load_text(r.input) : yaml::load(r.input));
    } catch (const yaml::Error& e) {
      got = "error";
    }
    EXPECT_EQ(got, expect) << r.name << " (" << r.mode << ")\n" << r.input;
  }
}

TEST(YamlGolden, Dumps) {
  auto records = read_records("dump.txt");
  ASSERT_GT(records.size(), 20u);
  for (const auto& r : records) {
    yaml::DumpOptions o;
    // "sorted" counts only at the start of the mode, "unicode" anywhere in it. The expected text
    // keeps its final newline here, since dump writes one too.
    o.sort_keys = r.mode.rfind("sorted", 0) == 0;
    o.allow_unicode = r.mode.find("unicode") != std::string::npos;
    Value v = yaml::load(r.input);
    EXPECT_EQ(yaml::dump(v, o), r.expect) << r.name << " (" << r.mode << ")";
  }
}

TEST(Yaml, DumpReadsBack) {
  Dict d;
  d.set(std::string_view("when"), Value(DateTime{2026, 3, 1, 9, 5, 0, 0, 0}));
  // An unquoted yes is a boolean in YAML 1.1, so the dump must quote this text for it to come back
  // as a string.
  d.set(std::string_view("text"), "yes");
  d.set(std::string_view("blob"), Value(Bytes{std::string("\x00\xff\x10", 3)}));
  d.set(std::string_view("big"), Value::integer_from_decimal("-123456789012345678901234567890"));
  d.set(std::string_view("list"), List{1, 2.5, nullptr, "x"});
  d.set(Value(7), "int key");
  Value v(d);
  // canon shows the order of keys, so dump with default options has to keep the same order as
  // dump_ordered; the last check ties that to the order of the set calls.
  EXPECT_EQ(canon(yaml::load(yaml::dump(v))), canon(yaml::load(yaml::dump_ordered(v))));
  EXPECT_EQ(yaml::load(yaml::dump_ordered(v)), v);
  EXPECT_EQ(canon(yaml::load(yaml::dump_ordered(v))), canon(v));
}

TEST(Yaml, ErrorsNameLineAndColumn) {
  try {
    yaml::load("a: 1\nb: [1, 2\n");
    FAIL() << "no error";
  } catch (const yaml::Error& e) {
    EXPECT_NE(std::string(e.what()).find("line "), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("column "), std::string::npos) << e.what();
  }
}

// Gives the message of the refusal, or "no error", which contains none of the fragments the
// callers look for, so an unexpected success fails their checks.
std::string load_error(std::string_view doc, bool typed = true) {
  try {
    if (typed) yaml::load(doc);
    else yaml::load_text(doc);
  } catch (const yaml::Error& e) {
    return e.what();
  }
  return "no error";
}

TEST(Yaml, AliasExpansionIsBounded) {
  // "Billion laughs": nine levels of ten aliases each (bounded by nodes).
  std::string doc = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Each list holds ten aliases to the one before: a has 10 scalars, b 100, and j would have
  // 10^10, from a document of under 500 bytes.
  for (char c = 'b'; c <= 'j'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    doc += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) doc += (i ? ", *" : "*") + prev;
    doc += "]\n";
  }
  EXPECT_NE(load_error(doc).find("YAML document expands aliases into more than"), std::string::npos);
  EXPECT_THROW(yaml::load_text(doc), yaml::Error);
  // A 64 KiB scalar behind four levels of ten aliases: few nodes, many bytes.
  std::string wide = "a: &a " + std::string(65536, 'x') + "\n";
  // Here e stands for 10^4 copies of the scalar, 655,360,000 bytes, while the document's own size
  // puts the byte bound near 1.57 million.
  for (char c = 'b'; c <= 'e'; ++c) {
    wide += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) wide += (i ? ", *" : "*") + std::string(1, static_cast<char>(c - 1));
    wide += "]\n";
  }
  for (bool typed : {true, false}) {
    std::string error = load_error(wide, typed);
    EXPECT_NE(error.find("YAML document expands aliases into more than"), std::string::npos) << error;
    EXPECT_NE(error.find(" bytes (8 times its size plus 1 MiB)"), std::string::npos) << error;
  }
  EXPECT_THROW(yaml::load_all("---\n" + wide), yaml::Error);
  // Moderate sharing still loads.
  const Value moderate = yaml::load("a: &a [1, 2]\nb: [*a, *a, *a]\n");
  EXPECT_EQ(moderate.get("b")->as_list().size(), 3u);
  // Eight aliases and the anchor make nine copies, 589,824 bytes, which stays below the bound of
  // about 1.57 million.
  Value shared = yaml::load("a: &a " + std::string(65536, 'x') + "\nb: [*a, *a, *a, *a, *a, *a, *a, *a]\n");
  EXPECT_EQ(shared.get("b")->as_list().at(7).as_str().size(), 65536u);
}

TEST(Yaml, RecursiveAliasAndDeepNestingAreRefused) {
  EXPECT_NE(load_error("a: &a [*a]\n").find("found recursive alias 'a'"), std::string::npos);
  EXPECT_NE(load_error(std::string(5000, '[') + std::string(5000, ']')).find("nests more than 1000 levels deep"),
            std::string::npos);
}

// Long integers load exactly; mappings with many non-text keys load whole.
TEST(Yaml, LongIntegersAndManyKeysLoad) {
  std::string digits(200000, '1');
  const Value positive = yaml::load("a: " + digits);
  EXPECT_EQ(positive.get("a")->as_int().big, digits);
  // YAML 1.1 allows underscores between digits; they do not reach the value, whose digits are kept
  // as text with the sign in front.
  const Value negative = yaml::load("a: -1_" + digits);
  EXPECT_EQ(negative.get("a")->as_int().big, "-1" + digits);
  struct Case {
    std::string doc;
    std::string decimal;
  };
  // Base 60 adds up part by part: 1:59:59 is 3600 + 59*60 + 59 = 7199. The plain pattern keeps
  // later parts below 60, so 1:75 needs the !!int tag to be read as 60 + 75.
  const Case cases[] = {
      {"0x" + std::string(40, 'f'), "1461501637330902918203684832716283019655932542975"},  // 2**160 - 1
      {"-0b1" + std::string(64, '0'), "-18446744073709551616"},
      {"0" + std::string(22, '7'), "73786976294838206463"},  // 8**22 - 1
      {"1" +
           [] {
             std::string s;
             for (int i = 0; i < 20; ++i) s += ":00";
             return s;
           }(),
       "3656158440062976" + std::string(20, '0')},  // 60**20
      {"1:59:59", "7199"},
      {"!!int 1:75", "135"},
  };
  for (const auto& c : cases) {
    const Value loaded = yaml::load(c.doc);
    EXPECT_EQ(loaded.as_int().decimal(), c.decimal) << c.doc;
  }
  EXPECT_THROW(yaml::load("!!int 1:1000000000"), yaml::Error);

  std::string many;
  for (int i = 0; i < 60000; ++i) many += std::to_string(i) + ": v" + std::to_string(i) + "\n";
  many += "59999: last\n";  // a repeated key keeps its place and takes the new value
  Value m = yaml::load(many);
  // Keys 0 to 59999 make 60000 entries; the repeated 59999 replaces a value and adds none.
  ASSERT_EQ(m.as_dict().size(), 60000u);
  EXPECT_EQ(*m.as_dict().get(Value(59999)), Value("last"));
  EXPECT_EQ(*m.as_dict().get(Value(12345)), Value("v12345"));
}

// The reference loader has no constructor for a plain "=" or a "<<" outside
// a key and fails on them; here they read as the text they are.
TEST(Yaml, ValueAndMergeIndicatorsReadAsText) {
  EXPECT_EQ(canon(yaml::load("a: =\nb: <<\n")), "{str:\"a\": str:\"=\", str:\"b\": str:\"<<\"}");
}

TEST(Yaml, SetKeepsDocumentOrder) {
  EXPECT_EQ(canon(yaml::load("!!set {b, a, c}")), "{str:\"b\": null, str:\"a\": null, str:\"c\": null}");
}

TEST(Yaml, LoadAllReadsEveryDocument) {
  // An empty stream has no documents, whereas an empty document between two markers counts and
  // loads as none.
  EXPECT_TRUE(yaml::load_all("").empty());
  auto docs = yaml::load_all("---\na: &x 1\n---\n---\n- 2\n");
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(canon(docs[0]), "{str:\"a\": int:1}");
  EXPECT_TRUE(docs[1].is_none());
  EXPECT_EQ(canon(docs[2]), "[int:2]");
  // Anchors belong to their document; an error anywhere fails the stream.
  EXPECT_THROW(yaml::load_all("a: &x 1\n---\nb: *x\n"), yaml::Error);
  EXPECT_THROW(yaml::load_all("a: 1\n---\nb: [\n"), yaml::Error);
  EXPECT_THROW(yaml::load("a: 1\n---\nb: 2\n"), yaml::Error);
}

// The reference layout puts a raw NEL inside single quotes with
// allow_unicode, which reads back as a space; it is escaped instead.
TEST(Yaml, NextLineCharacterSurvivesUnicodeDump) {
  yaml::DumpOptions o;
  o.allow_unicode = true;
  Value v{Dict{}};
  v.as_dict().set(std::string_view("a"), std::string("x\xC2\x85y"));
  std::string out = yaml::dump(v, o);
  // \N is YAML's escape for U+0085 and works only inside double quotes, hence the change of
  // quoting style.
  EXPECT_EQ(out, "a: \"x\\Ny\"\n");
  EXPECT_EQ(yaml::load(out), v);
}

TEST(Yaml, DumpRefusesInvalidUtf8) { EXPECT_THROW(yaml::dump(Value(std::string("\xff"))), yaml::Error); }

}  // namespace
}  // namespace murvel
