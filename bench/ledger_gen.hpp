// Live ledgers for the ledger benchmarks, written as chained lines directly
// (appending them one by one would take minutes): `ledgers` unsealed changes
// of `records` records each. Tool events, with a milestone naming a file
// every 100 records; with `mixed`, also text outside ASCII in every tenth
// record and a gate-yield event (its texts hold an em dash) every 50. The
// change "attested" also gets the milestones the commit gate requires,
// credited.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/services/ledger_chain.hpp"

namespace murvel::bench {

// Returns the bytes written.
inline std::size_t write_ledgers(const std::filesystem::path& root, int ledgers, int records, bool mixed = false) {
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
      } else if (mixed && n % 50 == 0) {
        data.set("kind", "gate-yield");
        data.set("loop", "commit");
        data.set("unmet", List{Value("commit loop incomplete \u2014 missing milestones: tests-run")});
      } else {
        data.set("tool", "Edit");
        data.set("file_path", "src/module_" + std::to_string(n % 37) + "/file_" + std::to_string(n) + ".ts");
        data.set("summary", mixed && n % 10 == 0 ? "r\u00e9sum\u00e9 of the caf\u00e9 module \u2705"
                                                 : "replaced the body of a function with a shorter one");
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
      prev = murvel::ledger::detail::record_hash(rec);
      rec.set("hash", prev);
      out += json::compact(Value(std::move(rec)));
      out += '\n';
    }
    bytes += out.size();
    fs::write_atomic(paths::ledger_jsonl(root, slug), out);
  }
  murvel::ledger::mark_milestone(root, "attested", "tests-run", {.evidence = Dict{{"cmd", "make test"}, {"exit", 0}}});
  murvel::ledger::mark_milestone(root, "attested", "dod-checked");
  murvel::ledger::mark_milestone(root, "attested", "review-clean");
  return bytes;
}

}  // namespace murvel::bench
