// Small helpers shared by the benchmarks.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace murvel::bench {

// Wall-clock seconds one call of `f` takes.
template <class F>
double seconds(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The middle value of a set of timings.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The median of `runs` timings of `f`.
template <class F>
double median_of(int runs, F&& f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) times.push_back(seconds(f));
  return median(times);
}

// The file a walk bench reads: the path given as its argument, or (no
// argument, or `--keep`) a new empty temporary file the bench fills itself.
struct InputFile {
  std::string path;
  std::uintmax_t bytes = 0;  // of a given file; 0 for a new one
  bool generate = false;     // a new file to fill
  bool keep = false;         // leave the new file in place afterwards
};

inline InputFile input_file(const std::string& arg, const char* name) {
  InputFile f;
  f.keep = arg == "--keep";
  if (!arg.empty() && !f.keep) {
    f.path = arg;
    f.bytes = std::filesystem::file_size(f.path);
    return f;
  }
  std::string tmpl = std::string("/tmp/murvel-") + name + "-bench-XXXXXX";
  int fd = mkstemp(tmpl.data());
  if (fd < 0) throw std::filesystem::filesystem_error("mkstemp", std::error_code(errno, std::generic_category()));
  close(fd);
  f.path = tmpl;
  f.generate = true;
  return f;
}

// The murvel binary a bench measures: MURVEL_BINARY, else the one built
// beside the benchmarks.
inline std::filesystem::path murvel_binary() {
  if (const char* chosen = std::getenv("MURVEL_BINARY"); chosen && *chosen) return chosen;
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "murvel";
}

// The helper of the max-RSS benches (the bench run again with --measure):
// runs the command given, reports its exit status and max RSS (kB) in `out`.
// Forked from a small process, so that the bench's own memory (a fake
// cloud's copy of a body) is not counted in the child's figure.
inline int measure(const char* out, char** command) {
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

struct MeasuredRun {
  int exit_code = -1;
  double max_rss_mb = 0;
  double seconds = 0;
};

// Runs `murvel sync` in `repo` through the --measure helper, with `bin` ahead
// on PATH, HOME at the repository and the cloud's key, URL and CA file.
inline MeasuredRun run_measured_sync(const std::filesystem::path& repo, const std::filesystem::path& bin,
                                     const std::string& key, const std::string& url,
                                     const std::filesystem::path& ca_file) {
  namespace stdfs = std::filesystem;
  std::vector<std::string> env_text = {"PATH=" + bin.string() + ":" + std::getenv("PATH"), "HOME=" + repo.string(),
                                       "MURVEL_API_KEY=" + key, "MURVEL_API_URL=" + url,
                                       "SSL_CERT_FILE=" + ca_file.string()};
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
  MeasuredRun run;
  if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data()) != 0) return run;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long kb = 0;
  FILE* f = std::fopen(figures.c_str(), "r");
  if (!f || std::fscanf(f, "%d %ld", &run.exit_code, &kb) != 2) run.exit_code = -1;
  if (f) std::fclose(f);
  run.max_rss_mb = static_cast<double>(kb) / 1024.0;
  return run;
}

}  // namespace murvel::bench
