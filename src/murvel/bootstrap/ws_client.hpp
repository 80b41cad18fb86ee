// The bootstrap client: connects to the cloud service over a WebSocket and
// answers the remote analysis agent's file-tool calls with the tool runner,
// until the service reports the analysis finished.
//
// The protocol, in full (the fake cloud of the tests speaks its service side):
//
//   Connection  An RFC 6455 WebSocket over TLS to the service's host, opened
//               with "GET <api path>/api/agent/projects/<id>/bootstrap"
//               (see http_client::project_path), the API key as
//               "Authorization: Bearer <key>". The certificate is checked as
//               for every request. Any answer but 101 is a refusal.
//   Messages    Text frames, each one JSON object with a "type":
//     client -> service
//       {"type": "start", "refresh": <bool>, "root_name": <directory name>,
//        "client": "murvel/<version>"}                   first message
//       {"type": "tool_result", "id": <id of the call>, "output": <text>}
//     service -> client
//       {"type": "tool_call", "id": <text or number>, "name": <tool>,
//        "args": {...}}        answered with one tool_result, in order
//       {"type": "progress", "message": <text>}          shown to the user
//       {"type": "complete", "success": <bool>, "summary": <text>}
//       {"type": "error", "message": <text>}             the run failed
//     Messages of other types are ignored.
//   Ending      After "complete" or "error" the client closes with 1000.
//               The run fails when the service closes or drops the
//               connection first, sends a message larger than the bound
//               (closed with 1009), sends something that is not a JSON
//               object, or stays silent longer than the idle time-out.
//               Either side may ping; the client answers pings and pings
//               the service itself after a quiet spell.
//
// The WebSocket framing is libwslay's, loaded with dlopen on first use like
// libcurl, so commands that never bootstrap load neither.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "murvel/core/value.hpp"

namespace murvel::ws_client {

namespace stdfs = std::filesystem;

// The path of the bootstrap endpoint under the API base URL.
inline constexpr std::string_view BOOTSTRAP_RESOURCE = "bootstrap";

struct Options {
  std::chrono::milliseconds connect_timeout{15000};
  // Longest wait for the service to answer the upgrade request.
  std::chrono::milliseconds handshake_timeout{15000};
  // Longest silence from the service once connected.
  std::chrono::milliseconds idle_timeout{300000};
  // The client pings after this much quiet on its side.
  std::chrono::milliseconds ping_interval{30000};
  // Largest message (and so frame) accepted from the service.
  std::size_t max_message_bytes = 64u * 1024u * 1024u;
  // The context of the project this one was cloned from, when the service
  // gave one: sent in the start message so the analysis reconciles the
  // cloned state with this repository. None: not sent.
  Value clone_context;
};

// Runs one bootstrap session for the repository and prints its progress.
// True when the service reports success and the session wrote the state
// file; false (after an error message) for every failure. Ctrl+C closes the connection
// (1001) and throws cli::Interrupted so the caller can restore its files.
bool run_bootstrap(const Value& project_id, std::string_view api_key, std::string_view api_url,
                   const stdfs::path& repo_root, bool refresh, const Options& options = {});

}  // namespace murvel::ws_client
