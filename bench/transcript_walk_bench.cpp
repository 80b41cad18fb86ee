// The Claude Code transcript walk on a generated ~100 MB realistic
// transcript (see transcript_gen.hpp), side by side with `wc -l` on the same
// file (the I/O floor), medians of 7 runs; goal: within 5x. The file is
// written to the temp directory and removed afterwards; with `--keep` its
// path is printed and it stays, and a path given as argument is walked
// instead of a new one (for profiling); `--once FILE` walks it once and
// prints nothing (bench/transcript_walk.sh runs that against `wc -l` in
// hyperfine, process for process).
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "murvel/agents/claude_code.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/process.hpp"
#include "transcript_gen.hpp"

using namespace murvel;

int main(int argc, char** argv) {
  std::string arg = argc > 1 ? argv[1] : "";
  if (arg == "--once" && argc > 2) {
    auto once = claude_code::detail::walk_session(argv[2], std::nullopt, UINTMAX_MAX);
    return once && once->valid_entries > 0 ? 0 : 1;
  }
  bench::InputFile input = bench::input_file(arg, "transcript");
  const bool keep = input.keep;
  const std::string path = input.path;
  std::uintmax_t bytes = input.bytes;
  if (!input.generate) std::printf("transcript: %s, %.1f MB\n", path.c_str(), bytes / 1e6);
  if (input.generate) {
    std::string text;
    bench::TranscriptGen().fill(text, 100ull * 1000 * 1000, true);
    bytes = text.size();
    std::size_t lines = 0;
    for (char c : text) lines += c == '\n';
    {
      std::ofstream out(path, std::ios::binary);
      out << text;
    }
    std::printf("transcript: %s, %.1f MB, %zu lines\n", keep ? path.c_str() : "(temporary)", bytes / 1e6, lines);
  }

  double wc = bench::median_of(7, [&] { process::run({"wc", "-l", path}); });
  std::optional<claude_code::ClaudeSessionWalk> walk;
  double walk_s =
      bench::median_of(7, [&] { walk = claude_code::detail::walk_session(path, std::nullopt, UINTMAX_MAX); });
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);

  std::printf("wc -l                : %7.3f s  (%6.0f MB/s)\n", wc, bytes / 1e6 / wc);
  std::printf("transcript walk      : %7.3f s  (%6.0f MB/s)  %.1fx wc -l\n", walk_s, bytes / 1e6 / walk_s, walk_s / wc);
  if (walk)
    std::printf("walk: %lld valid, %lld invalid, %lld API calls, %zu written, peak RSS %.1f MB\n",
                static_cast<long long>(walk->valid_entries), static_cast<long long>(walk->invalid_entries),
                static_cast<long long>(walk->totals.api_calls), walk->written_count(), ru.ru_maxrss / 1024.0);
  if (arg.empty()) std::remove(path.c_str());
  return walk ? 0 : 1;
}
