// A skill as a contract item, and the one writer of a new skill: `skills add`
// and the MCP server's skill tool both call it.
#pragma once

#include <optional>
#include <string>

#include "murvel/core/value.hpp"
#include "murvel/services/context_realm.hpp"
#include "murvel/services/wire_schema.hpp"

namespace murvel::skill_service {

// The refusal of a skill without content.
inline constexpr const char* EMPTY_SKILL = "Skill content is empty.";

// The contract item of any skill record.
wire_schema::Record public_skill(const Value& raw, const std::string& default_scope, const Value& default_scope_id);

// What `skills add` (and the MCP server's skill tool) saves.
struct NewSkill {
  std::string name, content;
  std::optional<std::string> slug, description;
  bool force = false;
};

// A saved skill: "created" or "updated", the contract item and, for the
// personal store, the slug and the file written.
struct SavedSkill {
  std::string operation;
  Value item;
  std::optional<std::string> slug;
  std::optional<std::string> saved_path;
};

// Saves to the target's owner: the personal store or the hosted scope.
// Throws context_realm::WriteRefused with the message for the user.
SavedSkill save_skill(const context_realm::ContextTarget& target, const NewSkill& skill);

}  // namespace murvel::skill_service
