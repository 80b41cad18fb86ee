// Joining the layers of context a workspace sees: the user's personal rules
// and the project's cached rules.
#pragma once

#include "murvel/core/value.hpp"

namespace murvel::context_resolution {

// One sections mapping (section key -> slug -> entry) of both inputs. Sections
// come in the order first met, personal first; within a section the personal
// entries come first and a project entry with the same slug replaces the
// personal one in place: the project's rule is the one the team agreed on.
// A section that is not a mapping is dropped, and so is a section left
// empty, so the result is empty exactly when neither side holds a rule.
// Inputs that are not mappings count as empty.
Dict merge_rule_sections(const Value& personal, const Value& project);

}  // namespace murvel::context_resolution
