// The service side of the bootstrap WebSocket for the fake cloud: a TLS
// listener of its own with hand-written RFC 6455 framing (independent of the
// client's library, so each side checks the other).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "murvel/core/json.hpp"
#include "murvel/core/text.hpp"
#include "support/fake_cloud.hpp"

namespace murvel::testing {

namespace {

// A session never blocks the tests for longer than this per read.
constexpr int READ_TIMEOUT_S = 20;

// One frame as read_frame returns it: the low four bits of the first header byte, and the payload
// with its mask already removed.
struct Frame {
  int opcode = 0;
  std::string payload;
};

// Owns both the SSL object and the socket: SSL_free leaves a descriptor set through SSL_set_fd
// open, so the destructor closes it itself. After drop() the destructor skips SSL_shutdown, so the
// client sees the connection end without a TLS closing alert.
class Connection {
 public:
  Connection(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {}
  ~Connection() {
    if (ssl_) {
      if (!dropped_) SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    ::close(fd_);
  }

  void drop() {
    dropped_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }

  // Loops because SSL_read may hand over fewer bytes than asked for. A receive timeout looks the
  // same as a closed connection: both give false. With n == 0 it succeeds without reading, which
  // is how empty frames pass.
  bool read_exact(char* buf, std::size_t n) {
    while (n > 0) {
      int r = SSL_read(ssl_, buf, static_cast<int>(std::min<std::size_t>(n, 1 << 20)));
      if (r <= 0) return false;
      buf += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }

  void write(std::string_view data) {
    while (!data.empty()) {
      int w = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      if (w <= 0) throw std::runtime_error("fake cloud: write failed");
      data.remove_prefix(static_cast<std::size_t>(w));
    }
  }

  // The HTTP request head, up to the empty line.
  std::optional<std::string> read_head() {
    // Read byte by byte so that nothing past the empty line is consumed; whatever follows already
    // belongs to the first frame.
    std::string head;
    char c;
    while (head.size() < 65536) {
      if (SSL_read(ssl_, &c, 1) != 1) return std::nullopt;
      head += c;
      if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) return head;
    }
    return std::nullopt;
  }

  // One frame from the client (masked); nothing when the connection ends.
  std::optional<Frame> read_frame() {
    unsigned char h[2];
    if (!read_exact(reinterpret_cast<char*>(h), 2)) return std::nullopt;
    Frame f;
    f.opcode = h[0] & 0x0f;
    std::uint64_t len = h[1] & 0x7f;
    // Lengths up to 125 sit in the header byte itself; 126 announces a 16-bit and 127 a 64-bit
    // big-endian length. Bytes 0x01 0x2C after a 126 give 1 * 256 + 44 = 300.
    if (len == 126) {
      unsigned char b[2];
      if (!read_exact(reinterpret_cast<char*>(b), 2)) return std::nullopt;
      len = (std::uint64_t{b[0]} << 8) | b[1];
    } else if (len == 127) {
      unsigned char b[8];
      if (!read_exact(reinterpret_cast<char*>(b), 8)) return std::nullopt;
      len = 0;
      for (unsigned char x : b) len = (len << 8) | x;
    }
    // Checked before the resize below, so an announced length above 256 MiB ends the session
    // instead of allocating it.
    if (len > (256u << 20)) return std::nullopt;
    unsigned char mask[4] = {0, 0, 0, 0};
    // A frame without the mask bit keeps the all-zero mask, and the XOR below then leaves its
    // payload unchanged.
    if ((h[1] & 0x80) && !read_exact(reinterpret_cast<char*>(mask), 4)) return std::nullopt;
    f.payload.resize(len);
    if (!read_exact(f.payload.data(), len)) return std::nullopt;
    for (std::size_t i = 0; i < len; ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ mask[i % 4]);
    return f;
  }

  // One unmasked frame to the client.
  void write_frame(int opcode, std::string_view payload) {
    std::string out;
    // 0x80 marks the frame as final, so each message goes out as a single frame: a text frame
    // starts with 0x81. The length bytes that follow leave the mask bit clear.
    out += static_cast<char>(0x80 | opcode);
    if (payload.size() < 126) {
      out += static_cast<char>(payload.size());
    } else if (payload.size() < 65536) {
      out += static_cast<char>(126);
      out += static_cast<char>(payload.size() >> 8);
      out += static_cast<char>(payload.size() & 0xff);
    } else {
      out += static_cast<char>(127);
      for (int i = 7; i >= 0; --i)
        out += static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> (8 * i)) & 0xff);
    }
    out += payload;
    write(out);
  }

 private:
  SSL* ssl_;
  int fd_;
  bool dropped_ = false;
};

// The Sec-WebSocket-Accept value: SHA-1 over the client's key and the fixed GUID of RFC 6455, in
// base64. The 20-byte digest becomes 28 characters, and n leaves out the terminating NUL that
// EVP_EncodeBlock adds.
std::string accept_key(const std::string& key) {
  std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

}  // namespace

// The listener and the single thread that serves it. Tests and that thread meet in the fields
// below mu, which are touched only under the lock; ctx, listen_fd and port are set before the
// thread starts and stay fixed while it runs.
struct FakeCloud::Bootstrap {
  const FakeCloud& owner;
  SSL_CTX* ctx = nullptr;
  int listen_fd = -1;
  int port = 0;
  std::thread thread;
  std::atomic<bool> stopping{false};

  mutable std::mutex mu;
  std::vector<BootstrapStep> script;
  std::optional<std::string> handshake_answer;
  std::optional<Seen> handshake;
  std::vector<Value> received;
  int close_code = 0;
  int sessions = 0;

  explicit Bootstrap(const FakeCloud& owner) : owner(owner) {
    auto [cert, key] = fake_cloud_server_pem();
    ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("fake cloud: bootstrap TLS context");
    listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd < 0 || ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd, 16) != 0 || ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("fake cloud: bootstrap listener");
    // The bind above left the port at 0, so the system chose one and getsockname reports it. The
    // socket already listens here, so a client may connect before the thread first polls.
    port = ntohs(addr.sin_port);
    thread = std::thread([this] { serve(); });
  }

  // The thread has to be joined before the socket and the context go, since serve() uses both. A
  // session blocked in a read delays the join until that read ends or times out.
  ~Bootstrap() {
    stopping = true;
    if (thread.joinable()) thread.join();
    ::close(listen_fd);
    SSL_CTX_free(ctx);
  }

  void serve() {
    while (!stopping) {
      pollfd p{listen_fd, POLLIN, 0};
      // The 50 ms limit is what lets the loop notice stopping while no client connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      timeval tv{READ_TIMEOUT_S, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      // Takes ownership before the TLS handshake, so the continue after a failed SSL_accept still
      // frees ssl and fd. Such a connection is not counted as a session.
      Connection conn(ssl, fd);
      if (SSL_accept(ssl) != 1) continue;
      try {
        session(conn);
      } catch (const std::exception&) {
      }
      // Reached after a thrown write error too, so a session cut short still counts. By then the
      // session's messages and close code are final, which makes the count a signal to wait for.
      std::lock_guard<std::mutex> lock(mu);
      ++sessions;
    }
  }

  void record(const Value& v) {
    std::lock_guard<std::mutex> lock(mu);
    received.push_back(v);
  }

  // The next text message from the client, answering pings on the way;
  // nothing when the client closes or leaves (its close code is recorded).
  std::optional<Value> next_message(Connection& conn) {
    // Frames other than ping, close and text are skipped, and only text messages are recorded.
    for (;;) {
      std::optional<Frame> f = conn.read_frame();
      if (!f) return std::nullopt;
      if (f->opcode == 0x9) {
        conn.write_frame(0xA, f->payload);
      } else if (f->opcode == 0x8) {
        {
          std::lock_guard<std::mutex> lock(mu);
          // The code is big-endian: bytes 0x03 0xE8 give 1000. The casts keep 0xE8 from turning
          // negative where char is signed. A close frame without a code is recorded as 1005, the
          // RFC 6455 value for "no status received".
          close_code = f->payload.size() >= 2 ? (static_cast<unsigned char>(f->payload[0]) << 8) |
                                                    static_cast<unsigned char>(f->payload[1])
                                              : 1005;
        }
        conn.write_frame(0x8, f->payload.substr(0, 2));
        return std::nullopt;
      } else if (f->opcode == 0x1) {
        Value v;
        try {
          v = json::parse(f->payload);
        } catch (const std::exception&) {
          // Text that is not JSON is kept as a string value, so a test can still see what was
          // sent.
          v = Value(f->payload);
        }
        record(v);
        return v;
      }
    }
  }

  void session(Connection& conn) {
    std::optional<std::string> head = conn.read_head();
    if (!head) return;
    Seen s;
    std::vector<std::string> lines = text::split(*head, "\r\n");
    std::vector<std::string> request = text::split_ws(lines[0]);
    s.method = request.size() > 0 ? request[0] : "";
    s.path = request.size() > 1 ? request[1] : "";
    s.resource = "bootstrap";
    for (std::size_t i = 1; i < lines.size(); ++i) {
      auto colon = lines[i].find(':');
      if (colon == std::string::npos) continue;
      s.headers[text::lower(text::strip(lines[i].substr(0, colon)))] = text::strip(lines[i].substr(colon + 1));
    }
    std::vector<BootstrapStep> steps;
    std::optional<std::string> answer;
    const std::string api_key = owner.current_api_key();
    {
      // Clears the last session's results and copies the script in one locked step. A script set
      // from now on applies to the next session, and the steps run without holding the lock.
      std::lock_guard<std::mutex> lock(mu);
      received.clear();
      close_code = 0;
      steps = script;
      answer = handshake_answer;
      bool refused = !api_key.empty() && s.headers["authorization"] != "Bearer " + api_key;
      // Depends on the key check alone: a scripted handshake answer does not change the recorded
      // status.
      s.status = refused ? 401 : 101;
      handshake = s;
      if (refused) {
        conn.write("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
      }
    }
    if (!answer)
      answer =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: {accept}\r\n\r\n";
    if (answer->empty()) {
      while (!stopping && conn.read_frame()) {
      }
      return;
    }
    conn.write(text::replace_all(*answer, "{accept}", accept_key(s.headers["sec-websocket-key"])));
    // No step runs before the client's first text message, which is also the first entry of
    // received.
    if (!next_message(conn)) return;  // "start"
    for (const BootstrapStep& step : steps) {
      switch (step.kind) {
        case BootstrapStep::Send: {
          conn.write_frame(0x1, json::compact(step.message));
          const Value* type = step.message.get("type");
          // Any text message ends this wait, whatever its type; pings are answered meanwhile. If
          // the client leaves instead, the remaining steps are dropped.
          if (type && type->is_str() && type->as_str() == "tool_call" && !next_message(conn)) return;
          break;
        }
        case BootstrapStep::Push:
          conn.write_frame(0x1, json::compact(step.message));
          break;
        // Bypasses write_frame, so a script can send malformed or partial frames.
        case BootstrapStep::Raw:
          conn.write(step.raw);
          break;
        case BootstrapStep::Drop:
          conn.drop();
          return;
        // Still answers pings and records messages; steps after this one are never played.
        case BootstrapStep::Silent:
          while (next_message(conn)) {
          }
          return;
      }
    }
    // With the script done, keeps reading so that late messages and the client's close code are
    // recorded.
    while (next_message(conn)) {
    }
  }
};

// Defined here, where Bootstrap is complete; the function-pointer deleter lets the header hold the
// pointer with only a forward declaration.
void FakeCloud::drop(Bootstrap* b) { delete b; }

// Opens the listener on first use, so a test that never touches the bootstrap endpoint starts no
// thread. The const getters come through here too, hence the mutable member.
FakeCloud::Bootstrap& FakeCloud::bootstrap() const {
  if (!bootstrap_) bootstrap_.reset(new Bootstrap(*this));
  return *bootstrap_;
}

void FakeCloud::set_bootstrap_script(std::vector<BootstrapStep> steps) {
  Bootstrap& b = bootstrap();
  std::lock_guard<std::mutex> lock(b.mu);
  b.script = std::move(steps);
}

void FakeCloud::set_bootstrap_handshake(std::optional<std::string> answer) {
  Bootstrap& b = bootstrap();
  std::lock_guard<std::mutex> lock(b.mu);
  b.handshake_answer = std::move(answer);
}

std::string FakeCloud::bootstrap_url() const { return "https://127.0.0.1:" + std::to_string(bootstrap().port); }

std::optional<FakeCloud::Seen> FakeCloud::bootstrap_handshake() const {
  Bootstrap& b = bootstrap();
  std::lock_guard<std::mutex> lock(b.mu);
  return b.handshake;
}

// Returns a copy made under the lock, so it may be called during a session and then shows the
// messages so far.
std::vector<Value> FakeCloud::bootstrap_received() const {
  Bootstrap& b = bootstrap();
  std::lock_guard<std::mutex> lock(b.mu);
  return b.received;
}

int FakeCloud::bootstrap_close_code() const {
  Bootstrap& b = bootstrap();
  std::lock_guard<std::mutex> lock(b.mu);
  return b.close_code;
}

int FakeCloud::bootstrap_sessions() const {
  Bootstrap& b = bootstrap();
  std::lock_guard<std::mutex> lock(b.mu);
  return b.sessions;
}

}  // namespace murvel::testing
