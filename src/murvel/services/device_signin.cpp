/*
 * Obtains an API key through a browser approval. One unauthenticated POST yields a device code and
 * a user code; the user approves the second in a browser while a loop exchanges the first for the
 * key, which is then written to the configuration. No state is kept between these steps, so the
 * caller carries the device code, interval and expiry from the first answer into the polling, and
 * the key into the save. The private helpers read loosely typed answer fields, mask the device
 * code in error text and launch the browser.
 */
#include "murvel/services/device_signin.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include "murvel/core/clock.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/value.hpp"
#include "murvel/foundations/settings.hpp"
#include "murvel/protocol/http_client.hpp"

namespace murvel::device_signin {

namespace {

// Each path begins with a slash and is appended to a base that strip_base has cleared of trailing
// ones, so the joint holds exactly one.
constexpr std::string_view INIT_PATH = "/api/auth/device/init";
constexpr std::string_view TOKEN_PATH = "/api/auth/device/token";
constexpr std::string_view APPROVAL_PATH = "/auth/device";

// Longest stretch of a service answer quoted in an error message.
constexpr std::size_t MAX_QUOTED_ANSWER = 500;

// Whole seconds from an answer value: a number cut toward zero, or decimal
// digits in text; `fallback` for a missing or unreadable value.
long long whole_seconds(const Value* v, long long fallback) {
  if (!v || v->is_none()) return fallback;
  if (v->is_bool()) return v->as_bool() ? 1 : 0;
  // An integer beyond the small form takes the fallback rather than being cut.
  if (v->is_int()) return v->as_int().is_big() ? fallback : v->as_int().small;
  if (v->is_float()) {
    double d = v->as_float();
    // The bound keeps the cast below within the range of long long; NaN and infinities take the
    // fallback too. 5.9 gives 5, and -0.5 gives 0.
    if (!std::isfinite(d) || std::fabs(d) > 1e15) return fallback;
    return static_cast<long long>(std::trunc(d));
  }
  if (v->is_str()) {
    if (auto n = text::parse_int(v->as_str())) return *n;
  }
  return fallback;
}

// A missing field and one that is not text both read as empty, so callers test a single case.
std::string text_of(const Value* v) { return (v && v->is_str()) ? v->as_str() : std::string(); }

// `text` with the device code masked: the service may echo it back.
std::string mask(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  return text::replace_all(text, secret, "[redacted]");
}

std::string describe_answer(const Value& answer, const std::string& device_code) {
  std::string shown;
  try {
    shown = json::spaced(answer);
  } catch (const std::exception&) {
    shown = answer.repr();
  }
  // Masking comes before the cut: a cut through the middle of the code would leave a piece that
  // the replacement no longer matches.
  shown = mask(std::move(shown), device_code);
  if (shown.size() > MAX_QUOTED_ANSWER) shown = text::slice(shown, 0, MAX_QUOTED_ANSWER) + "...";
  return shown;
}

// Starts `argv` detached from this process (own session, no terminal I/O)
// and reports whether exec succeeded. The browser may outlive us.
bool spawn_detached(const std::vector<std::string>& argv) {
  int pipefd[2];
  // The close-on-exec pipe carries the result of the launch: a successful exec closes the write
  // end without a byte, while a failed fork or exec writes its errno first.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return false;
  // Built before the fork, so the child need not allocate memory. The pointers borrow from `argv`,
  // which outlives their use here.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return false;
  }
  if (pid == 0) {
    ::close(pipefd[0]);
    ::setsid();
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    // The second fork lets the middle process exit at once and be reaped below, while the browser
    // runs on without becoming a zombie of this process.
    pid_t grandchild = ::fork();
    if (grandchild < 0) {
      int err = errno;
      (void)!::write(pipefd[1], &err, sizeof err);
      ::_exit(1);
    }
    // _exit leaves out the exit handlers and the flushing of stdio buffers copied from the parent.
    if (grandchild > 0) ::_exit(0);
    ::execvp(args[0], args.data());
    int err = errno;
    (void)!::write(pipefd[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(pipefd[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  do {
    // Blocks until every write end is closed, which is why the parent closes its own copy first.
    // The errno received only marks failure; its value is not passed on.
    n = ::read(pipefd[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(pipefd[0]);
  return n == 0;  // the pipe closed on exec: the program started
}

}  // namespace

std::string strip_base(std::string_view api_url) {
  std::string base(api_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string quote_path(std::string_view text) { return http_client::url_encode(text, "/"); }

DeviceFlow start_device_flow(std::string_view api_url, std::string_view client_name) {
  const std::string base = strip_base(api_url);
  Value answer;
  try {
    answer = http_client::post_json_unauthenticated(
        base + std::string(INIT_PATH), Dict{{"client_name", std::string(client_name)}}, " starting device flow");
  } catch (const http_client::HttpError& e) {
    throw DeviceFlowNetworkError(e.what());
  }
  const Value* device_code = answer.get("device_code");
  const Value* user_code = answer.get("user_code");
  if (!device_code || !device_code->truthy() || !user_code || !user_code->truthy())
    throw DeviceAuthError(
        "Server returned an incomplete device-flow response. Try again later, or check the murvel status page.");
  DeviceFlow flow;
  // The test above is for truthiness, not type, so a code sent as a number is taken as its text.
  flow.device_code = device_code->to_text();
  flow.user_code = user_code->to_text();
  // Zero or a negative interval is kept as it came; poll_for_token applies the floor.
  flow.interval = whole_seconds(answer.get("interval"), 5);
  flow.expires_in = whole_seconds(answer.get("expires_in"), 900);
  // Built from the caller's base; an approval address in the answer is not read.
  flow.verification_uri = base + std::string(APPROVAL_PATH);
  flow.verification_uri_complete = flow.verification_uri + "?code=" + quote_path(flow.user_code);
  return flow;
}

bool open_verification_browser(std::string_view uri) {
  try {
    // Only a well-formed https URL is ever handed to another program.
    http_client::require_https(uri);
  } catch (const http_client::HttpError&) {
    return false;
  }
  std::string program = "xdg-open";
  if (const char* browser = std::getenv("BROWSER"); browser && *browser) {
    std::string first(browser);
    // "firefox:chromium" gives "firefox"; ":chromium" gives an empty first entry, which leaves
    // xdg-open in place.
    first = first.substr(0, first.find(':'));
    if (!first.empty()) program = first;
  }
  return spawn_detached({program, std::string(uri)});
}

DeviceToken poll_for_token(std::string_view api_url, const std::string& device_code, long long interval,
                           long long expires_in, const std::function<void()>& on_pending, const PollTiming& timing) {
  auto now = timing.monotonic ? timing.monotonic : std::function<double()>(&clock::monotonic);
  auto pause = timing.sleep ? timing.sleep : std::function<void(double)>([](double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  });
  const std::string url = strip_base(api_url) + std::string(TOKEN_PATH);
  // With an expiry of zero or less the loop sends no request and ends in the timeout error.
  const double deadline = now() + static_cast<double>(expires_in);
  long long step = std::max(interval, MIN_POLL_INTERVAL);

  while (now() < deadline) {
    Value answer;
    try {
      // The loop reads "error" from the returned answer, so a pending state must come back as a
      // value; an HttpError ends the polling without a retry.
      answer = http_client::post_json_unauthenticated(url, Dict{{"device_code", device_code}},
                                                      " polling device-flow token", false);
    } catch (const http_client::HttpError& e) {
      throw DeviceFlowNetworkError(mask(e.what(), device_code),
                                   "Run `murvel auth login` again once your connection is back.");
    }
    if (answer.is_dict()) {
      const Value* key = answer.get("api_key");
      if (key && key->is_str() && !key->as_str().empty())
        return DeviceToken{key->as_str(), text_of(answer.get("user_email"))};
    }
    // An answer that is not a mapping gives an empty code, matches no case below and ends in the
    // final error.
    std::string code = answer.is_dict() ? text_of(answer.get("error")) : std::string();
    if (code == "authorization_pending" || code == "slow_down") {
      // The increase lasts for the rest of the polling: from 5, two slow_down answers make the
      // step 15.
      if (code == "slow_down") step += SLOW_DOWN_STEP;
      if (on_pending) on_pending();
      // Measured after the callback, so time spent there counts against the deadline.
      double left = deadline - now();
      if (left <= 0) break;
      // With a step of 5 and 2 seconds left it pauses 2, and the loop then ends without another
      // request.
      pause(std::min(static_cast<double>(step), left));
      continue;
    }
    if (code == "expired_token")
      throw DeviceFlowExpiredError("The device code expired or was never approved.",
                                   "Run `murvel auth login` again to get a new code.");
    if (code == "access_denied") throw DeviceFlowDeniedError("The authorization request was denied.");
    throw DeviceAuthError("Unexpected response from server: " + describe_answer(answer, device_code));
  }
  throw DeviceFlowExpiredError("Timed out waiting for approval. Run `murvel auth login` again.");
}

std::filesystem::path save_api_key(std::string_view api_key) {
  // Both keys are set in one update, so the key is not stored without its scope.
  settings::update_config([&](Dict& config) {
    config.set("api_key", std::string(api_key));
    config.set("credential_scope", "user");
  });
  return settings::get_config_file();
}

}  // namespace murvel::device_signin
