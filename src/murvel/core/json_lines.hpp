// Fast reading of JSON-lines records (transcripts, rollouts, ledgers, logs).
//
// A record is parsed by a SIMD parser and only the fields a caller asked for
// become Values. Any line the fast path is not sure to read exactly as the
// core reader does (invalid UTF-8, raw control bytes, a byte-order mark,
// integers beyond 64 bits, -0.0, NaN, lone surrogates, deep nesting, any
// syntax error, a top level that is not an object) is declined, and the
// caller falls back to the core reader and `project`: the two paths give the
// same Value for every line.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "murvel/core/value.hpp"

namespace murvel::json_lines {

// The fields read from a record: a tree of keys. A key without children keeps
// its whole value; the children of a key apply to an object under it and to
// every object in a list under it. An empty tree keeps the whole record.
struct Fields {
  std::vector<std::pair<std::string, Fields>> keys;

  Fields() = default;
  Fields(std::initializer_list<std::pair<std::string, Fields>> k) : keys(k) {}
  bool whole() const { return keys.empty(); }
  const Fields* find(std::string_view key) const;
};

// `value` cut down to `fields`, the way the fast path builds it.
Value project(const Value& value, const Fields& fields);

// The fast path. One parser per reader; its buffers are reused from line to
// line. Not thread-safe.
class FastParser {
 public:
  FastParser();
  ~FastParser();
  FastParser(const FastParser&) = delete;
  FastParser& operator=(const FastParser&) = delete;

  // The record as a Dict cut down to `fields`, or nothing when the line is
  // declined (see above).
  std::optional<Value> object(std::string_view line, const Fields& fields);

  // Whether this build has the SIMD parser; without it every line is
  // declined and read by the core reader.
  static bool available();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace murvel::json_lines
