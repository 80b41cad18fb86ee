// The local context cache's freshness, as the commit gate reports it.
#pragma once

#include <optional>
#include <string_view>

#include "murvel/core/value.hpp"

namespace murvel::_cache {

// Hours after which a synced context counts as stale when the configuration's
// cache.stale_after_hours does not say otherwise.
inline constexpr double DEFAULT_STALE_AFTER_HOURS = 24;

// Whether the synced project context of a repository configuration is stale:
// only a linked project (a non-empty project_id) has a context to sync; it is
// stale when cache.last_synced is missing or older than
// cache.stale_after_hours. A last_synced that cannot be read as a time with
// an offset is not called stale. Never throws.
bool _is_cache_stale(const Value& config);

// Seconds since the epoch of an ISO 8601 date and time that carries an offset
// ("Z" or "+HH:MM"; "2026-02-11T12:00:00Z", "2026-02-11 12:00:00.5+01:00"),
// or of a zone-aware datetime value. Nothing for anything else, a time
// without an offset included.
std::optional<double> _aware_epoch_seconds(const Value& when);
std::optional<double> _aware_epoch_seconds(std::string_view iso_text);

}  // namespace murvel::_cache
