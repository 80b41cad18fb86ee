// Time from starting `murvel mcp serve` to its answer to `initialize`, the
// wait an agent host sees when it opens the tool server; `murvel --version`
// to its output beside it as the start-up baseline.
// Usage: mcp_serve_bench [path/to/murvel] [runs]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Seconds from fork to the first newline on the child's stdout.
double first_line(const std::vector<std::string>& argv, const std::string& input) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) std::exit(1);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  if (!input.empty() && write(in[1], input.data(), input.size()) < 0) std::exit(1);
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') {
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  close(in[1]);
  while (read(out[0], &c, 1) == 1) {
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return s;
}

void report(const char* name, std::vector<double> t) {
  std::sort(t.begin(), t.end());
  double mean = 0;
  for (double x : t) mean += x;
  mean /= static_cast<double>(t.size());
  std::printf("%-34s median %6.2f ms  min %6.2f ms  mean %6.2f ms  (%zu runs)\n", name, t[t.size() / 2] * 1e3,
              t.front() * 1e3, mean * 1e3, t.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::string murvel =
      argc > 1 ? argv[1] : (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "murvel").string();
  int runs = argc > 2 ? std::atoi(argv[2]) : 200;
  const std::string init =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-06-18\","
      "\"capabilities\":{},\"clientInfo\":{\"name\":\"bench\",\"version\":\"0\"}}}\n";
  std::vector<double> serve, version;
  for (int i = 0; i < runs; ++i) {
    serve.push_back(first_line({murvel, "mcp", "serve"}, init));
    version.push_back(first_line({murvel, "--version"}, ""));
  }
  report("mcp serve: start to first answer", serve);
  report("--version: start to output", version);
  return 0;
}
