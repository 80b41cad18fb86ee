// Peak memory of the sync that uploads a commit whose archived ledger segment
// is large. Each row runs the built `murvel sync` (the binary users get) in a
// fresh repository against the in-process fake cloud and reads its max RSS
// from wait4. The cloud's copy of the body lives in this process, whose size
// a spawned child's max RSS would include (the kernel counts the memory a
// process had before its exec): murvel is forked by a small helper, this
// program run again with --measure, which reports the figure.
//
// Usage: cloud_upload_rss_bench [segment MB ...]   (default 0 50 200)
//        cloud_upload_rss_bench --long-line [MB ...]  (default 100 1000)
// The second form puts one zero-filled line of that size (damaged: longer
// than any record) ahead of an unsent attestation line in the log, written
// out (real zeros, not a hole), and measures the sync that sends the line and
// marks it: the long line is copied into the rewritten log, never held whole.
// MURVEL_BINARY names another murvel binary to measure.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/repository.hpp"
#include "support/fake_cloud.hpp"
#include "support/testing.hpp"

using namespace murvel;
namespace stdfs = std::filesystem;

namespace {

constexpr const char* kKey = "bench-key";

// A ledger segment of about `mb` megabytes, one record a line.
void write_segment(const stdfs::path& path, long mb) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) std::exit(2);
  const std::string pad(120, 'x');
  long written = 0;
  for (long seq = 1; written < mb * 1024 * 1024; ++seq)
    written +=
        std::fprintf(f, "{\"seq\": %ld, \"event\": \"milestone\", \"note\": \"caf\xc3\xa9 %s\"}\n", seq, pad.c_str());
  std::fclose(f);
}

bench::MeasuredRun run_sync(const stdfs::path& repo, const stdfs::path& bin, const std::string& url) {
  return bench::run_measured_sync(repo, bin, kKey, url, testing::FakeCloud::ca_file());
}

}  // namespace

// A file of `mb` megabytes of zero bytes, written out.
void write_zeros(const stdfs::path& path, long mb) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) std::exit(2);
  const std::string block(1 << 20, '\0');
  for (long i = 0; i < mb; ++i)
    if (std::fwrite(block.data(), 1, block.size(), f) != block.size()) std::exit(2);
  std::fclose(f);
}

int long_lines(const std::vector<long>& sizes, const testing::FakeCloud& cloud, const stdfs::path& bin) {
  std::printf("%-14s %12s %9s %6s %8s\n", "long line MB", "max RSS MB", "seconds", "exit", "marked");
  bool ok = true;
  for (long mb : sizes) {
    if (mb < 16) continue;  // shorter lines are records, not damage
    testing::GitRepo repo;
    repo.write("README", "x\n");
    repo.commit_all("initial");
    repository::save_local_config(repo.root(), Value(Dict{{"project_id", 42}}));
    const std::string commit(40, 'a');
    const std::string line = "{\"commit\": \"" + commit + "\", \"branch\": \"main\", \"synced\": false}\n";
    const stdfs::path log = paths::log_jsonl(repo.root());
    write_zeros(log, mb);
    fs::append(log, "\n" + line);
    bench::MeasuredRun run = run_sync(repo.root(), bin, cloud.url());
    // The line after the long one is marked; the long one is still there.
    const auto size = static_cast<std::uintmax_t>(mb) << 20;
    std::string tail;
    if (FILE* f = std::fopen(log.c_str(), "r")) {
      std::fseek(f, static_cast<long>(size), SEEK_SET);
      char buf[512];
      tail.assign(buf, std::fread(buf, 1, sizeof buf, f));
      std::fclose(f);
    }
    const bool marked = tail == "\n{\"commit\": \"" + commit + "\", \"branch\": \"main\", \"synced\": true}\n";
    std::printf("%-14ld %12.1f %9.2f %6d %8s\n", mb, run.max_rss_mb, run.seconds, run.exit_code, marked ? "yes" : "NO");
    ok &= marked && run.exit_code == 0;
  }
  return ok ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc > 3 && std::string(argv[1]) == "--measure") return bench::measure(argv[2], argv + 3);
  const bool long_line = argc > 1 && std::string(argv[1]) == "--long-line";
  std::vector<long> sizes;
  for (int i = long_line ? 2 : 1; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
  if (sizes.empty()) sizes = long_line ? std::vector<long>{100, 1000} : std::vector<long>{0, 50, 200};

  testing::FakeCloud cloud;
  cloud.set_api_key(kKey);
  cloud.load_default_project();
  testing::TempDir bin;
  testing::write_file(bin.path() / "npx", "#!/bin/sh\nexit 1\n");
  stdfs::permissions(bin.path() / "npx", stdfs::perms::owner_all);

  if (long_line) return long_lines(sizes, cloud, bin.path());

  std::printf("%-14s %10s %12s %9s %6s\n", "segment MB", "body MB", "max RSS MB", "seconds", "exit");
  bool ok = true;
  for (long mb : sizes) {
    testing::GitRepo repo;
    repo.write("README", "x\n");
    repo.commit_all("initial");
    repository::save_local_config(repo.root(), Value(Dict{{"project_id", 42}}));
    const std::string commit(40, 'a');
    const stdfs::path archive = paths::attestations_dir(repo.root());
    stdfs::create_directories(archive);
    fs::write_atomic(archive / (commit + ".yaml"), "summary: a large change\nagent: claude-code\n");
    if (mb > 0) write_segment(archive / (commit + ".ledger.jsonl"), mb);
    fs::write_atomic(paths::log_jsonl(repo.root()),
                     "{\"commit\": \"" + commit + "\", \"branch\": \"main\", \"synced\": false}\n");
    cloud.clear_requests();
    bench::MeasuredRun run = run_sync(repo.root(), bin.path(), cloud.url());
    auto seen = cloud.requests_for("attestations");
    const double body_mb = seen.empty() ? 0 : seen.back().body.size() / (1024.0 * 1024.0);
    std::printf("%-14ld %10.1f %12.1f %9.2f %6d\n", mb, body_mb, run.max_rss_mb, run.seconds, run.exit_code);
    // The segment must have gone with the entry.
    ok &= run.exit_code == 0 && seen.size() == 1 && body_mb >= 0.9 * static_cast<double>(mb);
  }
  return ok ? 0 : 1;
}
