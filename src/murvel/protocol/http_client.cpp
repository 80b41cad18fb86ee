/*
 * Sends the program's HTTPS requests through a libcurl loaded at run time and decodes the JSON
 * answers. Endpoint functions build a URL and headers, go through exchange() or straight to
 * perform(), then check the status and decode the body. perform() prepares one easy handle per
 * request, hands it to the process-wide Driver and blocks until the driver's thread reports its
 * end; callbacks meanwhile fill an Exchange on the caller's stack. Stream works apart from the
 * driver, with a raw connection on its own handle. Libcurl is loaded once, on first need; a failed
 * load is remembered and thrown again later.
 */
#include "murvel/protocol/http_client.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "murvel/core/cli.hpp"
#include "murvel/core/deadline.hpp"
#include "murvel/core/dynamic_lib.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/text.hpp"

// Types and constants only: every libcurl function is reached through the
// pointers loaded below, so the binary has no link-time dependency on it.
#define CURL_DISABLE_TYPECHECK
#define CURL_DISABLE_DEPRECATION
#include <curl/curl.h>

#ifndef MURVEL_VERSION
// Used when the build defines no version; the User-Agent then reads "murvel/0".
#define MURVEL_VERSION "0"
#endif

namespace murvel::http_client {

namespace {

// Answers larger than this are refused rather than held in memory.
constexpr std::size_t MAX_BODY_BYTES = 64u * 1024u * 1024u;
// Twice the 30 seconds that exchange() gives by default, since an upload may carry a large body.
constexpr std::chrono::milliseconds UPLOAD_TIMEOUT{60000};

// Table of the libcurl functions used here, filled by load_curl() and not changed after that. Code
// outside the loader gets it through curl(), which vouches that the pointers are set; ~Stream() is
// the exception and explains itself there.
struct Curl {
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  // Variadic, so the compiler converts nothing: a number must be passed in the very type libcurl
  // reads, long or curl_off_t. That is why callers write 1L or cast; a plain int could be read
  // wrongly.
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  CURLcode (*easy_send)(CURL*, const void*, size_t, size_t*) = nullptr;
  CURLcode (*easy_recv)(CURL*, void*, size_t, size_t*) = nullptr;
  CURLM* (*multi_init)() = nullptr;
  CURLMcode (*multi_setopt)(CURLM*, CURLMoption, ...) = nullptr;
  CURLMcode (*multi_add_handle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multi_perform)(CURLM*, int*) = nullptr;
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd*, unsigned, int, int*) = nullptr;
  CURLMcode (*multi_wakeup)(CURLM*) = nullptr;
  CURLMsg* (*multi_info_read)(CURLM*, int*) = nullptr;
  CURLMcode (*multi_cleanup)(CURLM*) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
  std::string load_error;  // non-empty when loading failed
};

// Shared by all threads. The flag makes load_curl() run once, and g_curl_ok tells whether g_curl
// may be used.
std::once_flag g_curl_once;
Curl g_curl;
std::atomic<bool> g_curl_ok{false};

using dynamic_lib::bind;

// Returns normally when something fails and leaves the reason in load_error. call_once therefore
// counts it as done, and a failed load is not tried again in this process.
void load_curl() {
  void* lib = dynamic_lib::open("libcurl.so.4");
  if (!lib) {
    g_curl.load_error = "libcurl (libcurl.so.4) could not be loaded; install libcurl4 to reach the cloud service";
    return;
  }
  // The chain stops at the first function the library lacks; the pointers after it stay null,
  // which does no harm because g_curl_ok is then left false.
  bool ok =
      bind(lib, "curl_global_init", g_curl.global_init) && bind(lib, "curl_easy_init", g_curl.easy_init) &&
      bind(lib, "curl_easy_setopt", g_curl.easy_setopt) && bind(lib, "curl_easy_perform", g_curl.easy_perform) &&
      bind(lib, "curl_easy_getinfo", g_curl.easy_getinfo) && bind(lib, "curl_easy_cleanup", g_curl.easy_cleanup) &&
      bind(lib, "curl_easy_strerror", g_curl.easy_strerror) && bind(lib, "curl_easy_send", g_curl.easy_send) &&
      bind(lib, "curl_easy_recv", g_curl.easy_recv) && bind(lib, "curl_multi_init", g_curl.multi_init) &&
      bind(lib, "curl_multi_setopt", g_curl.multi_setopt) &&
      bind(lib, "curl_multi_add_handle", g_curl.multi_add_handle) &&
      bind(lib, "curl_multi_remove_handle", g_curl.multi_remove_handle) &&
      bind(lib, "curl_multi_perform", g_curl.multi_perform) && bind(lib, "curl_multi_poll", g_curl.multi_poll) &&
      bind(lib, "curl_multi_wakeup", g_curl.multi_wakeup) &&
      bind(lib, "curl_multi_info_read", g_curl.multi_info_read) &&
      bind(lib, "curl_multi_cleanup", g_curl.multi_cleanup) && bind(lib, "curl_slist_append", g_curl.slist_append) &&
      bind(lib, "curl_slist_free_all", g_curl.slist_free_all);
  if (!ok) {
    g_curl.load_error = "the installed libcurl lacks functions murvel needs";
    return;
  }
  // Once, before any handle exists; handles are then used one per call.
  if (g_curl.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    g_curl.load_error = "libcurl could not be initialised";
    return;
  }
  // Set last, after the pointers and the global initialisation, so a thread that reads true finds
  // the table complete.
  g_curl_ok = true;
}

// Loads libcurl on the first call and throws HttpError with the stored reason when it is not
// usable. Threads that arrive during the loading wait for it in call_once.
const Curl& curl() {
  std::call_once(g_curl_once, load_curl);
  if (!g_curl_ok) throw HttpError(g_curl.load_error);
  return g_curl;
}

// How often a pending Ctrl+C is looked at while transfers run.
constexpr int INTERRUPT_SLICE_MS = 100;

// Every request of the process runs on one multi handle, driven by one
// thread: its connection cache keeps each connection open for the next
// request to the same host (HTTP/1.1 keep-alive), and requests that run at
// the same time share one connection when the service speaks HTTP/2. The
// driver also ends every transfer within a slice of a Ctrl+C that an
// InterruptScope recorded.
class Driver {
 public:
  // Lives on the stack of the thread that waits in run(). The driver writes `result` and
  // `interrupted` first and has finish() set `done` last; after that the caller may return, so the
  // driver must not touch it again.
  struct Transfer {
    CURL* handle;
    CURLcode result = CURLE_OK;
    bool interrupted = false;
    bool done = false;
  };

  // The process's driver; its thread starts on the first request.
  static Driver& instance() {
    // Built on the first call and destroyed at process exit. If the constructor throws, the next
    // call tries again.
    static Driver driver(curl());
    g_started = &driver;
    return driver;
  }
  // The driver when one has started.
  static Driver* started() { return g_started.load(); }

  // Runs the transfer on the shared connections and waits for its end.
  void run(Transfer& t) {
    std::unique_lock<std::mutex> lock(mu_);
    // Once stopping, the driver takes no new work; queueing here would leave the caller waiting
    // for a thread that has gone.
    if (stopping_) {
      t.result = CURLE_ABORTED_BY_CALLBACK;
      return;
    }
    incoming_.push_back(&t);
    wake();
    // finish() wakes every waiter, so each one tests the flag of its own transfer.
    done_.wait(lock, [&] { return t.done; });
  }

  // Closes the connections kept for reuse (none is in use) and waits until
  // that is done.
  void close_idle() {
    std::unique_lock<std::mutex> lock(mu_);
    // Tickets let several callers wait at once: if two ask and get 1 and 2 before the driver
    // looks, one reset sets resets_done_ to 2 and releases both.
    const unsigned long ticket = ++resets_asked_;
    wake();
    // Also ends when the driver stops, because no reset would follow.
    done_.wait(lock, [&] { return resets_done_ >= ticket || stopping_; });
  }

  // The order matters: set stopping_, wake the driver, wait for its thread, and free the pool
  // last, since loop() uses multi_ until it returns. Transfers still running are ended by the
  // loop's last pass.
  ~Driver() {
    g_started = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      wake();
    }
    done_.notify_all();
    if (thread_.joinable()) thread_.join();
    c_.multi_cleanup(multi_);
  }

 private:
  explicit Driver(const Curl& c) : c_(c), multi_(new_multi(c)) {
    if (!multi_) throw HttpError("libcurl could not create its connection pool");
    // Started in the body, when the members that loop() uses have been initialised.
    thread_ = std::thread([this] { loop(); });
  }

  // A multi handle that multiplexes over HTTP/2; null when none can be made.
  static CURLM* new_multi(const Curl& c) {
    CURLM* multi = c.multi_init();
    if (multi) c.multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
    return multi;
  }

  // Holding mu_: the driver looks at its work again.
  void wake() {
    // Two signals because the driver can wait in two places: on work_ when idle, in multi_poll()
    // when transfers run. The lock is needed as take_work() may replace multi_ under it.
    work_.notify_one();
    c_.multi_wakeup(multi_);
  }

  // Must come after the handle was taken off the pool: the woken caller frees its easy handle and
  // its Transfer right away.
  void finish(Transfer* t) {
    std::lock_guard<std::mutex> lock(mu_);
    t->done = true;
    done_.notify_all();
  }

  // Takes what callers asked for; false when the driver is to stop.
  bool take_work(std::vector<Transfer*>& arrived, bool idle) {
    std::unique_lock<std::mutex> lock(mu_);
    // Idle, nothing is polled: kept connections need no attention.
    if (idle) work_.wait(lock, [&] { return !incoming_.empty() || stopping_ || resets_done_ < resets_asked_; });
    // Empties the queue in one step and under the lock, so the rest of the pass can work on these
    // transfers without it. This happens before the stop test so that loop() can end them too.
    arrived.swap(incoming_);
    if (stopping_) return false;
    if (resets_done_ < resets_asked_) {
      // A fresh pool drops the kept connections.
      if (CURLM* fresh = idle ? new_multi(c_) : nullptr) {
        // Swapped just while idle, when no transfer is attached to the old pool, and under mu_,
        // because wake() uses multi_ from other threads. Transfers that arrived in the same pass
        // are added afterwards and so start on the new pool.
        c_.multi_cleanup(multi_);
        multi_ = fresh;
      }
      // Catches up with all requests made so far, not one at a time.
      resets_done_ = resets_asked_;
      done_.notify_all();
    }
    return true;
  }

  // One pass takes new work, lets libcurl move the transfers on, reports those that ended, looks
  // for Ctrl+C and then waits for network activity. The final pass, after take_work() returned
  // false, ends what is left and returns.
  void loop() {
    // Private to the driver's thread, so it needs no lock. It maps libcurl's handle back to the
    // waiting Transfer, and being empty is what "idle" means to take_work().
    std::unordered_map<CURL*, Transfer*> active;
    for (;;) {
      std::vector<Transfer*> arrived;
      const bool run = take_work(arrived, active.empty());
      for (Transfer* t : arrived) {
        // A transfer that cannot be added, or that arrives as the driver stops, is finished here;
        // otherwise its caller would wait for ever.
        if (!run || c_.multi_add_handle(multi_, t->handle) != CURLM_OK) {
          t->result = run ? CURLE_FAILED_INIT : CURLE_ABORTED_BY_CALLBACK;
          finish(t);
        } else {
          active.emplace(t->handle, t);
        }
      }
      int running = 0;
      if (run) c_.multi_perform(multi_, &running);
      int queued = 0;
      // Reads finished transfers until the queue is empty, as several may end in one pass.
      while (CURLMsg* msg = c_.multi_info_read(multi_, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        // Copied out before multi_remove_handle(), because the message is no longer valid after
        // that call.
        CURL* h = msg->easy_handle;
        const CURLcode result = msg->data.result;
        c_.multi_remove_handle(multi_, h);
        auto it = active.find(h);
        if (it == active.end()) continue;
        it->second->result = result;
        finish(it->second);
        active.erase(it);
      }
      // Read once per pass and used for both the decision and the flag, so that the transfers
      // ended together are all marked alike. Those marked make perform() throw Interrupted.
      const bool interrupted = cli::interrupt_pending();
      if (interrupted || !run) {
        for (auto& [h, t] : active) {
          c_.multi_remove_handle(multi_, h);
          t->result = CURLE_ABORTED_BY_CALLBACK;
          t->interrupted = interrupted;
          finish(t);
        }
        active.clear();
      }
      if (!run) return;
      // Sleeps until a socket is ready, wake() is called or the slice is over; a Ctrl+C is thus
      // noticed within about 100 ms. With nothing active, the wait happens in take_work() instead.
      if (!active.empty()) c_.multi_poll(multi_, nullptr, 0, INTERRUPT_SLICE_MS, nullptr);
    }
  }

  const Curl& c_;
  CURLM* multi_;
  std::mutex mu_;
  // The fields from `incoming_` to `resets_done_`, and the `done` flag of each transfer, are
  // guarded by mu_.
  std::condition_variable done_;  // a transfer ended, or the pool was reset
  std::condition_variable work_;  // work for an idle driver
  std::vector<Transfer*> incoming_;
  bool stopping_ = false;
  unsigned long resets_asked_ = 0, resets_done_ = 0;
  std::thread thread_;
  // Lets close_idle_connections() find a running driver without starting one. Cleared in the
  // destructor so that later callers see none.
  static inline std::atomic<Driver*> g_started{nullptr};
};

// Filled by the callbacks on the driver's thread and read by perform() after run() has returned.
// `too_large` records that this side ended the transfer, which the libcurl result code alone would
// not tell.
struct Exchange {
  std::string body;
  std::optional<std::string> etag;
  bool too_large = false;
};

// A request body read from a file as libcurl sends it.
struct BodyReader {
  int fd;
  curl_off_t size;
  // The position is kept here and not in the descriptor: reads use pread(), so the file's own
  // offset is neither used nor moved.
  curl_off_t at = 0;
  int error = 0;  // errno of a failed read; EIO when the file came up short
};

// Called by libcurl when it has room for more of the body. Returning 0 means the end of the body,
// so that is done just when `size` bytes were sent; a failure has to be signalled with
// CURL_READFUNC_ABORT.
size_t read_body(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<BodyReader*>(user);
  // Takes the smaller of the room offered and what is left: with room for 16384 bytes, a size of
  // 20000 and 16384 sent, it asks for 3616.
  const auto want = static_cast<size_t>(std::min<curl_off_t>(static_cast<curl_off_t>(size * count), r->size - r->at));
  if (want == 0) return 0;
  ssize_t n;
  do {
    n = ::pread(r->fd, data, want, static_cast<off_t>(r->at));
  } while (n < 0 && errno == EINTR);
  // A read of 0 bytes here means the file ended before `size`. Returning 0 would pass for a
  // complete body although a longer one was announced, so it becomes EIO and the transfer is
  // aborted.
  if (n <= 0) {
    r->error = n < 0 ? errno : EIO;
    return CURL_READFUNC_ABORT;
  }
  r->at += n;
  return static_cast<size_t>(n);
}

// libcurl rewinds the body when it sends it again (a kept connection that
// turned out closed).
int seek_body(void* user, curl_off_t offset, int origin) {
  auto* r = static_cast<BodyReader*>(user);
  // Just positions counted from the start are supported. An offset equal to the size is accepted
  // and means that nothing is left to send.
  if (origin != SEEK_SET || offset < 0 || offset > r->size) return CURL_SEEKFUNC_FAIL;
  r->at = offset;
  return CURL_SEEKFUNC_OK;
}

// Appends a piece of the answer's body. Libcurl takes a return value other than the number of
// bytes offered as an error and ends the transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  // Tested before appending, so the held body stays within the limit; an answer of exactly 64 MiB
  // is still accepted.
  if (ex->body.size() + n > MAX_BODY_BYTES) {
    ex->too_large = true;
    return 0;  // aborts the transfer
  }
  ex->body.append(data, n);
  return n;
}

// `prefix` has to be in lower case, because just the letters of `s` are folded. Folding covers
// ASCII alone and does not depend on the locale, which suits header names.
bool iequals_prefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// Gets one header line per call, line ending included. It picks out the ETag, refuses an announced
// length above the limit and lets the other headers pass.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (iequals_prefix(line, "http/")) {
    ex->etag.reset();  // a new answer (after 100 Continue): forget the last one's headers
  } else if (iequals_prefix(line, "etag:")) {
    std::string_view v = line.substr(5);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    // The line still ends in CR and LF, which must not become part of the value.
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t'))
      v.remove_suffix(1);
    // The quotes around the tag are kept, as the value is sent back unchanged in If-None-Match. An
    // empty header leaves `etag` unset.
    if (!v.empty()) ex->etag = std::string(v);
  } else if (iequals_prefix(line, "content-length:")) {
    // An answer that announces more than is accepted is refused before its
    // body is read, not after MAX_BODY_BYTES of it were held.
    std::string_view v = line.substr(15);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    // Stops adding digits once the limit is passed, so that a very long number cannot overflow:
    // for 99999999999 the loop ends after eight digits, at 99999999, which is already above
    // 67108864. A value without digits is ignored, and on_body() still counts.
    std::size_t announced = 0, digits = 0;
    for (; digits < v.size() && v[digits] >= '0' && v[digits] <= '9' && announced <= MAX_BODY_BYTES; ++digits)
      announced = announced * 10 + static_cast<std::size_t>(v[digits] - '0');
    if (digits > 0 && announced > MAX_BODY_BYTES) {
      ex->too_large = true;
      return 0;  // aborts the transfer
    }
  }
  return n;
}

// Looks for ASCII control characters, CR and LF among them. The loop variable is unsigned so that
// bytes from 0x80 up, as in UTF-8 text, are not taken for negative numbers below 0x20.
bool has_control(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// The host part of an https URL (without credentials or port), for messages.
std::string host_of(std::string_view url) {
  auto pos = url.find("://");
  std::string_view rest = pos == std::string_view::npos ? url : url.substr(pos + 3);
  // Path, query and fragment are cut off first, so that an '@' in one of them is not taken for the
  // end of the credentials.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return std::string(rest);
}

// An unset variable and an empty one look the same to the callers, and both mean "not configured".
std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Loopback addresses never go through a proxy; the user's own no_proxy list
// still applies to everything else.
std::string no_proxy_list() {
  std::string list = env_or_empty("no_proxy");
  if (list.empty()) list = env_or_empty("NO_PROXY");
  // Libcurl takes "*" as "no proxy for any host" just when it stands alone, so nothing may be
  // appended to it.
  if (list == "*") return list;
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.1,::1";
}

// Owns the easy handle and its header list, so the many throws in perform() free both.
struct HandleGuard {
  const Curl& c;
  CURL* h;
  curl_slist* headers = nullptr;
  ~HandleGuard() {
    if (headers) c.slist_free_all(headers);
    if (h) c.easy_cleanup(h);
  }
};

// A short reason from an error answer: its "error", "detail" or "message"
// text when the body is a JSON object holding one.
std::string answer_detail(const std::string& body) {
  try {
    Value v = json::parse(body);
    if (v.is_dict()) {
      // The first usable text wins: {"error": "", "detail": "quota spent"} gives "quota spent", as
      // empty texts and values of other types are passed over.
      for (const char* key : {"error", "detail", "message"}) {
        const Value* d = v.get(key);
        if (d && d->is_str() && !d->as_str().empty()) {
          std::string t = text::slice(d->as_str(), 0, 200);
          // Line breaks and other control characters become spaces, so the reason stays on one
          // line within the message.
          for (char& ch : t)
            if (static_cast<unsigned char>(ch) < 0x20) ch = ' ';
          return t;
        }
      }
    }
  } catch (const std::exception&) {
  }
  // Also reached for a body that is not JSON, such as a proxy's HTML page; the message then shows
  // the status alone.
  return {};
}

// `text` with every occurrence of the key masked: a service may echo the
// credential it refused in its error answer.
std::string mask_key(std::string text, std::string_view api_key) {
  if (api_key.empty()) return text;
  return text::replace_all(text, api_key, "[redacted]");
}

// Builds the text of an HttpError: what was tried, the status and, in brackets, the service's own
// reason when it gave one. For 401 and 403 a general remark about the key fills in for a missing
// reason.
std::string status_message(std::string_view what, long status, const std::string& body, std::string_view api_key = {}) {
  std::string msg = std::string(what) + " failed: the cloud service answered HTTP " + std::to_string(status);
  std::string detail = mask_key(answer_detail(body), api_key);
  if (status == 401 || status == 403) {
    msg += detail.empty() ? " (the API key was not accepted)" : " (" + detail + ")";
  } else if (!detail.empty()) {
    msg += " (" + detail + ")";
  }
  return msg;
}

Value decode(std::string_view what, const std::string& body) {
  // An empty body is a valid answer and becomes none. Callers that need an object must test for
  // it: post_scoped_json() turns it into an empty mapping, review_answer() refuses it.
  if (text::strip(body).empty()) return Value();
  try {
    return json::parse(body);
  } catch (const std::exception&) {
    throw ResponseError(std::string(what) + " failed: the cloud service sent an answer that is not JSON");
  }
}

// A CR or LF would end the header line and start another, and a colon in the name would move the
// border between name and value. The message gives the name but not the value, which may be a
// credential.
void check_header_value(std::string_view name, std::string_view value) {
  if (has_control(name) || has_control(value) || name.find(':') != std::string_view::npos)
    throw InvalidRequestError("A request header holds characters that cannot be sent (" + std::string(name) + ")");
}

// Without a key the result is empty and the request goes out with no credential; the answer then
// decides.
Headers auth_headers(std::string_view api_key) {
  Headers h;
  if (!api_key.empty()) {
    // Tested here as well as in perform(), so that the error speaks of the API key instead of a
    // header.
    if (has_control(api_key)) throw InvalidRequestError("The API key holds characters that cannot be sent");
    h[std::string(AUTH_HEADER)] = "Bearer " + std::string(api_key);
  }
  return h;
}

// `path` has to begin with '/': require_https() removes slashes from the end of the base, so the
// joined URL has exactly one at the seam.
std::string join_url(std::string_view api_url, std::string_view path) {
  return require_https(api_url) + std::string(path);
}

// Short form of perform() for requests whose body, if any, is held in memory. It returns whatever
// status the service gave; judging it is left to the caller.
Response exchange(std::string what, std::string method, std::string url, Headers headers,
                  std::optional<std::string> body = std::nullopt,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(30000)) {
  Request r;
  r.what = std::move(what);
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.body = std::move(body);
  r.timeout = timeout;
  return perform(r);
}

// A 304 is not a success by this test, so callers that send If-None-Match have to look for it
// first.
bool is_success(long status) { return status >= 200 && status < 300; }

// GET of a project resource that must succeed; returns the decoded answer.
Value get_project_json(std::string_view what, const Value& project_id, std::string_view api_key,
                       std::string_view api_url, std::string_view resource, std::string_view query = {}) {
  std::string url = join_url(api_url, project_path(project_id, resource));
  if (!query.empty()) url += "?" + std::string(query);
  Response resp = exchange(std::string(what), "GET", url, auth_headers(api_key));
  if (!is_success(resp.status)) throw HttpError(status_message(what, resp.status, resp.body, api_key), resp.status);
  return decode(what, resp.body);
}

}  // namespace

// Tells whether libcurl is in use without loading it, unlike curl().
bool curl_loaded() { return g_curl_ok.load(); }

// Does nothing when no request has been made yet, rather than start a driver just to close an
// empty pool.
void close_idle_connections() {
  if (Driver* driver = Driver::started()) driver->close_idle();
}

// Percent-encodes byte by byte, with the bytes in `safe` left as they are. With an empty `safe`,
// "a b&c" becomes "a%20b%26c"; UTF-8 text becomes one escape per byte.
std::string url_encode(std::string_view s, std::string_view safe) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || (c != 0 && safe.find(static_cast<char>(c)) != std::string_view::npos)) {
      out += static_cast<char>(c);
    } else {
      // The byte is unsigned, so both halves are within 0 to 15: 0xC3 gives hex[12] and hex[3],
      // "%C3".
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Returns the URL without surrounding blanks and trailing slashes, or throws. perform() and
// Stream::open() both pass through here, so a URL built elsewhere is checked again before a
// connection is made.
std::string require_https(std::string_view url) {
  std::string u = text::strip(url);
  auto pos = u.find("://");
  if (pos == std::string::npos) throw InvalidRequestError("The cloud API URL must be an absolute https:// URL");
  std::string scheme = text::lower(u.substr(0, pos));
  if (scheme != "https")
    throw InvalidRequestError("The cloud API URL must use https:// (refusing to send a request over " + scheme + ")");
  // Tested after stripping, so blanks around the URL are forgiven but not ones inside it.
  if (has_control(u) || u.find(' ') != std::string::npos)
    throw InvalidRequestError("The cloud API URL holds characters that are not allowed in a URL");
  if (host_of(u).empty()) throw InvalidRequestError("The cloud API URL names no host");
  while (!u.empty() && u.back() == '/') u.pop_back();
  return u;
}

// Accepts the id as a number or as text: 42 and "42" both give "/api/agent/projects/42/" followed
// by the resource. A negative number is refused by the digit test, because its text begins with
// '-'.
std::string project_path(const Value& project_id, std::string_view resource) {
  std::string id;
  if (project_id.is_int()) {
    id = project_id.as_int().decimal();
  } else if (project_id.is_str()) {
    id = project_id.as_str();
  }
  if (id.empty()) throw InvalidRequestError("No project id given for the request to the cloud service");
  // Project ids are whole numbers; anything else never reaches a URL.
  if (id.find_first_not_of("0123456789") != std::string::npos)
    throw InvalidRequestError("The project id is not a number: " + text::quoted(id));
  return "/api/agent/projects/" + id + "/" + std::string(resource);
}

// Accepts a list of ids or of mappings with an "id": [{"id": 7}, "abc", {"name": "x"}] gives
// "7,abc". Elements without a usable id are skipped, and a value that is not a list gives an empty
// text.
std::string systems_param(const Value& systems) {
  if (!systems.is_list()) return {};
  std::vector<std::string> ids;
  for (const Value& s : systems.as_list()) {
    const Value* id = s.is_dict() ? s.get("id") : &s;
    if (!id) continue;
    if (id->is_int()) ids.push_back(id->as_int().decimal());
    else if (id->is_str() && !id->as_str().empty()) ids.push_back(id->as_str());
  }
  return text::join(ids, ",");
}

namespace {

// Texts libcurl keeps pointers to: they must outlive the handle's transfer.
struct Settings {
  // Read anew for each request, so a change of the environment applies to the next one. Empty
  // certificate settings are not passed on, which leaves libcurl's own defaults in place.
  std::string ca_file = env_or_empty("SSL_CERT_FILE");
  std::string ca_dir = env_or_empty("SSL_CERT_DIR");
  std::string no_proxy = no_proxy_list();
};

// Ends a connection attempt made outside the driver on Ctrl+C.
int abort_on_interrupt(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A value other than 0 tells libcurl to end the attempt, which then reports
  // CURLE_ABORTED_BY_CALLBACK.
  return cli::interrupt_pending() ? 1 : 0;
}

// HTTPS only, certificates and host names verified, no redirects.
void connection_options(const Curl& c, CURL* h, const std::string& url, const Settings& settings) {
  c.easy_setopt(h, CURLOPT_URL, url.c_str());
  c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // threads: no SIGALRM-based resolver time-outs
  // An older libcurl does not know the option that takes names and returns an error; the numeric
  // option sets the same limit there.
  if (c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") != CURLE_OK)
    c.easy_setopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
  // A redirect is therefore returned as a 3xx answer, which is_success() does not accept; the
  // headers with the key are not sent on to another address.
  c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  c.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  c.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.ca_file.empty()) c.easy_setopt(h, CURLOPT_CAINFO, settings.ca_file.c_str());
  if (!settings.ca_dir.empty()) c.easy_setopt(h, CURLOPT_CAPATH, settings.ca_dir.c_str());
  c.easy_setopt(h, CURLOPT_NOPROXY, settings.no_proxy.c_str());
}

}  // namespace

// Runs one request and blocks until it ends. Any HTTP status comes back as a Response; exceptions
// are for requests that cannot be sent, transfers that fail and Ctrl+C. URL and headers are
// checked first, before libcurl is even loaded.
Response perform(const Request& request) {
  const std::string url = require_https(request.url);
  for (const auto& [k, v] : request.headers) check_header_value(k, v);
  const Curl& c = curl();

  HandleGuard g{c, c.easy_init()};
  if (!g.h) throw HttpError(request.what + " failed: libcurl could not create a handle");
  CURL* h = g.h;
  Exchange ex;
  // Starts empty, so that after a failure it can be seen whether libcurl wrote a reason or
  // easy_strerror() has to supply one.
  char errbuf[CURL_ERROR_SIZE] = {0};

  Settings settings;
  connection_options(c, h, url, settings);
  // Inside a time budget (the syncs that hooks run) no request outlives it.
  const std::chrono::milliseconds timeout = deadline::clamp(request.timeout);
  if (timeout.count() <= 0)
    throw TimeoutError(request.what + " failed: the time allowed for this sync is spent; it is left for the next one");
  // Connecting gets no more than the whole request: if 2 seconds are left, a longer connect
  // timeout is cut to 2 seconds.
  const std::chrono::milliseconds connect_timeout = std::min(request.connect_timeout, timeout);
  c.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  c.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  c.easy_setopt(h, CURLOPT_USERAGENT, "murvel/" MURVEL_VERSION);
  c.easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  c.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  c.easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  c.easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  c.easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  c.easy_setopt(h, CURLOPT_HEADERDATA, &ex);

  std::vector<std::string> lines;
  lines.push_back("Accept: application/json");
  if (request.body || request.body_file) lines.push_back("Content-Type: application/json");
  lines.push_back("Expect:");  // no 100-continue round trip for uploads
  for (const auto& [k, v] : request.headers) lines.push_back(k + ": " + v);
  for (const auto& line : lines) {
    // slist_append() copies the line and returns the head of the list. On failure it returns null
    // and leaves the old list intact, so g.headers is replaced after the test and the guard still
    // frees the list.
    curl_slist* next = c.slist_append(g.headers, line.c_str());
    if (!next) throw HttpError(request.what + " failed: out of memory");
    g.headers = next;
  }
  c.easy_setopt(h, CURLOPT_HTTPHEADER, g.headers);

  // Declared outside the branch because libcurl keeps a pointer to it until the transfer ends, and
  // because its error is read afterwards.
  std::optional<BodyReader> reader;
  if (request.method == "POST" && request.body_file) {
    // The size is announced before the file is read, so the file must hold at least that many
    // bytes; read_body() reports EIO if it does not. The descriptor stays the caller's and is not
    // closed here.
    reader.emplace(BodyReader{request.body_file->fd, static_cast<curl_off_t>(request.body_file->size)});
    c.easy_setopt(h, CURLOPT_POST, 1L);
    c.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, reader->size);
    c.easy_setopt(h, CURLOPT_READFUNCTION, &read_body);
    c.easy_setopt(h, CURLOPT_READDATA, &*reader);
    c.easy_setopt(h, CURLOPT_SEEKFUNCTION, &seek_body);
    c.easy_setopt(h, CURLOPT_SEEKDATA, &*reader);
  } else if (request.method == "POST") {
    // The body must outlive the transfer: point into the request itself.
    static const std::string empty;
    const std::string& b = request.body ? *request.body : empty;
    c.easy_setopt(h, CURLOPT_POST, 1L);
    // With an explicit length the body may contain zero bytes; without one, libcurl would measure
    // it as a C string.
    c.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
    c.easy_setopt(h, CURLOPT_POSTFIELDS, b.data());
  } else if (request.method != "GET") {
    throw InvalidRequestError(request.what + " failed: unsupported method " + request.method);
  } else {
    c.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  c.easy_setopt(h, CURLOPT_PIPEWAIT, 1L);  // HTTP/2: join the connection being opened rather than open another

  // The driver's thread uses `ex`, `reader` and `request` through pointers during the transfer.
  // That works because run() returns after the handle has been taken off the pool.
  Driver::Transfer transfer{h};
  Driver::instance().run(transfer);
  // Ctrl+C: the command's own handling (or the framework's) takes over.
  if (transfer.interrupted) throw cli::Interrupted();
  const CURLcode rc = transfer.result;
  if (rc != CURLE_OK) {
    // Comes first because libcurl would report this side's refusal as a plain write error, which
    // says nothing about the cause. The same holds for the body reader's error below.
    if (ex.too_large) throw ResponseError(request.what + " failed: the cloud service's answer is too large");
    if (reader && reader->error)
      throw HttpError(request.what + " failed: the request body could not be read (" +
                      std::generic_category().message(reader->error) + ")");
    std::string reason = errbuf[0] ? std::string(errbuf) : std::string(c.easy_strerror(rc));
    // A status line came: the service was reached, and its answer was cut.
    long answered = 0;
    c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answered);
    // A timeout stays a TimeoutError even when a status had arrived, so that callers can tell "too
    // slow" from "cut off".
    if (answered > 0 && rc != CURLE_OPERATION_TIMEDOUT)
      throw ResponseError(request.what + " failed: the cloud service's answer was cut off (HTTP " +
                          std::to_string(answered) + ", " + reason + ")");
    std::string msg =
        request.what + " failed: could not reach the cloud service at " + host_of(url) + " (" + reason + ")";
    if (rc == CURLE_OPERATION_TIMEDOUT) throw TimeoutError(msg);
    throw ConnectionError(msg);
  }
  Response resp;
  long status = 0;
  c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  resp.status = status;
  resp.body = std::move(ex.body);
  resp.etag = std::move(ex.etag);
  return resp;
}

// ---------------------------------------------------------------------------

Stream Stream::open(std::string_view url_in, std::chrono::milliseconds connect_timeout) {
  const std::string url = require_https(url_in);
  const Curl& c = curl();
  // Held in a Stream from the start, so that its destructor frees the handle whichever step below
  // throws.
  Stream s;
  s.host_ = host_of(url);
  s.handle_ = c.easy_init();
  if (!s.handle_) throw HttpError("Connecting failed: libcurl could not create a handle");
  CURL* h = static_cast<CURL*>(s.handle_);
  Settings settings;
  char errbuf[CURL_ERROR_SIZE] = {0};
  connection_options(c, h, url, settings);
  // Connects, TLS included, but sends no request; after that the bytes are moved with send() and
  // recv().
  c.easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
  c.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  c.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  c.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &abort_on_interrupt);
  // Libcurl calls the progress function just while progress is switched on, and without it Ctrl+C
  // would not end the attempt.
  c.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  CURLcode rc = c.easy_perform(h);
  // The handle outlives this function but errbuf does not, so the pointer has to be withdrawn
  // before returning. Progress is switched off again too.
  c.easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  c.easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
  if (rc == CURLE_ABORTED_BY_CALLBACK && cli::interrupt_pending()) throw cli::Interrupted();
  if (rc != CURLE_OK) {
    std::string reason = errbuf[0] ? std::string(errbuf) : std::string(c.easy_strerror(rc));
    std::string msg = "Connecting failed: could not reach the cloud service at " + s.host_ + " (" + reason + ")";
    if (rc == CURLE_OPERATION_TIMEDOUT) throw TimeoutError(msg);
    throw ConnectionError(msg);
  }
  curl_socket_t sock = CURL_SOCKET_BAD;
  if (c.easy_getinfo(h, CURLINFO_ACTIVESOCKET, &sock) != CURLE_OK || sock == CURL_SOCKET_BAD)
    throw ConnectionError("Connecting failed: no connection to " + s.host_);
  s.socket_ = static_cast<int>(sock);
  return s;
}

// Takes over the handle and leaves the source with none, so that just one of the two destructors
// frees it.
Stream::Stream(Stream&& o) noexcept : handle_(o.handle_), socket_(o.socket_), host_(std::move(o.host_)) {
  o.handle_ = nullptr;
  o.socket_ = -1;
}

Stream& Stream::operator=(Stream&& o) noexcept {
  if (this != &o) {
    // The connection held so far is closed before the other one is taken over. The test against
    // self-assignment above keeps it from freeing its own handle.
    if (handle_) curl().easy_cleanup(static_cast<CURL*>(handle_));
    handle_ = o.handle_;
    socket_ = o.socket_;
    host_ = std::move(o.host_);
    o.handle_ = nullptr;
    o.socket_ = -1;
  }
  return *this;
}

Stream::~Stream() {
  // Uses the table directly because curl() may throw, which a destructor must not. A handle that
  // exists proves that the library was loaded.
  if (handle_) g_curl.easy_cleanup(static_cast<CURL*>(handle_));
}

// For waiting on readiness. The socket belongs to the handle, so callers must not close it; after
// a move it is -1.
int Stream::socket() const { return socket_; }

// May accept fewer bytes than offered, and 0 means that the connection cannot take more right now.
// The caller waits for the socket and sends the rest itself.
std::size_t Stream::send(const void* data, std::size_t size) {
  std::size_t n = 0;
  CURLcode rc = curl().easy_send(static_cast<CURL*>(handle_), data, size, &n);
  if (rc == CURLE_AGAIN) return 0;
  if (rc != CURLE_OK) throw ConnectionError("The connection to " + host_ + " broke (" + curl().easy_strerror(rc) + ")");
  return n;
}

// Three outcomes: a count of bytes, 0 for "nothing yet", and nullopt when the other side has
// closed. A socket that is ready may still give 0, if what came was for TLS alone.
std::optional<std::size_t> Stream::recv(void* buffer, std::size_t size) {
  std::size_t n = 0;
  CURLcode rc = curl().easy_recv(static_cast<CURL*>(handle_), buffer, size, &n);
  if (rc == CURLE_AGAIN) return std::size_t{0};
  if (rc != CURLE_OK) throw ConnectionError("The connection to " + host_ + " broke (" + curl().easy_strerror(rc) + ")");
  if (n == 0) return std::nullopt;
  return n;
}

// ---------------------------------------------------------------------------

Value fetch_context(const Value& project_id, std::string_view api_key, std::string_view api_url) {
  return get_project_json("Fetching the project context", project_id, api_key, api_url, resource::CONTEXT);
}

Value fetch_system_context(const Value& project_id, std::string_view api_key, std::string_view api_url,
                           const Value& systems) {
  std::string ids = systems_param(systems);
  // Without usable ids the parameter is left out altogether, rather than sent empty.
  std::string query = ids.empty() ? std::string() : "systems=" + url_encode(ids);
  return get_project_json("Fetching the system context", project_id, api_key, api_url, resource::SYSTEM_CONTEXT, query);
}

// Returns the state with the tags to store for next time, and leaves `etags` itself unchanged.
// None as the state means there is nothing new to save: either it has not changed or the service
// has none.
std::pair<Value, Dict> fetch_declarative_state(const Value& project_id, std::string_view api_key,
                                               std::string_view api_url, const Dict& etags) {
  const char* what = "Fetching the declarative state";
  Headers headers = auth_headers(api_key);
  const Value* stored = etags.get(STATE_ETAG_KEY);
  // Makes the request conditional, so an unchanged state costs a 304 without a body.
  if (stored && stored->is_str() && !stored->as_str().empty()) headers["If-None-Match"] = stored->as_str();
  Response resp =
      exchange(what, "GET", join_url(api_url, project_path(project_id, resource::STATE)), std::move(headers));
  Dict next = etags;
  // Tested before is_success(), which would turn both into errors. The stored tags go back as they
  // were.
  if (resp.status == 304 || resp.status == 404) return {Value(), next};
  if (!is_success(resp.status)) throw HttpError(status_message(what, resp.status, resp.body, api_key), resp.status);
  Value state = decode(what, resp.body);
  // The old tag is dropped when the new answer has none; kept, it would belong to a state that is
  // no longer the stored one.
  if (resp.etag) next.set(STATE_ETAG_KEY, *resp.etag);
  else next.erase(STATE_ETAG_KEY);
  return {std::move(state), std::move(next)};
}

std::optional<std::pair<Value, std::optional<std::string>>> fetch_all_specs(std::string_view api_key,
                                                                            std::string_view api_url,
                                                                            const Value& project_id,
                                                                            const std::optional<std::string>& etag) {
  const char* what = "Fetching the specs";
  Headers headers = auth_headers(api_key);
  if (etag && !etag->empty()) headers["If-None-Match"] = *etag;
  Response resp =
      exchange(what, "GET", join_url(api_url, project_path(project_id, resource::SPECS)), std::move(headers));
  // Nullopt means that the specs behind `etag` are still current. A 404 is an error here, unlike
  // in fetch_declarative_state().
  if (resp.status == 304) return std::nullopt;
  if (!is_success(resp.status)) throw HttpError(status_message(what, resp.status, resp.body, api_key), resp.status);
  return std::make_pair(decode(what, resp.body), resp.etag);
}

Value fetch_specs_list(std::string_view api_key, std::string_view api_url, const Value& project_id) {
  auto batch = fetch_all_specs(api_key, api_url, project_id);
  List entries;
  // The two lists name their entries differently, "domain" and "name"; both become "domain" in the
  // result. A row lacking a field gives an entry without it, and rows that are not mappings are
  // skipped.
  auto add_rows = [&](const Value* rows, const char* name_key) {
    if (!rows || !rows->is_list()) return;
    for (const Value& row : rows->as_list()) {
      if (!row.is_dict()) continue;
      Dict entry;
      if (const Value* name = row.get(name_key)) entry.set("domain", *name);
      if (const Value* updated = row.get("updated_at")) entry.set("updated_at", *updated);
      entries.push_back(Value(std::move(entry)));
    }
  };
  // Without a mapping to read, the result is still {"specs": []}, so callers find the same shape.
  if (batch && batch->first.is_dict()) {
    add_rows(batch->first.get("specs"), "domain");
    add_rows(batch->first.get("canonical_docs"), "name");
  }
  return Value(Dict{{"specs", Value(std::move(entries))}});
}

Value fetch_spec_content(std::string_view api_key, std::string_view api_url, const Value& project_id,
                         std::string_view domain) {
  // Encoding leaves dots as they are, so "." and ".." would act as path steps and are refused
  // beforehand. The test is broad: "a..b" is refused too.
  if (domain.empty() || domain == "." || domain.find("..") != std::string_view::npos ||
      domain.find_first_of("/\\") != std::string_view::npos)
    throw InvalidRequestError("The spec domain must be a single name");
  std::string resource = std::string(resource::SPECS) + "/" + url_encode(domain);
  return get_project_json("Fetching the spec", project_id, api_key, api_url, resource);
}

Value fetch_agent_context(const Value& project_id, std::string_view api_key, std::string_view api_url) {
  return get_project_json("Fetching the agent context", project_id, api_key, api_url, resource::AGENT_CONTEXT);
}

Value fetch_guardrails(const Value& project_id, std::string_view api_key, std::string_view api_url) {
  return get_project_json("Fetching the guardrails", project_id, api_key, api_url, resource::GUARDRAILS);
}

namespace {

// Takes pointers so that the optional texts are not copied into the list. Unset and empty filters
// are both left out; if none remains the result is empty and no "?" is added.
std::string filter_query(std::initializer_list<std::pair<const char*, const std::optional<std::string>*>> params) {
  std::vector<std::string> parts;
  for (const auto& [name, value] : params)
    if (*value && !(*value)->empty()) parts.push_back(std::string(name) + "=" + url_encode(**value));
  return text::join(parts, "&");
}

// Counterpart of get_project_json() for the scopes that scope_path() knows.
Value get_scoped_json(std::string_view what, std::string_view scope, const Value& scope_id, std::string_view api_key,
                      std::string_view api_url, std::string_view resource, const std::string& query = {}) {
  std::string url = join_url(api_url, scope_path(scope, scope_id, resource));
  if (!query.empty()) url += "?" + query;
  Response resp = exchange(std::string(what), "GET", url, auth_headers(api_key));
  if (!is_success(resp.status)) throw HttpError(status_message(what, resp.status, resp.body, api_key), resp.status);
  return decode(what, resp.body);
}

// An empty answer counts as success and gives an empty mapping; one that is JSON but not an object
// is an error.
Dict post_scoped_json(std::string_view what, std::string_view scope, const Value& scope_id, std::string_view api_key,
                      std::string_view api_url, const std::string& path_tail, const Value& body) {
  Response resp = exchange(std::string(what), "POST", join_url(api_url, scope_path(scope, scope_id, path_tail)),
                           auth_headers(api_key), json::compact(body));
  if (!is_success(resp.status)) throw HttpError(status_message(what, resp.status, resp.body, api_key), resp.status);
  Value reply = decode(what, resp.body);
  if (reply.is_none()) return Dict{};
  if (!reply.is_dict()) throw ResponseError(std::string(what) + " failed: the cloud service's answer is not an object");
  return reply.as_dict();
}

}  // namespace

Value fetch_skills(const Value& project_id, std::string_view api_key, std::string_view api_url,
                   const std::optional<std::string>& category, const std::optional<std::string>& persona) {
  return get_scoped_json("Fetching the skills", "project", project_id, api_key, api_url, resource::SKILLS,
                         filter_query({{"category", &category}, {"persona", &persona}}));
}

Value fetch_scoped_skills(std::string_view scope, const Value& scope_id, std::string_view api_key,
                          std::string_view api_url, const std::optional<std::string>& category,
                          const std::optional<std::string>& persona) {
  return get_scoped_json("Fetching the skills", scope, scope_id, api_key, api_url, resource::SKILLS,
                         filter_query({{"category", &category}, {"persona", &persona}}));
}

Dict write_scoped_skill(std::string_view scope, const Value& scope_id, std::string_view api_key,
                        std::string_view api_url, const Value& body) {
  return post_scoped_json("Creating the skill", scope, scope_id, api_key, api_url, std::string(resource::SKILLS), body);
}

Dict fetch_scoped_memories_with_facets(std::string_view scope, const Value& scope_id, std::string_view api_key,
                                       std::string_view api_url, const MemoryQuery& q) {
  std::optional<std::string> resolved;
  // Three states: unset sends no filter, while true and false send their words. `resolved` is a
  // local because filter_query() takes a pointer to it.
  if (q.resolved) resolved = *q.resolved ? "true" : "false";
  std::string query = filter_query({{"category", &q.category},
                                    {"source_agent", &q.source_agent},
                                    {"tag", &q.tag},
                                    {"key", &q.key},
                                    {"search", &q.search},
                                    {"resolved", &resolved},
                                    {"status", &q.status}});
  const char* what = "Fetching the memories";
  Value reply = get_scoped_json(what, scope, scope_id, api_key, api_url, resource::MEMORIES, query);
  const Value* memories = reply.get("memories");
  const Value* facets = reply.get("facets");
  // Both parts are checked here, so callers can read "memories" as a list and "facets" as a
  // mapping without testing again.
  if (!memories || !memories->is_list() || !facets || !facets->is_dict())
    throw ResponseError(std::string(what) + " failed: the cloud service's answer lacks memories or facets");
  return reply.as_dict();
}

Dict upload_scoped_memory(std::string_view scope, const Value& scope_id, std::string_view api_key,
                          std::string_view api_url, const Value& body) {
  return post_scoped_json("Saving the memory", scope, scope_id, api_key, api_url, std::string(resource::MEMORIES),
                          body);
}

void set_scoped_memory_archived(std::string_view scope, const Value& scope_id, std::string_view memory_key,
                                bool archived, std::string_view api_key, std::string_view api_url) {
  // An empty key would leave an empty path segment and so address something other than one memory.
  if (memory_key.empty()) throw InvalidRequestError("No memory key given");
  std::string tail =
      std::string(resource::MEMORIES) + "/" + url_encode(memory_key) + "/" + (archived ? "archive" : "restore");
  // The state is chosen by the last path segment, so the body is an empty object. The answer is
  // dropped; a failure shows as an exception.
  post_scoped_json(archived ? "Archiving the memory" : "Restoring the memory", scope, scope_id, api_key, api_url, tail,
                   Dict{});
}

Value fetch_custom_docs(const Value& project_id, std::string_view api_key, std::string_view api_url) {
  return get_project_json("Fetching the custom docs", project_id, api_key, api_url, resource::CUSTOM_DOCS);
}

Value fetch_memories(const Value& project_id, std::string_view api_key, std::string_view api_url) {
  return get_project_json("Fetching the memories", project_id, api_key, api_url, resource::MEMORIES);
}

namespace {

// Shared by both uploads, so that their answers are judged alike whether the body came from memory
// or from a file.
Dict upload_answer(const char* what, const Response& resp, std::string_view api_key) {
  if (!is_success(resp.status)) throw HttpError(status_message(what, resp.status, resp.body, api_key), resp.status);
  Value reply = decode(what, resp.body);
  if (reply.is_none()) return Dict{};
  if (!reply.is_dict()) throw ResponseError(std::string(what) + " failed: the cloud service's answer is not an object");
  return reply.as_dict();
}

// Everything but the body, which the caller adds in one of two ways before perform().
Request upload_request(std::string_view api_key, std::string_view api_url, const Value& project_id,
                       const std::optional<Headers>& extra_headers) {
  Request r;
  r.what = "Uploading attestations";
  r.method = "POST";
  r.headers = auth_headers(api_key);
  // Applied after the key's header, so an extra header of the same name replaces it.
  if (extra_headers)
    for (const auto& [k, v] : *extra_headers) r.headers[k] = v;
  r.url = join_url(api_url, project_path(project_id, resource::ATTESTATIONS));
  r.timeout = UPLOAD_TIMEOUT;
  return r;
}

}  // namespace

Dict upload_attestations(std::string_view api_key, std::string_view api_url, const Value& project_id,
                         const List& entries, const std::optional<Headers>& extra_headers) {
  Request r = upload_request(api_key, api_url, project_id, extra_headers);
  Dict payload;
  payload.set("attestations", Value(entries));
  r.body = json::compact(Value(std::move(payload)));
  return upload_answer(r.what.c_str(), perform(r), api_key);
}

// Sends the file's bytes as they are, so it must already hold the whole JSON payload. The
// descriptor has to stay open until this returns and is not closed here; the body is never held in
// memory as a whole.
Dict upload_attestations_from_file(std::string_view api_key, std::string_view api_url, const Value& project_id,
                                   int body_fd, std::int64_t size, const std::optional<Headers>& extra_headers) {
  Request r = upload_request(api_key, api_url, project_id, extra_headers);
  r.body_file = Request::BodyFile{body_fd, size};
  return upload_answer(r.what.c_str(), perform(r), api_key);
}

// Returns whether the key works and, if not, a reason to show. An HttpError becomes a reason as
// well, so "false" may also mean that the service could not be asked.
std::pair<bool, std::string> verify_api_key(std::string_view api_key, std::string_view api_url) {
  if (api_key.empty()) return {false, "no API key given"};
  try {
    Response resp = exchange("Verifying the API key", "GET", join_url(api_url, VERIFY_PATH), auth_headers(api_key));
    if (is_success(resp.status)) return {true, ""};
    if (resp.status == 401 || resp.status == 403) {
      std::string detail = mask_key(answer_detail(resp.body), api_key);
      return {false, detail.empty() ? "the cloud service rejected the key (HTTP " + std::to_string(resp.status) + ")"
                                    : detail};
    }
    return {false, "the cloud service answered HTTP " + std::to_string(resp.status)};
  } catch (const HttpError& e) {
    return {false, e.what()};
  }
}

Dict create_project(std::string_view api_key, std::string_view api_url, std::string_view title,
                    std::string_view description) {
  const char* what = "Creating the project";
  Dict payload{{"title", std::string(title)}, {"description", std::string(description)}};
  Response resp =
      exchange(what, "POST", join_url(api_url, PROJECTS_PATH), auth_headers(api_key), json::compact(payload));
  if (!is_success(resp.status)) throw HttpError(status_message(what, resp.status, resp.body, api_key), resp.status);
  Value reply = decode(what, resp.body);
  // The caller needs the new project's data, so an empty answer is an error here, unlike in
  // post_scoped_json().
  if (!reply.is_dict()) throw ResponseError(std::string(what) + " failed: the cloud service's answer is not an object");
  return reply.as_dict();
}

// Nullopt means that the list could not be had, whereas an empty list means there are no projects;
// callers should keep the two apart.
std::optional<List> list_projects(std::string_view api_key, std::string_view api_url) {
  try {
    const char* what = "Listing the projects";
    Response resp = exchange(what, "GET", join_url(api_url, PROJECTS_PATH), auth_headers(api_key));
    if (!is_success(resp.status)) return std::nullopt;
    Value reply = decode(what, resp.body);
    // Two shapes are accepted: a bare list, or a mapping that holds it under "projects".
    if (reply.is_list()) return reply.as_list();
    if (const Value* inner = reply.get("projects"); inner && inner->is_list()) return inner->as_list();
  } catch (const HttpError&) {
  }
  return std::nullopt;
}

// For callers that can do without the metadata: an HttpError and an answer of another shape both
// give nullopt, with no reason.
std::optional<Dict> get_project_metadata(std::string_view api_key, std::string_view api_url, const Value& project_id) {
  try {
    Value reply = get_project_json("Fetching the project metadata", project_id, api_key, api_url, resource::METADATA);
    if (reply.is_dict()) return reply.as_dict();
  } catch (const HttpError&) {
  }
  return std::nullopt;
}

// Sends no key. With `raise_on_error` false, the decoded body of an error answer is returned like
// a normal one, so the caller has to tell them apart by content.
Value post_json_unauthenticated(std::string_view url, const Value& payload, std::string_view error_context,
                                bool raise_on_error) {
  // Nothing is put between the two, so the context has to bring its own leading space.
  std::string what = "Request" + std::string(error_context);
  Response resp = exchange(what, "POST", require_https(url), Headers{}, json::compact(payload));
  if (!is_success(resp.status)) {
    if (raise_on_error) throw HttpError(status_message(what, resp.status, resp.body), resp.status);
    try {
      return json::parse(resp.body);
    } catch (const std::exception&) {
      throw HttpError(status_message(what, resp.status, resp.body), resp.status);
    }
  }
  return decode(what, resp.body);
}

// ---------------------------------------------------------------------------
// Review operations

namespace {

// Builds a query string with its leading "?", ready to append to a URL; without parameters it
// stays empty. Adding "a" and "b" under the key "k" gives "?k=a&k=b".
struct Query {
  std::string text;
  void add(std::string_view key, std::string_view value) {
    text += text.empty() ? "?" : "&";
    // The overloads below end up here, and their casts to string_view are needed: a std::string
    // converts to string_view and to optional<string> alike, so the call would be ambiguous.
    text += url_encode(key) + "=" + url_encode(value);
  }
  void add(std::string_view key, const std::optional<std::string>& value) {
    // An unset value adds nothing, but an empty text that is set is sent as "key=", unlike in
    // filter_query().
    if (value) add(key, std::string_view(*value));
  }
  void add(std::string_view key, const std::optional<std::vector<std::string>>& values) {
    if (values)
      for (const auto& v : *values) add(key, std::string_view(v));
  }
  void add(std::string_view key, const std::optional<long long>& value) {
    if (value) add(key, std::string_view(std::to_string(*value)));
  }
  void flag(std::string_view key, bool value) { add(key, std::string_view(value ? "true" : "false")); }
};

// The decoded object of a successful answer.
Value review_answer(std::string_view what, const Response& resp, std::string_view api_key) {
  if (!is_success(resp.status)) throw HttpError(status_message(what, resp.status, resp.body, api_key), resp.status);
  Value v = decode(what, resp.body);
  if (!v.is_dict()) throw ResponseError(std::string(what) + " failed: the cloud service's answer is not an object");
  return v;
}

Value get_review_json(std::string_view what, const std::string& url, std::string_view api_key) {
  return review_answer(what, exchange(std::string(what), "GET", url, auth_headers(api_key)), api_key);
}

// The filters that project and system timelines share; each caller adds its own after these.
void add_common(Query& q, const ChangesQuery& c) {
  q.add("since", std::string_view(c.since));
  q.add("primitive_type", c.primitive_type);
  q.add("element", c.element);
  q.add("source", c.source);
  q.add("commit", c.commit);
  q.add("pr", c.pr);
  q.add("limit", std::optional<long long>(c.limit));
}

}  // namespace

std::string system_changes_path(std::string_view system_id) {
  return scope_path("system", Value(std::string(system_id)), CHANGES_RESOURCE);
}

Value get_changes(long long project_id, std::string_view api_key, std::string_view api_url, const ChangesQuery& c) {
  Query q;
  add_common(q, c);
  q.flag("include_findings", c.include_findings);
  q.flag("include_attestations", c.include_attestations);
  q.add("category", c.category);
  q.add("severity", c.severity);
  return get_review_json("Fetching the change timeline",
                         join_url(api_url, project_path(Value(project_id), CHANGES_RESOURCE)) + q.text, api_key);
}

Value get_system_changes(std::string_view system_id, std::string_view api_key, std::string_view api_url,
                         const ChangesQuery& c) {
  const char* what = "Fetching the system change timeline";
  Query q;
  add_common(q, c);
  q.flag("include_surface", c.include_surface);
  q.add("project_id", c.project_id);
  Response resp =
      exchange(what, "GET", join_url(api_url, system_changes_path(system_id)) + q.text, auth_headers(api_key));
  // Handled apart because this answer carries a choice: the candidates travel in the exception, so
  // a caller can offer them. A 409 without such a list goes on to review_answer() and becomes an
  // ordinary HttpError.
  if (resp.status == 409) {
    Value body;
    try {
      body = json::parse(resp.body);
    } catch (const std::exception&) {
    }
    const Value* candidates = body.get("candidate_systems");
    if (candidates && candidates->is_list()) {
      const Value* msg = body.get("error");
      std::string text =
          msg && msg->is_str() && !msg->as_str().empty() ? msg->as_str() : "The project belongs to several systems.";
      throw SystemAmbiguityError(text, candidates->as_list());
    }
  }
  return review_answer(what, resp, api_key);
}

Value get_findings(long long project_id, std::string_view api_key, std::string_view api_url, const FindingsQuery& f) {
  Query q;
  q.add("severity", f.severity);
  q.add("category", f.category);
  q.add("feature_slug", f.feature_slug);
  q.add("source", f.source);
  q.add("since", f.since);
  q.add("limit", f.limit);
  return get_review_json("Fetching findings",
                         join_url(api_url, project_path(Value(project_id), FINDINGS_RESOURCE)) + q.text, api_key);
}

// ---------------------------------------------------------------------------
// Scoped context

std::string scope_path(std::string_view scope, const Value& scope_id, std::string_view resource) {
  // Project ids take the stricter route, where just digits pass; ids of teams and systems may be
  // text and are encoded instead.
  if (scope == "project") return project_path(scope_id, resource);
  auto id_text = [&]() -> std::string {
    if (scope_id.is_int()) return scope_id.as_int().decimal();
    if (scope_id.is_str() && !scope_id.as_str().empty()) return url_encode(scope_id.as_str());
    return {};
  };
  std::string id = id_text();
  // A team scope without an id means the personal one: ("team", none, "rules") gives
  // "/api/agent/teams/personal/rules". A system has no such default and is refused.
  if (scope == "team")
    return "/api/agent/teams/" + (id.empty() ? std::string("personal") : id) + "/" + std::string(resource);
  if (scope == "system") {
    if (id.empty()) throw InvalidRequestError("A system scope needs a system id");
    return "/api/agent/systems/" + id + "/" + std::string(resource);
  }
  throw InvalidRequestError("Unknown context scope: " + std::string(scope));
}

Value fetch_scoped_rules(std::string_view scope, const Value& scope_id, std::string_view api_key,
                         std::string_view api_url, const std::optional<std::string>& rule_type,
                         const std::optional<std::string>& status) {
  const char* what = "Fetching the rules";
  std::string url = join_url(api_url, scope_path(scope, scope_id, resource::RULES));
  std::vector<std::string> query;
  // A filter that is set but empty is still sent here, as "type=", whereas filter_query() would
  // drop it.
  if (rule_type) query.push_back("type=" + url_encode(*rule_type));
  if (status) query.push_back("status=" + url_encode(*status));
  if (!query.empty()) url += "?" + text::join(query, "&");
  Response resp = exchange(what, "GET", url, auth_headers(api_key));
  if (!is_success(resp.status)) throw HttpError(status_message(what, resp.status, resp.body, api_key), resp.status);
  return decode(what, resp.body);
}

Dict write_scoped_rule(std::string_view scope, const Value& scope_id, std::string_view api_key,
                       std::string_view api_url, const Value& rule_data) {
  const char* what = "Creating the rule";
  Response resp = exchange(what, "POST", join_url(api_url, scope_path(scope, scope_id, resource::RULES)),
                           auth_headers(api_key), json::compact(rule_data));
  if (!is_success(resp.status)) throw HttpError(status_message(what, resp.status, resp.body, api_key), resp.status);
  Value reply = decode(what, resp.body);
  // An empty body decodes to none and is refused here, so a caller that gets a mapping knows the
  // service answered with an object.
  if (!reply.is_dict()) throw ResponseError(std::string(what) + " failed: the cloud service's answer is not an object");
  return reply.as_dict();
}

}  // namespace murvel::http_client
