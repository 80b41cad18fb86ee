/*
 * Builds the answer a hook prints, then writes it as one JSON line. The agent's table row selects
 * the shape, and the event decides whether there is an answer at all; an empty result means there
 * is nothing to print.
 */
#include "murvel/hooks/hook_output.hpp"

#include <cstdio>

#include "murvel/agents/table.hpp"
#include "murvel/core/json.hpp"

namespace murvel::hook_output {

namespace {

// Events after which nothing the hook says can reach the model.
bool takes_no_context(std::string_view event) {
  // Names are compared with case, so both spellings of an event are listed.
  return event == "Stop" || event == "SubagentStop" || event == "SessionEnd" || event == "stop" ||
         event == "sessionEnd";
}

bool is_session_start(std::string_view event) {
  return event == "SessionStart" || event == "sessionStart" || event == "session_start";
}

}  // namespace

std::optional<Dict> render_hook_context(std::string_view agent, std::string_view event, std::string_view text,
                                        bool gate) {
  (void)gate;  // a gate answer has the same shape: context only, never a decision
  const agents::table::Agent* row = agents::table::find(agent);
  // An agent not in the table has no row and gets the general shape below.
  if (row && row->context_answer == agents::table::ContextAnswer::SessionStartOnly) {
    if (!is_session_start(event)) return std::nullopt;
    return Dict{{"additional_context", Value(text)}};
  }
  if (takes_no_context(event)) return std::nullopt;
  Dict inner{{"hookEventName", Value(event)}, {"additionalContext", Value(text)}};
  return Dict{{"hookSpecificOutput", Value(std::move(inner))}};
}

std::string answer_line(const Value& answer) { return json::spaced(answer) + "\n"; }

bool print_answer(const Value& answer) {
  std::string line = answer_line(answer);
  bool ok = std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
  // The flush comes first in the condition, so it runs even after a short write.
  return std::fflush(stdout) == 0 && ok;
}

}  // namespace murvel::hook_output
