// Machine-checkable constraint rules evaluated against a staged change.
//
// Local and deterministic: the same rules, diff text, file list and working
// tree always give the same results, and nothing here reaches the network.
// A constraint that cannot actually be checked (no usable configuration, no
// check type, an unknown check type, a configuration value of the wrong kind,
// or a pattern too costly to run on this diff) is never skipped and never
// passed: its result says `passed` false and `unevaluated` true.
//
// The checks read the working tree under `codebase_path` at call time (not
// the index). File-system errors other than a missing entry propagate out of
// evaluate_guardrails and end the whole evaluation.
#pragma once

#include <chrono>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murvel/core/value.hpp"

namespace murvel::constraint_judge {

// Forbidden patterns longer than this (in characters) are never compiled.
inline constexpr std::size_t MAX_PATTERN_LEN = 1000;

// Limits for patterns from the rules cache, which come from outside. A search
// that hits one reports its constraint unevaluated.
inline constexpr std::uint32_t PATTERN_MATCH_LIMIT = 200'000;
inline constexpr std::uint32_t PATTERN_DEPTH_LIMIT = 200'000;
// Seconds one pattern may search one diff in all.
inline constexpr double PATTERN_TIME_LIMIT = 2.0;
// The time all patterns of one evaluation may take together; a pattern left
// without time is not run and its constraint reported unevaluated.
inline constexpr std::chrono::milliseconds CHECK_PATTERN_BUDGET{10000};

// Evaluates each active constraint rule (ruleType "constraint" or "guardrail",
// status "active"/"accepted"/absent) in order and returns one result per
// evaluated rule: {slug, passed, unevaluated, severity, message}.
List evaluate_guardrails(const List& rules, std::string_view diff_text, const std::vector<std::string>& changed_files,
                         std::string_view codebase_path);

namespace detail {
// Reached only by the tests; not part of the module's surface.

// Dispatches on the check type; an unknown type gives an unevaluated outcome.
// Outcomes are {passed, message} plus `unevaluated` true when not checked.
Dict evaluate_check(const Value& check_type, const Dict& config, std::string_view diff_text,
                    const std::vector<std::string>& changed_files, std::string_view codebase_path);

// The added lines of a unified diff, without their "+", joined with "\n".
std::string added_lines(std::string_view diff_text);
// The same, limited to changed files that match one of `file_patterns`.
std::string added_lines_for_files(std::string_view diff_text, const std::vector<std::string>& changed_files,
                                  const std::vector<std::string>& file_patterns);
bool file_matches_patterns(std::string_view filepath, const std::vector<std::string>& patterns);

// The forbidden-pattern check; returns a check outcome.
Dict check_diff_must_not_contain(const Dict& config, std::string_view diff_text,
                                 const std::vector<std::string>& changed_files);
}  // namespace detail

}  // namespace murvel::constraint_judge
