// The JSON reader, and the writer on whatever it accepts: a value that reads
// must write and read back to the same text. The reader building only some
// fields must refuse the same texts and agree with the whole value cut down.
#include <cstdlib>
#include <optional>
#include <string_view>

#include "murvel/core/json.hpp"
#include "murvel/core/json_lines.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const murvel::json::Fields keep{{"a", {}}, {"b", {{"a", {}}, {"c", {{"d", {}}}}}}};
  std::optional<murvel::Value> part;
  try {
    part = murvel::json::parse(text, keep);
  } catch (const murvel::json::ParseError&) {
  }
  murvel::Value v;
  try {
    v = murvel::json::parse(text);
  } catch (const murvel::json::ParseError&) {
    if (part) std::abort();
    return 0;
  }
  if (!part || murvel::json::compact(*part) != murvel::json::compact(murvel::json_lines::project(v, keep)))
    std::abort();
  std::string once = murvel::json::compact(v);
  std::string twice = murvel::json::compact(murvel::json::parse(once));
  if (once != twice) std::abort();
  (void)murvel::json::canonical(v);
  (void)murvel::json::indented(v);
  return 0;
}
