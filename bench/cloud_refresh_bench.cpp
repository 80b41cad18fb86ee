// The context-cache refresh against a fake cloud that holds every answer back
// for 200 ms. Nine requests go out: the project context, the seven pooled
// downloads and the memories. One after another they would take 1.8 s; with
// the pool the refresh takes about three delays (context, pool, memories).
// Fails (exit 1) when the refresh takes half the sequential sum or more.
#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <vector>

#include "murvel/agents/registry.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/services/context_refresh.hpp"
#include "murvel/services/sync_seams.hpp"
#include "support/fake_cloud.hpp"
#include "support/testing.hpp"

using namespace murvel;

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const auto delay = std::chrono::milliseconds(200);
  const int requests = 9;

  testing::TempDir dir;
  testing::ScopedEnv trust("SSL_CERT_FILE", testing::FakeCloud::ca_file().string());
  testing::FakeCloud cloud;
  cloud.set_api_key("bench-key");
  cloud.load_default_project();
  cloud.set_delay(delay);
  repository::save_local_config(dir.path(), Value(Dict{{"project_id", 42}}));
  agents::registry::set_adapters_for_testing(std::vector<std::shared_ptr<const agents::AgentAdapter>>{});
  sync_seams::SyncSeams seams;
  seams.ensure_platform_skills = [](const std::filesystem::path&) {};
  sync_seams::set_sync_seams_for_testing(seams);

  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    cloud.clear_requests();
    auto start = std::chrono::steady_clock::now();
    context_refresh::RefreshResult r =
        context_refresh::refresh_context_cache_detailed("bench-key", cloud.url(), dir.path(), 42);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r.ok) {
      std::fprintf(stderr, "refresh failed at %s (%s)\n", r.stage.value_or("?").c_str(), r.error.value_or("").c_str());
      return 1;
    }
    times.push_back(s);
    std::printf("round %d: %.3f s, %zu requests, at most %d in flight\n", i + 1, s, cloud.requests().size(),
                cloud.max_in_flight());
  }
  std::sort(times.begin(), times.end());
  const double median = times[times.size() / 2];
  const double sequential = requests * std::chrono::duration<double>(delay).count();
  std::printf("refresh median %.3f s (min %.3f, max %.3f); sequential sum of delays %.3f s; ratio %.2f\n", median,
              times.front(), times.back(), sequential, median / sequential);
  sync_seams::set_sync_seams_for_testing(std::nullopt);
  agents::registry::set_adapters_for_testing(std::nullopt);
  if (median >= sequential / 2) {
    std::fprintf(stderr, "FAIL: the downloads did not overlap\n");
    return 1;
  }
  return 0;
}
