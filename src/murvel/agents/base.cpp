#include "murvel/agents/base.hpp"

#include <cmath>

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

}  // namespace murvel::agents
