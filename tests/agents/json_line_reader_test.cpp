// The JSON-lines reader, which builds only the fields asked for, against the
// core reader reading whole records and cutting them down afterwards: record
// for record on a realistic transcript, and on the lines a careless skipping
// reader would get wrong.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "../../bench/transcript_gen.hpp"
#include "murvel/agents/store_io.hpp"
#include "murvel/core/json.hpp"

using namespace murvel;

namespace {

// Kinds, key order and number forms all show in the compact text.
std::string shown(const std::optional<Value>& v) { return v ? json::compact(*v) : "<none>"; }

const json_lines::Fields kWalkFields{
    {"type", {}},
    {"message", {{"model", {}}, {"usage", {}}, {"content", {{"type", {}}, {"is_error", {}}, {"input", {}}}}}}};

void expect_same(std::string_view line) {
  for (const json_lines::Fields& fields : {json_lines::Fields{}, kWalkFields}) {
    agents::JsonLineReader reader{fields};
    std::optional<Value> exact = reader.parse_exact(line);
    ASSERT_EQ(shown(reader.parse(line)), shown(exact)) << line.substr(0, 300);
    // The fast path takes exactly the lines the core reader reads as objects.
    std::optional<Value> taken = json_lines::object(line, fields);
    std::optional<Value> whole;
    try {
      whole = json::parse(line);
    } catch (const json::ParseError&) {
    }
    EXPECT_EQ(taken.has_value(), whole && whole->is_dict()) << line.substr(0, 300);
    if (taken) {
      EXPECT_EQ(shown(taken), shown(exact)) << line.substr(0, 300);
    }
  }
}

}  // namespace

TEST(JsonLineReader, AgreesWithTheCoreReaderOnARealisticTranscript) {
  std::string text;
  bench::TranscriptGen gen(7);
  gen.fill(text, 3u << 20, true);
  text += gen.record();
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    std::string storage;
    std::string_view s = agents::strip_view(line, storage);
    if (!s.empty()) expect_same(s);
    if (HasFatalFailure()) return;
  }
}

TEST(JsonLineReader, AgreesOnLinesASkippingReaderCouldGetWrong) {
  const std::string deep_ok = std::string(999, '[') + std::string(999, ']');
  const std::string deep_bad = std::string(1000, '[') + std::string(1000, ']');
  for (const std::string& line : std::initializer_list<std::string>{
           // numbers the kept and the skipped parts must read alike
           R"({"type":1,"message":{"usage":{"n":123456789012345678901234567890,"m":18446744073709551615}}})",
           R"({"type":-0,"message":{"usage":-0.0,"model":1e400},"x":-1e-400})",
           R"({"type":NaN,"message":{"usage":[Infinity,-Infinity]},"x":NaN})",
           R"({"type":-Infinit})",
           // escapes: surrogates kept and skipped, escaped key names, bad escapes in skipped parts
           R"({"type":"\ud800\udc00 \ud800 \udc00x","x":"\ud800\u0041"})",
           R"({"ty\u0070e":"a","type":"b","message":{"mod\u0065l":"m"}})",
           R"({"x":"\ud800\uZZZZ","type":"a"})",
           R"({"x":"\q","type":"a"})",
           R"({"x":"\u12","type":"a"})",
           R"({"x":"a\\","type":"a\\\"b"})",
           R"({"x":"\\\\\\\"\\","type":"a"})",
           // raw bytes: control characters, invalid UTF-8 kept and skipped, a BOM
           "{\"x\":\"a\tb\",\"type\":\"a\"}",
           "{\"x\":\"\xFF\",\"type\":\"caf\xC3\xA9\"}",
           "{\"type\":\"\xED\xA0\x80\",\"x\":1}",
           "{\"x\":\"\xF0\x9F\x98\",\"type\":\"a\"}",
           "\xEF\xBB\xBF{\"type\":\"a\"}",
           // structure: duplicates, nesting, lists of lists, other tops, bad syntax in skipped parts
           R"({"type":"a","x":1,"type":"b","message":{"model":1,"model":{"z":2}}})",
           R"({"message":{"content":[[{"type":"t","name":"n"}],{"type":"u","x":[1]}]},"type":"a"})",
           R"({"message":"text","type":{"a":[1,{"b":2}]}})",
           R"({"x":)" + deep_ok + R"(,"type":"a"})",
           R"({"x":)" + deep_bad + R"(,"type":"a"})",
           R"({"x":[1,],"type":"a"})",
           R"({"x":{"a" 1},"type":"a"})",
           R"({"x":{1:2},"type":"a"})",
           R"({"x":tru,"type":"a"})",
           R"({"type":"a","x":"open)",
           R"({"type":"a"} x)",
           "[1,2]",
           "\"text\"",
           "{}",
           " { \"type\" : \"a\" , \"x\" : [ ] } ",
       })
    expect_same(line);
}

// Special bytes at every offset around the 16-byte blocks a skipped text is
// scanned in.
TEST(JsonLineReader, AgreesWhereverASpecialByteFallsInALongText) {
  for (std::string_view special : {"\\\"", "\\\\", "\\u00e9", "\\ud83d\\ude00", "\\x", "\\u00g0", "\"", "\t",
                                   "\xC3\xA9", "\xC3", "\\", "\\\\\\\""}) {
    for (std::size_t at = 0; at < 40; ++at) {
      std::string text = std::string(at, 'a') + std::string(special) + std::string(40, 'b');
      expect_same(R"({"x":")" + text + R"(","type":")" + text + R"("})");
      expect_same(R"({"x":")" + text + R"("})");
      if (HasFatalFailure()) return;
    }
  }
}
