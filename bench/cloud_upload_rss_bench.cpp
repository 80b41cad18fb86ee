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
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "murvel/core/fs.hpp"
#include "murvel/foundations/groundwork.hpp"
#include "murvel/foundations/paths.hpp"
#include "support/fake_cloud.hpp"
#include "support/testing.hpp"

extern char** environ;

using namespace murvel;
namespace stdfs = std::filesystem;

namespace {

constexpr const char* kKey = "bench-key";

stdfs::path murvel_binary() {
  if (const char* chosen = std::getenv("MURVEL_BINARY"); chosen && *chosen) return chosen;
  // The benchmarks are built beside the murvel binary.
  return stdfs::read_symlink("/proc/self/exe").parent_path() / "murvel";
}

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

// The helper: runs the command given, reports its exit status and max RSS
// (kB) in `out`.
int measure(const char* out, char** command) {
  pid_t pid = fork();
  if (pid < 0) return 125;
  if (pid == 0) {
    execv(command[0], command);
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid) return 125;
  FILE* f = std::fopen(out, "w");
  if (!f) return 125;
  std::fprintf(f, "%d %ld\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1, usage.ru_maxrss);
  std::fclose(f);
  return 0;
}

struct Run {
  int exit_code = -1;
  double max_rss_mb = 0;
  double seconds = 0;
};

Run run_sync(const stdfs::path& repo, const stdfs::path& bin, const std::string& url) {
  std::vector<std::string> env_text = {"PATH=" + bin.string() + ":" + std::getenv("PATH"), "HOME=" + repo.string(),
                                       std::string("MURVEL_API_KEY=") + kKey, "MURVEL_API_URL=" + url,
                                       "SSL_CERT_FILE=" + testing::FakeCloud::ca_file().string()};
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string self = stdfs::read_symlink("/proc/self/exe").string();
  const std::string figures = (repo.parent_path() / "figures").string();
  std::string arg0 = self, flag = "--measure", out = figures, exe = murvel_binary().string(), sync = "sync";
  char* argv[] = {arg0.data(), flag.data(), out.data(), exe.data(), sync.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, repo.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  auto start = std::chrono::steady_clock::now();
  Run run;
  if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data()) != 0) return run;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long kb = 0;
  FILE* f = std::fopen(figures.c_str(), "r");
  if (!f || std::fscanf(f, "%d %ld", &run.exit_code, &kb) != 2) run.exit_code = -1;
  if (f) std::fclose(f);
  run.max_rss_mb = kb / 1024.0;
  return run;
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
    groundwork::save_local_config(repo.root(), Value(Dict{{"project_id", 42}}));
    const std::string commit(40, 'a');
    const std::string line = "{\"commit\": \"" + commit + "\", \"branch\": \"main\", \"synced\": false}\n";
    const stdfs::path log = paths::log_jsonl(repo.root());
    write_zeros(log, mb);
    fs::append(log, "\n" + line);
    Run run = run_sync(repo.root(), bin, cloud.url());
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
  if (argc > 3 && std::string(argv[1]) == "--measure") return measure(argv[2], argv + 3);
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
    groundwork::save_local_config(repo.root(), Value(Dict{{"project_id", 42}}));
    const std::string commit(40, 'a');
    const stdfs::path archive = paths::attestations_dir(repo.root());
    stdfs::create_directories(archive);
    fs::write_atomic(archive / (commit + ".yaml"), "summary: a large change\nagent: claude-code\n");
    if (mb > 0) write_segment(archive / (commit + ".ledger.jsonl"), mb);
    fs::write_atomic(paths::log_jsonl(repo.root()),
                     "{\"commit\": \"" + commit + "\", \"branch\": \"main\", \"synced\": false}\n");
    cloud.clear_requests();
    Run run = run_sync(repo.root(), bin.path(), cloud.url());
    auto seen = cloud.requests_for("attestations");
    const double body_mb = seen.empty() ? 0 : seen.back().body.size() / (1024.0 * 1024.0);
    std::printf("%-14ld %10.1f %12.1f %9.2f %6d\n", mb, body_mb, run.max_rss_mb, run.seconds, run.exit_code);
    // The segment must have gone with the entry.
    ok &= run.exit_code == 0 && seen.size() == 1 && body_mb >= 0.9 * static_cast<double>(mb);
  }
  return ok ? 0 : 1;
}
