// grep_search of the bootstrap tool runner over a generated tree of 50,000
// files (10,000 of them in pruned folders: node_modules, build, .git), side by
// side with `grep -rniE` on the same tree, with and without excluding those
// folders. Warm page cache; medians of several rounds.
// Usage: grep_search_bench [rounds]
#include <unistd.h>
#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "murvel/bootstrap/tool_runner.hpp"
#include "murvel/core/process.hpp"
#include "murvel/core/text.hpp"

using namespace murvel;
namespace stdfs = std::filesystem;

namespace {

// Builds a throwaway source tree in the temp directory, then times three searches for the same
// pattern over it: the tool runner, a plain recursive grep, and a grep told to skip the pruned
// folders. The helpers here write the files and reduce the samples; main counts the planted
// matches while writing and later holds the runner's answer against that count. Ratios are printed
// only if the count agrees, and the tree is removed on either return.
void write(const stdfs::path& p, const std::string& content) {
  stdfs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the content is handed to the
  // system before the function returns.
  std::ofstream(p, std::ios::binary) << content;
}

std::string source_file(int n, bool needle) {
  std::string s;
  for (int i = 0; i < 40; ++i) {
    s += "static int value_" + std::to_string(n) + "_" + std::to_string(i) + " = compute(alpha, beta, " +
         std::to_string(i) + ");\n";
    if (needle && i == 20) s += "  // NEEDLE_" + std::to_string(n) + " marks this file\n";
  }
  return s;
}

double median(std::vector<double> v) {
  // Sorts its own copy, so the caller's samples keep their order. The vector must not be empty; an
  // even count yields the upper of the two middle values.
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  stdfs::path root = stdfs::temp_directory_path() / ("murvel-grep-bench-" + std::to_string(::getpid()));
  struct Cleanup {
    stdfs::path p;
    ~Cleanup() { stdfs::remove_all(p); }
  } cleanup{root};

  int files = 0, needles = 0;
  for (int d = 0; d < 400; ++d) {
    for (int f = 0; f < 100; ++f, ++files) {
      // One file in 400 gets a needle, so the 40,000 files under src hold 100, one matching line
      // each.
      bool needle = files % 400 == 7;
      needles += needle;
      write(root / ("src/d" + std::to_string(d) + "/f" + std::to_string(f) + ".c"), source_file(files, needle));
    }
  }
  // These needles are left out of the count, so a runner that entered the pruned folders would
  // report too many matches and fail the check below. The file number runs on from 40,000, and the
  // cap of 50,000 leaves the last folder 3,332 files instead of 3,334.
  for (const char* pruned : {"node_modules/pkg", "build/obj", ".git/objects"}) {
    for (int f = 0; f < 3334 && files < 50000; ++f, ++files)
      write(root / pruned / ("m" + std::to_string(f) + ".js"), source_file(files, f % 100 == 0));
  }
  std::printf("tree: %d files, %d matching lines outside the pruned folders\n", files, needles);

  tool_runner::ToolRunner runner(root);
  std::string answer;
  std::vector<double> ours, plain, excluded;
  const std::vector<std::string> plain_cmd = {"grep", "-rniE", "needle_[0-9]+", "."};
  std::vector<std::string> excluded_cmd = {"grep", "-rniE"};
  for (const char* d : {"node_modules", "build", ".git"}) excluded_cmd.push_back(std::string("--exclude-dir=") + d);
  excluded_cmd.push_back("needle_[0-9]+");
  excluded_cmd.push_back(".");
  process::Options popts;
  // Both greps search ".", so they depend on this working directory.
  popts.cwd = root.string();
  for (int i = 0; i < rounds + 1; ++i) {  // the first round warms the cache
    double a = bench::seconds([&] { answer = runner.grep_search(Value("needle_[0-9]+"), Value("*"), Value(1000000)); });
    double b = bench::seconds([&] { process::run(plain_cmd, popts); });
    double c = bench::seconds([&] { process::run(excluded_cmd, popts); });
    if (i == 0) continue;
    ours.push_back(a);
    plain.push_back(b);
    excluded.push_back(c);
  }
  const std::string expected_head = "Found " + std::to_string(needles) + " matches";
  if (!text::starts_with(answer, expected_head)) {
    std::fprintf(stderr, "FAIL: unexpected answer: %.200s\n", answer.c_str());
    return 1;
  }
  double m_ours = median(ours), m_plain = median(plain), m_excl = median(excluded);
  std::printf("grep_search          %.3f s\n", m_ours);
  std::printf("grep -rniE           %.3f s   ratio %.2f\n", m_plain, m_ours / m_plain);
  std::printf("grep -rniE --exclude %.3f s   ratio %.2f\n", m_excl, m_ours / m_excl);
  return 0;
}
