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

// A table with a "bold cyan" header row and cells padded by one blank.
output::Table _new_table(const std::vector<std::pair<std::string, output::Column>>& columns);
// `value`'s share of `total` in whole percent, ties to even ("23%"); "—" for
// a zero or absent total.
std::string _share(double value, std::optional<double> total);
// The first line of `text` (stripped first), cut to `limit` characters plus
// "…" when longer.
std::string _clip(std::string_view text, std::size_t limit);
// 12345 -> "12,345".
std::string _group(long long n);

// The static-prefix makeup table, or none when `makeup` holds no rows.
std::optional<output::Table> _makeup_table(const Value& makeup);
// The tool-call table, highest count first, or none for an empty trace.
std::optional<output::Table> _tools_table(const Value& trace);
// "key=value · key=value" (values clipped to MAX_EVIDENCE_VALUE, escaped);
// empty for anything but a non-empty mapping.
std::string _format_evidence(const Value& evidence);
// The timeline lines of the last MAX_MILESTONES_SHOWN milestones.
std::vector<std::string> _milestone_lines(const Value& milestones);

void _render_context(const Dict& data, const Dict& facts);
void _render_files(const Dict& facts);
void _render_process(const Dict& facts, const Dict& process);
void _render_shipped(const Value& shipped);
void _render_impact(const Value& impact);

// Prints the panel of a SessionShowData record (its dump).
void render_session_panel(const Dict& data);

}  // namespace murvel::session_panel
