// The fast JSON-lines path against the core reader, record for record, on a
// realistic transcript.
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

}  // namespace

TEST(JsonLineReader, FastAndExactPathsAgreeOnARealisticTranscript) {
  std::string text;
  bench::TranscriptGen gen(7);
  gen.fill(text, 3u << 20, false);
  text += gen.record();

  for (const json_lines::Fields& fields : {json_lines::Fields{}, kWalkFields}) {
    agents::JsonLineReader reader{fields};
    json_lines::FastParser fast;
    std::size_t lines = 0, taken = 0, invalid = 0;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      std::string_view line(text.data() + start, end - start);
      start = end + 1;
      std::string storage;
      std::string_view s = agents::strip_view(line, storage);
      if (s.empty()) continue;
      ++lines;
      if (fast.object(s, fields)) ++taken;
      std::optional<Value> exact = reader.parse_exact(s);
      if (!exact) ++invalid;
      ASSERT_EQ(shown(reader.parse(s)), shown(exact)) << "line " << lines << ": " << s.substr(0, 300);
    }
    // The fixture holds every kind of line, and the fast path carries most.
    EXPECT_GT(invalid, 0u);
    if (json_lines::FastParser::available()) {
      EXPECT_GT(taken, lines * 9 / 10);
      EXPECT_LT(taken, lines);
    } else {
      EXPECT_EQ(taken, 0u);
    }
  }
}

TEST(JsonLineReader, DeclinesWhatOnlyTheCoreReaderReadsExactly) {
  json_lines::FastParser fast;
  const json_lines::Fields whole;
  for (std::string_view line : {
           R"({"n":123456789012345678901234567890})", R"({"n":18446744073709551615})", R"({"n":-0.0})",
           R"({"n":NaN})", R"({"s":"\ud800"})", "{\"s\":\"a\tb\"}", "\xEF\xBB\xBF{}", "{\"s\":\"\xFF\"}",
           "[1]", R"({"a":1,})", R"({"a":1} x)",
       })
    EXPECT_FALSE(fast.object(line, whole)) << line;
  // Duplicate keys: the last value at the first key's place, as the core reader does.
  if (!json_lines::FastParser::available()) return;
  auto dup = fast.object(R"({"a":1,"b":2,"a":3})", whole);
  ASSERT_TRUE(dup);
  EXPECT_EQ(json::compact(*dup), R"({"a":3,"b":2})");
}
