#include "murvel/foundations/settings.hpp"

#include <system_error>

#include "murvel/core/fs.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/foundations/file_lock.hpp"
#include "murvel/foundations/paths.hpp"

namespace murvel::settings {

std::filesystem::path get_config_file() { return paths::global_config_yaml(); }

Dict load_config() {
  const auto path = get_config_file();
  std::string data;
  try {
    auto content = fs::try_read(path, fs::CONFIG_MAX);
    std::error_code ec;
    if (!content) {
      if (!std::filesystem::exists(path, ec)) return {};
      data = fs::read(path, fs::CONFIG_MAX);  // throws with the reason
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

namespace {

// ~/.murvel, created 0700 when missing (an existing folder keeps its mode).
void ensure_config_dir() {
  const auto dir = get_config_file().parent_path();
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return;
  fs::create_directories(dir.parent_path(), ec);
  fs::create_directory(dir, 0700);
}

// Waiting longer than a sign-in takes to store its key would mean a stuck
// holder; the update then goes ahead unlocked rather than hang.
constexpr double CONFIG_LOCK_TIMEOUT = 15.0;

}  // namespace

Dict update_config(const std::function<void(Dict&)>& change) {
  ensure_config_dir();
  return file_lock::locked(get_config_file(), CONFIG_LOCK_TIMEOUT, [&](bool) {
    Dict config = load_config();
    change(config);
    save_config(config);
    return config;
  });
}

void save_config(const Dict& config) {
  ensure_config_dir();
  fs::WriteOptions options;
  options.mode = 0600;
  options.force_mode = true;
  fs::write_atomic(get_config_file(), yaml::dump(Value(config)), options);
}

}  // namespace murvel::settings
