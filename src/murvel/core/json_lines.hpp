// Fast reading of JSON-lines records (transcripts, rollouts, ledgers, logs).
//
// A record is read by the core JSON reader with only the fields a caller
// asked for built as Values: everything else is checked by the same rules
// but never built, so the cost of long texts a caller does not look at is a
// scan of their bytes. A line the core reader refuses, or whose top level is
// not an object, is declined; the caller then reads it the lenient way (the
// core reader after repairing invalid UTF-8, see agents::parse_json_lossy)
// and cuts it down with `project`. Both paths give the same Value for every
// line.
#pragma once

#include <optional>
#include <string_view>

#include "murvel/core/json.hpp"
#include "murvel/core/value.hpp"

namespace murvel::json_lines {

// The fields read from a record: a tree of keys (see json::Fields). An empty
// tree keeps the whole record.
using Fields = json::Fields;

// `value` cut down to `fields`, the way the fast path builds it.
Value project(const Value& value, const Fields& fields);

// The record as a Dict cut down to `fields`, or nothing when the line is
// declined (see above).
std::optional<Value> object(std::string_view line, const Fields& fields);

}  // namespace murvel::json_lines
