// The session summary: the few lines an agent's session-start hook shows the
// agent about the local context cache ("murvel session context loaded", how
// many architecture elements, rules and specs are cached, whether the cache
// is fresh, stale or empty, how many attestations wait for upload). Local
// files only, each read at most once: it never touches the network, never
// writes and never prints. Every count is best-effort: a file that is
// missing, unreadable or of an unexpected shape counts 0.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "murvel/core/value.hpp"
#include "murvel/services/attestation_log.hpp"

namespace murvel::session_summary {

namespace stdfs = std::filesystem;

// Age in seconds beyond which a cache file counts as stale in the summary.
inline constexpr std::int64_t STALE_THRESHOLD_SECONDS = 86400;

// "murvel session context loaded" and what the cache in `cache_dir` (the
// platform directory) holds; local files only. The pending count comes from
// the log's tally (attestation_log::log_tally), so the log is read only when its side file no
// longer matches it. The cache line follows the one freshness rule of
// context_cache::context_freshness, read from the configuration beside the
// cache; a fresh cache names the resources the last complete refresh kept
// as they were (its cache.not_refreshed). `refresh` is what became of the
// refresh the caller tried: a line says when it failed, or when it changed
// nothing because its time went to waiting for a lock another murvel run
// held, or was spent before it could ask the cloud (no failure of its own).
enum class Refresh {
  not_tried,  // none was tried, or another refresh under way has the cache
  done,
  failed,
  waited,      // it wrote nothing: another run held a lock it waited for
  time_spent,  // it made no request: the time allowed was spent before it could
};
std::string generate_session_summary(const stdfs::path& cache_dir, const Value& project_id,
                                     const std::optional<std::string>& agent_name,
                                     Refresh refresh = Refresh::not_tried);

}  // namespace murvel::session_summary
