// Peak memory of the sync whose context refresh meets answers far larger than
// the client accepts: none, one (the guardrails) and all seven pooled
// downloads at once, each `MB` megabytes (default 500) streamed by the fake
// cloud, with its length announced or in chunks without one. Each row runs the built `murvel sync` in a fresh
// repository and reads its max RSS from wait4 through a small helper (this program run again with
// --measure), so that the fake cloud's own memory is not counted.
//
// Usage: cloud_refresh_rss_bench [MB]
// MURVEL_BINARY names another murvel binary to measure.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/protocol/http_client.hpp"
#include "support/fake_cloud.hpp"
#include "support/testing.hpp"

using namespace murvel;
namespace stdfs = std::filesystem;

namespace {

constexpr const char* kKey = "bench-key";

bench::MeasuredRun run_sync(const stdfs::path& repo, const stdfs::path& bin, const std::string& url) {
  return bench::run_measured_sync(repo, bin, kKey, url, testing::FakeCloud::ca_file());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 3 && std::string(argv[1]) == "--measure") return bench::measure(argv[2], argv + 3);
  const long mb = argc > 1 ? std::atol(argv[1]) : 500;
  const std::size_t bytes = static_cast<std::size_t>(mb) << 20;
  namespace res = http_client::resource;
  const std::vector<std::string> pooled = {std::string(res::SYSTEM_CONTEXT), std::string(res::STATE),
                                           std::string(res::SPECS),          std::string(res::AGENT_CONTEXT),
                                           std::string(res::GUARDRAILS),     std::string(res::SKILLS),
                                           std::string(res::CUSTOM_DOCS)};
  using Fault = testing::FakeCloud::Fault;
  const struct {
    const char* name;
    std::vector<std::string> oversize;
    Fault fault;
  } rows[] = {{"none", {}, Fault::Oversize},
              {"guardrails", {std::string(res::GUARDRAILS)}, Fault::Oversize},
              {"all seven", pooled, Fault::Oversize},
              {"guardrails, chunked", {std::string(res::GUARDRAILS)}, Fault::OversizeChunked},
              {"all seven, chunked", pooled, Fault::OversizeChunked}};

  testing::FakeCloud cloud;
  cloud.set_api_key(kKey);
  testing::TempDir bin;
  testing::write_file(bin.path() / "npx", "#!/bin/sh\nexit 1\n");
  stdfs::permissions(bin.path() / "npx", stdfs::perms::owner_all);

  std::printf("%-20s %10s %12s %9s %6s\n", "oversize", "answer MB", "max RSS MB", "seconds", "exit");
  bool ok = true;
  for (const auto& row : rows) {
    cloud.clear_failures();
    cloud.load_default_project();
    for (const std::string& resource : row.oversize) cloud.inject(resource, row.fault, bytes);
    testing::GitRepo repo;
    repo.write("README", "x\n");
    repo.commit_all("initial");
    repository::save_local_config(repo.root(), Value(Dict{{"project_id", 42}}));
    bench::MeasuredRun run = run_sync(repo.root(), bin.path(), cloud.url());
    std::printf("%-20s %10ld %12.1f %9.2f %6d\n", row.name, row.oversize.empty() ? 0L : mb, run.max_rss_mb, run.seconds,
                run.exit_code);
    ok &= run.exit_code == 0 || (run.exit_code == 1 && !row.oversize.empty());
  }
  return ok ? 0 : 1;
}
