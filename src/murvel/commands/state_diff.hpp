// The structural difference between two architecture states.
//
// The result is a mapping, empty when the states are equal:
//   metadata:            {<field>: {old: ..., new: ...}}        changed fields
//   <category>:          per category that differs
//     added:             [slug, ...]     entries only in the new state
//     removed:           [slug, ...]     entries only in the old state
//     modified:          {slug: {<field>: {old: ..., new: ...}}}
// A category (or an entry) that is not a mapping on both sides, and differs,
// is given whole as {old: ..., new: ...}. The entries of `data_model` are its
// `entities`. Categories come in the new state's order, then those only in the
// old one; a missing side reads as null.
#pragma once

#include "murvel/core/value.hpp"

namespace murvel::commands::state_diff {

Value compute_state_diff(const Value& old_state, const Value& new_state);

}  // namespace murvel::commands::state_diff
