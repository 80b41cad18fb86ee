// A change whose milestones would make a process section larger than an
// attestation may be: the commit goes through, the attestation murvel writes
// (working tree and archive) stays one it can read back, and it says why the
// section was not taken.
#include <gtest/gtest.h>

#include <string>

#include "commands/gate_fixtures.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/services/ledger.hpp"
#include "murvel/services/ledger_chain.hpp"

using murvel::Dict;
using murvel::Value;
using murvel::testing::GateRepo;
using murvel::testing::ToolPath;
namespace text = murvel::text;

namespace {

// A chained ledger of `count` credited tests-run milestones.
std::string large_section_ledger(int count) {
  std::string out;
  Value prev("genesis");
  for (int seq = 1; seq <= count; ++seq) {
    Dict evidence{{"cmd", "make test TARGET=" + std::string(120, 'x') + std::to_string(seq)}, {"exit", 0}};
    Dict rec{{"seq", seq},
             {"ts", "2026-03-01T09:00:00Z"},
             {"session_id", Value()},
             {"agent", "tester"},
             {"event", "milestone"},
             {"data", Dict{{"kind", "tests-run"}, {"evidence", std::move(evidence)}}},
             {"provenance", "self"},
             {"prev_hash", prev}};
    rec.set("hash", Value(murvel::ledger::detail::record_hash(rec)));
    prev = *rec.get("hash");
    out += murvel::json::compact(Value(std::move(rec))) + "\n";
  }
  return out;
}

}  // namespace

TEST(LargeSection, ASectionThatWouldNotFitIsNotWrittenAndTheCommitIsArchived) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(true);
  g.repo.write(".murvel/.platform/ledgers/big-change.jsonl", large_section_ledger(9000));
  g.stage("src/a.txt", "one\n");
  g.write_attestation(g.staged_hash(), "  murvel_change_specs: [big-change]\n");

  // `murvel check` does not write a section that would not fit.
  const std::string pending = g.repo.read(".murvel/.commit-attestation.yaml");
  auto checked = g.murvel({"check"});
  EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
  EXPECT_NE((checked.out + checked.err).find("process section not written"), std::string::npos) << checked.out;
  EXPECT_EQ(g.repo.read(".murvel/.commit-attestation.yaml"), pending);

  auto r = g.commit(path);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string said = r.out + r.err;
  EXPECT_NE(said.find("Process section not derived again"), std::string::npos) << said;
  EXPECT_EQ(said.find("Refusing to read"), std::string::npos) << said;

  const std::string commit = text::strip(g.head());
  const std::string archive = ".murvel/.platform/attestations/" + commit + ".yaml";
  ASSERT_TRUE(g.repo.exists(archive)) << said;
  const std::string copy = g.repo.read(archive);
  EXPECT_LE(copy.size(), murvel::ledger::ATTESTATION_WRITE_MAX);
  Value parsed = murvel::yaml::load(copy);
  EXPECT_EQ(parsed.get("process"), nullptr);  // it had none, and keeps none
  EXPECT_TRUE(g.repo.exists(".murvel/.platform/attestations/" + commit + ".ledger.jsonl"));
  EXPECT_FALSE(g.repo.exists(".murvel/.platform/ledgers/big-change.jsonl"));

  // The next commit of the change goes through as well.
  g.stage("src/b.txt", "two\n");
  g.repo.write(".murvel/.platform/ledgers/big-change.jsonl", large_section_ledger(9000));
  g.write_attestation(g.staged_hash(), "  murvel_change_specs: [big-change]\n");
  auto next = g.commit(path);
  EXPECT_EQ(next.exit_code, 0) << next.out << next.err;
}
