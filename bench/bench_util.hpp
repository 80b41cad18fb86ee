// Small helpers shared by the benchmarks.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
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

}  // namespace murvel::bench
