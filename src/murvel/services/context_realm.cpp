/*
 * Turns a requested scope into a ContextTarget. The resolver first rejects bad names and flag
 * combinations, then has discover_context() gather repository, ids, key and URL into a DecideArgs,
 * and hands that to decide_context_target(). The decision looks nothing up itself, so another
 * caller can fill DecideArgs its own way and get the same rules.
 */
#include "murvel/services/context_realm.hpp"

#include <exception>
#include <stdexcept>

#include "murvel/core/cli_errors.hpp"

namespace murvel::context_realm {

bool is_context_realm(std::string_view scope) {
  for (auto realm : CONTEXT_REALMS)
    if (realm == scope) return true;
  return false;
}

bool ContextTarget::operator==(const ContextTarget& o) const {
  // Values compare loosely (1 == 1.0 == true); identifiers must also agree in kind.
  auto same = [](const Value& a, const Value& b) { return a.kind() == b.kind() && a == b; };
  return requested_scope == o.requested_scope && scope == o.scope && same(scope_id, o.scope_id) &&
         repo_root == o.repo_root && api_key == o.api_key && api_url == o.api_url && same(project_id, o.project_id);
}

ContextTarget decide_context_target(std::string_view scope, const DecideArgs& args) {
  if (!is_context_realm(scope)) throw cli::InvalidInput("unknown context realm: " + std::string(scope));

  std::string effective(scope);
  // Only a connected project counts here: with linked id 7 but none connected, "auto" gives
  // "personal", and fell_back_to_local() is then true.
  if (scope == "auto") effective = args.connected_project_id.is_none() ? "personal" : "project";

  Value scope_id;
  if (effective == "project") {
    if (args.connected_project_id.is_none()) throw cli::InvalidInput("scope 'project' requires a connected project");
    scope_id = args.connected_project_id;
  } else if (effective == "team") {
    // Unlike "system", a missing team id is not refused; scope_id stays none.
    if (args.team_id) scope_id = Value(*args.team_id);
  } else if (effective == "system") {
    if (!args.system_id) throw cli::InvalidInput("scope 'system' requires a system id");
    scope_id = Value(*args.system_id);
  }

  std::optional<std::string> key = args.api_key;
  // Decided on the effective scope, so "auto" that became "project" without a key is refused, not
  // turned into "personal".
  if (effective == "personal") {
    key.reset();
  } else if (!key || key->empty()) {
    throw cli::InvalidInput("scope '" + effective + "' requires a signed-in, user-scoped credential");
  }
  return ContextTarget{std::string(scope),    effective, scope_id, args.repo_root, key, args.api_url,
                       args.linked_project_id};
}

DecideArgs discover_context(std::string_view requested, std::optional<long long> team_id,
                            std::optional<long long> system_id) {
  repository::ContextMode mode = repository::resolve_context_mode(requested == "personal");
  std::optional<std::string> key = mode.api_key;
  std::string url = mode.api_url;
  // Key and URL are replaced together, so a key is never paired with the URL of the other lookup.
  if (requested != "personal" && (!key || key->empty())) {
    repository::ApiContext ctx = repository::resolve_api_context(mode.repo_root);
    key = ctx.api_key;
    url = ctx.api_url;
  }
  Value linked;
  // Read apart from mode.project_id, so that a linked project that is not connected still reaches
  // the target.
  if (mode.repo_root) {
    const Dict config = repository::load_local_config(*mode.repo_root);
    if (const Value* id = config.get("project_id")) linked = *id;
  }

  return DecideArgs{mode.repo_root, mode.project_id, key, url, team_id, system_id, linked};
}

ContextTarget resolve_context_target(std::string_view scope, const ResolveArgs& args) {
  if (!is_context_realm(scope)) throw cli::UsageError("unknown context realm: " + std::string(scope));
  if (args.local && scope != "auto" && scope != "personal")
    throw cli::UsageError("--local cannot be combined with a hosted --scope");
  // With --local, "auto" becomes "personal" before the decision, so requested local work does not
  // count as a fallback.
  const std::string requested = args.local ? "personal" : std::string(scope);
  DecideArgs decide = discover_context(requested, args.team_id, args.system_id);
  // Discovery stays outside the try, so its errors pass through unchanged.
  try {
    return decide_context_target(requested, decide);
  } catch (const std::invalid_argument& refusal) {
    std::throw_with_nested(cli::UsageError(refusal.what()));
  }
}

}  // namespace murvel::context_realm
