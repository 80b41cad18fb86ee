// The byte search the ledger scans whole files with (text::find_bytes, on
// vector instructions) against glibc's memmem and std::string_view::find, on
// ledger-like JSON lines and the needles the ledger looks for.
//
// Usage: substring_search_bench [megabytes]   (default 64)
#include <string.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bench_util.hpp"
#include "murvel/core/text.hpp"

using murvel::bench::median_of;

namespace {

// Every place of `needle` in `s`, found with `find`; the count keeps the
// search from being optimised away.
template <class Find>
std::size_t count_all(std::string_view s, std::string_view needle, Find&& find) {
  // Each search resumes one byte after the last hit, so overlapping hits count too: "aa" in "aaa"
  // gives 2, at 0 and 1. After a hit on the last byte, `find` is called with a start equal to
  // s.size() and must answer npos.
  std::size_t n = 0;
  for (std::size_t at = find(s, 0, needle); at != std::string_view::npos; at = find(s, at + 1, needle)) ++n;
  return n;
}

}  // namespace

// Runs each needle through three searches over the same text and stops with 1 as soon as their hit
// counts differ, so speeds are printed only for a needle on which all three agree.
int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : 64;
  // Lines like the ledger's: mostly tool events, a milestone now and then.
  const char* lines[] = {
      R"({"ts":"2026-03-01T12:00:00Z","event":"tool","data":{"tool":"Edit","path":"src/murvel/services/ledger.cpp","session_id":"5b0c1f2e-8d7a-4c3b-9e21-7f6a5d4c3b2a"},"prev_hash":"3f8a6c1d9e2b7a4f5c0d8e1b6a3f9c2d7e4b1a8f5c2d9e6b3a0f7c4d1e8b5a2f","hash":"9c2d7e4b1a8f5c2d9e6b3a0f7c4d1e8b5a2f3f8a6c1d9e2b7a4f5c0d8e1b6a3f"})",
      R"({"ts":"2026-03-01T12:00:01Z","event":"tool","data":{"tool":"Bash","command":"ctest --test-dir build -j3 --output-on-failure","exit":0},"prev_hash":"9c2d7e4b1a8f5c2d9e6b3a0f7c4d1e8b5a2f3f8a6c1d9e2b7a4f5c0d8e1b6a3f","hash":"a0f7c4d1e8b5a2f3f8a6c1d9e2b7a4f5c0d8e1b6a3f9c2d7e4b1a8f5c2d9e6b3"})",
      R"({"ts":"2026-03-01T12:00:02Z","event":"milestone","data":{"kind":"tests-run","evidence":{"cmd":"ctest","exit":"0"},"provenance":"harness"},"prev_hash":"a0f7c4d1e8b5a2f3f8a6c1d9e2b7a4f5c0d8e1b6a3f9c2d7e4b1a8f5c2d9e6b3","hash":"5c0d8e1b6a3f9c2d7e4b1a8f5c2d9e6b3a0f7c4d1e8b5a2f3f8a6c1d9e2b7a4f"})",
  };
  std::string text;
  // Shifting by 20 turns MiB into bytes. Whole lines are added, so the text ends up to one line
  // past the requested size.
  for (std::size_t i = 0; text.size() < megabytes << 20; ++i) {
    text += lines[i % 7 == 6 ? 2 : i % 2];
    text += '\n';
  }
  // Only the first needle occurs, once in each milestone line. The other four match nothing in
  // these lines, so their rows time one scan of the text from end to end.
  const std::vector<std::string_view> needles = {"\"milestone\"", "\"review-round\"", "\"sealed\"", "\"ref\"", "\\u"};
  auto simd = [](std::string_view s, std::size_t from, std::string_view n) {
    return murvel::text::find_bytes(s, from, n);
  };
  auto mem = [](std::string_view s, std::size_t from, std::string_view n) -> std::size_t {
    // Without this check a start past the end would make s.size() - from wrap round to a huge
    // length.
    if (from > s.size()) return std::string_view::npos;
    const void* hit = ::memmem(s.data() + from, s.size() - from, n.data(), n.size());
    // The offset is taken from s.data() and not from the place the search started, so it is a
    // position in the whole text like those of the other two searches.
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - s.data()) : std::string_view::npos;
  };
  auto standard = [](std::string_view s, std::size_t from, std::string_view n) { return s.find(n, from); };
  const double mb = static_cast<double>(text.size()) / (1 << 20);
  std::printf("%.0f MiB of ledger lines; GiB/s, median of 7 (higher is faster)\n", mb);
  std::printf("%-16s %10s %10s %10s %10s\n", "needle", "hits", "find_bytes", "memmem", "sv::find");
  for (std::string_view needle : needles) {
    // The timed lambdas write here by reference; the seven runs of a search overwrite one slot
    // with the same count.
    std::size_t hits[3] = {};
    const double a = median_of(7, [&] { hits[0] = count_all(text, needle, simd); });
    const double b = median_of(7, [&] { hits[1] = count_all(text, needle, mem); });
    const double c = median_of(7, [&] { hits[2] = count_all(text, needle, standard); });
    if (hits[0] != hits[1] || hits[1] != hits[2]) {
      std::fprintf(stderr, "the searches disagree on %.*s\n", static_cast<int>(needle.size()), needle.data());
      return 1;
    }
    // MiB / 1024 / seconds gives GiB/s: 64 MiB in 0.01 s prints 6.25. The needle is printed with
    // an explicit length because a string_view need not end in a null byte.
    std::printf("%-16.*s %10zu %10.2f %10.2f %10.2f\n", static_cast<int>(needle.size()), needle.data(), hits[0],
                mb / 1024 / a, mb / 1024 / b, mb / 1024 / c);
  }
  return 0;
}
