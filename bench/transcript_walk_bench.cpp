// The Claude Code transcript walk on a generated ~100 MB transcript, side by
// side with `wc -l` on the same file (the I/O floor). The file is written to
// the temp directory and removed afterwards.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "murvel/agents/anthropic_adapter.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/process.hpp"

using namespace murvel;

template <class F>
static double best_of(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

static std::string tool_use(int i) {
  Dict input;
  std::string name;
  switch (i % 4) {
    case 0: name = "Read"; input.set("file_path", Value("/home/dev/app/src/module" + std::to_string(i % 97) + "/file.ts")); break;
    case 1: name = "Bash"; input.set("command", Value(i % 8 == 1 ? "npm test -- --runInBand" : "git status --short")); break;
    case 2: name = "Edit"; input.set("file_path", Value("/home/dev/app/src/edit" + std::to_string(i % 300) + ".ts"));
            input.set("old_string", Value(std::string(200, 'o'))); input.set("new_string", Value(std::string(220, 'n'))); break;
    default: name = "Grep"; input.set("pattern", Value("TODO|FIXME")); break;
  }
  Dict block{{Value("type"), Value("tool_use")}, {Value("id"), Value("toolu_" + std::to_string(i))},
             {Value("name"), Value(name)}, {Value("input"), Value(std::move(input))}};
  Dict usage{{Value("input_tokens"), Value(12)}, {Value("cache_creation_input_tokens"), Value(i == 0 ? 24000 : 350)},
             {Value("cache_read_input_tokens"), Value(24000 + i)}, {Value("output_tokens"), Value(180)}};
  Dict msg{{Value("model"), Value("claude-opus-4-7")}, {Value("id"), Value("msg_" + std::to_string(i))},
           {Value("usage"), Value(std::move(usage))},
           {Value("content"), Value(List{Value(Dict{{Value("type"), Value("text")},
                                                    {Value("text"), Value("Looking at the module \xE2\x80\x94 next step.")}}),
                                         Value(std::move(block))})}};
  Dict entry{{Value("type"), Value("assistant")}, {Value("cwd"), Value("/home/dev/app")},
             {Value("sessionId"), Value("4f6c1a2b-9e0d-4c3b-8a7f-112233445566")},
             {Value("timestamp"), Value("2026-03-01T09:15:42.123Z")}, {Value("message"), Value(std::move(msg))}};
  return json::compact(Value(std::move(entry)));
}

static std::string tool_result(int i, const std::string& body) {
  Dict block{{Value("type"), Value("tool_result")}, {Value("tool_use_id"), Value("toolu_" + std::to_string(i))},
             {Value("is_error"), Value(i % 16 == 1)}, {Value("content"), Value(body)}};
  Dict entry{{Value("type"), Value("user")}, {Value("cwd"), Value("/home/dev/app")},
             {Value("message"), Value(Dict{{Value("role"), Value("user")}, {Value("content"), Value(List{Value(std::move(block))})}})}};
  return json::compact(Value(std::move(entry)));
}

int main() {
  char tmpl[] = "/tmp/murvel-transcript-bench-XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) return 1;
  close(fd);
  const std::string path = tmpl;

  std::string body;
  for (int i = 0; i < 60; ++i) body += "  " + std::to_string(i) + ": const value = compute(\"line\", " + std::to_string(i) + ");\n";
  std::uintmax_t bytes = 0;
  std::size_t lines = 0;
  {
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; bytes < 100ull * 1000 * 1000; ++i) {
      std::string a = tool_use(i) + "\n", u = tool_result(i, body) + "\n";
      out << a << u;
      bytes += a.size() + u.size();
      lines += 2;
    }
  }
  std::printf("transcript: %.1f MB, %zu lines\n", bytes / 1e6, lines);

  double wc = best_of(3, [&] { process::run({"wc", "-l", path}); });
  std::optional<anthropic_adapter::ClaudeSessionWalk> walk;
  double walk_s = best_of(3, [&] { walk = anthropic_adapter::_walk_session(path, std::nullopt, UINTMAX_MAX); });
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);

  std::printf("wc -l                : %7.3f s  (%6.0f MB/s)\n", wc, bytes / 1e6 / wc);
  std::printf("transcript walk      : %7.3f s  (%6.0f MB/s)  %.1fx wc -l\n", walk_s, bytes / 1e6 / walk_s, walk_s / wc);
  if (walk)
    std::printf("walk: %lld valid, %lld invalid, %lld API calls, %zu written, peak RSS %.1f MB\n",
                static_cast<long long>(walk->valid_entries), static_cast<long long>(walk->invalid_entries),
                static_cast<long long>(walk->totals.api_calls), walk->written_count(), ru.ru_maxrss / 1024.0);
  std::remove(path.c_str());
  return walk ? 0 : 1;
}
