// Enriching an attestation before it is filed: the developer from the git
// identity and, within an agent's session, the agent's name as the registry
// spells it and, in the maker's own session, the session's telemetry.
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "murvel/agents/registry.hpp"
#include "murvel/agents/session_finder.hpp"
#include "murvel/core/log.hpp"
#include "murvel/foundations/attestation_fields.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/services/attestation_filing.hpp"
#include "murvel/services/attestation_filing_internal.hpp"
#include "murvel/services/attestation_log.hpp"
#include "murvel/services/sync_diagnostics.hpp"

namespace murvel::attestation_filing {

using namespace internal;
using attestation_log::present;

namespace {

// The agent's name as the registry spells it, when one is present. An
// absent one stays absent: the session filing it may be another than the
// one that made the commit (the gate and the writers name the maker).
void canonical_agent(Dict& parsed) {
  if (!present(parsed, attestation_fields::AGENT)) return;
  try {
    const Value& raw = *parsed.get(attestation_fields::AGENT);
    parsed.set(attestation_fields::AGENT,
               Value(agents::registry::normalize_agent_name(raw.is_str() ? raw.as_str() : raw.to_text())));
  } catch (const std::exception& error) {
    sync_diagnostics::debug_with_error(logger(), "Agent name normalization failed", error);
  }
}

// Whether this filing runs in the very session that made the commit: the
// attestation names the active adapter's agent and the session id this
// process's environment names (not the agent's busiest session, which may
// be another one).
bool in_makers_session(const Dict& parsed, const agents::AgentAdapter& adapter) {
  if (!present(parsed, attestation_fields::AGENT) || !present(parsed, attestation_fields::AGENT_SESSION_ID))
    return false;
  if (parsed.get(attestation_fields::AGENT)->to_text() != adapter.name()) return false;
  std::optional<std::string> session_id = session_finder::told_session_id(&adapter);
  return session_id && *session_id == parsed.get(attestation_fields::AGENT_SESSION_ID)->to_text();
}

// The maker's session telemetry.
void add_telemetry(Dict& parsed, const agents::AgentAdapter& adapter, const stdfs::path& repo_root) {
  try {
    const std::optional<std::string> session_id = parsed.get(attestation_fields::AGENT_SESSION_ID)->to_text();
    if (std::optional<agents::AgentTelemetry> telemetry = adapter.get_telemetry_for_session(repo_root, session_id)) {
      Dict record = telemetry->to_dict();
      record.set("source", Value("adapter_direct"));
      record.set("agent_runtime", Value(adapter.name()));
      parsed.set(attestation_fields::TELEMETRY, Value(std::move(record)));
    }
  } catch (const std::exception& error) {
    sync_diagnostics::debug_with_error(logger(), "Adapter telemetry failed", error);
  }
  if (!present(parsed, attestation_fields::TELEMETRY)) logger().warning("No telemetry source for " + adapter.name());
}

}  // namespace

void detail::enrich_attestation(Dict& parsed, const stdfs::path& repo_root) {
  if (!present(parsed, attestation_fields::DEVELOPER)) {
    try {
      if (std::optional<Dict> author = repository::detect_git_author(repo_root); author && !author->empty())
        parsed.set(attestation_fields::DEVELOPER, Value(std::move(*author)));
    } catch (const std::exception& error) {
      sync_diagnostics::debug_with_error(logger(), "Developer identity detection failed", error);
    }
  }

  std::shared_ptr<const agents::AgentAdapter> adapter;
  try {
    adapter = agents::registry::detect_active_agent();
  } catch (const std::exception& error) {
    sync_diagnostics::debug_with_error(logger(), "Agent detection failed", error);
    adapter = nullptr;
  }
  if (!adapter) return;
  canonical_agent(parsed);
  // The agent, its provider and its session id are the maker's, written
  // with the attestation or by its gate; only in the maker's own session
  // does this session's telemetry belong to the commit.
  if (!present(parsed, attestation_fields::TELEMETRY) && in_makers_session(parsed, *adapter))
    add_telemetry(parsed, *adapter, repo_root);
}

}  // namespace murvel::attestation_filing
