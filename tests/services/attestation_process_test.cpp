// The change an attestation names and its `process` section: one rule for
// the commit gate and for the filing after the commit, which differ only in
// where they look when no change slug is listed.
#include <gtest/gtest.h>

#include "murvel/core/cli_errors.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/services/attestation.hpp"
#include "murvel/services/ledger_seal.hpp"
#include "support/testing.hpp"

namespace murvel::attestation {
namespace {

TEST(AttestationProcess, TheChangeNamedByEachFallback) {
  const struct {
    const char* yaml;
    std::optional<std::string> at_gate, at_filing;  // nullopt: none named
  } cases[] = {
      {"provenance: {murvel_change_specs: [NOT-A-SLUG, add-x, add-y]}\nslug: top\nprocess: {slug: proc}", "add-x",
       "add-x"},
      {"slug: top\nprocess: {slug: proc}", "top", "proc"},
      {"slug: 5\nprocess: {slug: ''}", std::nullopt, std::nullopt},
      {"provenance: {murvel_change_specs: add-x}\nprocess: {slug: proc}", std::nullopt, "proc"},
      {"summary: nothing named", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const Value data = yaml::load(c.yaml);
    EXPECT_EQ(change_slug(data, SlugFallback::top_level_slug), c.at_gate) << c.yaml;
    EXPECT_EQ(change_slug(data, SlugFallback::process_slug), c.at_filing) << c.yaml;
  }
  // The section's own slug set but not text is damage the filing reports.
  EXPECT_THROW(change_slug(yaml::load("process: {slug: [a]}"), SlugFallback::process_slug), cli::DamagedData);
}

TEST(AttestationProcess, ANameThatIsNoChangeSlugNeverReachesALedger) {
  testing::TempDir dir;
  ledger::LedgerSnapshot ledgers(dir.path());
  EXPECT_THROW(gate_process_section(yaml::load("slug: ../../etc"), ledgers, {}), paths::UnsafeSlugError);
  EXPECT_THROW(filing_process_section(yaml::load("process: {slug: ../x}"), dir.path()), paths::UnsafeSlugError);
  // Named, but no ledger yet: the change without a section.
  const ProcessSection none = gate_process_section(yaml::load("slug: add-x"), ledgers, {"a.c (also in add-y)"});
  EXPECT_EQ(none.slug, "add-x");
  EXPECT_TRUE(none.section.is_none());
}

}  // namespace
}  // namespace murvel::attestation
