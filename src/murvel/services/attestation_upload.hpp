// The upload of the attestation log's unsent lines to the cloud service.
//
// Every unsent log line whose commit is a full commit hash goes, with its
// archived attestation and ledger segment, in one request whose body is
// written to a nameless scratch file an entry at a time (memory grows with
// neither the log nor the segments); the commits the service took are then
// marked `synced` in the log, rewritten atomically under the log's lock so
// that no line appended meanwhile is lost. A batch the service refuses for
// what it holds goes one entry at a time, within the bounds below; what it
// refuses stays unsent and is named with its reason. Collecting, sending and
// marking run under the sync lock, so two syncs never send the same lines.
// Inside a time budget (the syncs that hooks run) the upload leaves half of
// what was left to the context refresh that follows it. Nothing here prints:
// the result says what happened.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "murvel/core/deadline.hpp"
#include "murvel/core/value.hpp"
#include "murvel/protocol/http_client.hpp"

namespace murvel::attestation_upload {

namespace stdfs = std::filesystem;

inline constexpr const char* LOGGER_NAME = "murvel.services.attestation_upload";

// After the cloud service refused a batch of attestations for what it holds,
// they go one request each: the commit just made first, then on down the log
// from where the last sync stopped (kept in log.alone beside the log), from
// the newest again once the oldest was tried; at most MAX_SINGLE_UPLOADS per
// sync, and none more once REFUSED_ALIKE_STOP in a row were refused alike (a
// service that refuses everything). So every unsent entry goes alone within a
// bounded number of syncs, however the newer ones fare. While a budget applies, these requests and the log's
// rewrite use at most half of what the budget left when the upload began:
// the other half is the context refresh's, which runs next.
inline constexpr int MAX_SINGLE_UPLOADS = 8;
inline constexpr int REFUSED_ALIKE_STOP = 3;

// Result of uploading attestations.
struct UploadResult {
  bool ok = true;
  std::int64_t uploaded = 0;
  std::int64_t skipped_invalid = 0;
  bool already_synced = false;
  // The request went out but its answer did not come in time: it may have
  // arrived, and the next sync sends it again.
  bool unanswered = false;
  // No request went out: the sync lock could not be had in time, or the time
  // allowed was spent before the request (`error` says which, beginning with
  // attestation_filing::SYNC_LOCK_BUSY for the lock). Nothing failed; all of
  // it is left for the next sync.
  bool not_started = false;
  std::optional<std::string> error;
  // Entries the cloud service refused, with its reasons: their lines stay
  // unsent (`ok` is false). When it refused entries without naming them,
  // nothing is marked sent and `error` says so.
  struct Rejection {
    std::string commit;
    std::string reason;
  };
  std::vector<Rejection> rejected;
  // Log lines of fs::RECORD_LINE_MAX bytes or more: damaged, never sent.
  std::int64_t skipped_long = 0;
  // What the cloud service took could not be marked sent within the time
  // allowed (rewriting the log would have overrun the sync's budget): the
  // log is left as it was, and its lines go again with the next upload, as
  // after any rewrite that fails.
  bool marks_deferred = false;
};

// Sends every unsent log line whose commit is a full commit hash, with its
// archived attestation and ledger segment, in one request (`repo_root`: the
// checkout that keeps the records, repository::records_root); then marks the sent
// commits `synced` in the log (rewritten atomically, under the log's lock).
// A batch the cloud service refuses for what it holds goes one entry at a
// time, within the bounds above; what it refuses stays unsent.
UploadResult upload_attestations(std::string_view api_key, std::string_view api_url, const stdfs::path& repo_root,
                                 const stdfs::path& attestations_dir, const Value& project_id);

// Tests only: replaces the cloud client's attestation upload until called
// again with an empty function.
using UploadTransport =
    std::function<Dict(std::string_view api_key, std::string_view api_url, const Value& project_id, const List& entries,
                       const std::optional<http_client::Headers>& extra_headers)>;
void set_upload_transport_for_testing(UploadTransport transport);

namespace detail {
// Reached by the tests and the module's own files; not part of its surface.
// The time the upload may spend on what can wait for the next sync (sending
// entries one at a time after a refusal, rewriting the log to mark them
// sent): while a budget applies, what is left of it but the half it left
// when the upload began, which is the context refresh's, next.
class UploadTime {
 public:
  UploadTime() {
    if (std::optional<std::chrono::milliseconds> left = deadline::remaining()) keep_ = *left / 2;
  }
  // None when no budget applies; never negative.
  std::optional<std::chrono::milliseconds> left() const {
    std::optional<std::chrono::milliseconds> now = deadline::remaining();
    if (!now || !keep_) return std::nullopt;
    return std::max(std::chrono::milliseconds(0), *now - *keep_);
  }

 private:
  std::optional<std::chrono::milliseconds> keep_;
};

// Marks every line of a commit in `sent` as synced, rewriting the log
// atomically under its lock, within `time`: false when the rewrite was given
// up (it could not end in time), and the lines go again with the next upload.
bool mark_synced(const stdfs::path& log_path, const std::set<std::string>& sent, const UploadTime& time);
}  // namespace detail

}  // namespace murvel::attestation_upload
