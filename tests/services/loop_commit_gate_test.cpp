#include <gtest/gtest.h>

#include "murvel/core/yaml.hpp"
#include "murvel/services/ledger_chain.hpp"
#include "murvel/services/ledger_seal.hpp"
#include "murvel/services/loop.hpp"
#include "services/ledger_fixtures.hpp"

using namespace murvel;
using namespace murvel::testing;

namespace {

Dict commit_gate_config(const std::string& text) {
  Value v = yaml::load(text);
  return v.is_dict() ? v.as_dict() : Dict{};
}

}  // namespace

// The one reading of harness.loops, shared by the Stop gate and the commit
// gate: only boolean false switches the loops off; an empty section is as
// none; any other shape is an error each gate turns into a warning.
TEST(LoopsSwitch, OneReadingForBothGates) {
  struct Case {
    const char* config;
    bool off;
    bool throws;
  };
  const Case cases[] = {
      {"project_name: demo\n", false, false},
      {"harness:\n", false, false},
      {"harness: {}\n", false, false},
      {"harness: {loops: true}\n", false, false},
      {"harness: {loops: 'false'}\n", false, false},
      {"harness: {loops: false}\n", true, false},
      {"harness: [loops]\n", false, true},
      {"harness: 'off'\n", false, true},
      {"harness: 0\n", false, true},
  };
  for (const Case& c : cases) {
    Dict config = commit_gate_config(c.config);
    if (c.throws) {
      EXPECT_THROW(loop::loops_disabled(config), cli::DamagedData) << c.config;
    } else {
      EXPECT_EQ(loop::loops_disabled(config), c.off) << c.config;
    }
  }
}

TEST(CommitGateDecision, ReadsTheAttestationOnlyWhenAChangeIsOpenAndSharesTheMissingRule) {
  GitRepo repo;
  ledger::LedgerSnapshot idle(repo.root());
  int asked = 0;
  const Value attestation = yaml::load("provenance:\n  murvel_change_specs: [feat]\n");
  auto typed = [&]() -> const Value& {
    ++asked;
    return attestation;
  };
  // No ledger open: the gate does not apply and the attestation is not read.
  EXPECT_FALSE(loop::commit_gate_decision(repo.root(), typed, idle).applies);
  EXPECT_EQ(asked, 0);

  ledger::mark_milestone(repo.root(), "feat", "dod-checked");
  ledger::LedgerSnapshot open(repo.root());
  loop::CommitGateDecision d = loop::commit_gate_decision(repo.root(), typed, open);
  EXPECT_TRUE(d.applies);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(d.slug, std::optional<std::string>("feat"));
  EXPECT_FALSE(d.released);
  std::vector<std::string> kinds;
  for (const auto& m : d.missing) kinds.push_back(m.kind);
  // The same list the Stop gate's commit stage names.
  std::vector<std::string> expected;
  for (const auto& k : loop::required_milestones(repo.root())) {
    if (k != "dod-checked") expected.push_back(k);
  }
  EXPECT_EQ(kinds, expected);

  repo.write(".murvel/.platform/config.yaml", "harness: [loops]\n");
  ledger::LedgerSnapshot again(repo.root());
  EXPECT_THROW(loop::commit_gate_decision(repo.root(), typed, again), cli::DamagedData);
}

// What the commit gate does with an attestation whose hash matched: a human
// is never held; an agent's attestation must load; a change must be named,
// even a released one; a release passes over missing milestones; and a gate
// that cannot decide lets the commit through.
TEST(CommitGate, VerdictForEachKindOfCommit) {
  using Outcome = loop::CommitGateOutcome;
  struct Case {
    const char* what;
    bool agent;
    std::vector<std::string> marks;  // milestones recorded for "feat"
    const char* config;              // nullptr: none written
    const char* attestation;         // nullptr: the attestation does not load
    Outcome outcome;
  };
  const char* named = "provenance:\n  murvel_change_specs: [feat]\n";
  const std::vector<std::string> all = {"tests-run", "dod-checked", "review-clean"};
  const Case cases[] = {
      {"a human's commit", false, {"dod-checked"}, nullptr, nullptr, Outcome::not_applied},
      {"an agent's attestation that does not load", true, {}, nullptr, nullptr, Outcome::unloadable},
      {"no change's ledger open", true, {}, nullptr, "summary: s\n", Outcome::not_applied},
      {"loops switched off", true, {"dod-checked"}, "harness: {loops: false}\n", named, Outcome::not_applied},
      {"a harness of the wrong shape", true, {"dod-checked"}, "harness: [loops]\n", named, Outcome::failed_open},
      {"no change named", true, {"dod-checked"}, nullptr, "summary: s\n", Outcome::no_slug},
      {"no change named, one released", true, {"released"}, nullptr, "summary: s\n", Outcome::no_slug},
      {"released with milestones missing", true, {"released"}, nullptr, named, Outcome::released},
      {"milestones missing", true, {"dod-checked"}, nullptr, named, Outcome::missing},
      {"every milestone credited", true, all, nullptr, named, Outcome::passed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GitRepo repo;
    ScopedEnv agent("MURVEL_AGENT", c.agent ? std::optional<std::string>("claude-code") : std::nullopt);
    if (c.config) repo.write(".murvel/.platform/config.yaml", c.config);
    for (const std::string& kind : c.marks) {
      if (kind == "tests-run")
        ledger::mark_milestone(repo.root(), "feat", kind, {.evidence = Dict{{"cmd", "make test"}, {"exit", 0}}});
      else ledger::mark_milestone(repo.root(), "feat", kind);
    }
    const Value attestation = c.attestation ? yaml::load(c.attestation) : Value();
    auto typed = [&]() -> const Value& {
      if (!c.attestation) throw yaml::Error("not YAML");
      return attestation;
    };
    ledger::LedgerSnapshot ledgers(repo.root());
    const loop::CommitGateVerdict verdict = loop::commit_gate(repo.root(), typed, ledgers);
    EXPECT_EQ(verdict.outcome, c.outcome);
  }
}
