/*
 * Cuts JSON records down to a tree of wanted fields, either while a line is parsed or afterwards
 * on a Value that is already built.
 */
#include "murvel/core/json_lines.hpp"

#include <utility>

namespace murvel::json_lines {

Value project(const Value& value, const Fields& fields) {
  if (fields.whole()) return value;
  if (value.is_dict()) {
    Dict out;
    for (const auto& [key, item] : value.as_dict()) {
      if (!key.is_str()) continue;
      if (const Fields* sub = fields.find(key.as_str())) out.set(key, project(item, *sub));
    }
    return Value(std::move(out));
  }
  if (value.is_list()) {
    List out;
    out.reserve(value.as_list().size());
    // List items get the same tree: keeping a.b of {"a": [{"b": 1, "c": 2}, 5]} gives {"a": [{"b":
    // 1}, 5]}.
    for (const Value& item : value.as_list()) out.push_back(project(item, fields));
    return Value(std::move(out));
  }
  return value;
}

std::optional<Value> object(std::string_view line, const Fields& fields) {
  try {
    Value value = json::parse(line, fields);
    if (value.is_dict()) return value;
  } catch (const json::ParseError&) {
  }
  return std::nullopt;
}

}  // namespace murvel::json_lines
