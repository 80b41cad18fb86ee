// Lifecycle phases at which rules apply, and the git gates among them.
//
// A phase name is folded to its canonical key before it is compared:
// surrounding blanks removed, lower case, "-" and " " turned into "_", and
// the CamelCase hook event spellings mapped onto the key ("SessionStart" ->
// "session_start", "PreCommit" -> "pre_commit").
//
// The gate phases guard particular shell commands: "pre_commit" guards
// `git commit` and `git add`, "pre_push" guards `git push`. A git command is
// recognised anywhere in a command line (after `&&`, `;`, `|`, an
// environment assignment or `cd x &&`), with git's own options before the
// subcommand skipped (`git -C dir commit`, `git -c k=v push`).
#pragma once

#include <string>
#include <string_view>

#include "murvel/core/value.hpp"

namespace murvel::phases {

// The canonical key of a phase name.
std::string fold_phase(std::string_view phase);

// True for the phases that guard shell commands.
bool is_gate_phase(std::string_view phase);

// True when `command` is one that the gate `phase` guards; false for every
// command at a phase that is not a gate.
bool command_matches_gate(std::string_view command, std::string_view phase);

// The records (mappings with `applies_at`) that apply at the phase `key`:
// those whose `applies_at` is a list holding a text that folds to `key`.
// Records that are not mappings are skipped. Order is kept.
List filter_by_phase(const List& records, std::string_view key);

}  // namespace murvel::phases
