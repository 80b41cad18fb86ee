// The JSON reader, and the writer on whatever it accepts: a value that reads
// must write and read back to the same text.
#include <cstdlib>
#include <string_view>

#include "murvel/core/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  murvel::Value v;
  try {
    v = murvel::json::parse(text);
  } catch (const murvel::json::ParseError&) {
    return 0;
  }
  std::string once = murvel::json::compact(v);
  std::string twice = murvel::json::compact(murvel::json::parse(once));
  if (once != twice) std::abort();
  (void)murvel::json::canonical(v);
  (void)murvel::json::indented(v);
  return 0;
}
