// Reading and verifying a large change ledger (every stop gate, status view
// and commit gate reads the whole ledger), and one append to it (which reads
// only the ledger's tail under the lock).
//
// Usage: ledger_bench [records]   (default 10000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/services/ledger_chain.hpp"
#include "murvel/services/ledger_read.hpp"
#include "murvel/services/loop.hpp"

using namespace murvel;
namespace stdfs = std::filesystem;

using murvel::bench::median;
using murvel::bench::seconds;

// Composes a hash-chained ledger record by record in memory, writes it in one go to the place the
// ledger code reads from, and times work on it. Seven rounds read the records, verify their chain
// and compute the status summary; five appends follow. A last read and verification covers the
// appended records too, and the exit status is zero only if that and the earlier checks passed.
// The temporary directory is removed at the end.
int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  std::string tmpl = (stdfs::temp_directory_path() / "ledger-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const stdfs::path root = tmpl;
  const char* slug = "bench-change";

  // A realistic mix: milestones with evidence and refs, tool events, text
  // outside ASCII; chained and hashed exactly as append writes them.
  const char* kinds[] = {"tests-run", "wave-verified", "review-round", "spec-approved", "dod-checked"};
  std::string text;
  // The first record links to this word instead of a hash; after that, prev carries the hash of
  // the record just built.
  Value prev("genesis");
  for (int i = 1; i <= n; ++i) {
    Dict data;
    bool tool = i % 7 == 0;
    // Every seventh record is a tool event whatever its kind would have been. Record 8 is
    // spec-approved (8 % 5 = 3) and carries a ref, while record 28 has the same remainder but,
    // being a multiple of 7, becomes gate-yield without one.
    data.set("kind", tool ? "gate-yield" : kinds[i % 5]);
    if (!tool && i % 5 == 3) {
      data.set("ref", "openspec/changes/add-payments/proposal.md");
      data.set("ref_hash", std::string(64, 'c'));
    }
    if (!tool && i % 5 == 2) data.set("round", i);
    Dict evidence;
    evidence.set("cmd", "pytest -q tests/test_payments.py --maxfail=1");
    evidence.set("exit", i % 11 == 0 ? 1 : 0);
    evidence.set("note", "Caf\xC3\xA9 r\xC3\xA9sum\xC3\xA9 \xE2\x9C\x85 wave W" + std::to_string(i % 9) + "-T1");
    evidence.set("duration", 12.5 + i % 100);
    data.set("evidence", std::move(evidence));
    Dict rec;
    rec.set("seq", i);
    rec.set("ts", "2026-03-01T09:15:42Z");
    rec.set("session_id", "4f6c1a2b-9e0d-4c3b-8a7f-112233445566");
    rec.set("agent", "claude-code");
    rec.set("event", tool ? "tool_event" : "milestone");
    rec.set("data", std::move(data));
    rec.set("provenance", i % 3 == 0 ? "harness" : "self");
    rec.set("prev_hash", prev);
    // Comes after all other fields are set, since a field added later would not be covered by the
    // hash.
    rec.set("hash", murvel::ledger::detail::record_hash(rec));
    // Copies the hash out before the next line moves the record away.
    prev = *rec.get("hash");
    text += json::compact(Value(std::move(rec)));
    text += '\n';
  }
  const stdfs::path ledger = paths::ledger_jsonl(root, slug);
  fs::write_atomic(ledger, text);

  std::vector<double> t_read, t_verify, t_both, t_summary;
  bool ok = true;
  std::size_t count = 0;
  for (int r = 0; r < 7; ++r) {
    List records;
    t_read.push_back(seconds([&] { records = murvel::ledger::read(root, slug); }));
    // After a failed round the && skips the verification, so later samples are close to zero; the
    // report then says BROKEN.
    t_verify.push_back(seconds([&] { ok = ok && murvel::ledger::verify_chain(records).ok; }));
    // Pairs the two times of the same round, so this median can differ from the sum of the other
    // two.
    t_both.push_back(t_read.back() + t_verify.back());
    count = records.size();
    t_summary.push_back(seconds([&] { (void)loop::status_summary(root, slug); }));
  }
  std::vector<double> t_append;
  // Runs after the read rounds, so those all see the ledger at its generated length. The record
  // count and size printed below also leave out these five.
  for (int r = 0; r < 5; ++r)
    t_append.push_back(
        seconds([&] { murvel::ledger::append(root, slug, "tool_event", Value(Dict{}), {.agent = "bench"}); }));
  // Proves that the appended records link on to the generated chain.
  bool still_ok = murvel::ledger::verify_chain(murvel::ledger::read(root, slug)).ok;

  std::printf("ledger: %zu records, %.2f MB, chain %s\n", count, text.size() / 1e6,
              ok && still_ok ? "verified" : "BROKEN");
  std::printf("read            median %7.1f ms  (min %.1f)\n", median(t_read) * 1e3,
              *std::min_element(t_read.begin(), t_read.end()) * 1e3);
  std::printf("verify_chain    median %7.1f ms  (min %.1f)\n", median(t_verify) * 1e3,
              *std::min_element(t_verify.begin(), t_verify.end()) * 1e3);
  std::printf("read + verify   median %7.1f ms  (min %.1f)\n", median(t_both) * 1e3,
              *std::min_element(t_both.begin(), t_both.end()) * 1e3);
  std::printf("status_summary  median %7.1f ms\n", median(t_summary) * 1e3);
  std::printf("append          median %7.1f ms\n", median(t_append) * 1e3);

  std::error_code ec;
  // With an error code passed, a failed removal does not throw and leaves the exit status to the
  // chain checks.
  stdfs::remove_all(root, ec);
  return ok && still_ok ? 0 : 1;
}
