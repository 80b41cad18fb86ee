/*
 * Finds the chat session that belongs to a repository and turns its SQLite store into tool counts
 * and a trace. Lookup goes in two stages: the metadata files yield a session id, then the id
 * yields a store path, which must pass the id and home checks before anything is opened. Telemetry
 * and digest both go through that resolver and the same single walk, and differ only in what they
 * take from its result. Failures become an empty result at the public entry points, and a separate
 * method names the reason afterwards.
 */
#include "murvel/agents/cursor.hpp"

#include <system_error>

#include "murvel/agents/hook_stages.hpp"
#include "murvel/agents/store_io.hpp"
#include "murvel/agents/table.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/sqlite.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/paths.hpp"

namespace murvel::cursor {

using namespace std::string_view_literals;

namespace {

const agents::DebugLog& debug_log() {
  static const agents::DebugLog instance(LOGGER_NAME);
  return instance;
}

// The lookup gives up as a whole (no id) on this.
struct AbortLookup {};

stdfs::path chats_root() { return paths::home_dir() / ".cursor" / "chats"; }

// A timestamp counts when present and not null, false, zero or empty.
bool usable_stamp(const Value* value) { return value && value->truthy(); }

// a > b for stored timestamps: numbers (booleans count as 0/1) compare by
// value, texts by code point; any other mix cannot be ordered.
bool stamp_greater(const Value& a, const Value& b) {
  auto numeric = [](const Value& v) { return v.is_number() || v.is_bool(); };
  // Numbers are compared as doubles, so an integer and a floating-point stamp can be ordered
  // against each other.
  if (numeric(a) && numeric(b)) return a.to_double() > b.to_double();
  if (a.is_str() && b.is_str()) return a.as_str() > b.as_str();
  // Leaves both loops of get_session_id at once, which then reports no id: a guess between stamps
  // that cannot be ordered might pick the wrong session.
  throw AbortLookup{};
}

}  // namespace

Dict CursorAdapter::session_context_capabilities() const {
  Dict caps;
  caps.set("tokens", Value(false));
  caps.set("trace", Value(true));
  caps.set("writes", Value(false));
  caps.set("steps", Value(true));
  caps.set("makeup", Value(false));
  return caps;
}

// The variables come from the agent table's entry for name(), which is dereferenced unchecked, so
// the table must keep an entry under that exact name.
bool CursorAdapter::detect() const { return agents::table::any_env_matches(agents::table::find(name())->detect_env); }

// Visits every session folder below every hash folder and keeps the best match so far. A metadata
// file that is missing, unreadable or not JSON skips that session only, while a hash folder that
// cannot be listed or metadata that is not a mapping ends the lookup without an id.
std::optional<std::string> CursorAdapter::get_session_id(const stdfs::path& repo_root) const {
  try {
    const stdfs::path root = chats_root();
    std::error_code ec;
    if (!stdfs::is_directory(root, ec)) return std::nullopt;
    const std::string target = repo_root.string();
    auto hashes = agents::list_dir(root);
    if (!hashes) return std::nullopt;
    std::optional<std::pair<Value, std::string>> best;
    for (const auto& hash : *hashes) {
      if (!hash.is_directory(ec)) continue;
      auto sessions = agents::list_dir(hash.path());
      if (!sessions) return std::nullopt;
      for (const auto& session : *sessions) {
        const stdfs::path meta_path = session.path() / "meta.json";
        if (!stdfs::is_regular_file(meta_path, ec)) continue;
        auto raw = fs::try_read(meta_path);
        if (!raw) continue;
        std::optional<Value> meta;
        try {
          meta = json::parse(*raw);
        } catch (const json::ParseError&) {
          continue;
        }
        if (!meta->is_dict()) return std::nullopt;
        const Value* cwd_value = meta->as_dict().get("cwd"sv);
        if (!cwd_value || !cwd_value->is_str()) continue;
        const std::string& cwd = cwd_value->as_str();
        // Trailing slashes are dropped and one is put back for the comparison, so that only whole
        // path components match. A cwd of "/w/app" covers "/w/app/lib" but not "/w/app2"; a cwd of
        // "/" shrinks to nothing and then covers every absolute path.
        std::string prefix = cwd;
        while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
        bool qualifies = cwd == target || text::starts_with(target, prefix + "/");
        if (!qualifies) continue;
        const Value* updated = meta->as_dict().get("updatedAtMs"sv);
        const Value* created = meta->as_dict().get("createdAtMs"sv);
        // The update time wins over the creation time. With neither usable the session ranks as 0,
        // so it can still be chosen when nothing newer qualifies.
        Value stamp = usable_stamp(updated) ? *updated : usable_stamp(created) ? *created : Value(0);
        std::string name = session.path().filename().string();
        // The comparison is strict, so of two sessions with equal stamps the one listed first
        // stays. The first candidate is taken without any comparison.
        if (!best || stamp_greater(stamp, best->first)) best.emplace(std::move(stamp), std::move(name));
      }
    }
    if (!best) return std::nullopt;
    return best->second;
  } catch (const AbortLookup&) {
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Value CursorAdapter::get_hook_configs() const {
  List rows;
  rows.push_back(hook_stages::make_row("cursor-hook", "sessionStart", std::nullopt, std::nullopt, SESSION_START_COMMAND,
                                       "session_start"));
  rows.push_back(hook_stages::make_row("cursor-hook", "stop", std::nullopt, std::nullopt,
                                       "murvel loop gate --agent cursor", "stop_gate"));
  return Value(std::move(rows));
}

// ---------------------------------------------------------------------------
// Session store

bool is_session_id(std::string_view id) { return agents::is_session_uuid(id); }

// The id becomes a path component below, so both sources of it, the caller and the lookup, must
// pass the UUID check first. The hash folder is not known from the id, so each one is probed for a
// matching store.
std::optional<stdfs::path> CursorAdapter::resolve_store_db(const stdfs::path& repo_root,
                                                           const std::optional<std::string>& session_id) const {
  const stdfs::path root = chats_root();
  std::error_code ec;
  if (!stdfs::is_directory(root, ec)) return std::nullopt;
  std::string id;
  if (session_id) {
    if (!is_session_id(*session_id)) {
      // Only the first 50 characters are logged, and in quoted form, so a long or odd id cannot
      // flood or break up the log.
      if (debug_log().enabled())
        debug_log().debug("Rejecting non-UUID cursor session_id: " + Value(text::slice(*session_id, 0, 50)).repr());
      return std::nullopt;
    }
    id = *session_id;
  } else {
    auto found = get_session_id(repo_root);
    // A folder name from the listing is outside input like any other id.
    if (!found || !is_session_id(*found)) return std::nullopt;
    id = *found;
  }
  auto hashes = agents::list_dir(root);
  if (!hashes) return std::nullopt;
  for (const auto& hash : *hashes) {
    if (!hash.is_directory(ec)) continue;
    stdfs::path db = hash.path() / id / "store.db";
    if (!stdfs::is_regular_file(db, ec)) continue;
    // The first store found decides: if its real path lies outside the home, the search ends here
    // and does not try the remaining hash folders.
    if (!agents::is_under_home(db)) return std::nullopt;
    return db;
  }
  return std::nullopt;
}

// Streams the blobs table row by row and keeps only running tallies, so memory does not grow with
// the number of rows. The rows have no ORDER BY, so the trace must not be read as relying on a
// guaranteed order.
std::optional<CursorSessionWalk> CursorAdapter::walk_session(const stdfs::path& db_path) {
  CursorSessionWalk walk;
  sqlite::Database db = sqlite::Database::open_read_only(db_path);
  try {
    // Waits up to a second for a lock, since another process may be writing to the same store.
    db.exec("PRAGMA busy_timeout=1000");
    sqlite::Statement rows = db.prepare("SELECT id, data FROM blobs");
    std::size_t count = 0;
    while (rows.step()) {
      // Every row counts towards the limit, including those skipped below. A store of exactly
      // 20000 rows is walked whole; row 20001 sets the flag and is not examined.
      if (++count > MAX_BLOB_ROWS) {
        walk.truncated = true;
        if (debug_log().enabled())
          debug_log().debug("Cursor store.db blob scan truncated at " + std::to_string(MAX_BLOB_ROWS) + " rows");
        break;
      }
      if (rows.column_type(1) != sqlite::Type::Blob) continue;
      std::string_view data = rows.column_bytes(1);
      // A look at the first byte rules out blobs that cannot be a JSON object starting at offset 0
      // before the costlier parse.
      if (data.empty() || data.front() != '{') continue;
      auto message = agents::parse_json_lossy(data);
      if (!message || !message->is_dict()) continue;
      const Value* content = message->as_dict().get("content"sv);
      if (!content || !content->is_list()) continue;
      for (const Value& block : content->as_list()) {
        if (!block.is_dict()) continue;
        const Value* type = block.as_dict().get("type"sv);
        if (!type || !type->is_str() || type->as_str() != "tool-call") continue;
        const Value* name = block.as_dict().get("toolName"sv);
        if (!name || !name->is_str() || name->as_str().empty()) continue;
        // All three records are fed from the same accepted block, so the histogram, the call count
        // and the trace cover the same calls.
        walk.histogram.observe(*name);
        ++walk.tool_call_count;
        session_digest::classify_generic_tool(name->as_str(), walk.trace_agg);
      }
    }
  } catch (const sqlite::Error&) {
    // An error part way through discards what was tallied, so a caller never mistakes an
    // interrupted scan for a full one.
    return std::nullopt;
  }
  return walk;
}

std::optional<agents::AgentTelemetry> CursorAdapter::extract_session_telemetry(
    const stdfs::path& repo_root, const std::optional<std::string>& session_id) const {
  auto db = resolve_store_db(repo_root, session_id);
  if (!db) return std::nullopt;
  auto walk = walk_session(*db);
  if (!walk) return std::nullopt;
  auto [breakdown, usage] = walk->histogram.result();
  if (breakdown.is_none() && usage.is_none()) return std::nullopt;
  agents::AgentTelemetry telemetry;
  // Left as none because the walk gathers no token counts, in line with the capabilities above.
  telemetry.tokens = Value();
  telemetry.tool_breakdown = std::move(breakdown);
  telemetry.murvel_tool_usage = std::move(usage);
  // A walk the row limit cut short counted only part of the session.
  telemetry.completeness = walk->truncated ? "partial" : "complete";
  // Tells the receiver whether the caller named the session or the working directory and
  // timestamps picked it.
  telemetry.session_id_match = Value(session_id ? "explicit" : "heuristic");
  return telemetry;
}

std::optional<agents::AgentTelemetry> CursorAdapter::get_telemetry_for_session(
    const stdfs::path& repo_root, const std::optional<std::string>& session_id) const {
  try {
    return extract_session_telemetry(repo_root, session_id);
  } catch (const std::exception& error) {
    debug_log().error("Cursor session telemetry extraction failed", error);
    return std::nullopt;
  }
}

std::optional<session_digest::SessionDigest> CursorAdapter::build_session_digest(
    const stdfs::path& repo_root, const std::optional<std::string>& session_id) const {
  auto db = resolve_store_db(repo_root, session_id);
  if (!db) return std::nullopt;
  auto walk = walk_session(*db);
  if (!walk) return std::nullopt;
  session_digest::SessionDigest facts;
  facts.session_id = session_id ? session_id : get_session_id(repo_root);
  facts.trace = walk->trace_agg.finalize();
  // A store that opened but held no recognised tool call still yields a digest, only with its
  // trace marked as unsupported.
  facts.trace_supported = walk->tool_call_count > 0;
  facts.steps = session_digest::derive_activity_steps(facts.trace, List{}, Value(List{}));
  facts.tokens = Value();
  facts.murvel_usage = walk->histogram.result().second;
  return facts;
}

std::optional<session_digest::SessionDigest> CursorAdapter::get_session_digest(
    const stdfs::path& repo_root, const std::optional<std::string>& session_id) const {
  return agents::digest_or_none(debug_log(), "Cursor", [&] { return build_session_digest(repo_root, session_id); });
}

std::optional<std::string> CursorAdapter::session_digest_failure_reason(
    const stdfs::path& repo_root, const std::optional<std::string>& session_id) const {
  std::error_code ec;
  // The checks run from the outside in, so the first that fails names the reason. The last answer
  // is reached by elimination: the store resolves, but it is not opened again here.
  if (!stdfs::is_directory(chats_root(), ec)) return "store-missing";
  if (!resolve_store_db(repo_root, session_id)) return "session-missing";
  return "parse-error";
}

}  // namespace murvel::cursor
