// The pre-commit gate's refusals: each one's title, facts and hints, and the
// lines they print as. Part of hooks/scripts (declared in scripts.hpp).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murvel/foundations/attestation_fields.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/hooks/scripts.hpp"

namespace murvel::scripts {

// Turns a gate refusal into printable lines, and builds the refusals themselves. Each builder
// fills a title, the facts that were found and the hints on what to do next, without printing or
// deciding anything; refusal_lines then gives them all the same layout.
std::vector<std::string> refusal_lines(const Refusal& refusal) {
  // The blank lines are added even when facts or hints are empty, so the layout stays fixed: one
  // fact and two hints give eight lines.
  std::vector<std::string> lines = {"", "  ✦ murvel · " + refusal.title, std::string(RULE_LINE)};
  for (const std::string& fact : refusal.facts) lines.push_back("  " + fact);
  lines.emplace_back();
  for (const std::string& hint : refusal.hints) lines.push_back("  " + hint);
  lines.emplace_back();
  return lines;
}

Refusal attestation_required(std::string_view hash, bool own_files) {
  // The path comes from an empty root, so the hint names no repository directory in front of it.
  Refusal refusal{"attestation required",
                  {"hash: " + std::string(hash)},
                  {"Human ✧ murvel attest  (or SKIP_ATTESTATION=1 git commit ...)",
                   "Agent ✧ create " + paths::commit_attestation(std::filesystem::path()).string() +
                       " (see: murvel attest --example)"}};
  if (own_files) refusal.hints.push_back("Note  ✧ " + std::string(OWN_FILES_NOTE));
  return refusal;
}

Refusal attestation_invalid() {
  return {"attestation invalid",
          {"missing key: " + std::string(attestation_fields::STAGED_DIFF_HASH)},
          {"See: murvel attest --example"}};
}

Refusal attestation_not_a_file(std::string_view why) {
  return {
      "attestation unreadable", {std::string(why)}, {"Replace it with a regular file (see: murvel attest --example)"}};
}

Refusal attestation_not_yaml(std::string_view why) {
  return {"attestation unreadable",
          {paths::commit_attestation(std::filesystem::path()).string() + ": " + std::string(why)},
          {"Rewrite it as YAML (see: murvel attest --example), or write it with murvel attest"}};
}

Refusal attestation_hash_unclear(std::string_view first_line_start, const std::optional<std::string>& yaml_start) {
  // Nothing is shortened here, the caller passes the starts already cut: "ab12" prints as
  // "ab12...", and a missing value prints as "none" without dots.
  const std::string yaml_hash = yaml_start ? *yaml_start + "..." : std::string("none");
  return {"attestation hash unclear",
          {"first hash line: " + std::string(first_line_start) + "...", "YAML hash:       " + yaml_hash},
          {"Write the hash once, as " + std::string(attestation_fields::STAGED_DIFF_HASH) +
           ": <hash> on a line of its own"}};
}

Refusal attestation_fields_invalid(const std::vector<std::string>& errors) {
  // The facts start empty and get one line per error, in the order given.
  Refusal refusal{"attestation fields invalid", {}, {"Skip field validation: MURVEL_NO_VERIFY=1 git commit ..."}};
  for (const std::string& error : errors) refusal.facts.push_back("✘ " + error);
  return refusal;
}

}  // namespace murvel::scripts
