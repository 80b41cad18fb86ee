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
// Two more scenarios, each in a repository of its own:
//   --refusing: the cloud answers 400 to every upload while 40 lines are
//     unsent; counts the upload requests of a commit, a plain sync and a
//     session start, and whether the context refresh still ran after each.
//     Fails when one of them sends more than 10 upload requests or leaves
//     the refresh out.
//   --long-line [MB]: a damaged line of MB megabytes (default 1000, written
//     out as zeros) in the log ahead of the new lines; times the commits,
//     tells how many of their lines are still marked unsent, then runs one
//     plain `murvel sync` (no time limit), which must mark them all.
//
// Usage: cloud_commit_budget_bench [commits per scenario] [--refusing] [--long-line [MB]]
//   (default 3 commits; no scenario named: every one)
// MURVEL_BINARY names another murvel binary to measure.
// Fails (exit 1) when a commit takes longer than its budget plus 2 s.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/process.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/file_lock.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/hooks/scripts.hpp"
#include "murvel/services/sync_run.hpp"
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
    repository::save_local_config(repo.root(), Value(Dict{{"project_id", 42}}));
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
    std::string hash = repository::staged_diff_digest(repo.git({"diff", "--staged"}));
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

  double plain_sync() {
    auto start = std::chrono::steady_clock::now();
    process::run({"murvel", "sync"}, options());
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

const double commit_budget = std::chrono::duration<double>(sync_run::POST_COMMIT_SYNC_BUDGET).count();
const double start_budget = std::chrono::duration<double>(sync_run::SESSION_START_SYNC_BUDGET).count();

// A cloud that refuses every upload (a change of schema on its side) while 40
// lines wait: the upload requests each kind of sync sends, and whether the
// context refresh still had its turn.
bool refusing(int commits) {
  std::printf("cloud refuses every upload, 40 lines unsent:\n");
  Bench b;
  std::string lines;
  for (int i = 0; i < 40; ++i) {
    char commit[41];
    std::snprintf(commit, sizeof commit, "%040x", 0xbe0000 + i);
    lines += "{\"commit\": \"" + std::string(commit) + "\", \"branch\": \"main\", \"synced\": false}\n";
  }
  fs::create_directories(paths::platform_dir(b.repo.root()));
  fs::append(paths::log_jsonl(b.repo.root()), lines);
  b.cloud.fail("attestations", 400);
  bool ok = true;
  auto row = [&](const char* what, const std::function<double()>& run) {
    b.cloud.clear_requests();
    const double s = run();
    const std::size_t uploads = b.cloud.requests_for("attestations").size();
    const bool refreshed = !b.cloud.requests_for("context").empty();
    std::printf("  %-14s %3zu upload requests, refresh %s, %5.2f s, %d unsent\n", what, uploads,
                refreshed ? "ran" : "LEFT OUT", s, b.unsent());
    ok &= uploads <= 10 && refreshed;
  };
  for (int i = 0; i < commits; ++i) row("commit", [&] { return b.commit(); });
  row("murvel sync", [&] { return b.plain_sync(); });
  row("session start", [&] { return b.session_start(); });
  return ok;
}

// A damaged line of `mb` megabytes in the log, ahead of every line the
// commits add: how long each commit is held.
bool long_line(int commits, long mb) {
  std::printf("a damaged line of %ld MB in the log:\n", mb);
  Bench b;
  const stdfs::path log = paths::log_jsonl(b.repo.root());
  fs::create_directories(log.parent_path());
  {
    FILE* f = std::fopen(log.c_str(), "w");
    if (!f) return false;
    const std::string block(1 << 20, '\0');
    for (long i = 0; i < mb; ++i)
      if (std::fwrite(block.data(), 1, block.size(), f) != block.size()) return false;
    std::fputc('\n', f);
    std::fclose(f);
  }
  std::vector<double> times;
  for (int i = 0; i < commits; ++i) times.push_back(b.commit());
  bool ok = report("post-commit, damaged line", times, commit_budget);
  const int left = b.unsent();
  const double s = b.plain_sync();
  std::printf("lines the commits left unsent: %d of %d; after one plain sync (%.2f s): %d\n", left, commits, s,
              b.unsent());
  return ok && b.unsent() == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int commits = 3;
  bool only_refusing = false, only_long = false;
  long long_mb = 1000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--refusing") {
      only_refusing = true;
    } else if (arg == "--long-line") {
      only_long = true;
      if (i + 1 < argc && std::atol(argv[i + 1]) > 0) long_mb = std::atol(argv[++i]);
    } else {
      commits = std::max(1, std::atoi(argv[i]));
    }
  }
  if (only_refusing || only_long) {
    bool ok = true;
    if (only_refusing) ok &= refusing(commits);
    if (only_long) ok &= long_line(commits, long_mb);
    if (!ok) std::fprintf(stderr, "FAIL: a sync overran its budget or its bound on upload requests\n");
    return ok ? 0 : 1;
  }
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
    file_lock::Locked refreshing(paths::refresh_lock_target(b.repo.root()), 0);
    for (int i = 0; i < commits; ++i) beside.push_back(b.commit());
    for (int i = 0; i < commits; ++i) starts_beside.push_back(b.session_start());
  }
  ok &= report("post-commit, no other refresh", alone, commit_budget);
  ok &= report("post-commit, beside a refresh under way", beside, commit_budget);
  report("session start, no other refresh", starts_alone, start_budget);
  ok &= report("session start, beside a refresh under way", starts_beside, start_budget);
  ok &= b.unsent() == 0;
  ok &= refusing(commits);
  ok &= long_line(commits, long_mb);
  if (!ok) std::fprintf(stderr, "FAIL: a bounded sync overran its budget or left work behind\n");
  return ok ? 0 : 1;
}
