// `murvel attention`: record and list the cues that a human is needed (an
// agent waiting for a permission, asking a question, ...). The agents'
// Notification hooks run `attention record --from-hook`, which never fails:
// whatever happens it exits 0 and prints nothing unless --json asks for the
// record.
#pragma once

#include "murvel/core/cli.hpp"

// Design name: escalation_cli (this is murvel::commands::attention).
namespace murvel::commands::attention {

cli::Command build_attention_group();

}  // namespace murvel::commands::attention
