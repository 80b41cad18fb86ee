// The client of the product's cloud API (HTTPS only).
//
// Every operation reports a failure (network, refusal, a reply that cannot be
// used) by throwing HttpError, a runtime error whose message describes it.
// Messages never carry the API key, an Authorization header or any other
// credential: callers store them in results and debug logs.
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "murvel/core/value.hpp"

namespace murvel::http_client {

class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Headers = std::map<std::string, std::string>;

// Sends attestation entries for the project in one request, authenticated by
// the key, with `extra_headers` added. Returns the reply mapping; callers read
// its `inserted` (the number of attestations the service stored).
Dict upload_attestations(std::string_view api_key, std::string_view api_url, const Value& project_id,
                         const List& entries, const std::optional<Headers>& extra_headers = std::nullopt);

}  // namespace murvel::http_client
