// The Codex CLI rollout walk on a generated ~100 MB rollout, side by side
// with `wc -l` on the same file (the I/O floor), medians of 7 runs, and the
// walk's peak memory.
// The file is written to the temp directory and removed afterwards; with
// `--keep` it stays, and a path given as argument is walked instead.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "murvel/agents/codex.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/process.hpp"

using namespace murvel;

// Builds a synthetic rollout of JSON lines, one object per line, and times reading it. Each line
// wraps a payload in the same timestamped envelope, and a turn is six such lines joined into one
// string. The main function writes one session_meta line, then whole turns until the size is
// reached, unless an existing file is to be walked. The line count and the walk then run over the
// same path, and the exit code is 0 only if the last walk returned a result.
static std::string record(const char* type, Dict payload) {
  Dict entry{{Value("timestamp"), Value("2026-03-01T09:15:42.123Z")},
             {Value("type"), Value(type)},
             {Value("payload"), Value(std::move(payload))}};
  return json::compact(Value(std::move(entry))) + "\n";
}

// One turn: reasoning, an assistant message, a shell call with its output, a
// patch with its event, and a token count.
static std::string turn(int i, const std::string& output) {
  // The id pairs each call with its output. The patch call prefixes it with "p", so turn 7 has
  // call_7 and pcall_7 and the two pairs stay apart.
  std::string id = "call_" + std::to_string(i);
  // Turns 0, 7, 14 and so on run a test command; the others search one of 50 module directories,
  // so turn 58 searches src/module8.
  std::string cmd = i % 7 == 0 ? "npm test -- --runInBand" : "rg -n 'TODO' src/module" + std::to_string(i % 50);
  std::string out;
  out += record("response_item",
                Dict{{Value("type"), Value("reasoning")},
                     {Value("summary"), Value(List{Value(Dict{{Value("type"), Value("summary_text")},
                                                              {Value("text"), Value(std::string(600, 'r'))}})})}});
  // The arguments are JSON text inside a string, not a nested object, so they are serialized twice
  // and their quotes end up escaped in the line.
  out += record("response_item",
                Dict{{Value("type"), Value("function_call")},
                     {Value("name"), Value("exec_command")},
                     {Value("call_id"), Value(id)},
                     {Value("arguments"), Value(json::compact(Value(Dict{{Value("cmd"), Value(cmd)}})))}});
  // The comparison yields 1 or 0, which becomes the exit code: turns 0, 3 and 6 fail with 1, the
  // others succeed. Turn 7 is thus a passing test run and turn 21 a failing one.
  out += record("response_item", Dict{{Value("type"), Value("function_call_output")},
                                      {Value("call_id"), Value(id)},
                                      {Value("output"), Value("Process exited with code " + std::to_string(i % 3 == 0) +
                                                              "\nOutput:\n" + output)}});
  // File names repeat after 300 turns (turn 301 patches file1 again), which bounds the number of
  // distinct patched paths however long the rollout gets.
  std::string patch =
      "*** Begin Patch\n*** Update File: src/file" + std::to_string(i % 300) + ".ts\n@@\n-old\n+new\n*** End Patch";
  out += record("response_item", Dict{{Value("type"), Value("custom_tool_call")},
                                      {Value("name"), Value("apply_patch")},
                                      {Value("call_id"), Value("p" + id)},
                                      {Value("input"), Value(patch)}});
  out += record("response_item", Dict{{Value("type"), Value("custom_tool_call_output")},
                                      {Value("call_id"), Value("p" + id)},
                                      {Value("output"), Value("Exit code: 0\nWall time: 0.1 seconds\n")}});
  // The running total changes every turn (input 20005 at turn 5) while the last usage stays fixed,
  // so no two token_count payloads are identical.
  Dict total{{Value("input_tokens"), Value(20000 + i)},
             {Value("cached_input_tokens"), Value(18000)},
             {Value("output_tokens"), Value(300 + i)}};
  Dict last{{Value("input_tokens"), Value(21000)},
            {Value("cached_input_tokens"), Value(19000)},
            {Value("output_tokens"), Value(300)}};
  out += record("event_msg", Dict{{Value("type"), Value("token_count")},
                                  {Value("info"), Value(Dict{{Value("total_token_usage"), Value(std::move(total))},
                                                             {Value("last_token_usage"), Value(std::move(last))},
                                                             {Value("model_context_window"), Value(272000)}})}});
  return out;
}

int main(int argc, char** argv) {
  std::string arg = argc > 1 ? argv[1] : "";
  bench::InputFile input = bench::input_file(arg, "rollout");
  const bool keep = input.keep;
  const std::string path = input.path;
  std::uintmax_t bytes = input.bytes;
  if (input.generate) {
    // Built once and reused by every turn. Its quotes and newlines make the reader unescape the
    // text of each shell output.
    std::string output;
    for (int i = 0; i < 40; ++i)
      output += "src/module" + std::to_string(i) + "/file.ts:12:  // TODO: handle \"edge\" case\n";
    // The stream is local to this block, so it is flushed and closed before anything is timed on
    // the file.
    std::ofstream out(path, std::ios::binary);
    std::string meta = record("session_meta", Dict{{Value("id"), Value("019a0000-0000-7000-8000-000000000001")},
                                                   {Value("cwd"), Value("/home/dev/app")}});
    out << meta;
    bytes += meta.size();
    // The size is tested before each turn, so the file ends on a complete turn and passes 100 MB
    // by less than one turn.
    for (int i = 0; bytes < 100ull * 1000 * 1000; ++i) {
      std::string t = turn(i, output);
      out << t;
      bytes += t.size();
    }
  }
  std::printf("rollout: %s, %.1f MB\n", keep || !arg.empty() ? path.c_str() : "(temporary)", bytes / 1e6);

  // This time includes starting the wc process, whereas the walk runs inside this one.
  double wc = bench::median_of(7, [&] { process::run({"wc", "-l", path}); });
  // Declared outside the timed lambda so that the result of the last run survives for the figures
  // and the exit code.
  std::optional<codex::CodexSessionWalk> walk;
  double walk_s = bench::median_of(7, [&] { walk = codex::CodexAdapter::walk_session(path); });
  // The peak covers this process since its start, including generation and all walks, but not the
  // wc children. Linux gives it in kilobytes, hence the division by 1024 below.
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);

  std::printf("wc -l          : %7.3f s  (%6.0f MB/s)\n", wc, bytes / 1e6 / wc);
  std::printf("rollout walk   : %7.3f s  (%6.0f MB/s)  %.1fx wc -l\n", walk_s, bytes / 1e6 / walk_s, walk_s / wc);
  if (walk)
    std::printf("walk: %lld token events, %zu written, %zu pending milestones, peak RSS %.1f MB\n",
                static_cast<long long>(walk->token_count_entries), walk->written.size(),
                walk->pending_milestones.size(), ru.ru_maxrss / 1024.0);
  // Any argument, --keep included, leaves the file in place; only the unnamed temporary one is
  // deleted.
  if (arg.empty()) std::remove(path.c_str());
  return walk ? 0 : 1;
}
