// Rules as records: the conversions between raw rule mappings, the rule
// records of the machine output contract and the section-shaped rules cache,
// and the one writer of a new rule (`rules add` and the MCP server's rule
// tool both call it).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murvel/core/value.hpp"
#include "murvel/foundations/personal_context.hpp"
#include "murvel/services/context_realm.hpp"
#include "murvel/services/wire_schema.hpp"

namespace murvel::rule_service {

// A raw rule mapping (camelCase or snake_case keys) as a RuleItem. Throws
// wire_schema::ValidationError for values of the wrong type.
wire_schema::Record public_rule(const Dict& raw, std::string_view default_scope, const Value& default_scope_id);

// The same, or nothing (with `warn`, after a warning on stderr naming the
// rule and the offending fields): one malformed stored rule never hides the
// others.
std::optional<wire_schema::Record> public_rule_or_skip(const Dict& raw, std::string_view default_scope,
                                                       const Value& default_scope_id, bool warn = true);

// A sections mapping as rule records, in section-table order; malformed rules
// are skipped as above.
std::vector<wire_schema::Record> flatten_rule_sections(const Dict& data, std::string_view default_scope,
                                                       const Value& default_scope_id, bool warn_skipped = true);

// Rule records back into a sections mapping.
Dict rules_sections(const std::vector<wire_schema::Record>& items);

// A saved rule: "created" or "updated", the contract item and, for the
// personal store, the slug it was filed under.
struct SavedRule {
  std::string operation;
  Value item;
  std::optional<std::string> slug;
};

// Saves a rule to the target's owner: the personal rules file (whose
// prepared form is refreshed) or the hosted scope. A rule that could never
// act as asked (a command pattern outside a process rule or one that does not
// compile; a personal process rule that blocks with no command to match) is
// refused before anything is written.
// Throws context_realm::WriteRefused with the message for the user.
SavedRule save_rule(const context_realm::ContextTarget& target, const personal_context::NewRule& rule);

}  // namespace murvel::rule_service
