/*
 * Reads loosely typed values as integers, lays telemetry out as a mapping, and supplies the
 * adapter operations that are built on virtual ones. Session lookups first lift the given
 * directory to its repository root and pass that root to the adapter's overrides, so a call from a
 * subfolder and one from the root ask the same question. The failure reason is looked up only
 * after the digest came back empty.
 */
#include "murvel/agents/base.hpp"

#include <cmath>
#include <system_error>

#include "murvel/core/fs.hpp"
#include "murvel/core/text.hpp"

namespace murvel::agents {

std::int64_t safe_int(const Value* value) {
  if (!value) return 0;
  switch (value->kind()) {
    case Value::Kind::Bool:
      return value->as_bool() ? 1 : 0;
    case Value::Kind::Int:
      return value->as_int().is_big() ? 0 : value->as_int().small;
    case Value::Kind::Float: {
      double d = value->as_float();
      // The bound lies just below 2^63 (about 9.223e18), since casting a double outside the 64-bit
      // range is undefined: 9.3e18 gives 0, -2.7 gives -2.
      if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return 0;
      return static_cast<std::int64_t>(d);
    }
    case Value::Kind::Str:
      return text::parse_int(value->as_str()).value_or(0);
    default:
      return 0;
  }
}

Dict AgentTelemetry::to_dict() const {
  Dict d;
  d.set("tokens", tokens);
  d.set("api_call_count", Value(static_cast<long long>(api_call_count)));
  d.set("completeness", Value(completeness));
  d.set("subagent_tokens", subagent_tokens);
  d.set("tool_breakdown", tool_breakdown);
  d.set("murvel_tool_usage", murvel_tool_usage);
  d.set("skill_calls", skill_calls);
  d.set("memory_reads", memory_reads);
  d.set("context_makeup", context_makeup);
  d.set("skills_used", skills_used);
  d.set("session_id_match", session_id_match);
  return d;
}

Dict AgentAdapter::base_session_context_capabilities() {
  Dict caps;
  for (const char* key : {"tokens", "trace", "writes", "steps", "makeup"}) caps.set(key, Value(false));
  return caps;
}

stdfs::path workspace_root(const stdfs::path& directory) {
  std::error_code ec;
  stdfs::path start = directory.empty() ? stdfs::current_path(ec) : stdfs::absolute(directory, ec);
  if (ec) return directory;
  start = start.lexically_normal();
  // Tests a directory before climbing, so the filesystem root is tested too; there parent_path
  // returns the path itself and the loop ends. With /srv/app/.git, a start in /srv/app/web/src
  // tries src, web, then returns /srv/app.
  for (stdfs::path dir = start;; dir = dir.parent_path()) {
    if (fs::present(dir / ".git")) return dir;
    if (dir == dir.parent_path() || dir.empty()) break;
  }
  return directory;
}

SessionDigestResult AgentAdapter::get_session_digest_result(const stdfs::path& directory,
                                                            const std::optional<std::string>& session_id) const {
  stdfs::path root = workspace_root(directory);
  SessionDigestResult result;
  result.facts = get_session_digest(root, session_id);
  if (!result.facts) result.reason = session_digest_failure_reason(root, session_id);
  return result;
}

List AgentAdapter::list_sessions(const stdfs::path& directory) const {
  List rows;
  if (auto id = get_session_id(workspace_root(directory))) {
    Dict row;
    row.set("id", Value(*id));
    rows.push_back(Value(std::move(row)));
  }
  return rows;
}

void DebugLog::debug(std::string_view message) const {
  if (logger_.enabled(log::Level::Debug)) logger_.debug(message);
}

void DebugLog::error(std::string_view message, const std::exception& error) const {
  if (!logger_.enabled(log::Level::Debug)) return;
  logger_.debug(std::string(message) + "\n" + error.what());
}

}  // namespace murvel::agents
