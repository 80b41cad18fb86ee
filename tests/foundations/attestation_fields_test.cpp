// The attestation's keys are a file format: attestations written by every
// earlier version are read by this one and sent to the cloud, so neither a
// key's text nor the written order may drift.
#include "murvel/foundations/attestation_fields.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace murvel {
namespace {

TEST(AttestationFieldKeys, TheKeysAndTheirWrittenOrder) {
  const std::vector<std::string_view> written(attestation_fields::WRITTEN_ORDER.begin(),
                                              attestation_fields::WRITTEN_ORDER.end());
  EXPECT_EQ(written, (std::vector<std::string_view>{"staged_diff_hash", "timestamp", "agent_model", "agent",
                                                    "agent_provider", "agent_id", "provenance", "slug", "task_type",
                                                    "rules", "changes", "summary", "process"}));
  const struct {
    std::string_view key;
    std::string_view text;
  } others[] = {
      {attestation_fields::DIFF_HASH, "diff_hash"},
      {attestation_fields::DEVELOPER, "developer"},
      {attestation_fields::AGENT_SESSION_ID, "agent_session_id"},
      {attestation_fields::TELEMETRY, "telemetry"},
      {attestation_fields::PROVENANCE_TYPE, "type"},
      {attestation_fields::PROVENANCE_REF, "ref"},
      {attestation_fields::CHANGE_SPECS, "murvel_change_specs"},
      {attestation_fields::RULES_CHECKED, "checked"},
      {attestation_fields::RULES_APPLICABLE, "applicable"},
      {attestation_fields::PROCESS_SLUG, "slug"},
      {attestation_fields::PROCESS_OVERLAP, "overlap"},
  };
  for (const auto& o : others) EXPECT_EQ(o.key, o.text);
}

}  // namespace
}  // namespace murvel
