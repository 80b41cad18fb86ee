// Random walks of setup, lefthook, chmod, commit and remove steps over every
// hook layout (see hook_sequences.hpp). The walks are seeded: the same seed
// walks the same sequences, and a failure prints its sequence as a line to
// keep as a fixed case in hook_sequences_test.cpp.
//   MURVEL_WALKS=<n>      sequences per layout (default: a short run)
//   MURVEL_WALK_SEED=<s>  the first seed (default: fixed; "random" takes one)
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "commands/hook_sequences.hpp"

namespace murvel {
namespace {

using testing::sequences::Layout;
using testing::sequences::pinned_lefthook;
using testing::sequences::random_sequence;
using testing::sequences::sequence_line;
using testing::sequences::Walk;

int walks_per_layout() {
  const char* n = std::getenv("MURVEL_WALKS");
  return n && *n ? std::atoi(n) : 6;
}

unsigned first_seed() {
  const char* s = std::getenv("MURVEL_WALK_SEED");
  if (!s || !*s) return 1;
  if (std::string(s) == "random") return std::random_device{}();
  return static_cast<unsigned>(std::strtoul(s, nullptr, 10));
}

void walk_layout(Layout layout) {
  const auto lefthook = pinned_lefthook();
  if (testing::sequences::with_lefthook(layout) && !lefthook)
    GTEST_SKIP() << "lefthook is not installed (tests/conformance/lefthook: npm ci)";
  const unsigned seed = first_seed();
  const int walks = walks_per_layout();
  testing::sequences::Tally tally;
  for (int i = 0; i < walks; ++i) {
    std::mt19937 rng(seed + static_cast<unsigned>(i) * 7919u + static_cast<unsigned>(layout));
    const auto sequence = random_sequence(rng, layout, 12);
    SCOPED_TRACE("seed " + std::to_string(seed) + ", walk " + std::to_string(i) + ": " + sequence_line(sequence));
    Walk walk(sequence, lefthook, &tally);
    walk.run();
    if (walk.failed()) break;
  }
  std::printf("seed %u: %s\n", seed, tally.report().c_str());
}

TEST(HookWalks, Plain) { walk_layout(Layout::Plain); }
TEST(HookWalks, HooksPath) { walk_layout(Layout::HooksPath); }
TEST(HookWalks, Husky) { walk_layout(Layout::Husky); }
TEST(HookWalks, Lefthook) { walk_layout(Layout::Lefthook); }
TEST(HookWalks, LefthookPost) { walk_layout(Layout::LefthookPost); }

}  // namespace
}  // namespace murvel
