// The `rules` command group: `context` (the hook command), `show`, `add` and
// `check`, with command enforcement for agent hooks, the phase rule context
// and the conversions between rule records and the section-shaped rules cache.
//
// `rules context` never fails the agent: whatever happens it exits 0 and
// prints at most one JSON line. Patterns from the cache run under match,
// depth and time limits; a pattern that does not compile or hits a limit
// counts as no match. A rules cache that cannot be read or parsed counts as
// missing, so the built-in guards stay active.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "murvel/services/wire_schema.hpp"
#include "murvel/core/cli.hpp"
#include "murvel/core/value.hpp"
#include "murvel/display/cache_views.hpp"
#include "murvel/foundations/personal_context.hpp"
#include "murvel/services/context_realm.hpp"
#include "murvel/services/hook_rules.hpp"

namespace murvel::policy_cli {

cli::Command build_rules_group();

// A saved rule: "created" or "updated", the contract item and, for the
// personal store, the slug it was filed under.
struct SavedRule {
  std::string operation;
  Value item;
  std::optional<std::string> slug;
};

// What `rules add` (and the MCP server's rule tool) does with a rule once the
// target is decided: the personal rules file or the hosted scope. Throws
// context_realm::WriteRefused with the message for the user.
SavedRule save_rule(const context_realm::ContextTarget& target, const personal_context::NewRule& rule);

// ---------------------------------------------------------------------------
// Command enforcement

// slug -> {description, enforcement, command_pattern}, in evaluation order:
// the surviving built-in defaults, then the cache's enforceable process rules.
Dict _effective_enforcement_rules(const Value& cache);
// False only for a process entry of a prepared rules form that cannot take
// part in the enforcement rules for `command`.
bool _may_enforce(const hook_rules::Entry& entry, std::string_view command);

// The time all patterns of one hook call may take together; past it the
// remaining rules are skipped (logged at debug level) and the call answers
// nothing.
inline constexpr std::chrono::milliseconds HOOK_PATTERN_BUDGET{100};

// The first rule whose pattern is found in the command line, within
// HOOK_PATTERN_BUDGET.
std::optional<std::pair<Value, Dict>> _matched_enforcement_rule(std::string_view command, const Dict& rules);
// Text every match of `pattern` must contain: the plain characters the
// pattern starts with (after "^", "\b" and the like), when nothing outside
// groups and classes offers an alternative and no inline option could change
// how they read; empty when there is no such text of two bytes or more. A
// command without it cannot match, so its pattern need not be compiled.
std::string_view _required_literal(std::string_view pattern);

// {"hookSpecificOutput": ...} with the decision ("ask"/"deny") and the
// reason, or Codex CLI's advisory context for an "ask".
Dict _render_enforcement_decision(std::string_view decision, std::string_view reason, std::string_view agent);

// The permission answer for a shell command, or nothing.
std::optional<Dict> _enforcement_payload(std::string_view command, const Value& cache, const Dict& local_config,
                                         std::string_view agent);

// ---------------------------------------------------------------------------
// Phase rule context

inline constexpr std::size_t PHASE_CONTEXT_MAX_CHARS = 9000;
extern const std::string_view SESSION_START_CONTEXT_INTRO;

// Flat records {name, rule_type, description, applies_at} of the active rules
// of the cache, section by section; with `keep`, only the records for which
// it holds, given the rule type and the record's `applies_at`.
using RuleFilter = std::function<bool(std::string_view rule_type, const Value& applies_at)>;
List _flatten_cached_rules(const Dict& data, const RuleFilter& keep = {});

// The bounded text block of the rules of a phase. Throws cli::DamagedData
// for an element that is not a mapping.
std::string _render_phase_context(const List& rules_for_phase, bool session_start = false);

// The hook command's work; returns the line to print (empty: print nothing).
// Throws on internal errors; the command swallows them.
std::string _rules_context_answer(const std::optional<std::string>& phase, const std::string& event,
                                  const std::string& agent, const std::optional<Dict>& payload_override = {});

// ---------------------------------------------------------------------------
// Rule records

// A raw rule mapping (camelCase or snake_case keys) as a RuleItem. Throws
// wire_schema::ValidationError for values of the wrong type.
wire_schema::Record _public_rule(const Dict& raw, std::string_view default_scope, const Value& default_scope_id);

// The same, or nothing (with `warn`, after a warning on stderr naming the
// rule and the offending fields): one malformed stored rule never hides the
// others.
std::optional<wire_schema::Record> _public_rule_or_skip(const Dict& raw, std::string_view default_scope,
                                                        const Value& default_scope_id, bool warn = true);

// A sections mapping as rule records, in section-table order; malformed rules
// are skipped as above.
std::vector<wire_schema::Record> _flatten_rule_sections(const Dict& data, std::string_view default_scope,
                                                        const Value& default_scope_id, bool warn_skipped = true);

// Rule records back into a sections mapping.
Dict _rules_sections(const std::vector<wire_schema::Record>& items);

// ---------------------------------------------------------------------------
// rules check

inline constexpr std::size_t REMINDER_LIMIT = 8;

// The constraint lines and summary for the staged changes; returns the exit
// code. Prints "Failed to get staged diff." and throws cli::Exit{1} when git
// cannot give the staged diff.
int _evaluate_constraints(const std::filesystem::path& repo_root, const Dict& guardrails);

void _print_attestation_reminder(const std::vector<_display::SemanticRule>& semantic_rules);

}  // namespace murvel::policy_cli
