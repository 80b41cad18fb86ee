// The session panel: the human view of one session (context use, tools,
// files written, commits shipped, staged impact, process), printed on the
// shared console.
//
// The panel only prints: it never changes the record and catches nothing.
// Every value taken from the record (transcripts, ledgers, attestations) is
// escaped before it enters a marked-up line, so brackets, control characters
// and odd text print as text. Every row is one line: long values are clipped
// and long lists capped with a line counting what was left out.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "murvel/core/value.hpp"
#include "murvel/display/output.hpp"

namespace murvel::session_panel {

inline constexpr std::size_t MAX_FILES_SHOWN = 5;
inline constexpr std::size_t MAX_MILESTONES_SHOWN = 12;
inline constexpr std::size_t MAX_EVIDENCE_VALUE = 40;
inline constexpr std::size_t MAX_COMMITS_SHOWN = 8;
inline constexpr std::size_t MAX_ELEMENTS_SHOWN = 6;
inline constexpr std::size_t MAX_SUMMARY = 72;

// The hint shown for the reason of an unavailable view, or none for a reason
// without one.
std::optional<std::string_view> unavailable_hint(std::string_view reason);

// Prints the panel of a SessionShowData record (its dump).
void render_session_panel(const Dict& data);

namespace detail {
// Reached only by the tests; not part of the module's surface.
// `value`'s share of `total` in whole percent, ties to even ("23%"); "—" for
// a zero or absent total.
std::string share(double value, std::optional<double> total);
// The first line of `text` (stripped first), cut to `limit` characters plus
// "…" when longer.
std::string clip(std::string_view text, std::size_t limit);
}  // namespace detail

}  // namespace murvel::session_panel
