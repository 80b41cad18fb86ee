// `murvel diagram show MODE --json`: the architecture or data-flow diagram of
// the local cache as the versioned contract line for the desktop app.
#pragma once

#include <string_view>

#include "murvel/core/cli.hpp"
#include "murvel/core/value.hpp"

// Design name: chart_cli (this is murvel::commands::diagram).
namespace murvel::commands::diagram {

// The DiagramData dump for `mode` ("architecture" or "data-flow") from a
// diagram cache (none: no cache) and, in the data-flow mode, the
// `data_flows` section of the state cache. Values of a form the contract
// cannot carry are left out or nulled rather than failing the answer.
Value diagram_data(std::string_view mode, const Value& diagram, const Value& data_flows);

cli::Command build_diagram_group();

}  // namespace murvel::commands::diagram
