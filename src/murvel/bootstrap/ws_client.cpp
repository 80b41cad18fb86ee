/*
 * Opens a WebSocket to the cloud service, lets the remote agent run file tools in the local
 * repository, and turns the outcome into a bool for the caller. run_bootstrap opens the stream and
 * builds a Session, whose handshake must succeed before its run. The work happens on one thread: a
 * loop pumps bytes through wslay, whose callbacks do no more than fill the inbox or set flags, and
 * then acts on what they left behind. Answers are queued and go out in a later pump. Failures
 * inside a session travel as exceptions, and run_bootstrap prints them, letting an interrupt pass
 * through.
 */
#include "murvel/bootstrap/ws_client.hpp"

#include <nettle/base64.h>
#include <nettle/sha1.h>
#include <poll.h>
#include <sys/random.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

// Types and constants only: the functions are reached through pointers
// loaded at run time.
#include <wslay/wslay.h>

#include "murvel/bootstrap/tool_runner.hpp"
#include "murvel/core/cli.hpp"
#include "murvel/core/dynamic_lib.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/text.hpp"
#include "murvel/display/output.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/protocol/http_client.hpp"

#ifndef MURVEL_VERSION
// Has to be a string literal, since it is pasted onto neighbouring literals; a build that defines
// none announces itself as "murvel/0".
#define MURVEL_VERSION "0"
#endif

namespace murvel::ws_client {

namespace {

using Clock = std::chrono::steady_clock;

// The handshake answer may not be longer than this.
constexpr std::size_t MAX_HANDSHAKE_BYTES = 16 * 1024;
// Ctrl+C and time-outs are looked at least this often.
constexpr int POLL_SLICE_MS = 200;
// After Ctrl+C or the end of the run, how long the closing frames may take.
constexpr auto CLOSE_GRACE = std::chrono::milliseconds(1000);
// How long answers still queued at the end of the run may take to go out.
constexpr auto FLUSH_GRACE = std::chrono::seconds(30);
// The fixed string RFC 6455 has both sides append to the key before hashing; with any other value
// accept_key would match no server.
constexpr std::string_view WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// A failure of the session, reported to the user as it stands.
class SessionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The wslay entry points, filled once by wslay() and read-only afterwards. A non-empty load_error
// means some pointers may still be null, so none may be called.
struct Wslay {
  int (*client_init)(wslay_event_context_ptr*, const wslay_event_callbacks*, void*) = nullptr;
  void (*context_free)(wslay_event_context_ptr) = nullptr;
  void (*set_max_recv_msg_length)(wslay_event_context_ptr, uint64_t) = nullptr;
  int (*recv)(wslay_event_context_ptr) = nullptr;
  int (*send)(wslay_event_context_ptr) = nullptr;
  int (*queue_msg)(wslay_event_context_ptr, const wslay_event_msg*) = nullptr;
  int (*queue_close)(wslay_event_context_ptr, uint16_t, const uint8_t*, size_t) = nullptr;
  int (*want_read)(wslay_event_context_ptr) = nullptr;
  int (*want_write)(wslay_event_context_ptr) = nullptr;
  void (*set_error)(wslay_event_context_ptr, int) = nullptr;
  int (*get_close_received)(wslay_event_context_ptr) = nullptr;
  int (*get_close_sent)(wslay_event_context_ptr) = nullptr;
  uint16_t (*get_status_code_received)(wslay_event_context_ptr) = nullptr;
  uint16_t (*get_status_code_sent)(wslay_event_context_ptr) = nullptr;
  std::string load_error;
};

std::once_flag g_once;
Wslay g_wslay;

using dynamic_lib::bind;

// Loads the library on the first call and hands out the same table afterwards. A failure is
// recorded instead of thrown inside call_once, so loading is not tried again and each later call
// throws the same message.
const Wslay& wslay() {
  std::call_once(g_once, [] {
    void* lib = dynamic_lib::open("libwslay.so.1");
    if (!lib) {
      g_wslay.load_error = "libwslay (libwslay.so.1) could not be loaded; install libwslay1 to run the bootstrap";
      return;
    }
    Wslay& w = g_wslay;
    // The chain stops at the first function that cannot be bound and leaves the rest null, which
    // is why one failure rejects the whole table.
    bool ok = bind(lib, "wslay_event_context_client_init", w.client_init) &&
              bind(lib, "wslay_event_context_free", w.context_free) &&
              bind(lib, "wslay_event_config_set_max_recv_msg_length", w.set_max_recv_msg_length) &&
              bind(lib, "wslay_event_recv", w.recv) && bind(lib, "wslay_event_send", w.send) &&
              bind(lib, "wslay_event_queue_msg", w.queue_msg) && bind(lib, "wslay_event_queue_close", w.queue_close) &&
              bind(lib, "wslay_event_want_read", w.want_read) && bind(lib, "wslay_event_want_write", w.want_write) &&
              bind(lib, "wslay_event_set_error", w.set_error) &&
              bind(lib, "wslay_event_get_close_received", w.get_close_received) &&
              bind(lib, "wslay_event_get_close_sent", w.get_close_sent) &&
              bind(lib, "wslay_event_get_status_code_received", w.get_status_code_received) &&
              bind(lib, "wslay_event_get_status_code_sent", w.get_status_code_sent);
    if (!ok) g_wslay.load_error = "the installed libwslay lacks functions murvel needs";
  });
  if (!g_wslay.load_error.empty()) throw SessionError(g_wslay.load_error);
  return g_wslay;
}

// Fills the whole buffer or throws. getrandom may deliver fewer bytes than asked or be interrupted
// by a signal, so the loop moves on by what it got and retries on EINTR.
void random_bytes(uint8_t* buf, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::getrandom(buf, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw SessionError("no random bytes available for the connection");
    }
    buf += got;
    n -= static_cast<std::size_t>(got);
  }
}

std::string base64(const uint8_t* data, std::size_t n) {
  // The macro gives the padded length, so the string fits exactly: 16 bytes make 24 characters, 20
  // bytes make 28. The encoder writes no terminator.
  std::string out(BASE64_ENCODE_RAW_LENGTH(n), '\0');
  base64_encode_raw(out.data(), n, data);
  return out;
}

// Computes the Sec-WebSocket-Accept value the server must return for this key: the base64 of the
// SHA-1 of key and GUID joined, so 28 characters for the 20-byte digest.
std::string accept_key(std::string_view key) {
  std::string joined = std::string(key) + std::string(WS_GUID);
  sha1_ctx ctx;
  sha1_init(&ctx);
  sha1_update(&ctx, joined.size(), reinterpret_cast<const uint8_t*>(joined.data()));
  uint8_t digest[SHA1_DIGEST_SIZE];
  sha1_digest(&ctx, sizeof digest, digest);
  return base64(digest, sizeof digest);
}

// "host[:port]" and the path of an https URL.
std::pair<std::string, std::string> split_url(const std::string& url) {
  std::size_t start = url.find("://") + 3;
  std::size_t slash = url.find('/', start);
  std::string authority = url.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::string path = slash == std::string::npos ? "" : url.substr(slash);
  return {authority, path};
}

// The poll time-out towards a deadline, kept within 0 to POLL_SLICE_MS: 15 s left gives 200, 120
// ms left gives 120, a deadline already past gives 0. Callers therefore have to loop and check the
// deadline themselves.
int ms_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, POLL_SLICE_MS));
}

void wait_socket(int fd, short events, int timeout_ms) {
  // The result is not looked at: whether the socket became ready, the time ran out or a signal
  // came, the caller tries its read or write again and learns the state from that.
  pollfd p{fd, events, 0};
  ::poll(&p, 1, timeout_ms);  // EINTR (Ctrl+C) simply ends the wait
}

// Whole seconds, rounded down, from one second up, otherwise milliseconds: 15000 gives "15 s",
// 1500 gives "1 s", 500 gives "500 ms".
std::string seconds_text(std::chrono::milliseconds ms) {
  auto s = ms.count() / 1000;
  return s >= 1 ? std::to_string(s) + " s" : std::to_string(ms.count()) + " ms";
}

// One connection from handshake to close, used in the order constructor, handshake, run. It keeps
// references to the runner and the options, so both must outlive it, and run gives wslay a pointer
// to the object, so it must stay at its address from then on.
class Session {
 public:
  // wslay() throws here when the library is missing or incomplete, so a Session that exists has a
  // usable function table.
  Session(http_client::Stream stream, const tool_runner::ToolRunner& runner, const Options& options)
      : stream_(std::move(stream)), runner_(runner), options_(options), w_(wslay()) {}

  ~Session() {
    // The context is created in run, so after a failed handshake there is nothing to free.
    if (ctx_) w_.context_free(ctx_);
  }

  // The opening handshake: request, then the 101 answer with its key.
  void handshake(const std::string& host, const std::string& path, std::string_view api_key) {
    // A fresh 16-byte nonce per connection, as RFC 6455 asks; the accept value derived from it
    // shows that the answer belongs to this request.
    uint8_t nonce[16];
    random_bytes(nonce, sizeof nonce);
    const std::string key = base64(nonce, sizeof nonce);
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                      "\r\nSec-WebSocket-Version: 13\r\nUser-Agent: murvel/" MURVEL_VERSION "\r\n";
    if (!api_key.empty()) req += "Authorization: Bearer " + std::string(api_key) + "\r\n";
    req += "\r\n";
    // One deadline covers both sending the request and reading the answer, so a slow write leaves
    // less time for the read.
    const auto deadline = Clock::now() + options_.handshake_timeout;
    write_all(req, deadline);
    std::string answer;
    std::size_t end;
    for (;;) {
      end = answer.find("\r\n\r\n");
      if (end != std::string::npos) break;
      // Checked after the search for the blank line, so a complete header is taken even when
      // frames read along with it push the buffer past the bound.
      if (answer.size() > MAX_HANDSHAKE_BYTES) throw SessionError("the cloud service's handshake answer is too large");
      char buf[4096];
      std::optional<std::size_t> n = stream_.recv(buf, sizeof buf);
      if (!n) throw SessionError("the cloud service closed the connection during the handshake");
      // Zero bytes means nothing has arrived yet, while an empty optional means the peer has
      // closed. The wait is at most one poll slice, so an interrupt or the deadline is noticed
      // soon.
      if (*n == 0) {
        handshake_check(deadline);
        wait_socket(stream_.socket(), POLLIN, ms_until(deadline));
        continue;
      }
      answer.append(buf, *n);
    }
    last_heard_ = Clock::now();
    // The service may send its first frames right behind the header, and the last read may have
    // picked them up. on_recv hands these bytes to wslay before it touches the socket; dropping
    // them would put the framing out of step.
    pending_.assign(answer.begin() + static_cast<std::ptrdiff_t>(end + 4), answer.end());
    std::vector<std::string> lines = text::split(answer.substr(0, end), "\r\n");
    // The status line splits into version, code and reason, so "HTTP/1.1 101 Switching Protocols"
    // has "101" at index 1. An answer without a code is reported with "?".
    std::vector<std::string> status = text::split_ws(lines.empty() ? "" : lines[0]);
    if (status.size() < 2 || status[1] != "101") {
      std::string code = status.size() >= 2 ? status[1] : "?";
      if (code == "401" || code == "403")
        throw SessionError("the cloud service refused the bootstrap connection (HTTP " + code +
                           "; the API key was not accepted)");
      throw SessionError("the cloud service refused the bootstrap connection (HTTP " + code + ")");
    }
    // RFC 6455 4.1: the client fails the connection unless the answer
    // upgrades to a WebSocket (Upgrade and Connection) with the key's accept
    // value, and it names no extension or subprotocol, none having been
    // asked for.
    bool upgrade = false, connection = false, accepted = false;
    std::optional<std::string> unasked;
    const std::string want = accept_key(key);
    // Starts at 1 to pass over the status line. Header names are lowered because HTTP compares
    // them without regard to case; a line without a colon is skipped.
    for (std::size_t i = 1; i < lines.size(); ++i) {
      auto colon = lines[i].find(':');
      if (colon == std::string::npos) continue;
      std::string name = text::lower(text::strip(lines[i].substr(0, colon)));
      std::string value = text::strip(lines[i].substr(colon + 1));
      if (name == "upgrade") upgrade = text::lower(value) == "websocket";
      // Connection is a comma-separated list, so "keep-alive, Upgrade" counts. The flag stays set
      // once a token matches, even if another Connection header follows.
      if (name == "connection") {
        for (const std::string& token : text::split(value, ","))
          if (text::lower(text::strip(token)) == "upgrade") connection = true;
      }
      // Compared exactly, since case carries meaning in base64.
      if (name == "sec-websocket-accept") accepted = value == want;
      if (name == "sec-websocket-extensions" && !unasked) unasked = "an extension (" + value + ")";
      if (name == "sec-websocket-protocol" && !unasked) unasked = "a subprotocol (" + value + ")";
    }
    if (!upgrade || !connection || !accepted)
      throw SessionError("the cloud service's handshake answer is not a valid WebSocket upgrade");
    if (unasked)
      throw SessionError("the cloud service's handshake answer names " + *unasked + " the client did not ask for");
  }

  // Sends the start message, works until the service ends the run, then closes. Returns true or
  // throws; a run the service reports as failed becomes a SessionError carrying failure_.
  bool run(bool refresh) {
    wslay_event_callbacks cb{};
    cb.recv_callback = &Session::on_recv;
    cb.send_callback = &Session::on_send;
    cb.genmask_callback = &Session::on_genmask;
    cb.on_msg_recv_callback = &Session::on_msg;
    cb.on_frame_recv_start_callback = &Session::on_frame_start;
    if (w_.client_init(&ctx_, &cb, this) != 0) throw std::bad_alloc();
    // Bounds a whole message, including one split into several frames, each of which could pass
    // the check in on_frame_start.
    w_.set_max_recv_msg_length(ctx_, options_.max_message_bytes);

    Dict start;
    start.set("type", "start");
    start.set("refresh", refresh);
    start.set("root_name", runner_.repo_root().filename().string());
    start.set("client", "murvel/" MURVEL_VERSION);
    if (options_.clone_context.truthy()) start.set("clone_context", options_.clone_context);
    queue_text(json::compact(Value(std::move(start))));
    // The start message counts as traffic, so the first ping is due one full ping interval from
    // here.
    last_sent_ = Clock::now();

    try {
      loop();
    } catch (const SessionError&) {
      // Tells the service that the client is leaving before the error goes up. If a close frame
      // went out already, this code is not sent, and on a broken connection close returns at once.
      close(WSLAY_CODE_GOING_AWAY, "");
      throw;
    }
    flush();
    close(WSLAY_CODE_NORMAL_CLOSURE, "");
    if (!success_) throw SessionError(failure_);
    return true;
  }

 private:
  // Each round pumps, then judges what the callbacks left. The order of the checks decides which
  // outcome is reported when several arrive in the same round.
  void loop() {
    while (!finished_) {
      if (cli::interrupt_pending()) {
        // The close comes first because check_interrupt throws and nothing after it would run.
        close(WSLAY_CODE_GOING_AWAY, "interrupted");
        cli::check_interrupt();  // throws Interrupted
      }
      pump();
      // Looked at before the inbox, so messages that arrived in the same pump as an oversized
      // frame are not acted on.
      if (too_big_) {
        if (!w_.get_close_sent(ctx_)) w_.queue_close(ctx_, WSLAY_CODE_MESSAGE_TOO_BIG, nullptr, 0);
        close(WSLAY_CODE_MESSAGE_TOO_BIG, "");
        throw SessionError(too_big_text());
      }
      handle_messages();
      // Stands before the failure checks: when the final message and the end of the connection
      // arrive in one pump, the service's verdict counts and not the dropped connection.
      if (finished_) break;
      if (broken_) throw SessionError(*broken_);
      // Either flag without a finished run means failure. The reason is worked out before close,
      // which may receive further frames and so change the state it is read from.
      if (w_.get_close_sent(ctx_) || w_.get_close_received(ctx_)) {
        std::string reason = closed_reason();
        close(WSLAY_CODE_NORMAL_CLOSURE, "");  // sends the close frame wslay queued
        throw SessionError(reason);
      }
      idle_check();
      // Measured from the last queued message or ping, not from received data. The service's pong
      // then counts as a sign of life in note_heard, so a long quiet analysis does not run into
      // the idle time-out.
      if (Clock::now() - last_sent_ > options_.ping_interval) {
        wslay_event_msg ping{WSLAY_PING, nullptr, 0};
        w_.queue_msg(ctx_, &ping);
        last_sent_ = Clock::now();
      }
      // With nothing to write, waiting for writability would return at once and spin, so only
      // input is awaited. With output stuck, either direction may bring progress. After a partial
      // success the next round follows without a wait.
      if (inbox_.empty() && !w_.want_write(ctx_)) {
        wait_socket(stream_.socket(), POLLIN, ms_until(last_heard_ + options_.idle_timeout));
      } else if (w_.want_write(ctx_) && !progressed_) {
        wait_socket(stream_.socket(), POLLIN | POLLOUT, POLL_SLICE_MS);
      }
    }
  }

  // wslay's read callback; user is the Session. Returns the bytes delivered, or -1 after
  // set_error: WOULDBLOCK merely ends this round of reading, while CALLBACK_FAILURE makes wslay's
  // recv fail. The text in broken_ is set first, so pump keeps it.
  static ssize_t on_recv(wslay_event_context_ptr ctx, uint8_t* buf, size_t len, int, void* user) {
    auto* s = static_cast<Session*>(user);
    if (!s->pending_.empty()) {
      // Takes no more than wslay asked for; the rest stays at the front for the next call, which
      // keeps the byte order.
      std::size_t n = std::min(len, s->pending_.size());
      std::copy_n(s->pending_.begin(), n, buf);
      s->pending_.erase(0, n);
      s->note_heard();
      return static_cast<ssize_t>(n);
    }
    try {
      std::optional<std::size_t> n = s->stream_.recv(buf, len);
      if (!n) {
        s->broken_ = "the cloud service closed the connection before the bootstrap finished";
        s->w_.set_error(ctx, WSLAY_ERR_CALLBACK_FAILURE);
        return -1;
      }
      if (*n == 0) {
        s->w_.set_error(ctx, WSLAY_ERR_WOULDBLOCK);
        return -1;
      }
      s->note_heard();
      return static_cast<ssize_t>(*n);
    } catch (const std::exception& e) {
      // Exceptions from the stream are turned into broken_ here, because they must not unwind
      // through wslay's C frames.
      s->broken_ = e.what();
      s->w_.set_error(ctx, WSLAY_ERR_CALLBACK_FAILURE);
      return -1;
    }
  }

  static ssize_t on_send(wslay_event_context_ptr ctx, const uint8_t* data, size_t len, int, void* user) {
    auto* s = static_cast<Session*>(user);
    try {
      // May take part of the data; wslay offers the remainder again. Zero means the connection
      // accepts nothing now, which is reported as WOULDBLOCK and not as a failure.
      std::size_t n = s->stream_.send(data, len);
      if (n == 0) {
        s->w_.set_error(ctx, WSLAY_ERR_WOULDBLOCK);
        return -1;
      }
      s->progressed_ = true;
      return static_cast<ssize_t>(n);
    } catch (const std::exception& e) {
      s->broken_ = e.what();
      s->w_.set_error(ctx, WSLAY_ERR_CALLBACK_FAILURE);
      return -1;
    }
  }

  static int on_genmask(wslay_event_context_ptr, uint8_t* buf, size_t len, void*) {
    try {
      // RFC 6455 wants each client frame masked with an unpredictable key. On failure the -1 makes
      // the send fail, and as broken_ is not set here, pump puts in its general message.
      random_bytes(buf, len);
      return 0;
    } catch (const std::exception&) {
      return -1;
    }
  }

  // A frame announcing more than the bound is refused as soon as its header
  // arrives, not after its payload.
  static void on_frame_start(wslay_event_context_ptr, const wslay_event_on_frame_recv_start_arg* arg, void* user) {
    auto* s = static_cast<Session*>(user);
    // A frame of exactly the bound passes: with the default 67108864 bytes it is accepted, one
    // byte more sets the flag. The callback only marks it; loop closes and throws once wslay has
    // returned.
    if (arg->payload_length > s->options_.max_message_bytes) s->too_big_ = true;
  }

  static void on_msg(wslay_event_context_ptr, const wslay_event_on_msg_recv_arg* arg, void* user) {
    auto* s = static_cast<Session*>(user);
    // Messages are parked, not handled, because a tool call may run long and queues an answer,
    // which should not happen in the middle of wslay's recv. Binary messages go the same way as
    // text.
    if (arg->opcode == WSLAY_TEXT_FRAME || arg->opcode == WSLAY_BINARY_FRAME)
      s->inbox_.emplace_back(reinterpret_cast<const char*>(arg->msg), arg->msg_length);
    // The payload of a close frame: the code (two bytes), then the reason.
    if (arg->opcode == WSLAY_CONNECTION_CLOSE && arg->msg_length > 2)
      s->close_reason_.assign(reinterpret_cast<const char*>(arg->msg) + 2, arg->msg_length - 2);
  }

  void note_heard() {
    last_heard_ = Clock::now();
    progressed_ = true;
  }

  void write_all(std::string_view data, Clock::time_point deadline) {
    // The stream may take fewer bytes than offered, so the view shrinks by what went out until it
    // is empty. Zero means it takes nothing now: check the deadline, then wait for room.
    while (!data.empty()) {
      std::size_t n = stream_.send(data.data(), data.size());
      if (n == 0) {
        handshake_check(deadline);
        wait_socket(stream_.socket(), POLLOUT, ms_until(deadline));
        continue;
      }
      data.remove_prefix(n);
    }
  }

  void handshake_check(Clock::time_point deadline) const {
    // The interrupt is checked first, so Ctrl+C is reported as such even when the deadline has
    // passed as well.
    cli::check_interrupt();
    if (Clock::now() >= deadline)
      throw SessionError("the cloud service did not answer the connection request within " +
                         seconds_text(options_.handshake_timeout));
  }

  // Sends what is still queued (tool results answered just before the end)
  // ahead of the closing handshake, which would otherwise overtake it.
  void flush() {
    const auto deadline = Clock::now() + FLUSH_GRACE;
    // Ends early when the connection broke or the service closed, since the rest can no longer be
    // delivered. Messages that arrive meanwhile go to the inbox but are not handled any more.
    while (w_.want_write(ctx_) && !broken_ && !w_.get_close_received(ctx_) && Clock::now() < deadline) {
      cli::check_interrupt();
      pump();
      if (!progressed_) wait_socket(stream_.socket(), POLLIN | POLLOUT, ms_until(deadline));
    }
  }

  void idle_check() const {
    // Any received bytes reset last_heard_, pongs included, so this fires when the service sends
    // nothing at all for the whole time-out.
    if (Clock::now() - last_heard_ > options_.idle_timeout)
      throw SessionError("no word from the cloud service for " + seconds_text(options_.idle_timeout));
  }

  void queue_text(const std::string& text) {
    // wslay copies the message when it is queued, so the text may be a temporary. It refuses new
    // messages once a close frame is queued or sent, which is what the error reports.
    wslay_event_msg m{WSLAY_TEXT_FRAME, reinterpret_cast<const uint8_t*>(text.data()), text.size()};
    if (w_.queue_msg(ctx_, &m) != 0) throw SessionError("the connection to the cloud service is closing");
  }

  // Receives and sends what the connection allows now.
  void pump() {
    // Cleared on each pump and set by the callbacks when bytes move; callers use it to decide
    // whether to wait for the socket.
    progressed_ = false;
    // Reading comes before writing, so a pong or close reply that wslay queues while receiving can
    // leave in the same pump. The !broken_ test keeps the more exact text a callback has already
    // stored.
    if (w_.want_read(ctx_) && w_.recv(ctx_) != 0 && !broken_) broken_ = "the connection to the cloud service failed";
    if (w_.want_write(ctx_) && w_.send(ctx_) != 0 && !broken_) broken_ = "the connection to the cloud service failed";
  }

  void handle_messages() {
    // Stops at the message that ends the run; whatever stands behind it in the inbox is left
    // alone.
    while (!inbox_.empty() && !finished_) {
      std::string raw = std::move(inbox_.front());
      inbox_.pop_front();
      Value msg;
      try {
        // A parse error is swallowed because msg then keeps its default value and fails the object
        // check below, so bad JSON and JSON of another kind give the same error.
        msg = json::parse(raw);
      } catch (const std::exception&) {
      }
      if (!msg.is_dict()) throw SessionError("the cloud service sent a message that is not a JSON object");
      const std::string type = msg.get("type") ? msg.get("type")->str_or("") : "";
      if (type == "tool_call") {
        answer_tool_call(msg.as_dict());
      } else if (type == "progress") {
        const Value* m = msg.get("message");
        // Text from the service is escaped, so brackets in it are printed and not read as console
        // markup.
        if (m && m->is_str()) output::console().print("[dim]" + output::escape(m->as_str()) + "[/dim]");
      } else if (type == "complete") {
        const Value* ok = msg.get("success");
        const Value* summary = msg.get("summary");
        if (summary && summary->is_str() && !summary->as_str().empty())
          output::console().print(output::escape(summary->as_str()));
        // A missing "success" counts as failure. failure_ is filled in either way but read only
        // when success_ is false.
        success_ = ok && ok->truthy();
        failure_ = "the analysis did not succeed";
        finished_ = true;
      } else if (type == "error") {
        const Value* m = msg.get("message");
        // success_ is still false here, so run throws this text; an absent, empty or non-string
        // message falls back to the general one.
        failure_ = m && m->is_str() && !m->as_str().empty() ? m->as_str() : "the analysis failed";
        finished_ = true;
      }
    }
  }

  // Runs the tool on this thread, so nothing is received, sent or pinged until it returns. The
  // result is queued only, and calls are taken from the inbox one by one, which keeps answers in
  // the order of the calls.
  void answer_tool_call(const Dict& call) {
    const Value* name_v = call.get("name");
    const std::string name = name_v ? name_v->str_or("") : "";
    const Value* args_v = call.get("args");
    // A call without "args" runs with an empty object, and a call without "id" is still answered,
    // with a default Value as its id.
    Value args = args_v ? *args_v : Value(Dict{});
    show_call(name, args);
    std::string output = runner_.execute_tool(name, args);
    Dict result;
    result.set("type", "tool_result");
    result.set("id", call.get("id") ? *call.get("id") : Value());
    result.set("output", std::move(output));
    queue_text(json::compact(Value(std::move(result))));
    // The time the tool took is not the service's silence.
    last_heard_ = last_sent_ = Clock::now();
  }

  // One line per call, so the user sees every file the agent touches.
  static void show_call(const std::string& name, const Value& args) {
    std::string detail;
    if (args.is_dict()) {
      // The first key holding a string wins, so a search with both "directory_path" and "pattern"
      // shows the directory.
      for (const char* key : {"file_path", "directory_path", "pattern"}) {
        const Value* v = args.get(key);
        if (v && v->is_str()) {
          detail = v->as_str();
          break;
        }
      }
    }
    std::string line = "  [dim]" + output::escape(name) + "[/dim]";
    if (!detail.empty()) line += " " + output::escape(text::slice(detail, 0, 200));
    output::console().print(line);
  }

  std::string too_big_text() const {
    return "the cloud service sent a message larger than " + std::to_string(options_.max_message_bytes) + " bytes";
  }

  std::string closed_reason() const {
    // An oversized message comes first, as the client's own close explains the end. A close from
    // the service is tested before one sent, because wslay answers a received close with its own
    // and both flags can be set; the service's reason then tells more.
    if (w_.get_close_sent(ctx_) && w_.get_status_code_sent(ctx_) == WSLAY_CODE_MESSAGE_TOO_BIG) return too_big_text();
    if (w_.get_close_received(ctx_)) {
      std::string reason = text::slice(close_reason_, 0, 200);
      // Control characters become spaces, so the service's text cannot break the line or steer the
      // terminal.
      for (char& c : reason)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
      return "the cloud service closed the connection before the bootstrap finished (code " +
             std::to_string(w_.get_status_code_received(ctx_)) + (reason.empty() ? "" : ": " + reason) + ")";
    }
    if (w_.get_close_sent(ctx_)) {
      // The framing layer closes on what breaks the protocol.
      const uint16_t code = w_.get_status_code_sent(ctx_);
      const char* what = code == WSLAY_CODE_PROTOCOL_ERROR               ? "a frame that breaks the WebSocket protocol"
                         : code == WSLAY_CODE_INVALID_FRAME_PAYLOAD_DATA ? "a frame whose data is not valid"
                         : code == WSLAY_CODE_UNSUPPORTED_DATA           ? "data of a kind the client does not take"
                                                                         : "data the client cannot use";
      return std::string("the cloud service sent ") + what + "; the connection was closed (code " +
             std::to_string(code) + ")";
    }
    return "the connection to the cloud service was closed";
  }

  // Sends a close frame (unless one went already) and gives the service a
  // moment to answer; never waits longer than the grace period.
  void close(uint16_t code, std::string_view reason) {
    // Without a context there is nothing to close, and on a broken connection no frame can get
    // through.
    if (!ctx_ || broken_) return;
    if (!w_.get_close_sent(ctx_))
      w_.queue_close(ctx_, code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
    const auto deadline = Clock::now() + CLOSE_GRACE;
    // Reading stays wanted until the service's close frame arrives, so the loop ends on the
    // completed closing exchange, on a failure or at the deadline.
    while (Clock::now() < deadline && !broken_ && (w_.want_write(ctx_) || w_.want_read(ctx_))) {
      pump();
      // POLLOUT is asked for only while something waits to be sent; an idle socket is nearly
      // always writable, and poll would return at once, over and over.
      if (!progressed_) wait_socket(stream_.socket(), POLLIN | (w_.want_write(ctx_) ? POLLOUT : 0), ms_until(deadline));
    }
  }

  http_client::Stream stream_;
  const tool_runner::ToolRunner& runner_;
  const Options& options_;
  const Wslay& w_;
  wslay_event_context_ptr ctx_ = nullptr;
  std::string pending_;       // bytes that came with the handshake answer
  std::string close_reason_;  // the reason of the service's close frame
  // Complete data messages in order of arrival, filled by on_msg and emptied by handle_messages.
  std::deque<std::string> inbox_;
  // Set once the connection has failed, with the text for the user. From then on flush and close
  // do no more work on the connection.
  std::optional<std::string> broken_;
  bool progressed_ = false;
  bool too_big_ = false;
  bool finished_ = false;
  bool success_ = false;
  std::string failure_;
  Clock::time_point last_heard_ = Clock::now();
  Clock::time_point last_sent_ = Clock::now();
};

}  // namespace

bool run_bootstrap(const Value& project_id, std::string_view api_key, std::string_view api_url,
                   const stdfs::path& repo_root, bool refresh, const Options& options) {
  // Declared outside the try block, so it is still in place while the session is torn down and the
  // handlers run.
  cli::InterruptScope interrupts;
  try {
    tool_runner::ToolRunner runner(repo_root);
    const std::string url =
        http_client::require_https(api_url) + http_client::project_path(project_id, BOOTSTRAP_RESOURCE);
    auto [host, path] = split_url(url);
    output::info("Connecting to the cloud service for state bootstrap...");
    // The stream is opened before the Session constructor asks for wslay, so a missing library is
    // reported after connecting.
    Session session(http_client::Stream::open(url, options.connect_timeout), runner, options);
    cli::check_interrupt();
    session.handshake(host, path, api_key);
    output::info("Connected. The analysis agent is exploring the repository:");
    // The result is not needed: every failure leaves run as an exception.
    session.run(refresh);
    // Written in this session: with --refresh an earlier file is there anyway.
    if (!runner.has_written(paths::STATE_NAME) ||
        !stdfs::exists(paths::resolve(runner.repo_root(), paths::STATE_NAME))) {
      output::error("Bootstrap failed: the analysis finished without writing murvelstate.yaml.");
      return false;
    }
    return true;
  } catch (const cli::Interrupted&) {
    // This handler stands before the general one, so an interrupt reaches the caller and is not
    // turned into a printed failure and false.
    throw;
  } catch (const std::exception& e) {
    output::error("Bootstrap failed: " + output::escape(e.what()));
    return false;
  }
}

}  // namespace murvel::ws_client
