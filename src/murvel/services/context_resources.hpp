// The cloud resources of the context cache: one table, RESOURCES, that the
// refresh (context_refresh) downloads by and forgetting a project
// (context_cache::forget_project_cache) removes by. It sits below both, so
// that neither includes the other for it.
//
// A row promises: its name, as RefreshResult::not_refreshed names it; when
// it is downloaded (first, before the pool, because its answer feeds the
// pooled requests; in the pool, on a thread of its own; or by the write stage
// after the pool); whether it is required (its failure ends the refresh in
// the row's stage) or optional (its failure keeps what the cache holds, and
// the cloud's 404 stands for its empty answer); the key its ETag is kept
// under; the field of GatheredContext its answer goes to as it came (none: a
// step of its own takes it); and the files forgetting the project removes,
// with what it left elsewhere. The rows' order is the order the refresh
// starts the downloads, takes their outcomes and names what it kept. A
// row's download throws on any failure; what that means is the row's
// (required or optional). resource(name) finds a row by its name and throws
// std::out_of_range for a name no row has.
//
// The table is checked when this header compiles (rows_agree): exactly one
// row comes first, and it is the first row; a row is required exactly when
// it names its stage and has no empty answer; an optional row has a log
// label and is never the first; every row has a download and cache files.
// REFRESH_WORKERS, the refresh's worker threads, is the count of pooled rows.
//
// Adding a resource: its row in RESOURCE_ROWS below, its download, empty
// answer and cache files (declared in `rows` here, defined in
// context_resources.cpp), and for a row gathered as it came, its field of
// GatheredContext here (a pooled row without one needs its own step in
// Refresh::take_outcomes, context_refresh.cpp); the step of the write stage
// that writes it (context_refresh_writes.cpp); its request in the cloud API
// client (protocol/http_client) and its cache path (foundations/paths); and
// its answer in the tests' fake cloud (tests/support/fake_cloud.cpp), with,
// for a pooled row, the count of downloads in flight that
// tests/services/context_refresh_test.cpp expects.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "murvel/core/value.hpp"
#include "murvel/protocol/http_client.hpp"

namespace murvel::context_refresh {

namespace stdfs = std::filesystem;

// What the refresh gathered for the write stage.
struct GatheredContext {
  Value project_context;
  Value system_context;
  Value declarative_state;  // none: unchanged (not modified)
  Value specs;              // mapping domain -> content, or none
  Value canonical_docs;     // mapping name -> content, or none
  Dict new_etags;
  Value agent_context;  // none when its download failed
  Value guardrails;
  Value skills;
  Value custom_docs;
  // The non-fatal downloads that failed, by the names of
  // RefreshResult::not_refreshed: their values are none, and what they feed
  // in the cache stays as it was.
  std::vector<std::string> not_arrived;
};

// What a download is asked with.
struct Ask {
  const Value& project_id;
  std::string_view api_key;
  std::string_view api_url;
  // The project context's "systems" when truthy, else none.
  const Value& systems;
  // The tags the last refresh of this project stored (empty when there are
  // none it may send).
  const Dict& stored_etags;
};

// When a resource is downloaded: before the pool (its answer feeds the
// pooled requests), in the pool, or by the write stage after the pool.
enum class Fetched { first, pooled, with_writes };

struct Resource {
  // As RefreshResult::not_refreshed names it.
  std::string_view name;
  // How the log names its download ("<label> fetch failed (non-fatal): ...").
  std::string_view label;
  Fetched when;
  // A required resource that does not arrive ends the refresh in `stage`,
  // the stage current while its outcome is taken.
  bool required;
  std::string_view stage;
  // The download (the cloud API client's; it throws on any failure).
  Value (*request)(const Ask& ask);
  // An optional resource the cloud answers 404 for is none for the project:
  // this empty answer stands for it. None for a required one (a 404 fails).
  Value (*empty_answer)();
  // The key its ETag is kept under in the configuration's cache.etags;
  // empty: it has none.
  std::string_view tag_key;
  // Where its answer goes as it came; none: a step of its own takes it.
  Value GatheredContext::*gathered;
  // What forgetting the project removes of it: its cache files...
  std::vector<stdfs::path> (*cache_files)(const stdfs::path& repo_root);
  // ... and, before they go (it may read them), what it left elsewhere.
  void (*forget_elsewhere)(const stdfs::path& repo_root);
};

// What the rows name (context_resources.cpp).
namespace rows {
// The key the specs answer's ETag is kept under in cache.etags.
inline constexpr std::string_view SPECS_TAG = "specs";

// The downloads.
Value request_context(const Ask& a);
Value request_system_context(const Ask& a);
// The declarative state and the ETags to store, as a pair.
Value request_declarative_state(const Ask& a);
// The specs batch and its ETag, as a pair; none when nothing changed since
// the stored tag (not modified).
Value request_specs(const Ask& a);
Value request_agent_context(const Ask& a);
Value request_guardrails(const Ask& a);
Value request_skills(const Ask& a);
Value request_custom_docs(const Ask& a);
Value request_memories(const Ask& a);

// What a 404 of an optional resource stands for: a specs batch without
// specs or documents, and without a tag; an empty mapping (an agent context
// without content, no custom docs); no rules; an empty list (no skills, no
// memories).
Value no_specs();
Value no_mapping();
Value no_rules();
Value no_list();

// The cache files.
std::vector<stdfs::path> context_files(const stdfs::path& root);
std::vector<stdfs::path> system_context_files(const stdfs::path& root);
std::vector<stdfs::path> state_files(const stdfs::path& root);
std::vector<stdfs::path> spec_files(const stdfs::path& root);
std::vector<stdfs::path> agent_context_files(const stdfs::path& root);
std::vector<stdfs::path> guardrail_files(const stdfs::path& root);
std::vector<stdfs::path> skill_files(const stdfs::path& root);
std::vector<stdfs::path> custom_doc_files(const stdfs::path& root);
std::vector<stdfs::path> memory_files(const stdfs::path& root);

// The skills murvel wrote into the agents' skill folders, found through the
// skill cache.
void forget_agent_skills(const stdfs::path& root);
}  // namespace rows

// The table, in the order the refresh starts the downloads, takes their
// outcomes and names what it kept.
inline constexpr Resource RESOURCE_ROWS[] = {
    // name, label, when, required, stage, request, empty answer, tag key, gathered, cache files, elsewhere
    {"project context", "", Fetched::first, true, "fetch_context", rows::request_context, nullptr, "",
     &GatheredContext::project_context, rows::context_files, nullptr},
    {"system context", "", Fetched::pooled, true, "fetch_system_context", rows::request_system_context, nullptr, "",
     &GatheredContext::system_context, rows::system_context_files, nullptr},
    {"declarative state", "", Fetched::pooled, true, "fetch_declarative_state", rows::request_declarative_state,
     nullptr, http_client::STATE_ETAG_KEY, nullptr, rows::state_files, nullptr},
    {"specs", "Specs", Fetched::pooled, false, "", rows::request_specs, rows::no_specs, rows::SPECS_TAG, nullptr,
     rows::spec_files, nullptr},
    {"agent context", "Agent context", Fetched::pooled, false, "", rows::request_agent_context, rows::no_mapping, "",
     &GatheredContext::agent_context, rows::agent_context_files, nullptr},
    {"guardrails", "Guardrails", Fetched::pooled, false, "", rows::request_guardrails, rows::no_rules, "",
     &GatheredContext::guardrails, rows::guardrail_files, nullptr},
    {"skills", "Skills", Fetched::pooled, false, "", rows::request_skills, rows::no_list, "", &GatheredContext::skills,
     rows::skill_files, rows::forget_agent_skills},
    {"custom docs", "Custom docs", Fetched::pooled, false, "", rows::request_custom_docs, rows::no_mapping, "",
     &GatheredContext::custom_docs, rows::custom_doc_files, nullptr},
    {"memories", "Memories", Fetched::with_writes, false, "", rows::request_memories, rows::no_list, "", nullptr,
     rows::memory_files, nullptr},
};
inline constexpr std::span<const Resource> RESOURCES{RESOURCE_ROWS};

// Worker threads of the context-cache refresh: one per pooled download.
inline constexpr int REFRESH_WORKERS = [] {
  int pooled = 0;
  for (const Resource& r : RESOURCES) pooled += r.when == Fetched::pooled;
  return pooled;
}();

// One row comes first, and it is the first row (its answer feeds the pooled
// requests); a row is required exactly when it names its stage and has no
// empty answer; an optional one has a label for the log and comes after the
// first.
constexpr bool rows_agree() {
  int firsts = 0;
  for (const Resource& r : RESOURCES) {
    firsts += r.when == Fetched::first;
    if (r.required == r.stage.empty() || r.required != (r.empty_answer == nullptr)) return false;
    if (!r.required && (r.label.empty() || r.when == Fetched::first)) return false;
    if (!r.request || !r.cache_files) return false;
  }
  return firsts == 1 && RESOURCES[0].when == Fetched::first;
}
static_assert(rows_agree(), "the resource table does not hold together");

// The row named `name`; std::out_of_range for a name no row has.
const Resource& resource(std::string_view name);

}  // namespace murvel::context_refresh
