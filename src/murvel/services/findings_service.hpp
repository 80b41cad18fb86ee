// The check findings the cloud service holds for a repository's linked
// project: which project and credentials a request uses, the request itself,
// and the JSON document `findings list --json` writes (which the MCP server's
// findings tool answers with as well).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "murvel/core/value.hpp"
#include "murvel/protocol/http_client.hpp"

namespace murvel::findings_service {

// What a caller says when the repository has no usable project link, or no
// API key.
struct Refusals {
  const char* no_project;
  const char* no_key;
};
// The list's refusals (the `findings list` command and the MCP tool).
extern const Refusals LIST_REFUSALS;

// The cloud's findings response for the query `q` in the repository at
// `repo_root`, or the message (plain text) that stands instead: no project
// (an id that is no integer, or 0, counts as none), no key, a failed request.
struct FindingsAnswer {
  std::optional<Value> response;
  std::string refusal;
};
FindingsAnswer fetch_findings(const std::filesystem::path& repo_root, const http_client::FindingsQuery& q,
                              const Refusals& refusals = LIST_REFUSALS);

// The response as `findings list --json` writes it, its final newline included.
std::string list_json(const Value& response);

// What `findings list --json` writes for the query `q` in the repository at
// `repo_root`, byte for byte (the JSON document and its final newline), or
// the message the command reports instead.
struct FindingsJson {
  std::optional<std::string> json;
  std::string refusal;
};
FindingsJson findings_list_json(const std::filesystem::path& repo_root, const http_client::FindingsQuery& q);

}  // namespace murvel::findings_service
