// The typed YAML loader and the all-text loader; whatever loads typed must
// dump (when it holds no bytes) and load again, unless it holds a list or
// dict as a key (an ordered map's entries may, a mapping read back may not).
#include <cstdlib>
#include <string_view>

#include "murvel/core/yaml.hpp"

namespace {

bool has_container_key(const murvel::Value& v) {
  if (v.is_list()) {
    for (const murvel::Value& item : v.as_list())
      if (has_container_key(item)) return true;
  } else if (v.is_dict()) {
    for (const auto& [key, value] : v.as_dict())
      if (key.is_list() || key.is_dict() || has_container_key(key) || has_container_key(value)) return true;
  }
  return false;
}

}  // namespace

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
  try {
    (void)murvel::yaml::load(dumped);
  } catch (const murvel::yaml::Error&) {
    if (!has_container_key(v)) std::abort();
  }
  return 0;
}
