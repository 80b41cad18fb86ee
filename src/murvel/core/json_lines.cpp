#include "murvel/core/json_lines.hpp"

#ifdef MURVEL_HAVE_SIMDJSON
#include <simdjson.h>
#endif

#include <cmath>
#include <cstring>

namespace murvel::json_lines {

const Fields* Fields::find(std::string_view key) const {
  for (const auto& [name, sub] : keys)
    if (name == key) return &sub;
  return nullptr;
}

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
    for (const Value& item : value.as_list()) out.push_back(project(item, fields));
    return Value(std::move(out));
  }
  return value;
}

#ifdef MURVEL_HAVE_SIMDJSON

namespace {

// Below the core reader's own limit, so a line near it is always left to the
// core reader.
constexpr std::size_t kMaxDepth = 500;

struct Declined {};

Value convert(simdjson::dom::element e, const Fields& fields) {
  using simdjson::dom::element_type;
  switch (e.type()) {
    case element_type::OBJECT: {
      Dict out;
      for (auto [key, item] : simdjson::dom::object(e)) {
        if (fields.whole()) {
          out.set(key, convert(item, fields));
        } else if (const Fields* sub = fields.find(key)) {
          out.set(key, convert(item, *sub));
        }
      }
      return Value(std::move(out));
    }
    case element_type::ARRAY: {
      List out;
      for (simdjson::dom::element item : simdjson::dom::array(e)) out.push_back(convert(item, fields));
      return Value(std::move(out));
    }
    case element_type::INT64:
      return Value(static_cast<long long>(std::int64_t(e)));
    case element_type::UINT64:
      throw Declined{};  // beyond 64-bit signed: the core reader keeps it exact
    case element_type::DOUBLE: {
      double d = double(e);
      if (d == 0 && std::signbit(d)) throw Declined{};  // "-0" is an integer to the core reader
      return Value(d);
    }
    case element_type::STRING:
      return Value(std::string_view(e));
    case element_type::BOOL:
      return Value(bool(e));
    case element_type::NULL_VALUE:
      return Value();
  }
  throw Declined{};
}

}  // namespace

struct FastParser::Impl {
  simdjson::dom::parser parser;
  std::string buffer;  // the line with the padding the parser reads past
  Impl() {
    simdjson::error_code error = parser.allocate(64 * 1024, kMaxDepth);
    (void)error;  // a failed allocation shows again, and declines, on the first line
  }
};

FastParser::FastParser() : impl_(std::make_unique<Impl>()) {}
FastParser::~FastParser() = default;

std::optional<Value> FastParser::object(std::string_view line, const Fields& fields) {
  // Raw control bytes are refused inside strings by the core reader; a
  // byte-order mark is refused too. Both are left to it.
  for (unsigned char c : line)
    if (c < 0x20 && c != ' ') return std::nullopt;
  if (line.size() >= 3 && std::memcmp(line.data(), "\xEF\xBB\xBF", 3) == 0) return std::nullopt;

  Impl& im = *impl_;
  if (line.size() > im.parser.capacity()) {
    if (im.parser.allocate(line.size(), kMaxDepth) != simdjson::SUCCESS) return std::nullopt;
  }
  im.buffer.assign(line.data(), line.size());
  im.buffer.resize(line.size() + simdjson::SIMDJSON_PADDING, '\0');
  simdjson::dom::element doc;
  if (im.parser.parse(im.buffer.data(), line.size(), false).get(doc) != simdjson::SUCCESS) return std::nullopt;
  if (doc.type() != simdjson::dom::element_type::OBJECT) return std::nullopt;
  try {
    return convert(doc, fields);
  } catch (const Declined&) {
    return std::nullopt;
  }
}

#else  // no SIMD parser in this build: every line goes to the core reader

struct FastParser::Impl {};

FastParser::FastParser() = default;
FastParser::~FastParser() = default;

std::optional<Value> FastParser::object(std::string_view, const Fields&) { return std::nullopt; }

#endif

bool FastParser::available() {
#ifdef MURVEL_HAVE_SIMDJSON
  return true;
#else
  return false;
#endif
}

}  // namespace murvel::json_lines
