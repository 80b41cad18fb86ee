// The chain check reads plain ledger lines straight from their text: on
// lines of every shape (keys in any order, nesting, escapes, numbers that
// are not whole, repeated keys, odd chain members) it gives what checking
// the whole read gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "murvel/core/json.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/services/ledger_chain.hpp"
#include "services/ledger_fixtures.hpp"
#include "support/testing.hpp"

using namespace murvel;
using murvel::testing::TempDir;
using murvel::testing::write_file;

namespace {

// A chain whose record `n` (1-based) is `body` with "@SEQ" and "@PREV"
// replaced by its number and the previous hash, and a correct "hash" member
// appended (or put first when `hash_first`).
std::string plain_chain(const std::vector<std::string>& bodies, bool hash_first = false) {
  std::string out, prev = "genesis";
  int seq = 1;
  for (const std::string& body : bodies) {
    std::string line = text::replace_all(text::replace_all(body, "@SEQ", std::to_string(seq)), "@PREV", prev);
    Value parsed = json::parse(line);
    prev = ledger::detail::record_hash(parsed.as_dict());
    const std::string member = "\"hash\":\"" + prev + "\"";
    if (hash_first) line = "{" + member + "," + line.substr(1);
    else line = line.substr(0, line.size() - 1) + "," + member + "}";
    out += line + "\n";
    ++seq;
  }
  return out;
}

const std::string kPlainRecord = R"({"seq":@SEQ,"prev_hash":"@PREV","ts":"2026-01-01T00:00:00Z","event":"e"})";

}  // namespace

TEST(LedgerPlainLines, SameAnswersAsTheWholeRead) {
  struct Case {
    const char* name;
    std::string content;
  };
  const std::string ok = plain_chain({kPlainRecord, kPlainRecord, kPlainRecord});
  const std::vector<Case> cases = {
      {"sorted", ok},
      {"keys in writer order, hash first", plain_chain({kPlainRecord, kPlainRecord}, true)},
      {"nested unsorted objects and lists",
       plain_chain(
           {R"({"seq":@SEQ,"data":{"z":[3,{"b":1,"a":[]}],"a":{},"m":null,"t":true,"f":false},"prev_hash":"@PREV"})",
            R"({"prev_hash":"@PREV","seq":@SEQ,"data":{"k":-12,"j":123456789012345678,"":"empty key"}})"})},
      {"escapes and non-ASCII text",
       plain_chain({R"({"seq":@SEQ,"prev_hash":"@PREV","t":"a\"b\\c\/d\n\u00e9","u":"é…"})", kPlainRecord})},
      {"floats and big numbers",
       plain_chain({R"({"seq":@SEQ,"prev_hash":"@PREV","f":1.50,"e":1E3,"big":12345678901234567890123})",
                    R"({"seq":@SEQ,"prev_hash":"@PREV","z":-0,"n":0})"})},
      {"blanks inside", plain_chain({R"({"seq": @SEQ, "prev_hash": "@PREV"})", kPlainRecord})},
      {"seq as float, text and true",
       plain_chain({R"({"seq":1.0,"prev_hash":"@PREV"})", R"({"seq":"2","prev_hash":"@PREV"})"}) +
           plain_chain({R"({"seq":true,"prev_hash":"@PREV"})"})},
      {"no prev_hash", plain_chain({R"({"seq":@SEQ})"})},
      {"prev_hash not text", plain_chain({R"({"seq":@SEQ,"prev_hash":null})"})},
      {"repeated key", "{\"seq\":1,\"prev_hash\":\"genesis\",\"seq\":1,\"hash\":\"x\"}\n" + ok},
      {"hash not text", "{\"seq\":1,\"prev_hash\":\"genesis\",\"hash\":5}\n"},
      {"no hash", "{\"seq\":1,\"prev_hash\":\"genesis\"}\n"},
      {"wrong hash then sound lines", text::replace_all(ok, "\"event\":\"e\",\"hash\"", "\"event\":\"x\",\"hash\"")},
      {"deep nesting", plain_chain({"{\"seq\":@SEQ,\"prev_hash\":\"@PREV\",\"d\":" + std::string(80, '[') +
                                    std::string(80, ']') + "}"})},
      {"trailing text after the object", ok + "{\"seq\":4}x\n" + "{\"seq\":4,\"a\":tru}\n"},
      {"top-level list and number", "[1]\n5\n" + ok},
  };
  for (const Case& c : cases) murvel::testing::expect_streamed_chain_as_whole_read(c.content, c.name);
  // The sound chains pass, the broken ones fail where the whole read says.
  TempDir dir;
  write_file(paths::ledger_jsonl(dir.path(), "change-a"), ok);
  EXPECT_TRUE(ledger::verify_ledger_chain(dir.path(), "change-a").check.ok);
  write_file(paths::ledger_jsonl(dir.path(), "change-a"),
             text::replace_all(ok, "\"event\":\"e\",\"hash\"", "\"event\":\"x\",\"hash\""));
  EXPECT_FALSE(ledger::verify_ledger_chain(dir.path(), "change-a").check.ok);
}
