// Readers of outside input on hand-made hostile documents, each at 1x, 2x
// and 4x its base size: every doubling should cost about twice the time
// (linear), never four times. Each run is a child process so its peak memory
// (max RSS) is its own; the best of `repeats` runs counts (a shared machine
// only ever makes a run slower), in wall-clock and in CPU seconds.
//
// Usage: hostile_input_bench [scale] [filter] [repeats]   (scale multiplies
// every base size; only cases whose name holds `filter` run; 3 repeats)
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "murvel/agents/claude_code.hpp"
#include "murvel/commands/check.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/foundations/repository.hpp"

using namespace murvel;
namespace stdfs = std::filesystem;

namespace {

struct Case {
  const char* name;
  std::function<std::string(std::size_t)> make;  // the input at a size factor
  // Reads the input; a case on disk gets the path of a file holding it,
  // written before the clock starts.
  std::function<void(const std::string&)> read;
  std::size_t base;
  bool on_disk = false;
};

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

std::string int_keys(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += std::to_string(i) + ": v\n";
  return out;
}

// A scalar of `size` bytes under an anchor, then four levels of ten aliases.
std::string wide_aliases(std::size_t size) {
  std::string doc = "a: &a " + std::string(size, 'x') + "\n";
  for (char c = 'b'; c <= 'e'; ++c) {
    doc += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) doc += (i ? ", *" : "*") + std::string(1, static_cast<char>(c - 1));
    doc += "]\n";
  }
  return doc;
}

void yaml_load(const std::string& doc) {
  try {
    (void)yaml::load(doc);
  } catch (const yaml::Error&) {
  }
}

stdfs::path scratch() { return stdfs::temp_directory_path() / ("murvel-hostile-" + std::to_string(::getpid())); }

// What `murvel check` does with an attestation: the text load for the hash
// and one typed load.
void attestation_check(const std::string& path) {
  commands::check::Attestation attestation{stdfs::path(path)};
  (void)commands::check::detail::parse_attestation(attestation);
  try {
    (void)attestation.typed();
  } catch (const std::exception&) {
  }
}

void transcript_walk(const std::string& path) {
  std::size_t lines = 0;
  claude_code::for_each_line(path, [&](std::string_view) {
    ++lines;
    return true;
  });
}

void hook_payload(const std::string& bytes) {
  int fd = ::memfd_create("payload", 0);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  ::lseek(fd, 0, SEEK_SET);
  repository::PayloadLimits limits;
  limits.max_bytes = bytes.size() + 1;
  limits.timeout_seconds = 60;
  (void)repository::read_hook_payload_from(fd, limits);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t scale = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1;
  const std::string filter = argc > 2 ? argv[2] : "";
  const int repeats = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const std::vector<Case> cases = {
      {"yaml decimal int (digits)", [](std::size_t n) { return "a: " + std::string(n, '1'); }, yaml_load, 200000},
      {"yaml hex int (digits)", [](std::size_t n) { return "a: 0x" + std::string(n, 'f'); }, yaml_load, 200000},
      {"yaml sexagesimal int (bytes)", [](std::size_t n) { return "a: 1" + repeat(":59", n / 3); }, yaml_load, 300000},
      {"yaml 60k int keys (keys)", int_keys, yaml_load, 60000},
      {"yaml wide aliases (scalar bytes)", wide_aliases, yaml_load, 65536},
      {"check: decimal int (digits)", [](std::size_t n) { return "a: " + std::string(n, '1'); }, attestation_check,
       200000, true},
      {"check: hex int (digits)", [](std::size_t n) { return "a: 0x" + std::string(n, 'f'); }, attestation_check,
       200000, true},
      {"check: sexagesimal int (bytes)", [](std::size_t n) { return "a: 1" + repeat(":59", n / 3); }, attestation_check,
       300000, true},
      {"check: int keys (keys)", int_keys, attestation_check, 60000, true},
      {"check: wide aliases (scalar bytes)", wide_aliases, attestation_check, 65536, true},
      {"json big int (digits)", [](std::size_t n) { return std::string(n, '7'); },
       [](const std::string& s) { (void)json::parse(s); }, 200000},
      {"hook payload big int (digits)", [](std::size_t n) { return "{\"a\": " + std::string(n, '7') + "}"; },
       hook_payload, 200000},
      {"transcript bare CR (bytes)", [](std::size_t n) { return std::string(n, '\r'); }, transcript_walk, 1u << 20,
       true},
  };

  std::printf("%-36s %10s %9s %9s %10s %7s\n", "case", "size", "seconds", "CPU s", "max RSS MB", "x prev");
  for (const Case& c : cases) {
    if (std::string_view(c.name).find(filter) == std::string_view::npos) continue;
    double prev = 0;
    for (std::size_t factor : {1, 2, 4}) {
      std::size_t size = c.base * scale * factor;
      std::string input = c.make(size);
      double best = -1, best_cpu = -1, rss_mb = 0;
      for (int r = 0; r < repeats; ++r) {
        int pipefd[2];
        if (::pipe(pipefd) != 0) return 1;
        pid_t pid = ::fork();
        if (pid == 0) {
          ::close(pipefd[0]);
          std::string arg = input;
          if (c.on_disk) {
            arg = scratch().string();
            fs::write_atomic(arg, input);
          }
          double t = bench::seconds([&] { c.read(arg); });
          if (c.on_disk) stdfs::remove(arg);
          (void)!::write(pipefd[1], &t, sizeof t);
          ::_exit(0);
        }
        ::close(pipefd[1]);
        double t = -1;
        (void)!::read(pipefd[0], &t, sizeof t);
        ::close(pipefd[0]);
        int status = 0;
        rusage usage{};
        ::wait4(pid, &status, 0, &usage);
        // The child's CPU time includes the fork's copy-on-write faults;
        // small next to the reads measured here.
        double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        if (best < 0 || t < best) best = t;
        if (best_cpu < 0 || cpu < best_cpu) best_cpu = cpu;
        rss_mb = usage.ru_maxrss / 1024.0;
      }
      std::printf("%-36s %10zu %9.4f %9.4f %10.1f", c.name, size, best, best_cpu, rss_mb);
      if (prev > 0) std::printf(" %7.2f", best / prev);
      std::printf("\n");
      std::fflush(stdout);
      prev = best;
    }
  }
  return 0;
}
