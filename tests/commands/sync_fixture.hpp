// A repository linked to project 42 of a fake cloud that knows `key`, with an
// `npx` on PATH that stands in for the platform skills installer (always
// failing, fast): for tests that run `murvel sync` through the built binary.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/repository.hpp"
#include "support/fake_cloud.hpp"
#include "support/testing.hpp"

namespace murvel::testing {

class SyncRepoTest : public ::testing::Test {
 protected:
  // `budget_ms` is the sync's time budget; `timeout_ms`, when given, the
  // deadline of each run.
  SyncRepoTest(std::string key, std::string budget_ms, std::optional<int> timeout_ms = std::nullopt)
      : key_(std::move(key)), budget_ms_(std::move(budget_ms)), timeout_ms_(timeout_ms) {
    cloud.set_api_key(key_);
    cloud.load_default_project();
    write_file(bin.path() / "npx", "#!/bin/sh\nexit 1\n");
    ::chmod((bin.path() / "npx").c_str(), 0755);
    repo.write("README", "x\n");
    repo.commit_all("initial");
    repository::save_local_config(root(), Value(Dict{{"project_id", 42}}));
  }

  static bool has(const std::string& text, std::string_view needle) { return text.find(needle) != std::string::npos; }

  const std::filesystem::path& root() const { return repo.root(); }
  std::filesystem::path platform() const { return paths::platform_dir(root()); }

  // Without the key: a session start then reads the cache as it stands.
  RunOptions options(bool connected = true) {
    RunOptions o;
    o.cwd = root();
    o.env["PATH"] = bin.path().string() + ":" + std::getenv("PATH");
    o.env["SSL_CERT_FILE"] = FakeCloud::ca_file().string();
    o.env["MURVEL_TEST_SYNC_BUDGET_MS"] = budget_ms_;
    if (timeout_ms_) o.timeout_ms = *timeout_ms_;
    if (connected) {
      o.env["MURVEL_API_KEY"] = key_;
      o.env["MURVEL_API_URL"] = cloud.url();
    }
    return o;
  }

  GitRepo repo;
  TempDir bin;
  FakeCloud cloud;

 private:
  std::string key_;
  std::string budget_ms_;
  std::optional<int> timeout_ms_;
};

}  // namespace murvel::testing
