/*
 * Drives the ledger through append, mark_milestone and raw file writes, then holds what the
 * readers return against values worked out separately. Two helpers serve as yardsticks: plain_read
 * parses a ledger file line by line, and expect_summary_of rebuilds the expected credit view from
 * such a reading. The tests that touch files work in a LedgerRepo, so state rarely crosses between
 * them; the exceptions are the global under_lock_seen and the log sink that ledger_warnings swaps
 * out. Order matters in the summary and budget tests, because a whole read leaves behind an answer
 * or a summary file that the next call may use.
 */
#include "murvel/services/ledger.hpp"
#include "murvel/core/cli_errors.hpp"
#include "murvel/services/ledger_chain.hpp"
#include "murvel/services/ledger_read.hpp"
#include "murvel/services/ledger_seal.hpp"
#include "murvel/services/ledger_summary.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <set>

#include "murvel/core/deadline.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/sha256.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/file_lock.hpp"
#include "services/ledger_fixtures.hpp"

using namespace murvel;
using namespace murvel::testing;
using namespace std::string_view_literals;

namespace {

// Splitting drops the line breaks, so an element can be compared directly with json::compact
// output, which has none.
std::vector<std::string> lines_of(const stdfs::path& p) { return text::splitlines(read_file(p)); }

// Ends in a slash because the callers append a bare file name to it.
std::string data_dir() { return std::string(MURVEL_SOURCE_DIR) + "/tests/services/data/"; }

// The evidence is set even when it is empty, whereas mark_milestone leaves an empty one out; use
// this to put an exact data mapping into a record.
Dict evidence_data(const std::string& kind, Dict evidence) {
  Dict d = kind_data(kind);
  d.set("evidence"sv, Value(std::move(evidence)));
  return d;
}

// Makes a milestone row by hand instead of through milestones(), so keys that milestones() would
// fill in, such as provenance, can be absent. The crediting tests rely on that.
Value row(std::initializer_list<Dict::Item> items) { return Value(Dict(items)); }

// What credit_view() must answer for a ledger whose plain reading is
// `plain`, worked out from its milestone rows.
void expect_summary_of(const murvel::ledger::CreditView& got, const List& plain) {
  // Indexes below count milestone rows, not ledger records. Only the final records check uses the
  // size of `plain`, which includes the tool events too.
  const List rows = murvel::ledger::milestones(plain);
  std::map<std::string, std::int64_t, std::less<>> credited, uncredited;
  std::map<std::string, std::size_t> credit_at, miss_at;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Value* kind = rows[i].get("kind");
    // The view covers the known kinds only. A hand-made kind such as "shipped" may pass
    // is_credited, yet it must appear neither in the counts nor among the rows.
    if (!kind || !kind->is_str() || !murvel::ledger::is_milestone_kind(kind->as_str())) continue;
    const std::string& k = kind->as_str();
    if (!murvel::ledger::is_credited(rows[i])) {
      ++uncredited[k];
      // Overwritten at each miss, so the row kept for an uncredited kind is the latest one.
      miss_at[k] = i;
      continue;
    }
    ++credited[k];
    // Which credited row stands for a kind depends on the kind: tests-run takes the latest,
    // review-round the one with the highest number, and the others keep their first. Two credited
    // spec-approved rows therefore leave the earlier one in the view.
    const bool first = !credit_at.count(k);
    if (first || k == "tests-run") credit_at[k] = i;
    if (k == "review-round" && !first) {
      // A round that is absent or null counts as 0, so a numbered round that comes later displaces
      // a first one without a number.
      auto round = [&](std::size_t j) {
        const Value* r = rows[j].get("round");
        return r && !r->is_none() ? r->to_double() : 0.0;
      };
      // Strictly less: on equal rounds the earlier row stays. With round 2 followed by round 1, 2
      // < 1 is false and the row of round 2 is kept.
      if (round(credit_at[k]) < round(i)) credit_at[k] = i;
    }
  }
  // The ordered set puts the picked rows back into ledger order, which the comparison with
  // got.rows needs, since the two maps are sorted by kind. A row is either credited or not, so no
  // index comes from both maps.
  std::set<std::size_t> picked;
  for (const auto& [k, i] : credit_at) picked.insert(i);
  for (const auto& [k, i] : miss_at) picked.insert(i);
  List want;
  for (std::size_t i : picked) want.push_back(rows[i]);
  EXPECT_EQ(Value(got.rows), Value(want));
  EXPECT_EQ(got.credited, credited);
  EXPECT_EQ(got.uncredited, uncredited);
  // Counts every parsed record, so a ledger that holds nothing but tool events has no rows and
  // still a count above zero.
  EXPECT_EQ(got.records, static_cast<std::int64_t>(plain.size()));
}

}  // namespace

// ---- the store -----------------------------------------------------------------

TEST(LedgerStore, AppendsChainAndReadsBack) {
  LedgerRepo repo;
  Dict first =
      murvel::ledger::append(repo.root(), "fix-login", "milestone", Value(kind_data("spec-approved")), {.agent = "me"});
  ASSERT_TRUE(stdfs::exists(repo.ledger("fix-login")));
  // An empty ledger has no tail to link to: numbering starts at 1, and the text "genesis" stands
  // where the hash of a previous record would be.
  EXPECT_EQ(*first.get("seq"sv), Value(1));
  EXPECT_EQ(*first.get("prev_hash"sv), Value("genesis"));
  murvel::ledger::append(repo.root(), "fix-login", "tool_event", Value(Dict{{"kind", "gate-yield"}}), {.agent = "me"});
  Dict third = murvel::ledger::append(repo.root(), "fix-login", "milestone", Value(kind_data("tests-run")),
                                      {.agent = "me", .session_id = "s1", .provenance = "platform"});

  List records = murvel::ledger::read(repo.root(), "fix-login");
  ASSERT_EQ(records.size(), 3u);
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(*records[i].get("seq"), Value(static_cast<std::int64_t>(i + 1)));
    // Record 1 has no predecessor in the list; its link was compared with "genesis" above.
    if (i) {
      EXPECT_EQ(*records[i].get("prev_hash"), *records[i - 1].get("hash"));
    }
  }
  EXPECT_EQ(records[2], Value(third));  // append returns the very record written
  EXPECT_EQ(third.get("hash"sv)->as_str().size(), 64u);

  // The order of the keys is part of the written form, because compact JSON keeps the order in
  // which they were set. A key moved within the record would change the bytes on disk, though not
  // the hash.
  std::vector<std::string> keys;
  for (const auto& [k, v] : records[2].as_dict()) keys.push_back(k.as_str());
  EXPECT_EQ(keys, (std::vector<std::string>{"seq", "ts", "session_id", "agent", "event", "data", "provenance",
                                            "prev_hash", "hash"}));
  murvel::ledger::ChainCheck check = murvel::ledger::verify_chain(records);
  EXPECT_TRUE(check.ok);
  // A sound chain answers null here, so a caller can tell it from any seq that is reported as bad.
  EXPECT_TRUE(check.first_bad_seq.is_none());
  // The line on disk is compact, in record order.
  EXPECT_EQ(lines_of(repo.ledger("fix-login"))[2], json::compact(Value(third)));
}

// A ledger written by another implementation (golden lines made with the
// reference JSON writer: sorted keys, compact, ASCII escapes, float forms,
// big integers, NaN, an old record without provenance, keys outside ASCII
// sorted by code point, not by UTF-16 unit, a lone surrogate) must verify
// here, and our writer must produce the same bytes for the same records.
TEST(LedgerStore, GoldenLedgerFromAnotherWriterVerifies) {
  LedgerRepo repo;
  std::string golden = read_file(data_dir() + "ledger_golden.jsonl");
  write_file(repo.ledger("golden"), golden);
  List records = murvel::ledger::read(repo.root(), "golden");
  ASSERT_EQ(records.size(), 7u);
  EXPECT_TRUE(murvel::ledger::verify_chain(records).ok);

  // Two forms are compared for each record: the compact one, which is the line on disk in its own
  // key order, and the canonical one, which is the text the hash is made from.
  std::vector<std::string> lines = text::splitlines(golden);
  std::vector<std::string> canonical = text::splitlines(read_file(data_dir() + "ledger_golden_canonical.txt"));
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(json::compact(records[i]), lines[i]);
    Dict body = records[i].as_dict();
    // The hash cannot cover itself, so the field goes before the canonical text is made. With it
    // left in, the text would differ from the data file for every record.
    body.erase("hash"sv);
    EXPECT_EQ(json::canonical(Value(body)), canonical[i]);
    EXPECT_EQ(murvel::ledger::detail::record_hash(records[i].as_dict()), records[i].get("hash")->as_str());
  }

  // The file holds seven records, so the append must take seq 8 and link to the hash another
  // writer made for the seventh.
  Dict next = murvel::ledger::append(repo.root(), "golden", "milestone", Value(kind_data("released")), {.agent = "me"});
  EXPECT_EQ(*next.get("seq"sv), Value(8));
  EXPECT_EQ(*next.get("prev_hash"sv), *records.back().get("hash"));
  EXPECT_TRUE(murvel::ledger::verify_chain(murvel::ledger::read(repo.root(), "golden")).ok);
}

// A ledger written in text mode on a system whose line ending is CR LF reads
// back to the same records, verifies, and takes further appends.
TEST(LedgerStore, GoldenLedgerWithCrLfLineEndingsVerifies) {
  LedgerRepo repo;
  std::vector<std::string> lines = text::splitlines(read_file(data_dir() + "ledger_golden.jsonl"));
  std::string crlf;
  // splitlines took the original breaks off, so each line gets exactly one CR LF, the last
  // included.
  for (const std::string& line : lines) crlf += line + "\r\n";
  write_file(repo.ledger("crlf"), crlf);
  List records = murvel::ledger::read(repo.root(), "crlf");
  ASSERT_EQ(records.size(), lines.size());
  for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(json::compact(records[i]), lines[i]);
  // The hash is made from the parsed record, not from the bytes of the line, which is why another
  // line ending leaves the chain whole.
  EXPECT_TRUE(murvel::ledger::verify_chain(records).ok);
  Dict next = murvel::ledger::append(repo.root(), "crlf", "milestone", Value(kind_data("released")), {.agent = "me"});
  EXPECT_EQ(*next.get("seq"sv), Value(static_cast<std::int64_t>(lines.size() + 1)));
  EXPECT_TRUE(murvel::ledger::verify_chain(murvel::ledger::read(repo.root(), "crlf")).ok);
}

// The two mappings differ in key order at each level, down to p and q inside y, so ordering only
// the outermost keys would give different hashes.
TEST(LedgerStore, HashIgnoresKeyOrderAndNonAsciiRoundTrips) {
  Dict a{{"seq", 1}, {"data", Value(Dict{{"x", 1}, {"y", Value(Dict{{"p", 1}, {"q", 2}})}})}};
  Dict b{{"data", Value(Dict{{"y", Value(Dict{{"q", 2}, {"p", 1}})}, {"x", 1}})}, {"seq", 1}};
  EXPECT_EQ(murvel::ledger::detail::record_hash(a), murvel::ledger::detail::record_hash(b));
  Dict with_hash = a;
  // A hash already present, even a wrong one, does not enter the calculation. That lets
  // verify_chain work on records just as they were read.
  with_hash.set("hash"sv, Value("whatever"));
  EXPECT_EQ(murvel::ledger::detail::record_hash(with_hash), murvel::ledger::detail::record_hash(a));

  LedgerRepo repo;
  murvel::ledger::append(repo.root(), "uni", "milestone",
                         Value(Dict{{"kind", "dod-checked"}, {"note", "caf\u00e9 \U0001F600"}}), {.agent = "me"});
  std::string line = read_file(repo.ledger("uni"));
  EXPECT_NE(line.find("caf\\u00e9 \\ud83d\\ude00"), std::string::npos) << line;
  List records = murvel::ledger::read(repo.root(), "uni");
  EXPECT_EQ(records[0].get("data")->get("note")->as_str(), "caf\u00e9 \U0001F600");
  EXPECT_TRUE(murvel::ledger::verify_chain(records).ok);
}

// Each edit changes record 2 and leaves its stored hash alone, so the recomputed hash no longer
// matches. The fault is therefore reported at 2 and not at record 3, whose link to the stored hash
// still holds.
TEST(LedgerStore, EditedRecordBreaksTheChainAtThatRecord) {
  struct Case {
    const char* what;
    std::string from, to;
  } cases[] = {
      {"time stamp",
       "\"ts\":\"2026-03-01T09:00:00Z\",\"session_id\":null,\"agent\":\"tester\",\"event\":\"milestone\",\"data\":{"
       "\"kind\":\"tests-run\"",
       "\"ts\":\"2026-03-01T09:00:01Z\",\"session_id\":null,\"agent\":\"tester\",\"event\":\"milestone\",\"data\":{"
       "\"kind\":\"tests-run\""},
      {"provenance relabelled", "\"kind\":\"tests-run\"},\"provenance\":\"self\"",
       "\"kind\":\"tests-run\"},\"provenance\":\"platform\""},
      {"data", "\"kind\":\"tests-run\"", "\"kind\":\"review-clean\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LedgerRepo repo;
    repo.write_chain("x", {milestone(kind_data("spec-approved")), milestone(kind_data("tests-run")),
                           milestone(kind_data("dod-checked"))});
    std::string text = read_file(repo.ledger("x"));
    // The time stamp pattern runs on as far as the kind, so that find lands on the tests-run
    // record even when its neighbours carry the same stamp. Should the fixture's text change, the
    // assertion ends the test before replace is called with npos.
    auto pos = text.find(c.from);
    ASSERT_NE(pos, std::string::npos);
    text.replace(pos, c.from.size(), c.to);
    write_file(repo.ledger("x"), text);
    // read takes whatever parses and does not check the chain; an edited record comes back like
    // any other until verify_chain looks at it.
    murvel::ledger::ChainCheck check = murvel::ledger::verify_chain(murvel::ledger::read(repo.root(), "x"));
    EXPECT_FALSE(check.ok);
    EXPECT_EQ(check.first_bad_seq, Value(2));
  }
}

TEST(LedgerStore, LostMiddleLineIsReportedAtTheNextRecord) {
  for (bool damage : {false, true}) {
    SCOPED_TRACE(damage ? "damaged" : "removed");
    LedgerRepo repo;
    repo.write_chain("x", {milestone(kind_data("a")), milestone(kind_data("b")), milestone(kind_data("c"))});
    std::vector<std::string> lines = lines_of(repo.ledger("x"));
    write_file(repo.ledger("x"), lines[0] + "\n" + (damage ? lines[1].substr(0, 20) + "\n" : "") + lines[2] + "\n");
    List records = murvel::ledger::read(repo.root(), "x");
    EXPECT_EQ(records.size(), 2u);
    murvel::ledger::ChainCheck check = murvel::ledger::verify_chain(records);
    EXPECT_FALSE(check.ok);
    // The record after the gap stands in second place but carries seq 3, and its prev_hash names
    // the lost record. What is reported is the seq it carries, not its place in the list.
    EXPECT_EQ(check.first_bad_seq, Value(3));
  }
}

// A writer that died mid-line leaves a torn last line: readers skip it, the
// chain still verifies, and the next append starts a line of its own, links to
// the last good record and reuses the torn record's seq.
TEST(LedgerStore, TornLastLineIsSkippedAndTheNextAppendHeals) {
  // Two forms of the same damage: in the first the append has to end the torn line itself, in the
  // second the line break is already there.
  for (const char* tail : {"{\"seq\":3,\"ts\":\"2026-03", "{\"seq\":3,\"ts\":\"2026-03\n"}) {
    SCOPED_TRACE(tail);
    LedgerRepo repo;
    repo.write_chain("x", {milestone(kind_data("a")), milestone(kind_data("b"))});
    write_file(repo.ledger("x"), read_file(repo.ledger("x")) + tail);
    List before = murvel::ledger::read(repo.root(), "x");
    ASSERT_EQ(before.size(), 2u);
    EXPECT_TRUE(murvel::ledger::verify_chain(before).ok);

    Dict rec = murvel::ledger::append(repo.root(), "x", "milestone", Value(kind_data("c")), {.agent = "me"});
    // The torn bytes contain a seq of 3, but they are no record. The last good one is 2, so 3 is
    // given out again and the numbering has no gap.
    EXPECT_EQ(*rec.get("seq"sv), Value(3));
    EXPECT_EQ(*rec.get("prev_hash"sv), *before.back().get("hash"));
    List after = murvel::ledger::read(repo.root(), "x");
    ASSERT_EQ(after.size(), 3u);  // the new record was not glued to the torn bytes
    EXPECT_EQ(after[2], Value(rec));
    EXPECT_TRUE(murvel::ledger::verify_chain(after).ok);
  }
}

namespace {

// The warnings the ledger logs while `body` runs.
std::vector<std::string> ledger_warnings(const std::function<void()>& body) {
  std::vector<std::string> warnings;
  // Any Warning is collected, whichever logger name it comes with. The sink holds a reference to
  // the local `warnings`, so the old sink has to be back before this function returns.
  log::Sink old = log::set_sink([&](const std::string&, log::Level level, std::string_view msg) {
    if (level == log::Level::Warning) warnings.emplace_back(msg);
  });
  body();
  log::set_sink(old);
  return warnings;
}

}  // namespace

// A piece of a line that a write cut short left at the end is told once, by
// the append that closes it off; a whole record that only lacks its line
// break, or a torn line already closed, is no such piece.
TEST(LedgerStore, APieceOfALineLeftAtTheEndIsToldOnce) {
  struct Case {
    std::string name, tail;
    bool told;
  };
  const std::vector<Case> cases{
      {"cut short", "{\"seq\":3,\"ts\":\"2026-03", true},
      {"cut short after blanks", "\n  {\"seq\"", true},
      {"closed already", "{\"seq\":3,\"ts\":\"2026-03\n", false},
      {"only blanks", "  ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LedgerRepo repo;
    repo.write_chain("x", {milestone(kind_data("a"))});
    write_file(repo.ledger("x"), read_file(repo.ledger("x")) + c.tail);
    // The first append finds the tail and may warn about it. The second one, below, follows a line
    // that the first has finished and so has nothing to tell in any of the cases.
    std::vector<std::string> first = ledger_warnings(
        [&] { murvel::ledger::append(repo.root(), "x", "milestone", Value(kind_data("b")), {.agent = "me"}); });
    ASSERT_EQ(first.size(), c.told ? 1u : 0u);
    if (c.told) {
      EXPECT_NE(first[0].find("ended in an unfinished line"), std::string::npos) << first[0];
    }
    EXPECT_TRUE(ledger_warnings([&] {
                  murvel::ledger::append(repo.root(), "x", "milestone", Value(kind_data("c")), {.agent = "me"});
                }).empty());
    // Records a, b and c. The tail counts as no record in any case, and it does not swallow the
    // record appended after it.
    EXPECT_EQ(murvel::ledger::read(repo.root(), "x").size(), 3u);
  }
  // A last record whole but for its line break.
  LedgerRepo repo;
  repo.write_chain("x", {milestone(kind_data("a"))});
  std::string text = read_file(repo.ledger("x"));
  // Takes off only the final line break. The last record still parses, so the append has to add
  // the break without reporting an unfinished line.
  write_file(repo.ledger("x"), text.substr(0, text.size() - 1));
  EXPECT_TRUE(ledger_warnings([&] {
                murvel::ledger::append(repo.root(), "x", "milestone", Value(kind_data("b")), {.agent = "me"});
              }).empty());
  // Two records show that the new one began on a line of its own; glued to the first, neither
  // would have parsed.
  EXPECT_EQ(murvel::ledger::read(repo.root(), "x").size(), 2u);
}

TEST(LedgerStore, OddTailsAndSkippedLines) {
  LedgerRepo repo;
  // A tail whose seq is no integer: the next seq is the record count plus one.
  // A tail without hash: the next prev_hash is "genesis".
  write_file(repo.ledger("odd"), "\n   \n{\"seq\":\"x\",\"hash\":\"h1\"}\n[1,2]\n\"text\"\nnot json\n{\"seq\":5}\n");
  List records = murvel::ledger::read(repo.root(), "odd");
  // Only the two JSON objects count. The blank lines, the list, the bare string and the text that
  // is no JSON are passed over without an error.
  ASSERT_EQ(records.size(), 2u);
  Dict rec = murvel::ledger::append(repo.root(), "odd", "tool_event", Value(Dict{}), {.agent = "me"});
  // The tail's own seq is used when it is an integer: 5 gives 6, although only two records can be
  // read.
  EXPECT_EQ(*rec.get("seq"sv), Value(6));
  EXPECT_EQ(*rec.get("prev_hash"sv), Value("genesis"));

  write_file(repo.ledger("odd2"), "{\"seq\":\"x\",\"hash\":\"h1\"}\n");
  rec = murvel::ledger::append(repo.root(), "odd2", "tool_event", Value(Dict{}), {.agent = "me"});
  // Here the seq is the text "x", so the count decides: one record plus one gives 2. The hash is
  // taken separately, so the link to "h1" is kept.
  EXPECT_EQ(*rec.get("seq"sv), Value(2));
  EXPECT_EQ(*rec.get("prev_hash"sv), Value("h1"));

  // A ledger that was never written reads as empty, so callers need not test for the file first.
  EXPECT_TRUE(murvel::ledger::read(repo.root(), "missing").empty());
}

// Damaged ledgers: readers skip what they cannot use and never block; the
// damage of one ledger never disables the views of the others.
TEST(LedgerStore, DamagedLedgers) {
  LedgerRepo repo;
  repo.write_chain("good", {milestone(kind_data("spec-approved"))});
  List good = murvel::ledger::read(repo.root(), "good");
  std::string good_line = json::compact(good[0]);
  stdfs::create_directories(paths::ledger_dir(repo.root()));
  // Opening a FIFO for reading normally waits for a writer. A reader that opened this path without
  // a check would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(repo.ledger("fifo").c_str(), 0644), 0);
  // The second line would be a record but for the two bytes that are not UTF-8, and the third is
  // half of a two-byte character. Both are left out, which leaves one record, so the next seq is
  // 2.
  write_file(repo.ledger("bad-utf8"), good_line + "\n{\"seq\":2,\"note\":\"\xff\xfe\"}\n\xc3\n");
  // The last record lies more than the first read window before the end.
  write_file(repo.ledger("far-tail"), good_line + "\n" + std::string(300000, 'x') + "\n");
  struct Case {
    const char* slug;
    std::size_t records;  // what read gives
    bool append_ok;       // whether append writes
    std::int64_t next_seq;
  };
  const Case cases[] = {
      {"fifo", 0, false, 0},     // a FIFO is no ledger: read sees none, append refuses to write into it
      {"bad-utf8", 1, true, 2},  // lines that are not UTF-8 are skipped like unparseable ones
      {"far-tail", 1, true, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(murvel::ledger::read(repo.root(), c.slug).size(), c.records) << c.slug;
    EXPECT_FALSE(murvel::ledger::is_sealed(repo.root(), c.slug)) << c.slug;
    if (!c.append_ok) {
      // The append has to fail with an error here instead of waiting for somebody to read from the
      // FIFO.
      EXPECT_THROW(murvel::ledger::append(repo.root(), c.slug, "tool_event", Value(Dict{}), {.agent = "me"}),
                   std::system_error);
      continue;
    }
    Dict rec = murvel::ledger::append(repo.root(), c.slug, "tool_event", Value(Dict{}), {.agent = "me"});
    // For far-tail the append must search back past 300000 bytes of junk to find record 1. Giving
    // up early would start a second chain at seq 1 with "genesis".
    EXPECT_EQ(*rec.get("seq"sv), Value(c.next_seq)) << c.slug;
    EXPECT_EQ(*rec.get("prev_hash"sv), *good[0].get("hash")) << c.slug;
    List after = murvel::ledger::read(repo.root(), c.slug);
    EXPECT_TRUE(murvel::ledger::verify_chain(after).ok) << c.slug;
  }
  // A FIFO named like a ledger is listed like an empty ledger: nothing seals it.
  EXPECT_EQ(murvel::ledger::in_flight_slugs(repo.root()),
            (std::vector<std::string>{"bad-utf8", "far-tail", "fifo", "good"}));
}

TEST(LedgerStore, VerifyReportsTheFirstBadSeq) {
  LedgerRepo repo;
  repo.write_chain("x", {milestone(kind_data("a")), milestone(kind_data("b"))});
  List good = murvel::ledger::read(repo.root(), "x");

  // These cases alter copies of a good list in memory. The seq a broken record carries is reported
  // if it is an integer; otherwise its place in the list, counted from 1, is given.
  List missing_seq = good;
  missing_seq[1].as_dict().erase("seq"sv);
  // With no seq to report, the second record is named by its place, 2.
  EXPECT_EQ(murvel::ledger::verify_chain(missing_seq).first_bad_seq, Value(2));

  List wrong_seq = good;
  wrong_seq[1].as_dict().set("seq"sv, Value(7));
  // An integer seq is reported as it stands, so the answer is 7, although the record is the second
  // one.
  EXPECT_EQ(murvel::ledger::verify_chain(wrong_seq).first_bad_seq, Value(7));

  List text_seq = good;
  text_seq[0].as_dict().set("seq"sv, Value("1"));
  // The text "1" does not pass for the number 1: the record is bad, and its place is reported as
  // an integer.
  EXPECT_EQ(murvel::ledger::verify_chain(text_seq).first_bad_seq, Value(1));

  EXPECT_TRUE(murvel::ledger::verify_chain({}).ok);
  // read hands on mappings only, so an element of another type means that the caller built the
  // list some other way. That raises an error instead of being reported as a broken chain.
  EXPECT_THROW(murvel::ledger::verify_chain(List{Value(1)}), murvel::cli::DamagedData);

  // A record written before provenance existed verifies when its hash was made without it.
  repo.write_chain("old", {milestone(kind_data("a"), std::nullopt)});
  List old = murvel::ledger::read(repo.root(), "old");
  // The key has to be absent, not null: a null provenance would enter the hashed text and give
  // another hash.
  EXPECT_FALSE(old[0].as_dict().contains("provenance"sv));
  EXPECT_TRUE(murvel::ledger::verify_chain(old).ok);
}

TEST(LedgerStore, AppendRejectsBadSlugsAndProvenanceWithoutWriting) {
  LedgerRepo repo;
  // A slug starts with a lower-case letter or a digit and goes on with those, "-" or "_". The slug
  // becomes a file name, so a slash, a dot or a line break in it must be refused before any path
  // is made.
  for (std::string slug : {"Fix", "-x", "_x", "", "a/b", "../x", "a\n", "a b", "fix.x"}) {
    SCOPED_TRACE(slug);
    try {
      murvel::ledger::append(repo.root(), slug, "milestone", Value(Dict{}), {.agent = "me"});
      ADD_FAILURE() << "accepted";
    } catch (const murvel::ledger::LedgerValidationError& e) {
      EXPECT_EQ(std::string(e.what()), "invalid slug: " + text::quoted(slug));
    }
    EXPECT_THROW(murvel::ledger::read(repo.root(), slug), murvel::ledger::LedgerValidationError);
  }
  // Not even the folder was created: the slug is checked before the append prepares the place it
  // writes to.
  EXPECT_FALSE(stdfs::exists(paths::ledger_dir(repo.root())));

  try {
    murvel::ledger::append(repo.root(), "ok", "milestone", Value(Dict{}), {.agent = "me", .provenance = "human"});
    ADD_FAILURE();
  } catch (const murvel::ledger::LedgerValidationError& e) {
    EXPECT_STREQ(e.what(), "unknown provenance 'human' (valid: harness, platform, self)");
  }
  EXPECT_FALSE(stdfs::exists(repo.ledger("ok")));

  for (std::string slug : {"a", "7", "0-_a9", "adhoc-20260301-1"})
    EXPECT_NO_THROW(murvel::ledger::append(repo.root(), slug, "milestone", Value(Dict{}), {.agent = "me"})) << slug;

  // Data that cannot be serialised fails before the file is touched.
  EXPECT_THROW(
      murvel::ledger::append(repo.root(), "bytes", "milestone", Value(Dict{{"b", Value(Bytes{"x"})}}), {.agent = "me"}),
      json::TypeError);
  // The data is turned into JSON before the file is opened for writing, so a failure leaves
  // neither an empty ledger nor half a line behind.
  EXPECT_FALSE(stdfs::exists(repo.ledger("bytes")));
}

// append writes the key even when it knows no agent, with null as its value, so the dereference
// holds for any record it returns.
Value agent_of(const Dict& entry) { return *entry.get("agent"sv); }

TEST(LedgerStore, AgentIsDetectedOnlyWhenNoneIsGiven) {
  LedgerRepo repo;
  {
    ScopedAdapters adapters({std::make_shared<FakeAdapter>("codex-cli", std::vector<std::string>{}, true)});
    // An empty agent text counts as none given. Both ways of leaving it out fall back to the
    // adapter, while "mine" below keeps the adapter's name out.
    EXPECT_EQ(agent_of(murvel::ledger::append(repo.root(), "x", "e", Value(Dict{}), {.agent = ""})),
              Value("codex-cli"));
    EXPECT_EQ(agent_of(murvel::ledger::append(repo.root(), "x", "e", Value(Dict{}))), Value("codex-cli"));
    EXPECT_EQ(agent_of(murvel::ledger::append(repo.root(), "x", "e", Value(Dict{}), {.agent = "mine"})), Value("mine"));
  }
  {
    // With this fake's last flag set, the record gets a null agent instead of "boom", and the
    // append itself still succeeds.
    ScopedAdapters adapters({std::make_shared<FakeAdapter>("boom", std::vector<std::string>{}, true, true)});
    EXPECT_TRUE(agent_of(murvel::ledger::append(repo.root(), "x", "e", Value(Dict{}))).is_none());
  }
  EXPECT_TRUE(agent_of(murvel::ledger::append(repo.root(), "x", "e", Value(Dict{}))).is_none());
}

// An append without the lock could break the chain: a lock held past its
// bound means no record, and an error that says so.
TEST(LedgerStore, AppendWritesNothingWhenTheLockStaysBusy) {
  LedgerRepo repo;
  murvel::ledger::append(repo.root(), "busy", "milestone", Value(kind_data("spec-approved")), {.agent = "me"});
  const std::string before = read_file(repo.ledger("busy"));
  // The lock also shuts out a second taker in the same process, so the append below competes with
  // this holder as a separate program would. A caller that already has the lock must say so with
  // lock_held.
  file_lock::Locked holder(repo.ledger("busy"));
  ASSERT_TRUE(holder.acquired());
  try {
    murvel::ledger::append(repo.root(), "busy", "milestone", Value(kind_data("a")), {.agent = "me"});
    ADD_FAILURE() << "appended without the lock";
  } catch (const murvel::ledger::LedgerBusy& error) {
    EXPECT_NE(std::string(error.what()).find("nothing was recorded"), std::string::npos) << error.what();
    EXPECT_EQ(error.exit_code, 1);
  }
  // Comparing the whole file shows that no part of a line was written before the lock was given up
  // on.
  EXPECT_EQ(read_file(repo.ledger("busy")), before);
}

namespace {

// What the under-lock step saw, and whether it moved the ledger aside.
struct UnderLockSeen {
  int calls = 0;
  bool lock_free = true;  // the ledger's lock could be had by another taker
  bool move_aside = false;
};
// The step is passed as a plain function and cannot carry state of its own, so what it sees goes
// into this global. A test that uses it must reset it first.
UnderLockSeen under_lock_seen;

void under_lock_test_step(const stdfs::path& repo_root, std::string_view slug) {
  ++under_lock_seen.calls;
  const stdfs::path ledger = paths::ledger_jsonl(repo_root, slug);
  // The append that runs this step keeps the lock until the step returns, so waiting for it here
  // could not succeed; hence the bound of 0.
  file_lock::Locked other(ledger, 0);
  under_lock_seen.lock_free = other.acquired();
  // After the rename nothing stands at the ledger's path, so the append that called this step has
  // to start a new chain there.
  if (under_lock_seen.move_aside) stdfs::rename(ledger, stdfs::path(ledger.string() + ".aside"));
}

}  // namespace

// The step the program hands the append runs once the append holds the lock
// it took, before the tail is read: a ledger it moves away is started anew.
// A caller that holds the lock itself runs none, and without a step set the
// append does nothing there.
TEST(LedgerStore, TheUnderLockStepRunsUnderTheLockBeforeTheTailIsRead) {
  LedgerRepo repo;
  under_lock_seen = {};
  murvel::ledger::append(repo.root(), "x", "milestone", Value(kind_data("a")), {.agent = "me"});
  EXPECT_EQ(under_lock_seen.calls, 0);
  {
    ScopedUnderLockStep step(&under_lock_test_step);
    murvel::ledger::append(repo.root(), "x", "milestone", Value(kind_data("b")), {.agent = "me"});
    EXPECT_EQ(under_lock_seen.calls, 1);
    // False means that the append already held the lock when it ran the step; the step's own
    // attempt to take it failed.
    EXPECT_FALSE(under_lock_seen.lock_free);
    {
      file_lock::Locked held(repo.ledger("x"));
      ASSERT_TRUE(held.acquired());
      // Without lock_held this append would wait for the lock that `held` keeps and end in
      // LedgerBusy. The count stays at 1, because the step is left to whoever took the lock.
      murvel::ledger::append(repo.root(), "x", "milestone", Value(kind_data("c")), {.agent = "me", .lock_held = true});
    }
    EXPECT_EQ(under_lock_seen.calls, 1);
    under_lock_seen.move_aside = true;
    Dict fresh = murvel::ledger::append(repo.root(), "x", "milestone", Value(kind_data("d")), {.agent = "me"});
    EXPECT_EQ(under_lock_seen.calls, 2);
    // Three records were written before, yet the seq is 1. Had the tail been read before the step
    // ran, this record would have got seq 4 and a link into the file that was moved away.
    EXPECT_EQ(*fresh.get("seq"sv), Value(1));
    EXPECT_EQ(*fresh.get("prev_hash"sv), Value("genesis"));
  }
  // The file set aside holds a, b and c, which shows that d went to the new ledger and not to the
  // old one under its new name.
  EXPECT_EQ(lines_of(stdfs::path(repo.ledger("x").string() + ".aside")).size(), 3u);
  // The scope has ended and withdrawn the step, so this append follows d without calling it; the
  // new ledger then holds d and e.
  murvel::ledger::append(repo.root(), "x", "milestone", Value(kind_data("e")), {.agent = "me"});
  EXPECT_EQ(under_lock_seen.calls, 2);
  EXPECT_EQ(murvel::ledger::read(repo.root(), "x").size(), 2u);
}

// Several processes appending to one ledger at once: the lock serialises the
// read-tail-then-append, so every record is present and the chain verifies.
TEST(LedgerStore, ConcurrentProcessesKeepTheChain) {
  LedgerRepo repo;
  constexpr int kWriters = 8, kEach = 200;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = murvel::testing::fork_alone();
    ASSERT_GE(pid, 0);
    // An exception must not leave this branch, or the child would go on running the parent's test
    // code. It is turned into exit status 1, which the parent checks.
    if (pid == 0) {
      int status = 0;
      try {
        for (int n = 0; n < kEach; ++n) {
          // Milestones among them, so the summary's pointers move under contention.
          Dict data{{"writer", w}, {"n", n}};
          // One append in ten is a milestone: 20 for each writer, 160 in all. n is even at those
          // steps, so (w + n) % 2 depends on w alone: even writers report exit 0 and odd ones exit
          // 1, which gives 80 credited and 80 uncredited runs.
          if (n % 10 == 0)
            data = Dict{{"kind", "tests-run"}, {"evidence", Dict{{"exit", (w + n) % 2}}}, {"writer", w}, {"n", n}};
          murvel::ledger::append(repo.root(), "shared", n % 10 == 0 ? "milestone" : "tool_event",
                                 Value(std::move(data)), {.agent = "writer-" + std::to_string(w)});
        }
      } catch (...) {
        status = 1;
      }
      // Ends the child at once, without running exit handlers or static destructors it inherited
      // from the test program.
      _exit(status);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  List records = murvel::ledger::read(repo.root(), "shared");
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kWriters * kEach));
  murvel::ledger::ChainCheck check = murvel::ledger::verify_chain(records);
  EXPECT_TRUE(check.ok) << check.first_bad_seq.to_text();
  // 1600 records with 1600 different (writer, n) pairs mean that no append was lost and none was
  // written twice. The size check alone would miss one loss made up for by one double.
  std::set<std::pair<std::int64_t, std::int64_t>> seen;
  for (const Value& r : records)
    seen.emplace(r.get("data")->get("writer")->as_i64(), r.get("data")->get("n")->as_i64());
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kWriters * kEach));
  const murvel::ledger::CreditView view = murvel::ledger::credit_view(repo.root(), "shared");
  EXPECT_TRUE(view.from_summary);  // every append kept the summary current
  expect_summary_of(view, records);
}

// ---- milestone marking -------------------------------------------------------------

TEST(LedgerMark, RejectsUnknownKindsFirst) {
  LedgerRepo repo;
  try {
    // The ref and the round are wrong as well, but the error must name the kind: it is checked
    // before the others are looked at.
    murvel::ledger::mark_milestone(repo.root(), "x", "shipped", {.ref = "/etc/passwd", .round = 0});
    ADD_FAILURE();
  } catch (const murvel::ledger::LedgerValidationError& e) {
    EXPECT_STREQ(e.what(),
                 "unknown milestone kind 'shipped' (valid: bypassed-control, dod-checked, gate-yield, human-approved, "
                 "released, review-clean, review-round, rules-evaluated, scope-changed, sealed, spec-approved, "
                 "tests-run, wave-verified)");
  }
  EXPECT_FALSE(stdfs::exists(repo.ledger("x")));
}

TEST(LedgerMark, RefIsResolvedInsideTheRepositoryAndHashed) {
  LedgerRepo repo;
  // The mix of CR LF and LF shows up in the hash if the file is read in a way that converts line
  // endings.
  std::string bytes = "line one\r\nline two\n";
  write_file(repo.root() / "docs/spec.md", bytes);
  Dict rec = murvel::ledger::mark_milestone(repo.root(), "x", "spec-approved", {.ref = "docs/spec.md"});
  const Dict& data = rec.get("data"sv)->as_dict();
  std::vector<std::string> keys;
  for (const auto& [k, v] : data) keys.push_back(k.as_str());
  // Round and evidence were not given, so their keys are left out altogether instead of being
  // stored as null.
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "ref", "ref_hash"}));
  EXPECT_EQ(*data.get("ref"sv), Value("docs/spec.md"));
  EXPECT_EQ(*data.get("ref_hash"sv), Value(sha256::hex(bytes)));  // raw bytes, CRLF kept
  EXPECT_EQ(*rec.get("event"sv), Value("milestone"));
  EXPECT_EQ(*rec.get("provenance"sv), Value("self"));

  try {
    murvel::ledger::mark_milestone(repo.root(), "x", "spec-approved", {.ref = "docs/none.md"});
    ADD_FAILURE();
  } catch (const murvel::ledger::LedgerValidationError& e) {
    // A path inside the repository with nothing at it has a message of its own; the refs in the
    // list below are refused as invalid instead.
    EXPECT_STREQ(e.what(), "ref does not exist: docs/none.md");
  }

  TempDir outside;
  write_file(outside / "secret.txt", "secret");
  // The link lies inside the repository but its target does not, so the check has to be made on
  // the resolved path; the text "link.txt" looks harmless.
  stdfs::create_symlink(outside / "secret.txt", repo.root() / "link.txt");
  stdfs::create_directories(repo.root() / "dir");
  ASSERT_EQ(::mkfifo((repo.root() / "fifo").c_str(), 0600), 0);
  // Covers an absolute path, climbing out directly and by way of a subfolder, a link that leads
  // outside, two things that are no regular files, and an empty text.
  for (std::string ref : {"/etc/passwd", "../x", "docs/../../x", "link.txt", "dir", "fifo", ""}) {
    SCOPED_TRACE(ref);
    try {
      murvel::ledger::mark_milestone(repo.root(), "x", "spec-approved", {.ref = ref});
      ADD_FAILURE();
    } catch (const murvel::ledger::LedgerValidationError& e) {
      EXPECT_TRUE(text::starts_with(e.what(), "invalid ref: ")) << e.what();
    }
  }
  // Only the very first mark was written; each refusal came before the append.
  EXPECT_EQ(murvel::ledger::read(repo.root(), "x").size(), 1u);

  // The ref is resolved and hashed before append rejects the provenance.
  try {
    murvel::ledger::mark_milestone(repo.root(), "x", "spec-approved", {.ref = "docs/spec.md", .provenance = "bogus"});
    ADD_FAILURE();
  } catch (const murvel::ledger::LedgerValidationError& e) {
    EXPECT_TRUE(text::starts_with(e.what(), "unknown provenance 'bogus'")) << e.what();
  }
}

TEST(LedgerMark, ReviewRoundsMustGrow) {
  LedgerRepo repo;
  // Turns the outcome into text, "ok" or the error's message, so that a whole sequence of marks
  // reads as a list of expectations. The calls build on one another and cannot be reordered.
  auto mark = [&](const char* kind, std::optional<std::int64_t> round) {
    try {
      murvel::ledger::mark_milestone(repo.root(), "r", kind, {.round = round});
      return std::string("ok");
    } catch (const murvel::ledger::LedgerValidationError& e) {
      return std::string(e.what());
    }
  };
  // With no round stored the last one counts as 0, so the first round has to be at least 1.
  EXPECT_EQ(mark("review-round", 0), "review round must be monotonic: got 0, last was 0");
  EXPECT_EQ(mark("review-round", -1), "review round must be monotonic: got -1, last was 0");
  EXPECT_EQ(mark("review-round", 1), "ok");
  EXPECT_EQ(mark("review-round", 1), "review round must be monotonic: got 1, last was 1");
  // Rounds may skip numbers; they only have to grow. After 4, round 2 is refused even though it
  // was never used.
  EXPECT_EQ(mark("review-round", 4), "ok");
  EXPECT_EQ(mark("review-round", 2), "review round must be monotonic: got 2, last was 4");
  EXPECT_EQ(mark("review-round", std::nullopt), "ok");  // no round: no check, none stored
  EXPECT_EQ(mark("review-clean", 1), "ok");             // other kinds: stored unchecked
  List records = murvel::ledger::read(repo.root(), "r");
  // The four accepted marks are round 1, round 4, the one without a round and the review-clean, so
  // index 2 is the mark without a number and index 3 the clean one.
  EXPECT_FALSE(records[2].get("data")->as_dict().contains("round"sv));
  EXPECT_EQ(*records[3].get("data")->get("round"), Value(1));

  // Rounds that are not integers do not count.
  repo.write_chain("t", {milestone(Dict{{"kind", "review-round"}, {"round", "9"}}),
                         milestone(Dict{{"kind", "review-round"}, {"round", 2.5}})});
  // Neither the text "9" nor 2.5 counts as a round, so the last round is still 0 and 1 is
  // accepted.
  EXPECT_NO_THROW(murvel::ledger::mark_milestone(repo.root(), "t", "review-round", {.round = 1}));
}

TEST(LedgerMark, EvidenceIsStoredOnlyWhenNonEmpty) {
  LedgerRepo repo;
  // An empty mapping says nothing about the milestone, so the key is dropped and not stored with
  // an empty value.
  Dict a = murvel::ledger::mark_milestone(repo.root(), "e", "dod-checked", {.evidence = Value(Dict{})});
  EXPECT_FALSE(a.get("data"sv)->as_dict().contains("evidence"sv));
  Dict ev{{"cmd", "make test"}, {"exit", 0}};
  Dict b = murvel::ledger::mark_milestone(
      repo.root(), "e", "tests-run",
      {.evidence = Value(ev), .agent = "claude-code", .session_id = "s", .provenance = "harness"});
  EXPECT_EQ(*b.get("data"sv)->get("evidence"), Value(ev));
  EXPECT_EQ(*b.get("provenance"sv), Value("harness"));
  EXPECT_EQ(*b.get("session_id"sv), Value("s"));
}

// ---- crediting -----------------------------------------------------------------------

TEST(LedgerCrediting, RowsAreBuiltFromMilestoneRecordsOnly) {
  // The data brings a ts of its own and evidence that is no mapping, to show which side wins when
  // the row is built.
  Dict data_with_ts{{"kind", "tests-run"}, {"ts", "mine"}, {"evidence", "text"}};
  List records = {
      Value(Dict{{"seq", 1}, {"event", "tool_event"}, {"data", Value(Dict{{"kind", "gate-yield"}})}}),
      Value(Dict{
          {"seq", 2}, {"ts", "T2"}, {"event", "milestone"}, {"data", Value(data_with_ts)}, {"provenance", "harness"}}),
      Value(Dict{{"seq", 3}, {"event", "milestone"}}),
      Value(Dict{{"seq", 4}, {"event", "milestone"}, {"data", Value(Dict{{"kind", 5}})}}),
      Value(Dict{{"seq", 5}, {"event", "milestone"}, {"data", Value(List{})}}),
      Value(
          Dict{{"seq", 6}, {"event", "milestone"}, {"data", Value(Dict{{"kind", Value()}})}, {"provenance", Value()}}),
  };
  List rows = murvel::ledger::milestones(records);
  // Seq 2, 3 and 6 become rows. Seq 1 is no milestone, the kind of seq 4 is a number and the data
  // of seq 5 is a list. Data that is absent (seq 3) or a null kind (seq 6) does not rule a record
  // out.
  ASSERT_EQ(rows.size(), 3u);

  std::vector<std::string> keys;
  for (const auto& [k, v] : rows[0].as_dict()) keys.push_back(k.as_str());
  // The data's keys come first in their own order; evidence keeps its place and changes only its
  // value. The record's remaining fields follow at the end.
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "ts", "evidence", "seq", "session_id", "provenance"}));
  EXPECT_EQ(*rows[0].get("ts"), Value("T2"));          // the record's ts, at data's position
  EXPECT_EQ(*rows[0].get("evidence"), Value(Dict{}));  // text evidence reads as an empty mapping
  EXPECT_EQ(*rows[0].get("provenance"), Value("harness"));

  // A record without data gives a row that has no kind key at all. An absent provenance reads as
  // "self", while an absent ts becomes null.
  EXPECT_EQ(
      rows[1],
      row({{"evidence", Value(Dict{})}, {"ts", Value()}, {"seq", 3}, {"session_id", Value()}, {"provenance", "self"}}));
  EXPECT_FALSE(murvel::ledger::is_credited(rows[1]));
  EXPECT_EQ(murvel::ledger::why_uncredited(rows[1]), "it did not meet the evidence bar");

  EXPECT_TRUE(rows[2].get("provenance")->is_none());  // stored null stays null
  EXPECT_TRUE(murvel::ledger::milestones({}).empty());
}

TEST(LedgerCrediting, EvidenceBarTable) {
  const std::string auto_marked =
      "it was auto-marked by a hook that guessed from the command text, which murvel no longer treats as evidence";
  // with_exit = false leaves the key out, which is a different case from an exit that is present
  // and null. Without other arguments the provenance is "self", so the exit alone decides.
  auto tests_run = [](Value exit, Value provenance = Value("self"), bool with_exit = true) {
    Dict ev;
    if (with_exit) ev.set("exit"sv, std::move(exit));
    return row({{"kind", "tests-run"}, {"evidence", Value(ev)}, {"provenance", std::move(provenance)}});
  };
  // An exit counts as failing when it reads as a whole number other than 0. Fractions are cut off:
  // 0.5 and -0.9 give 0 and pass, -1.5 gives -1 and fails. Text must be an integer, with blanks
  // and underscores allowed and at most 32 digits, so "1.0" and 33 ones are no failing exit.
  struct Case {
    const char* what;
    Value row;
    std::string reason;  // empty: credited
  } cases[] = {
      {"no exit", tests_run(Value(), Value("self"), false), ""},
      {"evidence as text", row({{"kind", "tests-run"}, {"evidence", "ran"}}), ""},
      {"exit null", tests_run(Value()), ""},
      {"exit 0", tests_run(Value(0)), ""},
      {"text 0", tests_run(Value("0")), ""},
      {"text -0", tests_run(Value("-0")), ""},
      {"text 1.0", tests_run(Value("1.0")), ""},
      {"text failed", tests_run(Value("failed")), ""},
      {"float 0.5", tests_run(Value(0.5)), ""},
      {"float -0.9", tests_run(Value(-0.9)), ""},
      {"nan", tests_run(Value(std::nan(""))), ""},
      {"false", tests_run(Value(false)), ""},
      {"list", tests_run(Value(List{Value(1)})), ""},
      {"33 digits", tests_run(Value(std::string(33, '1'))), ""},
      {"exit 1", tests_run(Value(1)), "it reported a failing exit (1)"},
      {"big exit", tests_run(Value::integer_from_decimal("99999999999999999999")),
       "it reported a failing exit (99999999999999999999)"},
      {"text -1", tests_run(Value("-1")), "it reported a failing exit (-1)"},
      {"text 1 with blanks", tests_run(Value(" 1 ")), "it reported a failing exit ( 1 )"},
      {"text with underscores", tests_run(Value("1_0")), "it reported a failing exit (1_0)"},
      {"32 nines", tests_run(Value(std::string(32, '9'))), "it reported a failing exit (" + std::string(32, '9') + ")"},
      {"float 1.0", tests_run(Value(1.0)), "it reported a failing exit (1.0)"},
      {"float -1.5", tests_run(Value(-1.5)), "it reported a failing exit (-1.5)"},
      {"true", tests_run(Value(true)), "it reported a failing exit (True)"},
      {"harness exit 0", tests_run(Value(0), Value("harness")), auto_marked},
      {"null provenance exit 1", tests_run(Value(1), Value()), "it reported a failing exit (1)"},
      {"platform exit 0", tests_run(Value(0), Value("platform")), ""},
      {"spec by harness", row({{"kind", "spec-approved"}, {"provenance", "harness"}}), ""},
      {"hand-made kind", row({{"kind", "shipped"}}), ""},
      {"empty kind", row({{"kind", ""}}), "it did not meet the evidence bar"},
      {"exit outside evidence", row({{"kind", "tests-run"}, {"exit", 1}, {"evidence", Value(Dict{})}}), ""},
      {"not a mapping", Value("tests-run"), "it did not meet the evidence bar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The reason doubles as the expected verdict: an empty one means that the row must be
    // credited.
    EXPECT_EQ(murvel::ledger::is_credited(c.row), c.reason.empty());
    // why_uncredited is asked about mappings only; the last case is a bare text, which is_credited
    // has to turn down by itself.
    if (c.row.is_dict()) {
      EXPECT_EQ(murvel::ledger::why_uncredited(c.row), c.reason);
    }
  }
}

TEST(LedgerCrediting, UncreditedAndCreditedKinds) {
  List ms = {row({{"kind", "tests-run"}, {"provenance", "harness"}}), row({{"kind", "shipped"}}),
             row({{"kind", "tests-run"}, {"evidence", Value(Dict{{"exit", 2}})}}), row({{"kind", Value()}}),
             row({{"kind", "dod-checked"}})};
  // The two are the row a harness marked and the one with exit 2; they are uncredited for
  // different reasons, and both are returned.
  EXPECT_EQ(murvel::ledger::uncredited(ms, "tests-run").size(), 2u);
  EXPECT_TRUE(murvel::ledger::uncredited(ms, "review-clean").empty());
  // The null kind gives no entry, and tests-run is absent because neither of its rows is credited.
  // The unknown kind "shipped" does count here, unlike in the credit view.
  EXPECT_EQ(murvel::ledger::credited_kinds(ms), (std::set<std::string>{"dod-checked", "shipped"}));
  EXPECT_TRUE(murvel::ledger::credited_kinds({}).empty());
}

// ---- sealing, changes in flight, the process section -------------------------------------

TEST(LedgerViews, SealingAndChangesInFlight) {
  LedgerRepo repo;
  EXPECT_TRUE(murvel::ledger::in_flight_slugs(repo.root()).empty());
  EXPECT_FALSE(murvel::ledger::is_sealed(repo.root(), "nothing"));

  stdfs::path changes = paths::changes_dir(repo.root());
  // ".hidden", "Upper", "-lead" and "_lead" are no valid slugs and must not be listed. "both" also
  // has a ledger, which must not make it appear twice.
  for (const char* d : {"beta", ".hidden", "Upper", "-lead", "_lead", "both", "sealed-dir"})
    stdfs::create_directories(changes / d);
  write_file(changes / "plain-file", "x");
  repo.write_chain("both", {milestone(kind_data("spec-approved"))});
  repo.write_chain("alpha", {milestone(kind_data("tests-run"))});
  // The seal comes first and another milestone after it: one sealed record anywhere in the ledger
  // is enough, so a reader may not look only at the last one.
  repo.write_chain("sealed-dir", {milestone(kind_data("sealed")), milestone(kind_data("released"))});
  // An empty ledger file is a change in flight, as nothing in it seals the change.
  repo.write_chain("z_9", {});
  // These three must be left out: a name that is no slug, a lock file beside a ledger, and a file
  // with another extension.
  write_file(paths::ledger_dir(repo.root()) / "Bad.jsonl", "");
  write_file(paths::ledger_dir(repo.root()) / "alpha.jsonl.lock", "");
  write_file(paths::ledger_dir(repo.root()) / "notes.txt", "");

  EXPECT_TRUE(murvel::ledger::is_sealed(repo.root(), "sealed-dir"));
  EXPECT_FALSE(murvel::ledger::is_sealed(repo.root(), "both"));
  // The changes folders and the ledgers are merged, sorted and freed of doubles; sealed-dir drops
  // out because of its ledger, although its folder exists.
  EXPECT_EQ(murvel::ledger::in_flight_slugs(repo.root()), (std::vector<std::string>{"alpha", "beta", "both", "z_9"}));

  // The kind written with escapes still seals (the quick scan must not miss it).
  write_file(repo.ledger("escaped"), "{\"seq\":1,\"event\":\"milestone\",\"data\":{\"kind\":\"s\\u0065aled\"}}\n");
  EXPECT_TRUE(murvel::ledger::is_sealed(repo.root(), "escaped"));
  // Taken only now, so that it sees the escaped ledger as well. That one is sealed, so the list of
  // changes in flight stays as it was.
  murvel::ledger::LedgerSnapshot snapshot(repo.root());
  EXPECT_TRUE(snapshot.is_sealed("escaped"));
  EXPECT_EQ(snapshot.in_flight_slugs(), (std::vector<std::string>{"alpha", "beta", "both", "z_9"}));
}

// Deriving the process section also answers whether the change is sealed,
// but only while the ledger stands as that pass read it: any write after it
// is seen by the next question.
TEST(LedgerViews, SealedAfterTheProcessSectionFollowsTheLedger) {
  struct Case {
    std::string name;
    std::function<void(const LedgerRepo&)> after;  // what happens between the section and the question
    bool sealed;
  };
  const std::vector<Case> cases = {
      {"nothing", [](const LedgerRepo&) {}, false},
      {"sealed by an append",
       [](const LedgerRepo& r) { murvel::ledger::mark_milestone(r.root(), "x", "sealed", {.agent = "me"}); }, true},
      {"rewritten at the same size with a sealed kind",
       [](const LedgerRepo& r) {
         std::string text = read_file(r.ledger("x"));
         const std::size_t at = text.find("\"dod-checked\"");
         // The old text is 13 bytes long; "sealed" in its quotes is 8, and five blanks fill the
         // rest, which JSON allows between tokens. The size stays the same, so a check of the size
         // alone would miss the edit.
         text.replace(at, 13, "\"sealed\"     ");
         write_file(r.ledger("x"), text);
       },
       true},
      {"replaced by another file",
       [](const LedgerRepo& r) {
         const std::string text = read_file(r.ledger("x"));
         // The same bytes come back as a newly made file, and the seal is appended to that one. An
         // answer kept for the removed file must not be given for it.
         stdfs::remove(r.ledger("x"));
         write_file(r.ledger("x"), text);
         murvel::ledger::mark_milestone(r.root(), "x", "sealed", {.agent = "me"});
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LedgerRepo repo;
    murvel::ledger::mark_milestone(repo.root(), "x", "dod-checked", {.agent = "me"});
    // This read leaves behind the answer that the next is_sealed may reuse, so it has to come
    // before the change is made.
    ASSERT_TRUE(murvel::ledger::derive_process_section(repo.root(), "x").is_dict());
    c.after(repo);
    EXPECT_EQ(murvel::ledger::is_sealed(repo.root(), "x"), c.sealed);
    // A new snapshot has read nothing yet, so it gives an independent answer to compare with.
    EXPECT_EQ(murvel::ledger::is_sealed(repo.root(), "x"), murvel::ledger::LedgerSnapshot(repo.root()).is_sealed("x"));
  }
}

TEST(LedgerViews, ProcessSectionOfTheExampleLedger) {
  LedgerRepo repo;
  Dict spec_data{{"kind", "spec-approved"},
                 {"ref", "docs/spec.md"},
                 {"ref_hash", "abc"},
                 {"evidence", Value(Dict{{"source", "ExitPlanMode"}})}};
  Dict other{{"event", "tool_event"}, {"data", Value(Dict{{"kind", "gate-yield"}})}};
  // Five records of which four are milestones: the section counts the tool event under the
  // ledger's records but does not list it.
  repo.write_chain(
      "ex", {milestone(spec_data), other, milestone(evidence_data("tests-run", Dict{{"cmd", "pytest"}, {"exit", 0}})),
             milestone(kind_data("tests-run"), "harness"), milestone(Dict{{"kind", "review-round"}, {"round", 1}})});
  List records = murvel::ledger::read(repo.root(), "ex");
  Value section = murvel::ledger::derive_process_section(repo.root(), "ex");
  ASSERT_TRUE(section.is_dict());

  std::vector<std::string> keys;
  for (const auto& [k, v] : section.as_dict()) keys.push_back(k.as_str());
  EXPECT_EQ(keys, (std::vector<std::string>{"tier", "slug", "ledger", "milestones", "review_rounds", "tests", "spec"}));
  EXPECT_EQ(*section.get("tier"), Value("milestone"));
  EXPECT_EQ(*section.get("ledger"),
            Value(Dict{{"records", 5}, {"head", *records[4].get("hash")}, {"chain_verified", true}}));
  const List& entries = section.get("milestones")->as_list();
  ASSERT_EQ(entries.size(), 4u);
  for (const Value& e : entries) {
    // The entries leave out the session and any field whose value is null, so a key that is
    // present always holds a value.
    EXPECT_FALSE(e.as_dict().contains("session_id"sv));
    for (const auto& [k, v] : e.as_dict()) EXPECT_FALSE(v.is_none()) << k.as_str();
  }
  EXPECT_EQ(*section.get("review_rounds"), Value(1));
  // Two tests-run records exist, but the one marked by a harness is not credited and so does not
  // appear among the tests. It still stands in the list of milestones.
  EXPECT_EQ(*section.get("tests"),
            Value(List{Value(Dict{{"cmd", "pytest"}, {"exit", 0}, {"ts", "2026-03-01T09:00:00Z"}})}));
  // The fields are renamed on the way: ref becomes path, ref_hash becomes hash, the record's ts
  // becomes approved_at, and source is taken out of the evidence.
  EXPECT_EQ(*section.get("spec"), Value(Dict{{"path", "docs/spec.md"},
                                             {"hash", "abc"},
                                             {"approved_at", "2026-03-01T09:00:00Z"},
                                             {"source", "ExitPlanMode"}}));
}

TEST(LedgerViews, ProcessSectionEdgeCases) {
  LedgerRepo repo;
  EXPECT_TRUE(murvel::ledger::derive_process_section(repo.root(), "none").is_none());
  write_file(repo.ledger("empty"), "");
  EXPECT_TRUE(murvel::ledger::derive_process_section(repo.root(), "empty").is_none());
  write_file(repo.ledger("corrupt"), "nope\n{broken\n");
  // Null stands for no usable record at all, whether the file is absent, empty or without a single
  // line that parses.
  EXPECT_TRUE(murvel::ledger::derive_process_section(repo.root(), "corrupt").is_none());

  repo.write_chain("events", {Dict{{"event", "tool_event"}, {"data", Value(Dict{})}}});
  Value s = murvel::ledger::derive_process_section(repo.root(), "events");
  // One record of any event is enough for a section. The milestones are then an empty list and the
  // rounds 0, while tests and spec are left out instead of being empty.
  EXPECT_EQ(*s.get("milestones"), Value(List{}));
  EXPECT_EQ(*s.get("review_rounds"), Value(0));
  EXPECT_FALSE(s.as_dict().contains("tests"sv));
  EXPECT_FALSE(s.as_dict().contains("spec"sv));

  // The last spec-approved wins entirely; rounds are counted, not maxed;
  // tests fall back to the row's own cmd and exit.
  repo.write_chain(
      "mix",
      {
          milestone(Dict{{"kind", "spec-approved"}, {"ref", "a.md"}, {"evidence", Value(Dict{{"source", "S"}})}}),
          milestone(Dict{{"kind", "spec-approved"}, {"ref", "b.md"}}),
          milestone(Dict{{"kind", "review-round"}, {"round", 7}}),
          milestone(Dict{{"kind", "review-round"}}),
          milestone(Dict{{"kind", "review-round"}, {"round", 2}}),
          milestone(Dict{{"kind", "tests-run"}, {"exit", 0}, {"cmd", "own"}, {"evidence", Value(Dict{{"cmd", ""}})}}),
      });
  s = murvel::ledger::derive_process_section(repo.root(), "mix");
  // The second approval has neither a ref_hash nor a source. The hash shows as null and source is
  // absent; nothing is filled in from the approval of a.md.
  EXPECT_EQ(*s.get("spec"), Value(Dict{{"path", "b.md"}, {"hash", Value()}, {"approved_at", "2026-03-01T09:00:00Z"}}));
  // Three review-round records, numbered 7, none and 2, give 3. The number each one carries plays
  // no part.
  EXPECT_EQ(*s.get("review_rounds"), Value(3));
  // The evidence has an empty cmd and no exit, so both values come from the row itself.
  EXPECT_EQ(*s.get("tests"), Value(List{Value(Dict{{"cmd", "own"}, {"exit", 0}, {"ts", "2026-03-01T09:00:00Z"}})}));

  // A broken chain still gives the whole section; head is the last parseable record's hash.
  std::string text = read_file(repo.ledger("mix"));
  // The replacement has the same length and still parses, so only the hash of record 2 shows the
  // change. The torn text added below is no record, and the count stays at 6.
  text.replace(text.find("b.md"), 4, "c.md");
  write_file(repo.ledger("mix"), text + "torn");
  s = murvel::ledger::derive_process_section(repo.root(), "mix");
  EXPECT_EQ(*s.get("ledger")->get("chain_verified"), Value(false));
  EXPECT_EQ(*s.get("ledger")->get("records"), Value(6));
  EXPECT_EQ(*s.get("ledger")->get("head"), *murvel::ledger::read(repo.root(), "mix").back().get("hash"));
}

// Inside a run's time budget (the syncs hooks run), a whole read for the
// process section, or a new one for the sealed answer, stops once the budget
// is spent; outside one, or for a ledger read before the budget ran out, the
// answers are as ever.
TEST(LedgerViews, SpentBudgetEndsTheWholeReadsOfTheCommitRoad) {
  LedgerRepo repo;
  // The ledger has to be longer than the stretch a reader covers between two looks at the budget,
  // or the spent budget would go unnoticed. The seal comes last, so a read that stops early has
  // not met it.
  std::vector<Dict> records(5000, Dict{{"event", "tool_event"}, {"data", Value(Dict{})}});
  records.push_back(milestone(kind_data("sealed")));
  repo.write_chain("big", records);
  repo.write_chain("small", {milestone(kind_data("dod-checked"))});

  // Has to run before the budget is set: it leaves behind the sealed answer that is used inside
  // the scope.
  const Value whole = murvel::ledger::derive_process_section(repo.root(), "big");
  ASSERT_TRUE(whole.is_dict());
  {
    // A budget of zero is used up from the start, so the first look at it ends a read. No timing
    // enters the test.
    deadline::Scope spent(std::chrono::milliseconds(0));
    // Just read whole: the sealed answer is that read's.
    EXPECT_TRUE(murvel::ledger::is_sealed(repo.root(), "big"));
    EXPECT_THROW(murvel::ledger::derive_process_section(repo.root(), "big"), murvel::ledger::OutOfTime);
    // The interrupted read answers nothing; the ledger did not change since
    // the whole one, whose answer stands.
    EXPECT_TRUE(murvel::ledger::is_sealed(repo.root(), "big"));
    // A ledger no read has answered for needs a new one: refused.
    EXPECT_THROW(murvel::ledger::is_sealed(repo.root(), "small"), murvel::ledger::OutOfTime);
    // A ledger shorter than one stretch between checks is read whole.
    EXPECT_TRUE(murvel::ledger::derive_process_section(repo.root(), "small").is_dict());
  }
  // Leaving the scope lifts the limit, and the interrupted read has left nothing half done: the
  // section equals the one made before.
  EXPECT_EQ(murvel::ledger::derive_process_section(repo.root(), "big"), whole);
  EXPECT_FALSE(murvel::ledger::is_sealed(repo.root(), "small"));
}

// ---- the streaming readers against the plain reading of the whole file ------------

namespace {

// The whole file split into lines, each stripped and parsed on its own: the
// reading every ledger reader must agree with, however it gets there.
List plain_read(const stdfs::path& path) {
  // Kept plain on purpose, with no buffer, no quick scan and nothing remembered, so that it shares
  // none of the shortcuts it is used to check.
  List out;
  text::for_each_line(read_file(path), [&](std::string_view line) {
    // One invalid byte drops the whole line, even when the rest of it would parse as a record.
    if (!text::valid_utf8(line)) return;
    std::string s = text::strip(line);
    if (s.empty()) return;
    try {
      Value v = json::parse(s);
      // A line can be valid JSON and still be no record; lists, texts and numbers are left out,
      // and a line that does not parse is passed over in the same way.
      if (v.is_dict()) out.push_back(std::move(v));
    } catch (const json::ParseError&) {
    }
  });
  return out;
}

// A chained record line (compact, as append writes it).
std::string record_line(std::int64_t seq, const std::string& event, Dict data, Value& prev) {
  // `prev` goes in as the link to the record before and comes out as this record's hash, so
  // consecutive calls make a chain. They have to be made in seq order, starting from "genesis".
  Dict rec{{"seq", seq},
           {"ts", "2026-03-01T09:00:00Z"},
           {"session_id", Value()},
           {"agent", "tester"},
           {"event", Value(event)},
           {"data", Value(std::move(data))},
           {"provenance", "self"},
           {"prev_hash", prev}};
  // Set last, once the other fields are in place: the hash covers all of them, and the written
  // line ends with it, as append's lines do.
  rec.set("hash"sv, Value(murvel::ledger::detail::record_hash(rec)));
  prev = *rec.get("hash"sv);
  return json::compact(Value(std::move(rec)));
}

}  // namespace

// Every reader (whole records, milestone rows, seals, refs, the process
// section, the digest, through the free functions and a snapshot) gives what the plain
// reading gives, on ledgers with damaged lines, every kind of line break, text
// escapes and lines that cross the reader's buffer or outgrow it.
TEST(LedgerReaders, AgreeWithThePlainReading) {
  // The four records are chained in this order, but the cases pick from them freely, so many of
  // the texts hold a broken chain. Readers must agree on those as well, chain_verified included.
  Value prev("genesis");
  const std::string sealed = record_line(1, "milestone", Dict{{"kind", "sealed"}}, prev);
  const std::string spec = record_line(2, "milestone", Dict{{"kind", "spec-approved"}, {"ref", "docs/a.md"}}, prev);
  const std::string tool =
      record_line(3, "tool_event", Dict{{"tool", "Edit"}, {"note", "caf\xC3\xA9 \xE2\x80\x94"}}, prev);
  const std::string tests =
      record_line(4, "milestone", Dict{{"kind", "tests-run"}, {"evidence", Dict{{"exit", 0}}}}, prev);

  // A line of `n` bytes that parses (a tool event with padding).
  auto filler = [](std::size_t n) {
    // The opening is 29 bytes and the end 2, so `n` has to be at least 31; below that the unsigned
    // subtraction would wrap round. For 300000 the padding is 299969 bytes.
    std::string head = "{\"event\":\"tool_event\",\"pad\":\"";
    return head + std::string(n - head.size() - 2, 'x') + "\"}";
  };
  struct Case {
    std::string name, text;
  };
  std::vector<Case> cases = {
      {"clean", spec + "\n" + tool + "\n" + tests + "\n"},
      {"malformed and torn", "not json\n[1,2]\n\"text\"\n{broken\n" + spec + "\n\n   \n" + tests + "\n{\"seq\":5,\"ev"},
      {"crlf and lone cr", spec + "\r\n" + tool + "\r" + tests + "\r\n"},
      {"unicode and control breaks",
       spec + "\xE2\x80\xA8" + tool + "\xC2\x85" + sealed + "\x0b" + tests + "\x1c{}\x1d\x1e\x0c"},
      {"invalid utf-8",
       spec + "\n{\"event\":\"milestone\",\"data\":{\"kind\":\"sealed\",\"x\":\"\xff\"}}\n\xc3\n" + tests},
      {"duplicate keys",
       "{\"event\":\"tool_event\",\"data\":{\"kind\":\"sealed\"},\"event\":\"milestone\"}\n"
       "{\"event\":\"milestone\",\"data\":{\"kind\":\"sealed\"},\"data\":{\"kind\":\"dod-checked\",\"ref\":\"r\"}}\n"
       "{\"event\":\"milestone\",\"data\":{\"ref\":\"one\",\"ref\":\"two\",\"kind\":\"x\"}}\n"},
      {"escaped names",
       "{\"event\":\"\\u006dilestone\",\"data\":{\"kind\":\"s\\u0065aled\"}}\n"
       "{\"event\":\"milestone\",\"data\":{\"kind\":\"x\",\"r\\u0065f\":\"esc.md\"}}\n"
       "{\"event\":\"mile\\u0073tone\",\"data\":{\"kind\":\"tests-run\",\"note\":\"\\u00e9\\\\u0041\"}}\n"},
      {"surrounding blanks", "  \t" + spec + " \xC2\xA0\n\xE3\x80\x80" + tests + "\t\n"},
      {"one long line", spec + "\n" + filler(300000) + "\n" + sealed + "\n"},
  };
  // Line breaks of every kind placed across the reader's 64 KiB buffer edge.
  const std::size_t edge = 64 * 1024;
  for (const std::string brk : {"\n", "\r\n", "\r", "\xC2\x85", "\xE2\x80\xA8"}) {
    // The first line is 65535 - shift bytes long, so the break begins 1 to 4 bytes before the
    // 65536-byte edge. The three-byte break is cut after one byte at shift 0 and after two at
    // shift 1, ends right at the edge at shift 2, and lies before it at shift 3.
    for (std::size_t shift = 0; shift < 4; ++shift) {
      std::string text = filler(edge - 1 - shift) + brk + sealed + brk + filler(edge - 200) + brk + spec;
      cases.push_back({"edge " + std::to_string(shift) + " " + text::quoted(brk), text});
    }
  }

  LedgerRepo repo;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rewrites the same path in the same repository, so an answer remembered from the
    // case before would show up as a mismatch.
    write_file(repo.ledger("x"), c.text);
    const List plain = plain_read(repo.ledger("x"));
    const List rows = murvel::ledger::milestones(plain);
    bool plain_sealed = false;
    List plain_refs;
    for (const Value& row : rows) {
      // The dereference needs a kind key. milestones() makes a row without one for a milestone
      // that has no data, so a new case has to name a kind in each of its milestone records.
      if (*row.get("kind") == Value("sealed")) plain_sealed = true;
      if (const Value* ref = row.get("ref")) plain_refs.push_back(*ref);
    }
    // Made from the records already parsed, through the overload that takes a list; the one that
    // takes a repository must come to the same value from the file.
    const Value section = murvel::ledger::derive_process_section(plain, "x");

    EXPECT_EQ(Value(murvel::ledger::read(repo.root(), "x")), Value(plain));
    EXPECT_EQ(Value(murvel::ledger::read_milestones(repo.root(), "x")), Value(rows));
    EXPECT_EQ(murvel::ledger::is_sealed(repo.root(), "x"), plain_sealed);
    EXPECT_EQ(murvel::ledger::derive_process_section(repo.root(), "x"), section);
    murvel::ledger::LedgerDigest digest = murvel::ledger::digest(repo.root(), "x");
    EXPECT_EQ(Value(digest.milestones), Value(rows));
    EXPECT_EQ(digest.records, static_cast<std::int64_t>(plain.size()));
    EXPECT_EQ(digest.last, plain.empty() ? Value() : plain.back());
    // A summary may still lie here from the case before. Without it the next call has to read the
    // ledger itself.
    stdfs::remove(paths::ledger_summary(repo.root(), "x"));
    expect_summary_of(murvel::ledger::credit_view(repo.root(), "x"), plain);  // a whole pass, which writes the summary
    expect_summary_of(murvel::ledger::credit_view(repo.root(), "x"), plain);  // then from the summary, when it has one
    {
      murvel::ledger::LedgerSnapshot fresh(repo.root());  // nothing read whole
      EXPECT_EQ(fresh.is_sealed("x"), plain_sealed);
      EXPECT_EQ(Value(fresh.milestone_refs("x")), Value(plain_refs));
      EXPECT_EQ(Value(fresh.milestone_rows("x")), Value(rows));
      EXPECT_EQ(fresh.process_section("x"), section);
      EXPECT_EQ(Value(fresh.read("x")), Value(plain));
    }
    murvel::ledger::LedgerSnapshot whole(repo.root());  // records first, the rest from them
    EXPECT_EQ(Value(whole.read("x")), Value(plain));
    EXPECT_EQ(whole.is_sealed("x"), plain_sealed);
    EXPECT_EQ(Value(whole.milestone_refs("x")), Value(plain_refs));
    EXPECT_EQ(whole.process_section("x"), section);
  }
}

// ---- the summary beside a ledger ------------------------------------------------

namespace {

// The summary file's own fields, parsed.
Dict summary_file(const LedgerRepo& repo, const std::string& slug) {
  // The file has to be present and hold valid JSON, so use this only while the summary is still
  // sound. The mapping is returned by value, and a test may edit it freely.
  Value parsed = json::parse(read_file(paths::ledger_summary(repo.root(), slug)));
  return parsed.as_dict();
}

std::int64_t ledger_size(const LedgerRepo& repo, const std::string& slug) {
  return static_cast<std::int64_t>(stdfs::file_size(repo.ledger(slug)));
}

// Writes behind the ledger's back: no lock, no link to the tail and no update of the summary,
// which is how the tests make the two drift apart.
void add_raw(const stdfs::path& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "ab");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

}  // namespace

// The mark says which state of the ledger the summary was made for. If the field is absent, the
// empty text that comes back contains no size, and the caller's search fails cleanly.
std::string summary_mark(const LedgerRepo& repo, const std::string& slug) {
  const Dict d = summary_file(repo, slug);
  return d.get_or_none("ledger"sv).str_or("");
}

// Appends keep the summary current (no whole pass needed); after a torn last
// line the next reader reads whole, and appends carry on from there.
TEST(LedgerSummary, AppendsKeepItCurrent) {
  LedgerRepo repo;
  murvel::ledger::append(repo.root(), "x", "milestone", Value(kind_data("spec-approved")),
                         {.agent = "me", .session_id = "s1"});
  murvel::ledger::append(repo.root(), "x", "tool_event", Value(Dict{{"tool", "Edit"}}), {.agent = "me"});
  murvel::ledger::append(repo.root(), "x", "milestone", Value(evidence_data("tests-run", Dict{{"exit", 0}})),
                         {.agent = "me"});
  murvel::ledger::append(repo.root(), "x", "milestone", Value(evidence_data("tests-run", Dict{{"exit", 1}})),
                         {.agent = "me"});
  murvel::ledger::append(repo.root(), "x", "milestone", Value(Dict{{"kind", "review-round"}, {"round", 2}}),
                         {.agent = "me"});
  murvel::ledger::append(repo.root(), "x", "milestone", Value(Dict{{"kind", "review-round"}, {"round", 1}}),
                         {.agent = "me"});
  // The mark carries the ledger's size in bytes between colons. Finding the present size there
  // means that the last append, not an earlier one, brought the summary up to date.
  EXPECT_NE(summary_mark(repo, "x").find(":" + std::to_string(ledger_size(repo, "x")) + ":"), std::string::npos);
  murvel::ledger::CreditView view = murvel::ledger::credit_view(repo.root(), "x");
  EXPECT_TRUE(view.from_summary);
  // Six records: the approval and the first test run are credited, the run with exit 1 is a miss,
  // and of the two rounds the row with 2 stands although 1 came later.
  expect_summary_of(view, plain_read(repo.ledger("x")));

  add_raw(repo.ledger("x"), "{\"seq\":7,\"ev");  // a writer that died mid-line
  view = murvel::ledger::credit_view(repo.root(), "x");
  // The ledger is now longer than the mark says, so the summary cannot be used, even though the
  // added bytes are no record. This call reads the file whole and writes a summary for the new
  // size.
  EXPECT_FALSE(view.from_summary);
  expect_summary_of(view, plain_read(repo.ledger("x")));
  murvel::ledger::append(repo.root(), "x", "milestone", Value(kind_data("dod-checked")), {.agent = "me"});
  view = murvel::ledger::credit_view(repo.root(), "x");
  expect_summary_of(view, plain_read(repo.ledger("x")));
  // Six records from before plus the new one; the torn line between them counts for nothing.
  EXPECT_EQ(view.records, 7);
  // The summary the whole pass wrote over the torn line moved on with the
  // append: the record after the torn line is read where it stands.
  EXPECT_TRUE(view.from_summary);
  expect_summary_of(murvel::ledger::credit_view(repo.root(), "x"), plain_read(repo.ledger("x")));
}

// A summary is believed only while it names this slug and the ledger as it
// stands: missing, damaged, stale or foreign ones are replaced by a whole
// pass, with the plain reading's answers, and the new one serves the next
// reader.
TEST(LedgerSummary, RebuiltWhenMissingDamagedOrStale) {
  struct Case {
    std::string name;
    std::function<void(const LedgerRepo&)> spoil;
  };
  // Changes one field of a summary that is otherwise right, so when it is refused, that field must
  // be the reason.
  auto rewrite_summary = [](const LedgerRepo& repo, const std::function<void(Dict&)>& edit) {
    Dict d = summary_file(repo, "x");
    edit(d);
    write_file(paths::ledger_summary(repo.root(), "x"), json::compact(Value(std::move(d))));
  };
  const std::vector<Case> cases = {
      {"missing", [](const LedgerRepo& r) { stdfs::remove(paths::ledger_summary(r.root(), "x")); }},
      {"not json", [](const LedgerRepo& r) { write_file(paths::ledger_summary(r.root(), "x"), "{\"format\":2,"); }},
      {"empty", [](const LedgerRepo& r) { write_file(paths::ledger_summary(r.root(), "x"), ""); }},
      {"not a mapping", [](const LedgerRepo& r) { write_file(paths::ledger_summary(r.root(), "x"), "[1]"); }},
      {"a directory",
       [](const LedgerRepo& r) {
         // A folder in the summary's place can be neither read as a summary nor replaced by one,
         // so the answer has to come from the ledger each time.
         stdfs::remove(paths::ledger_summary(r.root(), "x"));
         stdfs::create_directory(paths::ledger_summary(r.root(), "x"));
       }},
      {"an earlier format",
       [&](const LedgerRepo& r) { rewrite_summary(r, [](Dict& d) { d.set("format"sv, Value(1)); }); }},
      {"kinds that are no mapping",
       [&](const LedgerRepo& r) { rewrite_summary(r, [](Dict& d) { d.set("kinds"sv, Value(List{Value(1)})); }); }},
      {"negative count",
       [&](const LedgerRepo& r) { rewrite_summary(r, [](Dict& d) { d.set("records"sv, Value(-1)); }); }},
      {"oversized",
       [&](const LedgerRepo& r) {
         // The JSON stays valid and the other fields stay right; 70000 blanks only make the file
         // larger than a reader will accept.
         rewrite_summary(r, [](Dict& d) { d.set("padding"sv, Value(std::string(70000, ' '))); });
       }},
      {"ledger grew behind it",
       [](const LedgerRepo& r) {
         // The added line has no seq and no hash, so it breaks the chain, yet it is a milestone
         // record that the plain reading credits. A summary used in spite of the new size would
         // leave it out.
         add_raw(r.ledger("x"), "{\"event\":\"milestone\",\"data\":{\"kind\":\"dod-checked\"}}\n");
       }},
      {"ledger rewritten at the same size",
       [](const LedgerRepo& r) {
         std::string text = read_file(r.ledger("x"));
         const std::size_t at = text.find("\"spec-approved\"");  // same size, another kind
         // The old text is 15 bytes with its quotes, the new one 14 plus a blank, so the size in
         // the mark still fits. Something other than the size has to give the rewrite away.
         text.replace(at, 15, "\"review-clean\" ");
         write_file(r.ledger("x"), text);
       }},
      {"another ledger's summary",
       [](const LedgerRepo& r) {
         // The summary copied over x's is sound in itself but was made for y, whose ledger holds a
         // single sealed milestone; believed, it would give x the wrong counts.
         murvel::ledger::append(r.root(), "y", "milestone", Value(kind_data("sealed")), {.agent = "me"});
         stdfs::copy_file(paths::ledger_summary(r.root(), "y"), paths::ledger_summary(r.root(), "x"),
                          stdfs::copy_options::overwrite_existing);
       }},
      {"ledger gone", [](const LedgerRepo& r) { stdfs::remove(r.ledger("x")); }},
      // Bytes that parse as a milestone record but are no line of their own:
      // an object inside another record.
      {"pointer at an object inside a line",
       [&](const LedgerRepo& r) {
         // The append comes first, so that the summary is current for the ledger. Only the pointer
         // set below is then wrong, and neither the mark nor the size can be the reason for
         // refusing it.
         murvel::ledger::append(
             r.root(), "x", "note",
             Value(Dict{{"inner", Value(Dict{{"event", "milestone"}, {"data", Dict{{"kind", "review-clean"}}}})}}),
             {.agent = "me"});
         const std::string text = read_file(r.ledger("x"));
         // Has to match the bytes that compact JSON produced inside the longer line, with the same
         // key order and no blanks; the assertion below stops the case if it does not.
         const std::string inner = "{\"event\":\"milestone\",\"data\":{\"kind\":\"review-clean\"}}";
         const std::size_t at = text.find(inner);
         ASSERT_NE(at, std::string::npos);
         rewrite_summary(r, [&](Dict& d) {
           Dict kinds = d.get("kinds")->as_dict();
           // A pointer is an offset, a length and the SHA-256 of the bytes there, and all three
           // are right here. It can be refused only because the span is not a whole line of the
           // ledger.
           kinds.set("review-clean"sv, Value(Dict{{"credited", 1},
                                                  {"uncredited", 0},
                                                  {"credit", List{Value(static_cast<std::int64_t>(at)),
                                                                  Value(static_cast<std::int64_t>(inner.size())),
                                                                  Value(murvel::sha256::hex(inner))}}}));
           d.set("kinds"sv, Value(std::move(kinds)));
         });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LedgerRepo repo;
    murvel::ledger::append(repo.root(), "x", "milestone", Value(kind_data("spec-approved")),
                           {.agent = "me", .session_id = "s1"});
    murvel::ledger::append(repo.root(), "x", "milestone", Value(evidence_data("tests-run", Dict{{"exit", 1}})),
                           {.agent = "me"});
    c.spoil(repo);
    // With the ledger removed there is nothing to read, and the view must then be empty in spite
    // of the summary that is still lying there.
    const List plain = stdfs::exists(repo.ledger("x")) ? plain_read(repo.ledger("x")) : List{};
    murvel::ledger::CreditView view = murvel::ledger::credit_view(repo.root(), "x");
    // Checked before the rows, because a spoiled summary could still happen to give the right
    // answer; what matters is that it was not used.
    EXPECT_FALSE(view.from_summary);
    expect_summary_of(view, plain);
    // The second look needs a summary written by the first. Without a ledger there is nothing to
    // summarise, and a folder in its place keeps one from being written.
    if (plain.empty() || stdfs::is_directory(paths::ledger_summary(repo.root(), "x"))) continue;
    view = murvel::ledger::credit_view(repo.root(), "x");
    expect_summary_of(view, plain);
  }
}
