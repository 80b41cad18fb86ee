// The context-cache refresh up to its write stage: the turn, the stages, the
// pooled downloads, and the validation and pruning of specs and canonical
// docs (the table of resources: context_resources; the write stage:
// context_refresh_writes.cpp).
#include "murvel/services/context_refresh.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "murvel/core/deadline.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/log.hpp"
#include "murvel/foundations/file_lock.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/protocol/http_client.hpp"
#include "murvel/services/attestation_filing.hpp"
#include "murvel/services/context_cache.hpp"
#include "murvel/services/sync_diagnostics.hpp"

namespace murvel::context_refresh {

namespace {

const log::Logger& logger() {
  static const log::Logger instance(LOGGER_NAME);
  return instance;
}

using rows::SPECS_TAG;

// The table as the refresh walks it: by index, an outcome's slot being its
// row's.
constexpr std::span<const Resource> TABLE = RESOURCES;
constexpr std::size_t ROWS = TABLE.size();

constexpr std::size_t index_of(std::string_view name) {
  for (std::size_t i = 0; i < ROWS; ++i)
    if (TABLE[i].name == name) return i;
  throw std::out_of_range("no such resource");
}
// The rows a step of its own takes.
constexpr std::size_t STATE = index_of("declarative state");
constexpr std::size_t SPECS = index_of("specs");

}  // namespace

Value detail::answer_or_empty(const Resource& resource, const Ask& ask) {
  try {
    return resource.request(ask);
  } catch (const http_client::HttpError& e) {
    if (e.status != 404 || !resource.empty_answer) throw;
    logger().debug(std::string(resource.label) + ": none for this project (404)");
    return resource.empty_answer();
  }
}

std::optional<std::vector<std::string>> configured_agents(const stdfs::path& repo_root) {
  Dict config = repository::load_local_config(repo_root);
  const Value* agents = config.get("agents");
  if (!agents || !agents->truthy()) return std::nullopt;
  std::vector<std::string> out;
  if (agents->is_list()) {
    for (const Value& a : agents->as_list())
      if (a.is_str()) out.push_back(a.as_str());
  } else if (agents->is_str()) {
    out.push_back(agents->as_str());
  }
  return out;
}

namespace {

// Runs `fn`; on an ordinary error logs "<label> fetch failed (non-fatal): ..."
// at DEBUG, sets *failed and gives none.
Value none_when_failed(std::string_view label, const std::function<Value()>& fn, bool* failed) {
  try {
    return fn();
  } catch (const std::exception& e) {
    logger().debug(std::string(label) + " fetch failed (non-fatal): " + e.what());
    if (failed) *failed = true;
    return Value();
  }
}

// One pooled download: its value, or the error it raised; `failed` when an
// optional download gave none for a failure.
struct Outcome {
  Value value;
  std::exception_ptr error;
  bool failed = false;
  Value take() {
    if (error) std::rethrow_exception(error);
    return std::move(value);
  }
};
using Outcomes = std::array<Outcome, ROWS>;

// Joins every started worker when the pool goes out of scope, also when
// starting a later one failed.
struct Pool {
  std::vector<std::thread> workers;
  void submit(Outcome& slot, std::function<Value()> fn) {
    workers.emplace_back([&slot, fn = std::move(fn)] {
      try {
        slot.value = fn();
      } catch (...) {
        slot.error = std::current_exception();
      }
    });
  }
  void join() {
    for (auto& w : workers)
      if (w.joinable()) w.join();
  }
  ~Pool() { join(); }
};

bool is_safe_name(const Value* v) { return v && v->is_str() && repository::is_change_spec_slug(v->as_str()); }

std::string repr_of(const Value* v) { return v ? v->repr() : std::string("None"); }

// The rows of a specs-batch list as a mapping name -> content, warning about
// malformed rows and unsafe names.
Dict collect_rows(const List& rows, const char* name_key, const char* malformed_msg, const char* unsafe_msg) {
  Dict out;
  for (const Value& row : rows) {
    if (!row.is_dict()) {
      logger().warning(malformed_msg);
      continue;
    }
    const Value* name = row.get(name_key);
    if (!is_safe_name(name)) {
      logger().warning(std::string(unsafe_msg) + repr_of(name));
      continue;
    }
    const Value* content = row.get("content");
    if (content && content->is_str() && !content->as_str().empty()) out.set(name->as_str(), *content);
  }
  return out;
}

std::set<std::string> keys_of(const Dict& d) {
  std::set<std::string> out;
  for (const auto& [k, v] : d) out.insert(k.as_str());
  return out;
}

// Removes the cached spec directories of domains the cloud no longer serves.
void prune_spec_dirs(const stdfs::path& repo_root, const std::set<std::string>& server_domains) {
  const stdfs::path dir = paths::specs_dir(repo_root);
  std::error_code looping;  // a link that loops is no folder, as a broken one is not
  if (!stdfs::is_directory(dir, looping)) return;
  for (const auto& entry : stdfs::directory_iterator(dir)) {
    if (!entry.is_directory(looping) || entry.is_symlink()) continue;
    if (server_domains.count(entry.path().filename().string())) continue;
    std::error_code ec;
    fs::remove_all(entry.path(), ec);
  }
}

// Removes the cached canonical docs (<name>.md) the cloud no longer serves.
void prune_canonical_docs_dir(const stdfs::path& repo_root, const std::set<std::string>& server_names) {
  const stdfs::path dir = paths::canonical_docs_dir(repo_root);
  std::error_code looping;  // a link that loops is no file, as a broken one is not
  if (!stdfs::is_directory(dir, looping)) return;
  for (const auto& entry : stdfs::directory_iterator(dir)) {
    const stdfs::path& p = entry.path();
    if (!entry.is_regular_file(looping) || p.extension() != ".md") continue;
    if (server_names.count(p.stem().string())) continue;
    std::error_code ec;
    fs::remove(p, ec);
  }
}

// The refresh replaces and prunes these folders wholesale: never through a
// link that leads out of the repository.
void refuse_folders_leading_out(const stdfs::path& repo_root) {
  for (const stdfs::path& folder :
       {paths::platform_dir(repo_root), paths::guidance_dir(repo_root), paths::canonical_docs_dir(repo_root)}) {
    try {
      fs::require_inside(repo_root, folder, /*refuse_final_link=*/false);
    } catch (const fs::LinkRefusedError& refused) {
      logger().warning(refused.what());
      throw;
    }
  }
}

// The time budget was spent before the next request: none is made.
class TimeSpent : public std::exception {
 public:
  const char* what() const noexcept override { return "the time allowed is spent"; }
};

RefreshResult not_ok(std::string_view stage) {
  RefreshResult r;
  r.ok = false;
  r.stage = std::string(stage);
  return r;
}

// One refresh: what it was asked for and the stage it has reached.
class Refresh {
 public:
  Refresh(std::string_view api_key, std::string_view api_url, const stdfs::path& repo_root, const Value& project_id,
          const RefreshOptions& options)
      : key_(api_key), url_(api_url), repo_root_(repo_root), project_id_(project_id), options_(options) {}
  RefreshResult run();

 private:
  std::optional<RefreshResult> take_turn(std::optional<file_lock::Locked>& turn);
  RefreshResult time_spent() const;
  bool configured_now() const;
  bool read_stored_etags();
  void begin_changes();
  std::optional<GatheredContext> gather();
  Value fetch_first(GatheredContext& g);
  void download_pooled(const Value& systems, Outcomes& outcomes) const;
  void take_outcomes(Outcomes& outcomes, GatheredContext& g, Value& specs_answer);
  void take_specs(const Value& specs_answer, bool specs_failed, GatheredContext& g) const;
  RefreshResult failed(const std::exception& e) const;

  const std::string key_, url_;
  const stdfs::path& repo_root_;
  const Value& project_id_;
  const RefreshOptions& options_;
  std::string stage_ = "init";
  Dict stored_etags_;
  bool marked_ = false;
};

RefreshResult Refresh::run() {
  std::vector<std::string> not_refreshed;
  try {
    refuse_folders_leading_out(repo_root_);
    // Refreshes of one repository take turns: two at once would leave the
    // files of one moment beside the files and tags of another. A refresh
    // that does not get its turn changes nothing.
    stage_ = "wait_for_turn";
    std::optional<file_lock::Locked> turn;
    if (std::optional<RefreshResult> not_now = take_turn(turn)) return *not_now;
    // A link to another project waits for the refresh under way (it takes
    // this turn too): one for a project the configuration no longer names
    // began after that link, and writes nothing of the old project.
    stage_ = "init";
    if (!configured_now()) return not_ok("project_changed");
    if (read_stored_etags()) {
      stage_ = "wait_for_configuration";
      repository::ConfigTurn config_turn(repo_root_);
      stage_ = "init";
      if (!configured_now()) return not_ok("project_changed");
      begin_changes();
      context_cache::forget_project_cache(repo_root_, project_id_);
    }
    std::optional<GatheredContext> gathered = gather();
    if (!gathered) return not_ok("project_changed");
    stage_ = "write_local_caches";
    not_refreshed = detail::write_local_caches(key_, url_, repo_root_, project_id_, *gathered);
    sync_diagnostics::crash_point("refresh-written");
    context_cache::record_refresh(repo_root_, project_id_, not_refreshed);
  } catch (const TimeSpent&) {
    return time_spent();
  } catch (const std::exception& e) {
    RefreshResult r = failed(e);
    // What the cache holds is older than this attempt to bring it up to
    // date: it is not called fresh until a refresh completes. A refresh
    // refused the configuration's turn cannot note that either.
    if (!r.busy) context_cache::record_refresh_failed(repo_root_);
    return r;
  }
  RefreshResult r;
  r.ok = true;
  r.not_refreshed = std::move(not_refreshed);
  return r;
}

// One that may not wait (a hook's) leaves the cache to the refresh under
// way and changes nothing; one that waits does so within its budget.
std::optional<RefreshResult> Refresh::take_turn(std::optional<file_lock::Locked>& turn) {
  turn.emplace(paths::refresh_lock_target(repo_root_), 0);
  if (!turn->acquired() && turn->problem().empty() && options_.wait_for_turn) {
    if (options_.on_wait) options_.on_wait();
    turn.reset();
    turn.emplace(paths::refresh_lock_target(repo_root_),
                 std::chrono::duration<double>(file_lock::wait_limit(attestation_filing::SYNC_LOCK_TIMEOUT)).count());
  }
  if (turn->acquired()) return std::nullopt;
  RefreshResult r = not_ok(stage_);
  if (!turn->problem().empty()) {
    // Not a refresh still running: a lock file that cannot be used.
    logger().warning("Refresh lock unusable: " + turn->problem());
    r.error = "LockFileError";
    r.busy = turn->problem();
  } else {
    r.left_to_running = !options_.wait_for_turn;
  }
  return r;
}

// The time budget spent before a request was made: none is made, and the
// result names what the time went to, when a wait took it.
RefreshResult Refresh::time_spent() const {
  RefreshResult r = not_ok("time_spent");
  if (std::optional<std::pair<stdfs::path, double>> longest = file_lock::longest_wait()) {
    r.spent_waiting_for = longest->first;
    r.spent_waiting_seconds = longest->second;
  }
  return r;
}

bool Refresh::configured_now() const {
  const Dict config = repository::load_local_config(repo_root_);
  const Value& configured = config.get_or_none("project_id");
  return configured.truthy() && (configured.is_str() || configured.is_int()) &&
         (project_id_.is_str() || project_id_.is_int()) && configured.to_text() == project_id_.to_text();
}

// ETags are the project's: a conditional request is made only with the tags
// a refresh of this very project obtained, and never while an earlier
// refresh's changes stand unfinished (its files may not be the ones its tags
// describe). True when the cache holds another project's context: it is
// dropped before anything is fetched, so that neither a not-modified answer
// nor a failed refresh leaves that context standing in for this project's.
bool Refresh::read_stored_etags() {
  try {
    Dict config = repository::load_local_config(repo_root_);
    const Value* cache = config.get("cache");
    const Value* etags = cache && cache->is_dict() ? cache->get("etags") : nullptr;
    if (!context_cache::cache_holds(config, project_id_)) return context_cache::cache_holder(config).has_value();
    if (etags && etags->is_dict() && !context_cache::refresh_under_way(config)) stored_etags_ = etags->as_dict();
  } catch (const std::exception&) {
    stored_etags_ = Dict{};
  }
  return false;
}

// Before the first change to the cache: the mark that it is under way,
// cleared only when the refresh completes.
void Refresh::begin_changes() {
  if (marked_) return;
  marked_ = true;
  context_cache::mark_refresh_under_way(repo_root_);
  sync_diagnostics::crash_point("refresh-marked");
}

// The stages up to the writes: every download, then what they brought, the
// specs validated and the stale copies pruned. None when the configuration
// names another project by then (nothing is written).
std::optional<GatheredContext> Refresh::gather() {
  GatheredContext g;
  if (deadline::expired()) throw TimeSpent();
  const Value systems = fetch_first(g);
  if (deadline::expired()) throw TimeSpent();
  Outcomes outcomes;
  download_pooled(systems, outcomes);
  Value specs_answer;
  take_outcomes(outcomes, g, specs_answer);

  // A full answer without its list of specs brought no specs, and its tag
  // (which would answer "not modified" over the specs not written) is not
  // stored, nor the older one, which no longer describes the docs.
  const Value& response = specs_answer.is_list() ? specs_answer.as_list()[0] : specs_answer;
  const Value* spec_rows = response.is_dict() ? response.get("specs") : nullptr;
  if (!response.is_none() && !(spec_rows && spec_rows->is_list())) {
    outcomes[SPECS].failed = true;
    g.new_etags.erase(SPECS_TAG);
  }
  for (std::size_t i = 0; i < ROWS; ++i)
    if (TABLE[i].when == Fetched::pooled && outcomes[i].failed) g.not_arrived.emplace_back(TABLE[i].name);

  // Before anything of this project is written: still the one configured?
  {
    stage_ = "wait_for_configuration";
    repository::ConfigTurn config_turn(repo_root_);
    stage_ = "prune_specs";
    if (!configured_now()) return std::nullopt;
    begin_changes();
  }
  take_specs(specs_answer, outcomes[SPECS].failed, g);
  sync_diagnostics::crash_point("refresh-pruned");
  return g;
}

// The download before the pool: the project context, whose "systems" the
// system-context download asks for (none when falsy).
Value Refresh::fetch_first(GatheredContext& g) {
  const Resource& row = TABLE[0];
  stage_ = row.stage;
  const Value no_systems;
  const Ask ask{project_id_, key_, url_, no_systems, stored_etags_};
  Value context = row.request(ask);
  if (!context.is_dict()) throw http_client::ResponseError("the project context is not a mapping");
  const Value* systems = context.get("systems");
  Value out = systems && systems->truthy() ? *systems : Value();
  g.*row.gathered = std::move(context);
  return out;
}

// Every pooled download at once, one thread each, waited for whole. An
// optional one that fails gives none, and is marked failed.
void Refresh::download_pooled(const Value& systems, Outcomes& outcomes) const {
  const Ask ask{project_id_, key_, url_, systems, stored_etags_};
  Pool pool;
  for (std::size_t i = 0; i < ROWS; ++i) {
    const Resource& row = TABLE[i];
    if (row.when != Fetched::pooled) continue;
    Outcome& slot = outcomes[i];
    if (row.required) {
      pool.submit(slot, [&row, &ask] { return row.request(ask); });
    } else {
      pool.submit(slot, [&row, &ask, &slot] {
        return none_when_failed(
            row.label, [&] { return detail::answer_or_empty(row, ask); }, &slot.failed);
      });
    }
  }
  pool.join();
}

// The outcomes, in the table's order, once every download has finished: a
// required one's error ends the refresh in its stage. The declarative state
// comes as a pair (the state, the new ETags); the specs answer is kept for
// its own step.
void Refresh::take_outcomes(Outcomes& outcomes, GatheredContext& g, Value& specs_answer) {
  for (std::size_t i = 0; i < ROWS; ++i) {
    const Resource& row = TABLE[i];
    if (row.when != Fetched::pooled) continue;
    if (row.required) stage_ = row.stage;
    Value answer = outcomes[i].take();
    if (row.gathered) {
      g.*row.gathered = std::move(answer);
    } else if (i == STATE) {
      if (!answer.is_list() || answer.as_list().size() != 2 || !answer.as_list()[1].is_dict())
        throw detail::UnexpectedShapeError("the declarative state download gave no pair");
      g.declarative_state = answer.as_list()[0];
      g.new_etags = answer.as_list()[1].as_dict();
    } else if (i == SPECS) {
      if (answer.truthy() && answer.is_list() && answer.as_list().size() == 2) specs_answer = std::move(answer);
    }
  }
}

// The specs and canonical docs of a full answer (its lists of rows), with
// their tag, and the cached copies the cloud no longer serves pruned. A
// not-modified answer or a failed download leaves both none: the cached
// copies stay as they are.
void Refresh::take_specs(const Value& specs_answer, bool specs_failed, GatheredContext& g) const {
  const Value response = specs_answer.is_list() ? specs_answer.as_list()[0] : Value();
  const Value specs_etag = specs_answer.is_list() ? specs_answer.as_list()[1] : Value();
  const Value* spec_rows = response.is_dict() ? response.get("specs") : nullptr;
  if (spec_rows && spec_rows->is_list()) {
    Dict specs = collect_rows(spec_rows->as_list(), "domain", "Skipping malformed spec row during sync",
                              "Skipping spec with unsafe domain during sync: ");
    if (specs_etag.truthy()) g.new_etags.set(SPECS_TAG, specs_etag);
    if (!specs.empty()) prune_spec_dirs(repo_root_, keys_of(specs));
    g.specs = Value(std::move(specs));
  }
  const Value* doc_rows = response.is_dict() ? response.get("canonical_docs") : nullptr;
  if (doc_rows && doc_rows->is_list()) {
    Dict docs = collect_rows(doc_rows->as_list(), "name", "Skipping malformed canonical doc row during sync",
                             "Skipping canonical doc with unsafe name during sync: ");
    if (specs_etag.truthy() && !specs_failed) g.new_etags.set(SPECS_TAG, specs_etag);
    if (!docs.empty()) prune_canonical_docs_dir(repo_root_, keys_of(docs));
    g.canonical_docs = Value(std::move(docs));
  }
}

RefreshResult Refresh::failed(const std::exception& e) const {
  RefreshResult r = not_ok(stage_);
  r.error = sync_diagnostics::short_exc(e);
  // Its own words name the lock file and whether a run holds it or what
  // stands there: nothing that came from outside.
  if (dynamic_cast<const repository::ConfigBusyError*>(&e)) r.busy = e.what();
  if (sync_diagnostics::murvel_debug_enabled())
    r.log_path = sync_diagnostics::write_sync_debug_log(repo_root_, stage_, e, {key_});
  return r;
}

}  // namespace

RefreshResult refresh_context_cache_detailed(std::string_view api_key, std::string_view api_url,
                                             const stdfs::path& repo_root, const Value& project_id,
                                             const RefreshOptions& options) {
  if (!project_id.truthy()) return not_ok("missing_project_id");
  return Refresh(api_key, api_url, repo_root, project_id, options).run();
}

bool refresh_context_cache(std::string_view api_key, std::string_view api_url, const stdfs::path& repo_root,
                           const Value& project_id) {
  return refresh_context_cache_detailed(api_key, api_url, repo_root, project_id).ok;
}

}  // namespace murvel::context_refresh
