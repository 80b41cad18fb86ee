/*
 * Checks how spellings of a phase fold to one snake_case name, which phases are gates, which shell
 * commands a gate matches and which records a phase selects. The tests share no state, and table
 * rows print their input on failure.
 */
#include "murvel/services/phases.hpp"

#include <gtest/gtest.h>

#include "murvel/core/yaml.hpp"

TEST(Phases, FoldAndGates) {
  for (const char* p : {"session_start", "SessionStart", " session-start ", "SESSION_START"})
    EXPECT_EQ(murvel::phases::fold_phase(p), "session_start") << p;
  EXPECT_EQ(murvel::phases::fold_phase("PreCommit"), "pre_commit");
  EXPECT_TRUE(murvel::phases::is_gate_phase("pre_commit"));
  // The hyphenated spelling passes unfolded, so the gate check must accept variants itself.
  EXPECT_TRUE(murvel::phases::is_gate_phase("pre-push"));
  EXPECT_FALSE(murvel::phases::is_gate_phase("session_start"));
  EXPECT_FALSE(murvel::phases::is_gate_phase("implement"));
}

TEST(Phases, CommandsTheGatesGuard) {
  struct Case {
    const char* command;
    bool commit, push;
  };
  // Staging counts for pre_commit as well as committing. Options between git and its subcommand
  // are skipped, yet the subcommand must be a whole word: commit-tree and legit do not match.
  const Case cases[] = {
      {"git commit -m x", true, false},
      {"git add -A", true, false},
      {"cd sub && git commit -am wip", true, false},
      {"git -C repo commit -m x", true, false},
      {"git -c core.hooksPath=/dev/null commit -m x", true, false},
      {"/usr/bin/git push origin main", false, true},
      {"FOO=1 git push", false, true},
      {"git status; git push --force", false, true},
      {"git commit-tree abc", false, false},
      {"git log --grep commit", false, false},
      {"echo git commit", true, false},  // a mention is enough: the gate only injects context
      {"legit commit", false, false},
      {"ls", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(murvel::phases::command_matches_gate(c.command, "pre_commit"), c.commit) << c.command;
    EXPECT_EQ(murvel::phases::command_matches_gate(c.command, "pre_push"), c.push) << c.command;
    EXPECT_FALSE(murvel::phases::command_matches_gate(c.command, "session_start")) << c.command;
  }
}

TEST(Phases, FilterByPhase) {
  murvel::Value records = murvel::yaml::load(R"(
- {name: a, applies_at: [pre_commit]}
- {name: b, applies_at: [Pre-Commit, other]}
- {name: c, applies_at: pre_commit}
- {name: d, applies_at: []}
- not a mapping
)");
  // Entries of applies_at are folded too, so b matches through Pre-Commit. A bare string (c), an
  // empty list (d) and a non-mapping are dropped without an error.
  murvel::List got = murvel::phases::filter_by_phase(records.as_list(), "pre_commit");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].get("name")->as_str(), "a");
  EXPECT_EQ(got[1].get("name")->as_str(), "b");
}
