#include "murvel/protocol/http_client.hpp"

namespace murvel::http_client {

// Stands in until the HTTPS transport is built: every upload fails cleanly,
// so unsent attestations stay in the log and go out with a later sync.
Dict upload_attestations(std::string_view api_key, std::string_view api_url, const Value& project_id,
                         const List& entries, const std::optional<Headers>& extra_headers) {
  throw HttpError("The cloud client is not available in this build");
}

}  // namespace murvel::http_client
