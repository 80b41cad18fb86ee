// Peak memory of the sync that uploads a commit whose archived ledger segment
// is large. Each row runs the built `murvel sync` (the binary users get) in a
// fresh repository against the in-process fake cloud and reads its max RSS
// from wait4. The cloud's copy of the body lives in this process, whose size
// a spawned child's max RSS would include (the kernel counts the memory a
// process had before its exec): murvel is forked by a small helper, this
// program run again with --measure, which reports the figure.
//
// Usage: cloud_upload_rss_bench [segment MB ...]   (default 0 50 200)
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

int main(int argc, char** argv) {
  if (argc > 3 && std::string(argv[1]) == "--measure") return measure(argv[2], argv + 3);
  std::vector<long> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
  if (sizes.empty()) sizes = {0, 50, 200};

  testing::FakeCloud cloud;
  cloud.set_api_key(kKey);
  cloud.load_default_project();
  testing::TempDir bin;
  testing::write_file(bin.path() / "npx", "#!/bin/sh\nexit 1\n");
  stdfs::permissions(bin.path() / "npx", stdfs::perms::owner_all);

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
