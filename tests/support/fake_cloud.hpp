// A fake of the product's cloud service for tests and benchmarks: HTTPS on
// 127.0.0.1 (an ephemeral port) with a certificate signed by a throw-away
// certificate authority generated at run time. Point the client at it with
// url() and make it trust the CA through SSL_CERT_FILE (ca_file()).
//
// Routes follow the wire format of protocol/http_client: project resources
// under /api/agent/projects/<id>/<resource> are looked up by <resource>
// (e.g. "context", "specs"); any other path by the whole path. A resource set
// with an ETag answers 304 to a matching If-None-Match. Attestation uploads
// are recorded and answered {"inserted": <number of entries>} unless the
// "attestations" resource is set. The "changes" resource honours a "pr"
// parameter: only rows and runs whose "pr_number" equals it are returned. Failures can be scripted per resource, and
// every answer can be delayed. A resource name may be prefixed by a method
// ("POST /api/agent/projects") to answer that method only; such a route wins
// over the plain one. A resource or failure named "projects/<id>/<resource>"
// answers for that project only and wins over the shared one; a failure of
// "projects/<id>" answers every resource of that project.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murvel/core/value.hpp"
#include "support/testing.hpp"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace murvel::testing {

namespace stdfs = std::filesystem;

class FakeCloud {
 public:
  FakeCloud();
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  // "https://127.0.0.1:<port>".
  std::string url() const;
  // The same service over HTTP/2 only (TLS, "h2" chosen through ALPN), on a
  // port of its own: requests made at the same time share one connection.
  std::string http2_url() const;
  // Options to run murvel in `cwd` against this cloud: the test CA, its URL
  // as MURVEL_API_URL and, when given, the key as MURVEL_API_KEY.
  RunOptions run_options(const stdfs::path& cwd, const std::optional<std::string>& api_key = std::nullopt) const;
  // PEM file of the test CA that signed the server certificate.
  static const stdfs::path& ca_file();

  // The answer to GET (or POST) of `resource`: `body` as JSON, with `etag`.
  void set_resource(const std::string& resource, Value body, std::optional<std::string> etag = std::nullopt);
  void remove_resource(const std::string& resource);
  // The next requests of `resource` get these (status, JSON body) answers,
  // one each, in order, before the usual answer applies again.
  void script(const std::string& resource, std::vector<std::pair<int, Value>> answers);
  // The next `times` requests of `resource` answer `status` with a JSON error
  // body (times < 0: every request until cleared).
  void fail(const std::string& resource, int status, int times = -1);
  void clear_failures();
  // Every request of `resource` answers `status` with `body`.
  void set_error_body(const std::string& resource, int status, Value body);
  // Answers that are no answer the client can use, for every request of
  // `resource` until clear_failures(): a 200 whose body is not JSON, a body
  // cut off before its announced length, a redirect to another host, and a
  // 200 body of `oversize_bytes` (streamed, never held in memory) whose
  // length is announced, or sent in chunks without one.
  enum class Fault { Garbage, CutBody, Redirect, Oversize, OversizeChunked };
  void inject(const std::string& resource, Fault fault, std::size_t oversize_bytes = 65u << 20);
  // Every answer waits this long before it is sent.
  void set_delay(std::chrono::milliseconds delay);
  // While on, no request is answered: each waits until hanging is switched
  // off (then it is answered as usual) or the fake cloud is destroyed.
  void set_hanging(bool on);
  // Requests of these resources are held until every one of them is being
  // handled at the same time (or `max_wait` passes): shows concurrency
  // without depending on timing.
  void hold_together(std::vector<std::string> resources, std::chrono::milliseconds max_wait);
  // Requests whose bearer token differs get 401 (an empty key accepts all).
  void set_api_key(std::string key);

  // Attestation uploads refuse the entries whose commit is a key of
  // `reasons`, with its value as the reason. `per_entry`: the others are
  // taken and the answer is 200 {"inserted": <taken>, "rejected": [{"index":
  // <position in the request>, "commit": ..., "reason": ...}, ...]}.
  // `whole_batch`: a request holding any of them is answered 422 {"error":
  // "<commit>: <reason>"} and nothing of it is taken.
  enum class Refusal { per_entry, whole_batch };
  void reject_attestations(std::map<std::string, std::string> reasons, Refusal how = Refusal::per_entry);
  // The next `times` requests of `resource` are answered 200 with a body cut
  // off before the length announced: the connection closes midway.
  void cut_answers(const std::string& resource, int times = 1);

  struct Seen {
    std::string method;
    std::string path;
    std::string resource;
    std::string project_id;  // empty for paths outside /api/agent/projects/
    std::string query;
    std::string body;
    std::map<std::string, std::string> headers;  // names in lower case
    int status = 0;
  };
  std::vector<Seen> requests() const;
  // The largest number of requests the server was handling at one time.
  int max_in_flight() const;
  // The requests being handled now.
  int in_flight() const;
  // The connections that carried requests (since the last clear_requests).
  int connections() const;
  std::vector<Seen> requests_for(std::string_view resource) const;
  void clear_requests();

  // A full set of project resources with plausible content, ETags on "state"
  // and "specs".
  void load_default_project();
  // Project 43's own full set beside it ("projects/43/<resource>"): other
  // content than the default's, under the same ETags on "state" and "specs",
  // so a tag sent for the wrong project is answered "not modified".
  void load_second_project();
  // The default project as it stands at a later `version` (2, 3, ...):
  // every resource names the version in its content ("# Auth spec v3\n",
  // the constraint "no-secrets-v3", ...), the state and the specs carry the
  // ETags "state-v<version>" and "specs-v<version>" (quoted), and the spec
  // domain "billing" is gone.
  void load_project_version(int version);

  // --- the bootstrap WebSocket endpoint (protocol in bootstrap/ws_client.hpp),
  // served on a port of its own: bootstrap_url() is the API base URL to hand
  // the client. One session at a time; each session plays the script.
  struct BootstrapStep {
    enum Kind {
      Send,    // `message` as a text frame; a "tool_call" waits for its result
      Push,    // `message` as a text frame, waiting for nothing
      Raw,     // `raw` written to the connection as it is
      Drop,    // the connection is cut without a closing handshake
      Silent,  // nothing more is sent; the session waits for the client to leave
    } kind = Send;
    Value message;
    std::string raw;
  };
  void set_bootstrap_script(std::vector<BootstrapStep> steps);
  // The answer to the upgrade request, up to and with its empty line, where
  // "{accept}" stands for the accept value of the client's key; an empty
  // text answers nothing and waits for the client to leave. Nothing: the
  // usual 101 answer.
  void set_bootstrap_handshake(std::optional<std::string> answer);
  std::string bootstrap_url() const;
  // The handshake request of the last session (resource "bootstrap").
  std::optional<Seen> bootstrap_handshake() const;
  // The messages the client sent in the last session, in order.
  std::vector<Value> bootstrap_received() const;
  // The close code the client sent in the last session (0: none).
  int bootstrap_close_code() const;
  // Number of sessions that have ended.
  int bootstrap_sessions() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  struct Bootstrap;
  static void drop(Bootstrap* b);
  std::string current_api_key() const;
  mutable std::unique_ptr<Bootstrap, void (*)(Bootstrap*)> bootstrap_{nullptr, &FakeCloud::drop};
  Bootstrap& bootstrap() const;
  struct Http2;
  static void drop(Http2* h);
  mutable std::unique_ptr<Http2, void (*)(Http2*)> http2_{nullptr, &FakeCloud::drop};
  // Answers one request the way every route of the fake cloud does.
  void answer(const httplib::Request& req, httplib::Response& res) const;
};

// The PEM files of the fake cloud's server certificate and key.
std::pair<stdfs::path, stdfs::path> fake_cloud_server_pem();

}  // namespace murvel::testing
