/*
 * Fetches a linked project's findings and renders them as JSON. The project id and credentials are
 * resolved first, then the request is made, and a failure at either stage becomes a refusal
 * message in the result instead of an HttpError. Callers therefore look at whether a response is
 * present before using it.
 */
#include "murvel/services/findings_service.hpp"

#include "murvel/core/json.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/services/project_link.hpp"
#include "murvel/services/wire_schema.hpp"

namespace murvel::findings_service {

// The header's extern declaration gives this const object external linkage; without it the name
// would be local to this source.
const Refusals LIST_REFUSALS = {
    "No project linked. Run 'murvel setup project <pid>' or pass MURVEL_PROJECT_ID.",
    "No API key configured. Run 'murvel auth login' or set MURVEL_API_KEY.",
};

namespace {

constexpr const char* FETCH_FAILED = "Failed to fetch findings: ";

struct Linked {
  long long project_id;
  std::string api_key;
  std::string base_url;
};

// The project (an integer id) and credentials of the repository at `root`;
// else `refusal` holds the message for the first one missing.
std::optional<Linked> link_of(const std::filesystem::path& root, const Refusals& refusals, std::string& refusal) {
  Dict cfg = repository::load_local_config(root);
  const Value* pid = cfg.get("project_id");
  // A missing or falsy id is not handed to the conversion; it counts as no project.
  std::optional<long long> id = pid && pid->truthy() ? project_link::project_id_int(*pid) : std::nullopt;
  if (!id || *id == 0) {
    refusal = refusals.no_project;
    return std::nullopt;
  }
  repository::ApiContext api = repository::resolve_api_context(root);
  if (!api.api_key || api.api_key->empty()) {
    refusal = refusals.no_key;
    return std::nullopt;
  }
  std::string base = api.api_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return Linked{*id, *api.api_key, base};
}

}  // namespace

FindingsAnswer fetch_findings(const std::filesystem::path& repo_root, const http_client::FindingsQuery& q,
                              const Refusals& refusals) {
  FindingsAnswer answer;
  // link_of writes its message straight into the answer, so the early return below already carries
  // the reason.
  std::optional<Linked> link = link_of(repo_root, refusals, answer.refusal);
  if (!link) return answer;
  try {
    answer.response = http_client::get_findings(link->project_id, link->api_key, link->base_url, q);
  } catch (const http_client::HttpError& e) {
    answer.refusal = FETCH_FAILED + std::string(e.what());
  }
  return answer;
}

std::string list_json(const Value& response) {
  return wire_schema::json_answer(response, json::Style::Indented) + "\n";
}

FindingsJson findings_list_json(const std::filesystem::path& repo_root, const http_client::FindingsQuery& q) {
  FindingsAnswer answer = fetch_findings(repo_root, q);
  // Presence of the response decides, not an empty refusal.
  if (!answer.response) return FindingsJson{std::nullopt, std::move(answer.refusal)};
  return FindingsJson{list_json(*answer.response), {}};
}

}  // namespace murvel::findings_service
