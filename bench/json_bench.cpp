// Throughput of the JSON reader and writers on ledger-like records, and of the
// text helpers the hooks call on every payload.
#include <chrono>
#include <cstdio>
#include <string>

#include "bench_util.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/text.hpp"

using namespace murvel;

using murvel::bench::seconds;

// Builds one document of 20,000 nested records in memory and times writing it in three forms and
// parsing it back, five passes each. The parser reads the text the canonical writer left behind,
// so those two steps must stay in this order. Two text helpers are then timed over a million calls
// each on a short line. The exit status tells whether the parsed document still has all its
// records.
int main() {
  List records;
  for (int i = 0; i < 20000; ++i) {
    Dict data;
    data.set("kind", "spec_review");
    data.set("ref", "openspec/changes/add-payments/proposal.md");
    data.set("round", i % 5);
    data.set("score", 0.1 * i);
    data.set("evidence", List{"Caf\xC3\xA9 \xF0\x9F\x98\x80", "tests passed: 42/42"});
    Dict rec;
    rec.set("seq", i + 1);
    rec.set("ts", "2026-03-01T09:15:42Z");
    rec.set("session_id", "4f6c1a2b-9e0d-4c3b-8a7f-112233445566");
    rec.set("agent", "claude-code");
    rec.set("event", "milestone");
    rec.set("data", std::move(data));
    rec.set("provenance", "self");
    rec.set("prev_hash", std::string(64, 'a'));
    records.push_back(std::move(rec));
  }
  Value doc(std::move(records));

  std::string out;
  const int reps = 5;
  // Warm-up: the first rounds pay for fresh pages of the large buffers.
  (void)seconds([&] {
    for (int r = 0; r < reps; ++r) out = json::compact(doc);
  });
  double t_compact = seconds([&] {
    for (int r = 0; r < reps; ++r) out = json::compact(doc);
  });
  // Must be taken while the buffer still holds the compact text. Every rate below divides this
  // figure by its own time, so a compact text of 6,000,000 bytes counts as 30 MB for each writer
  // and for the parser.
  double mb = out.size() * reps / 1e6;
  double t_canon = seconds([&] {
    for (int r = 0; r < reps; ++r) out = json::canonical(doc);
  });
  double t_indent = seconds([&] {
    for (int r = 0; r < reps; ++r) (void)json::indented(doc);
  });
  Value back;
  double t_parse = seconds([&] {
    for (int r = 0; r < reps; ++r) back = json::parse(out);
  });
  std::printf("document: %zu bytes, 20000 records\n", out.size());
  std::printf("compact   %7.1f MB/s\n", mb / t_compact);
  std::printf("canonical %7.1f MB/s\n", mb / t_canon);
  std::printf("indented  %7.1f MB/s (of compact size)\n", mb / t_indent);
  std::printf("parse     %7.1f MB/s\n", mb / t_parse);

  std::string line = "  \xE2\x80\x83 some agent payload text with caf\xC3\xA9 and more words \n";
  std::size_t n = 0;
  double t_strip = seconds([&] {
    // Adding up the sizes and printing the sum keeps the results in use, so the calls can't be
    // optimised away.
    for (int r = 0; r < 1000000; ++r) n += text::strip(line).size();
  });
  double t_quote = seconds([&] {
    for (int r = 0; r < 1000000; ++r) n += text::quoted(line).size();
  });
  // Seconds for a million calls times 1e3 are nanoseconds per call: 0.05 s is 50 ns.
  std::printf("strip     %7.0f ns/call\nquoted    %7.0f ns/call\n(%zu)\n", t_strip * 1e3, t_quote * 1e3, n);
  return back.as_list().size() == 20000 ? 0 : 1;
}
