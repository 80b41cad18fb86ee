// Durations written as a count and a unit: "90s", "30m", "24h", "7d", "2w".
#pragma once

#include <chrono>
#include <string_view>

namespace murvel::commands::duration {

// The span `text` names; throws cli::UserError for any other text.
std::chrono::seconds parse_duration(std::string_view text);

}  // namespace murvel::commands::duration
