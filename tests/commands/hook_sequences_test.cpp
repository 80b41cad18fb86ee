// Fixed sequences of setup, lefthook, chmod, commit and remove steps (see
// hook_sequences.hpp): every sequence that ever broke a rule, the ones a
// user met first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/hook_sequences.hpp"

namespace murvel {
namespace {

using testing::sequences::parse_sequence;
using testing::sequences::pinned_lefthook;
using testing::sequences::Sequence;
using testing::sequences::Walk;

void walk_fixed(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    const Sequence s = parse_sequence(line);
    const auto lefthook = pinned_lefthook();
    if (testing::sequences::with_lefthook(s.layout) && !lefthook)
      GTEST_SKIP() << "lefthook is not installed (tests/conformance/lefthook: npm ci)";
    Walk walk(s, lefthook);
    walk.run();
  }
}

// A hook of the user's that murvel chains keeps running beside lefthook,
// whichever came first, through a second setup, and comes back after
// removal and `lefthook uninstall`.
TEST(HookSequences, AChainedHookKeepsRunningBesideLefthook) {
  walk_fixed({
      "lefthook post-commit=link | lefthook-install setup commit commit setup commit commit remove lefthook-uninstall",
      "lefthook post-commit=program | lefthook-install setup commit commit setup commit commit remove "
      "lefthook-uninstall",
      "lefthook post-commit=link | setup lefthook-install commit commit setup commit commit remove lefthook-uninstall",
      "lefthook post-commit=program | setup lefthook-install commit commit setup commit commit remove "
      "lefthook-uninstall",
      "lefthook post-commit=program | lefthook-install setup commit commit ensure commit remove lefthook-uninstall",
      "lefthook pre-commit=program | setup lefthook-install commit setup commit remove lefthook-uninstall",
      // With lefthook's own post-commit key, the hook stays set aside, and a
      // later setup leaves lefthook's post-commit commands running.
      "lefthook-post pre-commit=link commit-msg=none post-commit=link | commit setup lefthook-install commit setup "
      "setup commit remove lefthook-uninstall",
  });
}

// A hook murvel set aside switched off, made executable again beside
// lefthook's hook.
TEST(HookSequences, AHookSwitchedBackOnBesideLefthookRuns) {
  walk_fixed({
      "lefthook post-commit=off | setup lefthook-install commit setup +x:post-commit setup commit remove "
      "lefthook-uninstall",
      "lefthook post-commit=off | lefthook-install setup commit +x:post-commit setup commit commit remove "
      "lefthook-uninstall",
      "lefthook pre-commit=off | setup lefthook-install commit +x:pre-commit setup commit remove lefthook-uninstall",
      "lefthook pre-commit=off | lefthook-install setup commit +x:pre-commit setup commit remove lefthook-uninstall",
      // lefthook's configuration lists the post-commit hook for the team's
      // own commands: nothing runs a hook set aside there.
      "lefthook-post post-commit=off | setup lefthook-install commit +x:post-commit commit remove lefthook-uninstall",
  });
}

// The doctor looks at the hooks before the commit: lefthook writing its
// hooks again during it (its configuration changed) may mend what it named.
TEST(HookSequences, TheDoctorBeforeLefthookWritesItsHooksAgain) {
  walk_fixed({
      "lefthook pre-commit=shell commit-msg=program post-commit=off | lefthook-install +x:post-commit setup "
      "-x:post-commit commit commit remove lefthook-uninstall",
  });
}

// murvel's key taken out of lefthook.yml by hand, or the lefthook.yml of
// another clone's `murvel setup remove` pulled: lefthook's hook there runs
// nothing, so a hook of the user's it set aside runs no more. The doctor
// names it, and so does the commit or the next sync; setup hooks, or
// removal and `lefthook uninstall`, run it again.
TEST(HookSequences, AHookSetAsideForAKeyTakenOutIsNamed) {
  walk_fixed({
      "lefthook post-commit=program | setup lefthook-install setup commit unkey:post-commit commit commit setup "
      "commit remove lefthook-uninstall",
      "lefthook commit-msg=link post-commit=shell | lefthook-install setup commit setup unkey:post-commit commit "
      "unkey:commit-msg commit remove lefthook-uninstall",
      "lefthook commit-msg=program post-commit=program | setup lefthook-install commit pull-remove commit commit "
      "setup commit remove lefthook-uninstall",
      "lefthook-post commit-msg=shell post-commit=link | setup lefthook-install commit pull-remove commit remove "
      "lefthook-uninstall lefthook-install commit",
  });
}

// husky runs its hooks through sh whatever their mode, and so murvel runs a
// hook of the user's that it keeps aside there.
TEST(HookSequences, HuskyRunsAChainedHookWhateverItsMode) {
  walk_fixed({
      "husky pre-commit=exit post-commit=link | setup commit -x:post-commit -x:pre-commit commit remove",
  });
}

}  // namespace
}  // namespace murvel
