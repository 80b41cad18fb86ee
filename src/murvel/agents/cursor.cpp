#include "murvel/agents/cursor.hpp"

#include <cstdlib>
#include <system_error>

#include "murvel/agents/hook_stages.hpp"
#include "murvel/agents/store_io.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/text.hpp"
#include "murvel/paths.hpp"

namespace murvel::cursor {

using namespace std::string_view_literals;

namespace {

// The lookup gives up as a whole (no id) on this.
struct AbortLookup {};

stdfs::path chats_root() { return paths::home_dir() / ".cursor" / "chats"; }

// A timestamp counts when present and not null, false, zero or empty.
bool usable_stamp(const Value* value) { return value && value->truthy(); }

// a > b for stored timestamps: numbers (booleans count as 0/1) compare by
// value, texts by code point; any other mix cannot be ordered.
bool stamp_greater(const Value& a, const Value& b) {
  auto numeric = [](const Value& v) { return v.is_number() || v.is_bool(); };
  if (numeric(a) && numeric(b)) return a.to_double() > b.to_double();
  if (a.is_str() && b.is_str()) return a.as_str() > b.as_str();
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

bool CursorAdapter::detect() const {
  const char* trace = std::getenv("CURSOR_TRACE_ID");
  return trace && *trace;
}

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
        std::string prefix = cwd;
        while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
        bool qualifies = cwd == target || text::starts_with(target, prefix + "/");
        if (!qualifies) continue;
        const Value* updated = meta->as_dict().get("updatedAtMs"sv);
        const Value* created = meta->as_dict().get("createdAtMs"sv);
        Value stamp = usable_stamp(updated) ? *updated : usable_stamp(created) ? *created : Value(0);
        std::string name = session.path().filename().string();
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
  rows.push_back(
      hook_stages::make_row("cursor-hook", "sessionStart", std::nullopt, std::nullopt, SESSION_START_COMMAND, "session_start"));
  rows.push_back(hook_stages::make_row("cursor-hook", "stop", std::nullopt, std::nullopt, "murvel loop gate --agent cursor",
                                       "stop_gate"));
  return Value(std::move(rows));
}

}  // namespace murvel::cursor
