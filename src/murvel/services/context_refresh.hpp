// The context-cache refresh: brings the repository's cache of the linked
// project's context (.murvel/.platform/ and the folders beside it) in step
// with the cloud service.
//
// A refresh runs in named stages; the stage current when an error escapes is
// what its result reports, with the error's class name only, never its
// message (messages can carry paths, URLs or response bodies). It downloads
// the project context, then the pooled downloads at once, each on a thread of
// its own, and waits for all of them before it takes any outcome; it
// validates the specs and canonical docs and prunes the cached copies the
// cloud no longer serves; only then does it write (the write stage,
// "write_local_caches", in context_refresh_writes.cpp). A required resource
// that does not arrive ends the refresh; an optional one keeps what the
// cache holds and is named in RefreshResult::not_refreshed. ETags spare the
// transfer of an unchanged state and unchanged specs.
//
// Refreshes of one repository take turns on refresh.lock. From the first
// change to the cache until the refresh completes, the configuration's
// cache.refresh_under_way stands (context_cache), and the stored ETags are
// not sent meanwhile. A refresh that took its turn and then failed notes so
// (cache.refresh_failed): the context is not called fresh until one
// completes. One that finds its time budget spent before a request makes
// none, and says so (stage "time_spent") instead of failing at it. A cache
// that holds another project's context is dropped before anything is
// fetched, and a refresh for a project the configuration no longer names
// writes nothing. A wait for a lock is a stage of its own ("wait_for_turn",
// "wait_for_configuration"). The refresh never prints; it logs.
//
// The resources are one table, RESOURCES (context_resources, which says what
// adding one takes): per resource its name, its download, whether it is
// required, what the cloud's 404 of an optional one stands for, its ETag's
// key, where its answer goes and the files that forgetting the project
// removes (context_cache reads them).
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "murvel/core/value.hpp"
#include "murvel/services/context_resources.hpp"

namespace murvel::context_refresh {

namespace stdfs = std::filesystem;

inline constexpr const char* LOGGER_NAME = "murvel.services.context_refresh";

// Detailed result of a context cache refresh attempt.
struct RefreshResult {
  bool ok = false;
  std::optional<std::string> stage;
  // The failing error's class name only, never its message; none for
  // failures that are no error (such as "missing_project_id").
  std::optional<std::string> error;
  // Set exactly when a debug report was written.
  std::optional<stdfs::path> log_path;
  // Of a refresh that went through: the resources that did not arrive or
  // could not be written, by their rows' names (the optional rows of
  // RESOURCES: "specs", "agent context", ...); their cached content is what
  // it was. A resource the cloud answers 404 for is none for this project: it
  // arrived, empty.
  std::vector<std::string> not_refreshed;
  // Of a refresh that did not wait for its turn (stage "wait_for_turn"):
  // another refresh of the repository was under way; this one changed
  // nothing, and what the other one brings is not known here.
  bool left_to_running = false;
  // Of a refresh that could not have a lock (stage "wait_for_turn" or
  // "wait_for_configuration", or a write refused its turn on the
  // configuration): what it waited for and what holds it or stands at its
  // place, in the lock's own words (lock paths only, nothing from outside).
  std::optional<std::string> busy;
  // Of a refresh whose time budget was spent before it made any request
  // (stage "time_spent"): the lock file of the longest wait of the run
  // before it, when one waited (file_lock::Waits), and how long it lasted.
  std::optional<stdfs::path> spent_waiting_for;
  double spent_waiting_seconds = 0;
  explicit operator bool() const { return ok; }
};

// ---------------------------------------------------------------------------
// The refresh

// How a refresh takes its turn: refreshes of one repository take turns on
// refresh.lock. One that finds another under way waits (at most
// SYNC_LOCK_TIMEOUT, shortened by file_lock::wait_limit), having called
// `on_wait` once; without `wait_for_turn` it changes nothing and reports
// `left_to_running`.
struct RefreshOptions {
  bool wait_for_turn = true;
  std::function<void()> on_wait;
};

// Downloads the project context, then the pooled downloads at once
// (REFRESH_WORKERS of them) on their own threads, validates and prunes specs
// and canonical docs, then writes the caches. A refresh for a project the configuration no longer names (a link
// to another project came first) writes nothing: stage "project_changed";
// linking another project waits for a refresh under way (project_link), so
// none writes the old project's context after the link. Never throws for an
// ordinary error: a failure names its stage and the error's class name only.
RefreshResult refresh_context_cache_detailed(std::string_view api_key, std::string_view api_url,
                                             const stdfs::path& repo_root, const Value& project_id,
                                             const RefreshOptions& options = {});
bool refresh_context_cache(std::string_view api_key, std::string_view api_url, const stdfs::path& repo_root,
                           const Value& project_id);

// The configuration's "agents" (a list, or a single name) when truthy, else
// none: the agent selection of the sync's self-heals and of the instruction
// files the refresh writes.
std::optional<std::vector<std::string>> configured_agents(const stdfs::path& repo_root);

namespace detail {
// Reached by the tests and the module's own files; not part of its surface.
// The write stage ("write_local_caches"). Returns the resources left as they
// were: those that did not arrive, and those a guarded step could not write.
std::vector<std::string> write_local_caches(std::string_view api_key, std::string_view api_url,
                                            const stdfs::path& repo_root, const Value& project_id,
                                            const GatheredContext& gathered);

// The resource's answer; its empty answer when the cloud answers 404 for an
// optional one (logged). Other failures throw.
Value answer_or_empty(const Resource& resource, const Ask& ask);

// A value of an unexpected shape in what the cloud sent or the cache holds.
class UnexpectedShapeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
}  // namespace detail

}  // namespace murvel::context_refresh
