// Fills a repository with live ledgers for bench/check_ledgers.sh: `ledgers`
// unsealed changes of `records` records each (tool events, with a milestone
// naming a file every 100 records), written as chained lines directly. The
// change `attested` also gets the milestones the gate requires, credited.
//
// Usage: ledger_repo_bench <repo root> [ledgers] [records]   (default 200 x 1000)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/paths.hpp"
#include "murvel/services/chain_journal.hpp"

using namespace murvel;
namespace cj = murvel::chain_journal;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ledger_repo_bench <repo root> [ledgers] [records]\n");
    return 2;
  }
  const std::filesystem::path root = argv[1];
  const int ledgers = argc > 2 ? std::atoi(argv[2]) : 200;
  const int records = argc > 3 ? std::atoi(argv[3]) : 1000;
  std::size_t bytes = 0;
  for (int l = 0; l < ledgers; ++l) {
    const std::string slug = l == 0 ? "attested" : "change-" + std::to_string(l);
    std::string out, prev = "genesis";
    for (int n = 1; n <= records; ++n) {
      Dict data;
      std::string event = "tool_event";
      if (n % 100 == 0) {
        event = "milestone";
        data.set("kind", "spec-approved");
        data.set("ref", "docs/spec-" + std::to_string(l) + "-" + std::to_string(n) + ".md");
        data.set("ref_hash", std::string(64, 'a'));
      } else {
        data.set("tool", "Edit");
        data.set("file_path", "src/module_" + std::to_string(n % 37) + "/file_" + std::to_string(n) + ".ts");
        data.set("summary", "replaced the body of a function with a shorter one");
      }
      Dict rec;
      rec.set("seq", n);
      rec.set("ts", "2026-03-01T09:15:42Z");
      rec.set("session_id", "0b7f4c1e-2d3a-4b5c-8d9e-0f1a2b3c4d5e");
      rec.set("agent", "claude-code");
      rec.set("event", event);
      rec.set("data", Value(std::move(data)));
      rec.set("provenance", "self");
      rec.set("prev_hash", prev);
      prev = cj::_record_hash(rec);
      rec.set("hash", prev);
      out += json::compact(Value(std::move(rec)));
      out += '\n';
    }
    bytes += out.size();
    fs::write_atomic(paths::ledger_jsonl(root, slug), out);
  }
  cj::mark_milestone(root, "attested", "tests-run", {.evidence = Dict{{"cmd", "make test"}, {"exit", 0}}});
  cj::mark_milestone(root, "attested", "dod-checked");
  cj::mark_milestone(root, "attested", "review-clean");
  std::printf("%d ledgers x %d records, %.1f MB\n", ledgers, records, bytes / 1e6);
  return 0;
}
