// Which owner a rule, memory or skill command targets: the user's personal
// tree, a team, the connected project or a system, with the credential to use.
//
// decide_context_target() is the pure decision, shared by the command line and
// the MCP server; its messages name no command-line option.
// resolve_context_target() discovers repository, project link and credential,
// then decides, turning a refusal into cli::UsageError.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "murvel/core/value.hpp"
#include "murvel/foundations/repository.hpp"

namespace murvel::context_realm {

inline constexpr std::array<std::string_view, 5> CONTEXT_REALMS = {"auto", "personal", "team", "project", "system"};

bool is_context_realm(std::string_view scope);

// An immutable value: build it once, compare by fields.
struct ContextTarget {
  std::string requested_scope;  // "personal" when local work was asked for
  std::string scope;            // effective: personal, team, project or system
  Value scope_id;               // integer, text or none
  std::optional<std::filesystem::path> repo_root;
  std::optional<std::string> api_key;  // none for "personal"
  std::string api_url;
  Value project_id;  // the linked project, reachable or not

  bool hosted() const { return scope != "personal"; }
  // A hosted write was meant (linked repository, "auto") but only the local
  // tree is reachable.
  bool fell_back_to_local() const { return scope == "personal" && requested_scope == "auto" && !project_id.is_none(); }
  bool operator==(const ContextTarget& other) const;
};

struct DecideArgs {
  std::optional<std::filesystem::path> repo_root = std::nullopt;
  Value connected_project_id = Value();  // set only when the project is reachable
  std::optional<std::string> api_key = std::nullopt;
  std::string api_url = std::string();
  std::optional<long long> team_id = std::nullopt;
  std::optional<long long> system_id = std::nullopt;
  Value linked_project_id = Value();
};

// Throws cli::InvalidInput with the refusal's message.
ContextTarget decide_context_target(std::string_view scope, const DecideArgs& args);

// What the decision needs, found as every command finds it: the repository,
// the project link (connected only when reachable), the credential and the
// URL (the user's key for a hosted scope when the project gives none).
// `requested` is the scope asked for ("personal" for local work).
DecideArgs discover_context(std::string_view requested, std::optional<long long> team_id = std::nullopt,
                            std::optional<long long> system_id = std::nullopt);

// A write to the decided target was refused or failed; the message is for the
// user (or the calling agent).
class WriteRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ResolveArgs {
  bool local = false;
  std::optional<long long> team_id = std::nullopt;
  std::optional<long long> system_id = std::nullopt;
};

// Throws cli::UsageError (with the decision's error nested as its cause) and
// passes cli::UserError of the HTTPS rule through.
ContextTarget resolve_context_target(std::string_view scope, const ResolveArgs& args = {});

using repository::ContextMode;
using repository::resolve_context_mode;

}  // namespace murvel::context_realm
