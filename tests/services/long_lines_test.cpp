// Lines longer than any record (a damaged or zero-filled ledger or log) are
// passed over in constant memory: the records around them still count.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/services/attestation_log.hpp"
#include "murvel/services/ledger_chain.hpp"
#include "murvel/services/ledger_read.hpp"
#include "murvel/services/ledger_summary.hpp"
#include "services/ledger_fixtures.hpp"

using namespace murvel;
using namespace murvel::testing;
using namespace std::string_view_literals;

namespace {

void long_lines_append_raw(const stdfs::path& file, const std::string& bytes) {
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// Grows the file by `bytes` of zeros without writing them (a hole).
void long_lines_append_hole(const stdfs::path& file, std::size_t bytes) {
  stdfs::resize_file(file, stdfs::file_size(file) + bytes);
}

}  // namespace

TEST(LongLines, LedgerReadersPassOverALineLongerThanAnyRecord) {
  for (const bool sparse : {false, true}) {
    SCOPED_TRACE(sparse ? "hole" : "written");
    LedgerRepo repo;
    ledger::append(repo.root(), "c1", "tool_event", Value(Dict{{"n", 1}}), {.agent = "me"});
    const stdfs::path file = repo.ledger("c1");
    if (sparse) long_lines_append_hole(file, fs::RECORD_LINE_MAX + 5);
    else long_lines_append_raw(file, std::string(fs::RECORD_LINE_MAX + 5, 'x'));
    long_lines_append_raw(file, "\n");
    // The long line is the tail: the next record follows the last whole one.
    Dict second = ledger::append(repo.root(), "c1", "tool_event", Value(Dict{{"n", 2}}), {.agent = "me"});
    EXPECT_EQ(second.get("seq"sv)->as_i64(), 2);
    List records = ledger::read(repo.root(), "c1");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(ledger::verify_chain(records).ok);
    // A long last line without a break, as a `truncate -s` leaves it.
    if (sparse) long_lines_append_hole(file, 2 * fs::RECORD_LINE_MAX + 7);
    else long_lines_append_raw(file, std::string(2 * fs::RECORD_LINE_MAX + 7, '\0'));
    Dict third =
        ledger::append(repo.root(), "c1", "milestone", Value(Dict{{"kind", "spec-approved"}}), {.agent = "me"});
    EXPECT_EQ(third.get("seq"sv)->as_i64(), 3);
    records = ledger::read(repo.root(), "c1");
    ASSERT_EQ(records.size(), 3u);
    EXPECT_TRUE(ledger::verify_chain(records).ok);
    EXPECT_EQ(ledger::read_milestones(repo.root(), "c1").size(), 1u);
    EXPECT_EQ(ledger::credit_view(repo.root(), "c1").records, 3);
  }
}

TEST(LongLines, LogLinesAroundALongLineAreAllHandedOn) {
  TempDir dir;
  const stdfs::path log = dir.path() / "log.jsonl";
  long_lines_append_raw(log, "{\"a\": 1}\n");
  long_lines_append_raw(log, std::string(fs::RECORD_LINE_MAX + 3, 'z') + "\n{\"b\": 2}\n");
  long_lines_append_hole(log, 3 * fs::RECORD_LINE_MAX);
  long_lines_append_raw(log, "\n{\"c\": 3}\n");
  long_lines_append_hole(log, fs::RECORD_LINE_MAX + 1);
  std::vector<std::string> got;
  std::size_t longest = 0;
  ASSERT_TRUE(attestation_log::for_each_log_line(log, [&](std::string_view line) {
    longest = std::max(longest, line.size());
    if (line.size() < 100) got.emplace_back(line);
  }));
  EXPECT_EQ(got, (std::vector<std::string>{"{\"a\": 1}", "{\"b\": 2}", "{\"c\": 3}"}));
  EXPECT_LT(longest, fs::RECORD_LINE_MAX);
  // A reader that must keep every byte still gets the line whole; one that
  // must not lose a record is told.
  int fd = ::open(log.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::size_t kept = 0;
  attestation_log::for_each_log_line(
      fd, log, 0, [&](std::string_view line) { kept = std::max(kept, line.size()); }, attestation_log::LongLines::keep);
  EXPECT_EQ(kept, 3 * fs::RECORD_LINE_MAX);
  EXPECT_THROW(attestation_log::for_each_log_line(
                   fd, log, 0, [](std::string_view) {}, attestation_log::LongLines::refuse),
               std::system_error);
  ::close(fd);
}

// The reader and append's tail search apply one rule to a record line near
// the bound: a line the reader lists is the one append chains to, and a line
// it passes over is passed over by append too, so the chain still verifies.
TEST(LongLines, AppendChainsToTheRecordTheReaderSees) {
  struct Case {
    const char* name;
    std::size_t length;  // of the long record's line, its break not counted
    const char* brk;
    bool seen;
  };
  const std::vector<Case> cases{
      {"one byte short", fs::RECORD_LINE_MAX - 1, "\n", true},
      {"one byte short, three-byte break", fs::RECORD_LINE_MAX - 1, "\xE2\x80\xA8\n", true},
      {"two bytes short, two-byte break", fs::RECORD_LINE_MAX - 2, "\xC2\x85\n", true},
      {"at the bound", fs::RECORD_LINE_MAX, "\n", false},
      {"at the bound, no break", fs::RECORD_LINE_MAX, "", false},
      {"beyond the bound", fs::RECORD_LINE_MAX + 1000, "\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LedgerRepo repo;
    Dict last;
    for (int n = 1; n <= 5; ++n)
      last = ledger::append(repo.root(), "c1", "tool_event", Value(Dict{{"n", n}}), {.agent = "me"});
    // A whole, chained sixth record, padded to the length of the case.
    Dict big{{"seq", 6},
             {"ts", "2026-01-01T00:00:00Z"},
             {"event", "tool_event"},
             {"data", Dict{{"pad", ""}}},
             {"prev_hash", *last.get("hash"sv)}};
    big.set("hash"sv, Value(ledger::detail::record_hash(big)));
    const std::size_t base = json::compact(Value(big)).size();
    ASSERT_LT(base, c.length);
    big.set("data"sv, Value(Dict{{"pad", std::string(c.length - base, 'p')}}));
    big.set("hash"sv, Value(ledger::detail::record_hash(big)));
    const std::string line = json::compact(Value(big));
    ASSERT_EQ(line.size(), c.length);
    long_lines_append_raw(repo.ledger("c1"), line + c.brk);

    const std::int64_t before = c.seen ? 6 : 5;
    ledger::ChainReport report = ledger::verify_ledger_chain(repo.root(), "c1");
    EXPECT_TRUE(report.check.ok);
    EXPECT_EQ(report.records, before);
    EXPECT_EQ(static_cast<std::int64_t>(ledger::read(repo.root(), "c1").size()), before);
    Dict next = ledger::append(repo.root(), "c1", "tool_event", Value(Dict{{"n", 7}}), {.agent = "me"});
    EXPECT_EQ(next.get("seq"sv)->as_i64(), before + 1);
    List records = ledger::read(repo.root(), "c1");
    EXPECT_EQ(static_cast<std::int64_t>(records.size()), before + 1);
    EXPECT_TRUE(ledger::verify_chain(records).ok);
    report = ledger::verify_ledger_chain(repo.root(), "c1");
    EXPECT_TRUE(report.check.ok);
    EXPECT_EQ(report.records, before + 1);
  }
}

namespace {

// The lines a plain pass over the attestation log hands on, but the long ones.
std::vector<std::string> short_lines(const stdfs::path& log) {
  std::vector<std::string> got;
  attestation_log::for_each_log_line(log, [&](std::string_view line) {
    if (line.size() < 100) got.emplace_back(line);
  });
  return got;
}

// What the record beside the log knows of its damaged lines, as
// "<at>+<length>" with "!" when the line break was reached.
std::vector<std::string> known_spans(const stdfs::path& log) {
  std::vector<std::string> out;
  std::optional<std::string> text = fs::read_prefix(paths::log_long_lines(log), 1 << 16);
  if (!text) return out;
  const Value record = json::parse(*text);
  for (const Value& span : record.get("spans"sv)->as_list())
    out.push_back(std::to_string(span.get("at"sv)->as_i64()) + "+" + std::to_string(span.get("length"sv)->as_i64()) +
                  (span.get("ended"sv)->as_bool() ? "!" : ""));
  return out;
}

void overwrite(const stdfs::path& file, std::int64_t at, const std::string& bytes) {
  int fd = ::open(file.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

}  // namespace

// A pass over the attestation log keeps where its damaged line lies; a pass
// cut short inside it keeps how far it came, and the next goes on from
// there; a later pass steps over what is known without reading it again
// (bytes changed in place inside it, as no writer of the log does, show it),
// but reads it through once its first or last bytes differ or the log is
// another file.
TEST(LongLines, PassesStepOverADamagedLogLineTheyKnow) {
  TempDir root;
  const stdfs::path log = paths::log_jsonl(root.path());
  fs::create_directories(log.parent_path());
  const std::string a = "{\"a\": 1}\n";
  const auto at = static_cast<std::int64_t>(a.size());
  const std::int64_t length = 2 * fs::RECORD_LINE_MAX + 100;
  long_lines_append_raw(log, a);
  long_lines_append_raw(log, std::string(static_cast<std::size_t>(length), 'x') + "\n{\"b\": 2}\n");

  // Out of time a few megabytes into the damaged line.
  int fd = ::open(log.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  int reads = 0;
  EXPECT_THROW(attestation_log::scan_log_lines(
                   fd, log, 0, [](std::string_view) {}, {}, false, attestation_log::LongLines::skip,
                   [&] {
                     if (++reads == 20) throw std::runtime_error("out of time");
                   }),
               std::runtime_error);
  ::close(fd);
  std::vector<std::string> known = known_spans(log);
  ASSERT_EQ(known.size(), 1u);
  const std::int64_t partial = std::stoll(known[0].substr(known[0].find('+') + 1));
  EXPECT_EQ(known[0], std::to_string(at) + "+" + std::to_string(partial));
  EXPECT_GE(partial, static_cast<std::int64_t>(fs::RECORD_LINE_MAX));
  EXPECT_LT(partial, length);

  // The next pass goes on from there: a line put inside the part read is
  // not seen, and the whole line is known once its break is reached.
  const std::string hidden = "\n{\"hidden\": 1}\n";
  overwrite(log, at + partial / 2, hidden);
  EXPECT_EQ(short_lines(log), (std::vector<std::string>{"{\"a\": 1}", "{\"b\": 2}"}));
  EXPECT_EQ(known_spans(log), std::vector<std::string>{std::to_string(at) + "+" + std::to_string(length) + "!"});
  overwrite(log, at + length - partial / 2, hidden);
  EXPECT_EQ(short_lines(log), (std::vector<std::string>{"{\"a\": 1}", "{\"b\": 2}"}));

  // Its first bytes differ: read through; as they were, stepped over again.
  const std::vector<std::string> all{"{\"a\": 1}", "{\"hidden\": 1}", "{\"hidden\": 1}", "{\"b\": 2}"};
  overwrite(log, at, "y");
  EXPECT_EQ(short_lines(log), all);
  overwrite(log, at, "x");
  EXPECT_EQ(short_lines(log), (std::vector<std::string>{"{\"a\": 1}", "{\"b\": 2}"}));

  // Another file with the same bytes: the record is not its own.
  const stdfs::path copy = log.parent_path() / "copy";
  stdfs::copy_file(log, copy);
  stdfs::rename(copy, log);
  EXPECT_EQ(short_lines(log), all);
}
