// Sign-in by device authorisation (OAuth 2.0 Device Authorization Grant,
// RFC 8628) against the cloud service, and storage of the issued key in the
// user's global configuration.
//
// Nothing here prints or logs; every terminal failure is a DeviceAuthError
// (or a subclass) whose optional hint is a follow-up instruction a presenter
// may show. Neither code of the flow, nor the key, ever appears in an error
// text. A Ctrl+C reaches the caller unchanged (the caller's sleeper throws).
//
// Callers run: start_device_flow, open_verification_browser (unless asked
// not to), show verification_uri and user_code, poll_for_token, save_api_key.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace murvel::device_signin {

class DeviceAuthError : public std::runtime_error {
 public:
  explicit DeviceAuthError(const std::string& message, std::optional<std::string> hint = std::nullopt)
      : std::runtime_error(message), hint(std::move(hint)) {}
  std::optional<std::string> hint;
};

// The device code expired, polling timed out, or it was never approved.
class DeviceFlowExpiredError : public DeviceAuthError {
 public:
  using DeviceAuthError::DeviceAuthError;
};

// The user denied the request.
class DeviceFlowDeniedError : public DeviceAuthError {
 public:
  using DeviceAuthError::DeviceAuthError;
};

// The exchange with the service failed; the message is the HTTP client's.
class DeviceFlowNetworkError : public DeviceAuthError {
 public:
  using DeviceAuthError::DeviceAuthError;
};

struct DeviceFlow {
  std::string device_code;  // sent when polling; never shown
  std::string user_code;    // shown to the user
  long long interval = 5;   // seconds between polls, as the service gave it
  long long expires_in = 900;
  std::string verification_uri;           // <base>/auth/device
  std::string verification_uri_complete;  // ...?code=<user code, percent-encoded>
};

struct DeviceToken {
  std::string api_key;
  std::string user_email;  // empty when the service sent none
};

// Floor of the pause between two polls, and what slow_down adds (RFC 8628,
// sections 3.2 and 3.5).
inline constexpr long long MIN_POLL_INTERVAL = 1;
inline constexpr long long SLOW_DOWN_STEP = 5;

// Every trailing "/" removed.
std::string strip_base(std::string_view api_url);

// Percent-encodes all but ASCII letters, digits and "_.-~/".
std::string quote_path(std::string_view text);

// POST <base>/api/auth/device/init {"client_name": ...}. Interval and expiry
// default to 5 and 900 and are cut to whole seconds.
DeviceFlow start_device_flow(std::string_view api_url, std::string_view client_name);

// Hands an https:// URL, as one argument and without a shell, to the program
// named by BROWSER (the first of a ":"-separated list) or to xdg-open, started
// in the background. True when the program was started; false for any other
// URL or when it cannot be started.
bool open_verification_browser(std::string_view uri);

// The clock and the pause of the polling loop (tests replace both; the sign-in
// command passes an interruptible pause).
struct PollTiming {
  std::function<double()> monotonic;  // default: the monotonic clock
  std::function<void(double)> sleep;  // default: a plain sleep
};

// Polls POST <base>/api/auth/device/token {"device_code": ...} until a key
// comes or the deadline (now + expires_in) passes. The first request goes out
// at once. authorization_pending waits `interval` seconds (at least
// MIN_POLL_INTERVAL); slow_down adds SLOW_DOWN_STEP to the interval and keeps
// polling; no pause runs past the deadline.
DeviceToken poll_for_token(std::string_view api_url, const std::string& device_code, long long interval,
                           long long expires_in, const std::function<void()>& on_pending = {},
                           const PollTiming& timing = {});

// Sets api_key and credential_scope "user" in the global configuration (under
// its lock, every other key kept) and returns the file's path.
std::filesystem::path save_api_key(std::string_view api_key);

}  // namespace murvel::device_signin
