#include "support/fake_cloud.hpp"

// The packaged library is built with these; the split header must agree.
#define CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#include <httplib.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <algorithm>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "murvel/core/json.hpp"
#include "murvel/protocol/http_client.hpp"
#include "support/testing.hpp"

namespace murvel::testing {

namespace {

// ---------------------------------------------------------------------------
// Throw-away certificate authority and server certificate.

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// Throws, so callers carry on only when the OpenSSL call worked.
void fail_ssl(const char* what) { throw std::runtime_error(std::string("test CA: ") + what + " failed"); }

// X509_add_ext() stores its own copy, so the extension is freed here. The context supplies the
// subject and issuer certificates that values such as "hash" and "keyid:always" are worked out
// from.
void add_ext(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (!ext) fail_ssl("X509V3_EXT_conf_nid");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Makes a certificate for `key`, signed with `signer`. A null `issuer` means self-signed: the
// subject serves as issuer name and as issuer in the extension context. The CA has to be made
// first, because the server certificate takes its issuer name and key identifier from it.
CertPtr make_cert(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const char* cn, bool ca) {
  CertPtr cert(X509_new());
  X509* x = cert.get();
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(x, 2);
  // A random serial keeps certificates of later runs apart, although the CA has the same name each
  // time.
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  // Valid from an hour ago, which allows for small clock differences, until seven days from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 7L * 24 * 3600);
  // The key has to be in place before the extensions: the subject key identifier "hash" is
  // computed from it.
  X509_set_pubkey(x, key);
  // This points into the certificate and is not freed here. It must be filled in before it is
  // copied as the issuer name of a self-signed certificate.
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
  add_ext(x, &ctx, NID_subject_key_identifier, "hash");
  if (ca) {
    add_ext(x, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(x, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // Copies the subject key identifier of the issuer, and fails if the issuer has none. That is
    // why the CA gets its own identifier above.
    add_ext(x, &ctx, NID_authority_key_identifier, "keyid:always");
    add_ext(x, &ctx, NID_basic_constraints, "CA:FALSE");
    add_ext(x, &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(x, &ctx, NID_ext_key_usage, "serverAuth");
    // Clients match an IP host against the IP entries here, not against the common name, and url()
    // uses 127.0.0.1.
    add_ext(x, &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // Signing comes last, since the signature covers all the fields and extensions set above.
  if (!X509_sign(x, signer, EVP_sha256())) fail_ssl("X509_sign");
  return cert;
}

// Writes the certificate if there is one, otherwise the private key, without a passphrase so that
// the server can load it unattended. The file is closed before a failed write throws.
void write_pem(const stdfs::path& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) fail_ssl("fopen");
  bool ok = cert ? PEM_write_X509(f, cert) : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  if (!ok) fail_ssl("PEM write");
}

// Holds the directory together with the paths into it, so the PEM files last as long as this
// object. The CA's private key is never written to disk and is gone when the constructor returns:
// no further certificates can be signed with it.
struct TestPki {
  TempDir dir;
  stdfs::path ca_file, cert_file, key_file;
  TestPki() {
    KeyPtr ca_key(EVP_EC_gen("P-256"));
    KeyPtr server_key(EVP_EC_gen("P-256"));
    if (!ca_key || !server_key) fail_ssl("EVP_EC_gen");
    CertPtr ca = make_cert(ca_key.get(), ca_key.get(), nullptr, "murvel test CA", true);
    CertPtr server = make_cert(server_key.get(), ca_key.get(), ca.get(), "127.0.0.1", false);
    ca_file = dir.path() / "ca.pem";
    cert_file = dir.path() / "server.pem";
    key_file = dir.path() / "server.key";
    write_pem(ca_file, ca.get(), nullptr);
    write_pem(cert_file, server.get(), nullptr);
    write_pem(key_file, nullptr, server_key.get());
  }
};

// Every fake cloud in the process shares this one CA, so a client set up with ca_file() accepts
// each of them. C++ makes the first call safe when several threads race for it.
const TestPki& pki() {
  static TestPki instance;  // generated once per process, on first use
  return instance;
}

// The packaged library listens with a backlog of 5: a burst of parallel
// connections can overflow it, and a dropped handshake is retried only a
// second later. Listening again on the bound socket raises the backlog; the
// library keeps no other handle to set it.
void widen_backlog(int port) {
  // The library doesn't hand out its socket, so the descriptors are tried one by one.
  // getsockname() fails for numbers that are closed or no socket, and those are skipped.
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) continue;
    if (ntohs(addr.sin_port) != port) continue;
    // An accepted connection has the same local port as the listener. SO_ACCEPTCONN tells them
    // apart, so listen() is called on the listening socket only.
    int listening = 0;
    socklen_t optlen = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) == 0 && listening) ::listen(fd, 128);
  }
}

// Changes ASCII letters only, which is enough for header names; they are compared without regard
// to case.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

// The server and everything it answers from. The constructor returns with the server started, and
// the destructor wakes waiting requests before it stops the server and joins its thread.
struct FakeCloud::Impl {
  httplib::SSLServer server;
  std::thread thread;
  int port = 0;

  // Guards all the fields below it. `server`, `thread` and `port` are outside: they are set up in
  // the constructor, and `port` doesn't change afterwards.
  mutable std::mutex mu;
  struct Resource {
    Value body;
    std::optional<std::string> etag;
  };
  // Keys are "changes", "GET changes" or "projects/43/changes"; respond() sets which one wins.
  std::map<std::string, Resource> resources;
  // A failure without a body of its own is answered with a general error text.
  struct Failure {
    int status;
    int remaining;  // < 0: forever
    std::optional<Value> body;
  };
  std::map<std::string, Failure> failures;
  struct Injected {
    Fault fault;
    std::size_t bytes;
  };
  std::map<std::string, Injected> injected;
  // Answers still to give, as status and body, the front one first. A queue that has run empty
  // stays in the map and is passed over.
  std::map<std::string, std::vector<std::pair<int, Value>>> scripts;
  std::chrono::milliseconds delay{0};
  std::string api_key;
  std::vector<Seen> seen;
  // Counts requests from arrival until their answer is being chosen, so held, delayed and hanging
  // ones are included.
  int in_flight = 0;
  int max_in_flight = 0;
  std::set<std::pair<std::string, int>> peers;  // one per connection that carried a request
  // Resources that wait for each other, and those of them that have arrived. As sets, they count a
  // resource once however often it is asked for.
  std::set<std::string> hold_set, hold_arrived;
  std::chrono::milliseconds hold_wait{0};
  std::condition_variable hold_cv;
  bool hanging = false;
  // Set on destruction and never cleared; it lets hanging requests through.
  bool stopping = false;
  std::condition_variable hang_cv;
  std::map<std::string, std::string> rejections;  // commit -> reason
  Refusal refusal = Refusal::per_entry;
  std::map<std::string, int> cuts;  // resource -> answers still to cut

  Impl() : server(pki().cert_file.c_str(), pki().key_file.c_str()) {
    if (!server.is_valid()) throw std::runtime_error("fake cloud: TLS server could not be set up");
    // A worker stays with one connection while it is open, so this allows 16 connections to be
    // served side by side, including those whose requests are held. The library deletes the pool.
    server.new_task_queue = [] { return new httplib::ThreadPool(16); };
    // Like a production service: a connection carries many requests.
    server.set_keep_alive_max_count(1000);
    // One handler for any path, so unknown paths also reach the log and get their 404 from
    // respond().
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    server.Get(".*", handler);
    server.Post(".*", handler);
    port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("fake cloud: cannot bind 127.0.0.1");
    widen_backlog(port);
    // The port is bound before the thread starts, so url() is right from the beginning and a bind
    // failure is thrown to the caller, not lost in the thread.
    thread = std::thread([this] { server.listen_after_bind(); });
    // stop() only reaches a server whose accept loop has started.
    for (int i = 0; i < 30000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // `stopping` is set under the mutex so that a request can't test it, find it false and then miss
  // the wake-up.
  ~Impl() {
    {
      std::lock_guard<std::mutex> lock(mu);
      stopping = true;
    }
    hang_cv.notify_all();
    // The server waits out the keep-alive time of every open connection.
    http_client::close_idle_connections();
    server.stop();
    if (thread.joinable()) thread.join();
  }

  static void answer_json(httplib::Response& res, int status, const Value& body) {
    res.status = status;
    res.set_content(json::compact(body), "application/json");
  }

  // Logs, counts, holds and delays a request, then has respond() answer it. The mutex is held for
  // the answer and the log entry but not while sleeping, so that parallel requests really overlap.
  void handle(const httplib::Request& req, httplib::Response& res) {
    Seen s;
    s.method = req.method;
    s.path = req.path;
    s.body = req.body;
    for (const auto& [k, v] : req.headers) s.headers[lower(k)] = v;
    std::string query;
    // Rebuilt from the parsed parameters, which the library keeps decoded and sorted by name:
    // b=2&a=1 is logged as a=1&b=2.
    for (const auto& [k, v] : req.params) {
      if (!query.empty()) query += "&";
      query += k + "=" + v;
    }
    s.query = query;
    const std::string prefix = "/api/agent/projects/";
    // "/api/agent/projects/42/specs" gives project "42" and resource "specs". With nothing after
    // the id the resource is empty. Other paths leave the project empty and, verify aside, use the
    // whole path as resource.
    if (req.path.rfind(prefix, 0) == 0) {
      std::string rest = req.path.substr(prefix.size());
      auto slash = rest.find('/');
      s.project_id = httplib::detail::decode_url(rest.substr(0, slash), false);
      s.resource = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    } else if (req.path == http_client::VERIFY_PATH) {
      s.resource = "verify";
    } else {
      s.resource = req.path;
    }

    std::chrono::milliseconds wait;
    {
      std::unique_lock<std::mutex> lock(mu);
      wait = delay;
      max_in_flight = std::max(max_in_flight, ++in_flight);
      // A kept-alive connection has the same address and port for all its requests, so the set
      // holds it once.
      peers.emplace(req.remote_addr, req.remote_port);
      // wait_for() releases the mutex, which lets the others arrive. The last one wakes them all;
      // if it doesn't come, each goes on after hold_wait. Arrivals aren't forgotten, so later
      // requests for these resources pass straight through.
      if (hold_set.count(s.resource)) {
        hold_arrived.insert(s.resource);
        hold_cv.notify_all();
        hold_cv.wait_for(lock, hold_wait, [&] { return hold_arrived.size() >= hold_set.size(); });
      }
    }
    if (wait.count() > 0) std::this_thread::sleep_for(wait);

    // Hanging is tested after the delay, so a request that was asleep when set_hanging(true) came
    // will hang too.
    std::unique_lock<std::mutex> lock(mu);
    hang_cv.wait(lock, [&] { return !hanging || stopping; });
    --in_flight;
    respond(req, res, s);
    // Logged only now, with its status: a hanging request is missing from requests(), and the
    // order of the log is that of the answers, not of arrival.
    s.status = res.status;
    seen.push_back(std::move(s));
  }

  // Picks the answer; the first match wins. The order is API key, cut answers, scripts, failures,
  // injected faults, stored resources, built-in answers. handle() calls it with the mutex held, so
  // it may change the tables but must not call FakeCloud's locking methods, which would deadlock.
  void respond(const httplib::Request& req, httplib::Response& res, const Seen& s) {
    if (!api_key.empty() && s.headers.count("authorization") && s.headers.at("authorization") != "Bearer " + api_key) {
      // Like many services, name the refused credential in the answer.
      const std::string& presented = s.headers.at("authorization");
      std::string token = presented.rfind("Bearer ", 0) == 0 ? presented.substr(7) : presented;
      return answer_json(res, 401, Dict{{"error", "Invalid API key: " + token}});
    }
    // Only project paths must carry a key; a verify request without the header goes on to the
    // steps below.
    if (!api_key.empty() && !s.headers.count("authorization") && s.project_id.size()) {
      return answer_json(res, 401, Dict{{"error", "Missing API key"}});
    }
    // With a count of 2, two answers are cut and the entry is erased on the second. The name is
    // looked up without a project, so cuts apply across projects.
    if (auto cut = cuts.find(s.resource); cut != cuts.end()) {
      if (--cut->second <= 0) cuts.erase(cut);
      res.status = 200;
      const std::string half = "{\"inserted\": 1, \"note\": \"";
      // Announces 50 bytes and sends 25. Returning false makes the library drop the connection, so
      // the client sees status 200 and a body that ends early.
      res.set_content_provider(half.size() * 2, "application/json", [half](size_t, size_t, httplib::DataSink& sink) {
        sink.write(half.data(), half.size());
        return false;  // the rest never comes
      });
      return;
    }
    const std::string routed = req.method + " " + s.resource;
    // A script for "POST changes" goes before one for "changes". The answer is moved out before
    // its entry is erased.
    for (const std::string* key : {&routed, &s.resource}) {
      auto q = scripts.find(*key);
      if (q == scripts.end() || q->second.empty()) continue;
      auto [status, body] = std::move(q->second.front());
      q->second.erase(q->second.begin());
      return answer_json(res, status, body);
    }
    // One project's own resources and failures ("projects/<id>/<resource>",
    // a failure of "projects/<id>" for all of them) win over the shared ones.
    const std::string project = s.project_id.empty() ? std::string() : "projects/" + s.project_id;
    const std::string scoped = project.empty() ? std::string() : project + "/" + s.resource;
    for (const std::string* key : {&scoped, &project, &s.resource}) {
      if (key->empty()) continue;
      auto f = failures.find(*key);
      if (f == failures.end()) continue;
      // Status and body are copied first, because erasing a used-up failure destroys them. A count
      // of 2 goes to 1, then to 0 and is erased; a negative one never changes. A failure for a
      // whole project is counted down by requests for any of its resources.
      int status = f->second.status;
      Value body = f->second.body ? *f->second.body : Value(Dict{{"error", "scripted failure"}});
      if (f->second.remaining > 0 && --f->second.remaining == 0) failures.erase(f);
      return answer_json(res, status, body);
    }
    // Unlike failures, a fault isn't used up; it stays until clear_failures().
    for (const std::string* key : {&scoped, &s.resource}) {
      if (key->empty()) continue;
      auto f = injected.find(*key);
      if (f != injected.end()) return answer_fault(res, f->second);
    }
    // Most specific first: the project's own data, then data for this method, then the plain name.
    auto r = scoped.empty() ? resources.end() : resources.find(scoped);
    if (r == resources.end()) r = resources.find(routed);
    if (r == resources.end()) r = resources.find(s.resource);
    if (r == resources.end()) {
      // Reached only when no attestations resource is stored; a stored one replaces this logic.
      if (req.method == "POST" && s.resource == http_client::resource::ATTESTATIONS) {
        Value body;
        try {
          body = json::parse(req.body);
        } catch (const std::exception&) {
          return answer_json(res, 400, Dict{{"error", "body is not JSON"}});
        }
        const Value* list = body.get("attestations");
        if (!list || !list->is_list()) return answer_json(res, 400, Dict{{"error", "no attestations"}});
        List rejected;
        long long taken = 0;
        // With three commits of which the second is refused, the answer is "inserted": 2 and one
        // rejected entry with index 1. An entry without a commit text counts as taken.
        for (std::size_t i = 0; i < list->as_list().size(); ++i) {
          const Value* commit = list->as_list()[i].get("commit");
          auto r = commit && commit->is_str() ? rejections.find(commit->as_str()) : rejections.end();
          if (r == rejections.end()) {
            ++taken;
            continue;
          }
          // The first refused commit turns the whole request into a 422, and no count is returned
          // for those before it.
          if (refusal == Refusal::whole_batch)
            return answer_json(res, 422, Dict{{"error", r->first + ": " + r->second}});
          rejected.push_back(
              Value(Dict{{"index", static_cast<long long>(i)}, {"commit", r->first}, {"reason", r->second}}));
        }
        Dict answer{{"inserted", taken}};
        if (!rejected.empty()) answer.set("rejected", Value(std::move(rejected)));
        return answer_json(res, 200, answer);
      }
      if (s.resource == "verify") return answer_json(res, 200, Dict{{"ok", true}});
      return answer_json(res, 404, Dict{{"error", "not found"}});
    }
    // The comparison is exact, quotes included. A resource stored without a tag is sent in full
    // each time.
    if (r->second.etag) {
      res.set_header("ETag", *r->second.etag);
      auto inm = s.headers.find("if-none-match");
      if (inm != s.headers.end() && inm->second == *r->second.etag) {
        res.status = 304;
        return;
      }
    }
    // only_pr() takes the body by value, so filtering leaves the stored resource whole for the
    // next request.
    if (s.resource == "changes" && req.has_param("pr"))
      return answer_json(res, 200, only_pr(r->second.body, req.get_param_value("pr")));
    answer_json(res, 200, r->second.body);
  }

  // The bodies built by providers are sent after handle() has released the mutex. The providers
  // therefore keep their own counts and never refer to `injected`, whose table entry may be gone
  // by then.
  static void answer_fault(httplib::Response& res, const Injected& injected) {
    switch (injected.fault) {
      case Fault::Garbage:
        res.status = 200;
        res.set_content("<html><body>502 Bad Gateway</body></html>", "application/json");
        return;
      case Fault::Redirect:
        res.status = 302;
        // Names under .invalid never resolve, so a client that follows the redirect can't reach a
        // real host.
        res.set_header("Location", "https://cloud.elsewhere.invalid/api/agent/projects/42/moved");
        res.set_content("{}", "application/json");
        return;
      case Fault::CutBody:
        // Half of the announced length, then the connection is dropped.
        res.status = 200;
        // The first call writes 2047 of the 4096 bytes. The second starts at an offset above zero
        // and returns false, which ends the connection.
        res.set_content_provider(4096, "application/json", [](size_t offset, size_t, httplib::DataSink& sink) {
          if (offset > 0) return false;
          const std::string half = "{\"rules\": [" + std::string(2036, ' ');
          sink.write(half.data(), half.size());
          return true;
        });
        return;
      case Fault::Oversize: {
        res.status = 200;
        const std::size_t total = injected.bytes;
        // The full size is announced, then sent as spaces in pieces of at most 64 KiB: 150000
        // bytes go out as 65536, 65536 and 18928. `length` is what remains, so the last piece
        // doesn't run over.
        res.set_content_provider(total, "application/json", [](size_t offset, size_t length, httplib::DataSink& sink) {
          static const std::string chunk(size_t{1} << 16, ' ');
          const size_t n = std::min(length, chunk.size());
          (void)offset;
          return sink.write(chunk.data(), n);
        });
        return;
      }
      case Fault::OversizeChunked: {
        res.status = 200;
        // Shared because the provider runs after this function has returned and may be copied by
        // the library; all copies must count down the same number.
        auto left = std::make_shared<std::size_t>(injected.bytes);
        res.set_chunked_content_provider("application/json", [left](size_t, httplib::DataSink& sink) {
          static const std::string chunk(size_t{1} << 16, ' ');
          // No length is announced here, so a client learns the size only by reading. done() sends
          // the closing chunk.
          if (*left == 0) {
            sink.done();
            return true;
          }
          const size_t n = std::min(*left, chunk.size());
          *left -= n;
          return sink.write(chunk.data(), n);
        });
        return;
      }
    }
  }

  // Keeps the rows of "changes" and "runs" whose pr_number, compared as text, equals `pr`, and
  // drops rows without one. The filter is noted in the body as text. A body that is no mapping
  // comes back unchanged.
  static Value only_pr(Value body, const std::string& pr) {
    if (!body.is_dict()) return body;
    for (const char* key : {"changes", "runs"}) {
      Value* rows = body.as_dict().get(key);
      if (!rows || !rows->is_list()) continue;
      List kept;
      for (const Value& row : rows->as_list()) {
        const Value* n = row.get("pr_number");
        if (n && n->to_text() == pr) kept.push_back(row);
      }
      *rows = Value(std::move(kept));
    }
    Value* filters = body.as_dict().get("filters");
    if (!filters || !filters->is_dict()) {
      body.as_dict().set("filters", Dict{});
      filters = body.as_dict().get("filters");
    }
    filters->as_dict().set("pr_number", pr);
    return body;
  }
};

FakeCloud::FakeCloud() : impl_(std::make_unique<Impl>()) {}

// `stopping` has to be set before http2_ is reset, or a hanging handler would keep that server
// waiting for good. Impl does the same again for its own server, which is harmless.
FakeCloud::~FakeCloud() {
  // Held requests go first: the HTTP/2 server waits for its handlers.
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->hang_cv.notify_all();
  impl_->hold_cv.notify_all();
  http2_.reset();
}

// Gives a request that came in by another server the same answers, log and counters as one of
// Impl's own.
void FakeCloud::answer(const httplib::Request& req, httplib::Response& res) const { impl_->handle(req, res); }

std::string FakeCloud::url() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }

const stdfs::path& FakeCloud::ca_file() { return pki().ca_file; }

// SSL_CERT_FILE is the variable OpenSSL reads for its default CA file; it points to the CA that
// signed the server's certificate. Without `api_key`, no key is set here.
RunOptions FakeCloud::run_options(const stdfs::path& cwd, const std::optional<std::string>& api_key) const {
  RunOptions o;
  o.cwd = cwd;
  o.env["SSL_CERT_FILE"] = ca_file().string();
  o.env["MURVEL_API_URL"] = url();
  if (api_key) o.env["MURVEL_API_KEY"] = *api_key;
  return o;
}

std::pair<stdfs::path, stdfs::path> fake_cloud_server_pem() { return {pki().cert_file, pki().key_file}; }

// Replaces body and tag together, so leaving out `etag` removes an earlier one and ends the 304
// answers.
void FakeCloud::set_resource(const std::string& resource, Value body, std::optional<std::string> etag) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->resources[resource] = Impl::Resource{std::move(body), std::move(etag)};
}

// Requests then fall back to a less specific key, to the built-in answers or to 404.
void FakeCloud::remove_resource(const std::string& resource) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->resources.erase(resource);
}

// Adds to the answers already waiting. Each one serves a single request; after the last, the usual
// answers return.
void FakeCloud::script(const std::string& resource, std::vector<std::pair<int, Value>> answers) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto& queue = impl_->scripts[resource];
  for (auto& a : answers) queue.push_back(std::move(a));
}

// A negative `times` fails until cleared. Zero changes nothing, not even a failure set earlier;
// any other value replaces that failure with its count and body. "projects/43" fails all resources
// of that project.
void FakeCloud::fail(const std::string& resource, int status, int times) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (times == 0) return;
  impl_->failures[resource] = Impl::Failure{status, times};
}

// Has no count, so it lasts until it is replaced or cleared.
void FakeCloud::set_error_body(const std::string& resource, int status, Value body) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->failures[resource] = Impl::Failure{status, -1, std::move(body)};
}

// Scripts, cut answers, refused attestations and hanging are left as they are.
void FakeCloud::clear_failures() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->failures.clear();
  impl_->injected.clear();
}

// `oversize_bytes` matters only to the two oversize faults.
void FakeCloud::inject(const std::string& resource, Fault fault, std::size_t oversize_bytes) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->injected[resource] = Impl::Injected{fault, oversize_bytes};
}

// Switching it off wakes all the hanging requests, which are then answered from the tables as they
// stand at that time.
void FakeCloud::set_hanging(bool on) {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->hanging = on;
  }
  impl_->hang_cv.notify_all();
}

// Applies to requests that arrive from now on; one already sleeping has read the old value.
void FakeCloud::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->delay = delay;
}

// Replaces the earlier reasons; an empty map accepts every commit again.
void FakeCloud::reject_attestations(std::map<std::string, std::string> reasons, Refusal how) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->rejections = std::move(reasons);
  impl_->refusal = how;
}

void FakeCloud::cut_answers(const std::string& resource, int times) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (times > 0) impl_->cuts[resource] = times;
}

// An empty key switches the check off.
void FakeCloud::set_api_key(std::string key) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->api_key = std::move(key);
}

std::string FakeCloud::current_api_key() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->api_key;
}

// Returns a copy, so the caller can go through it without the lock while more requests come in.
std::vector<FakeCloud::Seen> FakeCloud::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->seen;
}

// Matches the resource without its project, so the result can mix several projects; project_id
// tells them apart.
std::vector<FakeCloud::Seen> FakeCloud::requests_for(std::string_view resource) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<Seen> out;
  for (const auto& s : impl_->seen)
    if (s.resource == resource) out.push_back(s);
  return out;
}

// Connections are forgotten too: one that is still open counts again with its next request.
// in_flight is kept, since waiting requests will still lower it.
void FakeCloud::clear_requests() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->seen.clear();
  impl_->max_in_flight = 0;
  impl_->peers.clear();
}

int FakeCloud::connections() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return static_cast<int>(impl_->peers.size());
}

int FakeCloud::in_flight() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->in_flight;
}

// With "specs" and "state", whichever comes first waits until the other arrives or `max_wait` is
// over. A client that asks for them one after the other is thus slowed down, but not blocked for
// good. A new call starts the arrivals afresh.
void FakeCloud::hold_together(std::vector<std::string> resources, std::chrono::milliseconds max_wait) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->hold_set = std::set<std::string>(resources.begin(), resources.end());
  impl_->hold_arrived.clear();
  impl_->hold_wait = max_wait;
}

int FakeCloud::max_in_flight() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->max_in_flight;
}

// Stored under plain names, so any project id gets this data unless it has its own. Only state and
// specs carry a tag and can be answered with 304.
void FakeCloud::load_default_project() {
  set_resource(
      std::string(http_client::resource::CONTEXT),
      Dict{{"project", Dict{{"id", 42}, {"name", "demo"}}},
           {"systems", List{Dict{{"id", 7}, {"name", "platform"}}}},
           {"architecture", "Layered service: api -> core -> store."},
           {"map", Dict{{"architecture.api", List{"src/api/"}}}},
           {"rules", Dict{{"principles", Dict{{"small-modules", Dict{{"description", "Keep modules small"}}}}}}},
           {"diagram", Dict{{"nodes", List{"api", "core"}}}}});
  set_resource(std::string(http_client::resource::SYSTEM_CONTEXT),
               Dict{{"content", "# Platform system\nShared services."}, {"mappings", Dict{{"demo", List{"api"}}}}});
  set_resource(std::string(http_client::resource::STATE),
               Dict{{"metadata", Dict{{"version", 2}, {"serial", 5}}},
                    {"architecture",
                     Dict{{"elements", Dict{{"api", Dict{{"name", "API"}}}, {"core", Dict{{"name", "Core"}}}}}}}},
               std::string("\"state-v1\""));
  set_resource(std::string(http_client::resource::SPECS),
               Dict{{"specs", List{Dict{{"domain", "auth"}, {"content", "# Auth spec\n"}},
                                   Dict{{"domain", "billing"}, {"content", "# Billing spec\n"}}}},
                    {"canonical_docs", List{Dict{{"name", "overview"}, {"content", "# Overview\n"}}}}},
               std::string("\"specs-v1\""));
  set_resource(std::string(http_client::resource::AGENT_CONTEXT),
               Dict{{"content", "Follow the project rules."}, {"resolved", Dict{{"rules", List{"r1"}}}}});
  set_resource(std::string(http_client::resource::GUARDRAILS),
               Dict{{"rules", List{Dict{{"name", "no-secrets"},
                                        {"ruleType", "constraint"},
                                        {"description", "Never commit secrets"},
                                        {"checkCondition", "{\"pattern\": \"SECRET\"}"}}}}});
  set_resource(std::string(http_client::resource::SKILLS),
               List{Dict{{"contextType", "skill:review"},
                         {"content", "Review carefully."},
                         {"metadata", Dict{{"name", "review"}, {"description", "Code review"}, {"slug", "review"}}},
                         {"source", "custom"}}});
  set_resource(std::string(http_client::resource::CUSTOM_DOCS),
               Dict{{"system", List{Dict{{"slug", "style"}, {"content", "# Style\n"}}}},
                    {"project", List{Dict{{"slug", "howto"}, {"content", "# How to\n"}}}}});
  set_resource(std::string(http_client::resource::MEMORIES), List{Dict{{"key", "db"}, {"content", "Use Postgres."}}});
}

// Puts the version into every resource, so a test can tell when data of two versions has been
// mixed. The resources are replaced one at a time, each under its own lock: a request in between
// can see new and old side by side.
void FakeCloud::load_project_version(int version) {
  const std::string v = "v" + std::to_string(version);
  set_resource(std::string(http_client::resource::CONTEXT),
               Dict{{"project", Dict{{"id", 42}, {"name", "demo"}}},
                    {"systems", List{Dict{{"id", 7}, {"name", "platform"}}}},
                    {"architecture", "Architecture " + v},
                    {"map", Dict{{"architecture.api", List{"src/api/"}}}},
                    {"rules", Dict{{"principles", Dict{{"principle-" + v, Dict{{"description", v}}}}}}},
                    {"diagram", Dict{{"nodes", List{"api", v}}}}});
  set_resource(std::string(http_client::resource::SYSTEM_CONTEXT),
               Dict{{"content", "# Platform system " + v}, {"mappings", Dict{{"demo", List{v}}}}});
  set_resource(std::string(http_client::resource::STATE),
               Dict{{"architecture", Dict{{"elements", Dict{{"element-" + v, Dict{{"name", v}}}}}}}},
               "\"state-" + v + "\"");
  set_resource(std::string(http_client::resource::SPECS),
               Dict{{"specs", List{Dict{{"domain", "auth"}, {"content", "# Auth spec " + v + "\n"}}}},
                    {"canonical_docs", List{Dict{{"name", "overview"}, {"content", "# Overview " + v + "\n"}}}}},
               "\"specs-" + v + "\"");
  set_resource(std::string(http_client::resource::AGENT_CONTEXT), Dict{{"content", "Guidance " + v + "."}});
  set_resource(std::string(http_client::resource::GUARDRAILS),
               Dict{{"rules", List{Dict{{"name", "no-secrets-" + v},
                                        {"ruleType", "constraint"},
                                        {"checkCondition", "{\"pattern\": \"SECRET\"}"}}}}});
  set_resource(std::string(http_client::resource::SKILLS),
               List{Dict{{"contextType", "skill:review"},
                         {"content", "Review " + v + "."},
                         {"metadata", Dict{{"name", "review"}, {"description", "Code review"}, {"slug", "review"}}},
                         {"source", "custom"}}});
  set_resource(std::string(http_client::resource::CUSTOM_DOCS),
               Dict{{"system", List{Dict{{"slug", "style"}, {"content", "# Style " + v + "\n"}}}},
                    {"project", List{Dict{{"slug", "howto"}, {"content", "# How to " + v + "\n"}}}}});
  set_resource(std::string(http_client::resource::MEMORIES), List{Dict{{"key", "db"}, {"content", v}}});
}

// Stored under "projects/43/", so it can stand beside the default project. System context isn't
// set here and falls back to the shared one. The tags equal those of the default project though
// the bodies differ, so a client must keep its tags per project.
void FakeCloud::load_second_project() {
  auto own = [&](std::string_view name, Value body, std::optional<std::string> etag = std::nullopt) {
    set_resource("projects/43/" + std::string(name), std::move(body), std::move(etag));
  };
  own(http_client::resource::CONTEXT,
      Dict{{"project", Dict{{"id", 43}, {"name", "other"}}},
           {"rules", Dict{{"principles", Dict{{"forty-three-rule", Dict{{"description", "R43"}}}}}}}});
  own(http_client::resource::STATE,
      Dict{{"architecture",
            Dict{{"elements",
                  Dict{{"x", Dict{{"name", "X"}}}, {"y", Dict{{"name", "Y"}}}, {"z", Dict{{"name", "Z"}}}}}}}},
      std::string("\"state-v1\""));
  own(http_client::resource::SPECS,
      Dict{{"specs", List{Dict{{"domain", "search"}, {"content", "# Search spec\n"}}}}, {"canonical_docs", List{}}},
      std::string("\"specs-v1\""));
  own(http_client::resource::AGENT_CONTEXT, Dict{{"content", "Project 43 guidance."}});
  own(http_client::resource::GUARDRAILS, Dict{{"rules", List{}}});
  own(http_client::resource::SKILLS, List{});
  own(http_client::resource::CUSTOM_DOCS,
      Dict{{"system", List{}}, {"project", List{Dict{{"slug", "layout"}, {"content", "# Layout\n"}}}}});
  own(http_client::resource::MEMORIES, List{Dict{{"key", "store"}, {"content", "Use Mongo."}}});
}

}  // namespace murvel::testing
