// A repository linked to a project on the fake cloud, with captured logs and
// the sync engine's late-bound components replaced by recorders.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <string>
#include <vector>

#include "murvel/agents/registry.hpp"
#include "murvel/core/log.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/services/context_refresh.hpp"
#include "murvel/services/sync_seams.hpp"
#include "support/fake_cloud.hpp"
#include "support/testing.hpp"

namespace murvel::testing {

inline constexpr const char* kSyncKey = "sk-sync-test";

struct LogRecord {
  log::Level level;
  std::string message;
};

// Drops the fraction of `t` and sets access and modification time alike. A failed assertion
// returns from this helper only; the calling test carries on.
inline void stamp_mtime(const stdfs::path& p, double t) {
  struct utimbuf times;
  times.actime = static_cast<time_t>(t);
  times.modtime = static_cast<time_t>(t);
  ASSERT_EQ(::utime(p.c_str(), &times), 0) << p;
}

// Gives seconds with the nanosecond part as a fraction, or -1 when the file cannot be examined.
inline double mtime(const stdfs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return -1;
  return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
}

// The log sink, log level, agent adapters and sync seams are process-wide. The constructor
// replaces them and the destructor puts them back, so a test may swap adapters or seams again
// without cleaning up.
class SyncRepo : public ::testing::Test {
 protected:
  // Members are built in declaration order, so `trust_` sets the certificate path before `cloud`
  // exists and outlives it on teardown.
  SyncRepo() : trust_("SSL_CERT_FILE", FakeCloud::ca_file().string()) {
    cloud.set_api_key(kSyncKey);
    cloud.load_default_project();
    repository::save_local_config(root(), Value(Dict{{"project_id", 42}}));
    old_level_ = log::level();
    log::set_level(log::Level::Debug);
    // The lock lets messages arrive from several threads. The sink captures `this`, so it must not
    // outlive the fixture.
    old_sink_ = log::set_sink([this](const std::string&, log::Level level, std::string_view msg) {
      std::lock_guard<std::mutex> lock(log_mu_);
      logs.push_back({level, std::string(msg)});
    });
    // An empty list means no agents at all, unlike nullopt, which brings the built-in adapters
    // back.
    agents::registry::set_adapters_for_testing(std::vector<std::shared_ptr<const agents::AgentAdapter>>{});
    sync_seams::SyncSeams seams;
    seams.ensure_platform_skills = [this](const stdfs::path&) { ++platform_skill_checks; };
    sync_seams::set_sync_seams_for_testing(seams);
  }
  ~SyncRepo() override {
    sync_seams::set_sync_seams_for_testing(std::nullopt);
    agents::registry::set_adapters_for_testing(std::nullopt);
    log::set_sink(old_sink_);
    log::set_level(old_level_);
  }

  const stdfs::path& root() const { return repo.root(); }
  stdfs::path platform() const { return paths::platform_dir(root()); }

  // Runs the context refresh alone, without the rest of the sync sequence.
  context_refresh::RefreshResult refresh(const Value& project_id = Value(42)) {
    return context_refresh::refresh_context_cache_detailed(kSyncKey, cloud.url(), root(), project_id);
  }

  // Log messages at `level` (or any level) that contain `needle`.
  int count_logs(std::string_view needle, std::optional<log::Level> level = std::nullopt) {
    std::lock_guard<std::mutex> lock(log_mu_);
    int n = 0;
    for (const auto& r : logs)
      if (r.message.find(needle) != std::string::npos && (!level || r.level == *level)) ++n;
    return n;
  }

  GitRepo repo;
  ScopedEnv trust_;
  FakeCloud cloud;
  std::vector<LogRecord> logs;
  int platform_skill_checks = 0;

 private:
  std::mutex log_mu_;
  log::Level old_level_;
  log::Sink old_sink_;
};

}  // namespace murvel::testing
