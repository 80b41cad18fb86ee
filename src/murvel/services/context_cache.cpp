/*
 * Turns downloaded project context into local cache files and keeps, in the configuration's cache
 * section, whose context they hold, how fresh it is and which ETags belong to it. Files are
 * written first and the ETags stored after them. Around a refresh, an under-way mark is set and
 * later cleared by the record of completion; the freshness code reads both, plus the note of a
 * failure. View commands read the files and may fill a gap by a fetch that an attempt record keeps
 * from repeating. Configuration updates reload it inside a ConfigTurn, change the cache section
 * and save the whole.
 */
#include "murvel/services/context_cache.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "murvel/core/clock.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/foundations/file_lock.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/hooks/agent_briefing.hpp"
#include "murvel/protocol/http_client.hpp"
#include "murvel/services/context_resources.hpp"
#include "murvel/services/impact_index.hpp"

namespace murvel::context_cache {

namespace {

// The function-local static is built on first use, so logging does not depend on the order in
// which the program's globals are initialized.
const log::Logger& logger() {
  static const log::Logger instance("murvel.services.context_cache");
  return instance;
}

// How long a fill of the specs waits for a refresh of the cache to end.
constexpr double HYDRATE_TURN_WAIT_SECONDS = 2.0;

void write_text(const stdfs::path& path, std::string_view text) {
  fs::WriteOptions o;
  // A spec lives in a directory of its own, specs/<domain>/, which does not exist before the first
  // write for that domain.
  o.make_parents = true;
  fs::write_atomic(path, text, o);
}

// Keys keep the order they arrived in rather than being sorted, and non-ASCII text is written as
// it is instead of as escapes.
std::string yaml_block(const Value& v) {
  yaml::DumpOptions o;
  o.sort_keys = false;
  o.allow_unicode = true;
  return yaml::dump(v, o);
}

// Writes a YAML cache file for a present value; none leaves the file.
void write_yaml_if_present(const stdfs::path& path, const Value* v) {
  if (!v || v->is_none()) return;
  write_text(path, yaml_block(*v));
}

// Differs from the YAML writer for strings only: text goes to the file unchanged, where a YAML
// dump could add quotes or indentation. Any other present value is still written as YAML.
void write_text_if_present(const stdfs::path& path, const Value* v) {
  if (!v || v->is_none()) return;
  write_text(path, v->is_str() ? v->as_str() : yaml_block(*v));
}

// Adds or replaces the files of the domains named in the mapping. A domain missing from it keeps
// its old file, so a caller that wants a full replacement has to remove the directory first, as
// hydrate_specs_cache does for another project's cache.
void write_specs(const stdfs::path& repo_root, const Value& specs) {
  if (!specs.is_dict()) return;
  for (const auto& [domain, content] : specs.as_dict()) {
    // The domain becomes a directory name, so the slug check must come before the path is built. A
    // bad key costs only its own entry; the rest of the mapping is still written.
    if (!domain.is_str() || !paths::is_valid_slug(domain.as_str())) {
      logger().warning("Skipping spec with unsafe domain in cache write: " + domain.repr());
      continue;
    }
    if (!content.is_str()) continue;
    write_text(paths::spec_file(repo_root, domain.as_str()), content.as_str());
  }
}

void write_canonical_docs(const stdfs::path& repo_root, const Value& docs) {
  if (!docs.is_dict()) return;
  for (const auto& [name, content] : docs.as_dict()) {
    // The same gate as for specs: the name becomes a file name, and repr() lets the warning show a
    // key that is not even a string.
    if (!name.is_str() || !paths::is_valid_slug(name.as_str())) {
      logger().warning("Skipping canonical doc with unsafe name in cache write: " + name.repr());
      continue;
    }
    if (!content.is_str()) continue;
    write_text(paths::canonical_doc(repo_root, name.as_str()), content.as_str());
  }
}

// Replaces the whole cache.etags mapping, unlike hydrate_specs_cache, which sets the "specs" entry
// alone. If `etags` is not a mapping, the stored tags stay as they are.
void store_etags(const stdfs::path& repo_root, const Value& etags) {
  repository::ConfigTurn turn(repo_root);
  Dict config = repository::load_local_config(repo_root);
  // An empty result has two meanings: no configuration file yet, in which case a new one is made
  // below, or a file that gave nothing usable. The existence test tells them apart.
  if (config.empty() && repository::local_config_exists(repo_root)) {
    // A configuration that cannot be read is left for the user to repair,
    // never replaced by one holding only the cache section.
    logger().debug("Repository configuration unreadable; ETags not stored");
    return;
  }
  Value& cache = config["cache"];
  if (!cache.is_dict()) cache = Dict{};
  if (etags.is_dict()) cache.as_dict().set("etags", etags);
  repository::save_local_config(repo_root, Value(std::move(config)));
}

// The configuration for an update of its cache section; nothing when it
// exists but cannot be read (left for the user to repair, never replaced by
// one holding only the cache section).
std::optional<Dict> config_for_cache_update(const stdfs::path& repo_root) {
  Dict config = repository::load_local_config(repo_root);
  if (config.empty() && repository::local_config_exists(repo_root)) {
    logger().debug("Repository configuration unreadable; cache record not updated");
    return std::nullopt;
  }
  return config;
}

}  // namespace

void write_cache_files(const stdfs::path& repo_root, const Value& project_context, const CacheValues& values) {
  const stdfs::path dir = paths::platform_dir(repo_root);
  fs::create_directories(dir);

  // Without a mapping here the four files of the project context stay untouched, and so does the
  // file of any single part that is absent or none.
  if (project_context.is_dict()) {
    const Dict& ctx = project_context.as_dict();
    write_yaml_if_present(paths::resolve(repo_root, paths::MAP_NAME), ctx.get("map"));
    write_yaml_if_present(paths::resolve(repo_root, paths::RULES_NAME), ctx.get("rules"));
    write_yaml_if_present(paths::resolve(repo_root, paths::DIAGRAM_NAME), ctx.get("diagram"));
    write_text_if_present(paths::resolve(repo_root, paths::ARCHITECTURE_NAME), ctx.get("architecture"));
  }

  // The system files hold what arrived: text is the content itself, with no
  // mappings; a mapping's "content" and "mappings" each replace their file,
  // and one it lacks (or holds as null) is no longer cached, as is all of it
  // for an answer of null. An old file never stands in for a definite answer.
  const Value& sys = values.system_context;
  // Reduces the three shapes of the answer to two pointers. Text "abc" gives content = "abc" and
  // no mappings; a mapping gives whichever parts it has; none gives two null pointers, so the loop
  // below removes both files.
  const Value* content = sys.is_str() ? &sys : sys.is_dict() ? sys.get("content") : nullptr;
  const Value* mappings = sys.is_dict() ? sys.get("mappings") : nullptr;
  for (const auto& [name, part] :
       {std::pair{paths::SYSTEM_CONTEXT_NAME, content}, std::pair{paths::SYSTEM_MAPPINGS_NAME, mappings}}) {
    const stdfs::path file = paths::resolve(repo_root, name);
    if (part && !part->is_none()) write_text(file, part->is_str() ? part->as_str() : yaml_block(*part));
    else fs::remove(file);
  }

  write_yaml_if_present(paths::resolve(repo_root, paths::STATE_NAME), &values.declarative_state);
  write_specs(repo_root, values.specs);
  write_canonical_docs(repo_root, values.canonical_docs);
  // The tags go last. If a file write above throws, the configuration still has the earlier tags,
  // so no new tag vouches for content that never reached the disk.
  store_etags(repo_root, values.etags);
}

// The id may be stored as text or as an integer and is returned as text, so that 42 and "42" name
// the same project. A falsy value such as 0 or "" counts as no record.
std::optional<std::string> cache_holder(const Dict& config) {
  const Value* cache = config.get("cache");
  const Value* holder = cache && cache->is_dict() ? cache->get("project_id") : nullptr;
  if (!holder || !holder->truthy() || !(holder->is_str() || holder->is_int())) return std::nullopt;
  return holder->to_text();
}

bool cache_holds(const Dict& config, const Value& project_id) {
  if (!project_id.truthy() || !(project_id.is_str() || project_id.is_int())) return false;
  std::optional<std::string> holder = cache_holder(config);
  return holder && *holder == project_id.to_text();
}

// Not the plain opposite of cache_holds: with no recorded holder both are false. With holder "7",
// project 7 gives false, while project 8 or none gives true.
bool holds_another(const Dict& config, const Value& project_id) {
  try {
    std::optional<std::string> holder = cache_holder(config);
    return holder && !cache_holds(config, project_id);
  } catch (const std::exception&) {
    return false;
  }
}

// Clears the mark that keeps a half-changed cache from being called fresh, so it belongs after the
// last file of the refresh is written. All keys change in one save, so a reader does not find the
// new sync time beside the old project id.
void record_refresh(const stdfs::path& repo_root, const Value& project_id,
                    const std::vector<std::string>& not_refreshed) {
  repository::ConfigTurn turn(repo_root);
  std::optional<Dict> config = config_for_cache_update(repo_root);
  if (!config) return;
  Value& cache = (*config)["cache"];
  if (!cache.is_dict()) cache = Dict{};
  Dict& c = cache.as_dict();
  c.set("project_id", project_id);
  // The state and the rules arrived (a refresh completes only then): the
  // context is as fresh as this refresh, whatever optional resource kept its
  // older copy this time.
  c.set("last_synced", clock::utc_iso_now());
  // An empty list removes the key instead of storing an empty one, which also drops the names left
  // by an earlier refresh.
  if (not_refreshed.empty()) {
    c.erase("not_refreshed");
  } else {
    List names;
    for (const std::string& name : not_refreshed) names.push_back(Value(name));
    c.set("not_refreshed", Value(std::move(names)));
  }
  c.erase("refresh_under_way");
  c.erase("refresh_failed");
  repository::save_local_config(repo_root, Value(std::move(*config)));
}

void record_refresh_failed(const stdfs::path& repo_root) {
  try {
    // A short turn: the note is not worth holding a sync for a configuration
    // that another run keeps busy.
    repository::ConfigTurn turn(repo_root, REFRESH_FAILED_TURN_SECONDS);
    std::optional<Dict> config = config_for_cache_update(repo_root);
    if (!config) return;
    Value& cache = (*config)["cache"];
    if (!cache.is_dict()) cache = Dict{};
    // Only the note is added: last_synced keeps the time of the last completed refresh, from which
    // context_freshness still works out an age.
    cache.as_dict().set("refresh_failed", clock::utc_iso_now());
    repository::save_local_config(repo_root, Value(std::move(*config)));
  } catch (const std::exception& e) {
    logger().debug(std::string("Failed refresh not noted: ") + e.what());
  }
}

// Has to come before the first cache file is changed; set later, an interruption in between would
// leave mixed files with nothing to show it. Unlike record_refresh_failed it lets exceptions
// through, so the caller learns that the mark was not set.
bool mark_refresh_under_way(const stdfs::path& repo_root) {
  repository::ConfigTurn turn(repo_root);
  std::optional<Dict> config = config_for_cache_update(repo_root);
  if (!config) return false;
  Value& cache = (*config)["cache"];
  if (!cache.is_dict()) cache = Dict{};
  cache.as_dict().set("refresh_under_way", clock::utc_iso_now());
  repository::save_local_config(repo_root, Value(std::move(*config)));
  return true;
}

bool refresh_under_way(const Dict& config) {
  const Value* cache = config.get("cache");
  const Value* mark = cache && cache->is_dict() ? cache->get("refresh_under_way") : nullptr;
  return mark && mark->truthy();
}

// Files go first and the configuration last. If a removal throws, cache.project_id still names the
// old project, so holds_another goes on reporting the leftovers as another project's and the call
// can be repeated.
void forget_project_cache(const stdfs::path& repo_root, const Value& project_id) {
  // What a resource left outside the cache (the old project's skills in the
  // agents' folders, found through the skill cache) goes before its files.
  for (const context_refresh::Resource& resource : context_refresh::RESOURCES)
    if (resource.forget_elsewhere) resource.forget_elsewhere(repo_root);
  for (const context_refresh::Resource& resource : context_refresh::RESOURCES)
    for (const stdfs::path& p : resource.cache_files(repo_root)) fs::remove_all(p);
  // Which specs were fetched on demand: the old project's too.
  fs::remove_all(paths::hydrate_attempts_dir(repo_root));

  // The old project's guidance in the agents' instruction files.
  if (project_id.truthy()) {
    // Each agent has its own try block, so one instruction file that cannot be read or written
    // does not stop the others or the configuration update below.
    for (const std::string& agent : agent_briefing::detect_agents(repo_root)) {
      try {
        std::optional<std::string_view> file = agent_briefing::agent_file(agent);
        std::optional<std::string> text = file ? fs::try_read(repo_root / std::string(*file)) : std::nullopt;
        // Without the start tag the file has no managed block, and it is left alone rather than
        // given one.
        if (!text || text->find(agent_briefing::TAG_START) == std::string::npos) continue;
        agent_briefing::write_agent_briefing(repo_root, agent, project_id.to_text());
      } catch (const std::exception& e) {
        logger().debug("Instruction file of " + agent + " kept: " + e.what());
      }
    }
  }

  repository::ConfigTurn turn(repo_root);
  std::optional<Dict> config = config_for_cache_update(repo_root);
  if (!config) return;
  Value* cache = config->get("cache");
  if (!cache || !cache->is_dict()) return;
  bool changed = false;
  // The |= runs erase for every key even after one has reported a change; a short-circuiting ||
  // would stop at the first. refresh_under_way is not in the list, so a mark already set survives
  // this and still ends only with record_refresh.
  for (const char* key : {"etags", "project_id", "last_synced", "not_refreshed", "refresh_failed"})
    changed |= cache->as_dict().erase(key);
  if (changed) repository::save_local_config(repo_root, Value(std::move(*config)));
}

// The record is a file named after the cache. hydrate_attempted tests only that it exists; the
// time inside is not read here. A name that is not a slug is neither recorded nor reported as
// attempted, so it would not be held back: callers check names first.
void record_hydrate_attempt(const stdfs::path& repo_root, std::string_view cache_name) {
  if (!paths::is_valid_slug(cache_name)) return;
  write_text(paths::hydrate_attempts_dir(repo_root) / std::string(cache_name), clock::utc_iso_now() + "\n");
}

bool hydrate_attempted(const stdfs::path& repo_root, std::string_view cache_name) {
  if (!paths::is_valid_slug(cache_name)) return false;
  std::error_code ec;
  // The error_code overload does not throw: a record that cannot be examined reads as not
  // attempted.
  return stdfs::exists(paths::hydrate_attempts_dir(repo_root) / std::string(cache_name), ec);
}

void clear_all_hydrate_attempts(const stdfs::path& repo_root) {
  std::error_code ec;
  fs::remove_all(paths::hydrate_attempts_dir(repo_root), ec);
  // A failure is raised rather than ignored, because records left behind would go on blocking
  // on-demand fetches after the sync.
  if (ec) throw std::system_error(ec, "cannot clear the hydration record");
}

// ---------------------------------------------------------------------------
// The spec cache as the spec views read it

namespace {

std::optional<std::string> modified_utc(const stdfs::path& file) {
  std::error_code ec;
  auto when = stdfs::last_write_time(file, ec);
  if (ec) return std::nullopt;
  return clock::utc_iso(when);
}

}  // namespace

// Sets collect the names, which gives the name order. A document that shares its name with a spec
// is left out, matching read_cached_spec, which prefers the spec. Spec "billing" with documents
// "api" and "billing" lists billing, then api.
List list_cached_specs(const stdfs::path& repo_root) {
  List out;
  auto add = [&](const std::string& name, const stdfs::path& file) {
    std::optional<std::string> when = modified_utc(file);
    out.push_back(Value(Dict{{"domain", name}, {"updated_at", when ? Value(*when) : Value()}}));
  };
  try {
    std::error_code ec;
    std::set<std::string> domains, docs;
    // With an error_code a missing directory yields an empty range instead of an exception, so a
    // cache without specs can still list its documents.
    for (const auto& entry : stdfs::directory_iterator(paths::specs_dir(repo_root), ec)) {
      std::string name = entry.path().filename().string();
      // A domain directory counts only if it holds a regular spec.md; a symbolic link in its place
      // is not followed.
      if (paths::is_valid_slug(name) && fs::is_regular_file_nofollow(paths::spec_file(repo_root, name)))
        domains.insert(name);
    }
    for (const auto& entry : stdfs::directory_iterator(paths::canonical_docs_dir(repo_root), ec)) {
      const stdfs::path& p = entry.path();
      std::string stem = p.stem().string();
      if (p.extension() == ".md" && paths::is_valid_slug(stem) && fs::is_regular_file_nofollow(p)) docs.insert(stem);
    }
    for (const std::string& d : domains) add(d, paths::spec_file(repo_root, d));
    for (const std::string& d : docs) {
      if (!domains.count(d)) add(d, paths::canonical_doc(repo_root, d));
    }
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

CachedSpec read_cached_spec(const stdfs::path& repo_root, std::string_view domain) {
  CachedSpec out;
  if (!paths::is_valid_slug(domain)) return out;
  try {
    // The order sets the precedence: the domain spec first, the canonical document of the same
    // name second. A spec file that is missing or cannot be read falls through to the document.
    for (const stdfs::path& file : {paths::spec_file(repo_root, domain), paths::canonical_doc(repo_root, domain)}) {
      if (!fs::is_regular_file_nofollow(file)) continue;
      std::optional<std::string> content = fs::try_read(file);
      if (!content) continue;
      out.content = std::move(content);
      out.updated_at = modified_utc(file);
      return out;
    }
  } catch (const std::exception&) {
  }
  return out;
}

bool hydrate_specs_cache(const stdfs::path& repo_root, const std::optional<std::string>& domain) {
  try {
    if (domain && !paths::is_valid_slug(*domain)) return false;
    // Each domain has its own record, and a fill without a domain has another: "billing" uses
    // "spec-billing", the general fill "specs". The slug check above keeps the domain usable as
    // part of a file name.
    const std::string attempt = domain ? "spec-" + *domain : std::string("specs");
    if (hydrate_attempted(repo_root, attempt)) return false;
    Dict config = repository::load_local_config(repo_root);
    const Value& project_id = config.get_or_none("project_id");
    if (!project_id.truthy()) return false;
    repository::ApiContext api = repository::resolve_api_context(repo_root);
    if (!api.api_key || api.api_key->empty()) return false;
    // The fill writes specs and their tag: it takes its turn with the
    // refreshes, so that no tag is stored beside another moment's files. A
    // reader does not wait out a whole refresh: without the turn it answers
    // from what is cached.
    file_lock::Locked turn(paths::refresh_lock_target(repo_root), HYDRATE_TURN_WAIT_SECONDS);
    if (!turn.acquired()) return false;
    // Recorded only with the turn held, so giving up on a busy lock does not use up the attempt.
    // Recorded before the fetch, so a service that fails is not asked again on every call.
    record_hydrate_attempt(repo_root, attempt);
    auto batch = http_client::fetch_all_specs(*api.api_key, api.api_url, project_id);
    if (!batch || !batch->first.is_dict()) return false;
    // Turns a list of rows into a name -> content mapping. Rows without a text name or with empty
    // content are dropped, so they create no file and do not count as found in the result below.
    auto rows_of = [&](const char* list_key, const char* name_key) {
      Dict out;
      const Value* rows = batch->first.get(list_key);
      if (!rows || !rows->is_list()) return out;
      for (const Value& row : rows->as_list()) {
        const Value* name = row.get(name_key);
        const Value* content = row.get("content");
        if (name && name->is_str() && content && content->is_str() && !content->as_str().empty())
          out.set(name->as_str(), *content);
      }
      return out;
    };
    Dict specs = rows_of("specs", "domain"), docs = rows_of("canonical_docs", "name");
    // Over another project's cache the batch replaces its specs and documents
    // instead of joining them.
    if (holds_another(config, project_id)) {
      fs::remove_all(paths::specs_dir(repo_root));
      fs::remove_all(paths::canonical_docs_dir(repo_root));
    }
    write_specs(repo_root, Value(specs));
    write_canonical_docs(repo_root, Value(docs));
    if (batch->second) {
      repository::ConfigTurn config_turn(repo_root);
      // Reloaded under the turn, because another process may have saved the configuration during
      // the fetch and saving the earlier copy would undo its change. When nothing loads, the tag
      // is not stored and the specs stay cached without one.
      Dict cfg = repository::load_local_config(repo_root);
      if (!cfg.empty()) {
        Value& cache = cfg["cache"];
        if (!cache.is_dict()) cache = Dict{};
        Value& etags = cache.as_dict()["etags"];
        if (!etags.is_dict()) etags = Dict{};
        etags.as_dict().set("specs", *batch->second);
        repository::save_local_config(repo_root, Value(std::move(cfg)));
      }
    }
    // The whole batch is cached either way; the answer is about the requested name. A canonical
    // document counts too, since read_cached_spec falls back to it.
    if (domain) return specs.contains(*domain) || docs.contains(*domain);
    return !specs.empty() || !docs.empty();
  } catch (const std::exception& e) {
    logger().debug(std::string("Spec cache fill failed: ") + e.what());
    return false;
  }
}

// ---------------------------------------------------------------------------
// Freshness

namespace {

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The month range is tested before days[m - 1] is read, so the index stays within the table.
// 2024-02-29 passes, 2023-02-29 and 1900-02-29 do not.
bool valid_date(int y, int m, int d) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1 || m < 1 || m > 12 || d < 1) return false;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= days[m - 1] + (m == 2 && leap ? 1 : 0);
}

// The offset is subtracted because local time runs ahead of UTC when it is positive: 1970-01-01
// 01:00 at +60 minutes gives 3600 - 3600 = 0.
double epoch_of(int y, int mo, int d, int h, int mi, int s, double fraction, int offset_minutes) {
  double days = static_cast<double>(days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)));
  return days * 86400.0 + h * 3600.0 + mi * 60.0 + s + fraction - offset_minutes * 60.0;
}

// Reads `count` ASCII digits at `pos`.
bool digits(std::string_view s, std::size_t& pos, std::size_t count, int& out) {
  // The length is checked first, so the loop cannot read past the end. On failure `pos` and `out`
  // keep their values.
  if (pos + count > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += count;
  out = v;
  return true;
}

}  // namespace

// A strict left-to-right parse in which `pos` marks the next unread character and each step tests
// the length before reading. Minutes, seconds and fraction may be missing, the offset may not:
// "2026-02-11T12Z" is accepted, "2026-02-11T12:00:00" is not.
std::optional<double> aware_epoch_seconds(std::string_view iso) {
  // With "Z" rewritten as an offset of zero, the code below has one offset form to handle.
  std::string text = text::replace_all(iso, "Z", "+00:00");
  std::string_view s = text;
  std::size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!digits(s, pos, 4, y) || pos >= s.size() || s[pos++] != '-' || !digits(s, pos, 2, mo) || pos >= s.size() ||
      s[pos++] != '-' || !digits(s, pos, 2, d) || !valid_date(y, mo, d)) {
    return std::nullopt;
  }
  // A date alone has no offset.
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != ' ')) return std::nullopt;
  ++pos;
  if (!digits(s, pos, 2, h) || h > 23) return std::nullopt;
  if (pos < s.size() && s[pos] == ':') {
    ++pos;
    if (!digits(s, pos, 2, mi) || mi > 59) return std::nullopt;
    if (pos < s.size() && s[pos] == ':') {
      ++pos;
      if (!digits(s, pos, 2, sec) || sec > 59) return std::nullopt;
    }
  }
  double fraction = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    std::size_t start = ++pos;
    double scale = 0.1;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Each digit counts a tenth of the one before it, for any number of digits: ".25" adds 2 *
      // 0.1 + 5 * 0.01. A separator with no digit after it is rejected.
      fraction += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return std::nullopt;
  int sign = s[pos++] == '-' ? -1 : 1;
  int oh = 0, om = 0;
  if (!digits(s, pos, 2, oh) || oh > 23) return std::nullopt;
  // The colon and the minutes are both optional, so "+01:00", "+0100" and "+01" all mean 60
  // minutes.
  if (pos < s.size() && s[pos] == ':') ++pos;
  if (pos < s.size() && !digits(s, pos, 2, om)) return std::nullopt;
  // Requiring the end of the text here rejects trailing characters that would otherwise pass
  // unnoticed.
  if (om > 59 || pos != s.size()) return std::nullopt;
  return epoch_of(y, mo, d, h, mi, sec, fraction, sign * (oh * 60 + om));
}

// Text goes to the parser above. A datetime value needs an offset of its own, since without one
// its place in UTC is unknown.
std::optional<double> aware_epoch_seconds(const Value& when) {
  if (when.is_str()) return aware_epoch_seconds(std::string_view(when.as_str()));
  if (when.is_datetime()) {
    const DateTime& t = when.as_datetime();
    if (!t.utc_offset_minutes || !valid_date(t.year, t.month, t.day)) return std::nullopt;
    return epoch_of(t.year, t.month, t.day, t.hour, t.minute, t.second, t.microsecond / 1e6, *t.utc_offset_minutes);
  }
  return std::nullopt;
}

// Works from the strongest evidence down: no linked project means nothing to report; a missing
// sync time, an interrupted refresh or another holder means stale without an age; after that come
// the failure note and the age. An exception on the way resets the result to the default, which is
// not stale.
ContextFreshness context_freshness(const Value& config) {
  ContextFreshness out;
  try {
    if (!config.is_dict()) return out;
    const Value* project = config.get("project_id");
    if (!project || !project->truthy()) return out;
    const Value* cache = config.get("cache");
    const Value* last = cache && cache->is_dict() ? cache->get("last_synced") : nullptr;
    // A sync time recorded for another project says nothing of this one's.
    std::optional<std::string> holder = cache_holder(config.as_dict());
    // A refresh cut off halfway says nothing of how old the cache as a whole
    // is. One that completed brought the state and the rules; an optional
    // resource it kept as it was (cache.not_refreshed) makes it no older.
    const bool incomplete = refresh_under_way(config.as_dict());
    if (!last || !last->truthy() || incomplete || (holder && !cache_holds(config.as_dict(), *project))) {
      out.stale = true;
      return out;
    }
    // One that failed since the last that completed: the cloud may hold more
    // than the cache by then, however recent that one.
    const Value* failed = cache->get("refresh_failed");
    // Set before the time is parsed, so a failed refresh still makes the context stale when
    // last_synced cannot be read.
    out.stale = failed && failed->truthy();
    std::optional<double> synced = aware_epoch_seconds(*last);
    if (!synced) return out;
    double limit = DEFAULT_STALE_AFTER_HOURS;
    if (const Value* hours = cache->get("stale_after_hours"); hours && hours->is_number()) limit = hours->to_double();
    // A sync time ahead of this machine's clock gives age 0 rather than a negative one. The limit
    // is exclusive: with 24 hours, 86400 seconds is still within it and 90000 seconds (25 hours)
    // is past it.
    out.age_seconds = std::max(0.0, clock::now() - *synced);
    out.past_limit = *out.age_seconds / 3600.0 > limit;
    out.stale = out.stale || out.past_limit;
  } catch (const std::exception&) {
    return ContextFreshness{};
  }
  return out;
}

bool is_cache_stale(const Value& config) { return context_freshness(config).stale; }

// Rounds down within the chosen unit: 90000 seconds is "1 day(s)", 7199 is "1 hour(s)" and 59 is
// "0 minute(s)".
std::string age_phrase(double seconds) {
  auto whole = [&](double unit) { return std::to_string(static_cast<long long>(std::floor(seconds / unit))); };
  if (seconds >= 86400.0) return whole(86400.0) + " day(s)";
  if (seconds >= 3600.0) return whole(3600.0) + " hour(s)";
  return whole(60.0) + " minute(s)";
}

std::optional<std::string> stale_context_notice(const Value& config) {
  ContextFreshness f = context_freshness(config);
  if (!f.stale) return std::nullopt;
  // Its age says why only once it is past the limit (else a refresh failed).
  if (!f.age_seconds || !f.past_limit) return std::string("Project context is stale");
  return "Project context is " + age_phrase(*f.age_seconds) + " old";
}

// ---------------------------------------------------------------------------
// Reads and on-demand hydration for the view commands

namespace {

// A missing file and broken YAML both come back as none, so callers treat a damaged cache file
// like an absent one.
Value load_yaml_file(const stdfs::path& path) {
  std::optional<std::string> text = fs::try_read(path);
  if (!text) return Value();
  try {
    return yaml::load(*text);
  } catch (const std::exception&) {
    return Value();
  }
}

struct Link {
  Value project_id;
  std::string key, url;
};

// Both a linked project and a non-empty key are needed for a fetch; without either there is
// nothing to try.
std::optional<Link> linked_project(const stdfs::path& repo_root) {
  Dict cfg = repository::load_local_config(repo_root);
  const Value* pid = cfg.get("project_id");
  if (!pid || !pid->truthy()) return std::nullopt;
  repository::ApiContext api = repository::resolve_api_context(repo_root);
  if (!api.api_key || api.api_key->empty()) return std::nullopt;
  return Link{*pid, *api.api_key, api.api_url};
}

// Runs `fetch` once per sync for `cache_name`; false on any failure.
template <typename F>
bool hydrate_once(const stdfs::path& repo_root, std::string_view cache_name, F fetch) {
  try {
    if (hydrate_attempted(repo_root, cache_name)) return false;
    std::optional<Link> link = linked_project(repo_root);
    if (!link) return false;
    // Follows the link check, so a repository not yet linked keeps its attempt for later, and
    // precedes the fetch, so a failed or throwing one still counts.
    record_hydrate_attempt(repo_root, cache_name);
    return fetch(*link);
  } catch (const std::exception& e) {
    logger().debug("Hydrating " + std::string(cache_name) + " failed: " + e.what());
    return false;
  }
}

}  // namespace

Value read_diagram(const stdfs::path& repo_root) {
  Value v = load_yaml_file(paths::resolve(repo_root, paths::DIAGRAM_NAME));
  return v.is_dict() ? v : Value();
}

// The flag separates two empty answers: {none, false} means no state could be loaded, {none, true}
// that the state is there but has nothing for this category.
std::pair<Value, bool> read_state_category(const stdfs::path& repo_root, std::string_view category) {
  std::optional<Dict> state = impact_index::load_yaml_safe(paths::resolve(repo_root, paths::STATE_NAME));
  if (!state) return {Value(), false};
  const Value* content = state->get(category);
  return {content ? *content : Value(), true};
}

// "murveldiagram" takes the first branch; any other name fetches the declarative state, with the
// attempt recorded under the name given. An answer without the wanted part writes nothing and
// returns false, and its attempt stays recorded.
bool hydrate_declarative_cache(const stdfs::path& repo_root, std::string_view cache_name) {
  const stdfs::path dir = paths::platform_dir(repo_root);
  if (cache_name == "murveldiagram") {
    return hydrate_once(repo_root, cache_name, [&](const Link& l) {
      Value ctx = http_client::fetch_context(l.project_id, l.key, l.url);
      const Value* diagram = ctx.is_dict() ? ctx.get("diagram") : nullptr;
      if (!diagram || diagram->is_none()) return false;
      write_yaml_if_present(paths::resolve(repo_root, paths::DIAGRAM_NAME), diagram);
      return true;
    });
  }
  return hydrate_once(repo_root, cache_name, [&](const Link& l) {
    auto [state, etags] = http_client::fetch_declarative_state(l.project_id, l.key, l.url);
    if (!state.is_dict()) return false;
    write_yaml_if_present(paths::resolve(repo_root, paths::STATE_NAME), &state);
    return true;
  });
}

std::pair<std::optional<std::string>, std::optional<std::string>> read_cached_canonical_doc(
    const stdfs::path& repo_root, std::string_view name) {
  if (!paths::is_valid_slug(name)) return {std::nullopt, std::nullopt};
  const stdfs::path file = paths::canonical_doc(repo_root, name);
  std::optional<std::string> content = fs::try_read(file);
  if (!content) return {std::nullopt, std::nullopt};
  std::error_code ec;
  auto mtime = stdfs::last_write_time(file, ec);
  // The text is still returned when only its modification time cannot be read.
  if (ec) return {content, std::nullopt};
  return {content, clock::utc_iso(mtime)};
}

bool hydrate_canonical_docs_cache(const stdfs::path& repo_root, std::string_view name) {
  if (!paths::is_valid_slug(name)) return false;
  // One record covers all documents, since the batch brings them together: after a try for one
  // name, a request for another does not fetch again until the records are cleared.
  return hydrate_once(repo_root, "canonical-docs", [&](const Link& l) {
    auto batch = http_client::fetch_all_specs(l.key, l.url, l.project_id);
    if (!batch) return false;
    const Value* rows = batch->first.is_dict() ? batch->first.get("canonical_docs") : nullptr;
    if (!rows || !rows->is_list()) return false;
    Dict docs;
    for (const Value& row : rows->as_list()) {
      const Value* n = row.get("name");
      const Value* c = row.get("content");
      if (n && n->is_str() && c && c->is_str()) docs.set(n->as_str(), *c);
    }
    write_canonical_docs(repo_root, Value(std::move(docs)));
    // Answers by reading the cache back, so it is also true for a document that was cached before
    // and is not in this batch.
    return read_cached_canonical_doc(repo_root, name).first.has_value();
  });
}

}  // namespace murvel::context_cache
