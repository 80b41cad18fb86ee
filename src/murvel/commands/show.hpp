// `murvel show`: the deprecated read-only views of the cached project
// context (rules, architecture, state, code map) and the example attestation.
// `murvel state show` and `murvel rules show` replace them.
#pragma once

#include "murvel/core/cli.hpp"
#include "murvel/core/value.hpp"

namespace murvel::commands::show {

// The concise views of the state and map caches, as display markup.
std::string format_state(const Value& state);
std::string format_map(const Value& map);

cli::Command build_show_group();

}  // namespace murvel::commands::show
