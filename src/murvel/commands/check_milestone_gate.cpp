// The milestone gate of `murvel check`: for an agent's commit, the change
// the attestation names must have its required milestones credited in its
// ledger (services/loop decides; this file tells and refuses), and the staged
// files that other changes in flight also name are disclosed. Part of
// commands/check (what it shares with check.cpp is declared in
// check_internal.hpp).
#include <set>
#include <string>
#include <vector>

#include "murvel/commands/check.hpp"
#include "murvel/commands/check_internal.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/text.hpp"
#include "murvel/display/output.hpp"
#include "murvel/foundations/attestation_fields.hpp"
#include "murvel/services/ledger_seal.hpp"
#include "murvel/services/loop.hpp"

namespace murvel::commands::check {

using namespace internal;

namespace {

void print(std::string_view markup) { output::console().print(markup); }
std::string esc(std::string_view text) { return output::escape(text); }

// The refusal of an agent's attestation that names no change: the gate never
// guesses between the changes in flight.
[[noreturn]] void refuse_no_slug(const std::vector<std::string>& in_flight) {
  output::error("attestation names no change slug — the process gate can't resolve a ledger");
  std::vector<std::string> shown;
  for (const auto& s : in_flight) shown.push_back(esc(s));
  namespace key = attestation_fields;
  print("  [dim]add `" + std::string(key::PROVENANCE) + "." + std::string(key::CHANGE_SPECS) + ": [<slug>]` (or `" +
        std::string(key::SLUG) +
        ": <slug>`) — in flight: " + (shown.empty() ? std::string("none") : text::join(shown, ", ")) + "[/dim]");
  print("  [dim]Skip: SKIP_ATTESTATION=1 git commit ...[/dim]");
  throw cli::Exit{1};
}

// The refusal of a change whose required milestones are not all credited.
[[noreturn]] void refuse_missing(const std::string& slug, const std::vector<murvel::loop::MissingMilestone>& missing) {
  std::vector<std::string> kinds, marks;
  for (const auto& m : missing) kinds.push_back(m.kind);
  output::error("process milestones missing for " + esc("[" + slug + "]") + ": " + esc(text::join(kinds, ", ")));
  for (const auto& m : missing) {
    if (m.recorded == 0) continue;
    print("  [dim]" + esc(m.kind) + " was recorded " + std::to_string(m.recorded) +
          "x but is not credited: " + esc(m.why) + "[/dim]");
  }
  for (const auto& kind : kinds) marks.push_back("`murvel ledger mark " + esc(kind) + "`");
  print("  [dim]record each once genuinely done: " + text::join(marks, " · ") + "[/dim]");
  print("  [dim]Human release: murvel loop release --by <who> · Skip: SKIP_ATTESTATION=1[/dim]");
  throw cli::Exit{1};
}

// Disclosure only: the staged files that the ledgers of other changes in
// flight also name, "{path} (also in {slug})", with a warning for the first
// five. A scan that fails keeps what it found so far, unsaid.
std::vector<std::string> overlap_scan(const std::string& slug, const std::vector<std::string>& in_flight,
                                      murvel::ledger::LedgerSnapshot& ledgers, StagedPaths& staged_paths) {
  std::vector<std::string> overlap;
  try {
    const std::vector<std::string>& names = staged_paths.get();
    std::set<std::string> staged(names.begin(), names.end());
    for (const auto& other : in_flight) {
      if (other == slug) continue;
      std::set<std::string> refs;
      for (const Value& ref : ledgers.milestone_refs(other)) {
        if (!ref.truthy()) continue;
        if (ref.is_str() && !text::starts_with(ref.as_str(), ".murvel/")) refs.insert(ref.as_str());
      }
      for (const auto& path : staged) {  // std::set iterates in sorted order
        if (refs.count(path)) overlap.push_back(path + " (also in " + other + ")");
      }
    }
  } catch (const std::exception& e) {
    logger().debug(std::string("Cross-slug overlap scan failed (best-effort): ") + e.what());
    return overlap;
  }
  if (!overlap.empty()) {
    std::vector<std::string> shown;
    for (std::size_t i = 0; i < overlap.size() && i < 5; ++i) shown.push_back(overlap[i]);
    output::warning("staged files overlap other in-flight changes: " + esc(text::join(shown, "; ")));
  }
  return overlap;
}

}  // namespace

namespace internal {

std::vector<std::string> milestone_gate(const stdfs::path& repo_root, Attestation& attestation,
                                        murvel::ledger::LedgerSnapshot& ledgers, StagedPaths& staged_paths) {
  using murvel::loop::CommitGateOutcome;
  const murvel::loop::CommitGateVerdict verdict = murvel::loop::commit_gate(
      repo_root, [&]() -> const Value& { return attestation.typed(); }, ledgers);
  const murvel::loop::CommitGateDecision& decision = verdict.decision;
  switch (verdict.outcome) {
    case CommitGateOutcome::not_applied:
      return {};
    case CommitGateOutcome::unloadable:
      output::error("attestation is not valid YAML: " + esc(verdict.error));
      print("  [dim]rewrite " + attestation_rel() + ", or write it with `murvel attest`[/dim]");
      print("  [dim]Skip: SKIP_ATTESTATION=1 git commit ...[/dim]");
      throw cli::Exit{1};
    case CommitGateOutcome::failed_open:
      logger().debug("Process milestone gate errored (failing open): " + verdict.error);
      output::warning("process gate could not run — commit allowed, evidence unchecked");
      return {};
    case CommitGateOutcome::no_slug:
      refuse_no_slug(decision.in_flight);
    case CommitGateOutcome::missing:
      refuse_missing(*decision.slug, decision.missing);
    case CommitGateOutcome::released:
      output::warning("process gate released for " + esc("[" + *decision.slug + "]") + " — recorded in the ledger");
      break;
    default:
      break;
  }
  return overlap_scan(*decision.slug, decision.in_flight, ledgers, staged_paths);
}

}  // namespace internal

}  // namespace murvel::commands::check
