// How long `git commit` is held by the post-commit sync when the cloud never
// answers, and how long an agent's session start waits, against the budgets
// of the two hook-run syncs. A second scenario keeps the cloud answering but
// gives the platform-skills install an npx that never finishes.
//
// Each commit runs the real post-commit script with the built murvel on the
// PATH. At the end the cloud answers again and one plain `murvel sync` must
// upload every attestation the bounded syncs left behind. A third scenario
// times commits and session starts with the cloud answering, first alone,
// then while another process holds the refresh turn (refresh.lock), as a
// refresh under way does: the hook-run syncs must not wait for it.
//
// Usage: cloud_commit_budget_bench [commits per scenario]   (default 3)
// MURVEL_BINARY names another murvel binary to measure.
// Fails (exit 1) when a commit takes longer than its budget plus 2 s.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "murvel/core/json.hpp"
#include "murvel/core/process.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/groundwork.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/turnstile.hpp"
#include "murvel/hooks/scripts.hpp"
#include "murvel/services/cloud_sync.hpp"
#include "support/fake_cloud.hpp"
#include "support/testing.hpp"

using namespace murvel;
namespace stdfs = std::filesystem;

namespace {

constexpr const char* kKey = "bench-key";

stdfs::path murvel_binary() {
  if (const char* other = std::getenv("MURVEL_BINARY"); other && *other) return other;
  // The benchmarks are built beside the murvel binary.
  return stdfs::read_symlink("/proc/self/exe").parent_path() / "murvel";
}

struct Bench {
  testing::GitRepo repo;
  testing::TempDir bin;
  testing::FakeCloud cloud;
  int files = 0;

  Bench() {
    cloud.set_api_key(kKey);
    cloud.load_default_project();
    stdfs::create_symlink(murvel_binary(), bin.path() / "murvel");
    set_npx("exit 1");
    repo.write("README", "x\n");
    repo.commit_all("initial");
    groundwork::save_local_config(repo.root(), Value(Dict{{"project_id", 42}}));
    repo.write("scripts/murvel-post-commit-upload.sh", scripts::post_commit_upload_script());
    testing::write_file(repo.root() / ".git/hooks/post-commit",
                        "#!/bin/sh\nexec bash scripts/murvel-post-commit-upload.sh\n");
    stdfs::permissions(repo.root() / ".git/hooks/post-commit", stdfs::perms::owner_all);
  }

  void set_npx(const std::string& body) {
    testing::write_file(bin.path() / "npx", "#!/bin/sh\n" + body + "\n");
    stdfs::permissions(bin.path() / "npx", stdfs::perms::owner_all);
  }

  process::Options options() const {
    process::Options o;
    o.cwd = repo.root().string();
    o.timeout = std::chrono::seconds(600);
    o.env_set = {{"PATH", bin.path().string() + ":" + std::getenv("PATH")},
                 {"MURVEL_API_KEY", kKey},
                 {"MURVEL_API_URL", cloud.url()},
                 {"SSL_CERT_FILE", testing::FakeCloud::ca_file().string()}};
    return o;
  }

  // Stages a new file with its attestation, commits, returns the seconds
  // `git commit` took (the post-commit script included).
  double commit() {
    const std::string file = "f" + std::to_string(++files);
    repo.write(file, file + "\n");
    repo.git({"add", file});
    std::string hash = groundwork::staged_diff_digest(repo.git({"diff", "--staged"}));
    testing::write_file(paths::commit_attestation(repo.root()), "staged_diff_hash: " + hash + "\nsummary: s\n");
    auto start = std::chrono::steady_clock::now();
    process::Result r = process::run({"git", "commit", "-q", "-m", file}, options());
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string said = text::strip(r.err);  // git hands hook output to standard error
    std::printf("  commit %-3s %6.2f s  %s\n", file.c_str(), s, said.substr(said.rfind('\n') + 1).c_str());
    return s;
  }

  double session_start() {
    auto start = std::chrono::steady_clock::now();
    process::run({"murvel", "sync", "--session-start"}, options());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  int unsent() const {
    int n = 0;
    for (const std::string& line : text::splitlines(repo.read(".murvel/.platform/log.jsonl")))
      if (line.find("\"synced\": false") != std::string::npos) ++n;
    return n;
  }
};

bool report(const char* what, std::vector<double> times, double budget) {
  std::sort(times.begin(), times.end());
  std::printf("%s: median %.2f s, max %.2f s (budget %.0f s)\n", what, times[times.size() / 2], times.back(), budget);
  return times.back() <= budget + 2.0;
}

}  // namespace

int main(int argc, char** argv) {
  const int commits = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const double commit_budget = std::chrono::duration<double>(cloud_sync::POST_COMMIT_SYNC_BUDGET).count();
  const double start_budget = std::chrono::duration<double>(cloud_sync::SESSION_START_SYNC_BUDGET).count();
  Bench b;
  bool ok = true;

  std::printf("cloud never answers:\n");
  b.cloud.set_hanging(true);
  std::vector<double> silent, starts;
  for (int i = 0; i < commits; ++i) silent.push_back(b.commit());
  for (int i = 0; i < commits; ++i) starts.push_back(b.session_start());
  ok &= report("post-commit, silent cloud", silent, commit_budget);
  ok &= report("session start, silent cloud", starts, start_budget);
  b.cloud.set_hanging(false);
  int left = b.unsent();
  process::Result r = process::run({"murvel", "sync"}, b.options());
  std::printf("left unsent by the bounded syncs: %d; after one plain sync: %d (exit %d)\n", left, b.unsent(),
              r.exit_code);
  ok &= left == commits && b.unsent() == 0;

  std::printf("cloud answers, npx never finishes:\n");
  b.set_npx("exec sleep 600");
  std::vector<double> slow_npx;
  for (int i = 0; i < commits; ++i) slow_npx.push_back(b.commit());
  ok &= report("post-commit, hanging npx", slow_npx, commit_budget);
  ok &= b.unsent() == 0;
  std::printf("cloud answers, another process refreshing:\n");
  b.set_npx("exit 1");
  std::vector<double> alone, beside, starts_alone, starts_beside;
  for (int i = 0; i < commits; ++i) alone.push_back(b.commit());
  for (int i = 0; i < commits; ++i) starts_alone.push_back(b.session_start());
  {
    turnstile::Locked refreshing(paths::refresh_lock(b.repo.root()), 0);
    for (int i = 0; i < commits; ++i) beside.push_back(b.commit());
    for (int i = 0; i < commits; ++i) starts_beside.push_back(b.session_start());
  }
  ok &= report("post-commit, no other refresh", alone, commit_budget);
  ok &= report("post-commit, beside a refresh under way", beside, commit_budget);
  report("session start, no other refresh", starts_alone, start_budget);
  ok &= report("session start, beside a refresh under way", starts_beside, start_budget);
  ok &= b.unsent() == 0;
  if (!ok) std::fprintf(stderr, "FAIL: a bounded sync overran its budget or left work behind\n");
  return ok ? 0 : 1;
}
