#include "murvel/services/sync_diagnostics.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <system_error>

#include "murvel/core/clock.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/soft_fail.hpp"

namespace murvel::sync_diagnostics {

// The same reading as the one that sets the log level at start-up, so the
// two never disagree on a value.
bool murvel_debug_enabled() { return log::debug_enabled_from_env(); }

std::string short_exc(const std::exception& exc) { return soft_fail::error_type_name(exc); }

std::string redact(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    text = text::replace_all(text, secret, "[redacted]");
  }
  return text;
}

void debug_with_error(const log::Logger& logger, std::string_view message, const std::exception& error) {
  if (!logger.enabled(log::Level::Debug)) return;
  std::string record(message);
  record += "\n";
  record += short_exc(error);
  record += ": ";
  record += error.what();
  logger.debug(record);
}

void debug_with_error_inline(const log::Logger& logger, std::string_view message, const std::exception& error) {
  logger.debug(std::string(message) + " (" + short_exc(error) + ": " + error.what() + ")");
}

namespace {

// The error and the errors nested in it, causes first, one "Type: message"
// line each.
void describe_chain(const std::exception& error, std::string& out) {
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& cause) {
    describe_chain(cause, out);
    out += "\nThe above error caused the following error:\n\n";
  } catch (...) {
    out += "(an error that is not a standard exception)\n";
    out += "\nThe above error caused the following error:\n\n";
  }
  out += short_exc(error);
  out += ": ";
  out += error.what();
  out += "\n";
}

}  // namespace

std::optional<stdfs::path> write_sync_debug_log(const stdfs::path& repo_root, std::string_view stage,
                                                const std::exception& exc, const std::vector<std::string>& secrets) {
  try {
    const stdfs::path path = paths::sync_debug_log(repo_root);
    fs::create_directories(path.parent_path());

    std::error_code ec;
    if (fs::is_regular_file_nofollow(path) && stdfs::file_size(path, ec) > SYNC_LOG_MAX_BYTES && !ec) {
      std::string content = fs::read(path, fs::LOG_MAX);
      fs::WriteOptions options;
      options.mode = 0600;
      options.force_mode = true;
      fs::write_atomic(path, std::string_view(content).substr(content.size() - SYNC_LOG_TAIL_BYTES), options);
    }

    std::string record = "\n--- " + clock::utc_iso_now() + " stage=" + std::string(stage) + " ---\n";
    std::string report;
    describe_chain(exc, report);
    // The key in the environment is masked even when the caller did not
    // name it.
    std::vector<std::string> masked = secrets;
    if (const char* env_key = std::getenv("MURVEL_API_KEY"); env_key && *env_key) masked.emplace_back(env_key);
    record += redact(report, masked);

    // Created owner-only, and narrowed before the first byte is written when
    // it already existed with a wider mode.
    fs::append(path, record, 0600, /*force_mode=*/true);
    return path;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Defined only in the crash-test build of the binary: the murvel that is
// installed never reads the variable.
extern "C" bool murvel_crash_points_armed() __attribute__((weak));

void crash_point(std::string_view step) {
  if (!murvel_crash_points_armed || !murvel_crash_points_armed()) return;
  const char* wanted = std::getenv("MURVEL_TEST_CRASH_AFTER");
  if (wanted && step == wanted) ::kill(::getpid(), SIGKILL);
}

}  // namespace murvel::sync_diagnostics
