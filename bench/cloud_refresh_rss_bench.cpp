// Peak memory of the sync whose context refresh meets answers far larger than
// the client accepts: none, one (the guardrails) and all seven pooled
// downloads at once, each `MB` megabytes (default 500) streamed by the fake
// cloud, with its length announced or in chunks without one. Each row runs the built `murvel sync` in a fresh
// repository and reads its max RSS from wait4 through a small helper (this program run again with
// --measure), so that the fake cloud's own memory is not counted.
//
// Usage: cloud_refresh_rss_bench [MB]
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

#include "murvel/foundations/groundwork.hpp"
#include "murvel/protocol/http_client.hpp"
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
    groundwork::save_local_config(repo.root(), Value(Dict{{"project_id", 42}}));
    Run run = run_sync(repo.root(), bin.path(), cloud.url());
    std::printf("%-20s %10ld %12.1f %9.2f %6d\n", row.name, row.oversize.empty() ? 0L : mb, run.max_rss_mb, run.seconds,
                run.exit_code);
    ok &= run.exit_code == 0 || (run.exit_code == 1 && !row.oversize.empty());
  }
  return ok ? 0 : 1;
}
