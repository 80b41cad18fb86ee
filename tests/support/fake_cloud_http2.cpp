// The fake cloud over HTTP/2: a TLS listener of its own that speaks only
// "h2" (chosen through ALPN), framing by libnghttp2, every request answered
// by the same routes as the HTTP/1.1 server. Each stream is handled on a
// thread of its own, so requests held by a test (hold_together, hanging) are
// in flight together on one connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/fake_cloud.hpp"

namespace murvel::testing {

namespace {

// ALPN writes each protocol name behind a byte with its length: 2, then the two letters.
constexpr unsigned char H2_ALPN[] = {2, 'h', '2'};

// HTTP/2 requires field names in lowercase. Only ASCII letters change, whatever the locale: 'C' -
// 'A' + 'a' is 'c'.
std::string lower_text(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

int select_h2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
              void*) {
  unsigned char* chosen = nullptr;
  // Without a common protocol SSL_select_next_proto still fills `chosen`, so the return value
  // alone tells a match. The fatal alert then ends the handshake.
  if (SSL_select_next_proto(&chosen, outlen, H2_ALPN, sizeof H2_ALPN, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// One request and its answer. streams_ holds it from the first HEADERS frame until the stream
// closes, the worker and ready_ share it while it is answered, and answered_ keeps it until the
// connection ends. `target` is the raw :path until dispatch splits it; `sent` counts the body
// bytes already handed to nghttp2.
struct Stream {
  int32_t id = 0;
  std::string target;
  httplib::Request req;
  httplib::Response res;
  std::size_t sent = 0;
};

// One client connection: the nghttp2 session runs on the connection's
// thread; answers come back from the stream threads through `ready`.
class Connection {
 public:
  using Answer = std::function<void(const httplib::Request&, httplib::Response&)>;
  // Takes over ssl and fd, which the destructor releases; `stopping` is kept by reference and must
  // outlive the connection.
  Connection(Answer answer, SSL* ssl, int fd, const std::atomic<bool>& stopping)
      : answer_(std::move(answer)),
        ssl_(ssl),
        fd_(fd),
        stopping_(stopping),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
      char addr[INET_ADDRSTRLEN] = {0};
      ::inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
      remote_addr_ = addr;
      remote_port_ = ntohs(peer.sin_port);
    }
  }

  // The workers are joined first because they write to wake_ and use this object's members.
  // SSL_free does not close a descriptor given through SSL_set_fd, so that is closed separately.
  ~Connection() {
    for (auto& t : workers_)
      if (t.joinable()) t.join();
    if (session_) nghttp2_session_del(session_);
    ::close(wake_);
    SSL_free(ssl_);
    ::close(fd_);
  }

  // Each round sends what is queued, waits, feeds received bytes to nghttp2 (whose callbacks start
  // the workers) and queues finished answers, which go out in the next round. The session and the
  // SSL object are used on this thread alone, so they need no lock.
  void serve() {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &Connection::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cb, &Connection::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &Connection::on_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &Connection::on_frame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &Connection::on_close);
    nghttp2_session_server_new(&session_, cb, this);
    nghttp2_session_callbacks_del(cb);
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
    // Queued before the loop so that it is the first frame sent, as HTTP/2 demands of a server.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    while (!stopping_) {
      if (!send_pending()) return;
      // A handler still running has an answer to queue, so busy_ keeps the loop going even when
      // the session itself wants nothing.
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_) && busy_ == 0) return;
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      // OpenSSL may hold decrypted bytes that poll cannot see on the socket. The 50 ms bound lets
      // the loop notice stopping_, which wakes neither descriptor.
      if (SSL_pending(ssl_) == 0) ::poll(p, 2, 50);
      if (!receive()) return;
      answer_ready();
    }
  }

 private:
  static Connection* self(void* user) { return static_cast<Connection*>(user); }

  static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    // Trailers also arrive as HEADERS, but for a stream that exists already; a new Stream here
    // would replace its request.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto stream = std::make_shared<Stream>();
    stream->id = frame->hd.stream_id;
    self(user)->streams_[stream->id] = stream;
    nghttp2_session_set_stream_user_data(session, stream->id, stream.get());
    return 0;
  }

  static int on_header(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void*) {
    auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
    if (!s) return 0;
    std::string n(reinterpret_cast<const char*>(name), namelen), v(reinterpret_cast<const char*>(value), valuelen);
    // :scheme and :authority match no branch and are dropped, so a handler finds no header for
    // them.
    if (n == ":method") s->req.method = v;
    else if (n == ":path") s->target = v;
    else if (!n.empty() && n[0] != ':') s->req.headers.emplace(n, v);
    return 0;
  }

  static int on_data(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data, size_t len, void*) {
    auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, stream_id));
    if (s) s->req.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    // A request without a body ends on its HEADERS, one with a body on its last DATA frame or its
    // trailers. nghttp2 calls this after the frame's fields or data chunks, so the request is
    // complete by then.
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
      self(user)->dispatch(frame->hd.stream_id);
    return 0;
  }

  static int on_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
    std::lock_guard<std::mutex> lock(self(user)->mu_);
    self(user)->streams_.erase(stream_id);  // a running handler keeps its own reference
    return 0;
  }

  // Hands out the body piece by piece: with 20000 bytes and a length of 16384, the first call
  // copies 16384 and the second the last 3616, setting EOF so that the stream ends.
  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source* source, void*) {
    auto* s = static_cast<Stream*>(source->ptr);
    const std::string& body = s->res.body;
    std::size_t n = std::min(length, body.size() - s->sent);
    std::copy_n(body.data() + s->sent, n, buf);
    s->sent += n;
    if (s->sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // The request is complete: answered on a thread of its own.
  void dispatch(int32_t id) {
    std::shared_ptr<Stream> s;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = streams_.find(id);
      if (it == streams_.end()) return;
      s = it->second;
    }
    const std::string& target = s->target;
    const auto q = target.find('?');
    // "/a%20b?x=1" gives the path "/a b" and the parameter x=1. Without a '?', q is npos and
    // substr takes the whole target.
    s->req.path = httplib::detail::decode_url(target.substr(0, q), false);
    if (q != std::string::npos) httplib::detail::parse_query_text(target.substr(q + 1), s->req.params);
    s->req.remote_addr = remote_addr_;
    s->req.remote_port = remote_port_;
    // Counted before the thread starts, so serve() cannot see zero while an answer is still to
    // come.
    ++busy_;
    workers_.emplace_back([this, s] {
      // Runs outside the lock, so a handler that blocks holds up neither the connection's thread
      // nor the other streams.
      answer_(s->req, s->res);
      std::lock_guard<std::mutex> lock(mu_);
      ready_.push_back(s);
      const uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
    });
  }

  void answer_ready() {
    // The counter is cleared before the list is taken: an answer added after the swap leaves the
    // eventfd readable and wakes the next poll. With the order reversed, its wake-up could be
    // swallowed and the answer left until the poll times out.
    uint64_t count = 0;
    (void)!::read(wake_, &count, sizeof count);
    std::vector<std::shared_ptr<Stream>> ready;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ready.swap(ready_);
    }
    for (auto& s : ready) {
      --busy_;
      answered_.push_back(s);  // the body must outlive its sending
      // httplib leaves the status at -1 until a handler sets one.
      std::vector<std::string> texts = {std::to_string(s->res.status == -1 ? 200 : s->res.status)};
      std::vector<std::pair<std::string, std::string>> fields;
      for (const auto& [k, v] : s->res.headers) fields.emplace_back(lower_text(k), v);
      // Holds bare pointers into status_name, texts and fields, so those stay alive and unchanged
      // until nghttp2_submit_response has copied the pairs.
      std::vector<nghttp2_nv> nva;
      auto add = [&](const std::string& name, const std::string& value) {
        nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                       reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                       NGHTTP2_NV_FLAG_NONE});
      };
      const std::string status_name = ":status";
      add(status_name, texts[0]);
      for (const auto& [k, v] : fields) add(k, v);
      nghttp2_data_provider provider{};
      provider.source.ptr = s.get();
      provider.read_callback = &Connection::read_body;
      // With no provider nghttp2 ends the stream on the HEADERS frame itself.
      nghttp2_submit_response(session_, s->id, nva.data(), nva.size(), s->res.body.empty() ? nullptr : &provider);
    }
  }

  bool send_pending() {
    for (;;) {
      const uint8_t* data = nullptr;
      // `data` is valid only until the next call, so all n bytes are written before more are asked
      // for.
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return false;
      if (n == 0) return true;
      std::size_t off = 0;
      while (off < static_cast<std::size_t>(n)) {
        int w = SSL_write(ssl_, data + off, static_cast<int>(n - static_cast<ssize_t>(off)));
        if (w > 0) {
          off += static_cast<std::size_t>(w);
          continue;
        }
        int err = SSL_get_error(ssl_, w);
        if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) return false;
        pollfd p{fd_, static_cast<short>(err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
        ::poll(&p, 1, 50);
        if (stopping_) return false;
      }
    }
  }

  // Reads until OpenSSL has nothing more at the moment, which counts as success; an end of the
  // connection or an error gives false and ends serve().
  bool receive() {
    for (;;) {
      uint8_t buf[16384];
      int r = SSL_read(ssl_, buf, sizeof buf);
      if (r <= 0) {
        int err = SSL_get_error(ssl_, r);
        return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
      }
      if (nghttp2_session_mem_recv(session_, buf, static_cast<std::size_t>(r)) < 0) return false;
    }
  }

  Answer answer_;
  SSL* ssl_;
  int fd_;
  const std::atomic<bool>& stopping_;
  int wake_;
  std::string remote_addr_;
  int remote_port_ = -1;
  nghttp2_session* session_ = nullptr;
  // Guards ready_, which the workers fill, and the removal and lookup of streams.
  std::mutex mu_;
  std::map<int32_t, std::shared_ptr<Stream>> streams_;
  std::vector<std::shared_ptr<Stream>> ready_, answered_;
  std::atomic<int> busy_{0};
  std::vector<std::thread> workers_;
};

}  // namespace

// The listener: one thread accepts, and each connection gets a thread that does the handshake and
// then serves. `owner` answers the requests and must outlive this object.
struct FakeCloud::Http2 {
  const FakeCloud& owner;
  SSL_CTX* ctx = nullptr;
  int listen_fd = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::thread thread;
  std::mutex mu;
  std::vector<std::thread> connections;

  explicit Http2(const FakeCloud& owner) : owner(owner) {
    auto [cert, key] = fake_cloud_server_pem();
    ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("fake cloud: HTTP/2 TLS context");
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_alpn_select_cb(ctx, &select_h2, nullptr);
    listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr stays 0, so the system picks a free one and getsockname reports it.
    socklen_t len = sizeof addr;
    if (listen_fd < 0 || ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd, 64) != 0 || ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("fake cloud: HTTP/2 listener");
    port = ntohs(addr.sin_port);
    // Started last, since accept_loop uses ctx and listen_fd.
    thread = std::thread([this] { accept_loop(); });
  }

  // The accepting thread is joined first, as it alone adds to `connections`; the context is freed
  // once no connection can use it.
  ~Http2() {
    stopping = true;
    if (thread.joinable()) thread.join();
    for (auto& t : connections)
      if (t.joinable()) t.join();
    ::close(listen_fd);
    SSL_CTX_free(ctx);
  }

  void accept_loop() {
    while (!stopping) {
      pollfd p{listen_fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connections.emplace_back([this, fd] {
        timeval tv{20, 0};  // a client that never finishes its TLS handshake
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        // No Connection owns ssl and fd yet, so a failed handshake releases both here.
        if (SSL_accept(ssl) != 1) {
          SSL_free(ssl);
          ::close(fd);
          return;
        }
        Connection conn([this](const httplib::Request& req, httplib::Response& res) { owner.answer(req, res); }, ssl,
                        fd, stopping);
        conn.serve();
      });
    }
  }
};

void FakeCloud::drop(Http2* h) { delete h; }

// The listener starts with the first call; later calls return the same port.
std::string FakeCloud::http2_url() const {
  if (!http2_) http2_.reset(new Http2(*this));
  return "https://127.0.0.1:" + std::to_string(http2_->port);
}

}  // namespace murvel::testing
