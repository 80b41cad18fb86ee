// The local context cache: the writer that turns what the context refresh
// downloaded into the cache files under .murvel/.platform/ that the other
// commands read, the record of on-demand hydration attempts, and the
// freshness of the synced context as the commit gate reports it.
//
// Layout (file names fixed, from foundations/paths; readers open them by name):
//   murvelstate.yaml      the declarative state (block YAML, key order kept)
//   murvelmap.yaml        project context "map"        (block YAML)
//   murvelrules.yaml      project context "rules"      (block YAML)
//   murveldiagram.yaml    project context "diagram"    (block YAML)
//   architecture.txt      project context "architecture" (text)
//   system-context.md     system context "content" (or the system context
//                         itself when it is text)
//   system-mappings.yaml  system context "mappings" (text as is, else YAML)
//                         Each of the two is removed when the system context
//                         that arrived has no such part.
//   specs/<domain>/spec.md   one directory per spec domain
//   .murvel/docs/<name>.md   one file per canonical doc
// Every file is replaced atomically. A value that is none leaves its files as
// they are (an unchanged ETag-governed download, or a download that failed).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "murvel/core/value.hpp"

// Design name: _cache (this is murvel::context_cache).
namespace murvel::context_cache {

namespace stdfs = std::filesystem;

struct CacheValues {
  Value system_context;     // what arrived; none (null): no system context
  Value declarative_state;  // none: murvelstate.yaml stays
  Value specs;              // mapping domain -> content, or none
  Value canonical_docs;     // mapping name -> content, or none
  Value etags;              // mapping stored under config cache.etags, or none
};

// Writes the cache files from the project context and `values`, then stores
// the ETags (and the sync time as cache.last_synced) in the repository
// configuration. Spec domains and doc names that could leave their directory
// are skipped with a WARNING. File-system errors propagate.
void write_cache_files(const stdfs::path& repo_root, const Value& project_context, const CacheValues& values);

// On-demand hydration bookkeeping: a command that finds a cache file missing
// may fetch it once; the attempt is recorded so that it is not repeated on
// every call until the next sync clears the record.
void record_hydrate_attempt(const stdfs::path& repo_root, std::string_view cache_name);
bool hydrate_attempted(const stdfs::path& repo_root, std::string_view cache_name);
void clear_all_hydrate_attempts(const stdfs::path& repo_root);

// ---------------------------------------------------------------------------
// The spec cache as the spec views read it

struct CachedSpec {
  std::optional<std::string> content;     // none: the domain is not cached
  std::optional<std::string> updated_at;  // when the cached copy was written (UTC)
};

// Every cached domain spec, then every cached canonical document, each as
// {"domain", "updated_at"} (the time the cached copy was written, UTC); in
// name order. Empty when nothing is cached. Never throws.
List list_cached_specs(const stdfs::path& repo_root);
// The cached text of one domain spec (or canonical document). A domain that
// is not a change slug is never cached and reads as not cached. Never throws.
CachedSpec read_cached_spec(const stdfs::path& repo_root, std::string_view domain);
// Fills the spec cache from the cloud (the specs batch, written as a sync
// writes it, its ETag kept for the next sync). Without `domain` it is tried
// once until the next sync clears the record; with one, once per domain.
// False when there is no key or linked project, the fetch fails, or (with
// `domain`) the batch does not hold it. Over a cache that holds another
// project (cache_view::Door::ours), the batch replaces the cached specs and
// canonical documents. Never throws.
bool hydrate_specs_cache(const stdfs::path& repo_root, const std::optional<std::string>& domain = std::nullopt);

// ---------------------------------------------------------------------------
// Which project the cache holds

// The project whose context the cache holds, as text (the configuration's
// cache.project_id, recorded by each successful refresh); nothing when no
// refresh has recorded one.
std::optional<std::string> cache_holder(const Dict& config);
// Whether the cache holds the context of `project_id` (compared as text).
bool cache_holds(const Dict& config, const Value& project_id);
// The one rule of whose cache it is: a refresh recorded the project it holds
// and `project_id` (none included) names another. A record that cannot be
// read counts as no other project's; never throws.
bool holds_another(const Dict& config, const Value& project_id);
// Records a completed refresh of `project_id`'s context: cache.project_id and
// cache.last_synced (now), and clears the under-way mark and the note of a
// failed refresh. cache.not_refreshed
// names the resources that kept their older content this time, and goes when
// every resource arrived. A configuration that cannot be read is left alone.
// Like every write of the configuration here, one read-change-write within
// the configuration's turn (repository::ConfigTurn).
void record_refresh(const stdfs::path& repo_root, const Value& project_id,
                    const std::vector<std::string>& not_refreshed = {});
// Notes that a refresh of the linked project's context took its turn and did
// not complete (cache.refresh_failed, the time): whatever the cache holds is
// then not called fresh until a refresh completes (record_refresh clears
// it). Best-effort: it waits at most REFRESH_FAILED_TURN_SECONDS for the
// configuration's turn (shortened as any wait is), and a note that cannot be
// written is logged at DEBUG. Never throws.
inline constexpr double REFRESH_FAILED_TURN_SECONDS = 2.0;
void record_refresh_failed(const stdfs::path& repo_root);
// Marks the cache as being changed by a refresh (cache.refresh_under_way), so
// that a refresh cut off halfway leaves a cache nobody calls fresh and whose
// stored ETags the next refresh does not send. Cleared by record_refresh.
// False when the configuration cannot be read (nothing written).
bool mark_refresh_under_way(const stdfs::path& repo_root);
// Whether a refresh started changing the cache and has not completed.
bool refresh_under_way(const Dict& config);
// Drops the cached context of a project that is no longer the one asked for:
// the cache files of every resource the refresh writes (its table,
// context_refresh::RESOURCES: specs, canonical docs, custom docs, guidance,
// skills, in the agents' skill folders too, memories...), the record of the
// specs fetched on demand, and the project's ETags, holder and sync time
// in the configuration (cache.stale_after_hours stays). With `project_id`
// (the project now linked), the managed block of each instruction file that
// holds one gets the connected guidance of that project in place of the old
// project's (best-effort). The attestation log, ledgers and everything the
// user wrote stay. File-system errors of the cache propagate.
void forget_project_cache(const stdfs::path& repo_root, const Value& project_id = Value());

// ---------------------------------------------------------------------------
// Freshness

// Hours after which a synced context counts as stale when the configuration's
// cache.stale_after_hours does not say otherwise.
inline constexpr double DEFAULT_STALE_AFTER_HOURS = 24;

// The freshness of the synced project context, the one rule every place
// that reports it follows: only a linked project (a non-empty project_id) has
// a context to sync; its age is the time since the last successful refresh
// (cache.last_synced), and it is stale when that is older than
// cache.stale_after_hours (a number; DEFAULT_STALE_AFTER_HOURS otherwise).
// A context never synced, or synced for another project, or left by a refresh
// that was cut off halfway, is stale without an age; one whose refresh failed
// after the last that completed (cache.refresh_failed) is stale, its age
// still that of the last that completed. An optional resource a
// completed refresh kept as it was (cache.not_refreshed) does not make it
// stale: the state and the rules, by which freshness goes, arrived. A last_synced that cannot be read as a time with an
// offset is not called stale. Never throws.
struct ContextFreshness {
  bool stale = false;
  std::optional<double> age_seconds;  // set when the age is known
  bool past_limit = false;            // the age is past cache.stale_after_hours
};
ContextFreshness context_freshness(const Value& config);
bool is_cache_stale(const Value& config);
// An age as the people reading it count it: whole days from one day on, else
// whole hours from one hour on, else whole minutes ("3 hour(s)").
std::string age_phrase(double seconds);
// The stale-context notice, or nothing for a fresh context: "Project context
// is 3 hour(s) old", or "Project context is stale" when the age is not known
// or is not what makes it stale.
std::optional<std::string> stale_context_notice(const Value& config);

// Seconds since the epoch of an ISO 8601 date and time that carries an offset
// ("Z" or "+HH:MM"; "2026-02-11T12:00:00Z", "2026-02-11 12:00:00.5+01:00"),
// or of a zone-aware datetime value. Nothing for anything else, a time
// without an offset included.
std::optional<double> aware_epoch_seconds(const Value& when);
std::optional<double> aware_epoch_seconds(std::string_view iso_text);

// ---------------------------------------------------------------------------
// Reads and on-demand hydration for the view commands

// The diagram cache (murveldiagram.yaml) when it loads as a mapping; none
// otherwise (missing, unreadable, not YAML, not a mapping).
Value read_diagram(const stdfs::path& repo_root);
// The content of .murvel/docs/<name>.md and its modification time (UTC ISO
// 8601); (none, none) when it is missing or `name` is not a slug.
std::pair<std::optional<std::string>, std::optional<std::string>> read_cached_canonical_doc(
    const stdfs::path& repo_root, std::string_view name);
// Writes the canonical docs of the specs batch into the cache, at most once
// until the next sync; true when the doc `name` is then cached. Names from
// the service that are not slugs are skipped.
bool hydrate_canonical_docs_cache(const stdfs::path& repo_root, std::string_view name);

// ---------------------------------------------------------------------------
// The architecture state for tooling

// One category of the cached state: (its content, or none when the category
// is missing or null; whether a state mapping is cached at all).
std::pair<Value, bool> read_state_category(const stdfs::path& repo_root, std::string_view category);

// Fetches "murvelstate" (the declarative state) or "murveldiagram" (the
// project context's diagram) of the linked project into the cache once
// (recorded with record_hydrate_attempt until the next sync); true when the
// file was written. Never throws.
bool hydrate_declarative_cache(const stdfs::path& repo_root, std::string_view cache_name);

}  // namespace murvel::context_cache
