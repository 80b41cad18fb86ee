// The client of the product's cloud API.
//
// HTTPS only: a URL with any other scheme is refused before anything is sent.
// libcurl is loaded with dlopen("libcurl.so.4") on the first request, so a
// command that never talks to the cloud never loads it. Every call may run on
// any thread; all of them share one pool of connections, so the requests of
// a command reuse the connection the first one opened (HTTP/1.1 keep-alive)
// and requests made at the same time share it when the service speaks
// HTTP/2. Inside a cli::InterruptScope, Ctrl+C ends any request within a
// tenth of a second: the call throws cli::Interrupted, which no HttpError
// handler catches. Certificates are checked against
// the file named by SSL_CERT_FILE (and the directory named by SSL_CERT_DIR)
// when set, otherwise against libcurl's default store. Redirects are not
// followed, so the key is only ever sent to the host the URL names.
//
// The wire format (paths, authentication, ETags, bodies) lives in this module
// and nowhere else; the test fake cloud builds its routes from the same
// functions.
//
// Failures are reported by throwing HttpError (or one of its subclasses), a
// runtime error whose message describes the failure for the user. Messages
// never carry the API key or any request header.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "murvel/core/value.hpp"

namespace murvel::http_client {

// Any failed exchange with the cloud service.
class HttpError : public std::runtime_error {
 public:
  explicit HttpError(const std::string& message, long status = 0) : std::runtime_error(message), status(status) {}
  // The HTTP status of an error answer; 0 when no answer came.
  long status;
};

// The service could not be reached (name resolution, connection, TLS).
class ConnectionError : public HttpError {
 public:
  using HttpError::HttpError;
};

// The exchange did not finish within its time limit.
class TimeoutError : public HttpError {
 public:
  using HttpError::HttpError;
};

// The answer came but cannot be used (not JSON, unexpected shape, too large).
class ResponseError : public HttpError {
 public:
  using HttpError::HttpError;
};

// The URL is not an https:// URL (or is malformed), or a header value would
// break the request. Nothing was sent.
class InvalidRequestError : public HttpError {
 public:
  using HttpError::HttpError;
};

using Headers = std::map<std::string, std::string>;

// ---------------------------------------------------------------------------
// Wire format

// The default base URL of the cloud service.
inline constexpr std::string_view DEFAULT_API_URL = "https://api.murvel.dev";

// Header carrying the key: "Authorization: Bearer <key>".
inline constexpr std::string_view AUTH_HEADER = "Authorization";

// Project-scoped resources under /api/agent/projects/<id>/.
namespace resource {
inline constexpr std::string_view RULES = "rules";  // any scope, see scope_path
inline constexpr std::string_view CONTEXT = "context";
inline constexpr std::string_view SYSTEM_CONTEXT = "system-context";  // ?systems=<id>,<id>
inline constexpr std::string_view STATE = "state";                    // ETag
inline constexpr std::string_view SPECS = "specs";                    // ETag
inline constexpr std::string_view AGENT_CONTEXT = "agent-context";
inline constexpr std::string_view GUARDRAILS = "guardrails";
inline constexpr std::string_view SKILLS = "skills";
inline constexpr std::string_view CUSTOM_DOCS = "custom-docs";
inline constexpr std::string_view MEMORIES = "memories";
inline constexpr std::string_view ATTESTATIONS = "attestations";  // POST {"attestations": [...]}
}  // namespace resource

// Projects: GET lists them, POST {"title", "description"} creates one
// (answer {"projectId", "title"}); a project's platform metadata is the
// project resource "metadata".
inline constexpr std::string_view PROJECTS_PATH = "/api/agent/projects";
namespace resource {
inline constexpr std::string_view METADATA = "metadata";
}  // namespace resource

// Key check: GET /api/agent/verify answers 2xx for a key the service accepts.
inline constexpr std::string_view VERIFY_PATH = "/api/agent/verify";

// Key under which the declarative-state ETag is kept in the ETags mapping.
inline constexpr std::string_view STATE_ETAG_KEY = "state";

// "/api/agent/projects/<id>/<resource>", the id percent-encoded (an integer
// in decimal, a text as it is). Throws InvalidRequestError for a project id
// that is none, empty or neither integer nor text.
std::string project_path(const Value& project_id, std::string_view resource);

// The path of a resource of a context scope:
//   project  /api/agent/projects/<id>/<resource>
//   team     /api/agent/teams/<id>/<resource>   (<id> "personal" when none:
//                                                the user's personal team)
//   system   /api/agent/systems/<id>/<resource>
// Throws InvalidRequestError for another scope or a missing project or
// system id.
std::string scope_path(std::string_view scope, const Value& scope_id, std::string_view resource);

// The comma-joined ids sent as the system-context "systems" parameter: each
// list element that is an integer or a text, or a mapping's "id"; empty when
// `systems` is none or holds no id.
std::string systems_param(const Value& systems);

// ---------------------------------------------------------------------------
// Low-level exchange

struct Request {
  std::string what = "Request to the cloud service";  // subject of error messages
  std::string method = "GET";                         // GET or POST
  std::string url;                                    // absolute https:// URL
  Headers headers;
  std::optional<std::string> body;  // POST body (sent as application/json)
  // A POST body read from a file as it is sent, in place of `body`: the
  // first `size` bytes of the file open on `fd` (the caller keeps it open).
  struct BodyFile {
    int fd = -1;
    std::int64_t size = 0;
  };
  std::optional<BodyFile> body_file;
  std::chrono::milliseconds timeout{30000};
  std::chrono::milliseconds connect_timeout{10000};
};

struct Response {
  long status = 0;
  std::string body;
  std::optional<std::string> etag;  // the ETag header of the final answer
};

// Performs one exchange. Throws InvalidRequestError, ConnectionError or
// TimeoutError (or HttpError when libcurl cannot be loaded), cli::Interrupted
// on Ctrl+C; any HTTP status is returned, not thrown.
Response perform(const Request& request);

// True once libcurl has been loaded in this process (tests and benchmarks).
bool curl_loaded();

// Closes the connections kept open for reuse, none of which is in use (a
// test's fake service closes them before it stops).
void close_idle_connections();

// A TLS connection to the host of an https:// URL, carrying a protocol of
// its own (the bootstrap WebSocket). libcurl connects and checks the
// certificate exactly as for requests, then hands over the byte stream.
// send() and recv() never block; wait on socket() for readiness.
class Stream {
 public:
  // Throws InvalidRequestError, ConnectionError or TimeoutError, and
  // cli::Interrupted on Ctrl+C.
  static Stream open(std::string_view url, std::chrono::milliseconds connect_timeout);
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();

  // Bytes taken (0 when the connection cannot take more now); throws
  // ConnectionError when the connection is broken.
  std::size_t send(const void* data, std::size_t size);
  // Bytes read; 0 when nothing is ready now; nothing when the peer closed
  // the connection. Throws ConnectionError when it is broken.
  std::optional<std::size_t> recv(void* buffer, std::size_t size);
  int socket() const;

 private:
  Stream() = default;
  void* handle_ = nullptr;
  int socket_ = -1;
  std::string host_;
};

// ---------------------------------------------------------------------------
// Operations of the sync engine. Project-scoped calls take the project id
// (an integer or a text) and send the key as a bearer token; each throws
// HttpError on any failure, including an error status.

// The project context: a mapping (with "systems" among its keys).
Value fetch_context(const Value& project_id, std::string_view api_key, std::string_view api_url);

// The context of the project's systems; `systems` as in systems_param.
Value fetch_system_context(const Value& project_id, std::string_view api_key, std::string_view api_url,
                           const Value& systems = Value());

// The declarative state and the ETags mapping to store: a copy of `etags`
// with the "state" key set to the answer's ETag. The stored "state" ETag is
// sent as If-None-Match; a not-modified answer gives a none state (the cached
// copy stays valid), as does a project without a state (404).
std::pair<Value, Dict> fetch_declarative_state(const Value& project_id, std::string_view api_key,
                                               std::string_view api_url, const Dict& etags = {});

// The specs batch ({"specs": [...], "canonical_docs": [...]}) and its ETag;
// nothing when the service answers not modified for `etag`.
std::optional<std::pair<Value, std::optional<std::string>>> fetch_all_specs(
    std::string_view api_key, std::string_view api_url, const Value& project_id,
    const std::optional<std::string>& etag = std::nullopt);

// The index of the project's domain specs: {"specs": [{"domain", "updated_at"}, ...]}, the capability
// specs of the specs batch followed by its canonical documents (their name as
// the domain). Throws HttpError on any failure.
Value fetch_specs_list(std::string_view api_key, std::string_view api_url, const Value& project_id);

// One domain spec, {"content": ..., "updated_at": ...}, from the project
// resource "specs/<domain>" (the domain percent-encoded as one path segment).
// Throws InvalidRequestError for a domain that is not one segment (empty, ".",
// "..", or holding "/" or "\") and HttpError on any failure.
Value fetch_spec_content(std::string_view api_key, std::string_view api_url, const Value& project_id,
                         std::string_view domain);

Value fetch_agent_context(const Value& project_id, std::string_view api_key, std::string_view api_url);
Value fetch_guardrails(const Value& project_id, std::string_view api_key, std::string_view api_url);
// The project's skills ({"skills": [...]} or the list), filtered by the
// service when a category or persona is given.
Value fetch_skills(const Value& project_id, std::string_view api_key, std::string_view api_url,
                   const std::optional<std::string>& category = std::nullopt,
                   const std::optional<std::string>& persona = std::nullopt);
Value fetch_custom_docs(const Value& project_id, std::string_view api_key, std::string_view api_url);
Value fetch_memories(const Value& project_id, std::string_view api_key, std::string_view api_url);

// Sends attestation entries for the project in one request, authenticated by
// the key, with `extra_headers` added. Returns the reply mapping; callers read
// its `inserted` (the number of attestations the service stored).
Dict upload_attestations(std::string_view api_key, std::string_view api_url, const Value& project_id,
                         const List& entries, const std::optional<Headers>& extra_headers = std::nullopt);
// The same with the request body already written to a file: the first `size`
// bytes of the file open on `body_fd`, the JSON text {"attestations":[...]},
// read as it is sent so that it is never held in memory.
Dict upload_attestations_from_file(std::string_view api_key, std::string_view api_url, const Value& project_id,
                                   int body_fd, std::int64_t size,
                                   const std::optional<Headers>& extra_headers = std::nullopt);

// (true, "") when the service accepts the key; otherwise (false, a short
// reason). Never throws for a failed exchange.
std::pair<bool, std::string> verify_api_key(std::string_view api_key, std::string_view api_url);

// ---------------------------------------------------------------------------
// Scoped skills and memories (team, project or system; see scope_path).

// GET <scope path>/skills[?category=&persona=]: {"skills": [...]} or a list.
Value fetch_scoped_skills(std::string_view scope, const Value& scope_id, std::string_view api_key,
                          std::string_view api_url, const std::optional<std::string>& category = std::nullopt,
                          const std::optional<std::string>& persona = std::nullopt);

// POST <scope path>/skills with `body`: the created skill record (optionally
// with "operation").
Dict write_scoped_skill(std::string_view scope, const Value& scope_id, std::string_view api_key,
                        std::string_view api_url, const Value& body);

// Filters of a hosted memory read; nothing: not sent.
struct MemoryQuery {
  std::optional<std::string> category, source_agent, tag, key, search;
  std::optional<bool> resolved;  // project scope: false = owned only
  std::optional<std::string> status;
};

// GET <scope path>/memories?...: an object with "memories" (a list) and
// "facets" (an object); any other answer throws ResponseError.
Dict fetch_scoped_memories_with_facets(std::string_view scope, const Value& scope_id, std::string_view api_key,
                                       std::string_view api_url, const MemoryQuery& query = {});

// POST <scope path>/memories with `body`: {"memory": {...}, "operation"?}.
Dict upload_scoped_memory(std::string_view scope, const Value& scope_id, std::string_view api_key,
                          std::string_view api_url, const Value& body);

// POST <scope path>/memories/<key>/archive (or /restore). Throws HttpError
// when the service refuses (the status tells why) or cannot be reached.
void set_scoped_memory_archived(std::string_view scope, const Value& scope_id, std::string_view memory_key,
                                bool archived, std::string_view api_key, std::string_view api_url);

// Creates a project; returns the service's record (with projectId and
// title). Throws HttpError with a message for the user on any failure,
// including an answer that is not an object.
Dict create_project(std::string_view api_key, std::string_view api_url, std::string_view title,
                    std::string_view description);

// The projects the key can reach (a list answer, or the "projects" list of an
// object answer); nothing on any failure.
std::optional<List> list_projects(std::string_view api_key, std::string_view api_url);

// The platform metadata of a project (an object); nothing on any failure.
std::optional<Dict> get_project_metadata(std::string_view api_key, std::string_view api_url, const Value& project_id);

// Posts `payload` as JSON to the full URL without a key and returns the
// decoded answer. With `raise_on_error` false an error status still returns
// the decoded body (device-flow polls). `error_context` (" starting device
// flow") is worked into the messages of the errors thrown.
Value post_json_unauthenticated(std::string_view url, const Value& payload, std::string_view error_context = "",
                                bool raise_on_error = true);

// ---------------------------------------------------------------------------
// Review operations: the change timeline and the findings.
//
// Wire format: GET /api/agent/projects/<id>/changes and
// GET /api/agent/systems/<id or "auto">/changes, GET /api/agent/projects/<id>/findings,
// each filter as a query parameter of the same name (lists repeated, flags
// "true"/"false", absent filters left out). An "auto" system that the service
// cannot settle answers 409 with {"error": <message>, "candidate_systems": [...]}.

inline constexpr std::string_view CHANGES_RESOURCE = "changes";
inline constexpr std::string_view FINDINGS_RESOURCE = "findings";

// "/api/agent/systems/<id>/changes".
std::string system_changes_path(std::string_view system_id);

// The project belongs to several systems and none was named.
class SystemAmbiguityError : public HttpError {
 public:
  SystemAmbiguityError(const std::string& message, List candidates)
      : HttpError(message, 409), candidate_systems(std::move(candidates)) {}
  List candidate_systems;  // mappings with id, name, description
};

struct ChangesQuery {
  std::string since;  // ISO 8601
  std::optional<std::vector<std::string>> primitive_type;
  std::optional<std::string> element;
  std::optional<std::vector<std::string>> source;
  std::optional<std::string> commit;
  std::optional<long long> pr;
  long long limit = 50;
  // Project timeline only.
  bool include_findings = true;
  bool include_attestations = false;
  std::optional<std::vector<std::string>> category;
  std::optional<std::string> severity;
  // System timeline only.
  bool include_surface = false;
  std::optional<long long> project_id;
};

Value get_changes(long long project_id, std::string_view api_key, std::string_view api_url, const ChangesQuery& q);
// `system_id` is a decimal id or "auto".
Value get_system_changes(std::string_view system_id, std::string_view api_key, std::string_view api_url,
                         const ChangesQuery& q);

struct FindingsQuery {
  std::optional<std::string> severity, category, feature_slug, source, since;
  std::optional<long long> limit;
};
Value get_findings(long long project_id, std::string_view api_key, std::string_view api_url, const FindingsQuery& q);

// ---------------------------------------------------------------------------
// Scoped context (rules of a team, a project or a system).

// GET <scope path>/rules, with ?type=<rule_type>&status=<status> for the
// filters given. The decoded answer (normally {"rules": [...]}).
Value fetch_scoped_rules(std::string_view scope, const Value& scope_id, std::string_view api_key,
                         std::string_view api_url, const std::optional<std::string>& rule_type = std::nullopt,
                         const std::optional<std::string>& status = std::nullopt);

// POST <scope path>/rules with `rule_data` as the body; the stored rule the
// service answers with (optionally holding "operation"). An answer that is
// not an object throws ResponseError.
Dict write_scoped_rule(std::string_view scope, const Value& scope_id, std::string_view api_key,
                       std::string_view api_url, const Value& rule_data);

// ---------------------------------------------------------------------------
// Helpers shared by the operations (exposed for tests).

// Refuses anything but an absolute https:// URL with a host; returns the URL
// without trailing slashes.
std::string require_https(std::string_view url);

// Percent-encodes everything but the unreserved characters (ASCII letters,
// digits, "-._~") and the characters in `safe`.
std::string url_encode(std::string_view text, std::string_view safe = {});

}  // namespace murvel::http_client
