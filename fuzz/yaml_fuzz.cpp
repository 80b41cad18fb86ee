// The typed YAML loader and the all-text loader; whatever loads typed must
// dump (when it holds no bytes) and load again.
#include <string_view>

#include "murvel/core/yaml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    (void)murvel::yaml::load_text(text);
  } catch (const murvel::yaml::Error&) {
  }
  murvel::Value v;
  try {
    v = murvel::yaml::load(text);
  } catch (const murvel::yaml::Error&) {
    return 0;
  }
  std::string dumped;
  try {
    dumped = murvel::yaml::dump(v);
  } catch (const murvel::yaml::Error&) {
    return 0;  // text that is not UTF-8 cannot be dumped
  }
  (void)murvel::yaml::load(dumped);
  return 0;
}
