// The streamed chain check gives what checking the whole read gives, on
// ledgers whose lines break in every way the reader knows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "murvel/core/json.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/services/ledger.hpp"
#include "murvel/services/ledger_chain.hpp"
#include "services/ledger_fixtures.hpp"
#include "support/testing.hpp"

using namespace murvel;
using murvel::testing::TempDir;

namespace {

// The lines of a sound chain of `count` records; record `long_text` carries a
// text long enough to span many sixteen-byte blocks.
std::vector<std::string> stream_chain_lines(int count, const std::string& long_text = "") {
  std::vector<std::string> lines;
  std::string prev = "genesis";
  for (int seq = 1; seq <= count; ++seq) {
    Dict rec{{Value("seq"), Value(seq)},
             {Value("ts"), Value("2026-01-01T00:00:00Z")},
             {Value("event"), Value("tool_event")},
             {Value("data"), Value(Dict{{Value("note"), Value(seq == 2 ? long_text : "n")}})},
             {Value("prev_hash"), Value(prev)}};
    // The hash is computed before the record has its "hash" member, so it covers the other five;
    // the next record then repeats it as its prev_hash.
    prev = ledger::detail::record_hash(rec);
    rec.set("hash", Value(prev));
    lines.push_back(json::compact(Value(std::move(rec))));
  }
  return lines;
}

// The separator also follows the last line, so the case without a final break has to cut one
// character off the joined text.
std::string stream_join(const std::vector<std::string>& lines, const std::string& sep) {
  std::string out;
  for (const std::string& line : lines) out += line + sep;
  return out;
}

TEST(LedgerChainStream, SameAnswersAsTheWholeRead) {
  // The note of record 2 is 76 bytes of UTF-8: 70 of x, 2 and 3 for the non-ASCII characters, 1
  // for y.
  const std::vector<std::string> sound = stream_chain_lines(4, std::string(70, 'x') + "\u00e9\u2026" + "y");
  std::vector<std::string> broken = sound;
  // Changes the note of the record with seq 3 from "n" to "m" but leaves its stored hash alone, so
  // the line still parses while its content no longer fits the hash.
  broken[2].replace(broken[2].find("\"n\""), 3, "\"m\"");
  struct Case {
    const char* name;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"lf", stream_join(sound, "\n")},
      {"crlf", stream_join(sound, "\r\n")},
      {"cr", stream_join(sound, "\r")},
      {"no final break", stream_join(sound, "\n").substr(0, stream_join(sound, "\n").size() - 1)},
      {"vertical tab and form feed", sound[0] + "\x0b" + sound[1] + "\x0c" + sound[2] + "\x1c" + sound[3]},
      {"next line", stream_join(sound, "\xc2\x85")},
      {"line separator", stream_join(sound, "\xe2\x80\xa8")},
      {"paragraph separator", stream_join(sound, "\xe2\x80\xa9")},
      {"separator inside a record tears it",
       sound[0] + "\n" + sound[1].substr(0, 40) + "\xe2\x80\xa8" + sound[1].substr(40) + "\n" + sound[2] + "\n"},
      {"blank and junk lines", "\n\n" + sound[0] + "\n  \n{not json\n" + sound[1] + "\n[1,2]\n" + sound[2] + "\n"},
      {"broken chain", stream_join(broken, "\n")},
      {"torn last line", stream_join(sound, "\n") + sound[3].substr(0, 30)},
      {"tab in a line", sound[0] + "\n" + "\t" + sound[1] + "\n"},
      {"not utf-8", sound[0] + "\n\xff\xfe\n" + sound[1] + "\n"},
  };
  // No case states whether its chain is sound; the streamed check has to agree with the whole read
  // on the verdict, the first bad seq, the record count and the last record.
  for (const Case& c : cases) murvel::testing::expect_streamed_chain_as_whole_read(c.content, c.name);
}

// A change without a ledger counts as a sound chain of no records, whereas a slug that would climb
// out of the folder is refused with an exception.
TEST(LedgerChainStream, NoLedgerAndBadSlug) {
  TempDir dir;
  ledger::ChainReport none = ledger::verify_ledger_chain(dir.path(), "change-a");
  EXPECT_TRUE(none.check.ok);
  EXPECT_EQ(none.records, 0);
  EXPECT_TRUE(none.last.is_none());
  EXPECT_THROW(ledger::verify_ledger_chain(dir.path(), "../x"), ledger::LedgerValidationError);
}

}  // namespace
