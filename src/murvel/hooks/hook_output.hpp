// Answers printed to an agent's hook: context injected into the agent's
// session, in each agent's own payload shape.
//
// Shapes by agent (agents/table.hpp: context_answer; the name as given):
//   claude-code, codex-cli, gemini-cli and any other name (the empty one
//   included):  {"hookSpecificOutput": {"hookEventName": <event>,
//                                       "additionalContext": <text>}}
//   cursor:      {"additional_context": <text>} at the session start only.
// No answer carries a permission decision: context injected at a gate
// (`gate` true) must never approve the command it rides on, which an
// "allow" would do (it skips the user's own prompt, and Codex CLI drops the
// whole answer for an "allow" without a rewritten input). Decisions come
// only from the enforcement answers of the rules command.
//
// Events at which an agent takes no context (turn end, session end) answer
// nothing, as does Cursor at any event but the session start.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "murvel/core/value.hpp"

namespace murvel::hook_output {

std::optional<Dict> render_hook_context(std::string_view agent, std::string_view event, std::string_view text,
                                        bool gate = false);

// The line an answer is printed as: ", " and ": " separators, every
// character outside ASCII escaped, a final newline.
std::string answer_line(const Value& answer);

// Writes the answer line to standard output in one write and flushes.
// Returns false when it could not be written (the reader went away).
bool print_answer(const Value& answer);

}  // namespace murvel::hook_output
