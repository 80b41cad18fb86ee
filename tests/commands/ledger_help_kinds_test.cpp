// The ledger's help lists the milestone kinds by hand, with a line on each;
// this ties that list to the kinds `ledger mark` accepts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "murvel/core/text.hpp"
#include "murvel/services/ledger.hpp"
#include "support/testing.hpp"

namespace murvel::testing {
namespace {

TEST(LedgerHelpKinds, ListsExactlyTheKindsMarkAccepts) {
  process::Result help = run_murvel({"ledger", "--help"});
  ASSERT_EQ(help.exit_code, 0) << help.err;
  std::vector<std::string> listed;
  bool in_list = false;
  for (const std::string& line : text::splitlines(help.out)) {
    const std::string t = text::strip(line);
    if (text::starts_with(t, "Milestone kinds")) {
      in_list = true;
    } else if (t.empty()) {
      in_list = false;
    } else if (in_list) {
      listed.push_back(t.substr(0, t.find(' ')));
    }
  }
  const std::vector<std::string> accepted(ledger::MILESTONE_KINDS.begin(), ledger::MILESTONE_KINDS.end());
  EXPECT_EQ(listed, accepted) << help.out;
}

}  // namespace
}  // namespace murvel::testing
