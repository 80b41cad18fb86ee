/*
 * Loads the global YAML config into a Dict and writes a whole Dict back, treating a missing or
 * empty file as an empty config and reporting other load failures as ConfigError with the path.
 */
#include "murvel/config/settings.hpp"

#include <system_error>

#include "murvel/core/fs.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/paths.hpp"

namespace murvel::settings {

std::filesystem::path get_config_file() { return paths::global_config_yaml(); }

Dict load_config() {
  const auto path = get_config_file();
  std::string data;
  try {
    auto content = fs::try_read(path);
    std::error_code ec;
    if (!content) {
      // try_read gives no reason for failing, so a missing file is told apart here and the second
      // read supplies the error text.
      if (!std::filesystem::exists(path, ec)) return {};
      data = fs::read(path);  // throws with the reason
    } else {
      data = std::move(*content);
    }
  } catch (const std::exception& e) {
    throw ConfigError("Cannot read " + path.string() + ": " + e.what());
  }
  if (!text::valid_utf8(data)) throw ConfigError("Cannot read " + path.string() + ": not valid UTF-8");
  Value value;
  try {
    value = yaml::load(data);
  } catch (const std::exception& e) {
    throw ConfigError("Cannot parse " + path.string() + ": " + e.what());
  }
  if (value.is_none()) return {};
  if (!value.is_dict()) throw ConfigError(path.string() + " does not hold a mapping");
  return std::move(value.as_dict());
}

void save_config(const Dict& config) {
  fs::WriteOptions options;
  // Only the owner may read or write the file.
  options.mode = 0600;
  options.force_mode = true;
  fs::write_atomic(get_config_file(), yaml::dump(Value(config)), options);
}

}  // namespace murvel::settings
