// The Stop answer in the review stage names what clears the gate.
#include <gtest/gtest.h>

#include "murvel/core/json.hpp"
#include "support/testing.hpp"

namespace murvel {
namespace {

using testing::GitRepo;
using testing::run_murvel;

TEST(ReviewGateText, UnmetReviewNamesTheRoundWithItsResultAndReviewClean) {
  GitRepo repo;
  // Gives the new repository a first commit, so HEAD resolves before the loop starts.
  repo.git({"commit", "-q", "--allow-empty", "-m", "seed"});
  ASSERT_EQ(run_murvel({"loop", "start", "x"}, {.cwd = repo.root()}).exit_code, 0);
  ASSERT_EQ(run_murvel({"loop", "advance", "--slug", "x", "--to", "review"}, {.cwd = repo.root()}).exit_code, 0);
  auto gate = run_murvel({"loop", "gate", "--agent", "claude-code", "--slug", "x"},
                         {.cwd = repo.root(), .input = "{\"session_id\": \"s1\"}"});
  // The gate exits with 0 even when it holds the turn back; the refusal is in the JSON on stdout.
  ASSERT_EQ(gate.exit_code, 0) << gate.err;
  const Value answer = json::parse(gate.out);
  // Matches the full text, so any change of wording must be made here too. It says round 0 because
  // no review round has been marked yet.
  EXPECT_EQ(answer.get("reason")->as_str(),
            "[murvel loop gate] change 'x' is in the review loop with unmet exit criteria:\n"
            "- review not clean (round 0) \u2014 run another fresh-eyes round, then `murvel ledger mark review-round "
            "--round <N> --evidence result=<clean|not-clean>` and `murvel ledger mark review-clean` when clean\n"
            "Address these (or, if the human released you, run `murvel loop release --slug x --by <who>`), then "
            "finish your turn.");
  // The text works as written: review-clean with no round clears the gate.
  ASSERT_EQ(run_murvel({"ledger", "mark", "review-clean", "--slug", "x"}, {.cwd = repo.root()}).exit_code, 0);
  // Repeats the first call with the same arguments and session, so the mark just made is the only
  // difference between the two answers.
  gate = run_murvel({"loop", "gate", "--agent", "claude-code", "--slug", "x"},
                    {.cwd = repo.root(), .input = "{\"session_id\": \"s1\"}"});
  EXPECT_EQ(gate.exit_code, 0);
  // Empty output is what tells a cleared gate from a refusal, since both exit with 0.
  EXPECT_EQ(gate.out, "");
}

}  // namespace
}  // namespace murvel
